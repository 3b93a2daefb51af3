// What the diarizer benchmarks share: sessions on the loaded model, the whole-buffer run and the push
// stream fed half a second at a time, with the figures both report.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

#include "bench_model.h"

namespace diarize_bench {

using namespace bench_model;

// Counted in samples: 8000 for half a second means 16,000 samples per second.
inline constexpr size_t kFeed = 8000; // half a second

// Frees the session on every way out of a benchmark, including a thrown error.
struct DiarFree {
    void operator()(transcribe_diarize_session *s) const { transcribe_diarize_session_free(s); }
};
using Diar = std::unique_ptr<transcribe_diarize_session, DiarFree>;

// Inline, so all sources that include this header share one state. run() fills in the model and
// the audio before any benchmark body uses them.
inline BenchState g;
// Both the length of the generated clip and the divisor of the real-time factors. A different
// length has to be set before run() makes the clip.
inline double g_seconds = 600.0;

inline Diar new_diar(int threads) {
    transcribe_diarize_session_params sp;
    transcribe_diarize_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_diarize_session *s = nullptr;
    if (transcribe_diarize_session_init(g.model, &sp, &s) != TRANSCRIBE_OK) throw std::runtime_error("session init");
    return Diar(s);
}

// Times the run alone, without session creation. Shared by both benchmarks so that their
// whole-buffer figures are measured the same way.
inline double whole_seconds(transcribe_diarize_session *s) {
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_diarize_run(s, g.audio.data(), static_cast<int>(g.audio.size()), nullptr) != TRANSCRIBE_OK)
        throw std::runtime_error("run failed");
    return seconds_since(t0);
}

inline void whole(benchmark::State &state) {
    auto s = new_diar(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const double wall = whole_seconds(s.get());
        state.SetIterationTime(wall);
        add(state, "rtf", wall / g_seconds);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// `ext`: the family's diarize extension record naming the preset.
inline void stream(benchmark::State &state, const void *ext) {
    auto s = new_diar(static_cast<int>(state.range(0)));
    transcribe_diarize_params dp;
    transcribe_diarize_params_init(&dp);
    dp.ext = ext;
    for (auto _ : state) {
        double worst = 0;
        // The clock covers begin, all feeds and flush, so work put off until the end still counts.
        const auto t0 = std::chrono::steady_clock::now();
        if (transcribe_diarize_stream_begin(s.get(), &dp) != TRANSCRIBE_OK) throw std::runtime_error("begin failed");
        for (size_t at = 0; at < g.audio.size(); at += kFeed) {
            const auto f0 = std::chrono::steady_clock::now();
            // The last piece may be shorter: 20,000 samples are fed as 8000, 8000 and 4000.
            const int n = static_cast<int>(std::min(kFeed, g.audio.size() - at));
            if (transcribe_diarize_stream_feed(s.get(), g.audio.data() + at, n) != TRANSCRIBE_OK)
                throw std::runtime_error("feed failed");
            worst = std::max(worst, seconds_since(f0));
        }
        if (transcribe_diarize_stream_flush(s.get()) != TRANSCRIBE_OK) throw std::runtime_error("flush failed");
        const double wall = seconds_since(t0);
        // Runs after the stream's time is taken, so it does not enter it. A 12 s stream against a
        // 10 s whole run reports a ratio of 1.2.
        const double whole_wall = whole_seconds(s.get()); // the same run's whole-buffer time
        state.SetIterationTime(wall);
        add(state, "rtf", wall / g_seconds);
        add(state, "worst_feed_ms", worst * 1000.0);
        add(state, "stream_over_whole", wall / whole_wall);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Loads the written model on the CPU (removing its folder when that fails), makes the clip and runs the
// benchmarks `add_runs` registers for 2 and 8 threads. 0 or 1.
inline int run(const char *name, int argc, char **argv, const std::function<int64_t(const std::string &)> &write,
               const std::function<void(int threads)> &add_runs) {
    benchmark::Initialize(&argc, argv);
    std::tie(g.dir, g.path) = write_bench_model(name, write);
    // Must follow the writing of the model, whose memory would otherwise set the peak. Loading the
    // model and making the clip still count.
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
    for (int threads : {2, 8}) add_runs(threads);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("load average after: %s\n", load_average().c_str());
    // Sessions live only inside the benchmark bodies, so none is left when the model goes. The
    // folder is removed after the model is released.
    transcribe_model_free(g.model);
    std::filesystem::remove_all(g.dir);
    benchmark::Shutdown();
    return 0;
}

// The body must call SetIterationTime, as manual timing reports only that value, and reads the
// thread count as range(0). The fixed single iteration keeps the library from repeating a long
// clip to reach its minimum time.
inline void register_run(const char *name, int threads, const std::function<void(benchmark::State &)> &body) {
    benchmark::RegisterBenchmark(name, body)
        ->Arg(threads)
        ->ArgName("threads")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace diarize_bench
