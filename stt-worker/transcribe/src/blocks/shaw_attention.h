// Self-attention sub-layer of a block-local conformer: attention only inside blocks of a fixed number
// of frames, with Shaw-style learned relative-position embeddings dotted with the queries. Includes
// its own pre-normalisation; the caller adds the residual.
#pragma once

#include <cstdint>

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

} // namespace transcribe::granite_conformer
