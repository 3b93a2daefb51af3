// The silero_vad family on the real Silero v6.2 weights (the GGUF converted at build time, about 309 k
// parameters) over 60 s of LibriVox speech (the pocketsphinx test clips, in name order, repeated):
// block scoring (all 1,875 frames in one call) and one frame per call, on 1, 2 and 8 threads.
// Counters: the real-time factor and the time per frame in microseconds.
//
// bench/silero_vad_compare.sh runs this and onnxruntime on the same frames in one run and prints the
// ratio. With TOLVA_SILERO_BENCH_AUDIO set, the audio is that file's float32 samples instead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "transcribe.h"
#include "transcribe_vad.hpp"

namespace {

// Both benchmarks go through run(), which scores the shared Fixture's audio from start to end in
// calls of a given number of frames. The Fixture loads the model and the audio once, on first use
// and before a timed loop starts, so neither cost enters the measurements. Each run opens its own
// session with the benchmark's thread count, resets it before each pass over the audio and frees
// it at the end.
constexpr int64_t kSeconds = 60;
constexpr int64_t kSamples = kSeconds * 16000;

// Samples of a 16 kHz mono 16-bit WAV file (the data chunk only).
std::vector<float> read_wav(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Assembles a little-endian value; the cast to unsigned char stops bytes of 0x80 and above
    // from sign-extending into the higher bits.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return v;
    };
    // Chunks start after the 12-byte RIFF header, and each opens with a 4-byte id and a 4-byte
    // size, hence the 8 bytes that must remain.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = u32(at + 4);
        if (std::string(bytes.data() + at, 4) == "data") {
            std::vector<float> out;
            // A data size larger than the file is cut to the bytes present, and an odd last byte
            // is dropped.
            for (size_t i = at + 8; i + 1 < std::min(bytes.size(), at + 8 + size); i += 2) {
                const auto s = static_cast<int16_t>(uint16_t(static_cast<unsigned char>(bytes[i])) |
                                                    uint16_t(static_cast<unsigned char>(bytes[i + 1])) << 8);
                out.push_back(static_cast<float>(s) / 32768.0f);
            }
            return out;
        }
        // RIFF pads odd-sized chunks to an even length: a size of 5 advances 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data chunk in " + path);
}

std::vector<float> speech() {
    if (const char *file = std::getenv("TOLVA_SILERO_BENCH_AUDIO")) {
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        // Opening at the end makes tellg() the file's size in bytes; a trailing partial float is
        // dropped.
        std::vector<float> audio(static_cast<size_t>(in.tellg()) / sizeof(float));
        in.seekg(0);
        in.read(reinterpret_cast<char *>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));
        return audio;
    }
    std::vector<std::string> clips;
    for (const auto &e : std::filesystem::directory_iterator(TOLVA_LIBRIVOX_DIR)) {
        if (e.path().extension() == ".wav") clips.push_back(e.path().string());
    }
    // Directory iteration order is unspecified, so sorting keeps the audio the same from run to
    // run.
    std::sort(clips.begin(), clips.end());
    std::vector<float> audio;
    // Appends whole passes over the clips, so the length can overshoot until the resize below
    // trims it. Without clips the loop is skipped and the resize yields 60 s of zeros.
    while (!clips.empty() && static_cast<int64_t>(audio.size()) < kSamples) {
        for (const std::string &c : clips) {
            const std::vector<float> s = read_wav(c);
            audio.insert(audio.end(), s.begin(), s.end());
        }
    }
    audio.resize(static_cast<size_t>(kSamples));
    return audio;
}

struct Fixture {
    transcribe_model *model = nullptr;
    std::vector<float> audio;
    int64_t frame_samples = 0;
    int64_t frames = 0;
    Fixture() {
        if (transcribe::vad::load_model(TOLVA_SILERO_VAD_GGUF, nullptr, &model) != TRANSCRIBE_OK) {
            throw std::runtime_error("cannot load " TOLVA_SILERO_VAD_GGUF);
        }
        audio = speech();
        frame_samples = transcribe::vad::frame_samples(model);
        // Integer division leaves out a trailing partial frame; 960,000 samples in frames of 512
        // give 1,875.
        frames = static_cast<int64_t>(audio.size()) / frame_samples;
    }
    ~Fixture() { transcribe_model_free(model); }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void run(benchmark::State &state, int64_t call_frames) {
    Fixture &f = fixture();
    transcribe_vad_session *s = nullptr;
    if (transcribe::vad::session_new(f.model, static_cast<int32_t>(state.range(0)), &s) != TRANSCRIBE_OK) {
        state.SkipWithError("session");
        return;
    }
    std::vector<float> probs(static_cast<size_t>(f.frames));
    for (auto _ : state) {
        transcribe::vad::reset(s);
        for (int64_t done = 0; done < f.frames; done += call_frames) {
            // The last call takes only the frames left when call_frames does not divide the total.
            const int64_t n = std::min(call_frames, f.frames - done);
            if (transcribe::vad::score(s, f.audio.data() + done * f.frame_samples, n, probs.data() + done) != 0) {
                state.SkipWithError("score");
                break;
            }
        }
        benchmark::DoNotOptimize(probs.data());
    }
    transcribe::vad::session_free(s);
    const double audio_seconds = static_cast<double>(f.frames * f.frame_samples) / 16000.0;
    // The rate is audio seconds per elapsed second and kInvert turns it over: 60 s scored in 0.3 s
    // gives 0.005.
    state.counters["rtf"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
    // Counting frames in millionths makes the inverted rate microseconds: 1,875 frames in 0.3 s
    // give 160.
    state.counters["us_per_frame"] = benchmark::Counter(static_cast<double>(f.frames) * 1e-6,
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

void BM_SileroVadBlocks(benchmark::State &state) { run(state, fixture().frames); }
void BM_SileroVadFramePerCall(benchmark::State &state) { run(state, 1); }

// Wall time is what counts here, since the main thread's CPU time would miss work done on other
// threads.
BENCHMARK(BM_SileroVadBlocks)->ArgName("threads")->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SileroVadFramePerCall)->ArgName("threads")->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
