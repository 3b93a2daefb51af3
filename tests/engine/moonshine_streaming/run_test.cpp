// The moonshine_streaming offline run and batch run through the engine's C interface: the reference's
// greedy decoding, the frame limit, the shortest input, an empty transcript, the worker, batches on
// the CPU and through the seam of GPU backends (all streams decoded together), the batch's position
// cap, and the loader's fuzz seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/model.h"
#include "child_process.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "protocol.h"
#include "reference.h"
#include "run_model.h"
#include "temp_dir.h"

namespace tolva::test::moonshine_streaming {
namespace {

namespace mss = transcribe::moonshine_streaming;

using Session = CSession;

Session open_session(const std::string &path, int kv_type = 1) { return open_c_session(path, kv_type); }

// The seam for the road of GPU backends: the CPU still computes, the family decides by the kind.
void pretend_gpu(transcribe_session *s) {
    static_cast<mss::MoonshineStreamingModel *>(s->model)->plan.primary_kind = transcribe::BACKEND_GPU;
}

std::vector<float> audio(size_t n, uint32_t seed) { return noisy_sine(n, seed); }

struct Outcome {
    int status = -1;
    std::string text;
    std::vector<int32_t> tokens;
};

Outcome run(transcribe_session *s, const std::vector<float> &x) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    Outcome o;
    o.status = transcribe_run(s, x.data(), static_cast<int>(x.size()), &p);
    o.text = transcribe_full_text(s) ? transcribe_full_text(s) : "";
    for (int i = 0; i < transcribe_n_tokens(s); ++i) {
        transcribe_token t;
        transcribe_token_init(&t);
        EXPECT_EQ(transcribe_get_token(s, i, &t), TRANSCRIBE_OK);
        o.tokens.push_back(t.id);
        EXPECT_EQ(t.word, -1);
        EXPECT_NE(t.text, nullptr);
    }
    return o;
}

TEST(MoonshineStreamingRun, TextIsTheReferenceGreedyDecoding) {
    TempDir dir;
    const RunModel model = run_model(dir);
    ASSERT_GE(model.tokens.size(), 3u);
    for (int kv_type : {1, 2}) {
        Session s = open_session(model.path, kv_type);
        ASSERT_NE(s, nullptr);
        const Outcome o = run(s.get(), model.clip);
        EXPECT_EQ(o.status, TRANSCRIBE_OK) << kv_type;
        EXPECT_EQ(o.tokens, model.tokens) << kv_type;
        EXPECT_FALSE(o.text.empty());
        EXPECT_NE(o.text[0], ' ');
        EXPECT_EQ(std::string(transcribe_raw_text(s.get())).find(o.text), 0u + (transcribe_raw_text(s.get())[0] == ' '));
        ASSERT_EQ(transcribe_n_segments(s.get()), 1);
        // A second run on the same session gives the same.
        EXPECT_EQ(run(s.get(), model.clip).tokens, model.tokens);
    }
}

TEST(MoonshineStreamingRun, LengthsAtTheEdges) {
    TempDir dir;
    ModelRecipe recipe; // 64 frames of 4 * 20 samples
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, recipe, nullptr));
    Session s = open_session(path);
    const int64_t limit = 64 * 4 * 20;
    {
        const Outcome o = run(s.get(), audio(static_cast<size_t>(limit), 5));
        EXPECT_NE(o.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_NE(o.status, TRANSCRIBE_ERR_INVALID_ARG);
    }
    {
        LogCapture log;
        transcribe_reset_timings(s.get());
        EXPECT_EQ(run(s.get(), audio(static_cast<size_t>(limit + 1), 5)).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                                 "moonshine_streaming run: input too long - 65 encoder frames exceed the model's "
                                 "64-frame limit (0.3 s). Shorten the audio or stream it. See "
                                 "transcribe_capabilities.max_audio_ms."));
        transcribe_timings t;
        transcribe_timings_init(&t);
        ASSERT_EQ(transcribe_get_timings(s.get(), &t), TRANSCRIBE_OK);
        EXPECT_EQ(t.encode_ms, 0.0f); // refused before any encoding
    }
    {
        // One sample is padded to one input frame: one encoder frame.
        const std::vector<float> one = {0.25f};
        const Outcome o = run(s.get(), one);
        EXPECT_NE(o.status, TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_EQ(static_cast<mss::MoonshineStreamingSession &>(*s).kv.t_enc, 1);
    }
}

TEST(MoonshineStreamingRun, AnEndTokenFirstLeavesNoResult) {
    TempDir dir;
    ModelRecipe recipe;
    const std::vector<float> clip = audio(900, 7);
    const reference::RotaryGreedy free = free_decoding(recipe, clip, dir);
    ASSERT_FALSE(free.tokens.empty());
    recipe.overrides["stt.moonshine_streaming.eos_token_id"] = static_cast<uint32_t>(free.tokens[0]);
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, recipe, nullptr));
    Session s = open_session(path);
    const Outcome o = run(s.get(), clip);
    EXPECT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_TRUE(o.tokens.empty());
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(transcribe_n_segments(s.get()), 0);
    EXPECT_FALSE(static_cast<transcribe_session &>(*s).has_result);
}

TEST(MoonshineStreamingRun, WidthsWithoutProjectionFailEveryRun) {
    TempDir dir;
    ModelRecipe recipe;
    recipe.dims.dec_d = 32;
    recipe.dims.dec_heads = 4;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_model(path, recipe, nullptr));
    Session s = open_session(path);
    LogCapture log;
    EXPECT_EQ(run(s.get(), audio(800, 1)).status, TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "moonshine_streaming adapter: enc_h (16) != dec_h (32) but adapter_has_proj=false"));
}

TEST(MoonshineStreamingRun, WorkerTranscribesEndToEnd) {
    TempDir dir;
    const RunModel model = run_model(dir);
    Session s = open_session(model.path);
    const std::string want = run(s.get(), model.clip).text;
    ASSERT_FALSE(want.empty());
    const std::string pcm(reinterpret_cast<const char *>(model.clip.data()), model.clip.size() * sizeof(float));
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + model.path +
                              "\"}\n{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(model.clip.size()) +
                              "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input, {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(want) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

struct BatchOutcome {
    int status;
    std::string text;
};

std::vector<BatchOutcome> run_batch(transcribe_session *s, const std::vector<std::vector<float>> &clips) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto &c : clips) {
        ptrs.push_back(c.empty() ? nullptr : c.data());
        counts.push_back(static_cast<int>(c.size()));
    }
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    EXPECT_EQ(transcribe_run_batch(s, ptrs.data(), counts.data(), static_cast<int>(clips.size()), &p), TRANSCRIBE_OK);
    std::vector<BatchOutcome> out;
    for (int i = 0; i < transcribe_batch_n_results(s); ++i) {
        const char *text = transcribe_batch_full_text(s, i);
        out.push_back({transcribe_batch_status(s, i), text ? text : ""});
    }
    return out;
}

// Clips of different lengths and a model whose end id comes early in the decoding of each, so that
// every single run ends at the end token (a batch has no audio budget, so runs that stop at the
// budget would differ).
struct BatchModel {
    std::string path;
    std::vector<std::vector<float>> clips;
};

BatchModel batch_model(const TempDir &dir) {
    BatchModel b;
    b.clips = {audio(1500, 3), audio(700, 8), audio(1100, 4)};
    ModelRecipe recipe;
    recipe.dims.extra_pieces = 10;
    std::vector<std::vector<int32_t>> decodings;
    for (const auto &c : b.clips) decodings.push_back(free_decoding(recipe, c, dir).tokens);
    const int32_t vocab = static_cast<int32_t>(base_pieces().size()) + recipe.dims.extra_pieces;
    for (int32_t t = 0; t < vocab && b.path.empty(); ++t) {
        const bool everywhere = std::all_of(decodings.begin(), decodings.end(), [t](const std::vector<int32_t> &d) {
            return d.size() > 1 && d[0] != t && std::find(d.begin(), d.end(), t) != d.end();
        });
        if (!everywhere || t == kStartId) continue;
        recipe.overrides["stt.moonshine_streaming.eos_token_id"] = static_cast<uint32_t>(t);
        b.path = dir.file("batch.gguf");
        EXPECT_TRUE(write_model(b.path, recipe, nullptr));
    }
    EXPECT_FALSE(b.path.empty()) << "no token ends every clip's decoding";
    return b;
}

// On the CPU the batch runs utterance by utterance; through the seam all streams decode together.
TEST(MoonshineStreamingBatch, BatchesGiveTheSingleRunResults) {
    TempDir dir;
    const BatchModel model = batch_model(dir);
    ASSERT_FALSE(model.path.empty());
    std::vector<std::vector<float>> clips = model.clips;
    clips.insert(clips.begin() + 2, std::vector<float>{});             // no audio
    clips.insert(clips.begin() + 1, audio(64 * 80 + 1, 2));            // one frame over the limit
    Session single = open_session(model.path);
    std::vector<BatchOutcome> want;
    for (const auto &c : clips) {
        if (c.empty()) {
            want.push_back({TRANSCRIBE_ERR_INVALID_ARG, ""});
            continue;
        }
        const Outcome o = run(single.get(), c);
        want.push_back({o.status, o.text});
    }
    ASSERT_EQ(want[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    for (size_t i : {0, 2, 4}) {
        EXPECT_EQ(want[i].status, TRANSCRIBE_OK) << i;
        EXPECT_FALSE(want[i].text.empty()) << i;
    }
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "together" : "serial");
        Session s = open_session(model.path);
        if (gpu) pretend_gpu(s.get());
        for (int round = 0; round < 2; ++round) { // the second reuses the batched cache
            const std::vector<BatchOutcome> got = run_batch(s.get(), clips);
            ASSERT_EQ(got.size(), clips.size());
            for (size_t i = 0; i < clips.size(); ++i) {
                EXPECT_EQ(got[i].status, want[i].status) << i;
                EXPECT_EQ(got[i].text, want[i].text) << i;
            }
        }
        // After a batch, a single run gives its own result again.
        EXPECT_EQ(run(s.get(), clips[0]).text, want[0].text);
        const std::vector<BatchOutcome> none = run_batch(s.get(), {{}, audio(64 * 80 + 1, 2)});
        ASSERT_EQ(none.size(), 2u);
        EXPECT_EQ(none[0].status, TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_EQ(none[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    }
}

// A silenced head (the final norm's weight zeroed: every logit is 0, so one id wins every step).
ModelRecipe silent_head(int positions, uint32_t eos) {
    ModelRecipe r;
    r.dims.max_position = positions;
    r.dims.dec_layers = 1;
    r.overrides["stt.moonshine_streaming.eos_token_id"] = eos;
    r.edit_values = [](const std::string &name, std::vector<float> &v) {
        if (name == "dec.final_norm.weight") std::fill(v.begin(), v.end(), 0.0f);
    };
    return r;
}

// The ways an offline decode ends without the end token: the audio's token budget (18), a repeating
// tail (19, once a budget allows the guard's 64 tokens: 1300 frames, 6.5 s of audio at 20-sample
// frames, encoded in two windows), and the abort callback (13).
TEST(MoonshineStreamingRun, StatusesOfTheWaysDecodingEnds) {
    TempDir dir;
    const std::string path = dir.file("silent.gguf");
    ASSERT_TRUE(write_model(path, silent_head(1400, kEosId), nullptr));
    Session s = open_session(path);
    {
        LogCapture log;
        EXPECT_EQ(run(s.get(), audio(800, 1)).status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED); // 10 frames: 24 tokens
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                                 "moonshine run: output truncated at 24 tokens — decode reached the generation budget "
                                 "(24) before end-of-stream; the transcript may be incomplete. See "
                                 "transcribe_capabilities.max_audio_ms."));
        EXPECT_EQ(transcribe_n_tokens(s.get()), 24);
    }
    EXPECT_EQ(run(s.get(), audio(1300 * 80, 2)).status, TRANSCRIBE_ERR_OUTPUT_REPETITION); // a budget of 66 tokens
    {
        int calls = 0;
        transcribe_set_abort_callback(s.get(), [](void *n) { return ++*static_cast<int *>(n) > 3; }, &calls);
        EXPECT_EQ(run(s.get(), audio(800, 1)).status, TRANSCRIBE_ERR_ABORTED);
        EXPECT_TRUE(transcribe_was_aborted(s.get()));
    }
}

// With 40 positions the batch decodes 40 positions, growing its first window of 32 on the way, and
// streams still running there end truncated (40 tokens are too few for the repetition guard). With
// 4096 positions the batch's cache holds 2048.
TEST(MoonshineStreamingBatch, ThePositionCapEndsStreamsTruncated) {
    TempDir dir;
    const std::string capped = dir.file("cap.gguf"), wide = dir.file("wide.gguf");
    ASSERT_TRUE(write_model(capped, silent_head(40, kEosId), nullptr));
    // The wide model ends every stream at once: its end id is the first token the decoding picks.
    ModelRecipe wide_recipe;
    wide_recipe.dims.max_position = 4096;
    const std::vector<float> clip = audio(400, 1);
    const reference::RotaryGreedy first = free_decoding(wide_recipe, clip, dir);
    ASSERT_FALSE(first.tokens.empty());
    wide_recipe.overrides["stt.moonshine_streaming.eos_token_id"] = static_cast<uint32_t>(first.tokens[0]);
    ASSERT_TRUE(write_model(wide, wide_recipe, nullptr));
    {
        Session s = open_session(capped);
        pretend_gpu(s.get());
        LogCapture log;
        const std::vector<BatchOutcome> got = run_batch(s.get(), {audio(400, 1), audio(300, 2)});
        ASSERT_EQ(got.size(), 2u);
        for (const BatchOutcome &o : got) EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                                 "moonshine run_batch: 2 of 2 utterances truncated — decode reached the position cap "
                                 "(40) before end-of-stream; those transcripts may be incomplete. This model is "
                                 "intended for short utterances. See transcribe_capabilities.max_audio_ms."));
        EXPECT_EQ(static_cast<mss::MoonshineStreamingSession &>(*s).kv.n_ctx, 40);
    }
    {
        Session s = open_session(wide);
        pretend_gpu(s.get());
        const std::vector<BatchOutcome> got = run_batch(s.get(), {clip, clip});
        ASSERT_EQ(got.size(), 2u);
        for (const BatchOutcome &o : got) EXPECT_EQ(o.status, TRANSCRIBE_OK);
        const auto &kv = static_cast<mss::MoonshineStreamingSession &>(*s).kv;
        EXPECT_EQ(kv.n_ctx, 2048);
        EXPECT_EQ(kv.n_batch, 2);
    }
}

// The loader's fuzz seeds are tiny fixtures of this family (64 positions, its end id the first token
// of the constant input the fuzz target feeds, so runs stay short): each reaches the run (the
// metadata-only one is refused there), and damaged copies of their keys give statuses, not crashes.
TEST(MoonshineStreamingFuzzSeeds, ReachTheRunAndSurviveDamage) {
    TempDir dir;
    // Each damaged copy is a whole load and run with the fuzz target's default threads (up to a second
    // on a busy machine): six of them.
    expect_family_seeds_reach_the_run("moonshine_streaming", dir.file("m.gguf"), 83, 6);
}

} // namespace
} // namespace tolva::test::moonshine_streaming
