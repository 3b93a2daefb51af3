// The moonshine run and batch run through the engine's C interface: the text of the reference's
// greedy decoding on both decoding roads (small per-token graphs on the CPU, the fixed-window step
// graph of other backend kinds through the seam), the statuses of the ways decoding ends, the cache
// kept between runs, and batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine/model.h"
#include "child_process.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "protocol.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::moonshine {
namespace {

namespace ms = transcribe::moonshine;

using Session = CSession;

Session open_session(const std::string &path, int kv_type = 1) { return open_c_session(path, kv_type); }

// The seam for the road of GPU backends: the CPU still computes, the family decides by the kind.
void pretend_gpu(transcribe_session *s) {
    static_cast<ms::MoonshineModel *>(s->model)->plan.primary_kind = transcribe::BACKEND_GPU;
}

std::vector<float> audio(size_t n, uint32_t seed) { return noisy_sine(n, seed); }

struct Outcome {
    int status = -1;
    std::string text, raw;
};

Outcome run(transcribe_session *s, const std::vector<float> &x) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    Outcome o;
    o.status = transcribe_run(s, x.data(), static_cast<int>(x.size()), &p);
    o.text = transcribe_full_text(s) ? transcribe_full_text(s) : "";
    o.raw = transcribe_raw_text(s) ? transcribe_raw_text(s) : "";
    return o;
}

std::string decoded(const std::vector<int32_t> &tokens) {
    return pieces_text(pieces_with_extras(base_pieces(), 10), tokens);
}

// A model and clip whose reference decoding gives four varied tokens and then the end token ("<w1>",
// which the decoding would choose next), with clear margins.
struct RunModel {
    std::string path;
    std::vector<float> clip;
    Greedy greedy;
};

RunModel run_model(const TempDir &dir) {
    RunModel r;
    r.clip = audio(700, 3);
    ModelRecipe recipe;
    recipe.dims.extra_pieces = 10;
    const int32_t end = static_cast<int32_t>(base_pieces().size()) + 1;
    recipe.overrides["stt.moonshine.eos_token_id"] = uint32_t(end);
    recipe.overrides["tokenizer.ggml.eos_token_id"] = uint32_t(end);
    recipe.edit_values = [](const std::string &name, std::vector<float> &v) {
        if (name == "dec.token_embd.weight") for (float &x : v) x *= 0.3f;
    };
    std::map<std::string, TensorValues> values;
    r.path = dir.file("run.gguf");
    EXPECT_TRUE(write_model(r.path, recipe, &values));
    const Seq enc = reference_encoder(values, RefShape{recipe.dims}, r.clip).at("enc.final");
    RefShape shape{recipe.dims};
    r.greedy = reference_greedy(values, shape, enc, recipe.dims.max_position, end);
    EXPECT_TRUE(r.greedy.ended);
    EXPECT_EQ(r.greedy.tokens.size(), 4u);
    EXPECT_GT(r.greedy.min_margin, 1e-2);
    return r;
}

// The final norm's weight zeroed: every logit is 0 and the first id (pad) wins every step.
ModelRecipe silent_head(int max_position) {
    ModelRecipe r;
    r.dims.max_position = max_position;
    r.edit_values = [](const std::string &name, std::vector<float> &v) {
        if (name == "dec.final_norm.weight") std::fill(v.begin(), v.end(), 0.0f);
    };
    return r;
}

TEST(MoonshineRun, TextIsTheReferenceGreedyDecodingOnBothRoads) {
    TempDir dir;
    const RunModel model = run_model(dir);
    const std::string want = decoded(model.greedy.tokens);
    for (bool gpu : {false, true}) {
        Session s = open_session(model.path);
        ASSERT_NE(s, nullptr);
        if (gpu) pretend_gpu(s.get());
        const Outcome o = run(s.get(), model.clip);
        EXPECT_EQ(o.status, TRANSCRIBE_OK) << gpu;
        EXPECT_EQ(o.raw, want) << gpu;
        EXPECT_EQ(o.text, want.substr(want[0] == ' ' ? 1 : 0)) << gpu;
        EXPECT_EQ(transcribe_n_segments(s.get()), 1);
    }
}

TEST(MoonshineRun, StatusesOfTheWaysDecodingEnds) {
    TempDir dir;
    const std::string capped = dir.file("cap.gguf"), looping = dir.file("loop.gguf");
    ASSERT_TRUE(write_model(capped, silent_head(6), nullptr));
    ASSERT_TRUE(write_model(looping, silent_head(128), nullptr));
    const std::vector<float> clip = audio(500, 2);
    {
        // Six positions are too few for the repetition guard: the cap ends the decode. (With 128 the
        // guard sees the same token repeated and stops.)
        Session s = open_session(capped);
        LogCapture log;
        EXPECT_EQ(run(s.get(), clip).status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                                 "moonshine run: output truncated at 6 tokens — decode reached the position cap (6) "
                                 "before end-of-stream; the transcript may be incomplete. This model is intended for "
                                 "short utterances. See transcribe_capabilities.max_audio_ms."));
    }
    {
        Session s = open_session(looping);
        EXPECT_EQ(run(s.get(), clip).status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
    }
    {
        Session s = open_session(looping);
        transcribe_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
        EXPECT_EQ(run(s.get(), clip).status, TRANSCRIBE_ERR_ABORTED);
        EXPECT_TRUE(transcribe_was_aborted(s.get()));
    }
    {
        // An abort during decoding.
        Session s = open_session(looping);
        int calls = 0;
        transcribe_set_abort_callback(s.get(), [](void *n) { return ++*static_cast<int *>(n) > 3; }, &calls);
        EXPECT_EQ(run(s.get(), clip).status, TRANSCRIBE_ERR_ABORTED);
    }
    {
        // Two samples leave the stem no frame.
        Session s = open_session(capped);
        LogCapture log;
        EXPECT_NE(run(s.get(), std::vector<float>(2, 0.1f)).status, TRANSCRIBE_OK);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                                 "moonshine encoder: input too short (n_samples=2 produces T_enc<=0)"));
    }
}

TEST(MoonshineRun, EqualLengthsReuseTheCacheAndALongerRunRemakesIt) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, silent_head(6), nullptr));
    Session s = open_session(path);
    auto &session = static_cast<ms::MoonshineSession &>(*s);
    run(s.get(), audio(400, 1));
    const ggml_backend_buffer_t first = session.kv.buffer;
    const int32_t t_first = session.kv.t_enc;
    ASSERT_NE(first, nullptr);
    run(s.get(), audio(400, 2));
    EXPECT_EQ(session.kv.buffer, first);
    run(s.get(), audio(900, 2));
    EXPECT_GT(session.kv.t_enc, t_first);
    EXPECT_EQ(session.kv.t_enc, session.t_enc);
}

// On the CPU the batch runs utterance by utterance; through the seam all streams decode together.
TEST(MoonshineBatch, BatchesGiveTheSingleRunResults) {
    TempDir dir;
    const RunModel model = run_model(dir);
    Session single = open_session(model.path);
    const std::vector<std::vector<float>> clips = {model.clip, audio(500, 8), audio(900, 4)};
    std::vector<Outcome> want;
    for (const auto &c : clips) want.push_back(run(single.get(), c));
    for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "together" : "serial");
    Session s = open_session(model.path);
    if (gpu) pretend_gpu(s.get());
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto &c : clips) {
        ptrs.push_back(c.data());
        counts.push_back(static_cast<int>(c.size()));
    }
    ptrs.push_back(nullptr);
    counts.push_back(0);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    ASSERT_EQ(transcribe_run_batch(s.get(), ptrs.data(), counts.data(), 4, &p), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_batch_n_results(s.get()), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(transcribe_batch_status(s.get(), i), want[static_cast<size_t>(i)].status) << i;
        EXPECT_STREQ(transcribe_batch_full_text(s.get(), i), want[static_cast<size_t>(i)].text.c_str()) << i;
    }
    EXPECT_EQ(transcribe_batch_status(s.get(), 3), TRANSCRIBE_ERR_INVALID_ARG);

    const float *none[2] = {nullptr, nullptr};
    const int zero[2] = {0, 0};
    ASSERT_EQ(transcribe_run_batch(s.get(), none, zero, 2, &p), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_batch_n_results(s.get()), 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(transcribe_batch_status(s.get(), i), TRANSCRIBE_ERR_INVALID_ARG);
    }
}

TEST(MoonshineBatch, TheBatchedStepNeedsFlashAttention) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, ModelRecipe{}, nullptr));
    ModelPtr model;
    ASSERT_EQ(load_model(path, model), TRANSCRIBE_OK);
    const auto &m = static_cast<const ms::MoonshineModel &>(*model);
    ms::MoonshineKvCache kv;
    ASSERT_TRUE(ms::kv_cache_init_batched(kv, m.plan.primary, 64, 10, 16, 2, 3, GGML_TYPE_F32));
    ggml_init_params ip{size_t{16} << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    LogCapture log;
    EXPECT_EQ(ms::build_step_graph_batched(ctx, m.w, m.hp, kv, 64, 10, 3, false).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "moonshine step(batched): requires flash path"));
    EXPECT_NE(ms::build_step_graph_batched(ctx, m.w, m.hp, kv, 64, 10, 3, true).graph, nullptr);
    ggml_free(ctx);
    kv.free();
}

TEST(MoonshineRun, WorkerTranscribesEndToEnd) {
    TempDir dir;
    const RunModel model = run_model(dir);
    const std::string want = decoded(model.greedy.tokens);
    const std::string pcm(reinterpret_cast<const char *>(model.clip.data()), model.clip.size() * sizeof(float));
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + model.path +
                              "\"}\n{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(model.clip.size()) +
                              "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    // Two threads keep the worker's spinning barriers from crawling on a shared machine.
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(want.substr(1)) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

// The loader's fuzz seeds are tiny fixtures of this family: each reaches the run (the metadata-only
// one is refused there), and damaged copies of their keys and tensor table give statuses, not crashes.
TEST(MoonshineFuzzSeeds, ReachTheRunAndSurviveDamage) {
    TempDir dir;
    expect_family_seeds_reach_the_run("moonshine", dir.file("m.gguf"), 79, 24);
}

} // namespace
} // namespace tolva::test::moonshine
