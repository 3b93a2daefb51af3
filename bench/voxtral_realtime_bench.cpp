// The voxtral_realtime family at a realistic size: about 4 B parameters (a 32-layer causal encoder
// 1280 wide with 32 heads of 64 and a 750-frame window over 128 mels, a 26-layer decoder 3072 wide
// with 32 query and 8 key/value heads of 128, feed-forward 9216, ada width 32, 131,072 tokens, tied
// head), its matrices in Q8_0, written by this program into a temporary folder before the
// measurements and removed afterwards.
//
// Reported per thread count (2 and 8): front end and encoder time per second of audio and the
// real-time factor of whole runs of a 30 s clip with drafts off, with the run's phases; the time of one
// greedy step and of one verify pass of 4 drafts over the same cache, and their ratio (random weights
// accept no drafts, so the speed-up at an acceptance rate follows from that ratio), and the front end
// and encoder alone. Peak memory is the
// process's resident high-water mark, reset after the model file was written; the load average is
// printed with the results.
//
// Streams, on the same model and thread counts: 60 s of audio (VOXTRAL_REALTIME_STREAM_SECONDS for
// another length) fed through the engine's C stream functions in 160 ms pieces with a processing pass
// on every feed (interval 0), and in 1 s pieces at the default interval of 1 s, where again every feed
// runs a pass. Both at the whole-clip run's delay of 30 tokens, so that the two decode the same
// positions: the mean and worst pass (feed) and the worst over the piece's
// length, the finalize (the trailing silence decoded), the stream's real-time factor, its peak resident
// memory (the high-water mark reset before the stream), and the whole-clip run of the same audio with
// drafts off (random weights accept none) once per thread count in the same program as the baseline:
// streamed total over whole-clip time, and whether the texts agree. They can part at 60 s: the random
// weights leave near ties (top two logits within a hundredth, their spread 0.64), and the stream's
// encoder, attending a ring rather than the whole sequence, rounds differently, which quantising
// each product's input to Q8_0 raises to about 1 % of the audio embeddings.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "arch/voxtral_realtime/decoder.h"
#include "arch/voxtral_realtime/encoder.h"
#include "arch/voxtral_realtime/model.h"
#include "arch/voxtral_realtime/run.h"
#include "bench_model.h"
#include "blocks/causal_lm_decode.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace {

namespace vr = transcribe::voxtral_realtime;
using namespace bench_model;

constexpr int kEncD = 1280, kEncLayers = 32, kEncHeads = 32, kEncHeadDim = 64, kEncFf = 5120, kEncWindow = 750;
constexpr int kDown = 4, kH = 3072, kDecLayers = 26, kHeads = 32, kKvHeads = 8, kHeadDim = 128, kI = 9216;
constexpr int kAda = 32, kVocab = 131072;
constexpr double kClipSeconds = 30.0;
constexpr int kTimedPasses = 8, kDrafts = 4;

int64_t write_model(const std::string &path) {
    ModelWriter w(path);
    const LmShape dec{kDecLayers, kH, kHeads, kKvHeads, kHeadDim, kI};
    w.str("general.architecture", "voxtral_realtime");
    const auto key = [&w](const char *k, uint32_t v) { w.u32((std::string("stt.voxtral_realtime.") + k).c_str(), v); };
    const auto real = [&w](const char *k, float v) { w.f32((std::string("stt.voxtral_realtime.") + k).c_str(), v); };
    const auto text = [&w](const char *k, const char *v) { w.str((std::string("stt.voxtral_realtime.") + k).c_str(), v); };
    key("encoder.n_layers", kEncLayers);
    key("encoder.d_model", kEncD);
    key("encoder.n_heads", kEncHeads);
    key("encoder.n_kv_heads", kEncHeads);
    key("encoder.head_dim", kEncHeadDim);
    key("encoder.ffn_dim", kEncFf);
    key("encoder.num_mel_bins", kMels);
    key("encoder.max_position_embeddings", 8192);
    key("encoder.sliding_window", kEncWindow);
    real("encoder.rope_theta", 1000000.0f);
    real("encoder.rms_norm_eps", 1e-5f);
    text("encoder.hidden_act", "silu");
    key("projector.downsample_factor", kDown);
    key("projector.input_dim", kEncD * kDown);
    text("projector.hidden_act", "gelu");
    key("projector.audio_length_per_tok", 8);
    write_lm_shape_keys(w, "stt.voxtral_realtime.", dec);
    text("decoder.hidden_act", "silu");
    real("decoder.rms_norm_eps", 1e-5f);
    real("decoder.rope_theta", 1000000.0f);
    key("decoder.sliding_window", 8192);
    key("decoder.max_position_embeddings", 131072);
    key("decoder.vocab_size", kVocab);
    key("time.default_num_delay_tokens", 6);
    real("time.embed_theta", 10000.0f);
    key("time.embed_dim", kH);
    key("time.ada_hidden", kAda);
    key("streaming_pad_token_id", 32);
    write_frontend_keys(w, {"mel", kMels, 400, kWin, kHop, "hann", "global"});
    w.f32("stt.frontend.global_log_mel_max", 1.5f);
    write_mel_band_keys(w);

    // A byte-level vocabulary: the 256 byte pieces, ordinary pieces, then the three specials at the end.
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b) pieces.push_back("<0x" + std::to_string(b) + ">");
    const std::vector<std::string> specials = {"<s>", "</s>", "[STREAMING_PAD]"};
    write_byte_vocabulary(w, kVocab, std::move(pieces), specials, {"w 1", "w 2"}, kVocab - 3, kVocab - 2);

    const int qw = kEncHeads * kEncHeadDim;
    w.tensor("enc.conv.0.weight", {3, kMels, kEncD}, 'f', 0.05f);
    w.tensor("enc.conv.0.bias", {kEncD}, 'f');
    w.tensor("enc.conv.1.weight", {3, kEncD, kEncD}, 'f', 0.02f);
    w.tensor("enc.conv.1.bias", {kEncD}, 'f');
    w.tensor("enc.final_norm.weight", {kEncD}, 'f', 0.1f, 1.0f);
    for (int i = 0; i < kEncLayers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        w.tensor(p + "norm_attn.weight", {kEncD}, 'f', 0.1f, 1.0f);
        w.tensor(p + "attn.q.weight", {kEncD, qw}, 'm');
        w.tensor(p + "attn.q.bias", {qw}, 'f');
        w.tensor(p + "attn.k.weight", {kEncD, qw}, 'm');
        w.tensor(p + "attn.v.weight", {kEncD, qw}, 'm');
        w.tensor(p + "attn.v.bias", {qw}, 'f');
        w.tensor(p + "attn.out.weight", {qw, kEncD}, 'm');
        w.tensor(p + "attn.out.bias", {kEncD}, 'f');
        w.tensor(p + "norm_ffn.weight", {kEncD}, 'f', 0.1f, 1.0f);
        w.tensor(p + "ffn.gate.weight", {kEncD, kEncFf}, 'm');
        w.tensor(p + "ffn.up.weight", {kEncD, kEncFf}, 'm');
        w.tensor(p + "ffn.down.weight", {kEncFf, kEncD}, 'm');
        w.tensor(p + "ffn.down.bias", {kEncD}, 'f');
    }
    w.tensor("proj.linear_1.weight", {kEncD * kDown, kH}, 'm');
    w.tensor("proj.linear_2.weight", {kH, kH}, 'm');
    write_lm_decoder(w, dec, kVocab, false, "dec.blocks.",
                     [&w](const std::string &p) {
                         w.tensor(p + "ada.linear_1.weight", {kH, kAda}, 'm');
                         w.tensor(p + "ada.linear_2.weight", {kAda, kH}, 'm');
                     });
    std::vector<float> inv(kH / 2);
    for (size_t i = 0; i < inv.size(); ++i) inv[i] = static_cast<float>(std::pow(10000.0, -2.0 * double(i) / kH));
    w.tensor_values("dec.time_embed.inv_freq", {kH / 2}, inv);
    w.write();
    return w.parameters();
}

BenchState g;

transcribe_timings timed_clip_run(transcribe_session *s, const std::vector<float> &audio, int drafts) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.n_speculative = drafts;
    const int st = transcribe_run(s, audio.data(), static_cast<int>(audio.size()), &p);
    if (st != TRANSCRIBE_OK) throw std::runtime_error("run failed with status " + std::to_string(st));
    transcribe_timings t;
    t.struct_size = sizeof(t);
    transcribe_get_timings(s, &t);
    return t;
}

// Whole runs of the 30 s clip: the encoder per audio second and the real-time factor with its phases.
void whole_run(benchmark::State &state, int drafts) {
    auto s = new_bench_session(g.model, static_cast<int>(state.range(0)), 0);
    try {
        for (auto _ : state) {
            double wall = 0;
            const auto t0 = std::chrono::steady_clock::now();
            const transcribe_timings t = timed_clip_run(s.get(), g.audio, drafts);
            wall = seconds_since(t0);
            state.SetIterationTime(wall);
            add(state, "frontend_ms_per_audio_s", t.mel_ms / kClipSeconds);
            add(state, "encoder_ms_per_audio_s", t.encode_ms / kClipSeconds);
            add(state, "decode_ms", t.decode_ms);
            add(state, "rtf_30s", wall / kClipSeconds);
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Average milliseconds of kTimedPasses computations of `graph`, `fill` writing the inputs before each,
// after one untimed pass that brings the mapped weights in.
double time_passes(vr::Session &s, ggml_cgraph *graph, const std::function<void(int)> &fill) {
    fill(0);
    if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS) throw std::runtime_error("compute");
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kTimedPasses; ++k) {
        fill(k);
        if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS) throw std::runtime_error("compute");
    }
    return seconds_since(t0) * 1000.0 / kTimedPasses;
}

// One greedy step and one verify pass of 4 drafts over a cache of the 30 s clip's positions.
// The front end and the whole-clip encoder of the 30 s clip padded as a run pads it, per audio second.
void frontend_and_encoder(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto session = new_bench_session(g.model, threads, 0);
    auto &s = static_cast<vr::Session &>(*session);
    const auto &m = static_cast<const vr::Model &>(*g.model);
    try {
        if (vr::ensure_scheduler(s, m) != 0) throw std::runtime_error("scheduler");
        const size_t S = 1280, tokens = (g.audio.size() + S - 1) / S + 32 + 30 + 11;
        std::vector<float> padded(tokens * S, 0.0f);
        std::copy(g.audio.begin(), g.audio.end(), padded.begin() + 32 * S);
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            int32_t bins = 0, frames = 0;
            if (m.mel->compute(padded.data(), padded.size(), s.mel, bins, frames, threads) != 0) throw std::runtime_error("mel");
            const double mel_ms = seconds_since(t0) * 1000.0;
            std::vector<float> fm(s.mel.size());
            for (int b = 0; b < bins; ++b)
                for (int t = 0; t < frames; ++t) fm[static_cast<size_t>(t) * bins + b] = s.mel[static_cast<size_t>(b) * frames + t];
            if (transcribe::causal_lm::reset_compute_ctx(s, 64) != 0) throw std::runtime_error("context");
            const vr::EncoderBuild e = vr::build_encoder_graph(s.compute_ctx, m.w, m.hp, frames, s.flash_enc);
            alloc_bench_graph(s.sched, e.graph, threads, "encoder");
            std::vector<int32_t> pos(static_cast<size_t>(e.T_enc));
            for (int i = 0; i < e.T_enc; ++i) pos[static_cast<size_t>(i)] = i;
            const std::vector<ggml_fp16_t> mask = vr::sliding_window_mask(e.T_enc, m.hp.enc_sliding_window);
            ggml_backend_tensor_set(e.mel_in, fm.data(), 0, fm.size() * sizeof(float));
            ggml_backend_tensor_set(e.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
            ggml_backend_tensor_set(e.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            t0 = std::chrono::steady_clock::now();
            if (ggml_backend_sched_graph_compute(s.sched, e.graph) != GGML_STATUS_SUCCESS) throw std::runtime_error("compute");
            const double enc_ms = seconds_since(t0) * 1000.0;
            state.SetIterationTime((mel_ms + enc_ms) / 1000.0);
            add(state, "frontend_ms_per_audio_s", mel_ms / kClipSeconds);
            add(state, "encoder_ms_per_audio_s", enc_ms / kClipSeconds);
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void step_and_verify(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto session = new_bench_session(g.model, threads, 0);
    auto &s = static_cast<vr::Session &>(*session);
    const auto &m = static_cast<const vr::Model &>(*g.model);
    const int N = static_cast<int>(g.audio.size() / 1280) + 73, P = 63;
    try {
        if (vr::ensure_scheduler(s, m) != 0 || vr::compute_ada_scales(s, m, 30) != 0) throw std::runtime_error("scales");
        std::vector<float> audio(static_cast<size_t>(kDrafts + 1) * kH);
        for (float &v : audio) v = 0.5f * next_uniform();
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(kDrafts + 1) * N, ggml_fp32_to_fp16(-INFINITY));
        for (auto _ : state) {
            if (transcribe::causal_lm::reset_compute_ctx(s, 128) != 0) throw std::runtime_error("context");
            const vr::StepBuild st = vr::build_step_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, s.ada_scales, N, s.flash_dec);
            alloc_bench_graph(s.sched, st.graph, threads, "step");
            const double step_ms = time_passes(s, st.graph, [&](int k) {
                const int32_t id = 300 + k, pos = P + k;
                const int64_t row = pos;
                for (int c = 0; c <= pos; ++c) mask[static_cast<size_t>(c)] = ggml_fp32_to_fp16(0.0f);
                ggml_backend_tensor_set(st.input_id, &id, 0, sizeof(id));
                ggml_backend_tensor_set(st.audio_in, audio.data(), 0, kH * sizeof(float));
                ggml_backend_tensor_set(st.position, &pos, 0, sizeof(pos));
                ggml_backend_tensor_set(st.kv_idx, &row, 0, sizeof(row));
                ggml_backend_tensor_set(st.mask, mask.data(), 0, static_cast<size_t>(N) * sizeof(ggml_fp16_t));
            });
            if (transcribe::causal_lm::reset_compute_ctx(s, 128) != 0) throw std::runtime_error("context");
            const vr::VerifyBuild vb = vr::build_verify_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, s.ada_scales,
                                                              kDrafts + 1, N, s.flash_dec);
            alloc_bench_graph(s.sched, vb.graph, threads, "verify");
            const double verify_ms = time_passes(s, vb.graph, [&](int k) {
                std::vector<int32_t> ids(kDrafts + 1), pos(kDrafts + 1);
                std::vector<int64_t> rows(kDrafts + 1);
                for (int r = 0; r <= kDrafts; ++r) {
                    ids[static_cast<size_t>(r)] = 300 + r;
                    pos[static_cast<size_t>(r)] = P + k * (kDrafts + 1) + r;
                    rows[static_cast<size_t>(r)] = pos[static_cast<size_t>(r)];
                    for (int c = 0; c <= std::min(pos[static_cast<size_t>(r)], N - 1); ++c) {
                        mask[static_cast<size_t>(r) * N + c] = ggml_fp32_to_fp16(0.0f);
                    }
                }
                ggml_backend_tensor_set(vb.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
                ggml_backend_tensor_set(vb.audio, audio.data(), 0, audio.size() * sizeof(float));
                ggml_backend_tensor_set(vb.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
                ggml_backend_tensor_set(vb.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
                ggml_backend_tensor_set(vb.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            });
            state.SetIterationTime((step_ms + verify_ms) / 1000.0);
            add(state, "ms_per_greedy_step", step_ms);
            add(state, "ms_per_verify_k4", verify_ms);
            add(state, "verify_over_step", verify_ms / step_ms);
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

double g_stream_seconds = 60.0;
constexpr size_t kPiece160ms = 2560, kPiece1s = 16000;

// The whole-clip run of the streams' clip on one thread count, made once and shared by its streams.
struct WholeClip {
    double seconds = 0, peak_rss_mib = 0;
    std::string text;
};

const WholeClip &whole_clip(int threads, const std::vector<float> &clip) {
    static std::map<int, WholeClip> runs;
    auto [it, fresh] = runs.try_emplace(threads);
    if (fresh) {
        auto s = new_bench_session(g.model, threads, 0);
        reset_peak_rss();
        const auto t0 = std::chrono::steady_clock::now();
        timed_clip_run(s.get(), clip, 0);
        it->second.seconds = seconds_since(t0);
        it->second.peak_rss_mib = peak_rss_mib();
        it->second.text = transcribe_full_text(s.get());
    }
    return it->second;
}

// `piece` samples a feed; `interval_ms` the extension's process interval (-1 the default).
void stream(benchmark::State &state, size_t piece, int32_t interval_ms) {
    const int threads = static_cast<int>(state.range(0));
    static const std::vector<float> clip = clip_audio(g_stream_seconds);
    transcribe_voxtral_realtime_stream_ext ext;
    transcribe_voxtral_realtime_stream_ext_init(&ext);
    ext.num_delay_tokens = vr::k_offline_delay;
    ext.process_interval_ms = interval_ms;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &ext;
    try {
        const WholeClip &whole = whole_clip(threads, clip);
        auto s = new_bench_session(g.model, threads, 0);
        const double piece_s = static_cast<double>(piece) / 16000.0;
        for (auto _ : state) {
            reset_peak_rss();
            const StreamFigures f = timed_stream(s.get(), clip, piece, &sp);
            const bool same_text = whole.text == transcribe_full_text(s.get());
            transcribe_stream_reset(s.get());
            const double pass_mean_s = (f.total_s - f.finalize_s) / static_cast<double>(f.feeds);
            state.SetIterationTime(f.total_s);
            add(state, "pass_mean_ms", pass_mean_s * 1000.0);
            add(state, "pass_worst_ms", f.worst_feed_s * 1000.0);
            add(state, "pass_worst_over_piece", f.worst_feed_s / piece_s);
            add(state, "finalize_ms", f.finalize_s * 1000.0);
            add(state, "stream_rtf", f.total_s / g_stream_seconds);
            add(state, "whole_clip_rtf", whole.seconds / g_stream_seconds);
            add(state, "stream_over_whole_clip", f.total_s / whole.seconds);
            add(state, "same_text", same_text ? 1.0 : 0.0);
            state.counters["peak_rss_MiB"] = peak_rss_mib();
        }
        state.counters["whole_clip_peak_rss_MiB"] = whole.peak_rss_mib;
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
}

} // namespace

int main(int argc, char **argv) {
    BenchProgram p{.family = "voxtral_realtime",
                   .log_variable = "VOXTRAL_REALTIME_BENCH_LOG",
                   .backend = TRANSCRIBE_BACKEND_CPU,
                   .backend_variable = nullptr,
                   .write_model = write_model,
                   .clip_seconds = kClipSeconds,
                   .iterations = 1,
                   .report_minimum = false,
                   .encoder = step_and_verify,
                   .decoder = [](benchmark::State &state) { whole_run(state, 0); },
                   .clip_run = frontend_and_encoder,
                   .extras = {{"/stream_160ms_pieces_interval_0", [](benchmark::State &st) { stream(st, kPiece160ms, 0); }, 1},
                              {"/stream_1s_pieces_default_interval", [](benchmark::State &st) { stream(st, kPiece1s, -1); }, 1}}};
    if (const char *v = std::getenv("VOXTRAL_REALTIME_STREAM_SECONDS"); v != nullptr && std::atof(v) > 0) {
        g_stream_seconds = std::atof(v);
    }
    p.names[0] = "/step_and_verify_k4";
    p.names[1] = "/whole_run_30s_k0";
    p.names[2] = "/frontend_encoder_30s";
    return run_bench_program(argc, argv, p, g);
}
