// Cutting a decoded window into timed segments, the next window's start, and the raw text, on the
// 51,865-piece multilingual layout with a few readable text pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/whisper/segments.h"
#include "blocks/tokenizer.h"
#include "model_fixture.h"

namespace tolva::test::whisper {
namespace {

namespace wh = transcribe::whisper;

// Checks how one decoded window of token ids becomes timed segments, the start of the next window,
// and raw text. A shared vocabulary gives a few ids readable text and turns seconds into timestamp
// ids, so the case tables can spell windows out by hand. The retrieval cases go through
// whisper_retrieve_segment and compare text, millisecond times, token lists, seek advance and kept
// tokens; the raw text cases go through whisper_decode_raw. Times come out in milliseconds while
// the advance counts frames of 10 ms, so 3000 frames are a full 30 s window.
constexpr int32_t kHello = 300, kA = 301, kB = 302, kSpace = 303, kWorld = 304;

struct Vocab {
    transcribe::Tokenizer tok;
    SpecialIds ids{};
    int32_t ts_begin = 0;
    int64_t vocab = 0;
    // Timestamp ids step by 0.02 s from ts_begin. Adding 0.5 rounds to the nearest step, because a
    // quotient such as 2.4 / 0.02 may land just below 120 and the cast alone would cut it to 119.
    int32_t ts(double seconds) const { return ts_begin + static_cast<int32_t>(seconds / 0.02 + 0.5); }
};

// Built on first use and shared by the tests as a constant. Ġ is the GPT-2 spelling of a leading
// space, so the piece ĠHello decodes to " Hello". The load is checked with EXPECT because ASSERT
// cannot be used in a lambda that returns a value.
const Vocab &vocab() {
    static const Vocab v = [] {
        Dims d;
        d.full_vocab = true;
        Vocab out;
        std::vector<std::string> pieces = pieces_of(d);
        pieces[kHello] = "ĠHello";
        pieces[kA] = "ĠA";
        pieces[kB] = "ĠB";
        pieces[kSpace] = "Ġ";
        pieces[kWorld] = "Ġworld";
        out.ids = special_ids(d);
        out.ts_begin = out.ids.no_timestamps + 1;
        out.vocab = out.ids.vocab;
        transcribe::Tokenizer::DecodeOnlySpecials specials;
        specials.eos_token_id = out.ids.eot;
        EXPECT_EQ(out.tok.load_decode_only_gpt2(std::move(pieces), specials), 0);
        return out;
    }();
    return v;
}

struct Seg {
    std::string text;
    int64_t t0, t1;
    bool operator==(const Seg &o) const { return text == o.text && t0 == o.t0 && t1 == o.t1; }
};

// Lets gtest print the segments of a failed comparison in readable form.
std::ostream &operator<<(std::ostream &os, const Seg &s) {
    return os << "{" << s.text << ", " << s.t0 << ", " << s.t1 << "}";
}

TEST(WhisperSegments, CutsOfOneWindow) {
    const Vocab &v = vocab();
    struct Case {
        const char *name;
        std::vector<int32_t> tokens;
        int64_t start_ms;
        bool want_ts;
        std::vector<Seg> segments;
        size_t token_lists;
        int32_t advance;
        size_t kept;
    };
    // A closing timestamp followed by an opening one marks a cut. In the second case the cut lies
    // at 1.00 s, so the advance is 100 frames and 4 of the 5 tokens are kept; B comes back with
    // the next window. Start times add start_ms: 5000 + 2400 = 7400.
    const std::vector<Case> cases = {
        {"single ending", {v.ts(0), kHello, v.ts(2.4)}, 5000, true, {{"Hello", 5000, 7400}}, 1, 3000, 3},
        {"unfinished segment: B is dropped and decoded again from 1 s",
         {v.ts(0), kA, v.ts(1), v.ts(1), kB}, 0, true, {{"A", 0, 1000}}, 1, 100, 4},
        {"two closed segments", {v.ts(0), kA, v.ts(1), v.ts(1.5), kB, v.ts(2)}, 0, true,
         {{"A", 0, 1000}, {"B", 1500, 2000}}, 2, 3000, 6},
        {"no pair, only the 0.00 timestamp: the whole window", {v.ts(0), kHello, kWorld}, 0, true,
         {{"Hello world", 0, 30000}}, 1, 3000, 3},
        {"no pair, a later timestamp gives the end", {v.ts(0), kHello, v.ts(3)}, 0, true,
         {{"Hello", 0, 3000}}, 1, 3000, 3},
        {"white space only: a history entry but no segment", {v.ts(0), kSpace, v.ts(1), v.ts(1), kA, v.ts(2)}, 0,
         true, {{"A", 1000, 2000}}, 2, 3000, 6},
        {"without timestamps: token lists only", {kHello, kWorld}, 0, false, {}, 1, 3000, 2},
        {"nothing decoded", {}, 0, true, {}, 0, 3000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const wh::WhisperSegmentResult r =
            wh::whisper_retrieve_segment(c.tokens, v.tok, c.start_ms, 3000, c.want_ts, v.ts_begin, v.vocab);
        std::vector<Seg> got;
        for (const auto &s : r.segments) got.push_back({s.text, s.t0_ms, s.t1_ms});
        EXPECT_EQ(got, c.segments);
        EXPECT_EQ(r.token_lists.size(), c.token_lists);
        EXPECT_EQ(r.seek_advance, c.advance);
        EXPECT_EQ(r.kept, c.kept);
    }
}

TEST(WhisperSegments, AnEndBelowItsStartIsClampedToTheStart) {
    const Vocab &v = vocab();
    // A runs from 0.50 s to 0.20 s, so its end is raised to 500 ms and its length becomes zero,
    // never negative.
    const std::vector<int32_t> w = {v.ts(0.5), kA, v.ts(0.2), v.ts(3), kB, v.ts(5), v.ts(5)};
    const auto r = wh::whisper_retrieve_segment(w, v.tok, 0, 3000, true, v.ts_begin, v.vocab);
    std::vector<Seg> got;
    for (const auto &s : r.segments) got.push_back({s.text, s.t0_ms, s.t1_ms});
    EXPECT_EQ(got, (std::vector<Seg>{{"A", 500, 500}, {"B", 3000, 5000}}));
    EXPECT_EQ(r.seek_advance, 500); // frames up to the opening 5.00 s of the unfinished segment
}

TEST(WhisperSegments, RawTextWritesTimestampsBetweenDecodedRuns) {
    const Vocab &v = vocab();
    struct Case {
        std::vector<int32_t> tokens;
        std::string want;
    } cases[] = {
        {{v.ts(0), kHello, kWorld, v.ts(1)}, "<|0.00|> Hello world<|1.00|>"},
        {{v.ids.sot, kA, v.ts(29.98)}, "<|startoftranscript|> A<|29.98|>"},
        {{kB}, " B"},
        {{}, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(wh::whisper_decode_raw(v.tok, c.tokens, v.ts_begin), c.want);
}

} // namespace
} // namespace tolva::test::whisper
