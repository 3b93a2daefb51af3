// The cohere_v2 family at a realistic size: a Q8_0 model of about 500 M parameters (a 16-layer,
// 1024-wide conformer encoder and a 6-layer decoder over 16,384 tokens), written by this program into
// a temporary folder before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8): encoder time per second of audio, decoder time per token (the
// difference between a 30-token and a 1-token decode), and the whole run of a 10 s clip decoding 30
// tokens (3 tokens per second) with its real-time factor. Peak memory is the process's resident
// high-water mark, reset after the model file was written. The machine's load average is printed
// with the results, since the figures mean little on a busy machine. Counters are means over the
// iterations; --benchmark_repetitions=N adds their median and minimum over the repetitions.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "arch/cohere_v2/run.h"
#include "bench_model.h"
#include "cohere_v2_model.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

namespace cv2 = transcribe::cohere_v2;
using namespace bench_model;

constexpr int kPromptLength = 4;
constexpr int kTokens = 30; // 10 s at 3 tokens per second
constexpr double kClipSeconds = 10.0;

int64_t write_model(const std::string &path) { return bench_model::cohere_v2::write_cohere_v2_model(path); }

BenchState g;

SessionPtr new_session(int threads, int n_ctx) { return new_bench_session(g.model, threads, n_ctx); }

cv2::EncodeOptions encode_options() {
    cv2::EncodeOptions eo;
    eo.want_heads = false;
    return eo;
}

void encoder(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_session(threads, 0);
    auto &cs = static_cast<cv2::CohereV2Session &>(*s);
    const auto &m = static_cast<const cv2::CohereV2Model &>(*g.model);
    for (auto _ : state) {
        cv2::Encoded enc;
        const auto t0 = std::chrono::steady_clock::now();
        if (cv2::encode_piece(cs, m, g.audio.data(), g.audio.size(), encode_options(), enc) != 0) {
            state.SkipWithError("encode failed");
            return;
        }
        state.SetIterationTime(seconds_since(t0));
        add(state, "ms_per_audio_s", static_cast<double>(enc.encode_us) / 1000.0 / kClipSeconds);
        add(state, "mel_ms_per_audio_s", static_cast<double>(enc.mel_us) / 1000.0 / kClipSeconds);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void decoder(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_session(threads, 0);
    auto &cs = static_cast<cv2::CohereV2Session &>(*s);
    const auto &m = static_cast<const cv2::CohereV2Model &>(*g.model);
    cv2::Encoded enc;
    if (cv2::encode_piece(cs, m, g.audio.data(), g.audio.size(), encode_options(), enc) != 0) {
        state.SkipWithError("encode failed");
        return;
    }
    const std::vector<int32_t> prompt = {1, 2, 6, 5};
    auto decode = [&](int n_ctx, size_t &tokens) {
        cv2::DecodeRequest req{prompt, n_ctx, 0, 0, false};
        std::vector<cv2::StreamOut> out;
        const auto t0 = std::chrono::steady_clock::now();
        if (cv2::decode_streams(cs, m, {&enc}, req, out) != 0) throw std::runtime_error("decode failed");
        tokens = out[0].generated.size();
        return seconds_since(t0);
    };
    for (auto _ : state) {
        size_t one = 0, many = 0;
        const double t1 = decode(kPromptLength + 1, one);
        const double tn = decode(kPromptLength + kTokens, many);
        state.SetIterationTime(tn);
        if (many <= one) {
            state.SkipWithError("the decoder stopped at once");
            return;
        }
        add(state, "ms_per_token", (tn - t1) * 1000.0 / static_cast<double>(many - one));
        add(state, "prefill_ms", t1 * 1000.0);
        add(state, "tokens", static_cast<double>(many));
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void clip_run(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    auto s = new_session(threads, kPromptLength + kTokens);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    p.transcript_style = TRANSCRIBE_STYLE_CLEAN;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int st = transcribe_run(s.get(), g.audio.data(), static_cast<int>(g.audio.size()), &p);
        const double wall = seconds_since(t0);
        if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
            state.SkipWithError("run failed");
            return;
        }
        state.SetIterationTime(wall);
        add(state, "rtf", wall / kClipSeconds);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

} // namespace

int main(int argc, char **argv) {
    // COHERE_V2_BENCH_LOG: every engine message on standard error.
    // COHERE_V2_BENCH_BACKEND: a backend request (0 automatic, 1 CPU only, 4 CPU with accelerators) to compare.
    // COHERE_V2_BENCH_KEEP: a folder that keeps the model file and the clip for the PyTorch peer (bench/peer).
    return run_bench_program(argc, argv,
                             {.family = "cohere_v2",
                              .log_variable = "COHERE_V2_BENCH_LOG",
                              .backend = TRANSCRIBE_BACKEND_AUTO,
                              .backend_variable = "COHERE_V2_BENCH_BACKEND",
                              .write_model = write_model,
                              .clip_seconds = kClipSeconds,
                              .iterations = 3,
                              .report_minimum = true,
                              .encoder = encoder,
                              .decoder = decoder,
                              .clip_run = clip_run,
                              .keep_variable = "COHERE_V2_BENCH_KEEP"},
                             g);
}
