// Sessions, the run path with its checks in order, and the result getters, on the test-only family.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "log_capture.h"
#include "core/session.h"
#include "temp_dir.h"
#include "test_family.h"
#include "transcribe.h"

namespace {

using tolva::test::append_frames;
using tolva::test::LogCapture;
using tolva::test::TempDir;
using tolva::test::TestModelRecipe;
using tolva::test::TestSession;
using tolva::test::write_test_model;

// 3 frames "hello", 2 frames silence, 2 frames "world", 1 frame silence; 100 ms per frame.
std::vector<float> hello_world() {
    // At 100 ms a frame, "hello" covers 0 to 300 ms, the silence ends at 500, and "world" covers
    // 500 to 700. The timing checks below rest on these counts, so a changed frame count changes
    // them too.
    std::vector<float> a;
    append_frames(a, 3, 0.5f);
    append_frames(a, 2, 0.0f);
    append_frames(a, 2, -0.5f);
    append_frames(a, 1, 0.0f);
    return a;
}

// Holds one session and the directory of its model file. A test calls open() itself, since many
// need their own recipe, and TearDown frees the session while the directory still exists, because
// members are destroyed only after TearDown has run.
class Run : public ::testing::Test {
protected:
    void SetUp() override { tolva::test::register_test_family(); }
    void open(const TestModelRecipe &recipe = {}) {
        // A second open() in one test must not leak the first session. Clearing the pointer at
        // once keeps TearDown from freeing the same session again if the open below fails.
        transcribe_session_free(session);
        session = nullptr;
        // ASSERT in a helper leaves only the helper, so after a failed open the calling test goes
        // on with a null session.
        ASSERT_EQ(transcribe_open(write_test_model(dir.file("m.gguf"), recipe).c_str(), nullptr, nullptr, &session),
                  TRANSCRIBE_OK);
    }
    // Passing no parameters hands a null pointer through, which stands for the default run
    // parameters.
    int run(const std::vector<float> &audio, const transcribe_run_params *p = nullptr) {
        return transcribe_run(session, audio.data(), static_cast<int>(audio.size()), p);
    }
    void TearDown() override { transcribe_session_free(session); }
    TempDir dir;
    transcribe_session *session = nullptr;
};

// Reads one run through each kind of getter. The two words are parted by silence, so each becomes
// a segment of its own, with one word and one token in it.
TEST_F(Run, ResultsOfARun) {
    open();
    ASSERT_EQ(run(hello_world()), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(session), "hello world");
    EXPECT_STREQ(transcribe_raw_text(session), "hello world");
    EXPECT_STREQ(transcribe_detected_language(session), "");
    EXPECT_EQ(transcribe_returned_timestamp_kind(session), TRANSCRIBE_TIMESTAMPS_WORD);
    ASSERT_EQ(transcribe_n_segments(session), 2);
    ASSERT_EQ(transcribe_n_words(session), 2);
    ASSERT_EQ(transcribe_n_tokens(session), 2);
    EXPECT_EQ(transcribe_n_speaker_segments(session), 0);

    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(session, 1, &seg), TRANSCRIBE_OK);
    EXPECT_STREQ(seg.text, "world");
    EXPECT_EQ(seg.t0_ms, 500);
    EXPECT_EQ(seg.t1_ms, 700);
    // first_word and first_token index the lists of the whole session, not of the segment: the
    // second segment starts at word 1 and token 1.
    EXPECT_EQ(seg.first_word, 1);
    EXPECT_EQ(seg.n_words, 1);
    EXPECT_EQ(seg.first_token, 1);
    EXPECT_EQ(seg.speaker, 0);

    transcribe_word w;
    transcribe_word_init(&w);
    ASSERT_EQ(transcribe_get_word(session, 0, &w), TRANSCRIBE_OK);
    EXPECT_STREQ(w.text, "hello");
    EXPECT_EQ(w.t0_ms, 0);
    EXPECT_EQ(w.t1_ms, 300);
    EXPECT_EQ(w.segment, 0);
    EXPECT_EQ(w.n_tokens, 1);

    transcribe_token t;
    transcribe_token_init(&t);
    ASSERT_EQ(transcribe_get_token(session, 1, &t), TRANSCRIBE_OK);
    EXPECT_EQ(t.id, 2);
    // Token text keeps its leading space, while the text of the segment made from it, checked
    // above, does not.
    EXPECT_STREQ(t.text, " world");
    EXPECT_EQ(t.segment, 1);
    EXPECT_EQ(t.word, 1);
    EXPECT_GT(t.p, 0.9f);

    // Out of range, negative index, and a struct that is too small.
    ASSERT_EQ(transcribe_get_token(session, -1, &t), TRANSCRIBE_OK);
    // An index out of range is no error: the call returns OK and clears the struct. Since t still
    // held id 2 from the call before, the zero shows that it was really overwritten, and
    // struct_size survives so that the struct can be used again.
    EXPECT_EQ(t.text, nullptr);
    EXPECT_EQ(t.id, 0);
    EXPECT_EQ(t.struct_size, sizeof t);
    ASSERT_EQ(transcribe_get_segment(session, 2, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.text, nullptr);
    // One byte below the 48 that the smaller caller further down is allowed to use.
    seg.struct_size = 47;
    EXPECT_EQ(transcribe_get_segment(session, 0, &seg), TRANSCRIBE_ERR_STRUCT_SIZE);
    EXPECT_EQ(transcribe_get_word(session, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    transcribe_speaker_segment sp;
    transcribe_speaker_segment_init(&sp);
    // This run has no speaker segments, so even index 0 is out of range and gets the same OK with
    // an empty struct.
    EXPECT_EQ(transcribe_get_speaker_segment(session, 0, &sp), TRANSCRIBE_OK);
    sp.struct_size = 31;
    EXPECT_EQ(transcribe_get_speaker_segment(session, 0, &sp), TRANSCRIBE_ERR_STRUCT_SIZE);

    // A caller built against a smaller segment struct gets nothing written past its size.
    unsigned char raw[64];
    // The pattern makes any stray write visible: with a stated size of 48, bytes 48 to 63 must
    // still read 0xAB after the call.
    std::memset(raw, 0xAB, sizeof raw);
    uint64_t small = 48;
    // The size is the first field of the struct, so copying 8 bytes to the start of the buffer
    // sets it without naming the type.
    std::memcpy(raw, &small, 8);
    ASSERT_EQ(transcribe_get_segment(session, 0, reinterpret_cast<transcribe_segment *>(raw)), TRANSCRIBE_OK);
    for (size_t i = 48; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0xAB) << i;
}

// The getters have to answer in two states without a result: no session at all, and a session that
// has not run yet. Text getters give an empty string rather than null, so callers can print it
// unchecked.
TEST_F(Run, NullSessionAndNoResultGiveEmptyValues) {
    EXPECT_STREQ(transcribe_full_text(nullptr), "");
    EXPECT_EQ(transcribe_n_words(nullptr), 0);
    EXPECT_EQ(transcribe_returned_timestamp_kind(nullptr), 0);
    EXPECT_FALSE(transcribe_was_aborted(nullptr));
    EXPECT_EQ(transcribe_get_model(nullptr), nullptr);
    EXPECT_EQ(transcribe_run(nullptr, nullptr, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    open();
    EXPECT_STREQ(transcribe_full_text(session), "");
    EXPECT_EQ(transcribe_n_segments(session), 0);
    // A valid pointer with a count of 0 and a null pointer with a count of 10 are tried apart, so
    // that each refusal has a single cause.
    const float one = 0.0f;
    EXPECT_EQ(transcribe_run(session, &one, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_run(session, nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST_F(Run, ChecksInOrderAndWhatARefusalKeeps) {
    TestModelRecipe recipe;
    recipe.languages = {"en", "de"};
    // The model lists a translation target but cannot translate. That gap lets the cases below
    // tell the check of the target from the check of the capability.
    recipe.targets = {"de"};
    open(recipe);
    // This result is what each refused run below must leave in place.
    ASSERT_EQ(run(hello_world()), TRANSCRIBE_OK);

    auto params = [] {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        return p;
    };
    const char *null_term[] = {"a", nullptr};
    // Holds the parameters by value, but the pointers inside still refer to string literals and to
    // null_term, which must therefore live until the loop has run.
    struct Case {
        const char *name;
        transcribe_run_params p;
        int status;
    };
    std::vector<Case> cases;
    // Each case starts from fresh defaults and changes only what it needs, so an edit cannot leak
    // into the next case.
    auto add = [&](const char *name, int status, auto edit) {
        transcribe_run_params p = params();
        edit(p);
        cases.push_back({name, p, status});
    };
    add("task out of range", 1, [](auto &p) { p.task = 3; });
    add("pnc out of range", 1, [](auto &p) { p.pnc = 3; });
    add("style out of range", 1, [](auto &p) { p.transcript_style = 3; });
    add("token timestamps on a word model", 12, [](auto &p) { p.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN; });
    add("unaccepted language", 10, [](auto &p) { p.language = "fr"; });
    add("case-sensitive language", 10, [](auto &p) { p.language = "EN"; });
    // Both this case and the next ask for a translation the model cannot do. Here "fr" is not a
    // listed target and the status is 10, there "de" is listed and the status is 11: the target is
    // checked before the capability.
    add("target outside the list", 10, [](auto &p) {
        p.task = TRANSCRIBE_TASK_TRANSLATE;
        p.target_language = "fr";
    });
    add("translate without capability", 11, [](auto &p) {
        p.task = TRANSCRIBE_TASK_TRANSLATE;
        p.target_language = "de";
    });
    add("negative vocabulary count", 1, [](auto &p) { p.n_vocabulary = -1; });
    // The count of 2 takes in the null entry. It is refused as a bad term and not read as the end
    // of the list.
    add("vocabulary with a null entry", 1, [&](auto &p) {
        p.vocabulary = null_term;
        p.n_vocabulary = 2;
    });
    add("prefix without the feature", 1, [](auto &p) { p.prefix = "so"; });
    // The prompt is filled in so that the missing feature is the only reason left to refuse.
    add("instruct without the feature", 11, [](auto &p) {
        p.task = TRANSCRIBE_TASK_INSTRUCT;
        p.prompt = "summarise";
    });
    for (const auto &c : cases) {
        // The audio is valid in each round, so the status can only come from the parameters.
        EXPECT_EQ(run(hello_world(), &c.p), c.status) << c.name;
        EXPECT_STREQ(transcribe_full_text(session), "hello world") << c.name << ": a refused run keeps the result";
    }

    // A non-finite sample is refused before anything else.
    auto audio = hello_world();
    audio[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(run(audio), TRANSCRIBE_ERR_INVALID_ARG);
    // Overwrites the NaN at the same index, so this run has infinity as its only bad sample.
    audio[5] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(run(audio), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_STREQ(transcribe_full_text(session), "hello world");

    // Small run-parameter structs: 68 bytes run with defaults after it, 67 are refused.
    transcribe_run_params p = params();
    p.struct_size = 67;
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_ERR_STRUCT_SIZE);
    p.struct_size = 68;
    // This model refuses a prefix, as a case above shows. The run succeeding therefore proves that
    // the field, which lies past byte 68, was not read.
    p.prefix = "ignored beyond the caller's size";
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_OK);

    // Accepted: AUTO and NONE timestamps, the alias, an allowed language.
    for (int ts : {TRANSCRIBE_TIMESTAMPS_AUTO, TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TIMESTAMPS_WORD}) {
        p = params();
        p.timestamps = ts;
        EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_OK) << ts;
    }
    p = params();
    // "auto" is in neither language list, yet it passes the check that refused "fr", and it comes
    // back as the detected language.
    p.language = "auto";
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_detected_language(session), "auto");

    // A run the family refuses after the start leaves an empty result.
    const std::vector<float> short_audio(100, 0.5f);
    // The refusals above came before the old result was cleared. This one comes from the family,
    // after the clearing, so the text is gone although the run failed.
    EXPECT_EQ(run(short_audio), TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
    EXPECT_STREQ(transcribe_full_text(session), "");
    EXPECT_EQ(transcribe_n_words(session), 0);
}

// Two lists limit a translation: the targets, and the pairs of source and target. The steps change
// one language at a time to show which list decides.
TEST_F(Run, TranslationTargetsAndPairs) {
    TestModelRecipe recipe;
    recipe.translate = true;
    recipe.targets = {"de", "fr"};
    recipe.pairs = {"en>de"};
    open(recipe);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    // No source language is set, so there is no pair to look up and the target list alone decides.
    p.target_language = "de";
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_OK);
    p.language = "en";
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_OK);
    // "fr" is a listed target, so only the pair list can refuse it here.
    p.target_language = "fr";
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE) << "en>fr is not a listed pair";
    p.target_language = "it";
    // Clearing the source takes the pair check out of play, which leaves the target list as the
    // reason for the refusal.
    p.language = nullptr;
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE) << "it is not a target";
}

// A model whose own level is AUTO refuses the explicit levels tried here, even NONE, which the
// default word-level model accepts. Only a request for AUTO runs.
TEST_F(Run, TimestampLevelsOfAnAutoModel) {
    TestModelRecipe recipe;
    recipe.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    open(recipe);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    for (int ts : {TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TIMESTAMPS_SEGMENT, TRANSCRIBE_TIMESTAMPS_TOKEN}) {
        p.timestamps = ts;
        EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS) << ts;
    }
    p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_OK);
}

// The runs carry several faults at once, and the log tells which check answered. The order that
// comes out is prompt, then timestamps, then prefix.
TEST_F(Run, InstructChecksComeInTheirOrder) {
    LogCapture log;
    TestModelRecipe recipe;
    recipe.features = 1u << TRANSCRIBE_FEATURE_INSTRUCT;
    open(recipe);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.task = TRANSCRIBE_TASK_INSTRUCT;
    p.prompt = "summarise";
    // Timestamps and prefix are both wrong here. Only the timestamp message may appear, since
    // checking stops at the first fault.
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    p.prefix = "so";
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "transcribe_run: TRANSCRIBE_TASK_INSTRUCT supports timestamps NONE or AUTO only"));
    // The log is not cleared between runs, so this count has to be taken before the last refusal,
    // which does log the prefix message.
    EXPECT_EQ(log.count_containing("transcript prefix"), 0u);
    // The timestamps and the prefix are still wrong, yet the message is about the prompt, so the
    // prompt is checked before both.
    p.prompt = "";
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "transcribe_run: TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt"));
    p.prompt = "summarise";
    p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "transcribe_run: a transcript prefix is not supported with TRANSCRIBE_TASK_INSTRUCT"));
    p.prefix = nullptr;
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_OK);
}

// Unsupported wishes about the output are not errors: the run logs a warning for each, ignores it
// and gives the usual text.
TEST_F(Run, AdvisoryWarningsLetTheRunGoOn) {
    LogCapture log;
    open();
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.pnc = TRANSCRIBE_SWITCH_ON;
    p.transcript_style = TRANSCRIBE_STYLE_VERBATIM;
    const char *terms[] = {"hello"};
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    p.prompt = "context";
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(session), "hello world");
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                             "transcribe_run: caller requested pnc=ON but model 'tolva_test' (variant '(unknown)') does "
                             "not support pnc control; output will use the model's default behavior. Use "
                             "transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC) to pre-check."));
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                             "transcribe_run: caller requested transcript_style=VERBATIM but model 'tolva_test' "
                             "(variant '(unknown)') does not support transcript style control; output will use the "
                             "model's default behavior. Use transcribe_model_supports(model, "
                             "TRANSCRIBE_FEATURE_TRANSCRIPT_STYLE) to pre-check."));
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                             "transcribe_run: model 'tolva_test' does not support vocabulary; ignoring 1 term(s). Use "
                             "transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY) to pre-check."));
    EXPECT_EQ(log.count_containing("has no context-prompt slot; ignoring prompt"), 1u);
    // itn was left at its default. A warning is due only for what the caller asked for, not for
    // each feature the model lacks.
    EXPECT_EQ(log.count_containing("itn="), 0u);
}

TEST_F(Run, PromptingTextMayNotCarryControlTokens) {
    LogCapture log;
    TestModelRecipe recipe;
    // Both features must be on. Without them the prompt and the vocabulary would only be ignored
    // with a warning, and the run would not be refused.
    recipe.features = (1u << TRANSCRIBE_FEATURE_CONTEXT_PROMPT) | (1u << TRANSCRIBE_FEATURE_VOCABULARY);
    open(recipe);
    auto *m = static_cast<tolva::test::TestModel *>(transcribe_get_model(session));
    // Gives the loaded model a small tokenizer with one control token. pieces and token_types run
    // in parallel by index, and piece_ids has to map each text back to that same index.
    m->tok = std::make_unique<transcribe::Tokenizer>();
    m->tok->pieces = {"a", "<|notimestamps|>"};
    m->tok->token_types = {1, transcribe::Tokenizer::TYPE_CONTROL};
    m->tok->piece_ids.emplace("a", 0);
    m->tok->piece_ids.emplace("<|notimestamps|>", 1);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.prompt = "talk about <|notimestamps|> now";
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(log.count_containing("prompt contains the control token \"<|notimestamps|>\""), 1u);
    const char *terms[] = {"fine", "<|notimestamps|>"};
    p.prompt = "plain words";
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(log.count_containing("vocabulary contains the control token"), 1u);
    // The array still holds the control token as its second entry. With a count of 1 that entry is
    // out of the caller's list, so the run passes.
    p.n_vocabulary = 1;
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_OK);
}

TEST_F(Run, ExtensionStructs) {
    open();
    // An extension begins with the common header, whose struct_size covers the whole struct and
    // whose kind says who may read it. The test family takes the kind T, T, S, T.
    struct Ext {
        transcribe_ext_header h;
        int32_t value;
    } ext{{sizeof(Ext), TRANSCRIBE_EXT_KIND('T', 'T', 'S', 'T'), 0}, 1};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.ext = &ext;
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_OK);
    ext.h.kind = TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N');
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_ERR_INVALID_ARG);
    // The kind is still the wrong one from the step before, yet the status is now about the size,
    // so the size is checked before the kind.
    ext.h.struct_size = 8;
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_ERR_STRUCT_SIZE);
}

TEST_F(Run, AbortScratchTimingsAndLimits) {
    LogCapture log;
    open();
    auto *s = static_cast<TestSession *>(session);
    ASSERT_EQ(run(hello_world()), TRANSCRIBE_OK);
    EXPECT_EQ(s->sched, nullptr) << "the compute scratch lives only during a run";
    EXPECT_EQ(s->compute_ctx, nullptr);
    // Counts the releases over the whole test: 1 after this run, 2 after the aborted one, 3 after
    // the next good one. The refused run further down must leave it at 3.
    EXPECT_EQ(s->scratch_releases, 1);

    transcribe_timings tm;
    transcribe_timings_init(&tm);
    ASSERT_EQ(transcribe_get_timings(session, &tm), TRANSCRIBE_OK);
    EXPECT_GT(tm.load_ms, 0.0f);
    EXPECT_GT(tm.encode_ms, 0.0f);
    transcribe_print_timings(session);
    EXPECT_EQ(log.count_containing("timings: load="), 1u);
    // Only the times of the run go back to zero. The load time stays, as it was measured once for
    // the model.
    transcribe_reset_timings(session);
    ASSERT_EQ(transcribe_get_timings(session, &tm), TRANSCRIBE_OK);
    EXPECT_EQ(tm.encode_ms, 0.0f);
    EXPECT_GT(tm.load_ms, 0.0f) << "the load time belongs to the model";
    tm.struct_size = 23;
    EXPECT_EQ(transcribe_get_timings(session, &tm), TRANSCRIBE_ERR_STRUCT_SIZE);

    int calls = 0;
    // The first call raises the counter from 0 to 1 and so returns true. A final count of 1 shows
    // that the run stopped at once and did not ask again.
    transcribe_set_abort_callback(
        session, [](void *ud) { return ++*static_cast<int *>(ud) > 0; }, &calls);
    EXPECT_EQ(run(hello_world()), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(transcribe_was_aborted(session));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s->scratch_releases, 2) << "released after a failed run too";
    // Must come before the next run, which would otherwise be aborted too. It also drops the
    // pointer to the local counter.
    transcribe_set_abort_callback(session, nullptr, nullptr);
    EXPECT_EQ(run(hello_world()), TRANSCRIBE_OK);
    EXPECT_FALSE(transcribe_was_aborted(session));

    // Refusals before the family do not touch the scratch.
    EXPECT_EQ(run(std::vector<float>(3200, std::nanf(""))), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(s->scratch_releases, 3);

    transcribe_session_limits lim;
    transcribe_session_limits_init(&lim);
    ASSERT_EQ(transcribe_session_get_limits(session, &lim), TRANSCRIBE_OK);
    // The model has not declared its context limits yet, so the call succeeds and reports zeros.
    EXPECT_EQ(lim.n_ctx, 0);
    EXPECT_EQ(lim.kv_bytes, 0);
    transcribe_model *m = transcribe_get_model(session);
    // Sets the limits on the model directly, to check the arithmetic with round numbers and
    // without a family that has a real context.
    m->ctx_limits_known = true;
    m->max_n_ctx = 448;
    m->ctx_prompt_reserve = 8;
    m->ctx_output_reserve = 40;
    m->ms_per_ctx_position = 20.0;
    m->kv_elems_per_position = 1000;
    ASSERT_EQ(transcribe_session_get_limits(session, &lim), TRANSCRIBE_OK);
    EXPECT_EQ(lim.n_ctx, 448) << "n_ctx 0 reports the model's largest context";
    // The prompt and output reserves of 8 and 40 positions are taken off first: 400 positions at
    // 20 ms each give 8000 ms.
    EXPECT_EQ(lim.max_audio_ms, (448 - 48) * 20);
    // The default kv_type counts 2 bytes an element, so 1000 elements at 448 positions take 896000
    // bytes.
    EXPECT_EQ(lim.kv_bytes, 1000 * 448 * 2);
    // A context size set on the session replaces the model's largest one in both results: 52
    // positions after the reserves give 1040 ms, and at 4 bytes an element the cache takes 400000
    // bytes.
    s->n_ctx = 100;
    s->kv_type = 1;
    ASSERT_EQ(transcribe_session_get_limits(session, &lim), TRANSCRIBE_OK);
    EXPECT_EQ(lim.n_ctx, 100);
    EXPECT_EQ(lim.max_audio_ms, 52 * 20);
    EXPECT_EQ(lim.kv_bytes, 1000 * 100 * 4);
    // A fixed audio limit wins over the one worked out from the context, so 30000 is reported
    // instead of 1040.
    m->max_audio_fixed = true;
    m->caps.max_audio_ms = 30000;
    ASSERT_EQ(transcribe_session_get_limits(session, &lim), TRANSCRIBE_OK);
    EXPECT_EQ(lim.max_audio_ms, 30000);
    lim.struct_size = 31;
    EXPECT_EQ(transcribe_session_get_limits(session, &lim), TRANSCRIBE_ERR_STRUCT_SIZE);
}

// Works on its own model and sessions. The fixture's session stays null, and TearDown has nothing
// to free.
TEST_F(Run, SessionParametersAndOwnership) {
    const std::string path = write_test_model(dir.file("m.gguf"));
    transcribe_model *model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    transcribe_session *s = nullptr;
    // size is the struct_size the caller claims. It decides which of the other values are read at
    // all, so a bad value past it must do no harm.
    const struct {
        int32_t threads, kv, ctx;
        uint64_t size;
        int status;
    } cases[] = {
        {-1, 0, 0, 24, TRANSCRIBE_ERR_INVALID_ARG},
        {0, 3, 0, 24, TRANSCRIBE_ERR_INVALID_ARG},
        {0, 0, -1, 24, TRANSCRIBE_ERR_INVALID_ARG},
        {0, 0, -1, 16, TRANSCRIBE_OK}, // n_ctx lies beyond a 16-byte struct
        {0, 0, 0, 15, TRANSCRIBE_ERR_STRUCT_SIZE},
        {4, 2, 512, 24, TRANSCRIBE_OK},
    };
    for (const auto &c : cases) {
        sp.n_threads = c.threads;
        sp.kv_type = c.kv;
        sp.n_ctx = c.ctx;
        sp.struct_size = c.size;
        EXPECT_EQ(transcribe_session_init(model, &sp, &s), c.status) << c.threads << " " << c.kv << " " << c.ctx;
        if (c.status == TRANSCRIBE_OK) {
            ASSERT_NE(s, nullptr);
            // n_ctx takes up bytes 16 to 19, so it counts only from a size of 20 on. In the
            // 16-byte row the -1 is not seen and the session gets 0.
            EXPECT_EQ(s->n_ctx, c.size >= 20 ? c.ctx : 0);
            EXPECT_EQ(transcribe_get_model(s), model);
            EXPECT_FALSE(s->owns_model);
        } else {
            EXPECT_EQ(s, nullptr);
        }
        transcribe_session_free(s);
        s = nullptr;
    }
    // The model outlives sessions that do not own it.
    EXPECT_EQ(transcribe_session_init(model, nullptr, &s), TRANSCRIBE_OK);
    transcribe_session_free(s);
    // Reads the model after its sessions are gone. This would touch freed memory if freeing a
    // session had taken the model with it.
    EXPECT_STREQ(transcribe_model_arch_string(model), "tolva_test");
    EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_session_init(model, nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    transcribe_model_free(model);

    // transcribe_open: the session owns the model; failures hand out nothing.
    ASSERT_EQ(transcribe_open(path.c_str(), nullptr, nullptr, &s), TRANSCRIBE_OK);
    // Here closing the session frees the model as well, so the test must not free the model
    // itself.
    EXPECT_TRUE(s->owns_model);
    transcribe_close(s);
    // A pointer that is neither null nor valid shows that a failed open really writes null and
    // does not just leave the argument alone.
    s = reinterpret_cast<transcribe_session *>(0x1);
    EXPECT_EQ(transcribe_open(dir.file("none").c_str(), nullptr, nullptr, &s), TRANSCRIBE_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
    sp.struct_size = 8;
    EXPECT_EQ(transcribe_open(path.c_str(), nullptr, &sp, &s), TRANSCRIBE_ERR_STRUCT_SIZE);
    EXPECT_EQ(s, nullptr);
}

TEST_F(Run, WorkerStyleParametersRunOnTheTestFamily) {
    // What the worker sends: no timestamps, a transcript style, an optional language.
    open();
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // The model works at word level, but a request for no timestamps is accepted and the text
    // still comes out in full.
    p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    p.transcript_style = TRANSCRIBE_STYLE_CLEAN;
    EXPECT_EQ(run(hello_world(), &p), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(session), "hello world");
}

} // namespace
