// The host side of the encoder's attention: the geometry a model's window gives for an input length,
// the block and square masks of that geometry, and the subsampling front's stage lengths.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "arch/parakeet/model.h"

namespace transcribe::parakeet {

// A buffered stream's window, in encoder frames.
struct BufferedStreamMaskOverride {
    int32_t left = 0, chunk = 0, right = 0, valid_frames = 0;
};

// How the blocks attend over T encoder frames.
struct AttentionGeometry {
    bool chunked = false;           // chunked attention (a block mask or a square mask)
    bool window_covers_all = false; // the window reaches every frame: full attention
    int32_t att_left = -1, att_right = -1; // what the blocks are given (-1: unlimited)
    int32_t block_len = 0, block_left = 0, block_span = 0; // 0: no block attention
    int64_t pos_rows = 0;           // rows of the positional table
    int64_t pos_center = 0;         // the relative distance row 0 holds (row r: pos_center - r)
    int64_t blocks = 0;             // ceil(T / block_len) with block attention
    // Whether "attn.chunked_mask.in" exists, and its extents when it does.
    bool has_mask = false;
    std::array<int64_t, 4> mask_ne{};
};

AttentionGeometry attention_geometry(const ParakeetHParams &hp, int64_t T, const BufferedStreamMaskOverride *override,
                                     int32_t batch);

// Block masks: ceil(T / b) blocks of b query rows of s key columns, additive (0 allowed, -inf masked).
// A padded query row (q >= valid) keeps column 0 finite so that its softmax stays defined.
void compute_chunked_limited_window_mask(std::vector<float> &out, int32_t valid, int32_t T, int32_t block_len,
                                         int32_t left_blocks);
void compute_local_window_mask(std::vector<float> &out, int32_t valid, int32_t T, int32_t block_len, int32_t left,
                               int32_t right);
// The square T x T mask of a buffered window, query-major; padded query rows keep column 0 finite.
void compute_chunked_limited_with_rc_mask(std::vector<float> &out, int32_t T, int32_t left, int32_t chunk,
                                          int32_t right, int32_t valid);

// The frame counts entering the front and after each of its three stride-2 stages.
std::array<int32_t, 4> pre_encode_stage_lengths(const ParakeetHParams &hp, int64_t samples, int32_t mel_frames);

} // namespace transcribe::parakeet
