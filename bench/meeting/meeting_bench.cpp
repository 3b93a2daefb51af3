// Cost of recording a meeting's audio: 60 s of stereo speech at 44.1 kHz through the pump (resampling
// to 48 kHz) and the audio writer (AAC in one-second fragments), next to the ffmpeg command-line tool
// doing the same resample and encode of the same samples. Reported as CPU seconds per second of audio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../tool_cpu.h"
#include "meeting/meeting_pump.h"
#include "platform/clock.h"
#include "platform/segment_writer.h"

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kSeconds = 60;
// 44,100 x 60 is 2,646,000 frames per channel, exactly 6,000 chunks of 441. The slicing in the
// benchmark relies on this even division, since a remainder would make the last slice run past the
// end of the samples.
constexpr std::size_t kFrames = kRate * kSeconds;
constexpr std::size_t kChunkFrames = 441; // 10 ms, as the capture delivers

// A LibriVox clip of pocketsphinx-testdata at 44.1 kHz mono, repeated to 60 s.
std::vector<float> speech(const char *name) {
    const std::string command = std::string("ffmpeg -v error -i /usr/share/pocketsphinx/test/data/librivox/") + name +
                                " -f f32le -ac 1 -ar 44100 -";
    std::vector<float> samples;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        float buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, sizeof(float), 4096, pipe)) > 0) samples.insert(samples.end(), buffer, buffer + n);
        pclose(pipe);
    }
    // A pipe that cannot be opened and a tool that prints nothing both end here as an empty
    // vector. Returning now also keeps the modulo below from dividing by zero.
    if (samples.empty()) return samples;
    // Taken before the vector grows, so the index wraps over the original clip: with 100,000
    // samples read, sample 100,000 copies sample 0.
    const std::size_t once = samples.size();
    while (samples.size() < kFrames) samples.push_back(samples[samples.size() % once]);
    // Cuts a clip longer than 60 s, so both channels have kFrames samples and can be indexed
    // together.
    samples.resize(kFrames);
    return samples;
}

// Microphone left, system audio right.
const std::vector<float> &stereo() {
    // Built on the first call and then shared, so the pump and the ffmpeg tool get identical
    // samples and decoding the clips stays out of the measured time.
    static const std::vector<float> interleaved = [] {
        auto left = speech("sense_and_sensibility_01_austen_64kb-0870.wav");
        auto right = speech("sense_and_sensibility_01_austen_64kb-0880.wav");
        std::vector<float> out;
        if (left.empty() || right.empty()) return out;
        out.reserve(2 * kFrames);
        for (std::size_t f = 0; f < kFrames; ++f) {
            out.push_back(left[f]);
            out.push_back(right[f]);
        }
        return out;
    }();
    return interleaved;
}

// CPU seconds that ffmpeg spends on the samples fed on its standard input.
double ffmpeg_cpu_seconds() {
    return tolva::bench::tool_cpu_seconds(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "f32le", "-ar", "44100", "-ac", "2", "-i", "pipe:0", "-af",
         "aresample=48000:resampler=soxr", "-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-f", "mp4", "-movflags",
         "frag_custom+empty_moov+default_base_moof", "-frag_duration", "1000000", "-y", "/dev/null"},
        [](int fd) {
            const auto &samples = stereo();
            tolva::bench::write_all(fd, samples.data(), samples.size() * sizeof(float));
        });
}

void BM_MeetingPumpAndWriter60s(benchmark::State &state) {
    const auto &samples = stereo();
    if (samples.empty()) {
        state.SkipWithError("the LibriVox clips of pocketsphinx-testdata could not be read");
        return;
    }
    // Chunks are cut before the timing loop, which keeps this copying and counting out of the
    // measured CPU time.
    std::vector<tolva::TapChunk> chunks;
    for (std::size_t start = 0; start < kFrames; start += kChunkFrames) {
        tolva::TapChunk chunk;
        chunk.rate = kRate;
        chunk.first = start == 0;
        // Offsets are doubled because the samples are interleaved: the chunk starting at frame 441
        // takes floats 882 to 1763.
        chunk.samples.assign(samples.begin() + static_cast<long>(2 * start),
                             samples.begin() + static_cast<long>(2 * (start + kChunkFrames)));
        // Odd indexes hold the right channel, the system audio, so this adds at most 441 per
        // chunk.
        for (std::size_t i = 1; i < chunk.samples.size(); i += 2) chunk.system_nonzero += chunk.samples[i] != 0;
        chunks.push_back(std::move(chunk));
    }

    double ours = 0, theirs = 0;
    std::size_t bytes = 0, segments = 0;
    for (auto _ : state) {
        // Reset on each pass, so the segment count and bit rate describe the last pass, while the
        // CPU times add up over all of them.
        bytes = segments = 0;
        // Opening the writer falls inside the measured span, as does finishing the pump.
        const double before = tolva::bench::self_cpu();
        tolva::platform::SegmentWriterConfig config;
        config.audio_rate = tolva::kMeetingRate;
        config.audio_bit_rate = 128'000;
        config.audio_channels = 2;
        auto writer = tolva::platform::open_segment_writer(config, [&](std::vector<std::uint8_t> s) {
            bytes += s.size();
            ++segments;
        });
        if (!writer) {
            state.SkipWithError(writer.error().c_str());
            return;
        }
        tolva::PumpShared shared{std::make_shared<tolva::SharedJournal>(),
                                 std::make_shared<tolva::MeetingAudioStatus>(),
                                 std::make_shared<std::atomic<std::uint64_t>>(0)};
        tolva::MeetingPump pump(std::move(*writer), shared, tolva::platform::system_clock(), [](float) {});
        for (const auto &chunk : chunks) pump.take(chunk);
        pump.finish();
        // Read before the tool starts, so the CPU this process spends feeding the pipe is not
        // charged to the pump and writer.
        ours += tolva::bench::self_cpu() - before;
        const double tool = ffmpeg_cpu_seconds();
        if (tool < 0) {
            state.SkipWithError("the ffmpeg tool failed");
            return;
        }
        theirs += tool;
    }
    // Means over the iterations; each one measures both the same way.
    const double runs = static_cast<double>(state.iterations());
    ours /= runs;
    theirs /= runs;
    state.counters["cpu_s_per_audio_s"] = ours / kSeconds;
    state.counters["ffmpeg_cpu_s_per_audio_s"] = theirs / kSeconds;
    state.counters["ratio_to_ffmpeg"] = theirs > 0 ? ours / theirs : 0;
    state.counters["segments"] = static_cast<double>(segments);
    // Bytes to kilobits per second of audio: 960,000 bytes are 7,680 kbit, or 128 kbit/s over 60
    // s.
    state.counters["kbit_per_s"] = static_cast<double>(bytes) * 8 / 1e3 / kSeconds;
}
BENCHMARK(BM_MeetingPumpAndWriter60s)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
