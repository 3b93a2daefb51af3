/*
 * Writes a small qwen3_asr model file and opens it through the family's arch entry. A ModelRecipe
 * supplies sizes, words and special tokens; vocab_of turns the latter two into a vocabulary,
 * default_keys builds the header from it, and write_model adds the encoder and decoder tensors.
 * Header and tensors are derived separately from the same Dims and vocabulary, so a change to a
 * size or shape has to be made on both sides. load_model and new_session then work on the result.
 */
#include "model_fixture.h"

#include <cstdio>

#include "arch/qwen3_asr/model.h"

namespace tolva::test::qwen3_asr {

namespace {

// Values taken from Dims or the vocabulary follow the recipe, while the literals stay the same for
// every recipe. To vary a literal, a test goes through the recipe's edits, which are applied at
// the end.
KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const ByteBpeVocab vocab = vocab_of(recipe);
    KvList kv = {
        {"general.architecture", std::string("qwen3_asr")},
        {"stt.qwen3_asr.encoder.n_layers", uint32_t(d.enc_layers)},
        {"stt.qwen3_asr.encoder.d_model", uint32_t(d.d)},
        {"stt.qwen3_asr.encoder.n_heads", uint32_t(d.enc_heads)},
        {"stt.qwen3_asr.encoder.ffn_dim", uint32_t(d.enc_ffn)},
        {"stt.qwen3_asr.encoder.num_mel_bins", uint32_t(d.mels)},
        {"stt.qwen3_asr.encoder.downsample_hidden", uint32_t(d.conv_channels)},
        {"stt.qwen3_asr.encoder.output_dim", uint32_t(d.hidden)},
        {"stt.qwen3_asr.encoder.max_source_positions", uint32_t{1500}},
        {"stt.qwen3_asr.encoder.n_window", uint32_t(d.n_window)},
        {"stt.qwen3_asr.encoder.n_window_infer", uint32_t{400}},
        {"stt.qwen3_asr.encoder.conv_chunksize", uint32_t{500}},
        {"stt.qwen3_asr.encoder.activation", std::string("gelu")},
        {"stt.qwen3_asr.decoder.n_layers", uint32_t(d.dec_layers)},
        {"stt.qwen3_asr.decoder.hidden_size", uint32_t(d.hidden)},
        {"stt.qwen3_asr.decoder.intermediate_size", uint32_t(d.intermediate)},
        {"stt.qwen3_asr.decoder.n_heads", uint32_t(d.heads)},
        {"stt.qwen3_asr.decoder.n_kv_heads", uint32_t(d.kv_heads)},
        {"stt.qwen3_asr.decoder.head_dim", uint32_t(d.head_dim)},
        {"stt.qwen3_asr.decoder.hidden_act", std::string("silu")},
        {"stt.qwen3_asr.decoder.rms_norm_eps", 1e-6f},
        {"stt.qwen3_asr.decoder.rope_theta", 1000000.0f},
        {"stt.qwen3_asr.decoder.rope_mrope_section_t", uint32_t(d.sections[0])},
        {"stt.qwen3_asr.decoder.rope_mrope_section_h", uint32_t(d.sections[1])},
        {"stt.qwen3_asr.decoder.rope_mrope_section_w", uint32_t(d.sections[2])},
        {"stt.qwen3_asr.decoder.rope_mrope_interleaved", true},
        {"stt.qwen3_asr.decoder.max_position_embeddings", uint32_t(d.max_positions)},
        {"stt.qwen3_asr.decoder.tie_word_embeddings", true},
        {"stt.qwen3_asr.decoder.vocab_size", uint32_t(vocab.size())},
        {"stt.qwen3_asr.audio_token_id", uint32_t(vocab.id_or_zero("<|audio_pad|>"))},
        {"stt.qwen3_asr.audio_start_token_id", uint32_t(vocab.id_or_zero("<|audio_start|>"))},
        {"stt.qwen3_asr.audio_end_token_id", uint32_t(vocab.id_or_zero("<|audio_end|>"))},
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.num_mels", uint32_t(d.mels)},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t(d.n_fft)},
        {"stt.frontend.win_length", uint32_t(d.win_length)},
        {"stt.frontend.hop_length", uint32_t(d.hop_length)},
        {"stt.frontend.window", std::string("hann_periodic")},
        {"stt.frontend.normalize", std::string("per_feature")},
        {"stt.frontend.dither", 0.0f},
        {"stt.frontend.pre_emphasis", 0.0f},
        {"stt.frontend.f_min", 0.0f},
        {"stt.frontend.f_max", 8000.0f},
        {"stt.frontend.pad_mode", std::string("reflect")},
        {"stt.frontend.mel_norm", std::string("slaney")},
        {"stt.frontend.center", true},
        {"stt.frontend.chunk_length", uint32_t{30}},
        {"stt.frontend.n_samples", uint32_t{480000}},
        {"stt.frontend.nb_max_frames", uint32_t{3000}},
        {"tokenizer.chat_template", std::string("{% for message in messages %}{{ message.content }}{% endfor %}")},
    };
    // The tokenizer's keys join the list before edited_keys runs, so a recipe's edits are applied
    // to the complete header.
    const KvList tok = byte_bpe_keys(vocab, vocab.id_or_zero("<|endoftext|>"), vocab.id_or_zero("<|im_end|>"));
    kv.insert(kv.end(), tok.begin(), tok.end());
    return edited_keys(std::move(kv), recipe);
}

// The format must hold exactly one %d. snprintf cuts a name at 127 characters, which the names
// used here stay well below.
std::string indexed(const char *format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

// Shapes are in ggml order, the input width first: {d, F} maps d values to F. The attention
// matrices are square, so the number of heads does not change a shape.
void add_encoder(TensorWriter &t, const Dims &dm) {
    const int64_t d = dm.d, c = dm.conv_channels, F = dm.enc_ffn, M = dm.mels;
    // Three halvings, each rounded up, give the mel rows left after the three convolutions: 128
    // becomes 64, 32, 16, and 10 becomes 5, 3, 2.
    const int64_t f3 = (((M + 1) / 2 + 1) / 2 + 1) / 2;
    t.add("enc.conv.0.weight", {3, 3, 1, c}, 'c', 0.4f);
    t.add("enc.conv.0.bias", {c}, 'f', 0.1f);
    t.add("enc.conv.1.weight", {3, 3, c, c}, 'c', 0.15f);
    t.add("enc.conv.1.bias", {c}, 'f', 0.1f);
    t.add("enc.conv.2.weight", {3, 3, c, c}, 'c', 0.15f);
    t.add("enc.conv.2.bias", {c}, 'f', 0.1f);
    // The channels and the remaining mel rows are flattened into one input vector per time step,
    // so 2 channels with 16 rows make it 32 wide.
    t.add("enc.conv_out.weight", {c * f3, d}, 'm', 0.2f);
    for (int i = 0; i < dm.enc_layers; ++i) {
        t.add(indexed("enc.blocks.%d.norm_attn.weight", i), {d}, 'f', 0.2f, 1.0f);
        t.add(indexed("enc.blocks.%d.norm_attn.bias", i), {d}, 'f', 0.1f);
        for (const char *p : {"q", "k", "v", "out"}) {
            // The part's name is joined in first and %d filled in afterwards. The temporary string
            // behind c_str() lives until the whole call ends, and indexed returns a copy.
            t.add(indexed((std::string("enc.blocks.%d.attn.") + p + ".weight").c_str(), i), {d, d}, 'm', 0.3f);
            t.add(indexed((std::string("enc.blocks.%d.attn.") + p + ".bias").c_str(), i), {d}, 'f', 0.1f);
        }
        t.add(indexed("enc.blocks.%d.norm_ffn.weight", i), {d}, 'f', 0.2f, 1.0f);
        t.add(indexed("enc.blocks.%d.norm_ffn.bias", i), {d}, 'f', 0.1f);
        t.add(indexed("enc.blocks.%d.ffn.fc1.weight", i), {d, F}, 'm', 0.3f);
        t.add(indexed("enc.blocks.%d.ffn.fc1.bias", i), {F}, 'f', 0.1f);
        t.add(indexed("enc.blocks.%d.ffn.fc2.weight", i), {F, d}, 'm', 0.2f);
        t.add(indexed("enc.blocks.%d.ffn.fc2.bias", i), {d}, 'f', 0.1f);
    }
    t.add("enc.ln_post.weight", {d}, 'f', 0.2f, 1.0f);
    t.add("enc.ln_post.bias", {d}, 'f', 0.1f);
    t.add("enc.proj1.weight", {d, d}, 'm', 0.3f);
    t.add("enc.proj1.bias", {d}, 'f', 0.1f);
    t.add("enc.proj2.weight", {d, dm.hidden}, 'm', 0.3f);
    t.add("enc.proj2.bias", {dm.hidden}, 'f', 0.1f);
}

} // namespace

// The bytes C4 A0 are the UTF-8 form of the character that stands for a leading space in
// byte-level BPE. The literal is split after them because E is a hexadecimal digit and would
// otherwise be read as part of the escape. default_keys looks up several of the special tokens by
// these exact spellings.
ModelRecipe::ModelRecipe()
    : words{"system", "user", "assistant", "language", "\xC4\xA0" "English", "\xC4\xA0" "German"},
      specials{"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
               "<asr_text>"} {}

// Rebuilt on each call from the recipe alone, so default_keys and write_model work with the same
// ids and size.
ByteBpeVocab vocab_of(const ModelRecipe &recipe) {
    return byte_bpe_vocab(hello_world_merges(), recipe.words, recipe.specials);
}

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    // The decoder's tensors are sized with this count, which has to equal the vocab_size key in
    // the header.
    const int64_t V = vocab_of(recipe).size();
    return write_family_model(path, default_keys(recipe), recipe, values, [&](TensorWriter &t) {
        add_encoder(t, recipe.dims);
        add_causal_lm_decoder(t, {recipe.dims.dec_layers, recipe.dims.hidden, recipe.dims.intermediate, recipe.dims.heads,
                                   recipe.dims.kv_heads, recipe.dims.head_dim},
                              V);
    });
}

// Going through the family's arch entry makes a test exercise the family's own loading code.
int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::qwen3_asr::arch, path, out, header_only);
}

SessionPtr new_session(transcribe_model *model, int threads, int32_t kv_type) {
    return new_family_session(transcribe::qwen3_asr::arch, model, threads, 0, kv_type);
}

} // namespace tolva::test::qwen3_asr
