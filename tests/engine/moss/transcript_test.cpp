// The speaker transcript the model writes: markers, tags and loose text become segments, speaker
// segments and the plain text, and the caller's diarization and timestamp choices decide what stays.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/moss/transcript.h"

namespace {

namespace mo = transcribe::moss;

// A plain copy of the fields under test, so that whole lists can be compared with one check. The
// times are in milliseconds, and speaker 0 means that no speaker is known.
struct Seg {
    std::string text;
    int64_t t0, t1;
    int32_t speaker;
    bool operator==(const Seg &) const = default;
};

// The operator is in the same namespace as its type, so the test library finds it and prints
// readable values when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Seg &s) {
    return os << "{\"" << s.text << "\", " << s.t0 << ", " << s.t1 << ", S" << s.speaker << "}";
}

struct Spk {
    int64_t t0, t1;
    int32_t speaker;
    bool operator==(const Spk &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Spk &s) {
    return os << "{" << s.t0 << ", " << s.t1 << ", S" << s.speaker << "}";
}

struct Installed {
    std::vector<Seg> segments;
    std::vector<Spk> speakers;
    std::string full_text;
    std::string raw_text;
    // The kind starts at -1, which no case expects, so an install that left it unset would fail.
    int32_t kind = -1;
};

Installed install(const std::string &text, int64_t duration_ms, int32_t diarize, int32_t timestamps) {
    transcribe_run_params p{};
    p.struct_size = sizeof(p);
    p.diarize = diarize;
    p.timestamps = timestamps;
    mo::Segments segs;
    mo::SpeakerSegments spk;
    Installed out;
    mo::install_transcript(&p, text, duration_ms, {segs, spk, out.full_text, out.raw_text, out.kind});
    for (const auto &s : segs) out.segments.push_back({s.text, s.t0_ms, s.t1_ms, s.speaker});
    for (const auto &s : spk) {
        // The confidence is checked here and left out of Spk because NaN is not equal to itself,
        // which would make each comparison of the lists fail.
        EXPECT_TRUE(std::isnan(s.confidence));
        out.speakers.push_back({s.t0_ms, s.t1_ms, s.speaker});
    }
    return out;
}

constexpr int32_t kOn = TRANSCRIBE_SWITCH_ON, kOff = TRANSCRIBE_SWITCH_OFF, kDefault = TRANSCRIBE_SWITCH_DEFAULT;

TEST(MossTranscript, EveryCaseGivesItsSegmentsSpeakersTextAndKind) {
    struct Case {
        const char *name;
        std::string text;
        int32_t diarize, timestamps;
        // A turn ends at the next marker, and the last one at the duration unless a marker closes
        // it. An end before the start is raised to the start: "[3][S1]a[2]" gives 3000 to 3000.
        // Untimed turns start at 0, so in "[S1]Hi[S2]there" the first also ends at 0 and the
        // second at 5000.
        std::vector<Seg> segments;
        // Loose text before the first tag becomes a segment with speaker 0 but gets no entry here.
        // When diarization is off or left at its default, this list is empty and the segments'
        // speakers are 0.
        std::vector<Spk> speakers;
        // The turns are joined with single spaces, and an empty turn adds neither text nor space.
        // Text without a tag is kept as it is, with its outer spaces.
        std::string full_text;
        // The kind is 2 when tagged turns were found and timestamps are on, and 0 otherwise.
        // Asking for timestamps is not enough: "[12][S0]x" has no valid tag and gives 0.
        int32_t kind;
    };
    // Markers are rounded to milliseconds by the fourth digit: 1.2344 gives 1234, 1.2345 gives
    // 1235, and 1.9999 carries to 2000. The largest marker of 9223372036854775 seconds still fits
    // 64 bits once multiplied by 1000; a larger value is not taken as a time and stays in the
    // text.
    const std::vector<Case> cases = {
        {"two timed turns", "[0.5][S1]Hi.[2][S2]Hello.[3.75]", kOn, 1,
         {{"Hi.", 500, 2000, 1}, {"Hello.", 2000, 3750, 2}}, {{500, 2000, 1}, {2000, 3750, 2}}, "Hi. Hello.", 2},
        {"last turn ends at the duration", "[0.5][S1]Hi.[2][S2]Hello.", kOn, 1,
         {{"Hi.", 500, 2000, 1}, {"Hello.", 2000, 5000, 2}}, {{500, 2000, 1}, {2000, 5000, 2}}, "Hi. Hello.", 2},
        {"untimed tags", "[S1]Hi[S2]there", kOn, 1, {{"Hi", 0, 0, 1}, {"there", 0, 5000, 2}},
         {{0, 0, 1}, {0, 5000, 2}}, "Hi there", 2},
        {"loose text before the first turn", "intro [1][S1]text", kOn, 1,
         {{"intro", 0, 1000, 0}, {"text", 1000, 5000, 1}}, {{1000, 5000, 1}}, "intro text", 2},
        {"two markers at the start", "[1.0][2.0][S1]x", kOn, 1, {{"[1.0]", 0, 2000, 0}, {"x", 2000, 5000, 1}},
         {{2000, 5000, 1}}, "[1.0] x", 2},
        {"end and start markers between turns", "[1][S1]a[3.0][3.5][S2]b", kOn, 1,
         {{"a", 1000, 3000, 1}, {"b", 3500, 5000, 2}}, {{1000, 3000, 1}, {3500, 5000, 2}}, "a b", 2},
        {"four fraction digits round down", "[1.2344][S1]x", kOn, 1, {{"x", 1234, 5000, 1}}, {{1234, 5000, 1}}, "x",
         2},
        {"four fraction digits round up", "[1.2345][S1]x", kOn, 1, {{"x", 1235, 5000, 1}}, {{1235, 5000, 1}}, "x",
         2},
        {"rounding carries into the seconds", "[1.9999][S1]x", kOn, 1, {{"x", 2000, 5000, 1}}, {{2000, 5000, 1}},
         "x", 2},
        {"one fraction digit", "[1.5][S1]x", kOn, 1, {{"x", 1500, 5000, 1}}, {{1500, 5000, 1}}, "x", 2},
        {"two fraction digits", "[1.05][S1]x", kOn, 1, {{"x", 1050, 5000, 1}}, {{1050, 5000, 1}}, "x", 2},
        {"speaker 0 is no tag", "[12][S0]x", kOn, 1, {{"[12][S0]x", 0, 5000, 0}}, {}, "[12][S0]x", 0},
        {"speaker above INT32_MAX is no tag", "[S2147483648]x", kOn, 1, {{"[S2147483648]x", 0, 5000, 0}}, {},
         "[S2147483648]x", 0},
        {"largest speaker", "[S2147483647]x", kOn, 1, {{"x", 0, 5000, 2147483647}}, {{0, 5000, 2147483647}}, "x",
         2},
        {"a marker inside a turn stays text", "[1][S1]a [2.0] b", kOn, 1, {{"a [2.0] b", 1000, 5000, 1}},
         {{1000, 5000, 1}}, "a [2.0] b", 2},
        {"a closing marker before the start", "[3][S1]a[2]", kOn, 1, {{"a", 3000, 3000, 1}}, {{3000, 3000, 1}}, "a",
         2},
        {"an empty turn", "[1][S1][2][S2]b", kOn, 1, {{"", 1000, 2000, 1}, {"b", 2000, 5000, 2}},
         {{1000, 2000, 1}, {2000, 5000, 2}}, "b", 2},
        {"broken markers stay text", "[S1]a [1.] [x] [3 [.5] [", kOn, 1, {{"a [1.] [x] [3 [.5] [", 0, 5000, 1}},
         {{0, 5000, 1}}, "a [1.] [x] [3 [.5] [", 2},
        {"a tag cut off by the end", "[S1]a[S2", kOn, 1, {{"a[S2", 0, 5000, 1}}, {{0, 5000, 1}}, "a[S2", 2},
        {"seconds past the 64-bit limit", "[9223372036854775807][S1]x", kOn, 1,
         {{"[9223372036854775807]", 0, 0, 0}, {"x", 0, 5000, 1}}, {{0, 5000, 1}}, "[9223372036854775807] x", 2},
        {"largest marker", "[9223372036854775][S1]x", kOn, 1, {{"x", 9223372036854775000, 9223372036854775000, 1}},
         {{9223372036854775000, 9223372036854775000, 1}}, "x", 2},
        {"diarization by default drops speakers", "[0.5][S1]Hi.[2][S2]Hello.", kDefault, 1,
         {{"Hi.", 500, 2000, 0}, {"Hello.", 2000, 5000, 0}}, {}, "Hi. Hello.", 2},
        {"diarization off drops speakers", "[0.5][S1]Hi.[2][S2]Hello.", kOff, 1,
         {{"Hi.", 500, 2000, 0}, {"Hello.", 2000, 5000, 0}}, {}, "Hi. Hello.", 2},
        {"no timestamps zeroes times, speakers stay", "[0.5][S1]Hi.[2][S2]Hello.", kOn, 0,
         {{"Hi.", 0, 0, 1}, {"Hello.", 0, 0, 2}}, {{0, 0, 1}, {0, 0, 2}}, "Hi. Hello.", 0},
        {"no tag at all", "  plain text ", kOn, 0, {{"  plain text ", 0, 5000, 0}}, {}, "  plain text ", 0},
    };
    for (const Case &c : cases) {
        // The duration is 5000 ms for the whole table, which is where the ends of 5000 in the
        // expected lists come from.
        const Installed got = install(c.text, 5000, c.diarize, c.timestamps);
        EXPECT_EQ(got.segments, c.segments) << c.name;
        EXPECT_EQ(got.speakers, c.speakers) << c.name;
        EXPECT_EQ(got.full_text, c.full_text) << c.name;
        EXPECT_EQ(got.kind, c.kind) << c.name;
        // The raw text must equal the input in each case, including those where markers and tags
        // are removed from the full text.
        EXPECT_EQ(got.raw_text, c.text) << c.name;
    }
}

TEST(MossTranscript, TextWithoutTurnsLeavesTheOutputsAlone) {
    // The outputs are filled beforehand so that a parser that clears or resizes them before it
    // finds a turn would be noticed.
    mo::Segments segs(1);
    segs[0].text = "kept";
    mo::SpeakerSegments spk(2);
    std::string full = "before";
    // A time marker alone makes no turn, and speaker 0 is no valid tag, so the parser reports
    // false. The installing function then has to supply the single segment with the whole text
    // itself.
    EXPECT_FALSE(mo::parse_diarized_transcript("[1.5] no speaker [S0]", 900, segs, spk, full));
    EXPECT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].text, "kept");
    EXPECT_EQ(spk.size(), 2u);
    EXPECT_EQ(full, "before");
}

TEST(MossTranscript, PolicyWithoutParametersDropsSpeakersAndTimes) {
    mo::Segments segs;
    mo::SpeakerSegments spk;
    std::string full;
    // The parser takes no parameters and keeps speaker 2 and the times 1000 to 2000, the closing
    // marker winning over the duration of 3000. The zeros checked below are thus the work of the
    // policy step.
    ASSERT_TRUE(mo::parse_diarized_transcript("[1][S2]a[2]", 3000, segs, spk, full));
    mo::apply_result_policy(nullptr, segs, spk);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].speaker, 0);
    EXPECT_EQ(segs[0].t0_ms, 0);
    EXPECT_EQ(segs[0].t1_ms, 0);
    EXPECT_TRUE(spk.empty());
    // Null parameters resolve to no timestamps and no diarization, in agreement with the zeroed
    // times and the emptied speaker list above.
    EXPECT_EQ(mo::returned_timestamp_kind(nullptr), 0);
    EXPECT_FALSE(mo::diarize_resolves_on(nullptr));
}

} // namespace
