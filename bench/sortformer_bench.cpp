// The sortformer diarizer at a realistic size (sortformer_model.h), written by this program into a
// temporary folder before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8) over 10 minutes of audio (SORTFORMER_BENCH_SECONDS changes it):
// the whole-buffer real-time factor; the push stream's real-time factor with the "low_latency" and
// "high_latency" presets fed half a second at a time, its worst feed latency, and its time over the
// whole-buffer run's time of the same iteration; the process's peak resident memory (reset after the
// model was written). The load average is printed with the results.
//
// Beside them, the matrix products alone of one steady-state step of each mode (the conformer's over
// [cache | FIFO | chunk], the projection), timed on the same thread count: a step cannot take less, so
// that time over the audio a step advances is the lowest real-time factor the design allows here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "arch/sortformer/model.h"
#include "bench_model.h"
#include "diarize_bench.h"
#include "encdec_bench.h"
#include "sortformer_model.h"

namespace {

using namespace bench_model;

int64_t write_model(const std::string &path) {
    g_rng = 0x9e3779b97f4a7c15ull;
    ModelWriter w(path, GGML_TYPE_Q8_0);
    w.str("general.architecture", "sortformer");
    write_frontend(w);
    write_sortformer(w);
    w.write();
    return w.parameters();
}

transcribe_sortformer_diarize_ext ext_with(int preset) {
    transcribe_sortformer_diarize_ext e;
    transcribe_sortformer_diarize_ext_init(&e);
    e.preset = preset;
    return e;
}

// Steady state: the cache full, the FIFO at its length, the chunk with its contexts.
struct StepShape {
    const char *name;
    int64_t cache, fifo, chunk, left, right;
};
constexpr StepShape kSteps[] = {{"whole", 188, 0, 188, 1, 1}, {"low_latency", 188, 188, 6, 1, 7},
                                {"high_latency", 188, 124, 124, 1, 1}};
constexpr double kFrameSeconds = 1280.0 / 16000.0;

void step_matmuls(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    const auto &m = static_cast<const transcribe::sortformer::SortformerModel &>(*diarize_bench::g.model);
    transcribe::encdec::Weights wt;
    wt.pre_out_w = m.enc.pre_out_w;
    wt.enc_blocks = m.enc.blocks;
    wt.proj_w = m.diar.proj_w;
    for (auto _ : state) {
        double first = 0;
        for (const StepShape &s : kSteps) {
            const int64_t T = s.cache + s.fifo + s.left + s.chunk + s.right;
            const double ms = encoder_matmuls_ms(wt, m.plan.primary, threads, T, kDiarShape.E, kDiarShape.ff);
            if (first == 0) first = ms;
            add(state, (std::string(s.name) + "_step_matmul_ms").c_str(), ms);
            add(state, (std::string(s.name) + "_rtf_floor").c_str(), ms / 1000.0 / (double(s.chunk) * kFrameSeconds));
        }
        state.SetIterationTime(first / 1000.0);
    }
}

} // namespace

int main(int argc, char **argv) {
    using namespace diarize_bench;
    route_engine_log("SORTFORMER_BENCH_LOG");
    if (const char *v = std::getenv("SORTFORMER_BENCH_SECONDS"); v != nullptr && std::atof(v) > 0) g_seconds = std::atof(v);
    return run("sortformer_bench", argc, argv, write_model, [](int threads) {
        static const auto low = ext_with(TRANSCRIBE_SORTFORMER_PRESET_LOW_LATENCY);
        static const auto high = ext_with(TRANSCRIBE_SORTFORMER_PRESET_HIGH_LATENCY);
        register_run("sortformer/step_matmuls", threads, step_matmuls);
        register_run("sortformer/whole_buffer", threads, whole);
        register_run("sortformer/stream_low_latency", threads, [](benchmark::State &s) { stream(s, &low); });
        register_run("sortformer/stream_high_latency", threads, [](benchmark::State &s) { stream(s, &high); });
    });
}
