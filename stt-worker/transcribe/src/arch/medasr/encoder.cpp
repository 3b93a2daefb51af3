// The medasr encoder graph, top to bottom: a dense projection of every mel frame, two stride-2
// convolutions over time and a second projection; conformer blocks of a weighted feed-forward,
// rotary attention, the convolution module with the folded batch norm, a second weighted
// feed-forward and a closing norm; the final norm and the CTC head.
#include "arch/medasr/encoder.h"

#include <cmath>
#include <cstdio>

#include "blocks/conformer_block.h"
#include "blocks/conformer_prims.h"
#include "blocks/encdec_cache.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::medasr {

namespace {

// Builds, without computing anything, the ggml graph that turns mel frames into CTC logits.
// build_encoder_graph creates the input tensors, sends the mel through subsampling, chains the
// conformer blocks and ends in the head, collecting the tensors the caller must fill or may read
// in an EncoderBuild. The frame count after subsampling is worked out beforehand and sizes the
// positions and masks, so it has to agree with what the convolutions yield. The small helpers each
// append a few nodes to the same context and return the last one.
constexpr int kEncoderNodes = 8192;

// Returns its argument so that a result can be named and marked in the middle of an expression.
ggml_tensor *marked(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

// The input flag tells the graph allocator that the tensor is filled from outside, so it gets
// storage of its own before the graph runs.
ggml_tensor *input(ggml_context *ctx, ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Layer norm over the first dimension with a learned scale and no bias.
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, float eps) {
    return ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
}

// w0 * x + w1 * f, leaving out a weight of exactly 1.
ggml_tensor *weighted(ggml_context *ctx, ggml_tensor *x, ggml_tensor *f, float w0, float w1) {
    if (w0 != 1.0f) x = ggml_scale(ctx, x, w0);
    if (w1 != 1.0f) f = ggml_scale(ctx, f, w1);
    return ggml_add(ctx, x, f);
}

// Only the branch sees the normed values; the residual sum takes x as it came in.
ggml_tensor *feed_forward(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *up, ggml_tensor *down,
                          const MedAsrHParams &hp) {
    ggml_tensor *f = encdec_linear(ctx, down, nullptr, ggml_silu(ctx, encdec_linear(ctx, up, nullptr,
                                                                                    norm(ctx, x, norm_w, hp.layer_norm_eps))));
    return weighted(ctx, x, f, hp.ff_residual_w0, hp.ff_residual_w1);
}

// Per-channel bias of a time-major [T, C, B] map.
ggml_tensor *channel_bias(ggml_context *ctx, ggml_tensor *x, ggml_tensor *b) {
    // The bias becomes [1, C], which ggml_add broadcasts over time and batch.
    return ggml_add(ctx, x, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
}

// Swaps the first two dimensions, so it serves both directions between [C, T, B] and [T, C, B].
// The transpose alone is a view with swapped strides; ggml_cont writes it out contiguously.
ggml_tensor *time_major(ggml_context *ctx, ggml_tensor *x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

struct AttentionInputs {
    ggml_tensor *positions;
    ggml_tensor *mask; // [T, 1, 1, B] or null
    bool flash;
};

// Takes y already normed as [H, T, B] and returns the branch alone; the caller adds the residual.
ggml_tensor *attention(ggml_context *ctx, ggml_tensor *y, const MedAsrBlock &b, const MedAsrHParams &hp,
                       const AttentionInputs &in) {
    const int64_t T = y->ne[1], B = y->ne[2], heads = hp.n_heads, d = hp.hidden / hp.n_heads;
    const auto rotated = [&](ggml_tensor *w) {
        // The rotary operation matches positions against the third dimension, so the heads stay in
        // front of time here and are moved behind it only after the rotation. The values below
        // take the same layout but are not rotated.
        ggml_tensor *t = ggml_reshape_4d(ctx, encdec_linear(ctx, w, nullptr, y), d, heads, T, B);
        t = ggml_rope_ext(ctx, t, in.positions, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NEOX, 0, hp.rope_theta,
                          1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        return ggml_permute(ctx, t, 0, 2, 1, 3); // [d, T, heads, B]
    };
    ggml_tensor *q = rotated(b.attn_q), *k = rotated(b.attn_k);
    ggml_tensor *v = ggml_reshape_4d(ctx, encdec_linear(ctx, b.attn_v, nullptr, y), d, heads, T, B);
    v = ggml_permute(ctx, v, 0, 2, 1, 3);
    // The usual attention scaling by head width: d = 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    const bool fused = in.flash && in.mask == nullptr;
    // The mask holds one row of key frames per utterance. Repeating it gives every query frame the
    // same row, [T, T, 1, B], and the dimension of 1 is left to broadcast over the heads.
    ggml_tensor *mask = in.mask != nullptr ? ggml_repeat_4d(ctx, in.mask, T, T, 1, B) : nullptr;
    ggml_tensor *o = encdec_attention(ctx, fused ? q : ggml_cont(ctx, q), k, v, mask, scale, fused); // [H, T, B]
    return encdec_linear(ctx, b.attn_o, nullptr, o);
}

ggml_tensor *subsampling(ggml_context *ctx, ggml_tensor *mel, const MedAsrWeights &w, const MedAsrHParams &hp,
                         EncoderBuild &g) {
    ggml_tensor *x = ggml_relu(ctx, encdec_linear(ctx, w.dense_0_w, w.dense_0_b, mel)); // [H, T, B]
    g.sub_dense_0 = marked(x, "enc.subsampling.dense_0.out");
    // No padding is used, so each convolution shortens the time axis exactly as encoder_frames
    // counts it.
    x = conformer::conv_1d_f32(ctx, w.conv_0_w, time_major(ctx, x), hp.sub_stride, 0, 1);
    x = ggml_relu(ctx, channel_bias(ctx, x, w.conv_0_b)); // [T1, H, B]
    g.sub_conv_0 = marked(x, "enc.subsampling.conv_0.out");
    x = conformer::conv_1d_f32(ctx, w.conv_1_w, x, hp.sub_stride, 0, 1);
    x = ggml_relu(ctx, channel_bias(ctx, x, w.conv_1_b)); // [T2, C, B]
    g.sub_conv_1 = marked(x, "enc.subsampling.conv_1.out");
    ggml_tensor *dense_1 = w.dense_1_w;
    // A dense_1 matrix stored in a type other than F32 or F16 is converted inside the graph, so
    // the product below always gets one of these two.
    if (dense_1->type != GGML_TYPE_F32 && dense_1->type != GGML_TYPE_F16) dense_1 = ggml_cast(ctx, dense_1, GGML_TYPE_F32);
    x = encdec_linear(ctx, dense_1, w.dense_1_b, time_major(ctx, x)); // [H, T2, B]
    g.subsampling_out = marked(x, "enc.subsampling.out");
    return x;
}

} // namespace

EncoderBuild build_encoder_graph(ggml_context *ctx, const MedAsrWeights &w, const MedAsrHParams &hp, int n_mel_frames,
                                 const char *backend_name, int n_batch, bool batch_masks, bool flash) {
    EncoderBuild g;
    // Input too short for the two convolutions gives 0 and is refused below, before any tensor is
    // created with an empty time axis.
    const int32_t T2 = encoder_frames(hp, n_mel_frames);
    if (ctx == nullptr || n_mel_frames < 1 || T2 < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return g;
    }
    const int64_t B = n_batch > 1 ? n_batch : 1, H = hp.hidden;
    g.mel_in = input(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_mels, n_mel_frames, 1, B), "mel.in");
    debug::mark_tensor_for_dump(g.mel_in);
    ggml_tensor *x = subsampling(ctx, ggml_reshape_3d(ctx, g.mel_in, hp.num_mels, n_mel_frames, B), w, hp, g);

    g.positions = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T2), "enc.positions");
    // A single utterance gets no masks even when they are asked for, which keeps fused attention
    // possible. The batch sits in a different dimension in each mask, because attention and the
    // convolution module broadcast differently.
    if (batch_masks && B > 1) {
        g.attn_pad_mask = input(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T2, 1, 1, B), "enc.attn_pad_mask");
        g.conv_pad_mask = input(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T2, 1, B, 1), "enc.conv_pad_mask");
    }
    conformer::BlockParams conv;
    conv.d_model = hp.hidden;
    conv.n_heads = hp.n_heads;
    conv.conv_kernel = hp.conv_kernel;
    conv.conv.direct_pw = conformer::detect_direct_pw(backend_name) ? 1 : 0;
    // Left and right padding add up to kernel - 1, so the depthwise convolution keeps T2 frames.
    // An even kernel puts the extra one on the right: 32 gives 15 and 16.
    conv.conv_pad_left = (hp.conv_kernel - 1) / 2;
    conv.conv_pad_right = hp.conv_kernel - 1 - conv.conv_pad_left;
    conv.conv_time_mask = g.conv_pad_mask;
    const AttentionInputs attn{g.positions, g.attn_pad_mask, flash};

    char name[64];
    for (size_t l = 0; l < w.blocks.size(); ++l) {
        const MedAsrBlock &b = w.blocks[l];
        std::snprintf(name, sizeof(name), "enc.block.%zu.conv_bn.scale", l);
        // The folded batch norm lives in host vectors of the weights, not in tensors, so each
        // block gets two graph inputs that must be filled with them before computing.
        g.bn_scale.push_back(input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H), name));
        std::snprintf(name, sizeof(name), "enc.block.%zu.conv_bn.bias", l);
        g.bn_shift.push_back(input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H), name));

        x = feed_forward(ctx, x, b.norm_ff1, b.ff1_up, b.ff1_down, hp);
        if (l == 0) g.post_ff1 = marked(x, "enc.block.0.post_ff1");
        x = ggml_add(ctx, x, attention(ctx, norm(ctx, x, b.norm_attn, hp.layer_norm_eps), b, hp, attn));
        if (l == 0) g.post_attn = marked(x, "enc.block.0.post_attn");
        conformer::BlockView view;
        view.pw1_w = b.conv_pointwise1;
        view.dw_w = b.conv_depthwise;
        view.pw2_w = b.conv_pointwise2;
        view.bn_scale = g.bn_scale.back();
        view.bn_shift = g.bn_shift.back();
        ggml_tensor *c = conformer::conv_module(ctx, norm(ctx, x, b.norm_conv, hp.layer_norm_eps), view, conv);
        // An empty record drops the half-built one, so the caller sees a null graph.
        if (c == nullptr) return EncoderBuild{};
        x = weighted(ctx, x, c, hp.conv_residual_w0, hp.conv_residual_w1);
        if (l == 0) g.post_conv = marked(x, "enc.block.0.post_conv");
        x = feed_forward(ctx, x, b.norm_ff2, b.ff2_up, b.ff2_down, hp);
        if (l == 0) g.post_ff2 = marked(x, "enc.block.0.post_ff2");
        // This norm closes the block after its last residual sum, so the next block starts from
        // normed values.
        x = norm(ctx, x, b.norm_post, hp.layer_norm_eps);
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", l);
        g.block_out.push_back(marked(x, name));
    }
    g.out_norm = marked(norm(ctx, x, w.out_norm, hp.layer_norm_eps), "enc.out_norm.out");
    // Views the head's weight as a plain [H, vocab] matrix so that a linear product can apply it;
    // the element count must match exactly.
    ggml_tensor *head = ggml_reshape_2d(ctx, w.ctc_w, H, hp.vocab_size);
    g.logits_raw = marked(encdec_linear(ctx, head, w.ctc_b, g.out_norm), "enc.ctc_logits.raw");
    g.logits = marked(ggml_cont(ctx, ggml_transpose(ctx, g.logits_raw)), "enc.ctc_logits");
    // Without the output flag the allocator could reuse this memory for later nodes, and the
    // logits could not be read after the run.
    ggml_set_output(g.logits_raw);
    ggml_set_output(g.logits);

    ggml_cgraph *gf = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (gf == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
        return EncoderBuild{};
    }
    // The transposed logits depend on the raw ones, so the second expansion adds only the nodes of
    // the transposition.
    ggml_build_forward_expand(gf, g.logits_raw);
    ggml_build_forward_expand(gf, g.logits);
    g.output = g.logits_raw;
    g.graph = gf;
    g.t_enc = T2;
    return g;
}

} // namespace transcribe::medasr
