// Reading the Granite answer: the time tags and their wrap, speaker turns, the expected answer length
// and the result each task leaves.
#include <gtest/gtest.h>

#include <cmath>

#include "arch/granite_speech/result.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::granite_speech {
namespace {

namespace gr = transcribe::granite;

// The defaulted comparison lets a whole list of words be checked at once, text and both times
// together.
struct Word {
    std::string text;
    int64_t t0, t1;
    bool operator==(const Word &) const = default;
};

std::vector<Word> words_of(const gr::WordList &list) {
    std::vector<Word> out;
    for (const auto &w : list) out.push_back({w.text, w.t0_ms, w.t1_ms});
    return out;
}

// A tag counts centiseconds and ends the text before it, which starts where the previous one
// ended: [T:45] and [T:82] give 0 to 450 ms and 450 to 820 ms. Text after the last tag ends at the
// audio's duration, or at its own start if the duration is earlier, as with y at 120 in 50 ms of
// audio.
TEST(GraniteSpeechResult, TimeTagsTimeTheWordsBeforeThem) {
    // A count lower than the one before has wrapped at 1000: 950 then 20 is read as 1020, or 10200
    // ms. After 5000 even 1020 lies in the past, so the end is held at 50000. A lone underscore
    // gives no word but its tag still moves the clock, so x starts at 100. Text between two tags
    // is one entry even with spaces in it, and a malformed tag stays in the text.
    const struct {
        const char *text;
        int64_t duration;
        std::vector<Word> words;
        std::string cleaned;
    } cases[] = {
        {"hello [T:45] world [T:82]", 1000, {{"hello", 0, 450}, {"world", 450, 820}}, "hello world"},
        {"a [T:950] b [T:20]", 0, {{"a", 0, 9500}, {"b", 9500, 10200}}, "a b"}, // the count restarts
        {"_ [T:10] x", 500, {{"x", 100, 500}}, "x"},
        {"x [T: 12 ] y", 50, {{"x", 0, 120}, {"y", 120, 120}}, "x y"},
        {"two words [T:30]\tthen\nmore", 100, {{"two words", 0, 300}, {"then\nmore", 300, 300}}, "two words then\nmore"},
        {"x [T:] y", 70, {{"x [T:] y", 0, 70}}, "x [T:] y"},
        {"x [T:12", 70, {{"x [T:12", 0, 70}}, "x [T:12"},
        {"[T:5][T:7]", 0, {}, ""},
        {"", 100, {}, ""},
        // A count past any time in milliseconds stays text.
        {"x [T:99999999999999999999] y", 30, {{"x [T:99999999999999999999] y", 0, 30}}, "x [T:99999999999999999999] y"},
        // A count that restarts from above the wrap never steps back in time.
        {"a [T:5000] b [T:20] c", 0, {{"a", 0, 50000}, {"b", 50000, 50000}, {"c", 50000, 50000}}, "a b c"},
        {"a [T:1] b [T:0] c [T:0] d", 0, {{"a", 0, 10}, {"b", 10, 10000}, {"c", 10000, 10000}, {"d", 10000, 10000}},
         "a b c d"},
    };
    for (const auto &c : cases) {
        gr::WordList words;
        gr::SegmentList segments;
        EXPECT_EQ(gr::parse_granite_word_timestamps(c.text, c.duration, words, segments), c.cleaned) << c.text;
        EXPECT_EQ(words_of(words), c.words) << c.text;
        // However many words there are, they share one segment that spans the first start to the
        // last end. Without words there is no segment.
        ASSERT_EQ(segments.size(), c.words.empty() ? 0u : 1u) << c.text;
        if (!c.words.empty()) {
            EXPECT_EQ(segments[0].text, c.cleaned);
            EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
            EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
            EXPECT_EQ(segments[0].first_word, 0);
            EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(c.words.size()));
        }
    }
}

TEST(GraniteSpeechResult, SpeakerTagsSplitTheTurns) {
    // Speaker numbers run from 1 to 2147483647; 0 and 2147483648 do not make a tag. The colon is
    // optional. Text before the first tag becomes a segment with speaker 0 and gets no entry in
    // the speaker list. Two turns in a row by one speaker stay separate.
    const struct {
        const char *text;
        bool found;
        std::vector<std::pair<std::string, int32_t>> segments;
        std::vector<int32_t> speakers;
        std::string full;
    } cases[] = {
        {"intro [Speaker 1]: hi [Speaker 2] there", true, {{"intro", 0}, {"hi", 1}, {"there", 2}}, {1, 2},
         "intro hi there"},
        {"[Speaker 1]:", true, {{"", 1}}, {1}, ""},
        {"[Speaker 1]: a [Speaker 1]: b", true, {{"a", 1}, {"b", 1}}, {1, 1}, "a b"},
        {"no tags at all", false, {}, {}, "kept"},
        {"[Speaker 0] x", false, {}, {}, "kept"},
        {"[Speaker 2147483648] x", false, {}, {}, "kept"},
        {"[Speaker 2147483647]x", true, {{"x", 2147483647}}, {2147483647}, "x"},
        {"[Speaker ] [Speaker 3", false, {}, {}, "kept"},
    };
    for (const auto &c : cases) {
        // One segment and a known text are set beforehand, so that a call that finds no tag can be
        // seen to leave both as they were.
        gr::SegmentList segments(1);
        gr::SpeakerList speakers;
        std::string full = "kept";
        EXPECT_EQ(gr::split_speaker_turns(c.text, segments, speakers, full), c.found) << c.text;
        EXPECT_EQ(full, c.full) << c.text;
        if (!c.found) {
            EXPECT_EQ(segments.size(), 1u) << c.text; // untouched
            continue;
        }
        std::vector<std::pair<std::string, int32_t>> got;
        for (const auto &s : segments) got.emplace_back(s.text, s.speaker);
        EXPECT_EQ(got, c.segments) << c.text;
        std::vector<int32_t> who;
        for (const auto &s : speakers) {
            who.push_back(s.speaker);
            // The answer gives no confidence, which is marked by NaN. NaN does not compare equal
            // even to itself, hence isnan.
            EXPECT_TRUE(std::isnan(s.confidence));
        }
        EXPECT_EQ(who, c.speakers) << c.text;
    }
}

// A failed load is only recorded here, so the tests check model before they use m().
struct LoadedHeader {
    ModelPtr model;
    explicit LoadedHeader(const ModelRecipe &recipe) { EXPECT_EQ(load_recipe(recipe, model, true), TRANSCRIBE_OK); }
    const gr::GraniteModel &m() const { return static_cast<const gr::GraniteModel &>(*model); }
};

transcribe_run_params run_params(int task, int timestamps, int diarize) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.task = task;
    p.timestamps = timestamps;
    p.diarize = diarize;
    return p;
}

// 100 embeddings of 40 ms are 4 s, and 4 x 12 = 48 tokens. Word times need room for the tags, so
// 48 x 3 = 144. A translation does not triple even when word times are set, and null parameters
// count as a plain run.
TEST(GraniteSpeechResult, TheAnswerBudgetFollowsTheAudioAndTriplesForWordTimes) {
    LoadedHeader f(ModelRecipe{}); // 40 ms per embedding
    ASSERT_NE(f.model, nullptr);
    const transcribe_run_params plain = run_params(0, 0, 0), words = run_params(0, 3, 0), translate = run_params(1, 3, 0);
    EXPECT_EQ(gr::granite_predicted_tokens(f.m(), nullptr, 0), 0);
    EXPECT_EQ(gr::granite_predicted_tokens(f.m(), nullptr, 100), 48); // 4 s at 12 tokens a second
    EXPECT_EQ(gr::granite_predicted_tokens(f.m(), &plain, 100), 48);
    EXPECT_EQ(gr::granite_predicted_tokens(f.m(), &words, 100), 144);
    EXPECT_EQ(gr::granite_predicted_tokens(f.m(), &translate, 100), 48);
    // The huge count checks that the result is capped at the largest 32-bit value instead of
    // overflowing.
    EXPECT_EQ(gr::granite_predicted_tokens(f.m(), &words, int64_t{1} << 40), 2147483647);
}

TEST(GraniteSpeechResult, EachTaskLeavesItsResult) {
    ModelRecipe recipe;
    recipe.overrides["stt.capability.speaker_diarization"] = true;
    LoadedHeader f(recipe);
    ASSERT_NE(f.model, nullptr);
    const transcribe_run_params words = run_params(0, 3, 0), speakers = run_params(0, 0, 2), plain = run_params(0, 0, 0);

    transcribe_session::ResultSet r;
    // The raw text keeps the tags and the full text loses them. The segment ends at the last tag,
    // 820, and not at the duration of 1000.
    gr::finalize_granite_result(f.m(), &words, "hello [T:45] world [T:82]", 1000, r);
    EXPECT_EQ(r.raw_text, "hello [T:45] world [T:82]");
    EXPECT_EQ(r.full_text, "hello world");
    EXPECT_EQ(r.returned_timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD);
    EXPECT_EQ(r.words.size(), 2u);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].t1_ms, 820);

    transcribe_session::ResultSet s;
    gr::finalize_granite_result(f.m(), &speakers, "intro [Speaker 1]: hi [Speaker 2] there", 1000, s);
    EXPECT_EQ(s.full_text, "intro hi there");
    // Speaker turns carry no timestamps, so the kind stays 0. The untagged intro explains the
    // counts below: three segments but only two speaker entries.
    EXPECT_EQ(s.returned_timestamp_kind, 0);
    EXPECT_EQ(s.segments.size(), 3u);
    EXPECT_EQ(s.speaker_segments.size(), 2u);

    // Untagged text asked for word times is one word over the whole audio.
    transcribe_session::ResultSet u;
    gr::finalize_granite_result(f.m(), &words, "just text", 1500, u);
    EXPECT_EQ(u.returned_timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD);
    ASSERT_EQ(u.words.size(), 1u);
    EXPECT_EQ(u.words[0].t1_ms, 1500);

    // No speaker tags where turns were asked for, or a plain run: the text whole over the audio.
    for (const transcribe_run_params *p : {&speakers, &plain, static_cast<const transcribe_run_params *>(nullptr)}) {
        // The null in the list above is cast because a braced list in a range loop needs elements
        // of one type. Null parameters give the same result as a plain run.
        transcribe_session::ResultSet t;
        gr::finalize_granite_result(f.m(), p, "just text", 1500, t);
        EXPECT_EQ(t.full_text, "just text");
        EXPECT_EQ(t.raw_text, "just text");
        EXPECT_EQ(t.returned_timestamp_kind, 0);
        EXPECT_TRUE(t.words.empty());
        ASSERT_EQ(t.segments.size(), 1u);
        EXPECT_EQ(t.segments[0].text, "just text");
        EXPECT_EQ(t.segments[0].t0_ms, 0);
        EXPECT_EQ(t.segments[0].t1_ms, 1500);
    }

    // A model without the capability never splits turns; the session's own result takes the same fields.
    LoadedHeader plain_model(ModelRecipe{});
    // The request alone is not enough: the same parameters count as a diarize request only on the
    // model that has the capability.
    EXPECT_FALSE(gr::diarize_requested(plain_model.m(), &speakers));
    EXPECT_TRUE(gr::diarize_requested(f.m(), &speakers));
    SessionPtr session = new_session(plain_model.model.get());
    ASSERT_NE(session, nullptr);
    gr::finalize_granite_result(plain_model.m(), &speakers, "a [Speaker 1] b", 200, *session);
    // The speaker tag stays in the text because nothing was split; the unsupported request is
    // ignored here and the text is kept whole in one segment.
    EXPECT_EQ(session->full_text, "a [Speaker 1] b");
    EXPECT_TRUE(session->speaker_segments.empty());
    ASSERT_EQ(session->segments.size(), 1u);
}

} // namespace
} // namespace tolva::test::granite_speech
