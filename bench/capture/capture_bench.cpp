// Encoding cost of screen recording: 60 s of a synthetic 1920x1080 screen at 30 frames per second
// through the segment writer, next to the ffmpeg command-line tool encoding the same frames with the
// same settings. Reported as CPU seconds per second of video.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tool_cpu.h"
#include "platform/segment_writer.h"
#include "platform/fakes/synthetic_screen_source.h"

namespace {

using tolva::platform::Frame;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30, kSeconds = 60;
constexpr int kDistinctFrames = 90; // the pattern repeats every 3 s

const std::vector<Frame> &frames() {
    static const std::vector<Frame> all = [] {
        std::vector<Frame> v;
        for (int i = 0; i < kDistinctFrames; ++i)
            v.push_back(tolva::platform::SyntheticScreenSource::pattern(kWidth, kHeight, static_cast<uint64_t>(i), 0));
        return v;
    }();
    return all;
}

// CPU seconds that ffmpeg spends encoding the frames fed on its standard input.
double ffmpeg_cpu_seconds() {
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    return tolva::bench::tool_cpu_seconds(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-r", "30",
         "-i", "pipe:0", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "high",
         "-b:v", "2500k", "-bf", "0", "-x264-params", "scenecut=0", "-force_key_frames", "expr:gte(t,n_forced*1)",
         "-pix_fmt", "yuv420p", "-f", "mp4", "-movflags", "frag_custom+empty_moov+default_base_moof", "-y",
         "/dev/null"},
        [](int fd) {
            for (int i = 0; i < kFps * kSeconds; ++i) {
                const Frame &f = frames()[static_cast<size_t>(i % kDistinctFrames)];
                if (!tolva::bench::write_all(fd, f.bgra.data(), f.bgra.size())) return;
            }
        });
}

void BM_SegmentWriter60s1080p(benchmark::State &state) {
    frames();
    double ours = 0, theirs = 0;
    size_t bytes = 0, segments = 0;
    for (auto _ : state) {
        tolva::platform::SegmentWriterConfig config;
        config.width = kWidth;
        config.height = kHeight;
        bytes = segments = 0;
        const double before = tolva::bench::self_cpu();
        auto writer = tolva::platform::open_segment_writer(config, [&](std::vector<uint8_t> s) {
            bytes += s.size();
            ++segments;
        });
        if (!writer) {
            state.SkipWithError(writer.error().c_str());
            return;
        }
        for (int i = 0; i < kFps * kSeconds; ++i)
            (*writer)->append_video(frames()[static_cast<size_t>(i % kDistinctFrames)], int64_t(i) * 1'000'000 / kFps);
        (*writer)->finish();
        ours = tolva::bench::self_cpu() - before;
        theirs = ffmpeg_cpu_seconds();
    }
    state.counters["cpu_s_per_video_s"] = ours / kSeconds;
    state.counters["ffmpeg_cpu_s_per_video_s"] = theirs / kSeconds;
    state.counters["ratio_to_ffmpeg"] = theirs > 0 ? ours / theirs : 0;
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["mbit_per_s"] = static_cast<double>(bytes) * 8 / 1e6 / kSeconds;
}
BENCHMARK(BM_SegmentWriter60s1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
