// The conformer layer of the Granite speech encoders: macaron feed-forward, block-local Shaw attention,
// a convolution module with its batch norm folded at load, a second macaron feed-forward and a closing
// norm; the mid-depth CTC distribution fed back into the stream; and the unmasked windowed attention
// of their projectors. The families differ only in how a layer's tensor names join their parts
// ("ff1.up" or "ff1_up") and in the depth-wise kernel they compute with.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/encdec_net.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::granite_conformer {

struct ShawConformerLayer {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_up_w = nullptr, *ff1_up_b = nullptr, *ff1_down_w = nullptr, *ff1_down_b = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *attn_q_w = nullptr;
    ggml_tensor *attn_kv_w = nullptr;
    ggml_tensor *attn_out_w = nullptr, *attn_out_b = nullptr;
    ggml_tensor *attn_rel_pos_emb = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr;
    ggml_tensor *dw_w = nullptr;
    ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
    ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;
    ggml_tensor *bn_scale = nullptr; // folded at load
    ggml_tensor *bn_shift = nullptr;
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_up_w = nullptr, *ff2_up_b = nullptr, *ff2_down_w = nullptr, *ff2_down_b = nullptr;
    ggml_tensor *norm_post_w = nullptr, *norm_post_b = nullptr;
};

struct ShawLayerDims {
    int64_t hidden = 0, n_heads = 0, head_dim = 0, ff_mult = 0;
    int64_t conv_kernel = 0, conv_expansion = 0, max_pos_emb = 0;
};

// How a family joins the parts of a layer's tensor names below "enc.blocks.<i>.": '.' gives
// "ff1.up.weight", "attn.q.weight", "conv.bn.running_mean"; '_' gives "ff1_up.weight", "attn_q.weight",
// "conv_bn.running_mean". The norms are "norm_ff1" and so on either way.
void bind_shaw_conformer_layer(encdec::TensorBinder &b, char join, const ShawLayerDims &d, int index,
                               ShawConformerLayer &k);

// Folds every layer's batch norm into its scale and shift (F32, hidden x expansion values) on `backend`.
int fuse_batch_norm(std::vector<ShawConformerLayer> &layers, int64_t channels, ggml_backend_t backend,
                    ggml_context *&ctx, ggml_backend_buffer_t &buffer, const char *tag);

// The attention geometry of one encoder pass (see shaw_block_attn).
struct ShawBlocks {
    ggml_tensor *zero_pad = nullptr; // [H, n_blocks * block_size - n_frames], only when padding is needed
    ggml_tensor *mask = nullptr;     // [block_size, block_size, n_blocks]
    ggml_tensor *pos_rows = nullptr; // [2 block_size - 1]
    int32_t block_size = 0, n_blocks = 0, n_frames = 0;
};

// Fills an allocated graph's block inputs: the position rows for max_pos_emb, a mask that closes the
// keys past the last real frame of a partial last block (zeros elsewhere), and the zero padding.
void upload_shaw_blocks(const ShawBlocks &blocks, int32_t max_pos_emb);

// What a block computed on the way, for dumps: after each residual sub-layer.
struct ShawLayerTaps {
    ggml_tensor *post_ff1 = nullptr, *post_attn = nullptr, *post_conv = nullptr, *post_ff2 = nullptr;
};

// One layer over x [H, T]: [H, T], or null when a piece cannot be built. `direct_dw` computes the
// depth-wise convolution with ggml's direct kernel, else through im2col.
ggml_tensor *shaw_conformer_layer(ggml_context *ctx, const ShawConformerLayer &k, const ShawLayerDims &d,
                                  ggml_tensor *x, const ShawBlocks &blocks, bool direct_dw,
                                  ShawLayerTaps *taps = nullptr);

// The mid-depth CTC head fed back: logits = proj x + b, probs = softmax over the classes,
// out = x + bypass probs + b.
struct MidCtc {
    ggml_tensor *logits = nullptr, *probs = nullptr, *out = nullptr;
};
MidCtc mid_ctc_bypass(ggml_context *ctx, ggml_tensor *proj_w, ggml_tensor *proj_b, ggml_tensor *bypass_w,
                      ggml_tensor *bypass_b, ggml_tensor *x);

// Multi-head attention of q {P, Nq, B} over k, v {P, Nk, B} per window B, unmasked, scaled by
// 1 / sqrt(head_dim): {P, Nq, B}. A head is a contiguous run of head_dim values of a row.
ggml_tensor *window_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int32_t n_heads,
                              int32_t head_dim);

// norm(x) over dimension 0 with `eps`, times w, plus b.
ggml_tensor *layer_norm_eps(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps);

// w x + b, 16-bit weights accumulated in F32; b may be null.
ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x);

} // namespace transcribe::granite_conformer
