// Layers of a SANM encoder: self-attention whose value path also feeds an FSMN memory (a depth-wise
// convolution over time) added to the attention output, then a ReLU feed-forward network, both in
// pre-normalisation form. Plus the host table of sinusoidal position encodings these encoders add.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace transcribe::sanm {

struct SanmBlockView {
    ggml_tensor *norm_attn_w = nullptr;
    ggml_tensor *norm_attn_b = nullptr;
    ggml_tensor *qkv_w = nullptr; // [D_in, 3D]: queries, keys, values
    ggml_tensor *qkv_b = nullptr;
    ggml_tensor *out_w = nullptr;
    ggml_tensor *out_b = nullptr;
    ggml_tensor *fsmn_w = nullptr; // K taps per channel
    ggml_tensor *norm_ffn_w = nullptr;
    ggml_tensor *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr;
    ggml_tensor *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr;
    ggml_tensor *fc2_b = nullptr;
};

struct SanmBlockParams {
    int32_t n_heads = 0;
    int32_t d_model = 0;
    int32_t fsmn_kernel = 0;
    ggml_tensor *att_mask = nullptr;  // additive, broadcast onto [T, T, H, B]
    ggml_tensor *fsmn_mask = nullptr; // multiplied onto the values before the FSMN convolution
    bool use_flash = false;           // only without att_mask
};

// w * x (+ b); a product with F16 weights accumulates in F32.
ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x);

// norm over dimension 0 with eps 1e-12, times weight, plus bias.
ggml_tensor *sv_layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *weight, ggml_tensor *bias);

// FSMN memory of x [D, T, B]: depth-wise convolution of the (masked) input over time, plus the input.
ggml_tensor *fsmn_branch(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, int32_t K, ggml_tensor *mask);

// Attention output plus FSMN memory, [D, T, B]; null when the geometry does not fit.
ggml_tensor *sanm_attention(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &w, const SanmBlockParams &p);

// fc2 * ReLU(fc1 * x + b1) + b2.
ggml_tensor *sanm_ffn(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &w);

// y = x + attention(norm(x)); y + ffn(norm(y)).
ggml_tensor *sanm_block_residual(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &w,
                                 const SanmBlockParams &p);

// a = attention(norm(x)) (input width may differ from D, so no residual); a + ffn(norm(a)).
ggml_tensor *sanm_block_projection(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &w,
                                   const SanmBlockParams &p);

// count rows of dim values; row k is position k + 1: sines in the first half, cosines in the second.
void build_sinusoidal_pe(std::vector<float> &table, int32_t dim, int32_t count);

} // namespace transcribe::sanm
