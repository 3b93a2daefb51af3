/*
 * Builds the graph of SANM encoder blocks and fills their position table on the host. A block
 * normalises its input, projects it once to queries, keys and values, and sends the values two
 * ways: through attention and through the FSMN convolution, whose results are summed before the
 * feed-forward part. The geometry checks log and return null, and the block builders pass that
 * null on, so callers must test the result.
 */
#include "blocks/sanm.h"

#include <cmath>

#include "blocks/conformer_prims.h"
#include "core/log.h"

namespace transcribe::sanm {

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor *sv_layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *weight, ggml_tensor *bias) {
    ggml_tensor *y = ggml_norm(ctx, x, 1e-12f);
    if (weight) y = ggml_mul(ctx, y, weight);
    if (bias) y = ggml_add(ctx, y, bias);
    return y;
}

ggml_tensor *fsmn_branch(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, int32_t K, ggml_tensor *mask) {
    // Only the element count is checked, because both branches below reshape the kernel to their
    // own layout.
    if (!x || !kernel || K < 1 || ggml_nelements(kernel) != (int64_t)K * x->ne[0]) {
        log_msg(3, "sanm fsmn: kernel does not fit (K=%d D=%lld)", K, x ? (long long)x->ne[0] : 0LL);
        return nullptr;
    }
    const int64_t D = x->ne[0], T = x->ne[1], B = x->ne[2];
    ggml_tensor *v = mask ? ggml_mul(ctx, x, mask) : x;
    v = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [T, D, B]
    // K must be odd for the output to keep T frames: K = 11 pads 5 on each side, while K = 4 would
    // pad 1, yield T - 1 frames and break the final add.
    const int pad = (K - 1) / 2;
    ggml_tensor *k2 = ggml_reshape_2d(ctx, kernel, K, D);
    ggml_tensor *y;
    if (B == 1) {
        y = conformer::conv_1d_dw_f32(ctx, k2, v, 1, pad, 1); // [T, D, 1]
    } else {
        ggml_tensor *k4 = ggml_reshape_4d(ctx, kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32),
                                          K, 1, 1, D);
        // Time is the width, the height is 1 and the batch sits in the fourth axis, which lets one
        // call convolve all B utterances.
        y = ggml_conv_2d_dw_direct(ctx, k4, ggml_reshape_4d(ctx, v, T, 1, D, B), 1, 1, pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], D, B);
    }
    if (!y) return nullptr;
    y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3)); // [D, T, B]
    // The input added back is the unmasked x; the mask affects only what the convolution sees.
    return ggml_add(ctx, y, x);
}

ggml_tensor *sanm_attention(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &w, const SanmBlockParams &p) {
    const int64_t D = p.d_model, H = p.n_heads;
    // The projection's input width is compared with x and not with D, which is what lets
    // sanm_block_projection change the width.
    if (!x || H < 1 || D < 1 || D % H != 0 || !w.qkv_w || w.qkv_w->ne[1] != 3 * D || w.qkv_w->ne[0] != x->ne[0]) {
        log_msg(3, "sanm attention: geometry does not fit (D=%lld H=%lld)", (long long)D, (long long)H);
        return nullptr;
    }
    const int64_t d = D / H, T = x->ne[1], B = x->ne[2];
    ggml_tensor *qkv = linear(ctx, w.qkv_w, w.qkv_b, x); // [3D, T, B]
    const size_t es = ggml_element_size(qkv);
    auto part = [&](int i) {
        return ggml_view_3d(ctx, qkv, D, T, B, qkv->nb[1], qkv->nb[2], (size_t)i * D * es);
    };
    // Copied out of the interleaved qkv rows because the FSMN branch works on the full D-wide
    // values, before they are split into heads.
    ggml_tensor *v_full = ggml_cont(ctx, part(2));
    ggml_tensor *mem = fsmn_branch(ctx, v_full, w.fsmn_w, p.fsmn_kernel, p.fsmn_mask);
    if (!mem) return nullptr;
    auto heads = [&](ggml_tensor *t) { // [d, T, H, B]
        return ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, t), d, H, T, B), 0, 2, 1, 3);
    };
    ggml_tensor *q = heads(part(0)), *k = heads(part(1)), *v = heads(v_full);
    const float scale = 1.0f / std::sqrt((float)d);
    ggml_tensor *o;
    if (p.use_flash && !p.att_mask) {
        o = ggml_flash_attn_ext(ctx, q, ggml_cont(ctx, k), ggml_cont(ctx, v), nullptr, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(o, GGML_PREC_F32); // [d, H, T, B]
    } else {
        ggml_tensor *s = ggml_mul_mat(ctx, ggml_cont(ctx, k), q); // [T_k, T_q, H, B]
        // The mask is added before the softmax applies scale, so it is scaled too: with d = 64 an
        // entry of -10000 acts as -1250. Minus infinity is unaffected.
        if (p.att_mask) s = ggml_add(ctx, s, p.att_mask);
        s = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
        ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [T_k, d, H, B]
        o = ggml_mul_mat(ctx, vt, s);                                       // [d, T_q, H, B]
        o = ggml_permute(ctx, o, 0, 2, 1, 3);                               // [d, H, T, B]
    }
    o = ggml_reshape_3d(ctx, ggml_cont(ctx, o), D, T, B);
    // The memory joins after the output projection, so out_w never acts on it.
    return ggml_add(ctx, linear(ctx, w.out_w, w.out_b, o), mem);
}

ggml_tensor *sanm_ffn(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &w) {
    return linear(ctx, w.fc2_w, w.fc2_b, ggml_relu(ctx, linear(ctx, w.fc1_w, w.fc1_b, x)));
}

ggml_tensor *sanm_block_residual(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &w,
                                 const SanmBlockParams &p) {
    ggml_tensor *a = sanm_attention(ctx, sv_layer_norm(ctx, x, w.norm_attn_w, w.norm_attn_b), w, p);
    if (!a) return nullptr;
    ggml_tensor *y = ggml_add(ctx, x, a);
    return ggml_add(ctx, y, sanm_ffn(ctx, sv_layer_norm(ctx, y, w.norm_ffn_w, w.norm_ffn_b), w));
}

ggml_tensor *sanm_block_projection(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &w,
                                   const SanmBlockParams &p) {
    ggml_tensor *a = sanm_attention(ctx, sv_layer_norm(ctx, x, w.norm_attn_w, w.norm_attn_b), w, p);
    if (!a) return nullptr;
    return ggml_add(ctx, a, sanm_ffn(ctx, sv_layer_norm(ctx, a, w.norm_ffn_w, w.norm_ffn_b), w));
}

void build_sinusoidal_pe(std::vector<float> &table, int32_t dim, int32_t count) {
    table.assign(count > 0 && dim > 0 ? (size_t)count * dim : 0, 0.0f);
    // The step below divides by half - 1, which is zero for dim 2 or 3; such tables stay all zero.
    if (dim < 4 || count <= 0) return;
    const int32_t half = dim / 2;
    const double ln10000 = 9.210340371976184;
    std::vector<double> inv(half);
    // Frequencies fall geometrically from 1 at i = 0 to 1/10000 at i = half - 1, both ends
    // included.
    for (int32_t i = 0; i < half; ++i) inv[i] = std::exp(-ln10000 / (half - 1) * i);
    for (int32_t k = 0; k < count; ++k) {
        const double pos = k + 1;
        float *row = table.data() + (size_t)k * dim;
        for (int32_t i = 0; i < half; ++i) {
            row[i] = (float)std::sin(pos * inv[i]);
            row[half + i] = (float)std::cos(pos * inv[i]);
        }
    }
}

} // namespace transcribe::sanm
