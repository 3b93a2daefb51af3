// The granite_speech5_ctc runs: greedy CTC decoding and the result, the run and the batch run through
// the engine's C interface against the reference's text, short clips, aborts, the worker program and
// the loader's fuzz seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arch/granite_speech5_ctc/model.h"
#include "child_process.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "protocol.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::granite5_ctc {
namespace {

namespace g5 = transcribe::granite5_ctc;

// Rows of `vocab` logits whose argmax is the given id (one-hot of height 3 over a ramp).
std::vector<float> rows_with_argmax(const std::vector<int> &ids, int vocab) {
    std::vector<float> v;
    for (int id : ids) {
        // The other classes reach at most 0.2, so the chosen one wins by a clear margin.
        for (int j = 0; j < vocab; ++j) v.push_back(j == id ? 3.0f : 0.1f * static_cast<float>(j % 3));
    }
    return v;
}

TEST(Granite5CtcDecode, GreedyCollapseKeepsRepeatsSplitByTheBlank) {
    constexpr int kBlank = 0, V = 9;
    const std::vector<float> logits = rows_with_argmax({kBlank, 7, 7, kBlank, 7, 3, 3}, V);
    // Starts with a stale token to show that the function replaces the contents of out instead of
    // appending to them.
    std::vector<g5::CtcToken> out = {{1, 1.0f, 1}};
    g5::ctc_greedy_collapse(logits.data(), 7, V, kBlank, out);
    ASSERT_EQ(out.size(), 3u);
    // Each token carries the first frame of its run: the pair of sevens starts at row 1, the seven
    // after the blank is at row 4 and the threes start at row 5.
    const int ids[] = {7, 7, 3}, frames[] = {1, 4, 5};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].id, ids[i]);
        EXPECT_EQ(out[i].frame, frames[i]);
        const float *row = logits.data() + static_cast<size_t>(frames[i]) * V;
        double z = 0;
        // The softmax probability of the winner, whose logit is 3: dividing every term by exp(3)
        // leaves 1 / z. For class 7 of 9 this is about 0.69.
        for (int j = 0; j < V; ++j) z += std::exp(double(row[j]) - 3.0);
        EXPECT_NEAR(out[i].p, 1.0 / z, 1e-6);
    }
}

TEST(Granite5CtcDecode, TiesPickTheLowerIndexAndEmptyInputsGiveNothing) {
    // Row 0 ties classes 1 and 2, and row 1 ties classes 0, 2 and 3. The blank is 3, so a rule
    // that took the last maximum would lose the second token.
    const std::vector<float> tie = {0.0f, 2.0f, 2.0f, 1.0f, /* next row */ 5.0f, 1.0f, 5.0f, 5.0f};
    std::vector<g5::CtcToken> out;
    g5::ctc_greedy_collapse(tie.data(), 2, 4, 3, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, 1);
    EXPECT_EQ(out[1].id, 0);
    // Three equal maxima: the probability is a third.
    EXPECT_NEAR(out[1].p, 1.0 / (3.0 + std::exp(-4.0)), 1e-6);
    // Still holds the two tokens from before, so an empty result shows that out is cleared even
    // when there are no logits.
    g5::ctc_greedy_collapse(nullptr, 2, 4, 3, out);
    EXPECT_TRUE(out.empty());
    g5::ctc_greedy_collapse(tie.data(), 0, 4, 3, out);
    EXPECT_TRUE(out.empty());
    // One class: every row's argmax is 0, the blank here.
    g5::ctc_greedy_collapse(tie.data(), 2, 1, 0, out);
    EXPECT_TRUE(out.empty());
}

TEST(Granite5CtcDecode, WhiteSpaceRunsCollapse) {
    // Runs of blanks, tabs and line ends become one space and vanish at both ends. Other control
    // characters such as \x01 and the bytes of a multi-byte character pass through unchanged.
    const struct {
        const char *raw, *want;
    } cases[] = {{"  hello\t\tworld \n", "hello world"},
                 {"\r\n a\x01 b  \xC3\xA9 ", "a\x01 b \xC3\xA9"},
                 {" \t ", ""},
                 {"", ""}};
    for (const auto &c : cases) EXPECT_EQ(g5::collapse_whitespace(c.raw), c.want) << c.raw;
}

// A loaded model together with what is needed to predict its output: the written weights and the
// recipe. The directory is a member because several tests open the file again by its path, and it
// is declared first so that it is destroyed last.
struct Fixture {
    TempDir dir;
    std::string path;
    std::map<std::string, TensorValues> values;
    ModelRecipe recipe;
    ModelPtr model;

    explicit Fixture(ModelRecipe r = talkative()) : recipe(std::move(r)) {
        path = dir.file("m.gguf");
        EXPECT_TRUE(write_model(path, recipe, &values));
        EXPECT_EQ(load_model(path, model), TRANSCRIBE_OK);
    }
    const g5::Granite5CtcModel &m() const { return static_cast<const g5::Granite5CtcModel &>(*model); }

    // The blank pushed down, so that random weights emit tokens.
    static ModelRecipe talkative() {
        ModelRecipe r;
        r.seed = 31;
        // Takes 4 off the blank's logit in every frame. The edit is part of the recipe, so the
        // engine and the reference work with the same changed bias, also where the projection
        // serves the self-conditioning step.
        r.edit_values = [](const std::string &name, std::vector<float> &v) {
            if (name == "enc.ctc_proj.bias") v[kBlankId] -= 4.0f;
        };
        return r;
    }

    // The reference's greedy ids of a clip.
    std::vector<int32_t> reference_ids(const std::vector<float> &clip) const {
        // The features come from the engine's own front end, so a difference in the ids points to
        // the encoder or the decoding. The front end has tests of its own.
        std::vector<float> feats;
        int frames = 0;
        EXPECT_EQ(g5::compute_encoder_input(*m().mel, m().hp, clip.data(), static_cast<long long>(clip.size()), 1,
                                            feats, frames),
                  TRANSCRIBE_OK);
        return greedy_ids(reference_encoder(values, recipe.dims, feats).at("enc.ctc_logits"), kBlankId);
    }
    // Uses the engine's vocabulary and white space rule, so comparing texts checks the ids behind
    // them and not those two helpers.
    std::string reference_text(const std::vector<float> &clip) const {
        const std::vector<int32_t> ids = reference_ids(clip);
        return g5::collapse_whitespace(m().vocab.decode(ids.data(), static_cast<int64_t>(ids.size())));
    }
};

TEST(Granite5CtcResult, TokensTextAndOneSegmentOrAPresentEmptyResult) {
    Fixture f;
    SessionPtr s = new_session(f.model.get());
    ASSERT_NE(s, nullptr);
    const int32_t the = piece_id("\xE2\x96\x81" "the"), cat = piece_id("\xE2\x96\x81" "cat");
    // The second token sits at frame 3, yet its times are expected to be 0 below: this family
    // returns no timestamps, and only the segment carries the clip's length.
    g5::build_result(*s, f.m().vocab, f.m().hp, {{the, 0.5f, 0}, {cat, 0.25f, 3}}, 1234);
    EXPECT_TRUE(s->has_result);
    EXPECT_EQ(s->returned_timestamp_kind, 0);
    ASSERT_EQ(s->tokens.size(), 2u);
    EXPECT_EQ(s->tokens[1].id, cat);
    // Each token's text is its piece decoded alone; only the full text is joined and trimmed.
    EXPECT_EQ(s->tokens[1].text, f.m().vocab.decode(&cat, 1));
    EXPECT_FLOAT_EQ(s->tokens[1].p, 0.25f);
    EXPECT_EQ(s->tokens[1].t0_ms, 0);
    EXPECT_EQ(s->tokens[1].t1_ms, 0);
    EXPECT_EQ(s->tokens[1].word, -1);
    EXPECT_TRUE(s->words.empty());
    EXPECT_EQ(s->full_text, "the cat");
    ASSERT_EQ(s->segments.size(), 1u);
    EXPECT_EQ(s->segments[0].text, "the cat");
    EXPECT_EQ(s->segments[0].t0_ms, 0);
    EXPECT_EQ(s->segments[0].t1_ms, 1234);
    EXPECT_EQ(s->segments[0].n_tokens, 2);

    // A negative duration is clamped to 0. The single segment also shows that a new result
    // replaces the previous one.
    g5::build_result(*s, f.m().vocab, f.m().hp, {{cat, 1.0f, 0}}, -5);
    ASSERT_EQ(s->segments.size(), 1u);
    EXPECT_EQ(s->segments[0].t1_ms, 0);

    // Silence: present, empty texts, no segment.
    g5::build_result(*s, f.m().vocab, f.m().hp, {}, 1000);
    EXPECT_TRUE(s->has_result);
    EXPECT_TRUE(s->tokens.empty());
    EXPECT_TRUE(s->segments.empty());
    EXPECT_EQ(s->full_text, "");
    EXPECT_EQ(s->raw_text, "");
}

TEST(Granite5CtcRun, TheCInterfaceTranscribesToTheReferenceText) {
    Fixture f;
    const std::vector<float> clip = noisy_sine(4000, 9);
    const std::string want = f.reference_text(clip);
    // An empty reference text would match a run that emitted nothing, so the test insists on some
    // text first.
    ASSERT_FALSE(want.empty());
    CSession s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), want);
    EXPECT_EQ(transcribe_n_tokens(s.get()), static_cast<int>(f.reference_ids(clip).size()));
    ASSERT_EQ(transcribe_n_segments(s.get()), 1);
    // The run parameters are not read: word timestamps are refused by the engine, a language is not.
    transcribe_run_params p;
    // Fills in the defaults, so that only the language differs from the run without parameters.
    transcribe_run_params_init(&p);
    p.language = "en";
    ASSERT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int>(clip.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), want);
}

TEST(Granite5CtcRun, ShortClipsAndAbortsAreRefused) {
    Fixture f;
    CSession s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    const std::vector<float> clip = noisy_sine(2000, 4);
    {
        LogCapture log;
        // 100 samples at 16 kHz are 0.00625 s, which the message rounds to 0.01.
        EXPECT_EQ(transcribe_run(s.get(), clip.data(), 100, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "granite5_ctc run: frontend failed on 100 samples (0.01 s) — "
                                                       "the clip is too short to produce an encoder frame."));
    }
    {
        // One stacked frame collapses at the subsampling layer.
        LogCapture log;
        EXPECT_EQ(transcribe_run(s.get(), clip.data(), 320, nullptr), TRANSCRIBE_ERR_GGUF);
        EXPECT_GE(log.count_containing("audio too short"), 1u);
        // 640 samples make two stacked frames, which halve to one. It is the same session, so the
        // refusals before it must not have left it unusable.
        EXPECT_EQ(transcribe_run(s.get(), clip.data(), 640, nullptr), TRANSCRIBE_OK);
    }
    // Set last, because the callback asks for an abort whenever it is called and would stop the
    // earlier runs as well.
    transcribe_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
    EXPECT_EQ(transcribe_run(s.get(), clip.data(), 2000, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(transcribe_was_aborted(s.get()));
}

// A copy of one utterance's result, which stays valid whatever the session does next.
struct BatchOut {
    int status;
    std::string text;
    std::vector<std::pair<int, float>> tokens;
};

std::vector<BatchOut> batch_results(transcribe_session *s) {
    std::vector<BatchOut> out;
    for (int i = 0; i < transcribe_batch_n_results(s); ++i) {
        // A null text is stored as an empty string, since a std::string can't be built from a null
        // pointer. The status therefore has to tell a refused entry from a silent one.
        BatchOut o{transcribe_batch_status(s, i), transcribe_batch_full_text(s, i) ? transcribe_batch_full_text(s, i) : "",
                   {}};
        for (int j = 0; j < transcribe_batch_n_tokens(s, i); ++j) {
            transcribe_token t{};
            // The caller states the size of its struct before the call.
            t.struct_size = sizeof(t);
            EXPECT_EQ(transcribe_batch_get_token(s, i, j, &t), TRANSCRIBE_OK);
            o.tokens.emplace_back(t.id, t.p);
        }
        out.push_back(std::move(o));
    }
    return out;
}

TEST(Granite5CtcBatch, OnePaddedGraphEqualsTheSingleRuns) {
    Fixture f;
    SessionPtr s = new_session(f.model.get());
    ASSERT_NE(s, nullptr);
    auto &gs = static_cast<g5::Granite5CtcSession &>(*s);
    const size_t V = static_cast<size_t>(f.m().hp.output_dim);
    // 13, 6 and 9 stacked frames: different block paddings at both rates, odd lengths at the halving.
    const std::vector<std::vector<float>> clips = {noisy_sine(4200, 1), noisy_sine(1950, 2), noisy_sine(2900, 3)};
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto &c : clips) {
        ptrs.push_back(c.data());
        counts.push_back(static_cast<int>(c.size()));
    }
    ASSERT_EQ(g5::run_batch(s.get(), ptrs.data(), counts.data(), 3, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(s->batch_results.size(), 3u);
    // Copied now, because each single run below writes its own logits into the same session
    // buffer.
    const std::vector<float> batched = gs.logits;
    const size_t stride = batched.size() / 3;
    EXPECT_EQ(stride, 6 * V); // the longest utterance's 13 frames halved
    std::vector<std::string> texts;
    for (const auto &r : s->batch_results) texts.push_back(r.full_text);
    for (size_t i = 0; i < clips.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s->batch_results[i].status, TRANSCRIBE_OK);
        ASSERT_EQ(g5::run(s.get(), clips[i].data(), counts[i], nullptr), TRANSCRIBE_OK);
        EXPECT_EQ(texts[i], s->full_text);
        EXPECT_EQ(texts[i], f.reference_text(clips[i]));
        // Every frame of the utterance, not only the winning classes.
        ASSERT_LE(gs.logits.size(), stride);
        // Compares only the frames the utterance really has. The 3-frame clip fills half of its
        // 6-frame share of the batch, and the padding rows after it are left out.
        for (size_t k = 0; k < gs.logits.size(); ++k) {
            // The tolerance grows with the value: 1e-4 near zero and 1e-3 for a logit of 9.
            EXPECT_NEAR(batched[i * stride + k], gs.logits[k], 1e-4 * (1.0 + std::fabs(gs.logits[k]))) << k;
        }
    }
}

TEST(Granite5CtcBatch, ANullEntrySendsTheBatchSerial) {
    Fixture f;
    CSession s = open_c_session(f.path);
    ASSERT_NE(s, nullptr);
    const std::vector<float> a = noisy_sine(2600, 5), b = noisy_sine(1800, 6);
    const float *ptrs[] = {a.data(), nullptr, b.data()};
    const int counts[] = {static_cast<int>(a.size()), 1000, static_cast<int>(b.size())};
    // The call as a whole succeeds although one entry can't be run. The refusal appears only in
    // that entry's status, and its neighbours keep their texts.
    ASSERT_EQ(transcribe_run_batch(s.get(), ptrs, counts, 3, nullptr), TRANSCRIBE_OK);
    const std::vector<BatchOut> got = batch_results(s.get());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(got[0].text, f.reference_text(a));
    EXPECT_EQ(got[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(got[1].text, "");
    EXPECT_EQ(got[2].status, TRANSCRIBE_OK);
    EXPECT_EQ(got[2].text, f.reference_text(b));
}

// A clip of one stacked frame collapses at the subsampling layer: the batch runs serially so that it
// gets its own run's refusal instead of an empty success, and the others their texts.
TEST(Granite5CtcBatch, AnUtteranceThatCollapsesSendsTheBatchSerial) {
    Fixture f;
    SessionPtr s = new_session(f.model.get());
    ASSERT_NE(s, nullptr);
    const std::vector<float> a = noisy_sine(2600, 7), b = noisy_sine(320, 8);
    const float *ptrs[] = {a.data(), b.data()};
    const int counts[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    LogCapture log;
    // The longer clip has 8 stacked frames, so a graph padded to that length would not collapse,
    // and the one-frame clip would end with no frames and no error.
    ASSERT_EQ(g5::run_batch(s.get(), ptrs, counts, 2, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(s->batch_results.size(), 2u);
    EXPECT_EQ(s->batch_results[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(s->batch_results[0].full_text, f.reference_text(a));
    EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_GGUF);
    // This separates a refusal from silence, which gives a present but empty result.
    EXPECT_FALSE(s->batch_results[1].has_result);
    EXPECT_GE(log.count_containing("audio too short"), 1u);
}

TEST(Granite5CtcRun, WorkerTranscribesEndToEnd) {
    Fixture f;
    const std::vector<float> clip = noisy_sine(3200, 12);
    const std::string want = f.reference_text(clip);
    ASSERT_FALSE(want.empty());
    // The samples go as raw bytes, and the explicit length keeps the zero bytes among them.
    const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
    // The transcribe line announces the number of samples, and exactly that many floats follow its
    // line end: 3200 samples are 12800 bytes. A wrong count would make the worker read the quit
    // command as audio or audio as a command.
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + f.path +
                              "\"}\n{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(clip.size()) + "}\n" + pcm +
                              "{\"cmd\":\"quit\"}\n";
    // The environment holds the child's math libraries to one thread.
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    // One reply line per command, in order: the load, the text and the quit. Comparing the whole
    // output also catches stray printing, which would break the protocol for a real client.
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(want) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

// The loader's fuzz seeds are tiny fixtures of this family: each reaches the run (the metadata-only
// one is refused there), and damaged copies of their keys and tensor table give statuses, not crashes.
TEST(Granite5CtcFuzzSeeds, ReachTheRunAndSurviveDamage) {
    // Gives the helper a path for its model file in a directory of this test's own.
    TempDir dir;
    expect_family_seeds_reach_the_run("granite5_ctc", dir.file("m.gguf"), 83, 24);
}

} // namespace
} // namespace tolva::test::granite5_ctc
