// The smart_turn family at its real size: 4 encoder layers 384 wide with 6 heads, feed-forward 1536,
// 80 mels, 400 positions (8 s clips at 16 kHz), head widths 256, 256 and 64, with F32 or F16
// matrices, written into a temporary folder before the measurements and removed afterwards.
//
// Reported per weight type, thread count (2 and 8) and attention (plain or flash, forced at load as
// TRANSCRIBE_FORCE_FLASH does): the time of one 8 s clip split into front end and graph, the total,
// its real-time factor (target below 0.05 on 2 threads) and the peak resident memory. The load
// average is printed with the results: figures from a busy machine read high.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/smart_turn/model.h"
#include "bench_model.h"
#include "gguf_fixture.h"
#include "smart_turn_fixture.h"
#include "transcribe.h"

namespace {

namespace st = transcribe::smart_turn;
namespace fx = tolva::test::smart_turn;

constexpr double kClipSeconds = 8.0;

std::filesystem::path bench_dir() {
    return std::filesystem::temp_directory_path() / ("smart_turn_bench." + std::to_string(getpid()));
}

std::string model_path(ggml_type type) {
    const std::filesystem::path dir = bench_dir();
    std::filesystem::create_directories(dir);
    const std::string path = (dir / (std::string(ggml_type_name(type)) + ".gguf")).string();
    if (!std::filesystem::exists(path)) {
        fx::ModelRecipe r;
        r.matrix_type = type;
        r.dims.layers = 4, r.dims.d = 384, r.dims.heads = 6, r.dims.ffn = 1536, r.dims.mels = 80;
        r.dims.positions = 400, r.dims.pool = 256, r.dims.cls1 = 256, r.dims.cls2 = 64;
        if (!fx::write_model(path, r, nullptr)) std::fprintf(stderr, "could not write %s\n", path.c_str());
    }
    return path;
}

using bench_model::peak_rss_mib;

struct ModelFree {
    void operator()(transcribe_model *m) const { transcribe_model_free(m); }
};

// args: weight type (0 F32, 1 F16), threads, flash (0/1).
void BM_clip_8s(benchmark::State &state) {
    const ggml_type type = state.range(0) == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const int threads = static_cast<int>(state.range(1));
    const bool flash = state.range(2) != 0;
    const std::string path = model_path(type);
    if (flash) setenv("TRANSCRIBE_FORCE_FLASH", "1", 1);
    transcribe_model *raw = nullptr;
    const int st_load = transcribe_model_load_file(path.c_str(), nullptr, &raw);
    unsetenv("TRANSCRIBE_FORCE_FLASH");
    if (st_load != 0) {
        state.SkipWithError("load failed");
        return;
    }
    std::unique_ptr<transcribe_model, ModelFree> model(raw);
    std::unique_ptr<transcribe_turn_session> s(model->arch->turn_ops->new_session());
    s->model = model.get();
    s->n_threads = threads;
    const int n = static_cast<int>(kClipSeconds * 16000);
    std::vector<float> clip = tolva::test::seeded_values(5, static_cast<size_t>(n));
    for (float &v : clip) v *= 0.3f;
    float p = 0.0f;
    st::score_clip(s.get(), clip.data(), n, &p); // the scheduler's first allocation
    double fe = 0.0, graph = 0.0, total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (st::score_clip(s.get(), clip.data(), n, &p) != 0) {
            state.SkipWithError("score failed");
            return;
        }
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        fe += static_cast<double>(s->mel_us) / 1000.0;
        graph += static_cast<double>(s->encode_us) / 1000.0;
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["frontend_ms"] = fe / it;
    state.counters["graph_ms"] = graph / it;
    state.counters["clip_ms"] = total / it;
    state.counters["rtf"] = total / it / (kClipSeconds * 1000.0);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.SetLabel(std::string(ggml_type_name(type)) + (flash ? " flash" : " plain"));
}

BENCHMARK(BM_clip_8s)
    ->ArgNames({"f16", "threads", "flash"})
    ->ArgsProduct({{0, 1}, {2, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv) { return bench_model::run_registered_benchmarks(argc, argv, bench_dir()); }
