// The long-form cutting arithmetic without a model: blocks, speech regions, pauses, cut choice and
// the segments of scripted recordings, including configurations whose cuts would not advance.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/parakeet/longform.h"
#include "arch/parakeet/model.h"
#include "transcribe.h"

namespace tolva::test::parakeet {
namespace {

namespace lf = transcribe::parakeet::longform;
using Spans = std::vector<lf::Span>;

constexpr int64_t kRate = 16000;

// Seconds to samples. Rounding matters because a product such as 120.3 * 16000 may land just below
// the whole number, and truncation would then lose a sample.
int64_t at(double seconds) { return std::llround(seconds * kRate); }

// Stands in for the speech detector. The first scan gets the first scripted block, the second scan
// the second, and scans past the end of the script hear silence.
struct Scripted {
    std::vector<Spans> blocks; // the regions each block answers, in seconds from its start
    // Start and length of each scan in samples, in call order.
    std::vector<std::pair<int64_t, int64_t>> calls;

    // The returned function holds a pointer to this object, so the Scripted has to stay alive
    // while it is used.
    lf::BlockScan scan() {
        return [this](int64_t start, int64_t length, Spans &out) {
            calls.emplace_back(start, length);
            // The call was recorded just above, so size() - 1 is the index of the current one.
            out = calls.size() <= blocks.size() ? blocks[calls.size() - 1] : Spans{};
            return TRANSCRIBE_OK;
        };
    }
};

// Turns segments into start/length pairs that can be compared with a literal list.
std::vector<std::pair<int64_t, int64_t>> as_pairs(const std::vector<lf::Segment> &segments) {
    std::vector<std::pair<int64_t, int64_t>> v;
    for (const lf::Segment &s : segments) v.emplace_back(s.start, s.length);
    return v;
}

TEST(ParakeetLongform, ParamsReadTheWrittenValues) {
    transcribe::parakeet::ParakeetHParams hp;
    hp.sample_rate = 16000;
    hp.hop_length = 160;
    hp.subsampling_factor = 8;
    hp.vad_min_gap_seconds = 0.1f;
    hp.seg_min_pause_seconds = 0.3f;
    const lf::Params p = transcribe::parakeet::longform_params(hp);
    // Widening the float 0.1f to double would keep its rounding error, and the exact comparison
    // would fail.
    EXPECT_EQ(p.min_gap_seconds, 0.1); // not 0.100000001490116
    EXPECT_EQ(p.min_pause_seconds, 0.3);
    // One encoder frame spans 160 * 8 = 1280 samples, which is 0.08 s at 16 kHz.
    EXPECT_DOUBLE_EQ(p.frame_seconds, 0.08);
    EXPECT_EQ(p.max_segment_seconds, 30.0);
    // Ties go to the even neighbour, so 2.5 goes down while 3.5 goes up.
    EXPECT_EQ(lf::round_half_even(2.5), 2);
    EXPECT_EQ(lf::round_half_even(3.5), 4);
    EXPECT_EQ(lf::round_half_even(-0.5), 0);
}

TEST(ParakeetLongform, OneSegmentIsNeverScanned) {
    const lf::Params p;
    // 480000 samples are exactly 30 s, the longest segment, so the limit itself still fits without
    // a scan.
    for (const int64_t n : {int64_t{1}, int64_t{480000}}) {
        Scripted s;
        std::vector<lf::Segment> out;
        ASSERT_EQ(lf::pause_segments(n, p, s.scan(), out), TRANSCRIBE_OK);
        EXPECT_TRUE(s.calls.empty()) << n;
        EXPECT_EQ(as_pairs(out), (std::vector<std::pair<int64_t, int64_t>>{{0, n}})) << n;
        EXPECT_TRUE(lf::fits_one_segment(n, p));
    }
    Scripted s;
    // One sample more than the limit makes the scan necessary, and the whole recording still fits
    // in a single block.
    s.blocks = {{{0.0, 30.0}}};
    std::vector<lf::Segment> out;
    ASSERT_EQ(lf::pause_segments(480001, p, s.scan(), out), TRANSCRIBE_OK);
    EXPECT_FALSE(lf::fits_one_segment(480001, p));
    EXPECT_EQ(s.calls, (std::vector<std::pair<int64_t, int64_t>>{{0, 480001}}));
    // An empty recording succeeds and yields no segments, rather than one of length zero.
    std::vector<lf::Segment> none;
    EXPECT_EQ(lf::pause_segments(0, p, s.scan(), none), TRANSCRIBE_OK);
    EXPECT_TRUE(none.empty());
}

TEST(ParakeetLongform, BlocksKeepATailFloor) {
    struct Row {
        int64_t n;
        std::vector<int64_t> blocks;
        double scan_seconds = 120.0;
    };
    // For 120.3 s a full first block would leave a tail of 0.3 s. The first block gives up 0.2 s
    // instead, so the tail reaches 0.5 s. The 240 s row divides evenly and must not add an empty
    // block.
    const std::vector<Row> rows = {
        {at(121), {at(120), at(1)}},
        {at(120.3), {at(119.8), at(0.5)}},
        {at(100), {at(100)}},
        {at(240), {at(120), at(120)}},
        // Blocks shorter than the tail floor still cover the recording.
        {1000, {400, 400, 200}, 0.025},
    };
    for (const Row &row : rows) {
        lf::Params p;
        p.scan_block_seconds = row.scan_seconds;
        EXPECT_EQ(lf::scan_block_sizes(row.n, p), row.blocks) << row.n;
    }
}

TEST(ParakeetLongform, SpeechRegionsMergeShortGapsAndDropShortRuns) {
    struct Row {
        const char *name;
        std::vector<float> probs;
        Spans want;
    };
    // Times are frame indices times 0.08 s, and a region ends where its last frame ends, so frames
    // 1 and 2 give 0.08 to 0.24. Merging comes before dropping: in the last row two runs of 0.08
    // s, each too short alone, become one of 0.24 s.
    const std::vector<Row> rows = {
        {"nothing", {0.1f, 0.2f}, {}},
        {"threshold counts as speech", {0.5f, 0.5f, 0.49f}, {{0.0, 0.16}}},
        {"a run to the end closes there", {0.0f, 0.9f, 0.9f}, {{0.08, 0.24}}},
        // A gap of one frame (0.08 s) is under the 0.1 s minimum: one region.
        {"short gap merges", {0.9f, 0.9f, 0.0f, 0.9f, 0.9f}, {{0.0, 0.4}}},
        {"two-frame gap stays", {0.9f, 0.9f, 0.0f, 0.0f, 0.9f, 0.9f}, {{0.0, 0.16}, {0.32, 0.48}}},
        // One frame is 0.08 s, under the 0.1 s minimum of speech.
        {"short run drops", {0.9f, 0.9f, 0.0f, 0.0f, 0.9f}, {{0.0, 0.16}}},
        {"merged short runs survive", {0.9f, 0.0f, 0.9f}, {{0.0, 0.24}}},
    };
    const lf::Params p;
    for (const Row &row : rows) {
        const Spans got = lf::speech_regions(row.probs.data(), static_cast<int64_t>(row.probs.size()), p);
        ASSERT_EQ(got.size(), row.want.size()) << row.name;
        for (size_t i = 0; i < got.size(); ++i) {
            // The times are multiples of 0.08, which binary floating point does not hold exactly.
            EXPECT_NEAR(got[i].first, row.want[i].first, 1e-12) << row.name;
            EXPECT_NEAR(got[i].second, row.want[i].second, 1e-12) << row.name;
        }
    }
    const float one = 1.0f;
    // A negative count gives no regions.
    EXPECT_TRUE(lf::speech_regions(&one, -1, p).empty());
}

TEST(ParakeetLongform, PausesBetweenSortedRegions) {
    struct Row {
        const char *name;
        Spans regions;
        double total;
        Spans want;
    };
    // A gap of 0.2 s counts and one of 0.19 s does not. In doubles 1.2 - 1.0 comes out just under
    // 0.2, so subtracting and comparing with 0.2 directly would lose the first row. In the third
    // row the region ending at 2.0 lies inside the one ending at 2.5, so the next pause has to
    // start at 2.5.
    const std::vector<Row> rows = {
        {"exactly the minimum pause", {{0.0, 1.0}, {1.2, 2.0}}, 2.0, {{1.0, 1.2}}},
        {"just under it", {{0.0, 1.0}, {1.19, 2.0}}, 2.0, {}},
        {"unsorted and overlapping", {{3.0, 4.0}, {0.5, 2.5}, {1.0, 2.0}}, 5.0, {{0.0, 0.5}, {2.5, 3.0}, {4.0, 5.0}}},
        {"no speech", {}, 1.0, {{0.0, 1.0}}},
        {"no speech, too short", {}, 0.1, {}},
    };
    const lf::Params p;
    for (const Row &row : rows) EXPECT_EQ(lf::pauses_from_speech(row.regions, row.total, p), row.want) << row.name;
}

TEST(ParakeetLongform, CutsAtPauses) {
    struct Row {
        const char *name;
        int64_t n;
        std::vector<Spans> blocks;
        std::vector<std::pair<int64_t, int64_t>> want;
    };
    // In the first row both pauses, 12-13 and 25-26, fit in the first 30 s. The later one wins and
    // the cut falls on its midpoint, 25.5. Across blocks, the second block's regions shift by 120
    // s, so its gap at 5-6 becomes 125-126 and the cut falls at 125.5, exactly 30 s after the
    // previous one.
    const std::vector<Row> rows = {
        {"last pause wholly inside", at(31), {{{0, 12}, {13, 25}, {26, 31}}}, {{0, at(25.5)}, {at(25.5), at(5.5)}}},
        // Neither the pause 29.8-30.4 nor its midpoint lies in [1, 30]: cut at the longest segment.
        {"pause past the end", at(31), {{{0, 29.8}, {30.4, 31}}}, {{0, at(30)}, {at(30), at(1)}}},
        {"silent stretches give no segment", at(60), {{{40, 60}}}, {{at(30), at(30)}}},
        {"no speech at all", at(61), {{}}, {}},
        // Two blocks (120 s, 30 s): the second block's regions join the pending ones after the cuts.
        {"across blocks",
         at(150),
         {{{0, 20}, {21, 45}, {46, 70}, {71, 95}, {96, 120}}, {{0, 5}, {6, 30}}},
         {{0, at(20.5)}, {at(20.5), at(25)}, {at(45.5), at(25)}, {at(70.5), at(25)}, {at(95.5), at(30)},
          {at(125.5), at(24.5)}}},
    };
    const lf::Params p;
    for (const Row &row : rows) {
        Scripted s;
        s.blocks = row.blocks;
        std::vector<lf::Segment> out;
        ASSERT_EQ(lf::pause_segments(row.n, p, s.scan(), out), TRANSCRIBE_OK) << row.name;
        EXPECT_EQ(as_pairs(out), row.want) << row.name;
        // The scans have to follow one another without gap or overlap and add up to the whole
        // recording.
        int64_t covered = 0;
        for (const auto &[start, length] : s.calls) {
            EXPECT_EQ(start, covered) << row.name;
            covered += length;
        }
        EXPECT_EQ(covered, row.n) << row.name;
    }
}

// A segmenter that would cut at 0 s (no minimum segment or pause, speech from the first sample)
// falls back to the longest segment instead of looping; a scan failure ends the call.
TEST(ParakeetLongform, CutsAlwaysAdvance) {
    lf::Params p;
    // With both minimums at zero, an empty pause at 0 s would qualify as a cut that leaves the
    // position where it was.
    p.min_segment_seconds = 0.0;
    p.min_pause_seconds = 0.0;
    Scripted s;
    s.blocks = {{{0.0, 61.0}}};
    std::vector<lf::Segment> out;
    ASSERT_EQ(lf::pause_segments(at(61), p, s.scan(), out), TRANSCRIBE_OK);
    // 61 s without a pause split into 30, 30 and the remaining 1.
    EXPECT_EQ(as_pairs(out), (std::vector<std::pair<int64_t, int64_t>>{{0, at(30)}, {at(30), at(30)}, {at(60), at(1)}}));

    lf::Params tiny;
    // 0.00001 s is 0.16 of a sample, so the longest segment is shorter than one sample and no cut
    // could move forward. The call is refused.
    tiny.max_segment_seconds = 0.00001;
    EXPECT_EQ(lf::pause_segments(100, tiny, s.scan(), out), TRANSCRIBE_ERR_INVALID_ARG);

    const lf::BlockScan failing = [](int64_t, int64_t, Spans &) { return TRANSCRIBE_ERR_ABORTED; };
    // 31 s is long enough to need a scan, and the scan's own status comes back to the caller.
    EXPECT_EQ(lf::pause_segments(at(31), lf::Params{}, failing, out), TRANSCRIBE_ERR_ABORTED);
}

// A piece result of one word of two tokens, the second ending past the piece.
void fill_piece(transcribe::parakeet::ParakeetSession &s, const std::string &text, int64_t last_end_ms) {
    // The same session object is filled for each piece, so the previous result is cleared first.
    s.clear_result();
    // Times and indices are relative to the piece, starting at zero. join_piece has to shift them.
    s.tokens = {{.id = 3, .text = "a", .t0_ms = 0, .t1_ms = 80, .segment = 0, .word = 0},
                {.id = 4, .text = "b", .t0_ms = 80, .t1_ms = last_end_ms, .segment = 0, .word = 0}};
    s.words = {{.text = text, .t0_ms = 0, .t1_ms = last_end_ms, .segment = 0, .first_token = 0, .n_tokens = 2}};
    s.segments = {{.text = text, .t0_ms = 0, .t1_ms = last_end_ms, .first_word = 0, .n_words = 1, .first_token = 0,
                   .n_tokens = 2}};
    s.full_text = text;
    s.raw_text = text;
    // Three different magnitudes, so a sum taken from the wrong counter would show up in the
    // totals.
    s.mel_us = 1;
    s.encode_us = 10;
    s.decode_us = 100;
}

TEST(ParakeetLongform, PiecesJoinOnTheRecordingsTimeLine) {
    transcribe::parakeet::ParakeetSession piece;
    transcribe_session::ResultSet joined;
    // The piece covers 30000 ms, so the end at 30040 has to be cut back by 40.
    fill_piece(piece, "one", 30040); // past the end of a 30 s piece
    transcribe::parakeet::join_piece(joined, piece, {0, at(30)}, kRate);
    // The piece has no text but still has tokens, a word and a segment. These are counted in the
    // join, while the text gets no second space between its neighbours.
    fill_piece(piece, "", 500); // a piece that decoded no text
    transcribe::parakeet::join_piece(joined, piece, {at(40), at(1)}, kRate);
    fill_piece(piece, "three", 1000);
    // at(50.0001) is sample 800002, or 50000.125 ms.
    transcribe::parakeet::join_piece(joined, piece, {at(50.0001), at(2)}, kRate);

    EXPECT_EQ(joined.full_text, "one three");
    EXPECT_EQ(joined.raw_text, "one three");
    ASSERT_EQ(joined.tokens.size(), 6u);
    EXPECT_EQ(joined.tokens[1].t1_ms, 30000); // clamped to the piece end
    // The second token of the second piece: 80 ms after a start at 40000.
    EXPECT_EQ(joined.tokens[3].t0_ms, 40080);
    EXPECT_EQ(joined.tokens[4].t0_ms, 50000); // 50000.1 ms rounds to the nearest
    EXPECT_EQ(joined.tokens[5].t1_ms, 51000);
    // Two earlier pieces with one segment and one word each move both indices from 0 to 2.
    EXPECT_EQ(joined.tokens[5].segment, 2);
    EXPECT_EQ(joined.tokens[5].word, 2);
    ASSERT_EQ(joined.words.size(), 3u);
    // The earlier pieces hold two tokens each, so the third word starts at token 4.
    EXPECT_EQ(joined.words[2].first_token, 4);
    EXPECT_EQ(joined.words[2].segment, 2);
    ASSERT_EQ(joined.segments.size(), 3u);
    EXPECT_EQ(joined.segments[0].t1_ms, 30000);
    EXPECT_EQ(joined.segments[2].first_word, 2);
    EXPECT_EQ(joined.segments[2].first_token, 4);
    EXPECT_EQ(joined.segments[2].t0_ms, 50000);
    // The timings are summed over the pieces, three times 1, 10 and 100.
    EXPECT_EQ(joined.mel_us, 3);
    EXPECT_EQ(joined.encode_us, 30);
    EXPECT_EQ(joined.decode_us, 300);
}

} // namespace
} // namespace tolva::test::parakeet
