// The Jam's capture path per second of 48 kHz microphone audio: echo cancellation against the voice
// being played, then 16 kHz frames; and the same path with the canceller off. One iteration is one
// audio second, so the CPU column is CPU time per audio second.
#include <benchmark/benchmark.h>

#include "jam/jam_audio_conversion.h"
#include "platform/linux/echo_canceller.h"

#include <random>

namespace {

using tolva::jam::MicConverter;
using tolva::jam::PcmMessage;

constexpr std::uint32_t kMicRate = 48000;
constexpr std::size_t kTapFrames = 480; // one 10 ms read of the record stream

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> out(n);
    for (auto &s : out) s = dist(gen);
    return out;
}

void run(benchmark::State &state, bool cancel) {
    const auto mic = noise(kMicRate, 1);
    const auto voice = noise(24000, 2);
    auto canceller = cancel ? std::move(*tolva::platform::EchoCanceller::make()) : nullptr;
    MicConverter converter(0);
    std::uint64_t end_ms = 0;
    auto count = [](std::uint64_t, std::span<const std::int16_t> samples) { benchmark::DoNotOptimize(samples.data()); };
    auto level = [](float) {};
    std::vector<float> processed;
    for (auto _ : state) {
        for (std::size_t at = 0; at < mic.size(); at += kTapFrames) {
            processed.clear();
            if (canceller) {
                canceller->reverse(voice.data() + at / 2, kTapFrames / 2, 24000);
                canceller->capture(mic.data() + at, kTapFrames, 1, kMicRate, 40, processed);
            } else {
                processed.assign(mic.begin() + static_cast<std::ptrdiff_t>(at),
                                 mic.begin() + static_cast<std::ptrdiff_t>(at + kTapFrames));
            }
            end_ms += 10;
            converter.convert(PcmMessage::Block{processed, 1, kMicRate, end_ms}, end_ms, count, level);
        }
    }
}

void BM_CapturePathWithCanceller(benchmark::State &state) { run(state, true); }
void BM_CapturePathWithoutCanceller(benchmark::State &state) { run(state, false); }

BENCHMARK(BM_CapturePathWithCanceller)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_CapturePathWithoutCanceller)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace

BENCHMARK_MAIN();
