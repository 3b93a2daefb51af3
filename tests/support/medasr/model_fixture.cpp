/*
 * Writes a small medasr model from a recipe and loads it through the family's arch hooks.
 * write_model passes the key list and a callback that adds the tensors to the shared family
 * writer; load_model and new_session hand the same arch to the shared loader and session maker.
 * Key values and tensor shapes are both worked out from recipe.dims and pieces(), and this common
 * source keeps the header in step with the weights.
 */
#include "model_fixture.h"

#include <cmath>

#include "arch/medasr/model.h"

namespace tolva::test::medasr {

namespace {

// The head size is an integer division, 32 / 4 = 8 by default, so hidden has to be a multiple of
// heads. The subsampling stride and layer count are fixed at 2, because add_tensors writes exactly
// conv_0 and conv_1 whatever the recipe says.
KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    std::vector<int32_t> types(pieces().size(), 1);
    // Ids 0 to 3 are the bracketed pieces; the word pieces after them keep type 1.
    for (size_t i = 0; i < 4; ++i) types[i] = 3;
    KvList kv = {
        {"general.architecture", std::string("medasr")},
        {"stt.medasr.encoder.n_layers", uint32_t(d.layers)},
        {"stt.medasr.encoder.hidden", uint32_t(d.hidden)},
        {"stt.medasr.encoder.n_heads", uint32_t(d.heads)},
        {"stt.medasr.encoder.n_kv_heads", uint32_t(d.heads)},
        {"stt.medasr.encoder.head_dim", uint32_t(d.hidden / d.heads)},
        {"stt.medasr.encoder.intermediate", uint32_t(d.intermediate)},
        {"stt.medasr.encoder.hidden_act", std::string("silu")},
        {"stt.medasr.encoder.conv_kernel", uint32_t(d.conv_kernel)},
        {"stt.medasr.encoder.conv_residual_w0", d.conv_w0},
        {"stt.medasr.encoder.conv_residual_w1", d.conv_w1},
        {"stt.medasr.encoder.ff_residual_w0", d.ff_w0},
        {"stt.medasr.encoder.ff_residual_w1", d.ff_w1},
        {"stt.medasr.encoder.layer_norm_eps", 1e-5f},
        {"stt.medasr.encoder.max_pos_emb", uint32_t{5000}},
        {"stt.medasr.encoder.batch_norm_momentum", 0.1f},
        {"stt.medasr.encoder.rope_theta", 10000.0f},
        {"stt.medasr.encoder.rope_type", std::string("default")},
        {"stt.medasr.encoder.num_mel_bins", uint32_t(d.num_mels)},
        {"stt.medasr.encoder.sub_kernel", uint32_t(d.sub_kernel)},
        {"stt.medasr.encoder.sub_stride", uint32_t{2}},
        {"stt.medasr.encoder.sub_channels", uint32_t(d.sub_channels)},
        {"stt.medasr.encoder.sub_n_layers", uint32_t{2}},
        {"stt.medasr.ctc.vocab_size", uint32_t(pieces().size())},
        {"stt.medasr.ctc.blank_id", uint32_t(kBlankId)},
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.num_mels", uint32_t(d.num_mels)},
        {"stt.frontend.n_fft", uint32_t(d.n_fft)},
        {"stt.frontend.win_length", uint32_t(d.win_length)},
        {"stt.frontend.hop_length", uint32_t(d.hop_length)},
        {"stt.frontend.window", std::string("hann")},
        {"stt.frontend.normalize", std::string("none")},
        {"stt.frontend.pad_mode", std::string("none")},
        {"stt.frontend.mel_norm", std::string("slaney")},
        {"stt.frontend.log_clamp_min", 1e-5f},
        {"stt.frontend.mel_lower_hz", 0.0f},
        {"stt.frontend.mel_upper_hz", 8000.0f},
        {"tokenizer.ggml.model", std::string("unigram")},
        {"tokenizer.ggml.tokens", pieces()},
        {"tokenizer.ggml.token_type", types},
        {"tokenizer.ggml.unknown_token_id", uint32_t{3}},
        {"tokenizer.ggml.bos_token_id", uint32_t{1}},
        {"tokenizer.ggml.eos_token_id", uint32_t{2}},
    };
    // The recipe's edits touch keys alone. add_tensors reads the dims, so an overridden size key
    // disagrees with the shapes in the file.
    return edited_keys(std::move(kv), recipe);
}

std::string block(int i, const char *rest) { return "enc.blocks." + std::to_string(i) + "." + rest; }

// Extents are in ggml order, the fastest-varying first: a matrix is {in, out} and a kernel {width,
// in, out}. 'm' goes with the two-dimensional weights and 'c' with the kernels; the filterbank is
// the one matrix under 'f'. It has n_fft / 2 + 1 columns, 33 for an n_fft of 64.
void add_tensors(TensorWriter &t, const Dims &d) {
    const int64_t H = d.hidden, I = d.intermediate, S = d.sub_kernel, C = d.sub_channels;
    const int64_t V = static_cast<int64_t>(pieces().size());
    // Non-negative filterbank and window, as real ones are.
    t.add("frontend.mel_filterbank", {d.num_mels, d.n_fft / 2 + 1}, 'f', 0.5f, 0.5f);
    t.add("frontend.window", {d.win_length}, 'f', 0.5f, 0.5f);
    t.add("enc.subsampling.dense_0.weight", {d.num_mels, H}, 'm', 0.2f);
    t.add("enc.subsampling.dense_0.bias", {H}, 'f', 0.1f);
    t.add("enc.subsampling.conv_0.weight", {S, H, H}, 'c', 0.2f);
    t.add("enc.subsampling.conv_0.bias", {H}, 'f', 0.1f);
    t.add("enc.subsampling.conv_1.weight", {S, H, C}, 'c', 0.2f);
    t.add("enc.subsampling.conv_1.bias", {C}, 'f', 0.1f);
    // Takes the sub_channels that conv_1 puts out back to the hidden width the blocks work in.
    t.add("enc.subsampling.dense_1.weight", {C, H}, 'm', 0.3f);
    t.add("enc.subsampling.dense_1.bias", {H}, 'f', 0.1f);
    for (int i = 0; i < d.layers; ++i) {
        t.add(block(i, "norm_ff1.weight"), {H}, 'f', 0.2f, 1.0f);
        t.add(block(i, "ff1_up.weight"), {H, I}, 'm');
        t.add(block(i, "ff1_down.weight"), {I, H}, 'm');
        t.add(block(i, "norm_attn.weight"), {H}, 'f', 0.2f, 1.0f);
        // All four are square because heads * head_dim is hidden (4 * 8 = 32) and the key list
        // gives as many key/value heads as query heads.
        for (const char *p : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_o.weight"}) {
            t.add(block(i, p), {H, H}, 'm');
        }
        t.add(block(i, "norm_conv.weight"), {H}, 'f', 0.2f, 1.0f);
        // Puts out twice the hidden width, 64 for 32, while the depthwise kernel takes H channels:
        // the gated linear unit between them folds two halves into one.
        t.add(block(i, "conv_pointwise1.weight"), {1, H, 2 * H}, 'c');
        t.add(block(i, "conv_depthwise.weight"), {d.conv_kernel, 1, H}, 'c', 0.5f);
        t.add(block(i, "conv_pointwise2.weight"), {1, H, H}, 'c');
        t.add(block(i, "conv_bn.weight"), {H}, 'f', 0.2f, 1.0f);
        t.add(block(i, "conv_bn.bias"), {H}, 'f', 0.1f);
        t.add(block(i, "conv_bn.running_mean"), {H}, 'f', 0.1f);
        // Centred on 1 with a smaller spread, so that the variance stays above zero for the batch
        // normalisation that divides by its root.
        t.add(block(i, "conv_bn.running_var"), {H}, 'f', 0.4f, 1.0f);
        t.add(block(i, "norm_ff2.weight"), {H}, 'f', 0.2f, 1.0f);
        t.add(block(i, "ff2_up.weight"), {H, I}, 'm');
        t.add(block(i, "ff2_down.weight"), {I, H}, 'm');
        t.add(block(i, "norm_post.weight"), {H}, 'f', 0.2f, 1.0f);
    }
    t.add("enc.out_norm.weight", {H}, 'f', 0.2f, 1.0f);
    // The projection to the vocabulary is a convolution of width 1, so each frame is scored alone,
    // with one output for each of the 12 pieces.
    t.add("ctc.proj.weight", {1, H, V}, 'c', 1.0f);
    t.add("ctc.proj.bias", {V}, 'f', 0.5f);
}

} // namespace

// A piece's id is its index. default_keys writes ids 1, 2 and 3 as plain numbers, so the first
// four must keep their places; a piece added at the end enlarges the vocabulary size, the types
// and the CTC projection together.
const std::vector<std::string> &pieces() {
    // The three bytes are UTF-8 for U+2581, which marks the start of a word. The literals are
    // split because a hex escape takes every hex digit that follows: joined up, \x81 would swallow
    // the "a" or the "d" of "dose".
    static const std::vector<std::string> p = {
        "<blank>", "<s>", "</s>", "<unk>", "\xE2\x96\x81" "the", "\xE2\x96\x81" "patient", "\xE2\x96\x81" "has",
        "\xE2\x96\x81" "a", "fever", "s", ".", "\xE2\x96\x81" "dose"};
    return p;
}

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    return write_family_model(path, default_keys(recipe), recipe, values,
                              [&](TensorWriter &t) { add_tensors(t, recipe.dims); });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::medasr::arch, path, out, header_only);
}

SessionPtr new_session(transcribe_model *model, int threads) {
    return new_family_session(transcribe::medasr::arch, model, threads, 0, 1);
}

} // namespace tolva::test::medasr
