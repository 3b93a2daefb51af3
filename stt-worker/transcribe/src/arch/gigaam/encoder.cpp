// The gigaam conformer encoder graph, built top to bottom as the model computes it.
#include "arch/gigaam/encoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "blocks/conformer_block.h"
#include "blocks/conformer_prims.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::gigaam {

// Describes a ggml graph that turns mel frames [T, M, B] into encoder frames [D, Te, B]; no
// arithmetic runs while it is built. build_encoder_graph passes Zapformer models to their own
// builder, and otherwise creates the named input tensors, halves the time axis twice through
// subsample_step and chains the conformer blocks, with self_attention inside each. The caller has
// to fill those inputs after allocation and before computing. Ragged batches add masks, and the
// presence of the attention mask switches all blocks from flash attention to the explicit softmax
// path. A build whose ok() is false signals failure.
ggml_tensor *encoder_linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor *mark_encoder_tap(ggml_context *ctx, ggml_tensor *t, const char *name) {
    conformer::named(ctx, t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

namespace {

// Stride-2 convolution over time with `p` padding, bias per channel, ReLU, then the validity mask.
ggml_tensor *subsample_step(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *bias, int p,
                            ggml_tensor *mask) {
    ggml_tensor *y = conformer::conv_1d_f32(ctx, kernel, x, 2, p, 1); // [L', D, B]
    if (y == nullptr) return nullptr;
    // Reshaped to [1, D], the bias repeats over time and batch; left flat, its D values would be
    // matched against the time axis.
    y = ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0])));
    // Masking after each convolution, not just the last, stops values in padded frames from
    // entering the next convolution's window.
    return mask != nullptr ? ggml_mul(ctx, y, mask) : y;
}

// pad_mask is null except for ragged batches, and flash is set only when it is null, because the
// flash path passes no mask.
struct AttentionInputs {
    ggml_tensor *positions;
    ggml_tensor *pad_mask;
    bool flash;
};

ggml_tensor *self_attention(ggml_context *ctx, ggml_tensor *a, const GigaamBlock &k, const GigaamHParams &hp,
                            const AttentionInputs &in) {
    const int64_t D = a->ne[0], T = a->ne[1], B = a->ne[2], H = hp.n_heads, hd = D / H;
    // ggml_rope_ext takes positions from dimension 2, so T has to sit third here. The rotation
    // comes before the projections: q and k read the rotated r, while v reads the plain input a.
    ggml_tensor *r = ggml_rope_ext(ctx, ggml_reshape_4d(ctx, a, hd, H, T, B), in.positions, nullptr,
                                   static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, 5000.0f, 1.0f, 0.0f, 1.0f, 32.0f,
                                   1.0f);
    r = ggml_reshape_3d(ctx, r, D, T, B);
    const auto heads = [&](ggml_tensor *x) { // [D, T, B] -> [hd, T, H, B]
        return ggml_permute(ctx, ggml_reshape_4d(ctx, x, hd, H, T, B), 0, 2, 1, 3);
    };
    ggml_tensor *q = heads(encoder_linear(ctx, k.q_w, k.q_b, r));
    ggml_tensor *kk = heads(encoder_linear(ctx, k.k_w, k.k_b, r));
    ggml_tensor *v = heads(encoder_linear(ctx, k.v_w, k.v_b, a));
    // With D = 768 and H = 16, hd is 48 and the scale about 0.144.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor *o;
    if (in.flash) {
        ggml_tensor *kf = ggml_cast(ctx, kk, GGML_TYPE_F16), *vf = ggml_cast(ctx, v, GGML_TYPE_F16);
        // The result already has hd and H side by side, so it can be reshaped to D directly,
        // unlike the other branch.
        o = ggml_flash_attn_ext(ctx, q, kf, vf, nullptr, scale, 0.0f, 0.0f); // [hd, H, T, B]
        ggml_prec_set_acc(o, GGML_PREC_F32);
        o = ggml_reshape_3d(ctx, o, D, T, B);
    } else {
        ggml_tensor *s = ggml_mul_mat(ctx, kk, q); // [T_k, T_q, H, B]
        s = ggml_scale(ctx, s, scale);
        // The mask [Te, 1, 1, B] lines up with the key axis and repeats over queries and heads. It
        // must be added before the softmax, where a very negative entry drives that key's weight
        // to zero.
        if (in.pad_mask != nullptr) s = ggml_add(ctx, s, in.pad_mask);
        s = ggml_soft_max(ctx, s);
        // ggml_mul_mat rejects a transposed first operand, so the permuted values are copied into
        // contiguous memory first.
        ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [T, hd, H, B]
        o = ggml_mul_mat(ctx, vt, s);                                         // [hd, T_q, H, B]
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                 // [hd, H, T, B]
        o = ggml_reshape_3d(ctx, o, D, T, B);
    }
    return encoder_linear(ctx, k.out_w, k.out_b, o);
}


} // namespace

// The match is case-sensitive, and a name shorter than three characters cannot contain "CPU", so
// it is allowed.
bool backend_allows_flash(const char *name) {
    if (name == nullptr) return false;
    if (std::strlen(name) < 3) return true;
    return std::strstr(name, "CPU") == nullptr;
}

EncoderBuild build_encoder_graph(ggml_context *ctx, const GigaamWeights &w, const GigaamHParams &hp, int32_t T,
                                 const char *backend_name, int32_t batch, bool ragged) {
    EncoderBuild g;
    if (ctx == nullptr || T < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void *>(ctx), T);
        return g;
    }
    if (hp.zapformer()) {
        if (batch >= 2) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "gigaam encoder: the Zapformer graph encodes one utterance (n_batch=%d); batches go through "
                    "run_batch_per_utterance",
                    batch);
            return g;
        }
        return build_zapformer_graph(ctx, w, hp, T, backend_name);
    }
    const int64_t B = batch < 2 ? 1 : batch, M = hp.num_mels;
    const bool flash_ok = backend_allows_flash(backend_name);
    ggml_tensor *mel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, M, B);
    if (mel == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
        return g;
    }
    ggml_set_name(mel, "mel.in");
    ggml_set_input(mel);
    debug::mark_tensor_for_dump(mel);
    // These match the convolution lengths: for an odd kernel k and p = (k - 1) / 2, a stride-2
    // step gives ceil(L / 2) frames. T = 101 gives T1 = 51 and T2 = 26, the same as
    // encoder_frames(101).
    const int64_t T1 = (T + 1) / 2, T2 = (T1 + 1) / 2;
    if (B >= 2 && ragged) {
        g.mask_s1 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T1, 1, B);
        ggml_set_name(g.mask_s1, "enc.pre_encode.mask_s1");
        ggml_set_input(g.mask_s1);
        g.mask_s2 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T2, 1, B);
        ggml_set_name(g.mask_s2, "enc.pre_encode.mask_s2");
        ggml_set_input(g.mask_s2);
    }
    const int p = (hp.subs_kernel_size - 1) / 2;
    ggml_tensor *x = subsample_step(ctx, mel, w.sub_conv0_w, w.sub_conv0_b, p, g.mask_s1);
    if (x != nullptr) x = subsample_step(ctx, x, w.sub_conv2_w, w.sub_conv2_b, p, g.mask_s2);
    // An empty build is returned instead of g, so the caller never sees mask pointers from an
    // abandoned graph.
    if (x == nullptr) return EncoderBuild{};
    const int64_t Te = x->ne[0];
    // Features move to dimension 0, where ggml_mul_mat expects them, and the copy makes the result
    // contiguous for later reshapes.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); // [D, Te, B]
    g.subsample_out = mark_encoder_tap(ctx, x, "enc.subsample.out");

    if (B >= 2 && ragged) {
        g.attn_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Te, 1, 1, B);
        ggml_set_name(g.attn_pad_mask, "enc.attn_pad_mask");
        ggml_set_input(g.attn_pad_mask);
        g.conv_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Te, 1, B, 1);
        ggml_set_name(g.conv_pad_mask, "enc.conv_pad_mask");
        ggml_set_input(g.conv_pad_mask);
    }
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, Te);
    ggml_set_name(g.positions, "enc.positions");
    ggml_set_input(g.positions);
    g.flash = flash_ok && g.attn_pad_mask == nullptr;
    const AttentionInputs att{g.positions, g.attn_pad_mask, g.flash};

    conformer::BlockParams cp;
    cp.d_model = hp.d_model;
    cp.n_heads = hp.n_heads;
    cp.conv_kernel = hp.conv_kernel;
    cp.conv.direct_dw = 1;
    cp.conv.direct_pw = conformer::detect_direct_pw(backend_name) ? 1 : 0;
    cp.conv_time_mask = g.conv_pad_mask;
    cp.conv_norm_kind = 1;

    const int n = hp.n_layers;
    // For n = 16 this is 7. A single-layer model gets -1, which no block index equals, so mid_out
    // stays null.
    g.mid_index = n / 2 - 1;
    g.last_index = n - 1;
    char name[64];
    for (int i = 0; i < n; ++i) {
        const GigaamBlock &k = w.blocks[static_cast<size_t>(i)];
        // x1 to x4 are the running sums after feed-forward, attention, convolution and the second
        // feed-forward; the closing layer norm then acts on the sum itself.
        ggml_tensor *x1 = conformer::macaron_ff_residual(ctx, x, k.norm_ff1_w, k.norm_ff1_b, k.ff1_w1, k.ff1_b1,
                                                         k.ff1_w2, k.ff1_b2);
        ggml_tensor *a = conformer::layer_norm(ctx, x1, k.norm_attn_w, k.norm_attn_b);
        ggml_tensor *x2 = ggml_add(ctx, x1, self_attention(ctx, a, k, hp, att));
        ggml_tensor *c =
            conformer::conv_module(ctx, conformer::layer_norm(ctx, x2, k.norm_conv_w, k.norm_conv_b), k, cp);
        if (c == nullptr) return EncoderBuild{};
        ggml_tensor *x3 = ggml_add(ctx, x2, c);
        ggml_tensor *x4 = conformer::macaron_ff_residual(ctx, x3, k.norm_ff2_w, k.norm_ff2_b, k.ff2_w1, k.ff2_b1,
                                                         k.ff2_w2, k.ff2_b2);
        x = conformer::layer_norm(ctx, x4, k.norm_out_w, k.norm_out_b);
        if (i == 0) {
            g.block0_after_attn = mark_encoder_tap(ctx, x2, "enc.block.0.after_attn");
            g.block0_after_conv = mark_encoder_tap(ctx, x3, "enc.block.0.after_conv");
            g.block0_out = x;
        }
        std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
        mark_encoder_tap(ctx, x, name);
        if (i == g.mid_index) g.mid_out = x;
        if (i == g.last_index) g.last_out = x;
        g.block_outs.push_back(x);
    }
    g.encoded = ggml_cont(ctx, x);
    ggml_set_name(g.encoded, "rnnt.encoded");
    ggml_set_output(g.encoded);
    g.root = g.encoded;
    // While dumping, the root is a transposed copy [Te, D, B]; encoded keeps its own layout and
    // stays the output for decoding.
    if (debug::enabled()) {
        g.debug_out = mark_encoder_tap(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.encoded)), "enc.out");
        g.root = g.debug_out;
    }
    g.graph = ggml_new_graph_custom(ctx, kGraphSize, false);
    ggml_build_forward_expand(g.graph, g.root);
    if (g.root != g.encoded) ggml_build_forward_expand(g.graph, g.encoded);
    // Set last, so any earlier return leaves ok() false.
    g.mel_in = mel;
    return g;
}

} // namespace transcribe::gigaam
