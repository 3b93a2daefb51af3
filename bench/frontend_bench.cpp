// Mel features of 30 s of 16 kHz audio (128 mels, n_fft 512, hop 160), by the engine's front end and
// by a straightforward single-threaded FFTW loop doing the same computation. Each run reports the
// time per second of audio; at the end the ratio of the baseline to the front end is printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <fftw3.h>
#include <map>
#include <string>
#include <vector>

#include "blocks/mel_frontend.h"

namespace {

// Times two routes to the same normalised log-mel matrix over one shared synthetic signal.
// BM_MelFrontend calls the engine, while BM_FftwBaseline runs baseline_mel, which borrows the
// engine object's config, window and filterbank so that both work from the same tables.
// RatioReporter collects wall times as runs are reported and divides them in Finalize, so the
// ratios appear only when the baseline ran too.
constexpr int kRate = 16000;
constexpr int kSeconds = 30;

transcribe::MelConfig bench_config() {
    transcribe::MelConfig c;
    c.sample_rate = kRate;
    c.n_mels = 128;
    c.n_fft = 512;
    c.win_length = 400;
    c.hop_length = 160;
    return c; // reflection padding, symmetric Hann, per-feature normalisation, pre-emphasis 0.97
}

// Built once on the first call and then shared by reference. Both benchmarks call it before their
// timing loop, which keeps the synthesis out of the measurement.
const std::vector<float> &audio() {
    static const std::vector<float> samples = [] {
        std::vector<float> s((size_t)kRate * kSeconds);
        uint32_t state = 1u;
        for (size_t i = 0; i < s.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits give a value in [0, 1), shifted to [-0.5, 0.5), so the noise adds at
            // most 0.05 to the 0.3 sine. The fixed seed repeats the same samples in every run.
            const double noise = (double)(state >> 8) / (double)(1u << 24) - 0.5;
            s[i] = (float)(0.3 * std::sin(2.0 * 3.14159265358979 * 300.0 * (double)i / kRate) + 0.1 * noise);
        }
        return s;
    }();
    return samples;
}

// The same features frame by frame: FFTW per frame, the mel product as plain loops, one thread.
void baseline_mel(const transcribe::MelFrontend &fe, const std::vector<float> &x, std::vector<float> &out, fftw_plan plan,
                  double *in, fftw_complex *spec) {
    const auto &c = fe.config();
    const int64_t n = (int64_t)x.size(), P = c.n_fft / 2, nb = fe.n_bins();
    // 480000 samples at hop 160 give 3001 frames. The last one starts at padded index 480000 and
    // ends at 480511, the final element of the buffer.
    const int64_t F = n / c.hop_length + 1;
    std::vector<float> y(x.size());
    y[0] = x[0];
    for (int64_t i = 1; i < n; ++i) y[(size_t)i] = x[(size_t)i] - c.pre_emphasis * x[(size_t)i - 1];
    std::vector<float> padded((size_t)(n + 2 * P));
    for (int64_t i = 0; i < P; ++i) {
        // Mirrors around the edge sample without repeating it: padded[0] is y[256], padded[255] is
        // y[1], then y[0] follows. The signal must hold more than P samples, or these indices
        // leave y.
        padded[(size_t)i] = y[(size_t)(P - i)];
        padded[(size_t)(P + n + i)] = y[(size_t)(n - 2 - i)];
    }
    std::copy(y.begin(), y.end(), padded.begin() + P);
    const auto &win = fe.analysis_window();
    const auto &fb = fe.filterbank();
    out.assign((size_t)c.n_mels * (size_t)F, 0.0f);
    std::vector<float> power((size_t)nb);
    for (int64_t t = 0; t < F; ++t) {
        for (int i = 0; i < c.n_fft; ++i) in[i] = padded[(size_t)(t * c.hop_length + i)] * win[(size_t)i];
        fftw_execute(plan);
        for (int64_t k = 0; k < nb; ++k) power[(size_t)k] = (float)(spec[k][0] * spec[k][0] + spec[k][1] * spec[k][1]);
        for (int m = 0; m < c.n_mels; ++m) {
            float e = 0.0f;
            for (int64_t k = 0; k < nb; ++k) e += fb[(size_t)(m * nb + k)] * power[(size_t)k];
            // The small constant keeps the logarithm finite when a band has no energy. Each band
            // is one contiguous row of F frames, which the normalisation below relies on.
            out[(size_t)(m * F + t)] = std::log(e + 5.9604645e-08f);
        }
    }
    for (int m = 0; m < c.n_mels; ++m) {
        float *row = out.data() + (size_t)(m * F);
        double mean = 0.0, sq = 0.0;
        for (int64_t t = 0; t < F; ++t) mean += row[t];
        mean /= (double)F;
        for (int64_t t = 0; t < F; ++t) sq += (row[t] - mean) * (row[t] - mean);
        // Dividing by F - 1 needs at least two frames; the 1e-5 keeps the scale finite for a
        // constant band.
        const double scale = 1.0 / (std::sqrt(sq / (double)(F - 1)) + 1e-5);
        for (int64_t t = 0; t < F; ++t) row[t] = (float)((row[t] - mean) * scale);
    }
}

void per_audio_second(benchmark::State &state) {
    // The rate counts 30 s of audio per iteration and kInvert turns it over: an iteration of 60 ms
    // gives 0.06 / 30 = 0.002 s.
    state.counters["per_audio_s"] =
        benchmark::Counter((double)kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MelFrontend(benchmark::State &state) {
    const transcribe::MelFrontend fe(bench_config());
    const auto &x = audio();
    std::vector<float> out;
    int32_t mels = 0, frames = 0;
    for (auto _ : state) {
        if (fe.compute(x.data(), x.size(), out, mels, frames, (int32_t)state.range(0)) != TRANSCRIBE_OK) {
            state.SkipWithError("compute failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    per_audio_second(state);
}
// 0: the default worker count (hardware threads, at most 8); 1: a single worker.
BENCHMARK(BM_MelFrontend)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FftwBaseline(benchmark::State &state) {
    const transcribe::MelFrontend fe(bench_config());
    const auto &x = audio();
    double *in = fftw_alloc_real(512);
    fftw_complex *spec = fftw_alloc_complex(257);
    // The plan is bound to these two buffers, so baseline_mel must be given the same pointers.
    // Their sizes, 512 and 512 / 2 + 1 = 257, have to follow n_fft in bench_config.
    fftw_plan plan = fftw_plan_dft_r2c_1d(512, in, spec, FFTW_ESTIMATE);
    std::vector<float> out;
    for (auto _ : state) {
        baseline_mel(fe, x, out, plan, in, spec);
        benchmark::DoNotOptimize(out.data());
    }
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(spec);
    per_audio_second(state);
}
BENCHMARK(BM_FftwBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Console output plus the baseline-to-front-end ratio of wall time per run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // Keyed by name, so a repeated benchmark keeps its last time; aggregates and failed runs
        // are left out.
        for (const auto &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // The /real_time suffix comes from UseRealTime(); without it this lookup finds nothing and
        // no ratio is printed.
        const auto base = times_.find("BM_FftwBaseline/real_time");
        if (base == times_.end()) return;
        for (const auto &[name, t] : times_)
            if (name.rfind("BM_MelFrontend", 0) == 0 && t > 0.0)
                std::printf("%s: baseline time / front-end time = %.2f\n", name.c_str(), base->second / t);
    }

  private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
