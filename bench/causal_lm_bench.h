// What the audio language-model benchmarks share (qwen3_asr, canary_qwen, funasr_nano, granite_speech,
// moss, voxtral): the writer of their Whisper-style encoder, the time of one prefill and of the steps
// after it on a session's own cache and scheduler, and the measurements built on whole runs whose
// decode may end at its budget or at the repetition guard: front end and encoder, the decoder with the
// real-time factor, a batch against single runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_model.h"
#include "blocks/causal_lm_decode.h"
#include "blocks/causal_lm_graphs.h"
#include "core/session.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace bench_model {

// The Whisper-style audio encoder's tensors: two convolutions over `mels` bins, `positions` learned
// positions, `layers` pre-norm blocks `d` wide with feed-forward `ff` (no key bias), and the final norm
// named `final_norm` ("enc.final_norm", "enc.ln_post").
inline void write_whisper_encoder(ModelWriter &w, int layers, int d, int ff, int mels, int positions,
                                  const std::string &final_norm) {
    w.tensor("enc.conv.0.weight", {3, mels, d}, 'f', 0.05f);
    w.tensor("enc.conv.0.bias", {d}, 'f');
    w.tensor("enc.conv.1.weight", {3, d, d}, 'f', 0.02f);
    w.tensor("enc.conv.1.bias", {d}, 'f');
    w.tensor("enc.pos_emb.weight", {d, positions}, 'f', 0.1f);
    w.tensor(final_norm + ".weight", {d}, 'f', 0.1f, 1.0f);
    w.tensor(final_norm + ".bias", {d}, 'f');
    for (int i = 0; i < layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_attn", "norm_ffn"}) {
            w.tensor(p + n + ".weight", {d}, 'f', 0.1f, 1.0f);
            w.tensor(p + n + ".bias", {d}, 'f');
        }
        for (const char *n : {"q", "k", "v", "out"}) {
            w.tensor(p + "attn." + n + ".weight", {d, d}, 'm');
            if (std::string(n) != "k") w.tensor(p + "attn." + n + ".bias", {d}, 'f');
        }
        w.tensor(p + "ffn.fc1.weight", {d, ff}, 'm');
        w.tensor(p + "ffn.fc1.bias", {ff}, 'f');
        w.tensor(p + "ffn.fc2.weight", {ff, d}, 'm');
        w.tensor(p + "ffn.fc2.bias", {d}, 'f');
    }
}

struct DecoderTimes {
    double prefill_ms = 0, per_token_ms = 0;
};

// Sets the iteration's time to a whole run of a clip of `clip_seconds` decoding `tokens_per_second`,
// built from the measured front end, encoder, prefill and steps, and adds the prefill, per-token and
// real-time-factor (`rtf_name`) counters.
inline void add_decoder_rtf(benchmark::State &state, double frontend_ms, double encoder_ms, const DecoderTimes &d,
                            double clip_seconds, double tokens_per_second, const char *rtf_name) {
    const double whole_ms = frontend_ms + encoder_ms + d.prefill_ms + tokens_per_second * clip_seconds * d.per_token_ms;
    state.SetIterationTime(whole_ms / 1000.0);
    add(state, "prefill_ms", d.prefill_ms);
    add(state, "ms_per_token", d.per_token_ms);
    add(state, rtf_name, whole_ms / 1000.0 / clip_seconds);
}

// The session's scheduler, made over `backends` when the session has none (a run releases it with the
// rest of its scratch).
inline void ensure_bench_sched(transcribe::SessionCore &s, std::vector<ggml_backend_t> &backends) {
    if (s.sched == nullptr) {
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
    }
}

// One compute of the prefill `graph` on the session's scheduler (made over `backends` when the session
// has none: a run releases it with the rest of its scratch) with `threads` threads, `fill` writing its
// inputs once it is allocated; milliseconds.
inline double time_prefill(transcribe::SessionCore &s, std::vector<ggml_backend_t> backends, ggml_cgraph *graph,
                           int threads, const std::function<void()> &fill) {
    ensure_bench_sched(s, backends);
    alloc_bench_graph(s.sched, graph, threads, "prefill");
    fill();
    const auto t0 = std::chrono::steady_clock::now();
    ggml_backend_sched_graph_compute(s.sched, graph);
    return seconds_since(t0) * 1000.0;
}

// `steps` greedy steps of the step graph `st` allocated on the session's scheduler, after `prompt_len`
// cached positions of an n_kv window; milliseconds per step.
template <class StepGraph>
double time_steps(transcribe::SessionCore &s, const StepGraph &st, int threads, int prompt_len, int n_kv, int steps) {
    alloc_bench_graph(s.sched, st.graph, threads, "step");
    return time_greedy_steps(s.sched, st, prompt_len, n_kv, steps);
}

// The prefill of a prompt of T positions holding T_audio audio rows of `width` values, then `steps`
// steps over a 1024-slot window, with `threads` threads. The family builds the graphs in the context
// it is given.
inline DecoderTimes time_lm_decoder(transcribe::SessionCore &s, std::vector<ggml_backend_t> backends, int T,
                                    int T_audio, int width, int threads, int steps,
                                    const std::function<transcribe::causal_lm::PrefillGraph(int n_kv)> &prefill,
                                    const std::function<transcribe::causal_lm::StepGraph(int n_kv)> &step) {
    const int K = 1024;
    DecoderTimes out;
    if (transcribe::causal_lm::reset_compute_ctx(s, 32) != 0) throw std::runtime_error("compute context");
    const transcribe::causal_lm::PrefillGraph p = prefill(K);
    std::vector<int32_t> ids(static_cast<size_t>(T), 300), pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    std::vector<float> audio(static_cast<size_t>(T_audio) * width);
    for (float &v : audio) v = 0.5f * next_uniform();
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    transcribe::causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0);
    out.prefill_ms = time_prefill(s, std::move(backends), p.graph, threads, [&] {
        ggml_backend_tensor_set(p.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(p.audio_in, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(p.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(p.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    });
    if (transcribe::causal_lm::reset_compute_ctx(s, 16) != 0) throw std::runtime_error("compute context");
    out.per_token_ms = time_steps(s, step(K), threads, T, K, steps);
    return out;
}

// `steps` batched steps of `B` sequences over K cache slots each, every sequence with T positions
// already filled, with `threads` threads: milliseconds per step. The family builds the step graph over
// its batched cache (B sequences of at least K slots) in the context it is given.
inline double time_batched_steps(transcribe::SessionCore &s, std::vector<ggml_backend_t> backends, int B, int K, int T,
                                 int threads, int steps,
                                 const std::function<transcribe::causal_lm::BatchedStepGraph(int n_kv, int n_seq)> &step) {
    if (transcribe::causal_lm::reset_compute_ctx(s, 32) != 0) throw std::runtime_error("compute context");
    const transcribe::causal_lm::BatchedStepGraph g = step(K, B);
    ensure_bench_sched(s, backends);
    alloc_bench_graph(s.sched, g.graph, threads, "batched step");
    const auto n = static_cast<size_t>(B);
    std::vector<ggml_fp16_t> mask(n * static_cast<size_t>(K), ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < n; ++i) {
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(i * K), T, ggml_fp32_to_fp16(0.0f));
    }
    std::vector<int32_t> ids(n), pos(n), next(n);
    std::vector<int64_t> rows(n);
    // The first step also pays for touching the weights; it is left out of the time.
    auto t0 = std::chrono::steady_clock::now();
    for (int k = -1; k < steps; ++k) {
        if (k == 0) t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < n; ++i) {
            const int at = T + std::max(k, 0);
            ids[i] = 300 + at + static_cast<int32_t>(i);
            pos[i] = at;
            rows[i] = at;
            mask[i * K + static_cast<size_t>(at)] = ggml_fp32_to_fp16(0.0f);
        }
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, n * sizeof(int32_t));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, n * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, n * sizeof(int64_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ggml_backend_sched_graph_compute(s.sched, g.graph);
        ggml_backend_tensor_get(g.argmax, next.data(), 0, n * sizeof(int32_t));
    }
    return seconds_since(t0) * 1000.0 / steps;
}

// Front end and encoder of whole runs of `audio`, each divided by `units` (seconds of audio, or the
// family's chunks) under the two counter names; the iteration's time is theirs.
inline void frontend_and_encoder_of_runs(benchmark::State &state, transcribe_model *model,
                                         const std::vector<float> &audio, double units,
                                         const char *frontend_name = "frontend_ms_per_audio_s",
                                         const char *encoder_name = "encoder_ms_per_audio_s") {
    auto s = new_bench_session(model, static_cast<int>(state.range(0)), 0);
    for (auto _ : state) {
        const transcribe_timings t = any_end_run(s.get(), audio);
        state.SetIterationTime((t.mel_ms + t.encode_ms) / 1000.0);
        add(state, frontend_name, t.mel_ms / units);
        add(state, encoder_name, t.encode_ms / units);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Prefill and per-token times, and the real-time factor (`rtf_name`) of `audio` (`seconds` long)
// decoding `tokens_per_second`, built from the measured front end, encoder, prefill and steps.
// `time_decoder` times the prefill and the steps on the session after each whole run of `audio` on it.
inline void decoder_and_rtf_of_runs(benchmark::State &state, transcribe_model *model, const std::vector<float> &audio,
                                    double seconds, double tokens_per_second, const char *rtf_name,
                                    const std::function<DecoderTimes(transcribe_session *, int threads)> &time_decoder) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_bench_session(model, threads, 0);
    for (auto _ : state) {
        const transcribe_timings t = any_end_run(s.get(), audio);
        const DecoderTimes d = time_decoder(s.get(), threads);
        add_decoder_rtf(state, t.mel_ms, t.encode_ms, d, seconds, tokens_per_second, rtf_name);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// `n` clips of `seconds` as one batch against the same clips as single runs (each decode ends where the
// random weights make it end; both paths decode the same tokens).
inline void batch_against_single_of(benchmark::State &state, transcribe_model *model, int n, double seconds) {
    std::vector<std::vector<float>> clips;
    for (int i = 0; i < n; ++i) clips.push_back(clip_audio(seconds));
    batched_against_single_runs(state, model, clips, any_end_run);
}

} // namespace bench_model
