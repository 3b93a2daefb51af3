// Small graph builders shared by the conformer-style encoders, and the switches that choose between
// direct and im2col forms of their convolutions.
//
// Builders only add ggml operations to the caller's context and return the result tensor; optional
// tensors may be null and are then skipped. Shapes are in ggml order (dimension 0 fastest).
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe::conformer {

// Which form each convolution takes; chosen per model from the backend and environment switches.
struct ConvPolicy {
    uint8_t direct_pw = 0;     // conformer pointwise convolutions as plain matrix products
    uint8_t direct_conv0 = 0;  // first 3x3 convolution of the subsampling front as ggml's direct 2-D kernel
    uint8_t direct_dw = 0;     // conformer depth-wise convolution through ggml's direct depth-wise kernel
    uint8_t direct_dw_pre = 0; // subsampling front's depth-wise convolutions through the direct kernel
    uint8_t causal_pre = 0;    // subsampling front pads causally
    uint8_t stage_masks = 0;   // subsampling front masks invalid frames after depth-wise stages too
    uint8_t pw_pre_im2col = 0; // subsampling front's pointwise convolutions through conv_2d_f32
};

// Sets the tensor's name when it is not null.
ggml_tensor *named(ggml_context *ctx, ggml_tensor *t, const char *name);

// norm(x) over dimension 0 (eps 1e-5), times weight, plus bias.
ggml_tensor *layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *weight, ggml_tensor *bias);

// w2 * SiLU(w1 * x + b1) + b2.
ggml_tensor *feed_forward(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w1, ggml_tensor *b1, ggml_tensor *w2,
                          ggml_tensor *b2);

// x + 0.5 * feed_forward(layer_norm(x)).
ggml_tensor *macaron_ff_residual(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *norm_b,
                                 ggml_tensor *w1, ggml_tensor *b1, ggml_tensor *w2, ggml_tensor *b2);

// Transformer-XL relative shift of scores x [A, B, C, D] (A positions per row, B rows); same shape.
ggml_tensor *rel_shift(ggml_context *ctx, ggml_tensor *x);

// 2-D convolution, kernel [KW, KH, IC, OC], input [W, H, IC, N] -> [OW, OH, OC, N]: im2col in f32 and
// one matrix product.
ggml_tensor *conv_2d_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0, int p1,
                         int d0, int d1);

// 1-D convolution, kernel [K, IC, OC], input [L, IC, N] -> [OL, OC, N]: im2col in the kernel's type
// and one matrix product.
ggml_tensor *conv_1d_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s, int p, int d);

// Depth-wise 2-D convolution, kernel [KW, KH, 1, C], input [W, H, C, N] -> [OW, OH, C, N]: im2col per
// channel in the kernel's type and a batched matrix product.
ggml_tensor *conv_2d_dw_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0,
                            int p1, int d0, int d1);

// Depth-wise 2-D convolution through ggml's direct kernel, the kernel cast to f32 first when needed.
ggml_tensor *conv_2d_dw_direct_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1,
                                   int p0, int p1, int d0, int d1);

// Depth-wise 1-D convolution, kernel [K, C], input [T, C, N] -> [OL, C, N].
ggml_tensor *conv_1d_dw_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s, int p, int d);

// The same over frames with channels innermost: kernel [K, C] (or [K, 1, C]), input [C, T, N] -> [C, OL, N],
// without transposing the activations around the convolution.
ggml_tensor *conv_1d_dw_channels_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s, int p, int d);

// x [T, C, ...] * scale [C] + shift [C], per channel (batch norm folded at load).
ggml_tensor *fused_batch_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *scale, ggml_tensor *shift);

// x [W, H, C, N] + bias [C] per channel; x itself when bias is null.
ggml_tensor *add_conv_bias(ggml_context *ctx, ggml_tensor *x, ggml_tensor *bias);

// True when the "on" variable is set; otherwise the default, unless the "off" variable is set.
bool resolve_conv_direct(const char *on_var, const char *off_var, bool fallback);

// Pointwise convolutions as matrix products: on unless switched off or on a Vulkan backend;
// TRANSCRIBE_CONV_DIRECT_PW forces it on.
bool detect_direct_pw(const char *backend_name);

} // namespace transcribe::conformer
