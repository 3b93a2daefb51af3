// Encoding cost of screen recording: 60 s of a synthetic 1920x1080 screen at 30 frames per second
// through the segment writer, next to the ffmpeg command-line tool encoding the same frames with the
// same settings. Reported as CPU seconds per second of video.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/segment_writer.h"
#include "platform/fakes/synthetic_screen_source.h"

namespace {

using tolva::platform::Frame;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30, kSeconds = 60;
constexpr int kDistinctFrames = 90; // the pattern repeats every 3 s

double cpu_seconds(const rusage &r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return cpu_seconds(r);
}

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
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        freopen("/dev/null", "w", stderr);
        const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
               size.c_str(), "-r", "30", "-i", "pipe:0", "-c:v", "libx264", "-preset", "veryfast", "-tune",
               "zerolatency", "-profile:v", "high", "-b:v", "2500k", "-bf", "0", "-x264-params", "scenecut=0",
               "-force_key_frames", "expr:gte(t,n_forced*1)", "-pix_fmt", "yuv420p", "-f", "mp4", "-movflags",
               "frag_custom+empty_moov+default_base_moof", "-y", "/dev/null", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    for (int i = 0; i < kFps * kSeconds; ++i) {
        const Frame &f = frames()[static_cast<size_t>(i % kDistinctFrames)];
        size_t done = 0;
        while (done < f.bgra.size()) {
            const ssize_t n = write(fds[1], f.bgra.data() + done, f.bgra.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    close(fds[1]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return cpu_seconds(usage);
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
        const double before = self_cpu();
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
        ours = self_cpu() - before;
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
