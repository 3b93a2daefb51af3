// The decoder's prefill (audio spliced in place of the placeholders) and step graphs against the
// double-precision causal-LM reference with the model's own output head, at each weight type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "arch/voxtral/decoder.h"
#include "arch/voxtral/model.h"
#include "arch/voxtral/prompt.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/causal_lm_decode.h"
#include "core/compute.h"
#include "core/scratch.h"
#include "core/threads.h"
#include "causal_lm_reference.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "reference.h"
#include "loader_table.h"
#include "relative_error.h"
#include "temp_dir.h"

namespace tolva::test::voxtral {
namespace {

namespace vx = transcribe::voxtral;
namespace ref = tolva::test::reference;

// The reference's logits after the prompt (audio rows in place of the placeholders), and after one
// more token when `next` is not negative.
ref::Vec reference_logits(const Values &values, const Dims &d, const vx::VoxtralHParams &hp, const vx::Prompt &prompt,
                          const std::vector<float> &audio, int32_t next) {
    ref::DecoderReference dec = reference_decoder(values, d, hp);
    ref::Vec h = feed_prompt(dec, prompt, std::vector<double>(audio.begin(), audio.end()), d.hidden);
    if (next >= 0) h = dec.feed(dec.embedding(next));
    return dec.logits(h);
}

// One step of `next` after `T` cached rows; its logits.
std::vector<float> step_logits(vx::VoxtralSession &s, const vx::VoxtralModel &m, int T, int32_t next, bool flash,
                               int32_t *argmax = nullptr) {
    EXPECT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 16), 0);
    const int K = T + 1;
    const vx::VoxtralStepGraph st = vx::build_step_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, K, flash);
    EXPECT_NE(st.graph, nullptr);
    if (st.graph == nullptr) return {};
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(transcribe::alloc_sched_graph(s.sched, st.graph, "test", 0, K));
    const int32_t pos = T;
    const int64_t row = T;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(K));
    EXPECT_TRUE(transcribe::causal_lm::fill_prefill_chunk_mask(mask.data(), K, 1, T));
    ggml_backend_tensor_set(st.input_id, &next, 0, sizeof(next));
    ggml_backend_tensor_set(st.position, &pos, 0, sizeof(pos));
    ggml_backend_tensor_set(st.kv_idx, &row, 0, sizeof(row));
    ggml_backend_tensor_set(st.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    transcribe::configure_sched_n_threads(s.sched, 1);
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, st.graph), GGML_STATUS_SUCCESS);
    if (argmax != nullptr) ggml_backend_tensor_get(st.argmax, argmax, 0, sizeof(*argmax));
    return read_back(st.logits);
}

TEST(VoxtralDecoder, PrefillAndStepMatchTheReferenceAtEachWeightType) {
    const struct {
        ggml_type type;
        double tol;
    } types[] = {{GGML_TYPE_F32, 1e-4}, {GGML_TYPE_F16, 1e-2}, {GGML_TYPE_Q8_0, 3e-2}};
    for (const auto &tc : types) {
        ModelRecipe r;
        r.matrix_type = tc.type;
        TempDir dir;
        Values values;
        ASSERT_TRUE(write_model(dir.file("m.gguf"), r, &values));
        ModelPtr model;
        ASSERT_EQ(load_model(dir.file("m.gguf"), model), 0);
        const auto &m = static_cast<const vx::VoxtralModel &>(*model);
        SessionPtr session = new_session(model.get());
        auto &s = static_cast<vx::VoxtralSession &>(*session);
        ASSERT_EQ(transcribe::ensure_sched(&s, m.plan.backends, 16384), 0);

        const int N = 6, H = r.dims.hidden;
        vx::Prompt prompt;
        ASSERT_EQ(vx::build_transcription_prompt(m, "fr", N, prompt), 0);
        const int T = static_cast<int>(prompt.ids.size());
        const std::vector<float> audio = noisy_sine(static_cast<size_t>(N) * H, 5u);

        const ref::Vec prefill_logits = reference_logits(values, r.dims, m.hp, prompt, audio, -1);

        for (bool flash : {true, false}) {
            const std::string name = ggml_type_name(tc.type) + std::string(flash ? " flash" : " plain");
            ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 32), 0);
            const vx::VoxtralPrefillGraph g = vx::build_prefill_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, T, N,
                                                                      prompt.prefix, prompt.suffix, flash, true);
            ASSERT_NE(g.graph, nullptr);
            ggml_backend_sched_reset(s.sched);
            ASSERT_TRUE(transcribe::alloc_sched_graph(s.sched, g.graph, "test", 0, T));
            std::vector<int32_t> positions(static_cast<size_t>(T));
            for (int t = 0; t < T; ++t) positions[static_cast<size_t>(t)] = t;
            std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
            ASSERT_TRUE(transcribe::causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0));
            ggml_backend_tensor_set(g.input_ids, prompt.ids.data(), 0, prompt.ids.size() * sizeof(int32_t));
            ggml_backend_tensor_set(g.enc_out, audio.data(), 0, audio.size() * sizeof(float));
            ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            transcribe::configure_sched_n_threads(s.sched, 1);
            ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
            EXPECT_LT(ref::relative_error(read_back(g.logits), prefill_logits), tc.tol) << name << " prefill";

            // One step of the token after the prompt, attending to the prompt's rows and its own.
            const int32_t next = 'x';
            const ref::Vec want_step = reference_logits(values, r.dims, m.hp, prompt, audio, next);
            int32_t argmax = -1;
            EXPECT_LT(ref::relative_error(step_logits(s, m, T, next, flash, &argmax), want_step), tc.tol) << name << " step";
            EXPECT_EQ(argmax, std::max_element(want_step.begin(), want_step.end()) - want_step.begin()) << name;
        }
    }
}

TEST(VoxtralDecoder, ChunkedPrefillEqualsTheSinglePrefill) {
    ModelRecipe r;
    TempDir dir;
    Values values;
    ASSERT_TRUE(write_model(dir.file("m.gguf"), r, &values));
    ModelPtr model;
    ASSERT_EQ(load_model(dir.file("m.gguf"), model), 0);
    const auto &m = static_cast<const vx::VoxtralModel &>(*model);
    SessionPtr session = new_session(model.get());
    auto &s = static_cast<vx::VoxtralSession &>(*session);
    ASSERT_EQ(transcribe::ensure_sched(&s, m.plan.backends, 16384), 0);

    const int N = 7, H = r.dims.hidden;
    vx::Prompt prompt;
    ASSERT_EQ(vx::build_transcription_prompt(m, "fr", N, prompt), 0);
    const int T = static_cast<int>(prompt.ids.size());
    s.audio_embd = noisy_sine(static_cast<size_t>(N) * H, 9u);
    const ref::Vec want = reference_logits(values, r.dims, m.hp, prompt, s.audio_embd, -1);
    const ref::Vec want_step = reference_logits(values, r.dims, m.hp, prompt, s.audio_embd, 'q');
    // Chunks that end inside the prefix, inside the audio, on its edges and inside the suffix.
    for (int chunk : {1, 2, 3, 4, 5, T - 1, T}) {
        for (bool flash : {true, false}) {
            s.flash_dec = flash;
            std::vector<float> logits;
            ASSERT_EQ(vx::prefill_chunked(s, m, prompt.ids, prompt.prefix, N, chunk, logits), 0) << chunk;
            EXPECT_LT(ref::relative_error(logits, want), 1e-4) << "chunk " << chunk << (flash ? " flash" : " plain");
            EXPECT_LT(ref::relative_error(step_logits(s, m, T, 'q', flash), want_step), 1e-4)
                << "the cache after chunks of " << chunk;
        }
    }
    std::vector<float> logits;
    EXPECT_EQ(vx::prefill_chunked(s, m, prompt.ids, prompt.prefix, N + 1, 4, logits), TRANSCRIBE_ERR_INVALID_ARG)
        << "more placeholders than audio rows";
}

TEST(VoxtralDecoder, BadPromptGeometryIsRefused) {
    ModelRecipe r;
    TempDir dir;
    ASSERT_TRUE(write_model(dir.file("m.gguf"), r, nullptr));
    ModelPtr model;
    ASSERT_EQ(load_model(dir.file("m.gguf"), model), 0);
    const auto &m = static_cast<const vx::VoxtralModel &>(*model);
    SessionPtr session = new_session(model.get());
    auto &s = static_cast<vx::VoxtralSession &>(*session);
    ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 16), 0);
    const struct {
        int T, N, prefix, suffix;
        const char *message;
    } cases[] = {
        {0, 4, 3, 2, "voxtral decoder: invalid arg (T_prompt=0, T_enc=4)"},
        {9, 0, 3, 2, "voxtral decoder: invalid arg (T_prompt=9, T_enc=0)"},
        {10, 4, 3, 2, "voxtral decoder: prefix(3)+T_enc(4)+suffix(2) != T_prompt(10)"},
        {9, 4, -1, 6, "voxtral decoder: prefix(-1)+T_enc(4)+suffix(6) != T_prompt(9)"},
        {5000, 4995, 3, 2, "voxtral decoder: T_prompt=5000 exceeds kv_cache.n_ctx=4096"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        const vx::VoxtralPrefillGraph g =
            vx::build_prefill_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, c.T, c.N, c.prefix, c.suffix, true, true);
        EXPECT_EQ(g.graph, nullptr) << c.message;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
    }
    const struct {
        int C, K, before, audio, after;
        const char *message;
    } chunks[] = {
        {0, 4, 0, 0, 0, "voxtral decoder: invalid chunk (T_chunk=0 max_n_kv=4)"},
        {5, 4, 5, 0, 0, "voxtral decoder: invalid chunk (T_chunk=5 max_n_kv=4)"},
        {4, 8, 1, 2, 2, "voxtral decoder: chunk segments 1+2+2 != T_chunk(4)"},
        {4, 8, -1, 3, 2, "voxtral decoder: chunk segments -1+3+2 != T_chunk(4)"},
        {4, 4097, 1, 2, 1, "voxtral decoder: max_n_kv=4097 exceeds kv_cache.n_ctx=4096"},
    };
    for (const auto &c : chunks) {
        LogCapture log;
        const vx::VoxtralChunkGraph g = vx::build_prefill_chunk_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, c.C, c.K,
                                                                      c.before, c.audio, c.after, true, true);
        EXPECT_EQ(g.graph, nullptr) << c.message;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
    }
    for (const auto &[K, message] : {std::pair<int, const char *>{0, "voxtral step: invalid arg (max_n_kv=0)"},
                                     {4097, "voxtral step: max_n_kv=4097 exceeds kv_cache.n_ctx=4096"}}) {
        LogCapture log;
        EXPECT_EQ(vx::build_step_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, K, true).graph, nullptr) << message;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, message)) << message;
    }
    EXPECT_NE(vx::build_prefill_chunk_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, 4, 8, 1, 2, 1, true, true).graph,
              nullptr);
}

} // namespace
} // namespace tolva::test::voxtral
