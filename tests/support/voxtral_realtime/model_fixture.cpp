/*
 * Writes a small voxtral_realtime model file and opens it through the family's hooks. default_keys
 * describes the model while add_encoder and add_decoder supply the tensors; both sides read the
 * same Dims, so a new size has to reach both. The time embedding's inverse frequencies are
 * computed from a formula, unlike the other tensors. A test writes a file first, loads it, then
 * asks for a session on the loaded model.
 */
#include "model_fixture.h"

#include <cmath>
#include <cstdio>

#include "arch/voxtral_realtime/model.h"

namespace tolva::test::voxtral_realtime {

namespace {

// The third and fourth merges join pieces made by earlier ones: "he" and "ll" give "hell", which
// then takes the "o". The order has to stay.
const std::vector<std::string> &merges() {
    static const std::vector<std::string> m = {"h e", "l l", "he ll", "hell o"};
    return m;
}

// Some values depend on each other. A `downsample` of 4 with `d` 32 gives a projector input of
// 128. One token covers 8 hops of 160 samples, which is 1280 samples or 80 ms at 16 kHz. Since an
// encoder frame is two mel frames, audio_length_per_tok is 2 * 4 = 8 and has to follow a change of
// `downsample`.
KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    // The 256 byte pieces and 4 merges come first, so "<s>" is 260, "</s>" 261 and
    // "[STREAMING_PAD]" 262, and vocab_size is 263.
    const ByteBpeVocab vocab = vocab_of(recipe);
    const std::string p = "stt.voxtral_realtime.";
    KvList kv = {
        {"general.architecture", std::string("voxtral_realtime")},
        {p + "encoder.n_layers", uint32_t(d.enc_layers)},
        {p + "encoder.d_model", uint32_t(d.d)},
        {p + "encoder.n_heads", uint32_t(d.enc_heads)},
        {p + "encoder.n_kv_heads", uint32_t(d.enc_heads)},
        {p + "encoder.head_dim", uint32_t(d.enc_head_dim)},
        {p + "encoder.ffn_dim", uint32_t(d.enc_ffn)},
        {p + "encoder.num_mel_bins", uint32_t(d.mels)},
        {p + "encoder.max_position_embeddings", uint32_t{8192}},
        {p + "encoder.sliding_window", uint32_t(d.enc_window)},
        {p + "encoder.rope_theta", 10000.0f},
        {p + "encoder.rms_norm_eps", 1e-5f},
        {p + "encoder.hidden_act", std::string("silu")},
        {p + "projector.downsample_factor", uint32_t(d.downsample)},
        {p + "projector.input_dim", uint32_t(d.d * d.downsample)},
        {p + "projector.hidden_act", std::string("gelu")},
        {p + "projector.audio_length_per_tok", uint32_t(d.audio_length_per_tok)},
        {p + "decoder.n_layers", uint32_t(d.dec_layers)},
        {p + "decoder.hidden_size", uint32_t(d.hidden)},
        {p + "decoder.intermediate_size", uint32_t(d.intermediate)},
        {p + "decoder.n_heads", uint32_t(d.heads)},
        {p + "decoder.n_kv_heads", uint32_t(d.kv_heads)},
        {p + "decoder.head_dim", uint32_t(d.head_dim)},
        {p + "decoder.hidden_act", std::string("silu")},
        {p + "decoder.rms_norm_eps", 1e-5f},
        {p + "decoder.rope_theta", 1000000.0f},
        {p + "decoder.sliding_window", uint32_t(d.dec_window)},
        {p + "decoder.max_position_embeddings", uint32_t(d.max_positions)},
        {p + "decoder.tie_word_embeddings", true},
        {p + "decoder.vocab_size", uint32_t(vocab.size())},
        {p + "time.default_num_delay_tokens", uint32_t{6}},
        {p + "time.embed_theta", 10000.0f},
        {p + "time.embed_dim", uint32_t(d.hidden)},
        {p + "time.ada_hidden", uint32_t(d.ada_hidden)},
        {p + "streaming_pad_token_id", uint32_t(vocab.id("[STREAMING_PAD]"))},
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.num_mels", uint32_t(d.mels)},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t(d.n_fft)},
        {"stt.frontend.win_length", uint32_t(d.win_length)},
        {"stt.frontend.hop_length", uint32_t(d.hop_length)},
        {"stt.frontend.window", std::string("hann_periodic")},
        {"stt.frontend.normalize", std::string("global")},
        {"stt.frontend.global_log_mel_max", 1.5f},
        {"stt.frontend.dither", 0.0f},
        {"stt.frontend.pre_emphasis", 0.0f},
        {"stt.frontend.f_min", 0.0f},
        {"stt.frontend.f_max", 8000.0f},
        {"stt.frontend.pad_mode", std::string("reflect")},
        {"stt.frontend.center", true},
        {"stt.frontend.mel_norm", std::string("slaney")},
    };
    const KvList tok = byte_bpe_keys(vocab, vocab.id("<s>"), vocab.id("</s>"));
    kv.insert(kv.end(), tok.begin(), tok.end());
    // Edits run after the tokenizer keys are appended, so they can reach those too.
    return edited_keys(std::move(kv), recipe);
}

// `format` must hold exactly one %d. snprintf cuts a name at 127 characters, far above the longest
// one used here.
std::string indexed(const char *format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

void add_encoder(TensorWriter &t, const Dims &dm) {
    // The attention width `qw` is 4 * 8 = 32 by default, the same as `d`, but enc_head_dim is a
    // size of its own. Mixing up the two shows only with sizes where they differ.
    const int64_t d = dm.d, F = dm.enc_ffn, M = dm.mels, qw = int64_t{dm.enc_heads} * dm.enc_head_dim;
    t.add("enc.conv.0.weight", {3, M, d}, 'c', 0.3f);
    t.add("enc.conv.0.bias", {d}, 'f', 0.1f);
    t.add("enc.conv.1.weight", {3, d, d}, 'c', 0.15f);
    t.add("enc.conv.1.bias", {d}, 'f', 0.1f);
    t.add("enc.final_norm.weight", {d}, 'f', 0.2f, 1.0f);
    for (int i = 0; i < dm.enc_layers; ++i) {
        t.add(indexed("enc.blocks.%d.norm_attn.weight", i), {d}, 'f', 0.2f, 1.0f);
        t.add(indexed("enc.blocks.%d.attn.q.weight", i), {d, qw}, 'm', 0.3f);
        t.add(indexed("enc.blocks.%d.attn.q.bias", i), {qw}, 'f', 0.1f);
        t.add(indexed("enc.blocks.%d.attn.k.weight", i), {d, qw}, 'm', 0.3f);
        t.add(indexed("enc.blocks.%d.attn.v.weight", i), {d, qw}, 'm', 0.3f);
        t.add(indexed("enc.blocks.%d.attn.v.bias", i), {qw}, 'f', 0.1f);
        t.add(indexed("enc.blocks.%d.attn.out.weight", i), {qw, d}, 'm', 0.3f);
        t.add(indexed("enc.blocks.%d.attn.out.bias", i), {d}, 'f', 0.1f);
        t.add(indexed("enc.blocks.%d.norm_ffn.weight", i), {d}, 'f', 0.2f, 1.0f);
        // Gate and up both widen d to F, and down brings the result back to d. Of the three, down
        // alone has a bias.
        t.add(indexed("enc.blocks.%d.ffn.gate.weight", i), {d, F}, 'm', 0.3f);
        t.add(indexed("enc.blocks.%d.ffn.up.weight", i), {d, F}, 'm', 0.3f);
        t.add(indexed("enc.blocks.%d.ffn.down.weight", i), {F, d}, 'm', 0.2f);
        t.add(indexed("enc.blocks.%d.ffn.down.bias", i), {d}, 'f', 0.1f);
    }
    // Four encoder frames of 32 values are joined into one input of 128 for an audio token.
    t.add("proj.linear_1.weight", {d * dm.downsample, dm.hidden}, 'm', 0.5f);
    t.add("proj.linear_2.weight", {dm.hidden, dm.hidden}, 'm', 1.0f);
}

void add_decoder(TensorWriter &t, const Dims &dm, int64_t V) {
    const int64_t H = dm.hidden, I = dm.intermediate, A = dm.ada_hidden;
    // Queries have 4 heads (4 * 8 = 32) but keys and values share 2 (2 * 8 = 16), so k and v are
    // half as wide as q.
    const int64_t qw = int64_t{dm.heads} * dm.head_dim, kvw = int64_t{dm.kv_heads} * dm.head_dim;
    // The output side uses this matrix again: tie_word_embeddings is true and no separate output
    // tensor is written.
    t.add("dec.token_embd.weight", {H, V}, 'm', 0.3f);
    for (int i = 0; i < dm.dec_layers; ++i) {
        t.add(indexed("dec.blocks.%d.norm_attn.weight", i), {H}, 'f', 0.2f, 1.0f);
        t.add(indexed("dec.blocks.%d.norm_ffn.weight", i), {H}, 'f', 0.2f, 1.0f);
        t.add(indexed("dec.blocks.%d.attn.q.weight", i), {H, qw}, 'm', 0.3f);
        t.add(indexed("dec.blocks.%d.attn.k.weight", i), {H, kvw}, 'm', 0.3f);
        t.add(indexed("dec.blocks.%d.attn.v.weight", i), {H, kvw}, 'm', 0.3f);
        t.add(indexed("dec.blocks.%d.attn.o.weight", i), {qw, H}, 'm', 0.3f);
        t.add(indexed("dec.blocks.%d.ffn.gate.weight", i), {H, I}, 'm', 0.3f);
        t.add(indexed("dec.blocks.%d.ffn.up.weight", i), {H, I}, 'm', 0.3f);
        t.add(indexed("dec.blocks.%d.ffn.down.weight", i), {I, H}, 'm', 0.2f);
        // Goes from H to A and back. A is the first extent of linear_2, so it has to stay a
        // multiple of 32 for Q8_0 storage.
        t.add(indexed("dec.blocks.%d.ada.linear_1.weight", i), {H, A}, 'm', 0.3f);
        t.add(indexed("dec.blocks.%d.ada.linear_2.weight", i), {A, H}, 'm', 0.3f);
    }
    t.add("dec.output_norm.weight", {H}, 'f', 0.2f, 1.0f);
    // Inverse frequencies of a sinusoid table: theta^(-2i/dim).
    std::vector<float> inv(static_cast<size_t>(dm.hidden / 2));
    // With hidden 32 there are 16 entries, falling from 1 at i = 0 to 0.01 at i = 8 and on. The
    // base 10000 repeats the time.embed_theta key, so the two must change together.
    for (size_t i = 0; i < inv.size(); ++i) inv[i] = static_cast<float>(std::pow(10000.0, -2.0 * double(i) / dm.hidden));
    t.add_values("dec.time_embed.inv_freq", {H / 2}, GGML_TYPE_F32, inv);
}

} // namespace

ModelRecipe::ModelRecipe() = default;

// The recipe is ignored: changing sizes never moves an id.
ByteBpeVocab vocab_of(const ModelRecipe &) {
    return byte_bpe_vocab(merges(), {}, {"<s>", "</s>", "[STREAMING_PAD]"});
}

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    const int64_t V = vocab_of(recipe).size();
    return write_family_model(path, default_keys(recipe), recipe, values, [&](TensorWriter &t) {
        add_encoder(t, recipe.dims);
        add_decoder(t, recipe.dims, V);
    });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::voxtral_realtime::arch, path, out, header_only);
}

// The context size is fixed at 0 here, and it goes before kv_type in the helper's arguments.
SessionPtr new_session(transcribe_model *model, int threads, int32_t kv_type) {
    return new_family_session(transcribe::voxtral_realtime::arch, model, threads, 0, kv_type);
}

} // namespace tolva::test::voxtral_realtime
