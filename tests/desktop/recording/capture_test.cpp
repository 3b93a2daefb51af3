// Screen capture into segments with the synthetic screen: sizes, choices, errors, and the real
// encoder's output checked with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "recording/capture.h"
#include "platform/fakes/synthetic_screen_source.h"
#include "command_output.h"
#include "media_probe.h"
#include "temp_dir.h"

namespace {

using namespace tolva;
using platform::DisplayInfo;
using platform::Rect;
using platform::SyntheticScreenSource;
using platform::WindowInfo;

TEST(CaptureOutputSize, CapsTheLongerSideAndKeepsSidesEven) {
    struct Case {
        double w, h;
        int want_w, want_h;
    };
    const Case cases[] = {
        {6048, 3928, 1920, 1246}, // 3024 x 1964 points at scale 2
        {5120, 2880, 1920, 1080}, // 2560 x 1440 points at scale 2
        {1365, 767, 1366, 768},   // small displays keep their size, rounded to even sides
        {1920, 1080, 1920, 1080},
        {1, 1, 2, 2},
        {1080, 1920, 1080, 1920},
        {3000, 1, 1920, 2},
    };
    for (const auto &c : cases) {
        const auto [w, h] = capture_output_size(c.w, c.h);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
    }
}

TEST(CaptureAudio, AacBitRatesByMicrophoneRate) {
    const std::pair<uint32_t, int64_t> cases[] = {{8000, 24000},  {11025, 24000}, {12000, 24000},
                                                  {16000, 48000}, {22050, 48000}, {24000, 48000},
                                                  {32000, 96000}, {44100, 96000}, {48000, 96000},
                                                  {96000, 0},     {0, 0},         {44000, 0}};
    for (const auto &[rate, want] : cases) EXPECT_EQ(aac_bit_rate_for(rate), want) << rate;
}

// A writer that records what reaches it.
class RecordingWriter final : public platform::SegmentWriter {
public:
    struct Log {
        std::vector<int64_t> video_pts;
        std::vector<std::pair<int64_t, size_t>> audio;
        bool finished = false;
        bool fail = false;
    };
    explicit RecordingWriter(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    bool append_video(const platform::Frame &, int64_t pts) override {
        log_->video_pts.push_back(pts);
        return true;
    }
    bool append_audio(const float *, size_t n, int64_t pts) override {
        log_->audio.emplace_back(pts, n);
        return true;
    }
    void finish() override { log_->finished = true; }
    bool failed() const override { return log_->fail; }
    std::string error() const override { return "broken"; }

private:
    std::shared_ptr<Log> log_;
};

struct Harness {
    std::shared_ptr<RecordingWriter::Log> log = std::make_shared<RecordingWriter::Log>();
    platform::SegmentWriterConfig config;
    WriterFactory factory() {
        return [this](const platform::SegmentWriterConfig &c, platform::SegmentSink)
                   -> std::expected<std::unique_ptr<platform::SegmentWriter>, std::string> {
            config = c;
            return std::make_unique<RecordingWriter>(log);
        };
    }
};

SyntheticScreenSource::Options two_displays() {
    SyntheticScreenSource::Options o;
    o.realtime = false;
    o.displays = {DisplayInfo{11, Rect{0, 0, 1440, 900}, 2.0}, DisplayInfo{22, Rect{1440, 0, 1920, 1080}, 1.0}};
    o.windows = {WindowInfo{501, Rect{100, 50, 801, 601}, "Doc", "Editor", 42}};
    return o;
}

TEST(StartScreenCapture, ChoosesTheDisplayUnderThePointer) {
    struct Case {
        std::pair<double, double> pointer;
        uint32_t display;
        int w, h;
    };
    const Case cases[] = {
        {{10, 10}, 11, 1920, 1200},   // 2880 x 1800 pixels, capped
        {{2000, 500}, 22, 1920, 1080},
        {{5000, 5000}, 11, 1920, 1200}, // on no display: the first one
        {{1440, 0}, 22, 1920, 1080},    // the left edge belongs to the display
    };
    for (const auto &c : cases) {
        auto opts = two_displays();
        opts.pointer = c.pointer;
        SyntheticScreenSource source(opts);
        Harness h;
        auto shared = std::make_shared<CaptureShared>();
        auto cap = start_screen_capture(source, shared, false, 0, std::nullopt, h.factory());
        ASSERT_TRUE(cap) << cap.error();
        EXPECT_EQ(source.last_request().display, c.display);
        EXPECT_TRUE(source.last_request().exclude_own_windows);
        EXPECT_EQ(h.config.width, c.w);
        EXPECT_EQ(h.config.height, c.h);
        EXPECT_EQ(h.config.audio_rate, 0u);
        stop_screen_capture(*cap);
        EXPECT_TRUE(h.log->finished);
    }
}

TEST(StartScreenCapture, WindowCaptureAndItsArea) {
    SyntheticScreenSource source(two_displays());
    Harness h;
    auto shared = std::make_shared<CaptureShared>();
    EXPECT_FALSE(shared->capture_area()) << "no area before the capture starts";
    auto cap = start_screen_capture(source, shared, true, 16000, 501u, h.factory());
    ASSERT_TRUE(cap) << cap.error();
    EXPECT_EQ(source.last_request().window, 501u);
    EXPECT_EQ(h.config.width, 802);
    EXPECT_EQ(h.config.height, 602);
    EXPECT_EQ(h.config.audio_rate, 16000u);
    EXPECT_EQ(h.config.audio_bit_rate, 48000);
    const auto area = shared->capture_area();
    ASSERT_TRUE(area);
    EXPECT_EQ(area->top_left.y, 50);
    EXPECT_EQ(area->bottom_left.y, 900 - (50 + 601));
    stop_screen_capture(*cap);
}

TEST(StartScreenCapture, Refusals) {
    struct Case {
        const char *name;
        SyntheticScreenSource::Options opts;
        std::optional<uint32_t> window;
        std::string want;
    };
    auto no_displays = two_displays();
    no_displays.displays.clear();
    auto content_fails = two_displays();
    content_fails.content_error = "no access";
    auto start_fails = two_displays();
    start_fails.start_error = "denied";
    const Case cases[] = {
        {"closed window", two_displays(), 999u, "That window is not available any more."},
        {"no display", no_displays, std::nullopt, "No display found."},
        {"content refused", content_fails, std::nullopt,
         "Tolva can't see your screen (no access). Switch to an X11 session or XWayland, then reopen Tolva."},
        {"stream refused", start_fails, std::nullopt,
         "Tolva can't see your screen (denied). Switch to an X11 session or XWayland, then reopen Tolva."},
    };
    for (const auto &c : cases) {
        SyntheticScreenSource source(c.opts);
        Harness h;
        auto cap = start_screen_capture(source, std::make_shared<CaptureShared>(), false, 0, c.window, h.factory());
        ASSERT_FALSE(cap) << c.name;
        EXPECT_EQ(cap.error(), c.want) << c.name;
    }
}

TEST(CaptureAudioPath, RatesGapsAndUnsupportedRates) {
    SyntheticScreenSource source(two_displays());
    Harness h;
    auto shared = std::make_shared<CaptureShared>();
    auto cap = start_screen_capture(source, shared, true, 44100, std::nullopt, h.factory());
    ASSERT_TRUE(cap);
    EXPECT_EQ(h.config.audio_bit_rate, 96000);
    std::vector<float> block(441, 0.25f);
    append_capture_audio(*shared, block.data(), block.size(), 44100, 0);
    append_capture_audio(*shared, block.data(), block.size(), 44100, std::nullopt);
    // The microphone was gone until 2 s: the track jumps to that time.
    append_capture_audio(*shared, block.data(), block.size(), 44100, 2000);
    // A rate change drops blocks but a return to the track's rate continues.
    append_capture_audio(*shared, block.data(), 160, 16000, std::nullopt);
    append_capture_audio(*shared, block.data(), block.size(), 44100, std::nullopt);
    // An earlier at_ms never moves the track back.
    append_capture_audio(*shared, block.data(), block.size(), 44100, 100);
    const std::vector<std::pair<int64_t, size_t>> want = {
        {0, 441}, {441, 441}, {88200, 441}, {88641, 441}, {89082, 441}};
    EXPECT_EQ(h.log->audio, want);
    stop_screen_capture(*cap);

    // 96 kHz is not an AAC rate: no audio track at all.
    Harness h2;
    auto shared2 = std::make_shared<CaptureShared>();
    auto cap2 = start_screen_capture(source, shared2, true, 96000, std::nullopt, h2.factory());
    ASSERT_TRUE(cap2);
    EXPECT_EQ(h2.config.audio_rate, 0u);
    append_capture_audio(*shared2, block.data(), block.size(), 96000, 0);
    EXPECT_TRUE(h2.log->audio.empty());
    stop_screen_capture(*cap2);
}

TEST(CaptureVideoPath, PausedTimeIsCutOutOfTheVideo) {
    SyntheticScreenSource source(two_displays());
    Harness h;
    auto shared = std::make_shared<CaptureShared>();
    auto cap = start_screen_capture(source, shared, false, 0, std::nullopt, h.factory());
    ASSERT_TRUE(cap);
    const int64_t t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(cap->started_at.time_since_epoch()).count();
    const int64_t ms = 1'000'000;
    source.emit(t0 - 5 * ms); // before the session: dropped
    source.emit(t0 + 100 * ms);
    source.emit(t0 + 200 * ms);
    shared->begin_pause(cap->started_at + std::chrono::milliseconds(250));
    source.emit(t0 + 300 * ms); // during the pause: grid only
    shared->end_pause(cap->started_at + std::chrono::milliseconds(1750));
    source.emit(t0 + 1760 * ms); // 1760 - 1500 = 260 ms
    source.emit(t0 + 1600 * ms); // late frame whose shifted time runs backwards: dropped
    source.emit(t0 + 1800 * ms);
    EXPECT_EQ(h.log->video_pts, (std::vector<int64_t>{100'000, 200'000, 260'000, 300'000}));
    EXPECT_EQ(shared->frames.load(), 7u) << "every frame, written or not, updates the newest frame";
    stop_screen_capture(*cap);
    std::lock_guard<std::mutex> lock(shared->latest_frame_mu);
    EXPECT_EQ(shared->latest_frame, nullptr) << "stop releases the newest frame";
}

// ---- real encoder, checked with ffprobe ----

std::string run(const std::string &cmd) { return test::command_output(cmd); }

using Packet = test::MediaPacket;
using test::probe_packets;

void expect_audio_times_rise(const std::vector<Packet> &packets) { test::expect_times_rise(packets, 1, "audio"); }

TEST(SegmentOutput, InitSegmentThenKeyFrameSegmentsWithoutAGapAfterPause) {
    tolva::test::TempDir dir;
    auto opts = two_displays();
    opts.displays = {DisplayInfo{1, Rect{0, 0, 640, 360}, 1.0}};
    SyntheticScreenSource source(opts);
    auto shared = std::make_shared<CaptureShared>();
    std::vector<std::vector<uint8_t>> segments;
    std::mutex mu;
    shared->on_segment = [&](std::vector<uint8_t> b) {
        std::lock_guard<std::mutex> lock(mu);
        segments.push_back(std::move(b));
    };
    auto cap = start_screen_capture(source, shared, true, 16000, std::nullopt, platform::open_segment_writer);
    ASSERT_TRUE(cap) << cap.error();
    const int64_t t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(cap->started_at.time_since_epoch()).count();
    const int64_t frame_ns = 1'000'000'000 / 30;
    std::vector<float> tone(1600);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * static_cast<float>(std::sin(i * 0.1));
    // 2 s, a pause of 1.5 s, then 1.5 s more.
    for (int k = 1; k <= 60; ++k) {
        source.emit(t0 + k * frame_ns);
        if (k % 3 == 0) append_capture_audio(*shared, tone.data(), tone.size(), 16000, k == 3 ? std::optional<uint64_t>(0) : std::nullopt);
    }
    shared->begin_pause(cap->started_at + std::chrono::nanoseconds(61 * frame_ns));
    for (int k = 61; k <= 105; ++k) source.emit(t0 + k * frame_ns);
    shared->end_pause(cap->started_at + std::chrono::nanoseconds(61 * frame_ns) + std::chrono::milliseconds(1500));
    for (int k = 106; k <= 150; ++k) source.emit(t0 + k * frame_ns);
    stop_screen_capture(*cap);

    ASSERT_GE(segments.size(), 4u);
    // The first segment is the initialization segment: ftyp and moov, no media.
    const std::string init(segments[0].begin(), segments[0].end());
    EXPECT_EQ(init.substr(4, 4), "ftyp");
    EXPECT_NE(init.find("moov"), std::string::npos);
    EXPECT_EQ(init.find("mdat"), std::string::npos);

    // Every media segment, put after the initialization segment, begins with a key frame.
    for (size_t i = 1; i < segments.size(); ++i) {
        std::string file = dir.file("seg" + std::to_string(i) + ".mp4");
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char *>(segments[0].data()), static_cast<std::streamsize>(segments[0].size()));
        f.write(reinterpret_cast<const char *>(segments[i].data()), static_cast<std::streamsize>(segments[i].size()));
        f.close();
        const auto packets = probe_packets(file);
        const Packet *first_video = nullptr;
        for (const auto &p : packets)
            if (p.stream == 0) {
                first_video = &p;
                break;
            }
        ASSERT_NE(first_video, nullptr) << "segment " << i;
        EXPECT_TRUE(first_video->key) << "segment " << i << " starts with a key frame";
    }

    // The whole recording: H.264 at the display's size, AAC mono, video times rising without a gap.
    std::string whole = dir.file("all.mp4");
    {
        std::ofstream f(whole, std::ios::binary);
        for (const auto &s : segments) f.write(reinterpret_cast<const char *>(s.data()), static_cast<std::streamsize>(s.size()));
    }
    const std::string streams =
        run("ffprobe -v error -show_entries stream=codec_name,width,height,channels,sample_rate -of csv=p=0 '" + whole + "'");
    EXPECT_NE(streams.find("h264,640,360"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,16000,1"), std::string::npos) << streams;
    const auto packets = probe_packets(whole);
    expect_audio_times_rise(packets);
    std::vector<double> video;
    for (const auto &p : packets)
        if (p.stream == 0) video.push_back(p.pts);
    ASSERT_EQ(video.size(), 105u) << "the 45 frames during the pause are not written";
    for (size_t i = 1; i < video.size(); ++i) {
        EXPECT_GT(video[i], video[i - 1]) << i;
        EXPECT_LT(video[i] - video[i - 1], 0.05) << "no gap at frame " << i;
    }
    EXPECT_NEAR(video.back() - video.front(), (150.0 - 1) / 30 - 1.5, 0.01);
    EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [](const Packet &p) { return p.stream == 1; }));
}

// A window delivers pictures at a variable rate: bursts faster than the frame rate, and pauses
// shorter and longer than a segment. Joined, the segments decode without a complaint from FFmpeg,
// each picture keeps its time on the frame-rate grid (one at most per step) across every segment
// and fragment cut, and both tracks' times rise.
TEST(SegmentOutput, PicturesAtAVariableRateKeepTheirTimesAcrossSegments) {
    tolva::test::TempDir dir;
    platform::SegmentWriterConfig config;
    config.width = 320;
    config.height = 240;
    config.audio_rate = 16000;
    config.audio_bit_rate = aac_bit_rate_for(16000);
    std::vector<std::vector<uint8_t>> segments;
    auto writer = platform::open_segment_writer(config, [&](std::vector<uint8_t> b) { segments.push_back(std::move(b)); });
    ASSERT_TRUE(writer) << writer.error();

    const int64_t deltas_us[] = {10'000, 26'000, 40'000, 33'000, 400'000, 10'000, 12'000, 1'700'000, 20'000,
                                 45'000, 900'000,  50'000, 1'100'000, 8'000, 30'000, 34'000, 2'300'000, 16'000};
    platform::Frame frame;
    frame.width = 320;
    frame.height = 240;
    frame.stride = 320 * 4;
    frame.bgra.assign(static_cast<size_t>(frame.stride) * 240, 0);
    std::vector<int64_t> kept_steps;
    std::vector<float> block(320);
    int64_t at_us = 100'000, audio_at = 0, n = 0;
    for (int round = 0; round < 3; ++round)
        for (int64_t delta : deltas_us) {
            at_us += delta;
            std::fill(frame.bgra.begin(), frame.bgra.end(), static_cast<uint8_t>(++n * 37));
            const int64_t step = (at_us * 30 + 500'000) / 1'000'000;
            const bool kept = (*writer)->append_video(frame, at_us);
            EXPECT_EQ(kept, kept_steps.empty() || step > kept_steps.back()) << "picture at " << at_us << " us";
            if (kept) kept_steps.push_back(step);
            for (; audio_at * 1'000'000 / 16000 < at_us; audio_at += 320) {
                for (size_t i = 0; i < block.size(); ++i) block[i] = 0.1f * static_cast<float>(std::sin((audio_at + i) * 0.05));
                ASSERT_TRUE((*writer)->append_audio(block.data(), block.size(), audio_at));
            }
        }
    (*writer)->finish();
    ASSERT_FALSE((*writer)->failed()) << (*writer)->error();
    ASSERT_GE(segments.size(), 10u);

    const std::string whole = dir.file("joined.mp4");
    {
        std::ofstream f(whole, std::ios::binary);
        for (const auto &seg : segments) f.write(reinterpret_cast<const char *>(seg.data()), static_cast<std::streamsize>(seg.size()));
    }
    EXPECT_EQ(test::decode_complaints(whole), "");
    const auto packets = probe_packets(whole);
    test::expect_times_rise(packets, 0, "video");
    test::expect_times_rise(packets, 1, "audio");
    std::vector<long long> video_dts;
    for (const auto &p : packets)
        if (p.stream == 0) video_dts.push_back(p.dts);
    ASSERT_EQ(video_dts.size(), kept_steps.size());
    for (size_t i = 0; i < video_dts.size(); ++i)
        EXPECT_EQ(video_dts[i] - video_dts[0], (kept_steps[i] - kept_steps[0]) * 3000) << "picture " << i;
}

// A recording stopped right after it began: microphone audio that reached the writer before the
// first picture, starting after it, or a single audio packet from before the first picture followed
// by a segment cut (the microphone cut off by the stop while pictures go on). FFmpeg's MP4 muxer
// used to abort the whole program on each. Audio from before the first picture is left out, AAC's
// priming packet with it, so no audio sample shares its decode time with the next one.
TEST(SegmentOutput, AStopRightAfterTheStartFinishesWithBothTracks) {
    struct Case {
        int frames;           // at 30 per second from `video_start_us`
        size_t audio_samples; // at `rate`
        int64_t audio_start;  // in samples
        int64_t video_start_us = 0;
        uint32_t rate = 48000;
        int min_audio_packets = 3;
        bool audio_after_first_picture = false;
    };
    const std::vector<Case> cases = {
        {1, 4800, 4000},   // audio from 83 ms, after the only frame
        {1, 96000, 48000}, // 2 s of audio from 1 s
        {31, 4800, 60000}, // the frame at 1 s opens a fragment of its own; audio from 1.25 s
        {1, 4800, 0},      // audio under the frame
        // Two AAC frames from before the first picture at 240 ms, coming after it; cuts at 1.24 s and
        // at the end.
        {60, 2048, 0, 240'000, 16000, 0, true},
        {60, 3000, 240, 240'000, 48000, 0, true},
        {60, 2048, 4000, 240'000, 48000, 0, true},
        // Audio across the first picture: the part before it goes, the rest stays.
        {60, 14000, 4000, 240'000, 48000, 3, true},
        {60, 14000, 4000, 240'000, 48000, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frame(s), audio from sample " << c.audio_start);
        tolva::test::TempDir dir;
        const std::string file = (dir.path() / "whole.mp4").string();
        // In a child: an abort there fails this case instead of ending the test program.
        EXPECT_EXIT(
            {
                platform::SegmentWriterConfig config;
                config.width = 320;
                config.height = 240;
                config.audio_rate = c.rate;
                config.audio_bit_rate = c.rate == 16000 ? 32000 : 96000;
                std::ofstream out(file, std::ios::binary);
                auto writer = platform::open_segment_writer(config, [&](std::vector<uint8_t> s) {
                    out.write(reinterpret_cast<const char *>(s.data()), static_cast<std::streamsize>(s.size()));
                });
                if (!writer) std::exit(2);
                std::vector<float> audio(c.audio_samples, 0.1f);
                if (!c.audio_after_first_picture) (*writer)->append_audio(audio.data(), audio.size(), c.audio_start);
                for (int i = 0; i < c.frames; ++i) {
                    (*writer)->append_video(SyntheticScreenSource::pattern(320, 240, i, 0),
                                            c.video_start_us + int64_t(i) * 33'333);
                    if (i == 0 && c.audio_after_first_picture)
                        (*writer)->append_audio(audio.data(), audio.size(), c.audio_start);
                }
                (*writer)->finish();
                std::exit((*writer)->failed() ? 3 : 0);
            },
            ::testing::ExitedWithCode(0), "");
        auto packets = probe_packets(file);
        auto video = std::count_if(packets.begin(), packets.end(), [](const Packet &p) { return p.stream == 0; });
        auto audio = std::count_if(packets.begin(), packets.end(), [](const Packet &p) { return p.stream == 1; });
        EXPECT_EQ(video, c.frames);
        EXPECT_GE(audio, c.min_audio_packets);
        // Both tracks start together: the audio track's first packet (AAC's priming) at the first picture.
        double first_video = 1e9, first_audio = 1e9;
        for (const auto &p : packets) {
            double &first = p.stream == 0 ? first_video : first_audio;
            first = std::min(first, p.pts);
        }
        if (audio > 0) {
            EXPECT_NEAR(first_audio, first_video, 1e-3);
        }
        expect_audio_times_rise(packets);
    }
}

TEST(SegmentOutput, VideoOnlyWriterFinishesAndRefusesBadFrames) {
    std::vector<std::vector<uint8_t>> segments;
    platform::SegmentWriterConfig config;
    config.width = 320;
    config.height = 240;
    auto writer = platform::open_segment_writer(config, [&](std::vector<uint8_t> s) { segments.push_back(std::move(s)); });
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_EQ(segments.size(), 1u) << "the initialization segment comes at once";
    for (int i = 0; i < 75; ++i) {
        EXPECT_TRUE((*writer)->append_video(SyntheticScreenSource::pattern(320, 240, i, 0), int64_t(i) * 33'333));
    }
    EXPECT_FALSE((*writer)->append_video(SyntheticScreenSource::pattern(320, 240, 0, 0), 100)) << "time going back";
    platform::Frame cut = SyntheticScreenSource::pattern(320, 240, 0, 0);
    cut.bgra.resize(100);
    EXPECT_FALSE((*writer)->append_video(cut, 5'000'000)) << "a frame shorter than its size says";
    EXPECT_FALSE((*writer)->append_audio(nullptr, 0, 0)) << "no audio track";
    (*writer)->finish();
    EXPECT_FALSE((*writer)->failed());
    EXPECT_EQ(segments.size(), 4u) << "init + segments starting at 0 s, 1 s and 2 s";
    EXPECT_FALSE((*writer)->append_video(SyntheticScreenSource::pattern(320, 240, 0, 0), 9'000'000)) << "after finish";

    EXPECT_FALSE(platform::open_segment_writer(platform::SegmentWriterConfig{321, 240}, nullptr));
}

} // namespace
