// The cohere_v2 run and batch run through the engine's C interface, against the double-precision
// reference transcript, and the run configuration table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "arch/cohere_v2/chunker.h"
#include "arch/cohere_v2/run.h"
#include "core/loader.h"
#include "log_capture.h"
#include "run_fixture.h"
#include "child_process.h"
#include "protocol.h"
#include "temp_dir.h"

namespace tolva::test::cohere_v2 {


namespace {

namespace cv2 = transcribe::cohere_v2;

// In the prompts of these tests the third id follows the style (6 clean, 7 verbatim) and the
// fourth the language (5 for none given, 4 for de, 3 for en).
const std::vector<int32_t> kAutoCleanPrompt = {1, 2, 6, 5};

struct SessionFree {
    void operator()(transcribe_session *s) const { transcribe_session_free(s); }
};
using Session = std::unique_ptr<transcribe_session, SessionFree>;

// An `n_ctx` of 0 leaves the model's own cap in force. EXPECT is used because ASSERT cannot appear
// in a function that returns a value, so a failed open is reported here and the caller goes on.
Session open_session(const std::string &path, bool no_mmap = false, int n_ctx = 0, int kv_type = 0) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.no_mmap = no_mmap ? 1 : 0;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    transcribe_session *s = nullptr;
    EXPECT_EQ(transcribe_open(path.c_str(), &lp, &sp, &s), TRANSCRIBE_OK);
    return Session(s);
}

// The defaults match kAutoCleanPrompt: no language and the clean style. A test that passes other
// values needs another reference prompt.
transcribe_run_params params(int timestamps = TRANSCRIBE_TIMESTAMPS_NONE, const char *language = nullptr,
                             int style = TRANSCRIBE_STYLE_CLEAN) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.language = language;
    p.transcript_style = style;
    return p;
}

int run(transcribe_session *s, const std::vector<float> &x, const transcribe_run_params &p) {
    return transcribe_run(s, x.data(), static_cast<int>(x.size()), &p);
}

std::vector<transcribe_segment> segments(const transcribe_session *s) {
    std::vector<transcribe_segment> out;
    for (int i = 0; i < transcribe_n_segments(s); ++i) {
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        EXPECT_EQ(transcribe_get_segment(s, i, &seg), TRANSCRIBE_OK);
        out.push_back(seg);
    }
    return out;
}

// One model file is written for the whole suite and opened anew by the tests. `values_` receives
// the tensors as they were written, which lets the reference compute with the same weights as the
// engine. Tests must leave both unchanged, since later tests read them.
class RunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        path_ = dir_->file("run.gguf");
        values_ = new std::map<std::string, TensorValues>();
        ASSERT_TRUE(write_model(path_, run_model_recipe(kRunSeed, kRunEosScale), values_));
    }
    static void TearDownTestSuite() {
        delete values_;
        delete dir_;
    }
    // Each call uses a fresh session, so the text cannot depend on earlier audio. A run stopped by
    // the sequence cap still counts, because its partial text is what a longer run would join. The
    // returned string is built before the session is freed, so it outlives the session.
    static std::string text_of(const std::vector<float> &x, const transcribe_run_params &p = params()) {
        Session s = open_session(path_);
        const int st = run(s.get(), x, p);
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
        return transcribe_full_text(s.get());
    }

    static TempDir *dir_;
    static std::string path_;
    static std::map<std::string, TensorValues> *values_;
};

TempDir *RunTest::dir_ = nullptr;
std::string RunTest::path_;
std::map<std::string, TensorValues> *RunTest::values_ = nullptr;

// The reference decodes the run audio with clear margins and stops at end-of-text; every transcript
// check below leans on this.
TEST_F(RunTest, FixtureDecodesWithClearMargins) {
    const auto x = test_audio(kRunAudioSamples, 7);
    const ReferenceGreedy r = reference_transcript(path_, *values_, x, kAutoCleanPrompt, kRunMaxLength);
    EXPECT_TRUE(r.ended);
    EXPECT_GE(r.generated.size(), 9u) << "the step-8 logits need nine tokens";
    // The engine computes in lower precision than the reference. A gap above 1.0 between the two
    // best logits keeps small rounding differences from changing a greedy choice, so texts can be
    // compared exactly.
    EXPECT_GT(r.min_margin, 1.0);
    EXPECT_FALSE(decode_ids(path_, r.generated).empty());
}

// transcribe_open loads the fixture as an ASR model and the run gives the reference's greedy text.
TEST_F(RunTest, TranscriptEqualsTheReferenceTranscript) {
    const auto x = test_audio(kRunAudioSamples, 7);
    const ReferenceGreedy r = reference_transcript(path_, *values_, x, kAutoCleanPrompt, kRunMaxLength);
    const std::string want = decode_ids(path_, r.generated);
    Session s = open_session(path_);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(run(s.get(), x, params()), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), want);
    EXPECT_FALSE(transcribe_was_truncated(s.get()));
    // Timestamps none, as the worker asks: one segment without times and no words.
    const auto segs = segments(s.get());
    // ASSERT guards the indexing below: with no segment, segs[0] would be out of range.
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(std::string(segs[0].text), want);
    EXPECT_EQ(segs[0].t0_ms, 0);
    EXPECT_EQ(segs[0].t1_ms, 0);
    EXPECT_EQ(transcribe_n_words(s.get()), 0);
    transcribe_timings t;
    transcribe_timings_init(&t);
    ASSERT_EQ(transcribe_get_timings(s.get(), &t), TRANSCRIBE_OK);
    EXPECT_GT(t.encode_ms, 0.0f);
    EXPECT_GT(t.decode_ms, 0.0f);

    // Segment timestamps: one segment over the piece's frames (2 ms each).
    ASSERT_EQ(run(s.get(), x, params(TRANSCRIBE_TIMESTAMPS_SEGMENT)), TRANSCRIBE_OK);
    const auto timed = segments(s.get());
    ASSERT_EQ(timed.size(), 1u);
    EXPECT_EQ(timed[0].t0_ms, 0);
    // The end time comes from whole hops, so samples after the last full hop add nothing. It is
    // compared exactly, without a tolerance.
    EXPECT_EQ(timed[0].t1_ms, (kRunAudioSamples / Dims::hop) * 2);
    // The same run again reuses the session's caches and gives the same text.
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), want);
}

// Word timestamps: the aligner's words land in the piece's segment, in order and inside its times;
// when the alignment fails the text stays and the failure is logged.
TEST_F(RunTest, WordTimestampsFollowTheSegments) {
    const auto x = test_audio(kRunAudioSamples, 7);
    LogCapture log;
    Session s = open_session(path_);
    ASSERT_EQ(run(s.get(), x, params(TRANSCRIBE_TIMESTAMPS_WORD)), TRANSCRIBE_OK);
    const auto segs = segments(s.get());
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].first_word, 0);
    EXPECT_EQ(segs[0].n_words, transcribe_n_words(s.get()));
    // Starting at 0 also makes the first word's start non-negative. Later each word must begin at
    // or after the end of the one before, so words may touch but not overlap.
    int64_t last_end = 0;
    for (int i = 0; i < transcribe_n_words(s.get()); ++i) {
        transcribe_word w;
        transcribe_word_init(&w);
        ASSERT_EQ(transcribe_get_word(s.get(), i, &w), TRANSCRIBE_OK);
        EXPECT_GE(w.t0_ms, last_end);
        EXPECT_LE(w.t0_ms, w.t1_ms);
        EXPECT_LE(w.t1_ms, segs[0].t1_ms);
        last_end = w.t1_ms;
    }
    // No words is an accepted outcome only if the alignment failure was logged exactly once; a
    // silent loss of words fails the test.
    if (transcribe_n_words(s.get()) == 0) {
        EXPECT_EQ(log.count_containing("word alignment of piece 0 failed"), 1u);
    }
}

// A language of the model and the verbatim style change the prompt; the engine follows the reference
// for each prompt.
TEST_F(RunTest, PromptFollowsLanguageAndStyle) {
    const auto x = test_audio(kRunAudioSamples, 7);
    // Each row changes the third or fourth prompt id. The "en" row also shows that the default
    // style gives the same id, 6, as the clean style.
    struct Case {
        const char *language;
        int style;
        std::vector<int32_t> prompt;
    } cases[] = {
        {"de", TRANSCRIBE_STYLE_CLEAN, {1, 2, 6, 4}},
        {nullptr, TRANSCRIBE_STYLE_VERBATIM, {1, 2, 7, 5}},
        {"en", TRANSCRIBE_STYLE_DEFAULT, {1, 2, 6, 3}},
    };
    // All three prompts run in one session, so state left from one prompt would show up as a wrong
    // text for the next.
    Session s = open_session(path_);
    for (const auto &c : cases) {
        const ReferenceGreedy r = reference_transcript(path_, *values_, x, c.prompt, kRunMaxLength);
        const int st = run(s.get(), x, params(TRANSCRIBE_TIMESTAMPS_NONE, c.language, c.style));
        // These prompts need not reach end-of-text. If the reference hits the cap, the engine must
        // report truncation and still return the same partial text.
        ASSERT_EQ(st, r.ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.prompt[3];
        EXPECT_EQ(std::string(transcribe_full_text(s.get())), decode_ids(path_, r.generated)) << c.prompt[3];
    }
}

TEST_F(RunTest, MappedAndCopiedWeightsGiveTheSameText) {
    const auto x = test_audio(kRunAudioSamples, 7);
    Session mapped = open_session(path_, false);
    Session copied = open_session(path_, true);
    ASSERT_EQ(run(mapped.get(), x, params()), TRANSCRIBE_OK);
    ASSERT_EQ(run(copied.get(), x, params()), TRANSCRIBE_OK);
    // Without this check two empty transcripts would count as equal and the comparison would prove
    // nothing.
    EXPECT_FALSE(std::string(transcribe_full_text(mapped.get())).empty());
    EXPECT_EQ(std::string(transcribe_full_text(mapped.get())), std::string(transcribe_full_text(copied.get())));
}

TEST_F(RunTest, SequenceCapTruncatesWithText) {
    const auto x = test_audio(kRunAudioSamples, 7);
    const ReferenceGreedy r = reference_transcript(path_, *values_, x, kAutoCleanPrompt, kRunMaxLength);
    // Three tokens are needed so that a cut after two really comes before end-of-text. With only
    // two, the reference's next choice would be end-of-text itself.
    ASSERT_GE(r.generated.size(), 3u);
    LogCapture log;
    // A cap of prompt + 2: two tokens, the second never fed back.
    Session s = open_session(path_, false, static_cast<int>(kAutoCleanPrompt.size()) + 2);
    EXPECT_EQ(run(s.get(), x, params()), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(transcribe_was_truncated(s.get()));
    // A greedy choice depends only on the tokens before it, so the capped run must give the first
    // two tokens of the uncapped transcript. The prompt has 4 ids, hence the 6 in the warning.
    const std::vector<int32_t> two(r.generated.begin(), r.generated.begin() + 2);
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), decode_ids(path_, two));
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "cohere_v2: output truncated at the 6-token sequence cap before "
                                                  "end-of-text; transcript may be incomplete"));
    // A session cap above the model's has no effect.
    Session wide = open_session(path_, false, 4 * kRunMaxLength);
    EXPECT_EQ(run(wide.get(), x, params()), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_full_text(wide.get())), decode_ids(path_, r.generated));
}

// Long audio: the pieces of the chunker, each decoded on its own, joined with one blank (or none for a
// language written without spaces); segments follow the pieces' frames.
TEST_F(RunTest, LongAudioJoinsThePieceTexts) {
    const auto x = test_audio(20000, 11);
    // These values must agree with the splitting settings of the fixture model, because the spans
    // computed here are compared with the ones the run logs. The test calls the engine's own
    // splitter, so it checks how pieces are decoded and joined, not where the cuts ought to fall.
    const cv2::ChunkerParams cp{16000, 0.5f, 0.1f, kRunEnergyWindow};
    const auto spans = cv2::split_audio_chunks_energy(x.data(), x.size(), cp);
    // Three pieces give at least one with a neighbour on both sides, so the running time offset is
    // carried over more than one step.
    ASSERT_GE(spans.size(), 3u);
    std::vector<std::string> texts;
    for (const auto &c : spans) {
        // Spans are half-open: `end` is the first sample after the piece.
        const std::vector<float> piece(x.begin() + static_cast<long>(c.start), x.begin() + static_cast<long>(c.end));
        texts.push_back(text_of(piece));
    }
    std::string spaced, tight;
    for (const auto &t : texts) {
        // An empty piece adds neither text nor a blank. Texts "a", "" and "c" give "a c", not "a"
        // and "c" with two blanks between them.
        if (t.empty()) continue;
        spaced += (spaced.empty() ? "" : " ") + t;
        tight += t;
    }
    ASSERT_FALSE(spaced.empty());

    LogCapture log;
    Session s = open_session(path_);
    const int st = run(s.get(), x, params(TRANSCRIBE_TIMESTAMPS_SEGMENT));
    // One piece that reaches the cap makes the whole run report truncation, which is accepted here
    // because the expected texts were cut in the same way.
    ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), spaced);
    std::string list;
    // The log line lists the spans in order as " [start, end)", so this one check covers the
    // number of pieces and their exact bounds.
    for (const auto &c : spans) list += " [" + std::to_string(c.start) + ", " + std::to_string(c.end) + ")";
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, "cohere_v2: long form: 20000 samples -> " +
                                                      std::to_string(spans.size()) + " piece(s):" + list));
    const auto segs = segments(s.get());
    size_t k = 0;
    // `frames` advances for every piece but `k` only for pieces with text, so a silent piece
    // leaves a gap in time and no segment. With a hop of 32 samples, pieces of 7000 and 6500
    // samples have 218 and 203 whole frames, which gives 0 to 436 ms and 436 to 842 ms.
    int64_t frames = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        const int64_t n = static_cast<int64_t>((spans[i].end - spans[i].start) / Dims::hop);
        if (!texts[i].empty()) {
            ASSERT_LT(k, segs.size());
            EXPECT_EQ(std::string(segs[k].text), texts[i]);
            EXPECT_EQ(segs[k].t0_ms, frames * 2);
            EXPECT_EQ(segs[k].t1_ms, (frames + n) * 2);
            ++k;
        }
        frames += n;
    }
    // Together with the loop this proves that no segment exists beyond those of the non-empty
    // pieces.
    EXPECT_EQ(k, segs.size());

    const int st_ja = run(s.get(), x, params(TRANSCRIBE_TIMESTAMPS_NONE, "ja"));
    ASSERT_TRUE(st_ja == TRANSCRIBE_OK || st_ja == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st_ja;
    std::string tight_ja;
    // The pieces are decoded again with "ja" because the language can change the prompt and with
    // it the tokens; the texts gathered above would be the wrong expectation.
    for (const auto &c : spans) {
        const std::vector<float> piece(x.begin() + static_cast<long>(c.start), x.begin() + static_cast<long>(c.end));
        tight_ja += text_of(piece, params(TRANSCRIBE_TIMESTAMPS_NONE, "ja"));
    }
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), tight_ja);
}

// Tests the joining on its own, without a model: only the list of languages written without spaces
// is filled in.
TEST(JoinPieceTexts, SpacesFollowTheLanguage) {
    cv2::HParams hp;
    hp.no_space_languages = {"ja", "zh"};
    // Only the text is set in each piece, as the expected results depend on nothing else.
    auto pieces = [](std::vector<std::string> texts) {
        std::vector<cv2::PieceResult> out;
        for (auto &t : texts) {
            cv2::PieceResult p;
            p.text = t;
            out.push_back(p);
        }
        return out;
    };
    // A named language decides alone: the same two escaped texts are joined with a blank for "de",
    // although "auto" joins them directly. With "auto" the texts themselves decide, so "one" and
    // "two" still get a blank. The rows with empty texts show that these leave no double, leading
    // or lone blank.
    const struct {
        const char *language;
        std::vector<std::string> texts;
        const char *want;
    } cases[] = {
        {"en", {"a b", "", "c"}, "a b c"},
        {"ja", {"a", "b"}, "ab"},
        {"zh", {"\xE4\xB8\xAD", "\xE6\x96\x87"}, "\xE4\xB8\xAD\xE6\x96\x87"},
        {"auto", {"\xE4\xB8\xAD", "\xE6\x96\x87"}, "\xE4\xB8\xAD\xE6\x96\x87"},
        {"auto", {"one", "two"}, "one two"},
        {"de", {"\xE4\xB8\xAD", "\xE6\x96\x87"}, "\xE4\xB8\xAD \xE6\x96\x87"},
        {"en", {"", ""}, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cv2::join_piece_texts(hp, c.language, pieces(c.texts)), c.want) << c.language;
    }
}

TEST_F(RunTest, ShortPieces) {
    LogCapture log;
    Session s = open_session(path_);
    // A first piece below two hops fails the run and leaves no result.
    const auto tiny = test_audio(40, 3);
    // 40 samples hold one whole hop of 32, and two are needed. For a first piece this is an error,
    // while a later piece of that kind is skipped with a warning, as the second half of the test
    // shows.
    EXPECT_EQ(run(s.get(), tiny, params()), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "cohere_v2: audio too short (40 samples, need >= 64)"));
    EXPECT_EQ(transcribe_n_segments(s.get()), 0);

    // Long audio whose quietest window sits at the last candidate: the last piece is 33 samples and is
    // skipped; the first piece keeps its text.
    auto x = test_audio(kRunClipSamples + 1, 5);
    // One sample beyond the clip length forces a split, and silencing this window makes it the
    // quietest, so the cut falls at its start. What remains is 2 * kRunEnergyWindow + 1 samples:
    // with a window of 16 that is 33, one whole hop and so below the minimum of 64.
    const size_t quiet = kRunClipSamples - 2 * kRunEnergyWindow;
    for (size_t i = quiet; i < quiet + kRunEnergyWindow; ++i) x[i] = 0.0f;
    // The first piece ends where the silence begins, so the zeroed samples belong to the skipped
    // piece.
    const std::vector<float> first(x.begin(), x.begin() + static_cast<long>(quiet));
    const std::string want = text_of(first, params(TRANSCRIBE_TIMESTAMPS_SEGMENT));
    // The runs above have logged too, so the capture is emptied to tie the warning to the run that
    // follows.
    log.clear();
    const int st = run(s.get(), x, params(TRANSCRIBE_TIMESTAMPS_SEGMENT));
    EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "cohere_v2: skipping 33-sample long-form piece 1 (too short)"));
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), want);
    // A piece without text yields no segment, so the expected number depends on the text.
    EXPECT_EQ(transcribe_n_segments(s.get()), want.empty() ? 0 : 1);
}

// `user` points to a pair of calls so far and the call that shall abort. Only the call whose
// number equals the target returns true. A target of -1 is never reached, since the count starts
// at 0 and rises, which turns the callback into a plain counter.
bool abort_at(void *user) {
    auto *c = static_cast<std::pair<int, int> *>(user);
    return ++c->first == c->second;
}

// An abort before the second piece: status 13 with the first piece's text.
TEST_F(RunTest, AbortBetweenPiecesKeepsTheFinishedText) {
    auto x = test_audio(14000, 13);
    const cv2::ChunkerParams cp{16000, 0.5f, 0.1f, kRunEnergyWindow};
    const auto spans = cv2::split_audio_chunks_energy(x.data(), x.size(), cp);
    // Without a second piece there would be no poll between pieces to abort at.
    ASSERT_GE(spans.size(), 2u);
    const std::vector<float> first(x.begin(), x.begin() + static_cast<long>(spans[0].end));
    // The polls of the first piece alone: the run's own, the one before the piece and one per step.
    std::pair<int, int> counter{0, -1};
    Session s = open_session(path_);
    transcribe_set_abort_callback(s.get(), abort_at, &counter);
    run(s.get(), first, params());
    // The text is copied into a string because the next run in this session replaces the result.
    const std::string first_text = transcribe_full_text(s.get());
    ASSERT_FALSE(first_text.empty());
    // The callback keeps the address of `counter`, so assigning to it resets the count in place.
    // If the first piece alone took 12 polls, the target is 13, the first poll that the longer run
    // makes after finishing that piece.
    counter = {0, counter.first + 1};
    EXPECT_EQ(run(s.get(), x, params()), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), first_text);
}

// One row of the configuration table: the request, then the status, then the expected values. Rows
// are filled by position and may stop early, leaving the rest at the defaults below, so reordering
// or inserting a field shifts every row.
struct ConfigCase {
    const char *name;
    int timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    const char *language = nullptr;
    int style = TRANSCRIBE_STYLE_DEFAULT;
    int session_n_ctx = 0;
    int kv_type = 0;
    int status = TRANSCRIBE_OK;
    std::vector<int32_t> prompt;
    const char *want_language = "auto";
    // Requests of 1 and 4 both come out as 3, while 0 and 2 are kept as they are.
    int want_timestamps = 3;
    int want_n_ctx = kRunMaxLength;
    int want_kv_f16 = 0;
    const char *message = nullptr;
};

TEST_F(RunTest, RunConfiguration) {
    // Only the header is loaded, since building a run configuration needs the hyperparameters and
    // no weights.
    transcribe::Loader loader;
    transcribe_model_load_params lp{};
    lp.struct_size = sizeof(lp);
    transcribe_model *raw = nullptr;
    ASSERT_EQ(loader.open(path_.c_str()), 0);
    ASSERT_EQ(cv2::load_header(loader, &lp, &raw), 0);
    std::unique_ptr<cv2::CohereV2Model> m(static_cast<cv2::CohereV2Model *>(raw));
    // The vector is sized first and filled by index, so a new row needs a higher count here. A row
    // left unfilled would fail on its empty prompt.
    std::vector<ConfigCase> cases(12);
    cases[0] = {"defaults", 1, nullptr, 0, 0, 0, 0, {1, 2, 6, 5}};
    cases[1] = {"verbatim", 1, nullptr, TRANSCRIBE_STYLE_VERBATIM, 0, 0, 0, {1, 2, 7, 5}};
    cases[2] = {"language", 1, "de", TRANSCRIBE_STYLE_CLEAN, 0, 0, 0, {1, 2, 6, 4}, "de"};
    // In rows that expect an error the values after the status are placeholders, because the loop
    // goes on to the next row before comparing them.
    cases[3] = {"unknown language", 1, "fr", 0, 0, 0, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, {}, "", 3, 0, 0,
                "cohere_v2: unsupported language \"fr\""};
    // An empty language string is treated like a null one and gives the same prompt as the
    // defaults.
    cases[4] = {"empty language", 1, "", 0, 0, 0, 0, {1, 2, 6, 5}};
    cases[5] = {"no timestamps", 0, nullptr, 0, 0, 0, 0, {1, 2, 6, 5}, "auto", 0};
    cases[6] = {"segment timestamps", 2, nullptr, 0, 0, 0, 0, {1, 2, 6, 5}, "auto", 2};
    cases[7] = {"token timestamps", 4, nullptr, 0, 0, 0, 0, {1, 2, 6, 5}, "auto", 3};
    // The effective cap is the smaller of the session's and the model's: 10 stays 10 here, while
    // the 100 of the next row falls to kRunMaxLength. These two rows also show that `kv_type` 2
    // sets `kv_f16` and 1 does not.
    cases[8] = {"smaller session cap", 1, nullptr, 0, 10, 2, 0, {1, 2, 6, 5}, "auto", 3, 10, 1};
    cases[9] = {"larger session cap", 1, nullptr, 0, 100, 1, 0, {1, 2, 6, 5}, "auto", 3, kRunMaxLength, 0};
    // A cap of 4 is used up by the 4 prompt ids and is refused. The last row has a cap of 5, which
    // leaves room for one generated token and is the smallest one accepted with this prompt.
    cases[10] = {"cap equal to the prompt", 1, nullptr, 0, 4, 0, TRANSCRIBE_ERR_INVALID_ARG, {}, "", 3, 0, 0,
                 "cohere_v2: n_ctx 4 leaves no room for the 4-token prompt"};
    cases[11] = {"cap one above the prompt", 1, nullptr, 0, 5, 0, 0, {1, 2, 6, 5}, "auto", 3, 5};
    for (const auto &c : cases) {
        // A new session for each row keeps its cap and cache type from reaching the next one.
        cv2::CohereV2Session s;
        s.model = m.get();
        s.n_ctx = c.session_n_ctx;
        s.kv_type = c.kv_type;
        transcribe_run_params p = params(c.timestamps, c.language, c.style);
        cv2::RunConfig cfg;
        LogCapture log;
        ASSERT_EQ(cv2::make_run_config(s, *m, &p, cfg), c.status) << c.name;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.name;
        }
        // The result is compared only after success; a failed call promises nothing about `cfg`.
        if (c.status != 0) continue;
        EXPECT_EQ(cfg.prompt_ids, c.prompt) << c.name;
        EXPECT_EQ(cfg.language, c.want_language) << c.name;
        EXPECT_EQ(cfg.timestamps, c.want_timestamps) << c.name;
        EXPECT_EQ(cfg.n_ctx, c.want_n_ctx) << c.name;
        EXPECT_EQ(cfg.kv_f16, c.want_kv_f16) << c.name;
        EXPECT_EQ(cfg.dump_level, 0) << c.name;
    }
    cv2::CohereV2Session s;
    s.model = m.get();
    cv2::RunConfig cfg;
    // Null run parameters are valid and act like the defaults row.
    ASSERT_EQ(cv2::make_run_config(s, *m, nullptr, cfg), 0);
    EXPECT_EQ(cfg.prompt_ids, (std::vector<int32_t>{1, 2, 6, 5})) << "no parameters: the default style";
    EXPECT_EQ(cfg.timestamps, 3);

    // A model without a verbatim style refuses a verbatim run.
    m->hp.transcript_styles = {"clean"};
    // The ids belong to the style names by position, so both lists are cut to one entry together.
    // This alters the model that all rows above share and therefore has to come after them.
    m->hp.transcript_style_token_ids = {6};
    LogCapture log;
    transcribe_run_params p = params(1, nullptr, TRANSCRIBE_STYLE_VERBATIM);
    EXPECT_EQ(cv2::make_run_config(s, *m, &p, cfg), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "cohere_v2: transcript style \"verbatim\" is not in the model's prompt"));
}



// The worker program loads the fixture and answers the line protocol with the reference transcript; a
// language the model lacks is retried without one.
TEST_F(RunTest, WorkerTranscribesEndToEnd) {
    const auto x = test_audio(kRunAudioSamples, 7);
    const ReferenceGreedy clean = reference_transcript(path_, *values_, x, kAutoCleanPrompt, kRunMaxLength);
    // This prompt changes both style and language, matching the second load command, which sets
    // "verbatim" and "de".
    const ReferenceGreedy verbatim = reference_transcript(path_, *values_, x, {1, 2, 7, 4}, kRunMaxLength);
    ASSERT_TRUE(clean.ended);
    ASSERT_TRUE(verbatim.ended);
    const std::string want_clean = decode_ids(path_, clean.generated);
    const std::string want_verbatim = decode_ids(path_, verbatim.generated);
    // An empty text could not show that the worker returned a real transcript.
    ASSERT_FALSE(want_clean.empty());

    // Seven commands go in at once: three pairs of load and transcribe, then quit. Each load
    // replaces the settings of the one before, so the third pair, which names no mode, must be
    // back at the clean style.
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path_ + "\"}\n" + transcribe_line(x) +
                              "{\"cmd\":\"load\",\"model\":\"" + path_ + "\",\"mode\":\"verbatim\",\"language\":\"de\"}\n" +
                              transcribe_line(x) + "{\"cmd\":\"load\",\"model\":\"" + path_ +
                              "\",\"language\":\"fr\"}\n" + transcribe_line(x) + "{\"cmd\":\"quit\"}\n";
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, kFewThreads, 300);
    // One reply is expected for each command, in order. Loading with "fr" still answers ok, and
    // the transcript that follows equals the clean one without a language.
    const std::string want = worker::reply_ok() + "\n" + worker::reply_text(want_clean) + "\n" + worker::reply_ok() +
                             "\n" + worker::reply_text(want_verbatim) + "\n" + worker::reply_ok() + "\n" +
                             worker::reply_text(want_clean) + "\n" + worker::reply_ok() + "\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.exit_status, 0);
    // The retry for the missing language must stay silent on the error stream as well.
    EXPECT_EQ(r.err, "");
}

// Blocks of a batch: three short ones of different lengths, a missing one and a long one whose
// second piece is too short to encode.
struct BatchInput {
    std::vector<std::vector<float>> audio;
    // These pointers borrow the buffers of `audio`, so `audio` must not change once they are
    // taken. A copy of the struct would still point into the original's buffers.
    std::vector<const float *> samples;
    std::vector<int> counts;

    BatchInput() {
        audio.push_back(test_audio(kRunAudioSamples, 7));
        audio.push_back(test_audio(3000, 9));
        // This empty entry becomes a null pointer with a count of 0, which stands for the missing
        // block.
        audio.push_back({});
        audio.push_back(test_audio(5000, 4));
        auto lng = test_audio(kRunClipSamples + 1, 5);
        // The same silence as in ShortPieces puts the cut near the end, so the block takes the
        // long path but only its first piece has anything to decode.
        const size_t quiet = kRunClipSamples - 2 * kRunEnergyWindow;
        for (size_t i = quiet; i < quiet + kRunEnergyWindow; ++i) lng[i] = 0.0f;
        audio.push_back(lng);
        for (const auto &a : audio) {
            samples.push_back(a.empty() ? nullptr : a.data());
            counts.push_back(static_cast<int>(a.size()));
        }
    }
    int run(transcribe_session *s, const transcribe_run_params &p) {
        return transcribe_run_batch(s, samples.data(), counts.data(), static_cast<int>(counts.size()), &p);
    }
};

// Short blocks are decoded together, the long one alone; each record equals the single run of its block.
TEST_F(RunTest, BatchEqualsSingleRuns) {
    BatchInput in;
    Session s = open_session(path_);
    const transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_SEGMENT);
    // A missing block does not fail the batch: the call returns OK and the error appears only in
    // that block's record.
    ASSERT_EQ(in.run(s.get(), p), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_batch_n_results(s.get()), 5);
    for (int i = 0; i < 5; ++i) {
        if (in.audio[static_cast<size_t>(i)].empty()) {
            EXPECT_EQ(transcribe_batch_status(s.get(), i), TRANSCRIBE_ERR_INVALID_ARG);
            continue;
        }
        // Every block is compared with a run in its own session, so neither batch neighbours nor
        // earlier blocks can influence the expected result.
        Session single = open_session(path_);
        const int st = run(single.get(), in.audio[static_cast<size_t>(i)], p);
        EXPECT_EQ(transcribe_batch_status(s.get(), i), st) << "block " << i;
        EXPECT_EQ(std::string(transcribe_batch_full_text(s.get(), i)), std::string(transcribe_full_text(single.get())))
            << "block " << i;
        const auto want = segments(single.get());
        // The counts must agree before the loop reads batch segments by the indices of the single
        // run.
        ASSERT_EQ(transcribe_batch_n_segments(s.get(), i), static_cast<int>(want.size())) << "block " << i;
        for (size_t j = 0; j < want.size(); ++j) {
            transcribe_segment seg;
            transcribe_segment_init(&seg);
            ASSERT_EQ(transcribe_batch_get_segment(s.get(), i, static_cast<int>(j), &seg), TRANSCRIBE_OK);
            EXPECT_EQ(std::string(seg.text), std::string(want[j].text));
            EXPECT_EQ(seg.t0_ms, want[j].t0_ms);
            EXPECT_EQ(seg.t1_ms, want[j].t1_ms);
        }
    }
    // At least one short block other than the first must have text, or the comparisons could all
    // be between empty strings.
    EXPECT_FALSE(std::string(transcribe_batch_full_text(s.get(), 1)).empty());
    // The current result mirrors the first record.
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), std::string(transcribe_batch_full_text(s.get(), 0)));
}

// An abort before the long block: the short records are published, the rest marked aborted.
TEST_F(RunTest, BatchAbortBeforeTheLongBlock) {
    BatchInput in;
    const transcribe_run_params p = params();
    // With the target -1 the first two runs only count polls; the third one aborts.
    std::pair<int, int> counter{0, -1};
    Session s = open_session(path_);
    transcribe_set_abort_callback(s.get(), abort_at, &counter);
    ASSERT_EQ(in.run(s.get(), p), TRANSCRIBE_OK);
    const int all_polls = counter.first;
    std::vector<std::string> texts;
    // The texts of the complete batch are kept as copies, because the next calls in this session
    // overwrite the records.
    for (int i = 0; i < 4; ++i) texts.push_back(transcribe_batch_full_text(s.get(), i));
    counter = {0, -1};
    run(s.get(), in.audio[4], p);
    const int long_polls = counter.first; // its run's own poll stands for the batch's poll before the block

    // The long block is decoded last, so its polls end the sequence. With 40 polls in all and 12
    // for the long block, numbers 29 to 40 are its own, and 40 - 12 + 1 = 29 aborts at the first
    // of them, before any of its decoding.
    counter = {0, all_polls - long_polls + 1};
    EXPECT_EQ(in.run(s.get(), p), TRANSCRIBE_ERR_ABORTED);
    ASSERT_EQ(transcribe_batch_n_results(s.get()), 5);
    for (int i = 0; i < 4; ++i) {
        // Block 2 keeps its own error: only a block that had not been handled yet is marked
        // aborted.
        EXPECT_EQ(transcribe_batch_status(s.get(), i), i == 2 ? TRANSCRIBE_ERR_INVALID_ARG : TRANSCRIBE_OK) << i;
        EXPECT_EQ(std::string(transcribe_batch_full_text(s.get(), i)), texts[static_cast<size_t>(i)]) << i;
    }
    EXPECT_EQ(transcribe_batch_status(s.get(), 4), TRANSCRIBE_ERR_ABORTED);
    EXPECT_FALSE(texts[0].empty());
}

// A file that cannot be opened gives an empty vector, which the callers' size checks then report.
// Bytes left over after the last whole float are ignored.
std::vector<float> read_f32(const std::string &path) {
    std::vector<float> v;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return v;
    float x;
    while (std::fread(&x, sizeof x, 1, f) == 1) v.push_back(x);
    std::fclose(f);
    return v;
}

// With dumps on, the run writes the teacher-forced logits of prompt and transcript; they match the
// reference and, at the ninth generated position, the logits of the eighth decoding step.
TEST_F(RunTest, TeacherForcedDumpEqualsStepLogits) {
    const auto x = test_audio(kRunAudioSamples, 7);
    const ReferenceGreedy r = reference_transcript(path_, *values_, x, kAutoCleanPrompt, kRunMaxLength);
    ASSERT_TRUE(r.ended);
    ASSERT_GE(r.generated.size(), 9u);
    TempDir dumps;
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path_ + "\"}\n" + transcribe_line(x);
    // The dump settings are passed as environment variables of a child process, so they do not
    // affect the other tests in this one.
    const auto p = run_process(TOLVA_WORKER_PATH, {}, input,
                               {{"TRANSCRIBE_DUMP_DIR", dumps.path().string()},
                                {"TRANSCRIBE_COHERE_V2_DUMP_LEVEL", "full"},
                                kFewThreads[0],
                                kFewThreads[1]},
                               300);
    // The transcript is checked first, because the dumped logits belong to the tokens the worker
    // chose. Only if these equal the reference's can the two be compared position by position.
    ASSERT_EQ(p.out, worker::reply_ok() + "\n" + worker::reply_text(decode_ids(path_, r.generated)) + "\n");

    // The sequence holds the prompt and the generated tokens without end-of-text, so the reference
    // gives one column of logits for each of them.
    std::vector<int32_t> seq = kAutoCleanPrompt;
    seq.insert(seq.end(), r.generated.begin(), r.generated.end());
    const Mat ref = reference_decoder(*values_, reference_audio_memory(path_, *values_, x), seq);
    const auto forced = read_f32(dumps.file("dec.forced.logits_raw.f32"));
    std::string listing;
    for (const auto &e : std::filesystem::directory_iterator(dumps.path())) listing += e.path().filename().string() + " ";
    // Both sides store all vocabulary values of one token before those of the next, so equal sizes
    // allow a plain comparison by index. The file list and the worker's error output help to find
    // a missing dump.
    ASSERT_EQ(forced.size(), ref.v.size()) << listing << p.err;
    double worst = 0.0;
    for (size_t i = 0; i < forced.size(); ++i) worst = std::max(worst, std::fabs(forced[i] - ref.v[i]));
    EXPECT_LT(worst, 1e-3);

    const auto gen8 = read_f32(dumps.file("dec.logits_raw.gen8.f32"));
    ASSERT_EQ(gen8.size(), static_cast<size_t>(ref.rows));
    // The logits at a position choose the token after it. Prompt ids take positions 0 to 3, so the
    // eighth generated token sits at 4 + 7 = 11, and its logits choose the ninth, which is the
    // choice dumped as gen8.
    const size_t row = kAutoCleanPrompt.size() + 7;
    double step_gap = 0.0;
    for (size_t v = 0; v < gen8.size(); ++v) {
        step_gap = std::max(step_gap, static_cast<double>(std::fabs(gen8[v] - forced[row * gen8.size() + v])));
    }
    // Both sides come from the engine, once step by step and once over the whole sequence, so the
    // limit is tighter than the 1e-3 allowed against the double-precision reference.
    EXPECT_LT(step_gap, 1e-4);
}

} // namespace
} // namespace tolva::test::cohere_v2
