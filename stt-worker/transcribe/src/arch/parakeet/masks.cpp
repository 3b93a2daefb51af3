/*
 * Decides how attention is laid out for a given number of frames and fills the matching masks.
 * attention_geometry chooses between full, banded and block-wise attention and gives the mask
 * shape; the compute functions write values in that layout, 0 for an open key and minus infinity
 * for a closed one. Frames from `valid` onward are padding, and no row of a valid frame opens
 * them. pre_encode_stage_lengths tracks how many frames remain valid through the subsampling
 * stages.
 */
#include "arch/parakeet/masks.h"

#include <algorithm>
#include <limits>

namespace transcribe::parakeet {

namespace {

constexpr float kMasked = -std::numeric_limits<float>::infinity();

// Wider windows get longer blocks, so the block stays a fraction of the span it is added to: a
// span of 256 gives blocks of 64.
int32_t banded_block_length(int64_t span) {
    if (span < 128) return 16;
    if (span < 256) return 32;
    if (span < 512) return 64;
    if (span < 1024) return 128;
    return 256;
}

int64_t ceil_div(int64_t a, int64_t b) { return b > 0 ? (a + b - 1) / b : 0; }


} // namespace

// Block-wise layouts are chosen only when the input is long enough to gain from them. A non-zero
// block_len marks that choice and decides the shapes at the end.
AttentionGeometry attention_geometry(const ParakeetHParams &hp, int64_t T, const BufferedStreamMaskOverride *override,
                                     int32_t batch) {
    AttentionGeometry g;
    const int64_t L = hp.att_context_left, R = hp.att_context_right;
    const int64_t B = std::max<int32_t>(batch, 1);
    const bool both = L >= 0 && R >= 0;
    bool banded = false;
    if (hp.att_context_style == STYLE_CHUNKED_LIMITED) {
        g.chunked = true;
        g.att_left = static_cast<int32_t>(L);
        g.att_right = static_cast<int32_t>(R);
        if (both) {
            const int64_t c = R + 1;
            // The left context is rounded down to whole chunks: L = 10 and R = 3 give chunks of 4,
            // a left part of 8 and a span of 12, used once T exceeds 144.
            const int64_t left = (L / c) * c;
            if (T > 12 * (left + c)) {
                g.block_len = static_cast<int32_t>(c);
                g.block_left = static_cast<int32_t>(left);
                g.block_span = static_cast<int32_t>(left + c);
            }
        }
    } else if (hp.att_context_style == STYLE_CHUNKED_LIMITED_WITH_RC && override != nullptr) {
        g.chunked = true;
        g.att_left = static_cast<int32_t>(L);
        g.att_right = static_cast<int32_t>(R);
    } else if (both && T - 1 <= std::min(L, R)) {
        g.window_covers_all = true;
    } else {
        g.att_left = static_cast<int32_t>(L);
        g.att_right = static_cast<int32_t>(R);
        if (both && R <= L) {
            // With L = R = 128 the span is 256 and the block 64, so inputs of more than 320 frames
            // are split into blocks with 320 keys each.
            const int64_t S = L + R, b = banded_block_length(S);
            if (T > S + b) {
                g.block_len = static_cast<int32_t>(b);
                g.block_left = static_cast<int32_t>(L);
                g.block_span = static_cast<int32_t>(S + b);
            }
        }
        banded = both && g.block_len == 0;
    }
    if (g.block_len > 0) {
        // One row for each possible distance between a query and a key of its block. A span of 320
        // with blocks of 64 and a left part of 128 gives 383 rows with distance zero at row 191.
        g.pos_rows = int64_t{g.block_span} + g.block_len - 1;
        g.pos_center = int64_t{g.block_left} + g.block_len - 1;
        g.blocks = ceil_div(T, g.block_len);
        g.has_mask = true;
        g.mask_ne = {g.block_span, g.block_len, 1, g.blocks * B};
    } else {
        g.pos_rows = banded ? L + R + 1 : 2 * T - 1;
        g.pos_center = banded ? L : T - 1;
        g.has_mask = g.chunked;
        if (g.has_mask) g.mask_ne = {T, T, 1, 1};
    }
    return g;
}

namespace {

// Block masks share one layout: nb blocks of b query rows of s key columns, all masked first. A valid
// query row opens the columns [first, last] whose key frame (first key of the row's block plus the
// column) is valid; a padded row keeps column 0 finite so that its softmax stays defined.
template <class Columns>
void fill_block_mask(std::vector<float> &out, int32_t valid, int32_t T, int64_t b, int64_t s, int64_t key_offset,
                     Columns columns) {
    // The last block may reach past T; its surplus rows are treated as padding as long as `valid`
    // does not exceed T.
    const int64_t nb = ceil_div(T, b);
    out.assign(static_cast<size_t>(nb * b * s), kMasked);
    for (int64_t i = 0; i < nb; ++i) {
        for (int64_t j = 0; j < b; ++j) {
            float *row = out.data() + (i * b + j) * s;
            if (i * b + j >= valid) {
                row[0] = 0.0f;
                continue;
            }
            const auto [first, last] = columns(j);
            for (int64_t k = first; k <= last; ++k) {
                // Columns before the recording are negative keys and stay closed: with b = 4 and
                // an offset of 8, column 0 of block 1 is key -4 and column 4 is key 0.
                const int64_t key = i * b - key_offset + k;
                if (key >= 0 && key < valid) row[k] = 0.0f;
            }
        }
    }
}

} // namespace

// All rows of a block share one window, its own chunk and the left_blocks chunks before it; b = 4
// with two left blocks gives 12 columns.
void compute_chunked_limited_window_mask(std::vector<float> &out, int32_t valid, int32_t T, int32_t b,
                                         int32_t left_blocks) {
    out.clear();
    if (T < 1 || b < 1 || left_blocks < 0) return;
    const int64_t s = (int64_t{left_blocks} + 1) * b;
    fill_block_mask(out, valid, T, b, s, int64_t{left_blocks} * b,
                    [s](int64_t) { return std::pair<int64_t, int64_t>{0, s - 1}; });
}

// The window slides with the row, whose own frame sits at column left + j. With 128 on both sides,
// row 10 opens columns 10 to 266 around column 138.
void compute_local_window_mask(std::vector<float> &out, int32_t valid, int32_t T, int32_t b, int32_t left,
                               int32_t right) {
    out.clear();
    if (T < 1 || b < 1 || left < 0 || right < 0) return;
    const int64_t s = int64_t{left} + right + b;
    fill_block_mask(out, valid, T, b, s, left, [&](int64_t j) {
        return std::pair<int64_t, int64_t>{j, std::min<int64_t>(j + left + right, s - 1)};
    });
}

void compute_chunked_limited_with_rc_mask(std::vector<float> &out, int32_t T, int32_t left, int32_t chunk,
                                          int32_t right, int32_t valid) {
    out.clear();
    if (T < 1 || chunk < 1) return;
    const int64_t n = T;
    out.assign(static_cast<size_t>(n * n), kMasked);
    for (int64_t q = 0; q < n; ++q) {
        float *row = out.data() + q * n;
        // A row left entirely at -inf would give NaN, which the multiplying pad mask keeps (NaN * 0)
        // and the depth-wise convolution spreads into valid frames.
        if (q >= valid) {
            row[0] = 0.0f;
            continue;
        }
        // The window follows the chunk, not the query: with chunk 4, left 8 and right 2, query 9
        // lies in the chunk starting at 8 and sees keys 0 to 13.
        const int64_t g = (q / chunk) * chunk;
        const int64_t hi = std::min<int64_t>(g + chunk - 1 + right, n - 1);
        for (int64_t k = std::max<int64_t>(g - left, 0); k <= hi; ++k) {
            if (k < valid) row[k] = 0.0f;
        }
    }
}

// Three halvings follow the starting length. From 100 frames the chunked-limited style gives 51,
// 26 and 14, the others 50, 25 and 13. Because division truncates toward zero, a length of 0 still
// yields 1.
std::array<int32_t, 4> pre_encode_stage_lengths(const ParakeetHParams &hp, int64_t samples, int32_t mel_frames) {
    std::array<int32_t, 4> s{};
    s[0] = hp.length_masking && hp.hop_length > 0 ? static_cast<int32_t>(samples / hp.hop_length) : mel_frames;
    const int32_t c = hp.att_context_style == STYLE_CHUNKED_LIMITED ? 0 : 1;
    for (int i = 1; i < 4; ++i) s[i] = (s[i - 1] - c) / 2 + 1;
    return s;
}

} // namespace transcribe::parakeet
