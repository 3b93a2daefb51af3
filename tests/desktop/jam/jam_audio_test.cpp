// The Jam's audio handle on the fake voice engine: opening and its failures, the playback queue with
// its odd byte, generations and capacity, the tap's drops, configuration changes and stopping.
#include <gtest/gtest.h>

#include "captured_log.h"
#include "eventually.h"
#include "jam/jam_audio.h"
#include "platform/fakes/fake_clock.h"
#include "platform/fakes/fake_voice_engine.h"

#include <future>
#include <latch>

namespace tolva::jam {
namespace {

using namespace std::chrono_literals;
using platform::FakeVoiceEngineState;

// Low byte first, the order playback reads: -16384 is 0xC000 and becomes 0x00, 0xC0.
std::vector<std::uint8_t> pcm16(std::initializer_list<std::int16_t> samples) {
    std::vector<std::uint8_t> bytes;
    for (auto s : samples) {
        bytes.push_back(static_cast<std::uint8_t>(s & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    return bytes;
}

// Each test drives a JamAudio made by open() over the fake engine and the fake clock. Clock,
// engine state and lock are members while the handle is a local of the test, so the handle goes
// first and the pointers and callbacks it was given stay valid until then.
class JamAudioTest : public ::testing::Test {
protected:
    std::expected<std::shared_ptr<JamAudio>, std::string> open() {
        JamAudioEnvironment env;
        env.clock = &clock;
        env.make_engine = platform::fake_voice_engines(engine);
        env.microphone = "Desk microphone";
        env.emit_level = [this](float level) {
            std::lock_guard lock(seen_lock);
            levels.push_back(level);
        };
        return open_jam_audio(sink, std::move(env));
    }

    std::shared_ptr<JamAudio> opened() {
        auto audio = open();
        // The message is evaluated on failure alone, so error() is not called on a handle that
        // opened. EXPECT lets the function go on and return nullptr, which the callers assert on.
        EXPECT_TRUE(audio.has_value()) << audio.error();
        return audio ? *audio : nullptr;
    }

    std::vector<float> scheduled(std::size_t index) {
        std::lock_guard lock(engine->lock);
        // Copied out under the lock. Entries stay listed after an interrupt, so an index counts
        // from the start of this engine state; at() throws for one not there yet.
        return engine->scheduled.at(index).samples;
    }
    std::size_t scheduled_count() {
        std::lock_guard lock(engine->lock);
        return engine->scheduled.size();
    }
    // The engine thread has served everything sent before: a StopPlayback behind it has arrived.
    void settle(JamAudio &audio) {
        // Counted before the interrupt, so a stop_player from an earlier one cannot end the wait.
        // Settling really interrupts playback: what was queued no longer counts afterwards.
        std::size_t before = engine->count("stop_player");
        audio.interrupt();
        ASSERT_TRUE(engine->wait([&] {
            return static_cast<std::size_t>(std::count(engine->calls.begin(), engine->calls.end(), "stop_player")) > before;
        }));
    }

    test::CapturedLog log{{std::string(kJamAudioTarget)}};
    platform::FakeClock clock;
    std::shared_ptr<FakeVoiceEngineState> engine = std::make_shared<FakeVoiceEngineState>();
    JamFrameSink sink = std::make_shared<JamFrameSlot>();
    std::mutex seen_lock;
    std::vector<float> levels;
};

TEST_F(JamAudioTest, OpensTheEngineInOrderAndSendsFramesWithLevels) {
    std::vector<std::uint64_t> frame_times;
    sink->callback = [&](std::uint64_t at, std::span<const std::int16_t> samples) {
        std::lock_guard lock(seen_lock);
        EXPECT_EQ(samples.size(), kFrameSamples);
        frame_times.push_back(at);
    };
    auto audio = opened();
    ASSERT_TRUE(audio);
    EXPECT_TRUE(audio->echo_cancelling());
    EXPECT_FALSE(audio->stopped());
    {
        std::lock_guard lock(engine->lock);
        EXPECT_EQ(engine->microphone, "Desk microphone");
        // Voice processing comes before the player and the tap, and observing begins after the
        // start. Comparing the whole list also rules out an extra call.
        EXPECT_EQ(engine->calls, (std::vector<std::string>{"make", "enable_voice_processing", "attach_player",
                                                           "connect_player", "install_tap", "start", "observe"}));
    }
    EXPECT_TRUE(log.wait_for("[tolva/jam-audio] engine running, voice processing on"));
    EXPECT_EQ(log.count("[tolva/jam-audio] input format: 48000 Hz, 1 channel(s)"), 1u);

    clock.advance(2000ms);
    const std::vector<float> block(960, 0.5f); // 30 ms of stereo at 16 kHz
    // 960 values of stereo are 480 sample pairs and make one frame; the same number in mono makes
    // two. Both blocks arrive at 2000, and the second continues at 2030 because the first moved
    // the position by 30 ms.
    ASSERT_TRUE(engine->capture(std::vector<float>(960, 0.5f), 2, 16000.0));
    ASSERT_TRUE(engine->capture(block, 1, 16000.0));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(seen_lock);
        return frame_times.size() == 3;
    }));
    {
        std::lock_guard lock(seen_lock);
        EXPECT_EQ(frame_times, (std::vector<std::uint64_t>{2000, 2030, 2060}));
        ASSERT_EQ(levels.size(), 3u);
        EXPECT_FLOAT_EQ(levels[0], 16383.0f / 32768.0f);
    }
    audio->stop();
    EXPECT_EQ(engine->count("release"), 1u);
    EXPECT_EQ(engine->count("unobserve"), 1u);
}

// The cases follow the steps of opening, from making the engine to the check after its start. Two
// voice processing texts differ by moment: "did not turn on" belongs to the reading before the
// start, "is not on" to the one after it.
TEST_F(JamAudioTest, EachStartFailureHasItsSentenceAndLeavesNothingRunning) {
    struct Case {
        std::function<void(FakeVoiceEngineState &)> set;
        const char *text;
    };
    const Case cases[] = {
        {[](auto &s) { s.make_error = "Connection refused"; }, "The audio engine could not start: Connection refused"},
        {[](auto &s) { s.enable_error = "echo canceller error -2"; },
         "Voice processing could not be turned on: echo canceller error -2"},
        {[](auto &s) { s.enabled_reads_back = false; }, "Voice processing did not turn on."},
        {[](auto &s) { s.player_format = false; }, "The playback format could not be made."},
        {[](auto &s) { s.format = {0, 2}; }, "The microphone reported no usable format (0 Hz, 2 channels)."},
        {[](auto &s) { s.format = {44100, 0}; }, "The microphone reported no usable format (44100 Hz, 0 channels)."},
        {[](auto &s) { s.start_error = "No such entity"; }, "The audio engine could not start: No such entity"},
        {[](auto &s) { s.enabled_after_start = false; }, "Voice processing is not on."},
    };
    for (const auto &c : cases) {
        engine = std::make_shared<FakeVoiceEngineState>();
        c.set(*engine);
        auto audio = open();
        ASSERT_FALSE(audio.has_value()) << c.text;
        EXPECT_EQ(audio.error(), c.text);
        std::lock_guard lock(engine->lock);
        // Read straight after open() without waiting: the engine must be gone by the time the
        // error is returned.
        EXPECT_EQ(engine->alive, 0) << c.text;
        EXPECT_FALSE(engine->tap) << c.text << ": the tap went with the engine";
        EXPECT_FALSE(engine->running) << c.text;
    }
}

// Three bytes give one sample and hold 0x01. The next payload completes it with 0x80 to 0x8001,
// which is -32767, and its 0x00 0x20 is 8192, or 0.25.
TEST_F(JamAudioTest, CarriesAnOddByteIntoTheNextPayload) {
    auto audio = opened();
    ASSERT_TRUE(audio);
    audio->play(std::vector<std::uint8_t>{0x00, 0x40, 0x01});
    audio->play(std::vector<std::uint8_t>{0x80, 0x00, 0x20});
    ASSERT_TRUE(engine->wait([&] { return engine->scheduled.size() == 2; }));
    EXPECT_EQ(scheduled(0), (std::vector<float>{0.5f}));
    EXPECT_EQ(scheduled(1), (std::vector<float>{-32767.0f / 32768.0f, 0.25f})) << "0x01 low, 0x80 high";
    // Scheduling does not lower the count; the 1 + 2 samples stay in it until they are heard.
    EXPECT_EQ(audio->queued(), 3u);
}

// The held 0x7F must not pair with later audio. If it stayed, the payload 0x00 0xC0 would give
// 0x007F, or 127, and hold 0xC0; with it dropped, the payload gives -16384, or -0.5.
TEST_F(JamAudioTest, InterruptAndConfigurationChangesDropAHeldByte) {
    struct Case {
        const char *name;
        std::function<void(JamAudio &)> between;
    };
    const Case cases[] = {
        {"interrupt", [](JamAudio &audio) { audio.interrupt(); }},
        {"configuration change",
         [this](JamAudio &) {
             // The change may be handled after the call returns, so the test waits for one more
             // connect_player before it plays again.
             std::size_t before = engine->count("connect_player");
             ASSERT_TRUE(engine->change_configuration());
             ASSERT_TRUE(engine->wait([&] {
                 return static_cast<std::size_t>(
                            std::count(engine->calls.begin(), engine->calls.end(), "connect_player")) > before;
             }));
         }},
    };
    for (const auto &c : cases) {
        engine = std::make_shared<FakeVoiceEngineState>();
        auto audio = opened();
        ASSERT_TRUE(audio);
        audio->play(std::vector<std::uint8_t>{0x00, 0x40, 0x7F});
        // The first sample must be scheduled before the interrupt, which would otherwise make it
        // stale, and the later wait for two entries would fail.
        ASSERT_TRUE(engine->wait([&] { return engine->scheduled.size() == 1; })) << c.name;
        c.between(*audio);
        audio->play(pcm16({-16384}));
        ASSERT_TRUE(engine->wait([&] { return engine->scheduled.size() == 2; })) << c.name;
        EXPECT_EQ(scheduled(1), (std::vector<float>{-0.5f})) << c.name;
    }
}

// An empty payload neither sends anything nor loses the held byte: 0x10 waits through one and
// joins 0x20 to 0x2010, which is 8208.
TEST_F(JamAudioTest, SendsNothingWhenNoSampleIsKept) {
    auto audio = opened();
    ASSERT_TRUE(audio);
    audio->play(std::vector<std::uint8_t>{});
    audio->play(std::vector<std::uint8_t>{0x10}); // only the held byte
    audio->play(std::vector<std::uint8_t>{});
    audio->play(std::vector<std::uint8_t>{0x20, 0x00, 0x40});
    // Commands are served in order: had the others sent anything, it would be scheduled before this.
    ASSERT_TRUE(engine->wait([&] { return !engine->scheduled.empty(); }));
    ASSERT_EQ(scheduled_count(), 1u) << "only the payload that made samples";
    EXPECT_EQ(scheduled(0), (std::vector<float>{8208.0f / 32768.0f, 0.5f})) << "0x10 low, 0x20 high";
}

// The capacity counts samples of two bytes, and filling it exactly is allowed. Another 200 bytes
// are 100 samples, dropped whole and left out of the count.
TEST_F(JamAudioTest, RefusesWhatGoesBeyondTheCapacity) {
    auto audio = opened();
    ASSERT_TRUE(audio);
    audio->play(std::vector<std::uint8_t>(2 * kPlaybackCapacity, 0));
    EXPECT_EQ(audio->queued(), kPlaybackCapacity);
    audio->play(std::vector<std::uint8_t>(200, 0));
    EXPECT_EQ(log.count("[tolva/jam-audio] playback queue full: dropped 100 samples"), 1u);
    EXPECT_EQ(audio->queued(), kPlaybackCapacity);
    ASSERT_TRUE(engine->wait([&] { return engine->scheduled.size() == 1; }));
    ASSERT_TRUE(engine->hear(0));
    EXPECT_EQ(audio->queued(), 0u) << "heard audio makes room";
    audio->play(std::vector<std::uint8_t>(200, 0));
    EXPECT_EQ(audio->queued(), 100u);
}

// An interrupt starts a new generation. A Play still waiting from the old one is then skipped, and
// a buffer already scheduled no longer touches the count when it finishes.
TEST_F(JamAudioTest, OlderGenerationsAreNeitherScheduledNorCounted) {
    std::latch release(1);
    std::atomic<int> schedules{0};
    engine->on_schedule = [&] {
        // The first schedule alone blocks, holding the engine thread so that the next Play and the
        // interrupt pile up behind it; later ones pass.
        if (schedules++ == 0) release.wait();
    };
    auto audio = opened();
    ASSERT_TRUE(audio);
    audio->play(pcm16({100, 200}));
    ASSERT_TRUE(engine->wait([&] { return engine->scheduled.size() == 1; }));
    audio->play(pcm16({300})); // waits behind the first while the engine thread is busy
    audio->interrupt();
    release.count_down();
    audio->play(pcm16({400, 500, 600}));
    ASSERT_TRUE(engine->wait([&] { return engine->scheduled.size() == 2; }));
    settle(*audio);
    ASSERT_EQ(scheduled_count(), 2u) << "the Play from before the interrupt is not scheduled";
    EXPECT_EQ(scheduled(1).size(), 3u);
    audio->play(pcm16({700}));
    ASSERT_TRUE(engine->wait([&] { return engine->scheduled.size() == 3; }));
    EXPECT_EQ(audio->queued(), 1u) << "settling interrupted the three";
    // These two buffers held 2 and 3 samples that the interrupts had already taken off the count;
    // subtracting them again would take 5 from a count of 1.
    ASSERT_TRUE(engine->hear(0));
    ASSERT_TRUE(engine->hear(1));
    EXPECT_EQ(audio->queued(), 1u) << "completions of older generations leave the count alone";
    ASSERT_TRUE(engine->hear(2));
    EXPECT_EQ(audio->queued(), 0u);
}

// 480 samples at 16 kHz make one frame, so the first block is enough to park the worker in the
// callback. That block has left the queue by then, so kPcmQueueBlocks more fit and the last 100
// are dropped, logged at the 1st, 50th and 100th.
TEST_F(JamAudioTest, TheTapCountsBlocksTheWorkerHasNoRoomFor) {
    std::latch release(1);
    std::atomic<bool> held{false};
    sink->callback = [&](std::uint64_t, std::span<const std::int16_t>) {
        held = true;
        release.wait();
    };
    auto audio = opened();
    ASSERT_TRUE(audio);
    const std::vector<float> block(480, 0.1f);
    ASSERT_TRUE(engine->capture(block, 1, 16000.0));
    // The worker now waits in the frame callback; the queue fills behind it.
    ASSERT_TRUE(test::eventually([&] { return held.load(); }));
    for (std::size_t i = 0; i < kPcmQueueBlocks + 100; ++i) engine->capture(block, 1, 16000.0);
    EXPECT_EQ(log.count("[tolva/jam-audio] the PCM worker is behind: dropped"), 3u);
    for (const char *n : {"1", "50", "100"})
        EXPECT_EQ(log.count(std::string("[tolva/jam-audio] the PCM worker is behind: dropped ") + n + " block(s)"), 1u)
            << n;
    release.count_down();
    audio->stop();
}

// The second frame time tells a restart from a plain hole. The first frame leaves the position at
// 1030. A 30 ms block arriving at 2200 would by itself count as a hole and start at 2170; the
// restart sets the position to 2200, and the block's earlier start cannot move it back.
TEST_F(JamAudioTest, ARestartReanchorsTheFramesAndRecomputesTheEchoFlag) {
    std::vector<std::uint64_t> frame_times;
    sink->callback = [&](std::uint64_t at, std::span<const std::int16_t>) {
        std::lock_guard lock(seen_lock);
        frame_times.push_back(at);
    };
    auto audio = opened();
    ASSERT_TRUE(audio);
    const std::vector<float> block(480, 0.1f);
    clock.advance(1000ms);
    ASSERT_TRUE(engine->capture(block, 1, 16000.0));

    // The device went away and the engine cannot start again: the Jam goes on without echo cancellation.
    {
        std::lock_guard lock(engine->lock);
        engine->running = false;
        engine->restart_fails = true;
        engine->format = {0, 0};
    }
    clock.advance(1200ms);
    ASSERT_TRUE(engine->change_configuration());
    ASSERT_TRUE(log.wait_for("[tolva/jam-audio] could not restart the engine: the device is gone"));
    EXPECT_EQ(log.count("[tolva/jam-audio] audio configuration changed"), 1u);
    EXPECT_EQ(log.count("[tolva/jam-audio] The microphone reported no usable format (0 Hz, 0 channels)."), 1u);
    ASSERT_TRUE(test::eventually([&] { return !audio->echo_cancelling(); }));
    EXPECT_FALSE(audio->stopped());
    {
        std::lock_guard lock(engine->lock);
        EXPECT_EQ(engine->taps.size(), 1u) << "the old tap stays when the new format is unusable";
    }
    ASSERT_TRUE(engine->capture(block, 1, 16000.0));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(seen_lock);
        return frame_times.size() == 2;
    }));
    {
        std::lock_guard lock(seen_lock);
        EXPECT_EQ(frame_times, (std::vector<std::uint64_t>{1000, 2200})) << "re-anchored at the restart";
    }

    // A later change that brings the device back turns echo cancellation on again.
    {
        std::lock_guard lock(engine->lock);
        engine->restart_fails = false;
        engine->format = {44100, 2};
    }
    ASSERT_TRUE(engine->change_configuration());
    ASSERT_TRUE(test::eventually([&] { return audio->echo_cancelling(); }));
    std::lock_guard lock(engine->lock);
    EXPECT_EQ(engine->taps.size(), 2u);
}

// stop() returns after the engine is released, so the counts can be read at once. A second stop
// adds no call, and play() after it queues nothing.
TEST_F(JamAudioTest, StopIsIdempotentAndEndsPlay) {
    auto audio = opened();
    ASSERT_TRUE(audio);
    audio->stop();
    EXPECT_TRUE(audio->stopped());
    EXPECT_EQ(engine->count("release"), 1u);
    EXPECT_EQ(engine->count("stop"), 1u);
    audio->stop();
    audio->play(pcm16({1, 2, 3}));
    EXPECT_EQ(audio->queued(), 0u);
    EXPECT_EQ(scheduled_count(), 0u);
    EXPECT_EQ(engine->count("stop"), 1u);
}

// A stop from the engine thread itself cannot wait for its own acknowledgement: it gives up after 3 s
// on the clock and lets the thread go, which then ends on the Shutdown it finds.
TEST_F(JamAudioTest, StopFromTheEngineThreadLetsItGo) {
    std::shared_ptr<JamAudio> audio;
    std::atomic<bool> stop_returned{false};
    engine->on_schedule = [&] {
        audio->stop();
        stop_returned = true;
    };
    audio = opened();
    ASSERT_TRUE(audio);
    audio->play(pcm16({1}));
    // Advancing the fake clock by the wait replaces 3 real seconds and frees the engine thread
    // from its own stop().
    ASSERT_TRUE(clock.advance_pending(kShutdownWait));
    // stop_returned can be read after this, because the same thread has to leave stop() before it
    // can take the engine down.
    ASSERT_TRUE(engine->wait([&] { return engine->alive == 0; }));
    EXPECT_TRUE(stop_returned);
    EXPECT_TRUE(audio->stopped());
    // The engine state outlives this test's locals, which the callback holds by reference.
    engine->on_schedule = nullptr;
}

// on_make blocks the engine thread, so opening runs into kReadyWait and then waits for the
// shutdown. The clock is not moved through that second wait: open() returns because the latch lets
// the engine thread answer and end.
TEST_F(JamAudioTest, ASlowStartGivesUpAfter10sOnlyOnceTheEngineThreadEnded) {
    std::latch release(1);
    engine->on_make = [&] { release.wait(); };
    auto opening = std::async(std::launch::async, [this] { return open(); });
    ASSERT_TRUE(clock.advance_pending(kReadyWait));
    // The handle now asks the engine to shut down and waits for its answer.
    ASSERT_TRUE(clock.wait_for_pending(kShutdownWait));
    EXPECT_EQ(opening.wait_for(0ms), std::future_status::timeout);
    release.count_down();
    auto audio = opening.get();
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error(), "The audio engine did not start in time.");
    std::lock_guard lock(engine->lock);
    EXPECT_EQ(engine->made, 1);
    EXPECT_EQ(engine->alive, 0) << "the engine thread had ended";
}

} // namespace
} // namespace tolva::jam
