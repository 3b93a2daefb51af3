/*
 * Writes a small streaming Moonshine model file for tests and opens it through that family's arch.
 * One set of dimensions feeds the keys and the tensors, which keeps them in step unless the recipe
 * edits one side. Encoder and decoder have widths of their own here, joined by an adapter with an
 * optional projection. A test writes the file, loads it, and makes sessions from the loaded model.
 */
#include "model_fixture.h"

#include "arch/moonshine_streaming/model.h"

namespace tolva::test::moonshine_streaming {

namespace {

// Called for the token keys and again for the vocabulary size of the tensors, so both count the
// same extras.
std::vector<std::string> pieces_of(const Dims &dims) { return pieces_with_extras(base_pieces(), dims.extra_pieces); }

KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const std::vector<std::string> pieces = pieces_of(d);
    std::vector<int32_t> types(pieces.size(), 1);
    // These positions match the first three base pieces, <unk>, <s> and </s>; the rest keep type
    // 1.
    types[0] = 2;
    types[1] = types[2] = 3;
    const std::string p = "stt.moonshine_streaming.";
    // frame_ms follows from frame_len at 16 samples per millisecond, the 16 kHz rate set below: 80
    // samples give 5.0. The decoder's head_dim is a whole-number quotient, so dec_heads must not
    // be zero and should divide dec_d: 32 over 4 heads gives 8.
    KvList kv = {
        {"general.architecture", std::string("moonshine_streaming")},
        {p + "encoder.n_layers", uint32_t(d.enc_layers)},
        {p + "encoder.d_model", uint32_t(d.enc_d)},
        {p + "encoder.n_heads", uint32_t(d.enc_heads)},
        {p + "encoder.head_dim", uint32_t(d.enc_head_dim)},
        {p + "encoder.ffn_dim", uint32_t(d.enc_ffn)},
        {p + "encoder.activation", std::string("gelu")},
        {p + "encoder.frame_ms", static_cast<float>(d.frame_len) / 16.0f},
        {p + "encoder.frame_len", uint32_t(d.frame_len)},
        {p + "encoder.sliding_windows", d.windows},
        {p + "decoder.n_layers", uint32_t(d.dec_layers)},
        {p + "decoder.d_model", uint32_t(d.dec_d)},
        {p + "decoder.n_heads", uint32_t(d.dec_heads)},
        {p + "decoder.head_dim", uint32_t(d.dec_d / d.dec_heads)},
        {p + "decoder.ffn_dim", uint32_t(d.dec_ffn)},
        {p + "decoder.activation", std::string("silu")},
        {p + "decoder.vocab_size", uint32_t(pieces.size())},
        {p + "decoder.max_position_embeddings", uint32_t(d.max_position)},
        {p + "bos_token_id", uint32_t(kStartId)},
        {p + "eos_token_id", uint32_t(kEosId)},
        {p + "pad_token_id", uint32_t(kPadId)},
        {p + "decoder_start_token_id", uint32_t(kStartId)},
        {p + "adapter_has_proj", d.adapter_proj},
        {"stt.frontend.type", std::string("raw")},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"tokenizer.ggml.model", std::string("unigram")},
        {"tokenizer.ggml.tokens", pieces},
        {"tokenizer.ggml.token_type", types},
        {"tokenizer.ggml.unknown_token_id", uint32_t(kPadId)},
        {"tokenizer.ggml.bos_token_id", uint32_t(kStartId)},
        {"tokenizer.ggml.eos_token_id", uint32_t(kEosId)},
    };
    return edited_keys(std::move(kv), recipe);
}

void add_tensors(TensorWriter &t, const Dims &d, int64_t vocab) {
    // The encoder's attention width H comes from heads times head_dim and may differ from E: 4
    // heads of 8 give 32 even when E is 48. That is why q, k and v map E to H and attn.out maps H
    // back to E.
    const int64_t E = d.enc_d, H = int64_t{d.enc_heads} * d.enc_head_dim, D = d.dec_d;
    t.add("enc.embedder.comp.log_k", {1}, 'f', 0.3f);
    // Each row takes one frame of raw samples, so frame_len sets the input width here as well as
    // the two frame keys.
    t.add("enc.embedder.linear.weight", {d.frame_len, E}, 'm', 0.4f);
    t.add("enc.embedder.conv1.weight", {5, E, 2 * E}, 'c', 0.3f);
    t.add("enc.embedder.conv1.bias", {2 * E}, 'f', 0.1f);
    t.add("enc.embedder.conv2.weight", {5, 2 * E, E}, 'c', 0.3f);
    t.add("enc.embedder.conv2.bias", {E}, 'f', 0.1f);
    t.add("enc.final_norm.weight", {E}, 'f', 0.2f, 1.0f);
    for (int i = 0; i < d.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        t.add(p + "norm_attn.weight", {E}, 'f', 0.2f, 1.0f);
        for (const char *m : {"q", "k", "v"}) t.add(p + "attn." + m + ".weight", {E, H}, 'm', 0.5f);
        t.add(p + "attn.out.weight", {H, E}, 'm', 0.5f);
        t.add(p + "norm_ffn.weight", {E}, 'f', 0.2f, 1.0f);
        t.add(p + "ffn.fc1.weight", {E, d.enc_ffn}, 'm', 0.5f);
        t.add(p + "ffn.fc1.bias", {d.enc_ffn}, 'f', 0.1f);
        t.add(p + "ffn.fc2.weight", {d.enc_ffn, E}, 'm', 0.5f);
        t.add(p + "ffn.fc2.bias", {E}, 'f', 0.1f);
    }
    // One row for each position, sized by the same max_position as the decoder's key, but E wide
    // because it belongs to the encoder's side of the adapter.
    t.add("adapter.pos_emb.weight", {E, d.max_position}, 'm', 0.5f);
    // Cross attention below reads vectors of width D, so without this projection the shapes fit
    // only when enc_d equals dec_d.
    if (d.adapter_proj) t.add("adapter.proj.weight", {E, D}, 'm', 0.5f);
    t.add("dec.token_embd.weight", {D, vocab}, 'm', 1.0f);
    t.add("dec.final_norm.weight", {D}, 'f', 0.2f, 1.0f);
    // The output head is a matrix of its own with its own seed, so its values differ from the
    // token embedding's although the shape is the same.
    t.add("dec.lm_head.weight", {D, vocab}, 'm', 1.0f);
    for (int i = 0; i < d.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char *a : {"self_attn.", "cross_attn."}) {
            // The first letter of the attention's name picks its norm, so self_attn goes with
            // norm_self and cross_attn with norm_cross. Each norm is written just before its
            // attention, and moving it would change the seeds of both.
            t.add(p + "norm_" + (a[0] == 's' ? "self" : "cross") + ".weight", {D}, 'f', 0.2f, 1.0f);
            for (const char *m : {"q", "k", "v", "out"}) t.add(p + a + m + ".weight", {D, D}, 'm', 0.5f);
        }
        t.add(p + "norm_ffn.weight", {D}, 'f', 0.2f, 1.0f);
        // Puts out two halves of dec_ffn values for a gated feed-forward, while fc2 reads one:
        // dec_ffn 32 gives 64 here and 32 there.
        t.add(p + "ffn.fc1.weight", {D, 2 * d.dec_ffn}, 'm', 0.5f);
        t.add(p + "ffn.fc1.bias", {2 * d.dec_ffn}, 'f', 0.1f);
        t.add(p + "ffn.fc2.weight", {d.dec_ffn, D}, 'm', 0.5f);
        t.add(p + "ffn.fc2.bias", {D}, 'f', 0.1f);
    }
}

} // namespace

const std::vector<std::string> &base_pieces() {
    // Keep the escaped bytes apart from the letters: a hex escape takes in all hex digits that
    // follow, and words such as "cat" and "a" begin with some. The order fixes the token ids.
    static const std::vector<std::string> pieces = {
        "<unk>", "<s>", "</s>", "\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "\xE2\x96\x81" "sat",
        "\xE2\x96\x81" "on", "\xE2\x96\x81" "a", "mat", "s", ".", ",", "\xE2\x96\x81" "dog", "ran"};
    return pieces;
}

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    // The real number of pieces, whatever an override puts in the vocab_size key; both the token
    // embedding and the output head get this many rows.
    const int64_t vocab = static_cast<int64_t>(pieces_of(recipe.dims).size());
    return write_family_model(path, default_keys(recipe), recipe, values,
                              [&](TensorWriter &t) { add_tensors(t, recipe.dims, vocab); });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::moonshine_streaming::arch, path, out, header_only);
}

SessionPtr new_session(transcribe_model *model, int threads, int32_t kv_type) {
    return new_family_session(transcribe::moonshine_streaming::arch, model, threads, 0, kv_type);
}

} // namespace tolva::test::moonshine_streaming
