/*
 * Writes a tiny Canary model file for tests and opens it through the Canary architecture.
 * `write_model` derives the piece list from the recipe's dimensions, then passes on the default
 * keys and a callback that adds the tensors. Keys and tensors are both computed from the same
 * `Dims`, and they have to agree on sizes for the file to be consistent.
 */
#include "model_fixture.h"

#include "arch/canary/model.h"

namespace tolva::test::canary {

namespace {

// `piece_id` searches the base pieces alone, so the ids written to the file hold only as long as
// the extra pieces come after them.
std::vector<std::string> pieces_of(const Dims &dims) { return pieces_with_extras(base_pieces(), dims.extra_pieces); }

KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const std::vector<std::string> pieces = pieces_of(d);
    // All pieces start as normal (1), extras included. Then index 0 becomes unknown (2) and those
    // below `kEnFirst` control (3), and last the word-start marker at index 2 is set back to 1,
    // which would be lost if done before the loop.
    std::vector<int32_t> types(pieces.size(), 1);
    types[0] = 2;
    for (size_t i = 1; i < kEnFirst; ++i) types[i] = 3;
    types[2] = 1; // the word-start marker is an ordinary piece
    const uint32_t V = static_cast<uint32_t>(pieces.size());
    // The ids of "<|nopnc|>" and "<|de|>" are written as signed integers and the other special ids
    // as unsigned, so a reader has to take both. French has a language token but no entry among
    // the sub-tokenizer codes, and the only translation pair is English to German.
    KvList kv = {
        {"general.architecture", std::string("canary")},
        {"general.languages", std::vector<std::string>{"en", "de", "fr"}},
        {"stt.canary.encoder.n_layers", uint32_t(d.enc_layers)},
        {"stt.canary.encoder.d_model", uint32_t(d.d)},
        {"stt.canary.encoder.n_heads", uint32_t(d.heads)},
        {"stt.canary.encoder.d_ff", uint32_t(d.d_ff)},
        {"stt.canary.encoder.conv_kernel", uint32_t(d.kernel)},
        {"stt.canary.encoder.subsampling_factor", uint32_t{8}},
        {"stt.canary.encoder.subsampling_channels", uint32_t(d.channels)},
        {"stt.canary.encoder.pos_emb_max_len", uint32_t{5000}},
        {"stt.canary.decoder.n_layers", uint32_t(d.dec_layers)},
        {"stt.canary.decoder.d_model", uint32_t(d.D)},
        {"stt.canary.decoder.n_heads", uint32_t(d.dec_heads)},
        {"stt.canary.decoder.d_ff", uint32_t(d.d_ff_dec)},
        {"stt.canary.decoder.max_position", uint32_t(d.max_position)},
        {"stt.canary.decoder.vocab_size", V},
        {"stt.canary.decoder.activation", std::string("relu")},
        {"stt.canary.decoder.encoder_decoder_proj", d.proj},
        {"stt.canary.tokenizer.prompt_format", std::string("canary2")},
        {"stt.canary.tokenizer.single_sp", false},
        {"stt.canary.tokenizer.lang_codes", std::vector<std::string>{"en", "de"}},
        {"stt.canary.tokenizer.lang_offsets", std::vector<int32_t>{kEnFirst, kDeFirst}},
        {"stt.canary.tokenizer.lang_sizes", std::vector<int32_t>{kEnSize, kDeSize}},
        {"stt.canary.special.startoftranscript_id", uint32_t(piece_id("<|startoftranscript|>"))},
        {"stt.canary.special.startofcontext_id", uint32_t(piece_id("<|startofcontext|>"))},
        {"stt.canary.special.endoftext_id", uint32_t(kEosId)},
        {"stt.canary.special.pad_id", uint32_t(piece_id("<pad>"))},
        {"stt.canary.special.pnc_id", uint32_t(piece_id("<|pnc|>"))},
        {"stt.canary.special.nopnc_id", int32_t(piece_id("<|nopnc|>"))},
        {"stt.canary.special.noitn_id", uint32_t(piece_id("<|noitn|>"))},
        {"stt.canary.special.notimestamp_id", uint32_t(piece_id("<|notimestamp|>"))},
        {"stt.canary.special.nodiarize_id", uint32_t(piece_id("<|nodiarize|>"))},
        {"stt.canary.special.transcribe_id", uint32_t(piece_id("<|transcribe|>"))},
        {"stt.canary.special.translate_id", uint32_t(piece_id("<|translate|>"))},
        {"stt.canary.special.lang.en_id", uint32_t(piece_id("<|en|>"))},
        {"stt.canary.special.lang.de_id", int32_t(piece_id("<|de|>"))},
        {"stt.canary.special.lang.fr_id", uint32_t(piece_id("<|fr|>"))},
        {"stt.translation.pairs", std::vector<std::string>{"en>de"}},
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.num_mels", uint32_t{128}},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t{512}},
        {"stt.frontend.win_length", uint32_t{400}},
        {"stt.frontend.hop_length", uint32_t{160}},
        {"stt.frontend.window", std::string("hann")},
        {"stt.frontend.normalize", std::string("per_feature")},
        {"stt.frontend.dither", 1e-5f},
        {"stt.frontend.pre_emphasis", 0.97f},
        {"stt.frontend.f_min", 0.0f},
        {"stt.frontend.f_max", 8000.0f},
        {"stt.frontend.pad_mode", std::string("constant")},
        {"tokenizer.ggml.model", std::string("unigram")},
        {"tokenizer.ggml.tokens", pieces},
        {"tokenizer.ggml.token_type", types},
        {"tokenizer.ggml.unknown_token_id", uint32_t{0}},
        {"tokenizer.ggml.bos_token_id", uint32_t(piece_id("<|startoftranscript|>"))},
        {"tokenizer.ggml.eos_token_id", uint32_t(kEosId)},
    };
    // The recipe's edits go over the complete list, so a test can change a default without
    // repeating the others.
    return edited_keys(std::move(kv), recipe);
}

void add_tensors(TensorWriter &t, const Dims &d, int64_t vocab) {
    // `E` is the width written as the encoder's `d_model` and `D` the decoder's. Shapes are listed
    // with the fastest-running dimension first, so {D, vocab} means `D` values for each token.
    const int64_t E = d.d, D = d.D;
    add_conformer_encoder(t, {d.enc_layers, d.d, d.heads, d.d_ff, d.kernel, d.channels});
    // The same flag is written as the `encoder_decoder_proj` key, so key and tensors appear
    // together. The weight leads from `E` to `D`; without it nothing in the file bridges two
    // different widths.
    if (d.proj) {
        t.add("enc.proj.weight", {E, D}, 'm');
        t.add("enc.proj.bias", {D}, 'f', 0.1f);
    }
    t.add("dec.embed.token.weight", {D, vocab}, 'm', 1.0f);
    t.add("dec.embed.pos_enc", {D, d.max_position}, 'f', 0.5f);
    t.add("dec.embed.norm.weight", {D}, 'f', 0.2f, 1.0f);
    t.add("dec.embed.norm.bias", {D}, 'f', 0.1f);
    add_decoder_layers(t, {"dec.layer", {"norm1", "norm2", "norm3"}, "o", "ffn.up", "ffn.down"}, d.dec_layers, D,
                       d.d_ff_dec);
    t.add("dec.norm.weight", {D}, 'f', 0.2f, 1.0f);
    t.add("dec.norm.bias", {D}, 'f', 0.1f);
    // The output head has its own weight, separate from the token embedding although both have the
    // shape {D, vocab}.
    t.add("dec.head.weight", {D, vocab}, 'm', 1.0f);
    t.add("dec.head.bias", {vocab}, 'f', 0.5f);
}

} // namespace

// A piece's position is its id. The English pieces take 17 to 22 and the German ones 23 to 27, and
// the language offsets and sizes in the keys must describe these ranges, so a piece added in the
// middle shifts them. "." is in both, at 22 and 27, so its text alone does not tell which is
// meant. The literals are split after "\x81" because a following "c" would be read as another hex
// digit.
const std::vector<std::string> &base_pieces() {
    static const std::vector<std::string> pieces = {
        "<unk>", "<|endoftext|>", "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>",
        "<|emo:undefined|>", "<|en|>", "<|de|>", "<|fr|>", "<|pnc|>", "<|nopnc|>", "<|noitn|>",
        "<|notimestamp|>", "<|nodiarize|>", "<|transcribe|>", "<|translate|>", "<pad>",
        // English sub-tokenizer
        "\xE2\x96\x81" "c", "\xE2\x96\x81" "ca", "\xE2\x96\x81" "cat", "\xE2\x96\x81" "the", "s", ".",
        // German sub-tokenizer
        "\xE2\x96\x81" "h", "\xE2\x96\x81" "hu", "\xE2\x96\x81" "hun", "\xE2\x96\x81" "hund", "."};
    return pieces;
}

int32_t piece_id(const std::string &piece) { return index_of_piece(base_pieces(), piece); }

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    // Counted from the same list that fills the token key, extras included, so the embedding and
    // the head get one row for each piece.
    const int64_t vocab = static_cast<int64_t>(pieces_of(recipe.dims).size());
    return write_family_model(path, default_keys(recipe), recipe, values,
                              [&](TensorWriter &t) { add_tensors(t, recipe.dims, vocab); });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::canary::arch, path, out, header_only);
}

SessionPtr new_session(transcribe_model *model, int threads, int32_t n_ctx, int32_t kv_type) {
    return new_family_session(transcribe::canary::arch, model, threads, n_ctx, kv_type);
}

} // namespace tolva::test::canary
