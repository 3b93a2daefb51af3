// How long a dictation's text takes after the key is let go, against one transcription of the
// whole recording, with the real speech worker running the realistic cohere_v2 model (Q8_0, about
// 500 M parameters) and the carried Silero voice model.
//
// A 20 s recording (four LibriVox passages with 0.7 s of silence between them) is fed through
// the speech stream at real-time pace in the microphone's 64 ms blocks; the segment worker
// transcribes each segment the voice gate hands on while the rest still plays. At the end of the
// recording (the release, its tail included) the stream is flushed, the last segment transcribed
// and the texts joined: that wait is "release_to_text_ms", what the program logs as "ms after
// release". Then a second worker transcribes all segments at once ("whole_buffer_ms").
//
// A random model would decode until its cap, which the worker reports as a failure. Here the
// decoder's block outputs are zero (the work is the same, the values do not matter for time) and
// the tied head follows a chain of word pieces that ends in end-of-text, three tokens per second of
// audio: 18 tokens (the longest passage, 6 s) in the streaming worker's model, 60 (the whole 20 s)
// in the whole-buffer worker's. Shorter segments still decode 18 tokens, so release_to_text_ms
// errs on the slow side.
//
// The worker takes as many compute threads as CPUs it may run on; each measurement limits this
// process (and so the workers it starts) to the first 2 or 8 of the CPUs it was given. Run it under
// taskset on a shared machine; the load average is printed with the results.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "bench_model.h"
#include "cohere_v2_model.h"
#include "platform/clock.h"
#include "speech/engine.h"
#include "speech/models.h"
#include "speech/stream.h"
#include "speech/voice_model.h"

namespace {

namespace fs = std::filesystem;
using namespace bench_model;
using Clock = std::chrono::steady_clock;

constexpr int kTokensPerSecond = 3;
constexpr double kLongestPassageSeconds = 6.0;
constexpr double kRecordingSeconds = 20.0;
constexpr std::size_t kBlock = 1024; // the microphone's block: 64 ms at 16 kHz
const char *kLibriVox = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-";

// 16 kHz 16-bit mono WAV samples as floats; empty when the file cannot be read.
std::vector<float> read_wav(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            std::vector<float> out(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::int16_t v = 0;
                std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
                out[i] = static_cast<float>(v) / 32768.0f;
            }
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// Four passages (5.3, 6.0, 3.0 and 3.3 s) with 0.7 s of silence between them, longer than the
// voice gate's hang-over, and the release tail's 0.3 s after the last: 20 s.
std::vector<float> recording() {
    std::vector<float> out;
    for (const char *passage : {"0890", "0920", "0880", "0930"}) {
        auto samples = read_wav(std::string(kLibriVox) + passage + ".wav");
        if (samples.empty()) return {};
        out.insert(out.end(), samples.begin(), samples.end());
        out.insert(out.end(), std::string_view(passage) == "0930" ? 4800 : 11200, 0.0f);
    }
    return out;
}

struct Shared {
    fs::path dir;
    fs::path streaming_models, whole_models;
    std::shared_ptr<tolva::VoiceModel> voice;
    std::vector<float> audio;
    cpu_set_t given;
};
Shared g;

// Limits this process to the first `n` CPUs it was given; answers how many it now has.
int use_cpus(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
        if (!CPU_ISSET(cpu, &g.given)) continue;
        CPU_SET(cpu, &set);
        ++taken;
    }
    sched_setaffinity(0, sizeof(set), &set);
    return taken;
}

std::size_t words(const std::string &text) {
    std::size_t n = 0;
    bool in_word = false;
    for (char c : text) {
        const bool space = c == ' ';
        if (!space && !in_word) ++n;
        in_word = !space;
    }
    return n;
}

void release_to_text(benchmark::State &state) {
    const int cpus = use_cpus(static_cast<int>(state.range(0)));
    auto &clock = tolva::platform::system_clock();
    const auto worker = fs::path(TOLVA_WORKER_PATH);
    tolva::DictatorEngine streaming(g.streaming_models, worker, [] { return false; }, clock);
    tolva::DictatorEngine whole(g.whole_models, worker, [] { return false; }, clock);
    for (auto *engine : {&streaming, &whole}) {
        if (auto loaded = tolva::ensure_model_loaded(*engine); !loaded) {
            state.SkipWithError(("the worker did not load the model: " + loaded.error()).c_str());
            return;
        }
    }
    for (auto _ : state) {
        auto detector = tolva::ModelVoiceDetector::create(g.voice);
        if (!detector) {
            state.SkipWithError(detector.error().c_str());
            return;
        }
        auto stream = tolva::create_resampler(std::make_unique<tolva::VoiceGate>(std::move(*detector)), tolva::kStreamRate);
        if (!stream) {
            state.SkipWithError(stream.error().c_str());
            return;
        }
        tolva::StreamPipeline pipeline;
        tolva::DictationSegments segments;
        auto [sender, receiver] = tolva::make_channel<tolva::NumberedSegment>();
        pipeline.stream.emplace(std::move(*stream));
        pipeline.sender = std::move(sender);
        std::vector<double> segment_seconds;
        std::mutex segment_lock;
        tolva::SegmentWorkerHooks hooks;
        hooks.transcribe = [&](std::span<const float> samples) {
            {
                std::lock_guard lock(segment_lock);
                segment_seconds.push_back(static_cast<double>(samples.size()) / tolva::kStreamRate);
            }
            return tolva::transcribe_samples(streaming, samples);
        };
        hooks.clean = [](const std::string &text) { return text; };
        hooks.is_current = [] { return true; };
        hooks.publish_live_text = [](const std::string &) {};
        pipeline.worker = std::thread(
            [&, rx = std::move(receiver)]() mutable { tolva::run_segment_worker(std::move(rx), segments, hooks); });

        // The microphone at real-time pace.
        const auto started = Clock::now();
        const std::size_t block_us = kBlock * 1'000'000 / tolva::kStreamRate;
        for (std::size_t at = 0, i = 0; at < g.audio.size(); at += kBlock, ++i) {
            std::this_thread::sleep_until(started + std::chrono::microseconds(i * block_us));
            const std::size_t n = std::min(kBlock, g.audio.size() - at);
            tolva::push_samples(*pipeline.stream, std::span<const float>(g.audio.data() + at, n),
                                [&](tolva::SegmentEvent event) { tolva::send_segment(pipeline, std::move(event)); });
        }
        const auto released = Clock::now();
        const std::size_t done_at_release = [&] {
            std::lock_guard lock(segments.results_lock);
            return segments.results.size();
        }();
        tolva::finish_stream(pipeline);
        std::string joined;
        bool failed = segments.results.size() != pipeline.segments_sent;
        for (const auto &result : segments.results) {
            if (!result.text) failed = true;
            else joined += (joined.empty() ? "" : " ") + *result.text;
        }
        const double after_release = seconds_since(released);
        if (failed || pipeline.segments_sent == 0) {
            state.SkipWithError("a segment was not transcribed");
            return;
        }

        const auto t0 = Clock::now();
        auto all = tolva::transcribe_samples(whole, pipeline.all_segments);
        const double whole_s = seconds_since(t0);
        if (!all) {
            state.SkipWithError(("the whole buffer was not transcribed: " + all.error()).c_str());
            return;
        }
        state.SetIterationTime(after_release);
        add(state, "release_to_text_ms", after_release * 1000.0);
        add(state, "whole_buffer_ms", whole_s * 1000.0);
        add(state, "ratio", after_release / whole_s);
        add(state, "segments", static_cast<double>(pipeline.segments_sent));
        add(state, "waiting_at_release", static_cast<double>(pipeline.segments_sent - done_at_release));
        add(state, "last_segment_s", segment_seconds.empty() ? 0.0 : segment_seconds.back());
        add(state, "segment_tokens", static_cast<double>(words(joined)));
        add(state, "whole_tokens", static_cast<double>(words(*all)));
    }
    state.counters["worker_cpus"] = cpus;
}

// Values under which greedy decoding after any prompt writes `length` word pieces and then
// end-of-text. Only the head's dimensions 0 .. length + 2 count (final norm weights g_d, negative and
// falling); chain position i is u_i - u_(i+1), so after position i the score of position i + 1 is
// -g_(i+1), of position i - 1 only -g_i, of i itself negative and of every other token 0.
void chain_values(int length, const std::string &name, std::vector<float> &v) {
    using namespace bench_model::cohere_v2;
    constexpr int kFirstPiece = 100, kEos = 1;
    const bool block_output = name.ends_with("self_attn.out.weight") || name.ends_with("cross_attn.out.weight") ||
                              name.ends_with("ffn.down_proj.weight");
    if (name.starts_with("dec.blocks.") && block_output) {
        std::fill(v.begin(), v.end(), 0.0f);
    } else if (name == "dec.final_norm.weight") {
        std::fill(v.begin(), v.end(), 0.0f);
        for (int d = 0; d <= length + 2; ++d) v[static_cast<std::size_t>(d)] = -(1.0f + 0.5f * static_cast<float>(d));
    } else if (name == "dec.embed.token.weight") {
        auto row = [&](int token) { return v.begin() + static_cast<std::ptrdiff_t>(token) * kD; };
        for (int token = 0; token < kVocab; ++token) std::fill(row(token), row(token) + length + 3, 0.0f);
        auto place = [&](int token, int position) {
            std::fill(row(token), row(token) + kD, 0.0f);
            row(token)[position] = 1.0f;
            row(token)[position + 1] = -1.0f;
        };
        for (int language : {3, 4, 5}) place(language, 0); // the prompt ends in a language token
        for (int i = 1; i <= length; ++i) place(kFirstPiece + i - 1, i);
        place(kEos, length + 1);
    }
}

// The streaming and the whole-buffer model: the same weights but for their chains.
bool write_models() {
    g.dir = fs::temp_directory_path() / ("dictation_latency_bench." + std::to_string(getpid()));
    const auto catalogued = tolva::ModelSpec::cohere_nano();
    g.streaming_models = g.dir / "streaming";
    g.whole_models = g.dir / "whole";
    const std::pair<fs::path, double> models[] = {{g.streaming_models, kLongestPassageSeconds},
                                                  {g.whole_models, kRecordingSeconds}};
    for (const auto &[models_dir, seconds] : models) {
        fs::create_directories(models_dir / catalogued.folder);
        const int length = static_cast<int>(kTokensPerSecond * seconds);
        g_rng = 0x9e3779b97f4a7c15ull; // the same weights in both files
        const auto t0 = Clock::now();
        const auto path = (models_dir / catalogued.folder / "model.gguf").string();
        const std::int64_t params = bench_model::cohere_v2::write_cohere_v2_model(
            path, [length](const std::string &name, std::vector<float> &v) { chain_values(length, name, v); });
        std::printf("model: %.1f M parameters, %.0f MiB, %d tokens per transcription, written in %.1f s\n",
                    static_cast<double>(params) / 1e6, static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0),
                    length, seconds_since(t0));
    }
    auto voice = tolva::load_voice_model(g.dir, tolva::carried_vad_model());
    if (!voice) {
        std::fprintf(stderr, "the voice model did not load: %s\n", voice.error().c_str());
        return false;
    }
    g.voice = *voice;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    sched_getaffinity(0, sizeof(g.given), &g.given);
    g.audio = recording();
    if (g.audio.empty()) {
        std::fprintf(stderr, "the LibriVox passages (pocketsphinx-testdata) are missing\n");
        return 1;
    }
    if (!write_models()) {
        fs::remove_all(g.dir);
        return 1;
    }
    benchmark::AddCustomContext("load_average_before", load_average());
    benchmark::AddCustomContext("cpus_given", std::to_string(CPU_COUNT(&g.given)));
    benchmark::RegisterBenchmark("dictation/release_to_text_20s", release_to_text)
        ->Arg(2)
        ->Arg(8)
        ->ArgName("cpus")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("load average after: %s\n", load_average().c_str());
    g.voice.reset();
    fs::remove_all(g.dir);
    benchmark::Shutdown();
    return 0;
}
