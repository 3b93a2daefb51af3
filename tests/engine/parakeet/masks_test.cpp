// The attention geometry of the encoder for an input length, its masks and the subsampling front's
// stage lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/parakeet/masks.h"

namespace tolva::test::parakeet {
namespace {

namespace pk = transcribe::parakeet;

// Sets just the style, the window and the hop length, and leaves the remaining fields at their
// defaults.
pk::ParakeetHParams hparams(int32_t style, int32_t left, int32_t right) {
    pk::ParakeetHParams hp;
    hp.att_context_style = style;
    hp.att_context_left = left;
    hp.att_context_right = right;
    hp.hop_length = 160;
    return hp;
}

TEST(ParakeetMasks, StageLengths) {
    struct Row {
        const char *name;
        int32_t style;
        bool length_masking;
        // The sample count matters only in the row with length masking, so the others leave it at
        // 0.
        int64_t samples;
        int32_t frames;
        std::array<int32_t, 4> want;
    };
    // Regular stages halve 16 to 8, 4 and 2, while the chunked results match n / 2 + 1, giving 9,
    // 5 and 3. An empty input still counts one frame after the first stage. In the last row 2719
    // samples hold 16 whole hops of 160, although there are 17 mel frames.
    const std::vector<Row> rows = {
        {"regular, 16 frames", pk::STYLE_REGULAR, false, 0, 16, {16, 8, 4, 2}},
        {"chunked, 16 frames", pk::STYLE_CHUNKED_LIMITED, false, 0, 16, {16, 9, 5, 3}},
        {"regular, 0 frames", pk::STYLE_REGULAR, false, 0, 0, {0, 1, 1, 1}},
        {"chunked, 0 frames", pk::STYLE_CHUNKED_LIMITED, false, 0, 0, {0, 1, 1, 1}},
        // With length masking the first stage counts whole hops of the samples, not the mel frames.
        {"length masking", pk::STYLE_REGULAR, true, 16 * 160 + 159, 17, {16, 8, 4, 2}},
    };
    for (const Row &row : rows) {
        pk::ParakeetHParams hp = hparams(row.style, -1, -1);
        hp.length_masking = row.length_masking;
        EXPECT_EQ(pk::pre_encode_stage_lengths(hp, row.samples, row.frames), row.want) << row.name;
    }
}

TEST(ParakeetMasks, AttentionGeometry) {
    struct Row {
        const char *name;
        pk::ParakeetHParams hp;
        int64_t T;
        int32_t batch;
        bool covers_all, chunked;
        int32_t block_len, block_left, block_span;
        int64_t pos_rows;
        bool has_mask;
        std::array<int64_t, 4> mask_ne;
    };
    // With a block length of 128, each block sees 256 + 128 + 256 = 640 keys and needs 640 + 128 -
    // 1 = 767 positions. 700 frames make 6 blocks, the last one partly filled, and a batch of 2
    // doubles that to 12.
    const auto local = hparams(pk::STYLE_REGULAR, 256, 256);
    // A chunk is the right context plus the current frame, 13 + 1 = 14. The block form spans 70 +
    // 14 = 84 keys, and 1009 frames need 73 chunks.
    const auto chunked = hparams(pk::STYLE_CHUNKED_LIMITED, 70, 13);
    // Full attention over T frames needs 2T - 1 positions, 399 for 200, while a band needs left +
    // right + 1, 513 for 256/256. The 1008 and 1009 rows sit on either side of the switch from a
    // square mask to blocks.
    const std::vector<Row> rows = {
        {"256/256 at 200: full", local, 200, 1, true, false, 0, 0, 0, 399, false, {}},
        {"256/256 at 600: banded", local, 600, 1, false, false, 0, 0, 0, 513, false, {}},
        {"256/256 at 700: 6 blocks", local, 700, 1, false, false, 128, 256, 640, 767, true, {640, 128, 1, 6}},
        {"256/256 at 700, batch 2", local, 700, 2, false, false, 128, 256, 640, 767, true, {640, 128, 1, 12}},
        {"small window, 16-frame blocks", hparams(pk::STYLE_REGULAR, 40, 8), 100, 1, false, false, 16, 40, 64, 79, true,
         {64, 16, 1, 7}},
        {"right wider than left: never blocks", hparams(pk::STYLE_REGULAR, 8, 64), 5000, 1, false, false, 0, 0, 0, 73,
         false, {}},
        {"chunked 70/13 at 1008: square mask", chunked, 1008, 1, false, true, 0, 0, 0, 2015, true, {1008, 1008, 1, 1}},
        {"chunked 70/13 at 1009: blocks", chunked, 1009, 1, false, true, 14, 70, 84, 97, true, {84, 14, 1, 73}},
        {"unlimited regular", hparams(pk::STYLE_REGULAR, -1, -1), 50, 1, false, false, 0, 0, 0, 99, false, {}},
    };
    for (const Row &row : rows) {
        const pk::AttentionGeometry g = pk::attention_geometry(row.hp, row.T, nullptr, row.batch);
        EXPECT_EQ(g.window_covers_all, row.covers_all) << row.name;
        EXPECT_EQ(g.chunked, row.chunked) << row.name;
        EXPECT_EQ(g.block_len, row.block_len) << row.name;
        EXPECT_EQ(g.block_left, row.block_left) << row.name;
        EXPECT_EQ(g.block_span, row.block_span) << row.name;
        EXPECT_EQ(g.pos_rows, row.pos_rows) << row.name;
        EXPECT_EQ(g.has_mask, row.has_mask) << row.name;
        if (row.has_mask) { EXPECT_EQ(g.mask_ne, row.mask_ne) << row.name; }
        // Once the window covers the whole input, the geometry reports the left context as
        // unlimited.
        if (row.covers_all) { EXPECT_EQ(g.att_left, -1) << row.name; }
    }
    // A buffered window turns the right-context style chunked with a square mask.
    const pk::BufferedStreamMaskOverride window{70, 14, 13, 40};
    // The override is passed in place of the null pointer used by the rows above. The mask then
    // covers all 50 frames against all 50, with no blocks.
    const pk::AttentionGeometry g =
        pk::attention_geometry(hparams(pk::STYLE_CHUNKED_LIMITED_WITH_RC, 70, 13), 50, &window, 1);
    EXPECT_TRUE(g.chunked);
    EXPECT_EQ(g.block_len, 0);
    EXPECT_EQ(g.mask_ne, (std::array<int64_t, 4>{50, 50, 1, 1}));
}

// Each mask against the rule it encodes, stated over key frames: valid query rows allow exactly the
// keys of their window that are valid frames; padded query rows keep one finite slot, column 0.
TEST(ParakeetMasks, MasksAllowTheirWindowAndKeepPaddedRowsFinite) {
    struct Row {
        const char *name;
        std::function<void(std::vector<float> &)> fill;
        // T counts all frames and valid the real ones before the padding. The mask has
        // rows_per_block queries to a block and columns keys to a row.
        int64_t T, valid, rows_per_block, columns;
        std::function<int64_t(int64_t q, int64_t column)> key; // the key frame of a column
        std::function<bool(int64_t q, int64_t key)> allowed;
    };
    const int64_t b = 4, lb = 2, L = 5, R = 3, c = 4;
    // In the local row, query 6 is in the block starting at 4, so column 0 stands for key 4 - 5 =
    // -1 and stays closed. Its window of keys 1 to 9 opens columns 2 to 10.
    const std::vector<Row> rows = {
        {"chunked blocks", [&](std::vector<float> &m) { pk::compute_chunked_limited_window_mask(m, 9, 11, b, lb); },
         11, 9, b, (lb + 1) * b, [&](int64_t q, int64_t col) { return (q / b - lb) * b + col; },
         [&](int64_t q, int64_t k) { return k / b >= q / b - lb && k / b <= q / b; }},
        {"local blocks", [&](std::vector<float> &m) { pk::compute_local_window_mask(m, 10, 13, b, L, R); }, 13, 10,
         b, L + R + b, [&](int64_t q, int64_t col) { return (q / b) * b - L + col; },
         [&](int64_t q, int64_t k) { return k >= q - L && k <= q + R; }},
        {"square right-context", [&](std::vector<float> &m) { pk::compute_chunked_limited_with_rc_mask(m, 12, L, c, 2, 9); },
         12, 9, 12, 12, [](int64_t, int64_t col) { return col; },
         [&](int64_t q, int64_t k) { return k >= (q / c) * c - L && k <= (q / c) * c + c - 1 + 2; }},
    };
    for (const Row &row : rows) {
        std::vector<float> m;
        row.fill(m);
        // The last block is filled up to its full height: 11 frames in blocks of 4 give 12 rows,
        // and 13 give 16.
        const int64_t padded_rows = (row.T + row.rows_per_block - 1) / row.rows_per_block * row.rows_per_block;
        ASSERT_EQ(static_cast<int64_t>(m.size()), padded_rows * row.columns) << row.name;
        for (int64_t q = 0; q < padded_rows; ++q) {
            const float *r = m.data() + q * row.columns;
            for (int64_t col = 0; col < row.columns; ++col) {
                const int64_t k = row.key(q, col);
                // Keys before the start or at and beyond the valid count are closed even inside
                // the window. A padded query keeps column 0 open because a softmax over a row of
                // only -INFINITY gives NaN.
                const bool open = q < row.valid ? (k >= 0 && k < row.valid && row.allowed(q, k)) : col == 0;
                EXPECT_EQ(r[col], open ? 0.0f : -INFINITY) << row.name << " q " << q << " column " << col;
            }
        }
    }
    // The vector starts with one element, so the check shows that zero frames empty it rather than
    // leave old contents behind.
    std::vector<float> m{1.0f};
    pk::compute_chunked_limited_with_rc_mask(m, 0, 1, 1, 1, 0);
    EXPECT_TRUE(m.empty());
}

} // namespace
} // namespace tolva::test::parakeet
