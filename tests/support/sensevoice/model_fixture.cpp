/*
 * Produces a tiny model file and opens it through the sensevoice architecture entry. default_keys
 * builds the metadata and add_tensors the weights, and both read the same Dims and the same piece
 * list, so a changed size or vocabulary reaches both sides. write_model passes them to the
 * family's shared writer, after which load_model and new_session can use the file. The order of
 * the pieces matters throughout, since a piece's index is its token id.
 */
#include "model_fixture.h"

#include "arch/sensevoice/model.h"

namespace tolva::test::sensevoice {

namespace {

// Shaped like the control tags but left with the ordinary token type. The piece list and the type
// loop share this constant, so the exception keeps matching its piece.
constexpr const char *kUntypedTag = "<|Untyped|>";

KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const std::vector<std::string> &p = pieces();
    // GGUF token types: 1 is a normal piece, 2 the unknown piece and 3 a control token.
    std::vector<int32_t> types(p.size(), 1);
    types[0] = 2;
    // Starts at 1 because "<unk>" also begins with "<" and would lose its type 2. The test matches
    // a prefix, so "<s>" and "</s>" become control tokens along with the tags.
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i].rfind("<", 0) == 0 && p[i] != kUntypedTag) types[i] = 3;
    }
    // The encoder's input width is derived, not set: 16 mels times 4 stacked frames give 64. The
    // transform size is fixed at 512, so a window length from the recipe should not exceed that.
    KvList kv = {
        {"general.architecture", std::string("sensevoice")},
        {"stt.sensevoice.encoder.n_blocks", uint32_t(d.n_blocks)},
        {"stt.sensevoice.encoder.tp_blocks", uint32_t(d.tp_blocks)},
        {"stt.sensevoice.encoder.d_model", uint32_t(d.d_model)},
        {"stt.sensevoice.encoder.d_input", uint32_t(d.num_mels * d.lfr_m)},
        {"stt.sensevoice.encoder.n_heads", uint32_t(d.n_heads)},
        {"stt.sensevoice.encoder.d_ff", uint32_t(d.d_ff)},
        {"stt.sensevoice.encoder.kernel_size", uint32_t(d.kernel)},
        {"stt.sensevoice.encoder.sanm_shift", uint32_t{0}},
        {"stt.sensevoice.encoder.attention_type", std::string("sanm")},
        {"stt.frontend.type", std::string("kaldi_fbank_lfr")},
        {"stt.frontend.num_mels", uint32_t(d.num_mels)},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t{512}},
        {"stt.frontend.win_length", uint32_t(d.win_length)},
        {"stt.frontend.hop_length", uint32_t(d.hop_length)},
        {"stt.frontend.window", std::string("hamming")},
        {"stt.frontend.normalize", std::string("per_feature")},
        {"stt.frontend.fbank_style", std::string("kaldi_htk")},
        {"stt.frontend.dither", 0.0f},
        {"stt.frontend.lfr_m", uint32_t(d.lfr_m)},
        {"stt.frontend.lfr_n", uint32_t(d.lfr_n)},
        {"stt.sensevoice.special.lang_auto", kLangAuto},
        {"stt.sensevoice.special.lang_zh", kLangZh},
        {"stt.sensevoice.special.lang_en", kLangEn},
        {"stt.sensevoice.special.lang_yue", kLangYue},
        {"stt.sensevoice.special.lang_ja", kLangJa},
        {"stt.sensevoice.special.lang_ko", kLangKo},
        {"stt.sensevoice.special.lang_nospeech", kLangNospeech},
        {"stt.sensevoice.special.withitn", kWithItn},
        {"stt.sensevoice.special.woitn", kWoItn},
        {"tokenizer.ggml.model", std::string("unigram")},
        {"tokenizer.ggml.tokens", p},
        {"tokenizer.ggml.token_type", types},
        {"tokenizer.ggml.unknown_token_id", uint32_t{0}},
        {"tokenizer.ggml.bos_token_id", uint32_t{1}},
        {"tokenizer.ggml.eos_token_id", uint32_t{2}},
    };
    // The recipe's edits come last and so work on the complete list of defaults.
    return edited_keys(std::move(kv), recipe);
}

// `in` sizes only the first norm and the input side of the joint projection; from there on
// everything is D wide. The first block of the default model has a projection of {64, 96}, the
// later ones {32, 96}.
void add_block(TensorWriter &t, const std::string &p, int64_t in, const Dims &d) {
    const int64_t D = d.d_model, F = d.d_ff;
    t.add(p + ".norm_attn.weight", {in}, 'f', 0.2f, 1.0f);
    t.add(p + ".norm_attn.bias", {in}, 'f', 0.1f);
    t.add(p + ".attn.qkv.weight", {in, 3 * D}, 'm', 0.4f);
    t.add(p + ".attn.qkv.bias", {3 * D}, 'f', 0.1f);
    t.add(p + ".attn.out.weight", {D, D}, 'm', 0.4f);
    t.add(p + ".attn.out.bias", {D}, 'f', 0.1f);
    // One kernel per channel, each with a single input channel, so the memory never mixes
    // channels.
    t.add(p + ".attn.fsmn.weight", {d.kernel, 1, D}, 'c', 0.3f);
    t.add(p + ".norm_ffn.weight", {D}, 'f', 0.2f, 1.0f);
    t.add(p + ".norm_ffn.bias", {D}, 'f', 0.1f);
    t.add(p + ".ffn.fc1.weight", {D, F}, 'm', 0.4f);
    t.add(p + ".ffn.fc1.bias", {F}, 'f', 0.1f);
    t.add(p + ".ffn.fc2.weight", {F, D}, 'm', 0.3f);
    t.add(p + ".ffn.fc2.bias", {D}, 'f', 0.1f);
}

void add_tensors(TensorWriter &t, const Dims &d) {
    const int64_t I = static_cast<int64_t>(d.num_mels) * d.lfr_m, D = d.d_model;
    const int64_t V = static_cast<int64_t>(pieces().size());
    // Log energies of speech-like input lie around 5 to 20: the shift and scale bring them near zero.
    t.add("frontend.cmvn.shift", {I}, 'f', 1.0f, -12.0f);
    t.add("frontend.cmvn.scale", {I}, 'f', 0.05f, 0.25f);
    // Sixteen rows as wide as a stacked frame, so that they can stand beside the frames as input;
    // the highest row constant, kWoItn, is 15.
    t.add("enc.embed.weight", {I, 16}, 'f', 0.5f);
    add_block(t, "enc.encoders0.0", I, d);
    for (int i = 0; i + 1 < d.n_blocks; ++i) add_block(t, "enc.encoders." + std::to_string(i), D, d);
    t.add("enc.after_norm.weight", {D}, 'f', 0.2f, 1.0f);
    t.add("enc.after_norm.bias", {D}, 'f', 0.1f);
    for (int i = 0; i < d.tp_blocks; ++i) add_block(t, "enc.tp_encoders." + std::to_string(i), D, d);
    t.add("enc.tp_norm.weight", {D}, 'f', 0.2f, 1.0f);
    t.add("enc.tp_norm.bias", {D}, 'f', 0.1f);
    // One output per piece, so a new piece widens the head without a change here.
    t.add("ctc.head.weight", {D, V}, 'm', 0.6f);
    t.add("ctc.head.bias", {V}, 'f', 0.3f);
}

} // namespace

const std::vector<std::string> &pieces() {
    // Add new pieces at the end, or the ids of those behind them move. The three bytes are the
    // UTF-8 form of U+2581, the mark of a word start; pieces without it continue the word before.
    // The literals are split after the bytes because a hex escape takes in every hex digit that
    // follows, such as the "c" of "cat".
    static const std::vector<std::string> p = {
        "<unk>", "<s>", "</s>", "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>",
        "<|HAPPY|>", "<|NEUTRAL|>", "<|Speech|>", "<|BGM|>", "<|withitn|>", "<|woitn|>", kUntypedTag,
        "\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "\xE2\x96\x81" "sat", "\xE2\x96\x81" "on", "\xE2\x96\x81" "a",
        "mat", "s", ".", ",", "\xE2\x96\x81" "dog", "ran"};
    return p;
}

int32_t piece_id(const std::string &piece) { return index_of_piece(pieces(), piece); }

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    return write_family_model(path, default_keys(recipe), recipe, values,
                              [&](TensorWriter &t) { add_tensors(t, recipe.dims); });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::sensevoice::arch, path, out, header_only);
}

SessionPtr new_session(transcribe_model *model, int threads) {
    return new_family_session(transcribe::sensevoice::arch, model, threads, 0, 1);
}

} // namespace tolva::test::sensevoice
