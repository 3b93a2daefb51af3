// The sortformer diarizer at a realistic size (sortformer_model.h), written by this program into a
// temporary folder before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8) over 10 minutes of audio (SORTFORMER_BENCH_SECONDS changes it):
// the whole-buffer real-time factor; the push stream's real-time factor with the "low_latency" and
// "high_latency" presets fed half a second at a time, its worst feed latency, and its time over the
// whole-buffer run's time of the same iteration; the process's peak resident memory (reset after the
// model was written). The load average is printed with the results.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_model.h"
#include "encdec_bench.h"
#include "sortformer_model.h"

namespace {

using namespace bench_model;

constexpr size_t kFeed = 8000; // half a second

int64_t write_model(const std::string &path) {
    g_rng = 0x9e3779b97f4a7c15ull;
    ModelWriter w(path, GGML_TYPE_Q8_0);
    w.str("general.architecture", "sortformer");
    write_frontend(w);
    write_sortformer(w);
    w.write();
    return w.parameters();
}

struct DiarFree {
    void operator()(transcribe_diarize_session *s) const { transcribe_diarize_session_free(s); }
};
using Diar = std::unique_ptr<transcribe_diarize_session, DiarFree>;

BenchState g;
double g_seconds = 600.0;

Diar new_diar(int threads) {
    transcribe_diarize_session_params sp;
    transcribe_diarize_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_diarize_session *s = nullptr;
    if (transcribe_diarize_session_init(g.model, &sp, &s) != TRANSCRIBE_OK) throw std::runtime_error("session init");
    return Diar(s);
}

double whole_seconds(transcribe_diarize_session *s) {
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_diarize_run(s, g.audio.data(), static_cast<int>(g.audio.size()), nullptr) != TRANSCRIBE_OK)
        throw std::runtime_error("run failed");
    return seconds_since(t0);
}

void whole(benchmark::State &state) {
    auto s = new_diar(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const double wall = whole_seconds(s.get());
        state.SetIterationTime(wall);
        add(state, "rtf", wall / g_seconds);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void stream(benchmark::State &state, int preset) {
    auto s = new_diar(static_cast<int>(state.range(0)));
    transcribe_sortformer_diarize_ext ext;
    transcribe_sortformer_diarize_ext_init(&ext);
    ext.preset = preset;
    transcribe_diarize_params dp;
    transcribe_diarize_params_init(&dp);
    dp.ext = &ext;
    for (auto _ : state) {
        double worst = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (transcribe_diarize_stream_begin(s.get(), &dp) != TRANSCRIBE_OK) throw std::runtime_error("begin failed");
        for (size_t at = 0; at < g.audio.size(); at += kFeed) {
            const auto f0 = std::chrono::steady_clock::now();
            const int n = static_cast<int>(std::min(kFeed, g.audio.size() - at));
            if (transcribe_diarize_stream_feed(s.get(), g.audio.data() + at, n) != TRANSCRIBE_OK)
                throw std::runtime_error("feed failed");
            worst = std::max(worst, seconds_since(f0));
        }
        if (transcribe_diarize_stream_flush(s.get()) != TRANSCRIBE_OK) throw std::runtime_error("flush failed");
        const double wall = seconds_since(t0);
        const double whole_wall = whole_seconds(s.get()); // the same run's whole-buffer time
        state.SetIterationTime(wall);
        add(state, "rtf", wall / g_seconds);
        add(state, "worst_feed_ms", worst * 1000.0);
        add(state, "stream_over_whole", wall / whole_wall);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    route_engine_log("SORTFORMER_BENCH_LOG");
    if (const char *v = std::getenv("SORTFORMER_BENCH_SECONDS"); v != nullptr && std::atof(v) > 0) g_seconds = std::atof(v);
    std::tie(g.dir, g.path) = write_bench_model("sortformer_bench", write_model);
    reset_peak_rss();
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    if (transcribe_model_load_file(g.path.c_str(), &lp, &g.model) != TRANSCRIBE_OK) {
        std::fprintf(stderr, "cannot load the benchmark model\n");
        std::filesystem::remove_all(g.dir);
        return 1;
    }
    g.audio = clip_audio(g_seconds);
    benchmark::AddCustomContext("load_average_before", load_average());
    for (int threads : {2, 8}) {
        const auto reg = [&](const char *name, auto body) {
            benchmark::RegisterBenchmark(name, body)
                ->Arg(threads)
                ->ArgName("threads")
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        };
        reg("sortformer/whole_buffer", whole);
        reg("sortformer/stream_low_latency", [](benchmark::State &s) { stream(s, TRANSCRIBE_SORTFORMER_PRESET_LOW_LATENCY); });
        reg("sortformer/stream_high_latency", [](benchmark::State &s) { stream(s, TRANSCRIBE_SORTFORMER_PRESET_HIGH_LATENCY); });
    }
    benchmark::RunSpecifiedBenchmarks();
    std::printf("load average after: %s\n", load_average().c_str());
    transcribe_model_free(g.model);
    std::filesystem::remove_all(g.dir);
    benchmark::Shutdown();
    return 0;
}
