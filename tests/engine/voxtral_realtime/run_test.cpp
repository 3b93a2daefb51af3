// The voxtral_realtime whole-clip run: the delay-conditioned scales against the reference and their
// reuse, the transcript against the reference greedy decode of the same padded clip, draft
// verification giving exactly the greedy tokens, the batch against single runs, the draft count of a
// run's parameters, the cache size and the position cap; and the worker end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include "arch/voxtral_realtime/model.h"
#include "arch/voxtral_realtime/run.h"
#include "child_process.h"
#include "graph_check.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "protocol.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::voxtral_realtime {
namespace {

namespace vr = transcribe::voxtral_realtime;

struct Fixture : LoadedFixture<vr::Model, ModelRecipe, ModelPtr> {
    SessionPtr session;
    explicit Fixture(const ModelRecipe &recipe = ModelRecipe{}) : LoadedFixture(recipe, write_model, load_model) {
        if (model != nullptr) session = new_session(model.get());
    }
    vr::Session &s() { return static_cast<vr::Session &>(*session); }
};

// The reference's tokens for a clip: the model's own front end over the padded clip, then the
// double-precision encoder and greedy decoder.
std::vector<int32_t> reference_tokens(Fixture &f, const std::vector<float> &clip, int delay,
                                      std::vector<reference::Vec> *logits = nullptr) {
    return reference_clip_tokens(f.m(), f.values, f.dims, clip, delay, logits);
}

std::string raw_text_of(const vr::Model &m, const std::vector<int32_t> &ids) {
    return m.vocab.decode(ids.data(), static_cast<int64_t>(ids.size()));
}

struct Decoded {
    int status = -1;
    std::string text, raw;
};

Decoded forward(Fixture &f, const std::vector<float> &clip, int drafts, int delay = 30) {
    Decoded d;
    d.status = vr::forward_buffer(f.s(), f.m(), clip.data(), static_cast<int64_t>(clip.size()), delay, false, drafts,
                                  d.text);
    d.raw = f.s().raw_text;
    return d;
}

TEST(VoxtralRealtimeRun, AdaScalesMatchTheReferenceAndAreRebuiltOnlyForAnotherDelay) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    ASSERT_EQ(vr::compute_ada_scales(f.s(), f.m(), 30), TRANSCRIBE_OK);
    ASSERT_NE(f.s().ada_scales, nullptr);
    const std::vector<reference::Host> want = reference_ada_scales(f.values, f.dims, 30);
    std::vector<double> flat;
    for (const auto &col : want) flat.insert(flat.end(), col.begin(), col.end());
    EXPECT_LT(rel_diff(tensor_values(f.s().ada_scales), flat), 1e-5);
    const ggml_backend_buffer_t first = f.s().ada_buffer;
    ASSERT_EQ(vr::compute_ada_scales(f.s(), f.m(), 30), TRANSCRIBE_OK);
    EXPECT_EQ(f.s().ada_buffer, first); // same delay: kept
    ASSERT_EQ(vr::compute_ada_scales(f.s(), f.m(), 6), TRANSCRIBE_OK);
    EXPECT_EQ(f.s().ada_delay, 6);
    const std::vector<reference::Host> six = reference_ada_scales(f.values, f.dims, 6);
    flat.clear();
    for (const auto &col : six) flat.insert(flat.end(), col.begin(), col.end());
    EXPECT_LT(rel_diff(tensor_values(f.s().ada_scales), flat), 1e-5);
}

TEST(VoxtralRealtimeRun, TranscriptIsTheReferenceGreedyDecode) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        ModelRecipe r;
        r.matrix_type = type;
        Fixture f(r);
        ASSERT_NE(f.model, nullptr);
        const std::vector<float> clip = noisy_sine(48000, 4);
        const std::vector<int32_t> want = reference_tokens(f, clip, 30);
        const Decoded got = forward(f, clip, 0);
        ASSERT_EQ(got.status, TRANSCRIBE_OK) << ggml_type_name(type);
        EXPECT_EQ(got.raw, raw_text_of(f.m(), want)) << ggml_type_name(type);
        // The clip reaches past the prompt, so the audio steers the tokens: not one token repeated.
        EXPECT_GT(std::set<int32_t>(want.begin(), want.end()).size(), 2u);
        EXPECT_EQ(got.text, vr::detok_generated(f.m(), want)) << ggml_type_name(type);
        EXPECT_EQ(f.s().ada_delay, 30);
        EXPECT_EQ(f.s().kv_cache.capacity, 2048);
    }
}

// Clips whose greedy output repeats (the drafts are accepted) and clips where it does not: every draft
// count gives exactly the greedy tokens.
TEST(VoxtralRealtimeRun, EveryDraftCountGivesTheGreedyTokens) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    int repeating = 0, varied = 0;
    for (uint32_t seed : {1u, 3u}) {
        const std::vector<float> clip = noisy_sine(44000 + 2000 * seed, seed);
        const Decoded greedy = forward(f, clip, 0);
        ASSERT_EQ(greedy.status, TRANSCRIBE_OK);
        // A token seen before in the output: drafts copied from its earlier occurrence can be accepted.
        std::vector<char> seen(256, 0);
        for (unsigned char ch : greedy.raw) repeating += seen[ch]++ > 0;
        varied += std::count(seen.begin(), seen.end(), 1) > 0;
        for (int k = 1; k <= 8; ++k) {
            const Decoded d = forward(f, clip, k);
            ASSERT_EQ(d.status, TRANSCRIBE_OK) << "seed " << seed << " drafts " << k;
            EXPECT_EQ(d.raw, greedy.raw) << "seed " << seed << " drafts " << k;
        }
    }
    EXPECT_GT(repeating, 0);
    EXPECT_GT(varied, 0);
}

// An end id as the first prediction ends decoding at once: it reaches the raw text, not the transcript.
TEST(VoxtralRealtimeRun, FirstTokenEndGivesAnEmptyValidResult) {
    const std::vector<float> clip = noisy_sine(8000, 3);
    int32_t first = 0;
    {
        Fixture plain;
        ASSERT_NE(plain.model, nullptr);
        first = reference_tokens(plain, clip, 30).front();
    }
    Fixture f(end_id_beats(first));
    ASSERT_NE(f.model, nullptr);
    for (int drafts : {0, 4}) {
        const Decoded d = forward(f, clip, drafts);
        ASSERT_EQ(d.status, TRANSCRIBE_OK) << drafts;
        EXPECT_EQ(d.raw, "</s>") << drafts;
        EXPECT_EQ(d.text, "") << drafts;
    }
}

TEST(VoxtralRealtimeRun, DraftCountOfTheRunParameters) {
    transcribe_run_params p{};
    p.struct_size = sizeof(p);
    const struct {
        const char *name;
        uint64_t size;
        int32_t value;
        int32_t want;
    } cases[] = {{"64-byte record", 64, 0, 1},  {"off", 112, 0, 0},   {"default -1", 112, -1, 1},
                 {"20 clamped", 112, 20, 8},     {"3 kept", 112, 3, 3}, {"-7 clamped", 112, -7, 1},
                 {"68 bytes read", 68, 5, 5}};
    for (const auto &c : cases) {
        p.struct_size = c.size;
        p.n_speculative = c.value;
        EXPECT_EQ(vr::draft_count(&p), c.want) << c.name;
    }
    EXPECT_EQ(vr::draft_count(nullptr), 1);
}

TEST(VoxtralRealtimeRun, CacheSizeForTheClipAndItsDrafts) {
    const struct {
        int32_t current;
        int64_t need;
        int64_t want;
    } cases[] = {{2048, 2047, 2048}, {2048, 2047 + 8, 4096}, {2048, 2048, 4096}, {4096, 100, 4096}, {0, 1, 2048},
                 {2048, 4096, 8192}};
    for (const auto &c : cases) EXPECT_EQ(vr::decoder_cache_size(c.current, c.need), c.want) << c.need;
}

// 73 padding tokens plus the clip's own: a clip of one token needs 74 positions.
TEST(VoxtralRealtimeRun, PositionCapBoundary) {
    for (const auto &[cap, want] : std::vector<std::pair<uint32_t, int>>{{74, TRANSCRIBE_ERR_AUDIO_TOO_LONG},
                                                                          {75, TRANSCRIBE_OK}}) {
        ModelRecipe r;
        r.overrides["stt.voxtral_realtime.decoder.max_position_embeddings"] = cap;
        Fixture f(r);
        ASSERT_NE(f.model, nullptr);
        LogCapture log;
        const std::vector<float> clip = noisy_sine(1000, 2);
        EXPECT_EQ(forward(f, clip, 0).status, want) << cap;
        if (want != TRANSCRIBE_OK) {
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                                     "voxtral_realtime run: clip needs 75 positions > model max 74 (dec_max_position, "
                                     "~2.9 h). See transcribe_capabilities.max_audio_ms."));
        }
    }
}

TEST(VoxtralRealtimeRun, RunFillsTheResultWithOneSegment) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(8000, 7);
    transcribe_run_params p{};
    p.struct_size = sizeof(p);
    p.n_speculative = 0;
    ASSERT_EQ(vr::run(f.session.get(), clip.data(), static_cast<int>(clip.size()), &p), TRANSCRIBE_OK);
    EXPECT_TRUE(f.s().has_result);
    ASSERT_EQ(f.s().segments.size(), 1u);
    EXPECT_EQ(f.s().segments[0].t1_ms, 500);
    EXPECT_EQ(f.s().segments[0].text, f.s().full_text);
    EXPECT_EQ(vr::run(f.session.get(), nullptr, 5, &p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(vr::run(f.session.get(), clip.data(), 0, &p), TRANSCRIBE_ERR_INVALID_ARG);
}

// The batch: each clip's result equals its single run with drafts off; a missing clip gets 1 and a
// clip over the position cap 17 while the others are transcribed.
TEST(VoxtralRealtimeRun, BatchEqualsSingleRuns) {
    ModelRecipe r;
    r.overrides["stt.voxtral_realtime.decoder.max_position_embeddings"] = uint32_t{90};
    Fixture f(r);
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> a = noisy_sine(4000, 1), b = noisy_sine(9000, 2), too_long = noisy_sine(30000, 3);
    std::vector<std::string> want;
    for (const auto *clip : {&a, &b}) {
        const Decoded d = forward(f, *clip, 0);
        ASSERT_EQ(d.status, TRANSCRIBE_OK);
        want.push_back(d.text);
    }
    EXPECT_EQ(forward(f, too_long, 0).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    const float *clips[] = {a.data(), nullptr, b.data(), too_long.data()};
    const int counts[] = {static_cast<int>(a.size()), 5, static_cast<int>(b.size()), static_cast<int>(too_long.size())};
    f.s().batch_results.clear();
    ASSERT_EQ(vr::run_batch(f.session.get(), clips, counts, 4, nullptr), TRANSCRIBE_OK);
    const auto &res = f.s().batch_results;
    ASSERT_EQ(res.size(), 4u);
    EXPECT_EQ(res[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(res[0].full_text, want[0]);
    EXPECT_EQ(res[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(res[2].status, TRANSCRIBE_OK);
    EXPECT_EQ(res[2].full_text, want[1]);
    EXPECT_EQ(res[3].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    ASSERT_EQ(res[2].segments.size(), 1u);
    EXPECT_EQ(f.s().batched_n_seq, 4);

    // Every clip missing: 0, each result at 1.
    f.s().batch_results.clear();
    const float *none[] = {nullptr, nullptr};
    const int zero[] = {0, 0};
    ASSERT_EQ(vr::run_batch(f.session.get(), none, zero, 2, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(f.s().batch_results.size(), 2u);
    for (const auto &one : f.s().batch_results) EXPECT_EQ(one.status, TRANSCRIBE_ERR_INVALID_ARG);
}

// The worker loads the fixture through the engine's table and writes the reference's transcript.
TEST(VoxtralRealtimeRun, WorkerTranscribesEndToEnd) {
    TempDir dir;
    const std::string path = dir.file("v.gguf");
    ASSERT_TRUE(write_model(path, ModelRecipe{}, nullptr));
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(8000, 5);
    const std::string text = vr::detok_generated(f.m(), reference_tokens(f, clip, 30));
    const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path + "\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(clip.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input,
                               {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}}, 300);
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(text) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(r.exit_status, 0);
}

std::vector<float> dumped(const TempDir &dir, const std::string &name) {
    const std::string raw = read_bytes(dir.file(name + ".f32"));
    std::vector<float> v(raw.size() / sizeof(float));
    std::memcpy(v.data(), raw.data(), v.size() * sizeof(float));
    return v;
}

// With dumps on, the teacher-forced pass over the prompt and the generated tokens gives the logits the
// decoding saw at the last prompt position and eight tokens later; the text does not change.
TEST(VoxtralRealtimeRun, TeacherForcedDumpLogitsAreTheDecodingLogits) {
    TempDir dir;
    const std::string path = dir.file("v.gguf");
    ASSERT_TRUE(write_model(path, ModelRecipe{}, nullptr));
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(48000, 4);
    std::vector<reference::Vec> logits;
    const std::vector<int32_t> tokens = reference_tokens(f, clip, 30, &logits);
    ASSERT_GT(tokens.size(), 9u);
    TempDir dumps;
    const std::string pcm(reinterpret_cast<const char *>(clip.data()), clip.size() * sizeof(float));
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + path + "\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(clip.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    const auto r = run_process(TOLVA_WORKER_PATH, {}, input,
                               {{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}, {"OMP_THREAD_LIMIT", "1"},
                                {"OPENBLAS_NUM_THREADS", "1"}},
                               300);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, worker::reply_ok() + "\n" + worker::reply_text(vr::detok_generated(f.m(), tokens)) + "\n" +
                         worker::reply_ok() + "\n");
    const size_t P = 63;
    EXPECT_LT(rel_diff(dumped(dumps, "dec.logits_raw"), logits[P - 1]), 1e-4);
    EXPECT_LT(rel_diff(dumped(dumps, "dec.logits_raw.gen8"), logits[P + 7]), 1e-4);
    for (const char *name : {"enc.mel.in", "enc.embedder.out", "enc.block.0.out", "enc.block.1.out", "enc.out",
                             "proj.out", "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out",
                             "dec.out_before_head"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps.file(std::string(name) + ".json"))) << name;
    }
}

// The loader fuzz target's seeds (one encoder and one decoder layer, F16 matrices) reach the run, and
// damaged copies give statuses.
TEST(VoxtralRealtimeRun, LoaderSeedsReachTheRun) {
    TempDir dir;
    expect_family_seeds_reach_the_run("voxtral_realtime", dir.file("v.gguf"), 61, 24);
}

} // namespace
} // namespace tolva::test::voxtral_realtime

