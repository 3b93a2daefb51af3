// The capture callback with synthetic buffer lists: which buffer is the microphone and which the system
// audio, the mix of several system channels, gaps in the sample time, and a full queue.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "captured_log.h"
#include "base/log_targets.h"
#include "meeting/meeting_tap_io.h"

namespace tolva {
namespace {

// A buffer of `frames` frames whose channel c of frame f is value(c, f).
struct OwnedBuffer {
    std::uint32_t channels;
    std::vector<float> samples;
    TapBuffer view() const { return {channels, samples.data(), samples.size() * 4}; }
};
OwnedBuffer filled(std::uint32_t channels, std::size_t frames, float (*value)(std::size_t, std::size_t)) {
    OwnedBuffer b{channels, {}};
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < std::max<std::uint32_t>(channels, 1); ++c) b.samples.push_back(value(c, f));
    return b;
}

float mic_value(std::size_t c, std::size_t f) { return c == 0 ? 0.01f * static_cast<float>(f + 1) : 0.5f; }
float sys_value(std::size_t c, std::size_t f) { return f % 2 == 0 ? 0.0f : -0.1f * static_cast<float>(c + 1); }
float loud(std::size_t, std::size_t) { return 3.0f; }

TEST(TapIoProc, LayoutsTable) {
    struct Case {
        std::string name;
        std::vector<OwnedBuffer> buffers;
        std::vector<float> right; // expected right channel, frame by frame
        std::uint64_t system_nonzero;
    };
    // Four frames everywhere; frames 1 and 3 of a system buffer are nonzero.
    const auto mic1 = filled(1, 4, mic_value);
    const auto sys2 = filled(2, 4, sys_value); // mean of -0.1 and -0.2 on odd frames
    std::vector<OwnedBuffer> nine(9, filled(1, 4, mic_value));
    nine[7] = filled(2, 4, sys_value);
    nine[8] = filled(1, 4, loud); // beyond the eighth buffer: never read
    // One buffer of three channels: the microphone is channel 0, the system audio the mean of 1 and 2.
    OwnedBuffer three{3, {0.1f, 0.2f, 0.4f, 0.1f, -0.2f, 0.2f, 0.1f, 0.0f, 0.0f, 0.1f, 4.0f, 4.0f}};
    // The system buffer holds two frames only: the rest reads as silence.
    OwnedBuffer short_sys{2, {-0.1f, -0.3f, 0.2f, 0.4f}};

    const std::vector<Case> cases = {
        {"one buffer of one channel", {mic1}, {0, 0, 0, 0}, 0},
        {"one buffer of two channels", {filled(2, 4, mic_value)}, {0.5f, 0.5f, 0.5f, 0.5f}, 4},
        {"one buffer of three channels", {three}, {0.3f, 0.0f, 0.0f, 1.0f}, 2},
        {"two buffers", {mic1, sys2}, {0, -0.15f, 0, -0.15f}, 2},
        {"nine buffers: system audio is buffer 7", nine, {0, -0.15f, 0, -0.15f}, 2},
        {"a system buffer shorter than the microphone's", {mic1, short_sys}, {-0.2f, 0.3f, 0, 0}, 2},
        {"a system buffer without data", {mic1, OwnedBuffer{2, {}}}, {0, 0, 0, 0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_channel<TapChunk>(kTapQueueChunks);
        TapContext context(tx, 44100);
        std::vector<TapBuffer> views;
        for (const auto &b : c.buffers) views.push_back(b.view());
        if (c.name == "a system buffer without data") views[1].data = nullptr;
        EXPECT_EQ(meeting_tap_io_proc(views, {true, 100}, context), 0);
        TapChunk chunk;
        ASSERT_EQ(rx.try_recv(chunk), Receiver<TapChunk>::Status::Item);
        ASSERT_EQ(chunk.samples.size(), 8u);
        for (std::size_t f = 0; f < 4; ++f) {
            EXPECT_NEAR(chunk.samples[2 * f], std::clamp(c.buffers[0].samples[f * std::max<std::uint32_t>(c.buffers[0].channels, 1)], -1.0f, 1.0f), 1e-6) << f;
            EXPECT_NEAR(chunk.samples[2 * f + 1], c.right[f], 1e-6) << f;
        }
        EXPECT_EQ(chunk.system_nonzero, c.system_nonzero);
        EXPECT_EQ(chunk.rate, 44100u);
        EXPECT_TRUE(chunk.first);
        EXPECT_EQ(chunk.gap, 0u);
    }
}

TEST(TapIoProc, NothingToReadSendsNothing) {
    auto [tx, rx] = make_channel<TapChunk>(kTapQueueChunks);
    TapContext context(tx, 48000);
    const auto sys = filled(2, 4, sys_value);
    OwnedBuffer tiny{2, {0.5f}}; // fewer bytes than one frame
    std::vector<std::vector<TapBuffer>> deliveries = {
        {},
        {TapBuffer{1, nullptr, 16}, sys.view()},
        {tiny.view(), sys.view()},
    };
    for (const auto &d : deliveries) EXPECT_EQ(meeting_tap_io_proc(d, {true, 0}, context), 0);
    TapChunk chunk;
    EXPECT_EQ(rx.try_recv(chunk), Receiver<TapChunk>::Status::Empty);
    EXPECT_TRUE(context.first_pending.load());
}

TEST(TapIoProc, GapsFollowTheSampleTime) {
    test::CapturedLog log({std::string(kMeetingTarget)});
    auto [tx, rx] = make_channel<TapChunk>(kTapQueueChunks);
    TapContext context(tx, 48000);
    const auto mic = filled(1, 4, mic_value);
    const auto sys = filled(2, 4, sys_value);
    const std::vector<TapBuffer> views = {mic.view(), sys.view()};
    struct Step {
        TapTimeStamp time;
        std::uint64_t gap;
        bool first;
    };
    const std::vector<Step> steps = {
        {{true, 1000}, 0, true},    // nothing expected yet
        {{true, 1004}, 0, false},   // on time
        {{true, 1008.4}, 0, false}, // less than a frame late
        {{true, 1022.6}, 10, false}, // expected 1012.4: ten frames missing, rounded
        {{false, 0}, 0, false},     // no valid time: no gap, expectation kept
        {{true, 1030.6}, 4, false}, // measured against 1026.6
        {{true, 1000}, 0, false},   // early: no gap
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        meeting_tap_io_proc(views, steps[i].time, context);
        TapChunk chunk;
        ASSERT_EQ(rx.try_recv(chunk), Receiver<TapChunk>::Status::Item) << i;
        EXPECT_EQ(chunk.gap, steps[i].gap) << i;
        EXPECT_EQ(chunk.first, steps[i].first) << i;
    }
    EXPECT_EQ(log.count("[tolva/meeting] 2 input buffer(s): 1ch/16B, 2ch/32B; microphone is buffer 0, system audio Some(1)"), 1u);
    EXPECT_EQ(log.count("input buffer(s)"), 1u);
}

TEST(TapIoProc, AFullQueueDropsKeepsFirstPendingAndReportsTheLostFramesAsTheNextGap) {
    auto [tx, rx] = make_channel<TapChunk>(1);
    TapContext context(tx, 48000);
    const auto mic = filled(1, 4, mic_value);
    const std::vector<TapBuffer> views = {mic.view()};
    // The queue already holds a chunk of someone else: the device's first chunk does not fit.
    ASSERT_EQ(tx.try_send(TapChunk{}), SendResult::Sent);
    meeting_tap_io_proc(views, {true, 0}, context);
    EXPECT_EQ(context.dropped.load(), 1u);
    EXPECT_TRUE(context.first_pending.load());

    TapChunk chunk;
    ASSERT_EQ(rx.try_recv(chunk), Receiver<TapChunk>::Status::Item);
    meeting_tap_io_proc(views, {true, 4}, context); // delivered: first, no expectation yet
    ASSERT_EQ(rx.try_recv(chunk), Receiver<TapChunk>::Status::Item);
    EXPECT_TRUE(chunk.first);
    EXPECT_EQ(chunk.gap, 0u);

    ASSERT_EQ(tx.try_send(TapChunk{}), SendResult::Sent);
    meeting_tap_io_proc(views, {true, 8}, context);  // dropped
    meeting_tap_io_proc(views, {true, 12}, context); // dropped
    EXPECT_EQ(context.dropped.load(), 3u);
    ASSERT_EQ(rx.try_recv(chunk), Receiver<TapChunk>::Status::Item);
    meeting_tap_io_proc(views, {true, 16}, context);
    ASSERT_EQ(rx.try_recv(chunk), Receiver<TapChunk>::Status::Item);
    EXPECT_FALSE(chunk.first);
    EXPECT_EQ(chunk.gap, 8u);

    // A gone receiver discards the chunk without counting it.
    rx.close();
    meeting_tap_io_proc(views, {true, 20}, context);
    EXPECT_EQ(context.dropped.load(), 3u);
}

} // namespace
} // namespace tolva
