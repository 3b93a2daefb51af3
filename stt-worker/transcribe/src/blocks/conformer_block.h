// One conformer layer as a graph fragment: half-step feed-forward, multi-head self-attention with
// Transformer-XL relative positions (two learned biases), convolution module, second half-step
// feed-forward and a final layer norm. Attention may be full, limited to a left/right context,
// windowed in chunks, flash, rectangular over streaming caches.
//
// Position embeddings pos_emb [D, P]: row k embeds the distance T_kv - 1 - k (query minus key time,
// queries being the last T_q of the T_kv key frames).
#pragma once

#include <cstdint>

#include "blocks/conformer_prims.h"
#include "ggml.h"

namespace transcribe::conformer {

// One layer's weights; biases and absent entries may be null.
struct BlockView {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_w1 = nullptr, *ff1_b1 = nullptr, *ff1_w2 = nullptr, *ff1_b2 = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *pos_w = nullptr;
    ggml_tensor *pos_bias_u = nullptr, *pos_bias_v = nullptr; // [d, H]
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr; // [D, 2D] matrix or [1, D, 2D] kernel
    ggml_tensor *dw_w = nullptr, *dw_b = nullptr;   // K taps per channel
    ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr; // [D, D] matrix or [1, D, D] kernel
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;
    ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr;
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_w1 = nullptr, *ff2_b1 = nullptr, *ff2_w2 = nullptr, *ff2_b2 = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct BlockParams {
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t conv_kernel = 0;
    int32_t flash_kv_type = GGML_TYPE_COUNT; // GGML_TYPE_COUNT: automatic
    bool use_flash = false;
    ConvPolicy conv{};
    int32_t att_left = -1; // limited context in frames; negative: unlimited
    int32_t att_right = -1;
    int32_t use_att_mask = 0; // 1: add att_mask to the position scores, no limited context
    int32_t chunk_size = 0;   // >= 1: windowed attention
    int32_t window_left = 0;
    int32_t window_size = 0;
    ggml_tensor *att_mask = nullptr; // full: broadcast onto [T_kv, T_q, H, B]; windowed: [W, C, 1, B*S]
    ggml_tensor *att_bias = nullptr;
    int32_t conv_pad_left = -1; // either negative: both (K - 1) / 2
    int32_t conv_pad_right = -1;
    ggml_tensor *conv_time_mask = nullptr;
    int32_t conv_norm_kind = 0; // 1: layer norm in the convolution module, else folded batch norm
    ggml_tensor *att_input_cache = nullptr, *att_input_cache_out = nullptr; // [D, A]
    ggml_tensor *conv_cache = nullptr, *conv_cache_out = nullptr;           // [pad_left, D] time-major
    int32_t reserved = 0;
    ggml_tensor *k_cache = nullptr, *v_cache = nullptr, *k_cache_out = nullptr, *v_cache_out = nullptr; // [D, A]
    ggml_tensor *pos_proj = nullptr; // already projected position embeddings [d, P, H]
    ggml_cgraph *cache_graph = nullptr;
};

struct BlockObserver {
    void (*callback)(void *user_data, const char *name, ggml_tensor *t) = nullptr;
    void *user_data = nullptr;
    void *unused0 = nullptr;
    void *unused1 = nullptr;
    void *unused2 = nullptr;
};

// x [D, T, B] -> [D, T, B]; null when the attention geometry is refused.
ggml_tensor *build_conformer_block(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos_emb, const BlockView &w,
                                   const BlockParams &p, const BlockObserver *observer);

// Attention output [D, T_q, B] or null. x: key/value source (normalised); x_q: separate query source;
// k_full/v_full: already projected keys and values (x is then the query source).
ggml_tensor *rel_pos_mhsa(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos_emb, const BlockView &w,
                          const BlockParams &p, ggml_tensor *x_q, ggml_tensor *k_full, ggml_tensor *v_full);

// Convolution module on the normalised x [D, T, B] -> [D, T, B].
ggml_tensor *conv_module(ggml_context *ctx, ggml_tensor *x, const BlockView &w, const BlockParams &p);

} // namespace transcribe::conformer
