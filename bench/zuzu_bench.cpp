// The zuzu family at its default size: width 512, feed-forward 2048, a trunk of 9 mamba and 3
// attention layers (expand 2, heads of 64, state 128, 8/2 attention heads of 64 over a 512-frame
// window), branches 512/1536, 4 turn horizons, F16 matrices; written into a temporary folder before
// the measurements and removed afterwards.
//
// Reported at 2 and 8 threads: the latency of a one-frame step of one stream and its real-time factor
// (target: below 10 ms, 0.25 of a 40 ms frame, on 2 threads), the throughput of 64-frame chunks, and a
// turn_step_batch of 64 sessions against 64 one-frame steps of 64 sessions in the same run (target:
// at least 4x on 8 threads), with the peak resident memory. Beside the one-frame step, its matrix
// products alone (every weight matrix against one step's 4 columns) on the same threads: the weights
// are streamed from memory once per step, so a step cannot take less. The load average is printed with the
// results: figures from a busy machine read high.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/zuzu/model.h"
#include "bench_model.h"
#include "encdec_bench.h"
#include "gguf_fixture.h"
#include "transcribe.h"
#include "zuzu_fixture.h"

namespace {

namespace sava = transcribe::sava;
namespace fx = tolva::test::zuzu;

constexpr int kFrame = 640;
constexpr double kFrameMs = 40.0;

std::filesystem::path bench_dir() {
    return std::filesystem::temp_directory_path() / ("zuzu_bench." + std::to_string(getpid()));
}

std::string model_path() {
    std::filesystem::create_directories(bench_dir());
    const std::string path = (bench_dir() / "f16.gguf").string();
    if (!std::filesystem::exists(path)) {
        fx::ModelRecipe r;
        r.matrix_type = GGML_TYPE_F16;
        r.dims = fx::full_size_dims();
        if (!fx::write_model(path, r, nullptr)) std::fprintf(stderr, "could not write %s\n", path.c_str());
    }
    return path;
}

using bench_model::peak_rss_mib;

struct ModelFree {
    void operator()(transcribe_model *m) const { transcribe_model_free(m); }
};
struct TurnFree {
    void operator()(transcribe_turn_session *s) const { delete s; }
};
using Model = std::unique_ptr<transcribe_model, ModelFree>;
using Session = std::unique_ptr<transcribe_turn_session, TurnFree>;

Model load() {
    transcribe_model *raw = nullptr;
    if (transcribe_model_load_file(model_path().c_str(), nullptr, &raw) != 0) return nullptr;
    return Model(raw);
}

Session session_of(transcribe_model *m, int threads) {
    Session s(sava::turn_new_session());
    s->model = m;
    s->n_threads = threads;
    return s;
}

std::vector<float> speech_like(size_t frames) {
    std::vector<float> pcm = tolva::test::seeded_values(9, frames * kFrame);
    for (float &v : pcm) v *= 0.3f;
    return pcm;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Every weight matrix of the model times one step's 4 columns, timed alone; `bytes` gets the matrices'
// size.
double step_matmuls_ms(const transcribe_model *model, int threads, double &bytes) {
    const auto &m = static_cast<const sava::Model &>(*model);
    ggml_init_params ip{ggml_tensor_overhead() * 1024 + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_cgraph *gf = ggml_new_graph(ctx);
    std::vector<ggml_tensor *> inputs;
    bytes = 0;
    for (ggml_tensor *w = ggml_get_first_tensor(m.weight_ctx); w != nullptr; w = ggml_get_next_tensor(m.weight_ctx, w)) {
        if (w->type != GGML_TYPE_F16 || ggml_n_dims(w) != 2) continue;
        bytes += static_cast<double>(ggml_nbytes(w));
        inputs.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, w->ne[0], 4));
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, inputs.back()));
    }
    return bench_model::time_graph_ms(ctx, gf, m.plan.primary, threads, inputs);
}

// args: threads.
void BM_one_frame_step(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    Model m = load();
    if (!m) return state.SkipWithError("load failed");
    Session s = session_of(m.get(), threads);
    const std::vector<float> pcm = speech_like(1);
    float turn = 0.0f, vad = 0.0f;
    sava::turn_step(s.get(), pcm.data(), 1, &turn, &vad); // the graph's first build
    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (sava::turn_step(s.get(), pcm.data(), 1, &turn, &vad) != 0) return state.SkipWithError("step failed");
        total += ms_since(t0);
    }
    const double ms = total / static_cast<double>(state.iterations());
    state.counters["step_ms"] = ms;
    state.counters["rtf"] = ms / kFrameMs;
    // The best of a few: one product pass is short enough for a busy machine to stretch any single one.
    double best = 0, bytes = 0;
    for (int i = 0; i < 5; ++i) {
        const double t = step_matmuls_ms(m.get(), threads, bytes);
        best = i == 0 ? t : std::min(best, t);
    }
    state.counters["matmuls_alone_ms"] = best;
    state.counters["matrices_MiB"] = bytes / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_chunk_64(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    Model m = load();
    if (!m) return state.SkipWithError("load failed");
    Session s = session_of(m.get(), threads);
    const std::vector<float> pcm = speech_like(64);
    std::vector<float> turn(64), vad(64);
    sava::turn_step(s.get(), pcm.data(), 64, turn.data(), vad.data());
    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (sava::turn_step(s.get(), pcm.data(), 64, turn.data(), vad.data()) != 0) {
            return state.SkipWithError("step failed");
        }
        total += ms_since(t0);
    }
    const double ms = total / static_cast<double>(state.iterations());
    state.counters["chunk_ms"] = ms;
    state.counters["frames_per_s"] = 64.0 * 1000.0 / ms;
    state.counters["rtf"] = ms / (64.0 * kFrameMs);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// One batched step of 64 sessions and 64 one-frame steps of 64 other sessions, timed in the same run.
void BM_batch_64(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    constexpr int kSessions = 64;
    Model m = load();
    if (!m) return state.SkipWithError("load failed");
    std::vector<Session> batch, alone;
    std::vector<transcribe_turn_session *> raw;
    for (int i = 0; i < kSessions; ++i) {
        batch.push_back(session_of(m.get(), threads));
        alone.push_back(session_of(m.get(), threads));
        raw.push_back(batch.back().get());
    }
    const std::vector<float> pcm = speech_like(kSessions);
    std::vector<const float *> frames;
    for (int i = 0; i < kSessions; ++i) frames.push_back(pcm.data() + i * kFrame);
    std::vector<float> turn(kSessions), vad(kSessions);
    auto run_batch = [&] { return sava::turn_step_batch(raw.data(), kSessions, threads, frames.data(), turn.data(), vad.data()); };
    auto run_alone = [&] {
        for (int i = 0; i < kSessions; ++i) {
            if (int st = sava::turn_step(alone[static_cast<size_t>(i)].get(), frames[static_cast<size_t>(i)], 1,
                                         &turn[static_cast<size_t>(i)], &vad[static_cast<size_t>(i)])) {
                return st;
            }
        }
        return 0;
    };
    run_batch();
    run_alone();
    double batched = 0.0, singles = 0.0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (run_batch() != 0) return state.SkipWithError("batch failed");
        batched += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        if (run_alone() != 0) return state.SkipWithError("step failed");
        singles += ms_since(t0);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["batch_ms"] = batched / it;
    state.counters["singles_ms"] = singles / it;
    state.counters["speedup"] = singles / batched;
    state.counters["groups"] = (kSessions + sava::batch_group_size(12) - 1) / sava::batch_group_size(12);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_one_frame_step)->ArgName("threads")->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_chunk_64)->ArgName("threads")->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_batch_64)->ArgName("threads")->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

} // namespace

int main(int argc, char **argv) { return bench_model::run_registered_benchmarks(argc, argv, bench_dir()); }
