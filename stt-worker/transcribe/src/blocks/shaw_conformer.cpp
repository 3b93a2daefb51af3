/*
 * Binds the weights of a conformer layer with block-local attention, folds its batch norm, builds
 * its graph and uploads the inputs that graph needs; it also holds a mid-encoder CTC bypass and a
 * plain windowed attention. Binding comes first, then fuse_batch_norm, since the convolution
 * module reads only the folded scale and shift. The position rows, mask and padding are graph
 * inputs, so upload_shaw_blocks has to run once they have backend memory and before the graph is
 * computed. A failing sub-layer makes the layer builder return null.
 */
#include "blocks/shaw_conformer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "blocks/conformer_prims.h"
#include "blocks/shaw_attention.h"

namespace transcribe::granite_conformer {

namespace {

constexpr const char *kLayers = "enc.blocks";
// Reaches only the attention's own pre-normalisation; the layer's other norms go through
// conformer::layer_norm.
constexpr float kNormEps = 1e-5f;

// LN, pointwise1, GLU, depth-wise convolution over time, folded batch norm, SiLU, pointwise2:
// x [H, T] -> [H, T].
ggml_tensor *conv_module(ggml_context *ctx, const ShawConformerLayer &k, const ShawLayerDims &d, ggml_tensor *x,
                         bool direct_dw) {
    const int64_t H = d.hidden, E = H * d.conv_expansion, T = x->ne[1], K = d.conv_kernel;
    // Keeps the frame count for an odd K only, for example K = 15 with pad 7. The caller adds the
    // result to its input, so the length must not change.
    const int pad = static_cast<int>((K - 1) / 2);
    ggml_tensor *h = conformer::layer_norm(ctx, x, k.norm_conv_w, k.norm_conv_b);
    // A convolution with one tap is a matrix product per frame, so the stored [1, H, 2E] kernel is
    // viewed as an [H, 2E] matrix.
    ggml_tensor *p = linear(ctx, ggml_reshape_2d(ctx, k.pw1_w, H, 2 * E), k.pw1_b, h); // [2E, T]
    ggml_tensor *a = ggml_view_2d(ctx, p, E, T, p->nb[1], 0);
    // The second half of each 2E-wide row is the gate: its sigmoid scales the first half, leaving
    // E channels. The transpose then puts time first, as the depth-wise convolution expects.
    ggml_tensor *g = ggml_view_2d(ctx, p, E, T, p->nb[1], static_cast<size_t>(E) * ggml_element_size(p));
    ggml_tensor *y = ggml_cont(ctx, ggml_transpose(ctx, ggml_mul(ctx, a, ggml_sigmoid(ctx, g)))); // [T, E]
    if (direct_dw) {
        y = conformer::conv_2d_dw_direct_f32(ctx, ggml_reshape_4d(ctx, k.dw_w, K, 1, 1, E),
                                             ggml_reshape_4d(ctx, y, T, 1, E, 1), 1, 1, pad, 0, 1, 1);
    } else {
        y = conformer::conv_1d_dw_f32(ctx, ggml_reshape_2d(ctx, k.dw_w, K, E), y, 1, pad, 1);
    }
    if (y == nullptr) return nullptr;
    // The reshape brings the direct form's 4-D result and the 1-D form's result to the same [T, E]
    // layout.
    y = conformer::fused_batch_norm(ctx, ggml_reshape_2d(ctx, y, y->ne[0], E), k.bn_scale, k.bn_shift);
    if (y == nullptr) return nullptr;
    y = ggml_cont(ctx, ggml_transpose(ctx, ggml_silu(ctx, y))); // [E, T]
    return linear(ctx, ggml_reshape_2d(ctx, k.pw2_w, E, H), k.pw2_b, y);
}

} // namespace

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Both w and b are required here; unlike linear, there is no path for a missing bias.
ggml_tensor *layer_norm_eps(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

void bind_shaw_conformer_layer(encdec::TensorBinder &b, char join, const ShawLayerDims &d, int i,
                               ShawConformerLayer &k) {
    const int64_t H = d.hidden, A = d.n_heads * d.head_dim, F = H * d.ff_mult, E = H * d.conv_expansion;
    const auto &M = encdec::kMatrixTypes, &C = encdec::kConvTypes, &V = encdec::kF32Types;
    // The separator differs between checkpoints' names only inside a part: '.' gives "ff1.up" and
    // '_' gives "ff1_up". Norm names are passed without it.
    const auto name = [join](const char *part, const char *rest) { return std::string(part) + join + rest; };
    const auto conv = [&](const char *rest, const std::vector<ggml_type> &types, const std::vector<int64_t> &ne) {
        return b.layer(kLayers, i, name("conv", rest).c_str(), types, ne);
    };
    b.norm(kLayers, i, "norm_ff1", H, k.norm_ff1_w, k.norm_ff1_b);
    b.linear(kLayers, i, name("ff1", "up").c_str(), H, F, k.ff1_up_w, k.ff1_up_b);
    b.linear(kLayers, i, name("ff1", "down").c_str(), F, H, k.ff1_down_w, k.ff1_down_b);
    b.norm(kLayers, i, "norm_attn", H, k.norm_attn_w, k.norm_attn_b);
    k.attn_q_w = b.layer(kLayers, i, name("attn", "q.weight").c_str(), M, {H, A});
    k.attn_kv_w = b.layer(kLayers, i, name("attn", "kv.weight").c_str(), M, {H, 2 * A});
    b.linear(kLayers, i, name("attn", "out").c_str(), A, H, k.attn_out_w, k.attn_out_b);
    // Row max_pos_emb stands for distance 0, with max_pos_emb rows on either side. A block size C
    // reads rows max_pos_emb - (C - 1) to max_pos_emb + (C - 1), so C - 1 must not exceed
    // max_pos_emb.
    k.attn_rel_pos_emb = b.layer(kLayers, i, name("attn", "rel_pos_emb.weight").c_str(), M,
                                 {d.head_dim, 2 * d.max_pos_emb + 1});
    b.norm(kLayers, i, "norm_conv", H, k.norm_conv_w, k.norm_conv_b);
    k.pw1_w = conv("pointwise1.weight", C, {1, H, 2 * E});
    k.pw1_b = conv("pointwise1.bias", V, {2 * E});
    k.dw_w = conv("depthwise.weight", C, {d.conv_kernel, 1, E});
    k.bn_w = conv("bn.weight", V, {E});
    k.bn_b = conv("bn.bias", V, {E});
    k.bn_mean = conv("bn.running_mean", V, {E});
    k.bn_var = conv("bn.running_var", V, {E});
    k.pw2_w = conv("pointwise2.weight", C, {1, E, H});
    k.pw2_b = conv("pointwise2.bias", V, {H});
    b.norm(kLayers, i, "norm_ff2", H, k.norm_ff2_w, k.norm_ff2_b);
    b.linear(kLayers, i, name("ff2", "up").c_str(), H, F, k.ff2_up_w, k.ff2_up_b);
    b.linear(kLayers, i, name("ff2", "down").c_str(), F, H, k.ff2_down_w, k.ff2_down_b);
    b.norm(kLayers, i, "norm_post", H, k.norm_post_w, k.norm_post_b);
}

int fuse_batch_norm(std::vector<ShawConformerLayer> &layers, int64_t channels, ggml_backend_t backend,
                    ggml_context *&ctx, ggml_backend_buffer_t &buffer, const char *tag) {
    std::vector<encdec::BatchNormSlots> slots;
    for (ShawConformerLayer &k : layers) {
        // Each slot carries the addresses of the layer's own bn_scale and bn_shift, so the
        // elements of layers must not move until the call below returns.
        slots.push_back({k.bn_w, k.bn_b, k.bn_mean, k.bn_var, &k.bn_scale, &k.bn_shift});
    }
    return encdec::fuse_batch_norm(slots, channels, backend, ctx, buffer, tag);
}

void upload_shaw_blocks(const ShawBlocks &b, int32_t max_pos_emb) {
    const int32_t C = b.block_size;
    const std::vector<int32_t> rows = precompute_pos_rows(C, max_pos_emb);
    // The byte count comes from the tensor, not from rows, so pos_rows must be a 32-bit integer
    // tensor of at most 2C - 1 elements.
    ggml_backend_tensor_set(b.pos_rows, rows.data(), 0, ggml_nbytes(b.pos_rows));
    std::vector<float> mask(static_cast<size_t>(ggml_nelements(b.mask)), 0.0f);
    // Real frames in the last block: 450 frames in 3 blocks of 200 leave 50, so keys 50 to 199 of
    // that block are closed. A full last block gives last == C and the mask stays zero.
    const int64_t last = int64_t{b.n_frames} - int64_t{C} * (b.n_blocks - 1);
    if (last > 0 && last < C) {
        const std::vector<float> closed = precompute_last_block_mask(C, static_cast<int>(last));
        // Blocks lie one after another in the mask, so its final C * C values belong to the last
        // block.
        std::copy(closed.begin(), closed.end(), mask.end() - static_cast<std::ptrdiff_t>(closed.size()));
    }
    ggml_backend_tensor_set(b.mask, mask.data(), 0, ggml_nbytes(b.mask));
    // Backend memory is not zeroed on allocation, so the padding frames must be written
    // explicitly.
    if (b.zero_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(b.zero_pad)), 0.0f);
        ggml_backend_tensor_set(b.zero_pad, zeros.data(), 0, ggml_nbytes(b.zero_pad));
    }
}

ggml_tensor *shaw_conformer_layer(ggml_context *ctx, const ShawConformerLayer &k, const ShawLayerDims &d,
                                  ggml_tensor *x, const ShawBlocks &blocks, bool direct_dw, ShawLayerTaps *taps) {
    // Taps are gathered locally and copied out only once every sub-layer has succeeded, so a null
    // return leaves *taps untouched.
    ShawLayerTaps seen;
    x = conformer::macaron_ff_residual(ctx, x, k.norm_ff1_w, k.norm_ff1_b, k.ff1_up_w, k.ff1_up_b, k.ff1_down_w,
                                       k.ff1_down_b);
    if (x == nullptr) return nullptr;
    seen.post_ff1 = x;
    const ShawAttnWeights aw{k.norm_attn_w,      k.norm_attn_b, k.attn_q_w,  k.attn_kv_w,
                             k.attn_rel_pos_emb, k.attn_out_w,  k.attn_out_b};
    // rel_index is null because blocks.pos_rows selects the shifted form; pos_rows must therefore
    // be set.
    ggml_tensor *a = shaw_block_attn(ctx, x, blocks.zero_pad, nullptr, blocks.mask, aw, static_cast<int32_t>(d.n_heads),
                                     static_cast<int32_t>(d.head_dim), blocks.block_size, blocks.n_blocks,
                                     blocks.n_frames, kNormEps, blocks.pos_rows);
    if (a == nullptr) return nullptr;
    x = seen.post_attn = ggml_add(ctx, x, a);
    ggml_tensor *c = conv_module(ctx, k, d, x, direct_dw);
    if (c == nullptr) return nullptr;
    x = seen.post_conv = ggml_add(ctx, x, c);
    x = conformer::macaron_ff_residual(ctx, x, k.norm_ff2_w, k.norm_ff2_b, k.ff2_up_w, k.ff2_up_b, k.ff2_down_w,
                                       k.ff2_down_b);
    if (x == nullptr) return nullptr;
    // Taken before the closing layer norm, so this tap differs from the returned tensor.
    seen.post_ff2 = x;
    if (taps != nullptr) *taps = seen;
    return conformer::layer_norm(ctx, x, k.norm_post_w, k.norm_post_b);
}

MidCtc mid_ctc_bypass(ggml_context *ctx, ggml_tensor *proj_w, ggml_tensor *proj_b, ggml_tensor *bypass_w,
                      ggml_tensor *bypass_b, ggml_tensor *x) {
    MidCtc r;
    r.logits = linear(ctx, proj_w, proj_b, x);
    r.probs = ggml_soft_max(ctx, r.logits);
    // The softmax output, not the logits, is projected back to the width of x and added, so later
    // layers see the intermediate prediction.
    r.out = ggml_add(ctx, x, linear(ctx, bypass_w, bypass_b, r.probs));
    return r;
}

// Expects q, k and v already projected to n_heads * head_dim and applies no mask. q and k may
// differ in length, but k and v must share Nk, and all three the batch size B.
ggml_tensor *window_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int32_t n_heads,
                              int32_t head_dim) {
    const int64_t d = head_dim, nh = n_heads, P = d * nh;
    const int64_t Nq = q->ne[1], Nk = k->ne[1], B = q->ne[2];
    // Heads are contiguous runs of a row: [d, heads, N, B], then heads outside the positions.
    const auto heads_outer = [&](ggml_tensor *t, int64_t n) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, t), d, nh, n, B), 0, 2, 1, 3));
    };
    ggml_tensor *qh = heads_outer(q, Nq);            // [d, Nq, heads, B]
    ggml_tensor *kh = heads_outer(k, Nk);            // [d, Nk, heads, B]
    ggml_tensor *scores = ggml_mul_mat(ctx, kh, qh); // [Nk, Nq, heads, B]
    ggml_tensor *probs = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(d)), 0.0f);
    ggml_tensor *vt =
        ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, v), d, nh, Nk, B), 1, 2, 0, 3));
    ggml_tensor *o = ggml_mul_mat(ctx, vt, probs);        // [d, Nq, heads, B]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)); // [d, heads, Nq, B]
    return ggml_reshape_3d(ctx, o, P, Nq, B);
}

} // namespace transcribe::granite_conformer
