// Self-attention sub-layer of a block-local conformer: attention only inside blocks of a fixed number
// of frames, with Shaw-style learned relative-position embeddings dotted with the queries. Includes
// its own pre-normalisation; the caller adds the residual.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace transcribe::granite_conformer {

struct ShawAttnWeights {
    ggml_tensor *norm_w = nullptr;
    ggml_tensor *norm_b = nullptr;      // may be null
    ggml_tensor *q_w = nullptr;         // D -> H*d
    ggml_tensor *kv_w = nullptr;        // D -> 2*H*d: keys, then values
    ggml_tensor *rel_pos_emb = nullptr; // one row of d values per relative index
    ggml_tensor *out_w = nullptr;       // H*d -> D
    ggml_tensor *out_b = nullptr;       // may be null
};

// x [D, n_frames, B] -> [D, n_frames, B], or null. zero_pad [D, T_pad - n_frames, B] is needed when
// block_size * n_blocks exceeds n_frames. rel_index [block_size (keys), block_size (queries)] of rows of
// rel_pos_emb, or rel_index_1d (one index per distance key - query + block_size - 1) for the shifted form.
// mask: additive, viewed as [block_size, block_size, 1, n_blocks * B].
ggml_tensor *shaw_block_attn(ggml_context *ctx, ggml_tensor *x, ggml_tensor *zero_pad, ggml_tensor *rel_index,
                             ggml_tensor *mask, const ShawAttnWeights &w, int32_t n_heads, int32_t d_head,
                             int32_t block_size, int32_t n_blocks, int32_t n_frames, float eps,
                             ggml_tensor *rel_index_1d);

// The 2 C - 1 rows of rel_pos_emb for the relative distances C - 1 down to -(C - 1), the one-index form
// of shaw_block_attn: value j is max_pos_emb + C - 1 - j.
std::vector<int32_t> precompute_pos_rows(int context_size, int max_pos_emb);

// The C x C additive mask of a block holding `valid` real frames: every row open on the first `valid`
// keys and closed (minus infinity) on the rest.
std::vector<float> precompute_last_block_mask(int context_size, int valid);

// Bytes one pass over `frames` frames of width `hidden` holds at once, the frames padded to whole
// blocks of `block_size`: every block's scores and softmax for each head, its relative-position rows
// for each query and key, and a layer's activations. For the load-time cost checks.
double shaw_pass_bytes(int64_t n_heads, int64_t d_head, int64_t hidden, int64_t block_size, double frames);

} // namespace transcribe::granite_conformer
