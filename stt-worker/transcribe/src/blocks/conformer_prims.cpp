/*
 * Turns layers and convolutions into ggml nodes; the numbers are computed later, when the caller
 * runs the graph. Geometry is checked before a node is added, and a mismatch comes back as null,
 * which the layer builders and bias helpers accept as input, so a chain can be nested and tested
 * once at its end. Convolutions take one of two routes: im2col unfolds the input windows into
 * columns that are multiplied by the flattened kernel, or ggml's direct depth-wise kernel does the
 * work. The last two functions pick between such routes from environment switches and the
 * backend's name.
 */
#include "blocks/conformer_prims.h"

#include <cstring>

#include "core/env.h"

namespace transcribe::conformer {

namespace {

// Output length of a convolution, or 0 when the geometry yields nothing.
int64_t conv_out(int64_t in, int64_t k, int s, int p, int d) {
    if (s < 1 || d < 1 || p < 0 || k < 1) return 0;
    const int64_t span = in + 2 * (int64_t)p - (int64_t)d * (k - 1) - 1;
    // The negative case needs its own branch because C++ division truncates towards zero: span -1
    // with stride 2 would give 0 + 1 = 1 output. Normal case: in 100, k 3, s 2, p 1, d 1 gives
    // span 99 and 99 / 2 + 1 = 50.
    return span < 0 ? 0 : span / s + 1;
}

// Matrix product; 16-bit weights are accumulated in f32.
ggml_tensor *mul_mat_acc(ggml_context *ctx, ggml_tensor *a, ggml_tensor *b) {
    ggml_tensor *r = ggml_mul_mat(ctx, a, b);
    // Both operands are tested because the convolutions below pass the kernel as either the first
    // or the second one.
    if (a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_BF16 || b->type == GGML_TYPE_F16 || b->type == GGML_TYPE_BF16)
        ggml_prec_set_acc(r, GGML_PREC_F32);
    return r;
}

// Reshapes need contiguous data; views and permutations are copied first.
ggml_tensor *contiguous(ggml_context *ctx, ggml_tensor *t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); }

ggml_tensor *add_bias(ggml_context *ctx, ggml_tensor *x, ggml_tensor *b) {
    if (!b) return x;
    // ggml_add asserts on a shape it cannot broadcast, so the test turns a wrong bias into a null
    // result.
    if (!ggml_can_repeat(b, x)) return nullptr;
    return ggml_add(ctx, x, b);
}

} // namespace

ggml_tensor *named(ggml_context *ctx, ggml_tensor *t, const char *name) {
    (void)ctx;
    if (t && name) ggml_set_name(t, name);
    return t;
}

ggml_tensor *layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *weight, ggml_tensor *bias) {
    // Passing null through lets feed_forward take this result unchecked, as macaron_ff_residual
    // does.
    if (!x) return nullptr;
    ggml_tensor *y = ggml_norm(ctx, x, 1e-5f);
    if (weight) {
        if (!ggml_can_repeat(weight, y)) return nullptr;
        y = ggml_mul(ctx, y, weight);
    }
    return add_bias(ctx, y, bias);
}

ggml_tensor *feed_forward(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w1, ggml_tensor *b1, ggml_tensor *w2,
                          ggml_tensor *b2) {
    // ggml_mul_mat sums over dimension 0 of both operands, so w1 must start with the width of x
    // and w2 with the hidden width: for x 512 wide, w1 [512, 2048] goes with w2 [2048, 512].
    if (!x || !w1 || !w2 || w1->ne[0] != x->ne[0] || w2->ne[0] != w1->ne[1]) return nullptr;
    ggml_tensor *h = add_bias(ctx, mul_mat_acc(ctx, w1, x), b1);
    if (!h) return nullptr;
    h = ggml_silu(ctx, h);
    return add_bias(ctx, mul_mat_acc(ctx, w2, h), b2);
}

ggml_tensor *macaron_ff_residual(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *norm_b,
                                 ggml_tensor *w1, ggml_tensor *b1, ggml_tensor *w2, ggml_tensor *b2) {
    ggml_tensor *ff = feed_forward(ctx, layer_norm(ctx, x, norm_w, norm_b), w1, b1, w2, b2);
    // A null x also ends here, since it makes ff null first. Equal shapes are required because
    // ggml_add would silently repeat a narrower ff whose width divides that of x.
    if (!ff || !ggml_are_same_shape(ff, x)) return nullptr;
    return ggml_add(ctx, x, ggml_scale(ctx, ff, 0.5f));
}

// Row i moves left by B - 1 - i places, so the last row stays put. With A = 3, B = 2 and rows a0
// a1 a2 and b0 b1 b2, padding gives 0 a0 a1 a2 0 b0 b1 b2; dropping the first B = 2 values and
// reading rows of 3 gives a1 a2 0 and b0 b1 b2. Places shifted in at a row's end hold no score of
// that row.
ggml_tensor *rel_shift(ggml_context *ctx, ggml_tensor *x) {
    if (!x) return nullptr;
    const int64_t A = x->ne[0], B = x->ne[1], C = x->ne[2], D = x->ne[3];
    // One zero column in front gives [A+1, B, C, D]; read as A+1 rows of B values, the first row is dropped.
    ggml_tensor *padded = ggml_pad_ext(ctx, contiguous(ctx, x), 1, 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor *rows = ggml_reshape_4d(ctx, padded, B, A + 1, C, D);
    const size_t es = ggml_element_size(rows);
    ggml_tensor *dropped = ggml_view_4d(ctx, rows, B, A, C, D, rows->nb[1], rows->nb[2], rows->nb[3], (size_t)B * es);
    // The view keeps the strides of A + 1 rows, which leaves a gap between planes when C or D
    // exceeds 1; the copy closes it so the reshape is allowed.
    return ggml_reshape_4d(ctx, ggml_cont(ctx, dropped), A, B, C, D);
}

ggml_tensor *conv_2d_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0, int p1,
                         int d0, int d1) {
    if (!kernel || !input || kernel->ne[2] != input->ne[2]) return nullptr;
    const int64_t OW = conv_out(input->ne[0], kernel->ne[0], s0, p0, d0);
    const int64_t OH = conv_out(input->ne[1], kernel->ne[1], s1, p1, d1);
    if (OW < 1 || OH < 1) return nullptr;
    const int64_t N = input->ne[3], OC = kernel->ne[3];
    ggml_tensor *cols = ggml_im2col(ctx, kernel, contiguous(ctx, input), s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32); // [KW*KH*IC, OW, OH, N]
    // Window positions and batch collapse into one dimension so that a single product covers them.
    // An [80, 100, 1, 1] input with a 3x3 kernel, stride 2 and padding 1 gives OW 40 and OH 50,
    // hence columns [9, 2000].
    cols = ggml_reshape_2d(ctx, cols, cols->ne[0], OW * OH * N);
    ggml_tensor *w = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], OC);
    // The weight is the first operand so that 16-bit kernels meet f32 columns on every backend.
    ggml_tensor *y = mul_mat_acc(ctx, w, cols);               // [OC, OW*OH*N]
    y = ggml_reshape_4d(ctx, y, OC, OW, OH, N);
    // The product leaves channels innermost; the permutation moves them to dimension 2 and the
    // copy makes the result contiguous.
    return ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3)); // [OW, OH, OC, N]
}

ggml_tensor *conv_1d_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s, int p, int d) {
    if (!kernel || !input || kernel->ne[1] != input->ne[1] || input->ne[3] != 1) return nullptr;
    const int64_t OL = conv_out(input->ne[0], kernel->ne[0], s, p, d);
    if (OL < 1) return nullptr;
    const int64_t N = input->ne[2], OC = kernel->ne[2];
    const ggml_type col_type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor *cols = ggml_im2col(ctx, kernel, contiguous(ctx, input), s, 0, p, 0, d, 0, false, col_type); // [K*IC, OL, N]
    cols = ggml_reshape_2d(ctx, cols, cols->ne[0], OL * N);
    ggml_tensor *w = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], OC);
    // With the columns as first operand, time comes out innermost, so a single utterance needs
    // only a reshape and no copy.
    ggml_tensor *y = mul_mat_acc(ctx, cols, w); // [OL*N, OC]
    if (N == 1) return ggml_reshape_3d(ctx, y, OL, OC, 1);
    y = ggml_reshape_3d(ctx, y, OL, N, OC);
    // Positions of one utterance lie together within each output channel, so the batch is split
    // off as dimension 1 and then swapped with the channels.
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3)); // [OL, OC, N]
}

ggml_tensor *conv_2d_dw_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0,
                            int p1, int d0, int d1) {
    if (!kernel || !input || kernel->ne[2] != 1 || kernel->ne[3] != input->ne[2]) return nullptr;
    const int64_t OW = conv_out(input->ne[0], kernel->ne[0], s0, p0, d0);
    const int64_t OH = conv_out(input->ne[1], kernel->ne[1], s1, p1, d1);
    if (OW < 1 || OH < 1) return nullptr;
    const int64_t KW = kernel->ne[0], KH = kernel->ne[1], C = input->ne[2], N = input->ne[3];
    const ggml_type col_type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // Every channel becomes its own one-channel image.
    ggml_tensor *planes = ggml_reshape_4d(ctx, contiguous(ctx, input), input->ne[0], input->ne[1], 1, C * N);
    ggml_tensor *cols = ggml_im2col(ctx, kernel, planes, s0, s1, p0, p1, d0, d1, true, col_type); // [KW*KH, OW, OH, C*N]
    // Planes were laid out channel first, then image, so C * N splits back into C and N without
    // moving data.
    cols = ggml_reshape_4d(ctx, cols, KW * KH, OW * OH, C, N);
    ggml_tensor *w = ggml_reshape_4d(ctx, kernel, KW * KH, 1, C, 1);
    // Dimension 2 pairs each channel with its own taps, and the kernel's single entry in dimension
    // 3 is broadcast over the N images.
    ggml_tensor *y = mul_mat_acc(ctx, w, cols); // [1, OW*OH, C, N]
    return ggml_reshape_4d(ctx, y, OW, OH, C, N);
}

ggml_tensor *conv_2d_dw_direct_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1,
                                   int p0, int p1, int d0, int d1) {
    if (!kernel || !input || kernel->ne[2] != 1 || kernel->ne[3] != input->ne[2]) return nullptr;
    if (conv_out(input->ne[0], kernel->ne[0], s0, p0, d0) < 1 || conv_out(input->ne[1], kernel->ne[1], s1, p1, d1) < 1)
        return nullptr;
    ggml_tensor *k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    return ggml_conv_2d_dw_direct(ctx, k, input, s0, s1, p0, p1, d0, d1);
}

ggml_tensor *conv_1d_dw_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s, int p, int d) {
    if (!kernel || !input || kernel->ne[1] != input->ne[1] || kernel->ne[2] != 1 || input->ne[3] != 1) return nullptr;
    const int64_t K = kernel->ne[0], T = input->ne[0], C = input->ne[1], N = input->ne[2];
    const int64_t OL = conv_out(T, K, s, p, d);
    if (OL < 1) return nullptr;
    // For one utterance the channels can take im2col's batch dimension, each as a one-channel
    // signal. With more utterances that dimension is already taken, so the signal becomes an image
    // of height 1 for the direct 2-D kernel, which has separate channel and batch dimensions.
    if (N == 1) {
        const ggml_type col_type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        ggml_tensor *k = ggml_reshape_3d(ctx, kernel, K, 1, C);
        ggml_tensor *x = ggml_reshape_4d(ctx, contiguous(ctx, input), T, 1, C, 1);
        ggml_tensor *cols = ggml_im2col(ctx, k, x, s, 0, p, 0, d, 0, false, col_type); // [K, OL, C]
        ggml_tensor *y = mul_mat_acc(ctx, cols, k);                                   // [OL, 1, C]
        return ggml_reshape_3d(ctx, y, OL, C, 1);
    }
    ggml_tensor *k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    k = ggml_reshape_4d(ctx, k, K, 1, 1, C);
    ggml_tensor *x = ggml_reshape_4d(ctx, contiguous(ctx, input), T, 1, C, N);
    ggml_tensor *y = ggml_conv_2d_dw_direct(ctx, k, x, s, 1, p, 0, d, 1); // [OL, 1, C, N]
    return ggml_reshape_3d(ctx, y, OL, C, N);
}

ggml_tensor *conv_1d_dw_channels_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s, int p, int d) {
    if (!kernel || !input || input->type != GGML_TYPE_F32 || input->ne[3] != 1) return nullptr;
    const int64_t K = kernel->ne[0], C = input->ne[0], T = input->ne[1], N = input->ne[2];
    // Counting elements admits both kernel layouts; the reshape to [K, C] below then makes them
    // one.
    if (ggml_nelements(kernel) != K * C) return nullptr;
    const int64_t OL = conv_out(T, K, s, p, d);
    if (OL < 1) return nullptr;
    ggml_tensor *k2 = ggml_reshape_2d(ctx, kernel, K, C);
    // The direct kernel reads channels innermost only when the frame stride lies strictly between the
    // channel stride and the row stride, which one frame or one channel cannot give.
    if (T == 1 || C == 1) {
        ggml_tensor *y = conv_1d_dw_f32(ctx, k2, ggml_cont(ctx, ggml_transpose(ctx, contiguous(ctx, input))), s, p, d);
        return y ? ggml_cont(ctx, ggml_transpose(ctx, y)) : nullptr;
    }
    // Taps as [C, K] in f32, seen as a [K, 1, 1, C] kernel whose channels are innermost.
    ggml_tensor *kc = ggml_cast(ctx, ggml_transpose(ctx, k2), GGML_TYPE_F32);
    // The permutation only relabels strides: neighbouring channels lie one element apart and
    // neighbouring taps C elements apart, matching the input's layout.
    kc = ggml_permute(ctx, ggml_reshape_4d(ctx, kc, C, 1, K, 1), 3, 2, 0, 1);
    // The input seen as [T, 1, C, N] images with channels innermost; the result keeps that layout.
    ggml_tensor *x = ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, input), C, T, 1, N), 2, 0, 1, 3);
    ggml_tensor *y = ggml_conv_2d_dw_direct(ctx, kc, x, s, 1, p, 0, d, 1); // [OL, 1, C, N], channels innermost
    // Relabelling the dimensions back gives a contiguous [C, OL, 1, N], so no copy is needed
    // before the reshape.
    return ggml_reshape_3d(ctx, ggml_permute(ctx, y, 1, 2, 0, 3), C, OL, N);
}

ggml_tensor *fused_batch_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *scale, ggml_tensor *shift) {
    if (!x) return nullptr;
    const int64_t C = x->ne[1];
    if (scale) {
        if (ggml_nelements(scale) != C) return nullptr;
        // The leading dimension of 1 broadcasts each channel's factor over time. Scaling must
        // precede the shift, as the shift is not multiplied.
        x = ggml_mul(ctx, x, ggml_reshape_2d(ctx, scale, 1, C));
    }
    if (shift) {
        if (ggml_nelements(shift) != C) return nullptr;
        x = ggml_add(ctx, x, ggml_reshape_2d(ctx, shift, 1, C));
    }
    return x;
}

ggml_tensor *add_conv_bias(ggml_context *ctx, ggml_tensor *x, ggml_tensor *bias) {
    // A null x is handed back, so the output of a failed convolution can be passed in directly.
    if (!x || !bias) return x;
    if (ggml_nelements(bias) != x->ne[2]) return nullptr;
    return ggml_add(ctx, x, ggml_reshape_4d(ctx, bias, 1, 1, x->ne[2], 1));
}

bool resolve_conv_direct(const char *on_var, const char *off_var, bool fallback) {
    // The "on" variable is read first and therefore wins when both are set.
    if (on_var && env::flag(on_var)) return true;
    if (off_var && env::flag(off_var)) return false;
    return fallback;
}

bool detect_direct_pw(const char *backend_name) {
    if (env::flag("TRANSCRIBE_CONV_DIRECT_PW")) return true;
    if (env::flag("TRANSCRIBE_CONV_NO_DIRECT_PW")) return false;
    // A null name counts as not Vulkan. The match is a case-sensitive substring, so a name with a
    // device number, such as "Vulkan0", is found too.
    return !(backend_name && std::strstr(backend_name, "Vulkan"));
}

} // namespace transcribe::conformer
