// The offline run through the C interface: argument checks, abort, the language prompt, and the
// shape of the result for every timestamp kind on each head.
#include <gtest/gtest.h>

#include <string>

#include "arch/parakeet/model.h"
#include "arch/parakeet/run.h"
#include "child_process.h"
#include "loader_seed.h"
#include "protocol.h"
#include "temp_dir.h"
#include "model_fixture.h"
#include "transcribe.h"

namespace tolva::test::parakeet {
namespace {

transcribe_run_params params_with(int timestamps, const char *language = nullptr) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.language = language;
    p.keep_special_tokens = 1; // the random fixture may decode only special pieces
    return p;
}

struct Result {
    int status = -1;
    std::string text, raw;
    int kind = -1, n_tokens = 0, n_words = 0, n_segments = 0;
    transcribe_segment seg{};
};

Result run_once(transcribe_session *s, const std::vector<float> &pcm, const transcribe_run_params &p) {
    Result r;
    r.status = transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
    r.text = transcribe_full_text(s);
    r.raw = transcribe_raw_text(s);
    r.kind = transcribe_returned_timestamp_kind(s);
    r.n_tokens = transcribe_n_tokens(s);
    r.n_words = transcribe_n_words(s);
    r.n_segments = transcribe_n_segments(s);
    r.seg.struct_size = sizeof(r.seg);
    if (r.n_segments > 0) EXPECT_EQ(transcribe_get_segment(s, 0, &r.seg), TRANSCRIBE_OK);
    return r;
}

TEST(ParakeetRun, TimestampKindsShapeOneResult) {
    for (const char *head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        ModelRecipe recipe;
        recipe.dims.head = head;
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
        SessionPtr s = new_session(model.get());
        const std::vector<float> pcm = noisy_sine(16000, 3);
        const Result full = run_once(s.get(), pcm, params_with(TRANSCRIBE_TIMESTAMPS_TOKEN));
        ASSERT_EQ(full.status, TRANSCRIBE_OK);
        ASSERT_GT(full.n_tokens, 0); // the fixture decodes at least one token on every head
        EXPECT_EQ(full.kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
        ASSERT_EQ(full.n_segments, 1);
        EXPECT_EQ(full.seg.n_tokens, full.n_tokens);
        EXPECT_EQ(full.seg.n_words, full.n_words);
        int64_t last_end = 0;
        for (int i = 0; i < full.n_tokens; ++i) {
            transcribe_token t{};
            t.struct_size = sizeof(t);
            ASSERT_EQ(transcribe_get_token(s.get(), i, &t), TRANSCRIBE_OK);
            EXPECT_EQ(t.t0_ms % 80, 0) << i; // whole encoder frames of 80 ms
            EXPECT_GE(t.t1_ms, t.t0_ms) << i;
            last_end = t.t1_ms;
        }
        EXPECT_EQ(full.seg.t1_ms, last_end);

        const Result none = run_once(s.get(), pcm, params_with(TRANSCRIBE_TIMESTAMPS_NONE));
        EXPECT_EQ(none.text, full.text);
        EXPECT_EQ(none.n_tokens + none.n_words, 0);
        EXPECT_EQ(none.seg.t0_ms + none.seg.t1_ms, 0);
        const Result seg = run_once(s.get(), pcm, params_with(TRANSCRIBE_TIMESTAMPS_SEGMENT));
        EXPECT_EQ(seg.n_tokens + seg.n_words, 0);
        EXPECT_EQ(seg.seg.t1_ms, full.seg.t1_ms);
        EXPECT_EQ(seg.seg.n_tokens, 0);
        const Result word = run_once(s.get(), pcm, params_with(TRANSCRIBE_TIMESTAMPS_WORD));
        EXPECT_EQ(word.n_tokens, 0);
        EXPECT_EQ(word.n_words, full.n_words);
        const Result aut = run_once(s.get(), pcm, params_with(TRANSCRIBE_TIMESTAMPS_AUTO));
        EXPECT_EQ(aut.kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
        EXPECT_EQ(aut.n_tokens, full.n_tokens);
        transcribe_run_params stripped = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
        stripped.keep_special_tokens = 0;
        const Result plain = run_once(s.get(), pcm, stripped);
        EXPECT_LE(plain.n_tokens, full.n_tokens);
        // A pass that keeps no token leaves no text at all, not even the raw one.
        EXPECT_EQ(plain.raw, plain.n_tokens > 0 ? full.raw : std::string());
    }
}

TEST(ParakeetRun, RefusesBadArgumentsAndHonoursAbort) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    SessionPtr s = new_session(model.get());
    const std::vector<float> pcm = noisy_sine(8000, 1);
    const transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(transcribe_run(s.get(), nullptr, 10, &p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 0, &p), TRANSCRIBE_ERR_INVALID_ARG);
    transcribe_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(transcribe_was_aborted(s.get()));
}

TEST(ParakeetRun, PromptedModelRefusesUnknownLanguage) {
    ModelRecipe recipe;
    recipe.dims.prompts = 2;
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
    SessionPtr s = new_session(model.get());
    const std::vector<float> pcm = noisy_sine(8000, 2);
    EXPECT_EQ(run_once(s.get(), pcm, params_with(4, "xx-YY")).status, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_EQ(run_once(s.get(), pcm, params_with(4, nullptr)).status, TRANSCRIBE_OK);
    EXPECT_EQ(run_once(s.get(), pcm, params_with(4, "en-GB")).status, TRANSCRIBE_OK);
}

namespace pk = transcribe::parakeet;

// Hand-set decoder output: words start at the word mark, language tags drop unless kept, and times
// are whole 80 ms frames (frame 10 for 2 frames is 800 to 960 ms).
TEST(ParakeetRun, ResultFromRawTokens) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    SessionPtr session = new_session(model.get());
    auto &s = static_cast<pk::ParakeetSession &>(*session);
    const auto &m = static_cast<const pk::ParakeetModel &>(*model);
    const auto tok = [](const char *piece, int frame, int duration) {
        return pk::TdtToken{piece_id(piece), 0.5f, frame, duration};
    };
    const std::vector<pk::TdtToken> raw = {tok("\xE2\x96\x81the", 0, 1), tok("\xE2\x96\x81" "cat", 3, 1),
                                           tok("s", 4, 0),
                                           tok("<en-US>", 5, 1),
                                           tok("\xE2\x96\x81sat", 10, 2), tok(".", 12, 1)};
    struct Case {
        int keep;
        std::vector<std::string> words;
        size_t tokens;
    };
    for (const Case &c : {Case{0, {"the", "cats", "sat."}, 5}, Case{1, {"the", "cats<en-US>", "sat."}, 6}}) {
        SCOPED_TRACE(c.keep);
        s.clear_result();
        s.raw_tokens = raw;
        transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
        p.keep_special_tokens = c.keep;
        ASSERT_EQ(pk::build_result_from_raw_tokens(s, m, &p), TRANSCRIBE_OK);
        ASSERT_EQ(s.tokens.size(), c.tokens);
        ASSERT_EQ(s.words.size(), c.words.size());
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(s.words[i].text, c.words[i]) << i;
        const auto &sat = s.tokens[c.tokens - 2];
        EXPECT_EQ(sat.t0_ms, 800);
        EXPECT_EQ(sat.t1_ms, 960);
        EXPECT_EQ(sat.word, 2);
        EXPECT_EQ(s.words[1].first_token, 1);
        EXPECT_EQ(s.words[1].t1_ms, c.keep ? 480 : 320); // "s" covers no frame; the tag one
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].t0_ms, 0);
        EXPECT_EQ(s.segments[0].t1_ms, 1040);
        EXPECT_TRUE(s.has_result);
    }
    EXPECT_EQ(s.full_text.rfind("the cats", 0), 0u) << s.full_text;
}

TEST(ParakeetRun, VocabularyBoostIsCachedAndSkipsCtc) {
    for (const char *head : {"tdt", "ctc"}) {
        SCOPED_TRACE(head);
        ModelRecipe recipe;
        recipe.dims.head = head;
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
        SessionPtr session = new_session(model.get());
        auto &s = static_cast<pk::ParakeetSession &>(*session);
        const auto &m = static_cast<const pk::ParakeetModel &>(*model);
        // Pairwise merges cannot build the fixture's longer pieces; "s" encodes as the word mark and "s".
        const char *terms[] = {"s", ""};
        transcribe_run_params p = params_with(TRANSCRIBE_TIMESTAMPS_TOKEN);
        p.vocabulary = terms;
        p.n_vocabulary = 2;
        const transcribe::PhraseBoost *first = pk::vocabulary_boost(s, m, &p);
        if (std::string(head) == "ctc") {
            EXPECT_EQ(first, nullptr);
            continue;
        }
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(s.vocab_terms, std::vector<std::string>{"s"});
        const auto *nodes = s.vocab_boost.nodes.data();
        EXPECT_EQ(pk::vocabulary_boost(s, m, &p), first);
        EXPECT_EQ(s.vocab_boost.nodes.data(), nodes); // reused, not rebuilt
        p.n_vocabulary = 0;
        EXPECT_EQ(pk::vocabulary_boost(s, m, &p), nullptr);
    }
}

// The worker loads a TDT model and replies with the text the engine gives in-process.
TEST(ParakeetRun, WorkerRepliesWithTheText) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, ModelRecipe{}, nullptr));
    const std::vector<float> clip = noisy_sine(16000, 3);
    ModelPtr model;
    ASSERT_EQ(load_model(path, model), TRANSCRIBE_OK);
    SessionPtr s = new_session(model.get());
    const Result want = run_once(s.get(), clip, params_with(TRANSCRIBE_TIMESTAMPS_AUTO));
    ASSERT_EQ(want.status, TRANSCRIBE_OK);
    ASSERT_FALSE(want.text.empty());
    const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path + "\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(clip.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(want.text) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
}

// The loader's fuzz seeds are tiny fixtures of the three heads: each reaches the run, and damaged
// copies give statuses, not crashes.
TEST(ParakeetFuzzSeeds, ReachTheRunAndSurviveDamage) {
    TempDir dir;
    expect_family_seeds_reach_the_run("parakeet", dir.file("m.gguf"), 83, 24);
    const std::string seeds = std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/";
    for (const char *name : {"parakeet_rnnt_gguf_cpu", "parakeet_ctc_gguf_cpu"}) {
        EXPECT_EQ(load_and_run(read_bytes(seeds + name), dir.file("m.gguf")), TRANSCRIBE_OK) << name;
    }
}

} // namespace
} // namespace tolva::test::parakeet
