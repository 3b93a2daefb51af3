/*
 * Builds a small voxtral model file from a recipe and runs it through the family's hooks. The
 * recipe's sizes and word lists feed both the metadata keys and the tensor shapes, so the two
 * halves of the file agree unless a test edits one of them. Writing comes first, then loading,
 * then a session on the loaded model; LoadedSession runs the steps in that order and reports
 * failures as gtest expectations.
 */
#include "model_fixture.h"

#include <gtest/gtest.h>

#include "arch/voxtral/model.h"
#include "core/compute.h"
#include "temp_dir.h"
#include "core/families.h"

namespace tolva::test::voxtral {

namespace {

const transcribe::Arch &hooks() { return transcribe::voxtral::arch; }

// Later merges build on earlier ones: "he ll" needs the "he" and "ll" made by the first two, and
// "hell o" then ends at "hello". Moving a merge ahead of the pieces it joins breaks the chain.
const std::vector<std::string> &merges() {
    static const std::vector<std::string> m = {"h e", "l l", "he ll", "hell o"};
    return m;
}

// With the default sizes the encoder's head_dim is 32 / 4 = 8, an integer division, so `d` has to
// be a multiple of `enc_heads`. The projector's input_dim is 32 * 2 = 64, two encoder frames side
// by side.
KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const ByteBpeVocab vocab = vocab_of(recipe);
    const std::string p = "stt.voxtral.";
    KvList kv = {
        {"general.architecture", std::string("voxtral")},
        {p + "encoder.n_layers", uint32_t(d.enc_layers)},
        {p + "encoder.d_model", uint32_t(d.d)},
        {p + "encoder.n_heads", uint32_t(d.enc_heads)},
        {p + "encoder.head_dim", uint32_t(d.d / d.enc_heads)},
        {p + "encoder.ffn_dim", uint32_t(d.enc_ffn)},
        {p + "encoder.num_mel_bins", uint32_t(d.mels)},
        {p + "encoder.max_source_positions", uint32_t(d.max_source_positions)},
        {p + "encoder.activation", std::string("gelu")},
        {p + "projector.downsample_factor", uint32_t(d.downsample)},
        {p + "projector.input_dim", uint32_t(d.d * d.downsample)},
        {p + "projector.hidden_act", std::string("gelu")},
        {p + "decoder.n_layers", uint32_t(d.dec_layers)},
        {p + "decoder.hidden_size", uint32_t(d.hidden)},
        {p + "decoder.intermediate_size", uint32_t(d.intermediate)},
        {p + "decoder.n_heads", uint32_t(d.heads)},
        {p + "decoder.n_kv_heads", uint32_t(d.kv_heads)},
        {p + "decoder.head_dim", uint32_t(d.head_dim)},
        {p + "decoder.hidden_act", std::string("silu")},
        {p + "decoder.rms_norm_eps", 1e-5f},
        {p + "decoder.rope_theta", 100000000.0f},
        {p + "decoder.max_position_embeddings", uint32_t(d.max_positions)},
        {p + "decoder.tie_word_embeddings", false},
        {p + "decoder.vocab_size", uint32_t(vocab.size())},
        {p + "audio_token_id", uint32_t(vocab.id("[AUDIO]"))},
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.num_mels", uint32_t(d.mels)},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t(d.n_fft)},
        {"stt.frontend.win_length", uint32_t(d.win_length)},
        {"stt.frontend.hop_length", uint32_t(d.hop_length)},
        {"stt.frontend.window", std::string("hann_periodic")},
        {"stt.frontend.normalize", std::string("global")},
        {"stt.frontend.dither", 0.0f},
        {"stt.frontend.pre_emphasis", 0.0f},
        {"stt.frontend.f_min", 0.0f},
        {"stt.frontend.f_max", 8000.0f},
        {"stt.frontend.pad_mode", std::string("reflect")},
        {"stt.frontend.center", true},
        {"stt.frontend.mel_norm", std::string("slaney")},
        {"stt.frontend.n_samples", uint32_t(d.window_samples)},
        {"stt.frontend.nb_max_frames", uint32_t(d.window_frames)},
    };
    KvList tok = byte_bpe_keys(vocab, vocab.id("<s>"), vocab.id("</s>"));
    // Swaps the pre-tokenizer name in place before these keys join the rest; a list without that
    // key would pass through unchanged.
    for (auto &[key, value] : tok) {
        if (key == "tokenizer.ggml.pre") value = std::string("tekken");
    }
    kv.insert(kv.end(), tok.begin(), tok.end());
    return edited_keys(std::move(kv), recipe);
}

void add_encoder(TensorWriter &t, const Dims &dm) {
    const int64_t d = dm.d, F = dm.enc_ffn;
    t.add("enc.conv.0.weight", {3, dm.mels, d}, 'c', 0.4f);
    t.add("enc.conv.0.bias", {d}, 'f', 0.1f);
    t.add("enc.conv.1.weight", {3, d, d}, 'c', 0.15f);
    t.add("enc.conv.1.bias", {d}, 'f', 0.1f);
    // One position per encoder frame of a window: 640 samples at a hop of 40 make 16 mel frames,
    // and halving them leaves 8, the default max_source_positions.
    t.add("enc.pos_emb.weight", {d, dm.max_source_positions}, 'f', 0.3f);
    t.add("enc.ln_post.weight", {d}, 'f', 0.2f, 1.0f);
    t.add("enc.ln_post.bias", {d}, 'f', 0.1f);
    for (int i = 0; i < dm.enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        t.add(b + "norm_attn.weight", {d}, 'f', 0.2f, 1.0f);
        t.add(b + "norm_attn.bias", {d}, 'f', 0.1f);
        t.add(b + "attn.q.weight", {d, d}, 'm', 0.3f);
        t.add(b + "attn.q.bias", {d}, 'f', 0.1f);
        // The key projection has no bias, while q, v and out have one.
        t.add(b + "attn.k.weight", {d, d}, 'm', 0.3f);
        t.add(b + "attn.v.weight", {d, d}, 'm', 0.3f);
        t.add(b + "attn.v.bias", {d}, 'f', 0.1f);
        t.add(b + "attn.out.weight", {d, d}, 'm', 0.3f);
        t.add(b + "attn.out.bias", {d}, 'f', 0.1f);
        t.add(b + "norm_ffn.weight", {d}, 'f', 0.2f, 1.0f);
        t.add(b + "norm_ffn.bias", {d}, 'f', 0.1f);
        t.add(b + "ffn.fc1.weight", {d, F}, 'm', 0.3f);
        t.add(b + "ffn.fc1.bias", {F}, 'f', 0.1f);
        t.add(b + "ffn.fc2.weight", {F, d}, 'm', 0.2f);
        t.add(b + "ffn.fc2.bias", {d}, 'f', 0.1f);
    }
}

} // namespace

// The order here fixes the ids. After 256 byte pieces, 4 merges and 5 words the specials start at
// 265, which puts "[AUDIO]" at 270. default_keys looks up "<s>", "</s>" and "[AUDIO]" by name, so
// a recipe with its own list has to keep those three.
ModelRecipe::ModelRecipe()
    : words{"lang", ":", "Translate", " this", " to"},
      specials{"<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[AUDIO]", "[TRANSCRIBE]"} {}

ByteBpeVocab vocab_of(const ModelRecipe &recipe) { return byte_bpe_vocab(merges(), recipe.words, recipe.specials); }

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    const Dims &d = recipe.dims;
    // Taken from the same vocabulary as the vocab_size key, so header and token tensors agree.
    const int64_t V = vocab_of(recipe).size();
    return write_family_model(path, default_keys(recipe), recipe, values, [&](TensorWriter &t) {
        add_encoder(t, d);
        t.add("proj.linear_1.weight", {int64_t{d.d} * d.downsample, d.hidden}, 'm', 0.3f);
        t.add("proj.linear_2.weight", {d.hidden, d.hidden}, 'm', 0.3f);
        CausalLmDims lm = {d.dec_layers, d.hidden, d.intermediate, d.heads, d.kv_heads, d.head_dim};
        lm.qk_norms = false;
        // Matches the tie_word_embeddings key, which is false: the output matrix is separate from
        // the token embedding.
        lm.output_head = true;
        add_causal_lm_decoder(t, lm, V);
    });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(hooks(), path, out, header_only);
}

// The family helper takes n_ctx before kv_type, the reverse of this signature. Both are int32_t
// here, so swapping them would still compile.
SessionPtr new_session(transcribe_model *model, int threads, int32_t kv_type, int32_t n_ctx) {
    return new_family_session(hooks(), model, threads, n_ctx, kv_type);
}

const transcribe::Arch &family_hooks() { return hooks(); }

LoadedSession::LoadedSession(const ModelRecipe &recipe) {
    TempDir dir;
    EXPECT_TRUE(write_model(dir.file("m.gguf"), recipe, &values));
    EXPECT_EQ(load_model(dir.file("m.gguf"), model), 0);
    // Expectations don't stop the constructor, so these null checks keep a failed load from going
    // on to a session and s() from dereferencing a missing one.
    if (model != nullptr) session = new_session(model.get());
    if (session != nullptr) {
        EXPECT_EQ(transcribe::ensure_sched(&s(), m().plan.backends, 16384), 0);
    }
}

// The cast is unchecked. It holds because the model came from the voxtral hooks, and it needs
// `model` to be non-null.
const transcribe::voxtral::VoxtralModel &LoadedSession::m() const {
    return static_cast<const transcribe::voxtral::VoxtralModel &>(*model);
}

transcribe::voxtral::VoxtralSession &LoadedSession::s() {
    return static_cast<transcribe::voxtral::VoxtralSession &>(*session);
}

} // namespace tolva::test::voxtral
