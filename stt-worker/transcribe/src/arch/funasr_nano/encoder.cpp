/*
 * Builds two ggml graphs: one encodes stacked filterbank frames, the other maps the encoded frames
 * to the language model's width. The caller fills the features and positions, runs the encoder,
 * and supplies its rows as the input of the adaptor graph, which is separate and shares no tensor
 * with it. Intermediate tensors are named and listed in taps on the way. A null graph in the
 * result means the build failed.
 */
#include "arch/funasr_nano/encoder.h"

#include <cmath>

#include "blocks/sanm.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::funasr_nano {

namespace {

constexpr int kEncoderNodes = 8192;
constexpr int kAdaptorNodes = 2048;

// ggml_set_name replaces any earlier name, so a tensor tapped twice keeps only the later one.
void tap(Taps &taps, ggml_tensor *t, const std::string &name) {
    ggml_set_name(t, name.c_str());
    debug::mark_tensor_for_dump(t);
    taps.emplace_back(name, t);
}

// A stack of residual SANM blocks whose first, middle (count / 2) and last outputs are kept.
ggml_tensor *sanm_stack(ggml_context *ctx, ggml_tensor *x, const std::vector<EncBlock> &blocks,
                        const sanm::SanmBlockParams &p, const std::string &prefix, Taps &taps) {
    const size_t n = blocks.size();
    for (size_t i = 0; i < n && x != nullptr; ++i) {
        x = sanm::sanm_block_residual(ctx, x, blocks[i], p);
        // For 49 blocks this keeps 0, 24 and 48. With two blocks, index 1 is both middle and last
        // but is tapped once; an empty stack returns x unchanged.
        const bool kept = i == 0 || (n >= 2 && i == n / 2) || i + 1 == n;
        if (x != nullptr && kept) tap(taps, x, prefix + "." + std::to_string(i) + ".out");
    }
    return x;
}

// ggml_norm with the adaptor's epsilon, times the weight, plus the bias where the block has one.
ggml_tensor *adaptor_norm(ggml_context *ctx, ggml_tensor *x, float eps, ggml_tensor *weight, ggml_tensor *bias) {
    ggml_tensor *y = ggml_mul(ctx, ggml_norm(ctx, x, eps), weight);
    return bias != nullptr ? ggml_add(ctx, y, bias) : y;
}

// Normalises before each half and adds the half's result back to x: self-attention first, then the
// feed-forward pair.
ggml_tensor *adaptor_block(ggml_context *ctx, ggml_tensor *x, const AdaptorBlock &b, const FunAsrNanoHParams &hp) {
    const int64_t dh = hp.adaptor_d_head, H = hp.adaptor_n_heads, D = hp.adaptor_llm_dim, T = x->ne[1];
    const float eps = hp.adaptor_layer_norm_eps;
    ggml_tensor *a = adaptor_norm(ctx, x, eps, b.norm_attn_w, b.norm_attn_b);
    const auto heads = [&](ggml_tensor *w, ggml_tensor *bias) { // [dh, T, H]
        // The reshape needs D = dh x H, which the header checks guarantee: 1024 values split into
        // 8 heads of 128. The permute then moves time ahead of heads, as ggml_flash_attn_ext
        // expects.
        return ggml_permute(ctx, ggml_reshape_3d(ctx, sanm::linear(ctx, w, bias, a), dh, H, T), 0, 2, 1, 3);
    };
    ggml_tensor *q = heads(b.q_w, b.q_b);
    // A permuted tensor is a strided view; the copy lays keys and values out contiguously.
    ggml_tensor *k = ggml_cont(ctx, heads(b.k_w, b.k_b));
    ggml_tensor *v = ggml_cont(ctx, heads(b.v_w, b.v_b));
    // The null mask lets each frame attend to the whole clip. The scale is 1/sqrt(dh), so 0.125
    // for heads 64 wide.
    ggml_tensor *o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt(static_cast<float>(dh)), 0.0f, 0.0f);
    ggml_prec_set_acc(o, GGML_PREC_F32); // [dh, H, T]
    // Flash attention returns heads ahead of time already, so the heads merge by a reshape without
    // another permute.
    o = ggml_reshape_2d(ctx, ggml_cont(ctx, o), D, T);
    x = ggml_add(ctx, x, sanm::linear(ctx, b.out_w, b.out_b, o));
    ggml_tensor *f = adaptor_norm(ctx, x, eps, b.norm_ffn_w, b.norm_ffn_b);
    f = sanm::linear(ctx, b.fc2_w, b.fc2_b, ggml_relu(ctx, sanm::linear(ctx, b.fc1_w, b.fc1_b, f)));
    return ggml_add(ctx, x, f);
}

} // namespace

EncoderGraph build_encoder_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp, int T) {
    EncoderGraph g;
    if (ctx == nullptr || T <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
                static_cast<void *>(ctx), T);
        return g;
    }
    const int64_t I = hp.enc_d_input;
    g.features = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, I, T);
    ggml_set_name(g.features, "frontend.in");
    ggml_set_input(g.features);
    tap(g.taps, g.features, "frontend.fbank.lfr.cmvn.out");
    g.positions = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, I, T);
    ggml_set_name(g.positions, "pe.in");
    ggml_set_input(g.positions);

    // The factor comes from d_model although the features are d_input wide: for d_model = 512 it
    // is about 22.6. The positions are added unscaled.
    ggml_tensor *x =
        ggml_add(ctx, ggml_scale(ctx, g.features, std::sqrt(static_cast<float>(hp.enc_d_model))), g.positions);
    tap(g.taps, x, "enc.embed.out");
    const sanm::SanmBlockParams p{hp.enc_n_heads, hp.enc_d_model, hp.enc_kernel_size, nullptr, nullptr, true};
    // This block alone changes the width, from d_input to d_model, so it stands apart from the
    // residual stacks, which need equal widths.
    x = sanm::sanm_block_projection(ctx, x, w.encoders0, p);
    if (x == nullptr) return {};
    tap(g.taps, x, "enc.encoders0.0.out");
    x = sanm_stack(ctx, x, w.encoders, p, "enc.encoders", g.taps);
    if (x == nullptr) return {};
    x = sanm::sv_layer_norm(ctx, x, w.after_norm_w, w.after_norm_b);
    tap(g.taps, x, "enc.after_norm.out");
    x = sanm_stack(ctx, x, w.tp_encoders, p, "enc.tp_encoders", g.taps);
    if (x == nullptr) return {};
    g.output = sanm::sv_layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b);
    tap(g.taps, g.output, "enc.tp_norm.out");
    ggml_set_output(g.output);

    g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
        return g;
    }
    // Each tap lies on the path to the output, so expanding from the output alone reaches them
    // all.
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

// Two projections with a ReLU between them go from encoder_dim through pre_ffn_dim to llm_dim; the
// attention blocks then keep that width.
AdaptorGraph build_adaptor_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp, int T) {
    AdaptorGraph g;
    if (ctx == nullptr || T <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T);
        return g;
    }
    g.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.adaptor_encoder_dim, T);
    ggml_set_input(g.input);
    tap(g.taps, g.input, "adaptor.enc_in");
    ggml_tensor *h = sanm::linear(ctx, w.linear1_w, w.linear1_b, g.input);
    tap(g.taps, h, "adaptor.linear1.out");
    ggml_tensor *x = sanm::linear(ctx, w.linear2_w, w.linear2_b, ggml_relu(ctx, h));
    tap(g.taps, x, "adaptor.linear2.out");
    for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
        x = adaptor_block(ctx, x, w.adaptor_blocks[i], hp);
        if (i == 0) tap(g.taps, x, "adaptor.blocks.0.out");
    }
    // With no block the output is the second projection itself: copied so that both names stand.
    if (w.adaptor_blocks.empty()) x = ggml_cont(ctx, x);
    g.output = x;
    tap(g.taps, g.output, "adaptor.out");
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, kAdaptorNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

} // namespace transcribe::funasr_nano
