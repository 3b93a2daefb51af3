// The sensevoice runs: the prefix rows a run's parameters choose, greedy CTC and the tagged transcript
// (tables over synthetic log-probabilities), the run through the engine's C interface against the
// reference, long and short audio, the worker, batches (batched equals single), and the fuzz seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "arch/sensevoice/model.h"
#include "child_process.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "protocol.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::sensevoice {
namespace {

namespace sv = transcribe::sensevoice;

// The fixture written to a scratch folder, with the values the reference reads.
struct FixtureFile {
    // Must stay ahead of path, whose initialiser calls dir.file().
    TempDir dir;
    std::string path = dir.file("m.gguf");
    std::map<std::string, TensorValues> values;
    ModelRecipe recipe;
    ModelPtr header; // the vocabulary, for expected texts

    // EXPECT rather than ASSERT, since gtest's fatal macros cannot be used in a constructor. The
    // header-only load is enough for the vocabulary and sizes, and spares the weights.
    FixtureFile() {
        EXPECT_TRUE(write_model(path, recipe, &values));
        EXPECT_EQ(load_model(path, header, true), TRANSCRIBE_OK);
    }
    const sv::SenseVoiceModel &m() const { return static_cast<const sv::SenseVoiceModel &>(*header); }
    // The reference's greedy ids of the clip and the text without control tokens.
    std::string reference_text(const std::vector<float> &clip, double *margin = nullptr) const {
        // Leaves the prefix at its default, auto with ITN, which are the rows a run with default
        // parameters chooses. The text is therefore comparable only with such runs.
        const Greedy g = reference_greedy(reference_encoder(values, recipe.dims, clip).at("ctc.log_probs"));
        if (margin != nullptr) *margin = g.min_margin;
        std::vector<int32_t> kept;
        // Control tokens are dropped by id before decoding, as the engine's plain text does; the
        // raw text keeps them.
        for (int32_t id : g.ids)
            if (!m().vocab.is_control(id)) kept.push_back(id);
        std::string text = m().vocab.decode(kept.data(), static_cast<int64_t>(kept.size()));
        return !text.empty() && text[0] == ' ' ? text.substr(1) : text;
    }
};

transcribe_run_params defaults() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return p;
}

TEST(SenseVoiceRun, PrefixRowsOfTheRunParameters) {
    // Rows are set by hand, each one different, so a lookup that mixes up two languages cannot
    // pass by accident.
    sv::SenseVoiceHParams hp;
    hp.lang_auto = 0, hp.lang_zh = 3, hp.lang_en = 4, hp.lang_yue = 7, hp.lang_ja = 11, hp.lang_ko = 12;
    hp.lang_nospeech = 13, hp.withitn = 14, hp.woitn = 15;
    const struct {
        const char *language;
        int row;
    } languages[] = {{nullptr, 0}, {"", 0},  {"auto", 0}, {"zh", 3},  {"en", 4},        {"yue", 7},
                     {"ja", 11},   {"ko", 12}, {"EN", 0},  {"fr", 0}, {"nospeech", 13}, {"en ", 0}};
    // Codes match exactly: a different case, a trailing space or an unknown code falls back to the
    // auto row, just like null and the empty string.
    for (const auto &l : languages) EXPECT_EQ(sv::resolve_lid_idx(hp, l.language), l.row) << (l.language ? l.language : "none");
    // Only an explicit OFF picks the row without ITN; DEFAULT behaves as ON.
    EXPECT_EQ(sv::resolve_textnorm_idx(hp, TRANSCRIBE_SWITCH_OFF), 15);
    EXPECT_EQ(sv::resolve_textnorm_idx(hp, TRANSCRIBE_SWITCH_DEFAULT), 14);
    EXPECT_EQ(sv::resolve_textnorm_idx(hp, TRANSCRIBE_SWITCH_ON), 14);
}

// Log-probability rows whose argmax is the given id (-1: a tie of ids 16 and 17).
std::vector<float> rows_of(const std::vector<int> &argmax, int V) {
    // The rows are not normalised, which does no harm because greedy decoding only compares values
    // within a row.
    std::vector<float> lp(argmax.size() * static_cast<size_t>(V), -5.0f);
    for (size_t t = 0; t < argmax.size(); ++t) {
        if (argmax[t] < 0) {
            lp[t * V + 16] = lp[t * V + 17] = -0.5f;
        } else {
            lp[t * V + static_cast<size_t>(argmax[t])] = -0.1f;
        }
    }
    return lp;
}

// Feeds made-up rows straight to decode_and_populate, so the collapsing, the texts and the
// language detection are tested without a graph run.
TEST(SenseVoiceRun, GreedyCtcAndTheTaggedTranscript) {
    FixtureFile f;
    SessionPtr session = new_session(f.header.get());
    ASSERT_NE(session, nullptr);
    auto &s = static_cast<sv::SenseVoiceSession &>(*session);
    auto &m = static_cast<sv::SenseVoiceModel &>(*f.header);
    const int V = m.hp.vocab_size;
    const int en = piece_id("<|en|>"), happy = piece_id("<|HAPPY|>"), speech = piece_id("<|Speech|>");
    const int nospeech = piece_id("<|nospeech|>"), untyped = piece_id("<|Untyped|>");
    // The three escaped bytes are U+2581, the SentencePiece word mark, which decodes to a space.
    // The literal for cat is split because a C++ hex escape takes in every hex digit that follows,
    // and c is one. "mat" has no mark, so it joins the word before it.
    const int the = piece_id("\xE2\x96\x81the"), cat = piece_id("\xE2\x96\x81" "cat"), mat = piece_id("mat");
    // In the first case the rows 0, en, en, happy, 0, the, the, cat, 0, cat, mat, mat collapse to
    // en, happy, the, cat, cat, mat: the blank between the two cats keeps both. The raw text
    // decodes all of these ids, and keeps a leading space that the plain text loses. A language is
    // detected only when none was fixed by the caller and the first token is a language tag.
    const struct {
        const char *name;
        std::vector<int> rows;
        const char *language;
        bool keep_special;
        std::vector<int> ids;
        std::string text, raw, detected;
    } cases[] = {
        {"collapse over every row", {0, en, en, happy, 0, the, the, cat, 0, cat, mat, mat}, "auto", false,
         {en, happy, the, cat, cat, mat}, "the cat catmat", "<|en|><|HAPPY|> the cat catmat", "en"},
        {"no detection for a given language", {en, the}, "zh", false, {en, the}, "the", "<|en|> the", ""},
        {"detection with no language", {en, speech, cat}, nullptr, false, {en, speech, cat}, "cat",
         "<|en|><|Speech|> cat", "en"},
        {"no-speech tag detects nothing", {nospeech, the}, "", false, {nospeech, the}, "the", "<|nospeech|> the", ""},
        {"untyped tag stays in the text", {untyped, the}, "auto", false, {untyped, the}, "<|Untyped|> the",
         "<|Untyped|> the", ""},
        {"special tokens kept", {en, happy, 0, the}, "auto", true, {en, happy, the}, "<|en|><|HAPPY|> the",
         "<|en|><|HAPPY|> the", "en"},
        {"a later equal value does not win", {-1, -1, 0, -1}, "auto", false, {16, 16}, "the the", " the the", ""},
        {"a tag after the first token detects nothing", {the, en}, "auto", false, {the, en}, "the", " the<|en|>", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one session, so the previous case's tokens and segment must go first.
        s.clear_result();
        transcribe_run_params p = defaults();
        p.keep_special_tokens = c.keep_special ? 1 : 0;
        const std::vector<float> lp = rows_of(c.rows, V);
        // The last argument is the clip's sample count. The segment's end time comes from it and
        // not from the number of rows, so every case ends at the same time.
        sv::decode_and_populate(&s, &m, &p, lp.data(), static_cast<int>(c.rows.size()), V, c.language, 16008);
        EXPECT_EQ(s.ids, std::vector<int32_t>(c.ids.begin(), c.ids.end()));
        EXPECT_EQ(s.full_text, c.text);
        EXPECT_EQ(s.raw_text, c.raw);
        EXPECT_EQ(s.detected_language, c.detected);
        // One token entry per emitted id, control tokens included, even where the plain text
        // leaves them out.
        ASSERT_EQ(s.tokens.size(), c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(s.tokens[i].id, c.ids[i]);
            EXPECT_EQ(s.tokens[i].text, m.vocab.decode(&s.tokens[i].id, 1));
            // No token is tied to a word, as the model gives no word timing.
            EXPECT_EQ(s.tokens[i].word, -1);
        }
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].text, c.text);
        EXPECT_EQ(s.segments[0].t1_ms, 1001); // 1000.5 ms rounds away from zero
        EXPECT_EQ(s.segments[0].n_tokens, static_cast<int32_t>(c.ids.size()));
        EXPECT_TRUE(s.has_result);
    }
    // Blanks only: no tokens, no segment, no text.
    s.clear_result();
    // Null run parameters are passed here as well, so decode_and_populate has to cope without
    // them.
    const std::vector<float> blanks = rows_of({0, 0, 0}, V);
    sv::decode_and_populate(&s, &m, nullptr, blanks.data(), 3, V, "auto", 4800);
    EXPECT_TRUE(s.ids.empty());
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.segments.empty());
    EXPECT_EQ(s.full_text, "");
    EXPECT_FALSE(s.has_result);
}

using Session = CSession;

// The -1 values mark what was never filled in; end_ms keeps it unless the run left exactly one
// segment.
struct Outcome {
    int status = -1;
    std::string text, raw, language;
    int64_t end_ms = -1;
};

// Copies every text out of the session at once, so an Outcome stays valid after the session's next
// run. A null text becomes an empty string, which means a test cannot tell the two apart.
Outcome run(transcribe_session *s, const std::vector<float> &x, transcribe_run_params p = defaults()) {
    Outcome o;
    o.status = transcribe_run(s, x.data(), static_cast<int>(x.size()), &p);
    o.text = transcribe_full_text(s) ? transcribe_full_text(s) : "";
    o.raw = transcribe_raw_text(s) ? transcribe_raw_text(s) : "";
    o.language = transcribe_detected_language(s) ? transcribe_detected_language(s) : "";
    transcribe_segment seg;
    // The struct has to be initialised before the engine is asked to fill it.
    transcribe_segment_init(&seg);
    if (transcribe_n_segments(s) == 1 && transcribe_get_segment(s, 0, &seg) == TRANSCRIBE_OK) o.end_ms = seg.t1_ms;
    return o;
}

TEST(SenseVoiceRun, TheCInterfaceGivesTheReferenceText) {
    FixtureFile f;
    const std::vector<float> clip = noisy_sine(12345, 3);
    double margin = 0;
    const std::string want = f.reference_text(clip, &margin);
    // The engine works in single precision and the reference in double. If the best two ids of
    // some row were closer than this, rounding alone could change the text, so the test first
    // makes sure that the clip is clear-cut.
    ASSERT_GT(margin, 1e-3);
    // Two empty texts would compare equal and prove nothing.
    ASSERT_FALSE(want.empty());
    Session s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    const Outcome o = run(s.get(), clip);
    EXPECT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, want);
    EXPECT_EQ(o.end_ms, 772); // 771.5625 ms
}

TEST(SenseVoiceRun, LongShortAndRefusedRuns) {
    FixtureFile f;
    Session s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    {
        LogCapture log;
        // 45 * 16000 = 720000 samples. The limit is advice only: the run warns once and still
        // succeeds.
        const Outcome o = run(s.get(), noisy_sine(45 * 16000, 5));
        EXPECT_EQ(o.status, TRANSCRIBE_OK);
        EXPECT_EQ(log.count_containing("sensevoice run: audio is 45.0 s, beyond the ~30 s window this model was "
                                       "trained on; accuracy may degrade and memory use grows quadratically. Split "
                                       "long audio into <=30 s segments (e.g. with VAD). See "
                                       "transcribe_capabilities.max_audio_ms."),
                  1u);
        transcribe_capabilities caps;
        transcribe_capabilities_init(&caps);
        ASSERT_EQ(transcribe_model_get_capabilities(transcribe_get_model(s.get()), &caps), TRANSCRIBE_OK);
        EXPECT_EQ(caps.max_audio_ms, 30000);
    }
    {
        LogCapture log;
        // 160 samples are less than one 400-sample window, so there is no frame to encode and the
        // run is refused with an error in the log.
        EXPECT_EQ(run(s.get(), noisy_sine(160, 5)).status, TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                                 "sensevoice run: input too short for kaldi fbank (n_samples=160 \xE2\x86\x92 T_lfr=0)"));
    }
    transcribe_run_params p = defaults();
    // The model offers no timestamps at all, so a request for word times is refused rather than
    // ignored.
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    EXPECT_EQ(run(s.get(), noisy_sine(3200, 5), p).status, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
    p = defaults();
    // The same session has just refused two runs; this one shows that a refusal leaves it usable.
    p.language = "auto";
    EXPECT_EQ(run(s.get(), noisy_sine(3200, 5), p).status, TRANSCRIBE_OK);
    // The callback stays installed on the session and stops every later run, so this step has to
    // be the last.
    transcribe_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
    EXPECT_EQ(run(s.get(), noisy_sine(3200, 5)).status, TRANSCRIBE_ERR_ABORTED);
}

TEST(SenseVoiceRun, WorkerTranscribesEndToEnd) {
    FixtureFile f;
    const std::vector<float> clip = noisy_sine(12345, 3);
    const std::string want = f.reference_text(clip);
    // Built with an explicit length because the raw float bytes contain zeros, which would end a C
    // string early.
    const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
    // Each command is a line of JSON, while the samples follow theirs as raw bytes with no newline
    // after them. The sample count is what tells the worker where the next command begins: 12345 *
    // 4 = 49380 bytes on.
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + f.path +
                              "\",\"language\":\"auto\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(clip.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    // The math libraries are held to one thread each in the child process.
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    // One reply per command, in order: the load, the text, the quit. Matching the whole output
    // also catches stray lines, and stderr must stay empty.
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(want) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

struct BatchOutcome {
    int status = -1;
    std::vector<int> statuses;
    std::vector<std::string> texts, raws; // raw: every id, tags included
};

// Runs the clips as one batch and collects what the session reports for each. The pointers refer
// to the caller's clips, which must live through the call. An empty clip is passed as a null
// pointer with a count of 0.
BatchOutcome run_batch(transcribe_session *s, const std::vector<std::vector<float>> &clips) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto &c : clips) {
        ptrs.push_back(c.empty() ? nullptr : c.data());
        counts.push_back(static_cast<int>(c.size()));
    }
    transcribe_run_params p = defaults();
    BatchOutcome o;
    o.status = transcribe_run_batch(s, ptrs.data(), counts.data(), static_cast<int>(clips.size()), &p);
    // Loops over the number of results the session reports, not the number of clips, so a batch
    // that lost entries gives shorter vectors and fails the comparison.
    for (int i = 0; i < transcribe_batch_n_results(s); ++i) {
        o.statuses.push_back(transcribe_batch_status(s, i));
        const char *t = transcribe_batch_full_text(s, i);
        o.texts.push_back(t ? t : "");
        const char *r = transcribe_batch_raw_text(s, i);
        o.raws.push_back(r ? r : "");
    }
    return o;
}

TEST(SenseVoiceBatch, BatchesEqualTheirSingleRuns) {
    FixtureFile f;
    // The expected texts come from a session of their own, so what s holds at the end was left by
    // batches alone.
    Session single = open_c_session(f.path);
    Session s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    const auto &session = static_cast<const sv::SenseVoiceSession &>(*s);
    const int V = f.m().hp.vocab_size;
    // Stacked frames of n samples: 25 ms windows every 10 ms, three to a stacked frame.
    const auto frames = [](size_t n) { return ((n - 400) / 160 + 1 + 2) / 3; };
    // Unequal lengths force padding and masks; equal lengths take the path without them.
    const struct {
        const char *name;
        std::vector<size_t> lengths;
    } cases[] = {{"2 s and 5 s, masked", {32000, 80000}}, {"two of 3 s, unmasked", {48000, 48000}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> clips;
        std::vector<std::string> want;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            clips.push_back(noisy_sine(c.lengths[i], 40 + static_cast<uint32_t>(i)));
            const Outcome o = run(single.get(), clips.back());
            ASSERT_EQ(o.status, TRANSCRIBE_OK);
            ASSERT_FALSE(o.raw.empty()); // ids to compare
            // The raw text is compared because it shows every emitted id, tags included, where the
            // plain text could hide a difference.
            want.push_back(o.raw);
        }
        const BatchOutcome b = run_batch(s.get(), clips);
        EXPECT_EQ(b.status, TRANSCRIBE_OK);
        EXPECT_EQ(b.statuses, std::vector<int>(clips.size(), TRANSCRIBE_OK));
        EXPECT_EQ(b.raws, want);
        // One graph: the session holds every utterance's rows, padded to the longest.
        const size_t t_max = frames(*std::max_element(c.lengths.begin(), c.lengths.end()));
        // Equal texts alone would not show that the clips shared a graph; this size does. For 2 s
        // and 5 s the longer clip has (497 + 1 + 2) / 3 = 166 frames, so the session holds 2 * 170
        // * V values.
        EXPECT_EQ(session.log_probs.size(), clips.size() * (t_max + 4) * static_cast<size_t>(V));
    }
}

TEST(SenseVoiceBatch, AnEmptyEntryRunsTheBatchSerially) {
    FixtureFile f;
    Session single = open_c_session(f.path);
    Session s = open_c_session(f.path);
    // Two usable clips, one empty and one of 100 samples, too short for a single 400-sample
    // window.
    const std::vector<std::vector<float>> clips = {noisy_sine(16000, 1), {}, noisy_sine(8000, 2), noisy_sine(100, 3)};
    const BatchOutcome b = run_batch(s.get(), clips);
    // The batch as a whole succeeds although two entries are refused, so a caller has to look at
    // the status of each entry.
    EXPECT_EQ(b.status, TRANSCRIBE_OK);
    EXPECT_EQ(b.statuses, (std::vector<int>{TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARG, TRANSCRIBE_OK,
                                            TRANSCRIBE_ERR_INVALID_ARG}));
    // texts and raws grow together in run_batch, so this check also guards the indexing of raws
    // below.
    ASSERT_EQ(b.texts.size(), 4u);
    EXPECT_EQ(b.raws[0], run(single.get(), clips[0]).raw);
    EXPECT_EQ(b.raws[1], "");
    // The clip after the empty one still gets its full result.
    EXPECT_EQ(b.raws[2], run(single.get(), clips[2]).raw);
    EXPECT_FALSE(b.raws[0].empty());
}

TEST(SenseVoiceBatch, AnAbortDuringTheDecodeKeepsWhatWasDecoded) {
    FixtureFile f;
    Session single = open_c_session(f.path);
    Session s = open_c_session(f.path);
    const std::vector<std::vector<float>> clips = {noisy_sine(16000, 1), noisy_sine(24000, 2), noisy_sine(8000, 3)};
    // The callback is a plain function pointer and cannot capture, so the counter travels as its
    // user data and has to outlive the batch run.
    int polls = 0;
    // The decode polls once per utterance: the second poll stops the batch.
    transcribe_set_abort_callback(s.get(), [](void *n) { return ++*static_cast<int *>(n) >= 2; }, &polls);
    const BatchOutcome b = run_batch(s.get(), clips);
    EXPECT_EQ(b.status, TRANSCRIBE_ERR_ABORTED);
    // Every clip has a status even after an early stop.
    ASSERT_EQ(b.statuses.size(), 3u);
    EXPECT_EQ(b.statuses[0], TRANSCRIBE_OK);
    // The single session has no callback, so it gives the complete text. The first utterance was
    // decoded before the abort and must match it in full.
    EXPECT_EQ(b.raws[0], run(single.get(), clips[0]).raw);
    EXPECT_FALSE(b.raws[0].empty());
    // Utterances that were not reached are marked as aborted, so they cannot be taken for empty
    // transcripts.
    EXPECT_EQ(b.statuses[1], TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(b.statuses[2], TRANSCRIBE_ERR_ABORTED);
}

TEST(SenseVoiceFuzzSeeds, ReachTheRunAndSurviveDamage) {
    TempDir dir;
    // The checks themselves live in a helper that takes the family name; this test supplies a
    // model path in a scratch folder.
    expect_family_seeds_reach_the_run("sensevoice", dir.file("m.gguf"), 83, 24);
}

} // namespace
} // namespace tolva::test::sensevoice
