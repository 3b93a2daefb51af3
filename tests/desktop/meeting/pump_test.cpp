// The meeting pump with a recording writer stand-in and a fake clock: silence for holes and device
// gaps with the journal's gaps, conversion to 48 kHz, the level meter and the two status flags.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "captured_log.h"
#include "base/log_targets.h"
#include "meeting/meeting_pump.h"
#include "base/task_runtime.h"
#include "platform/fakes/fake_clock.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

// Keeps what it is given: interleaved samples and where each block starts.
class KeepingWriter final : public platform::SegmentWriter {
public:
    std::vector<float> *samples;
    std::vector<std::int64_t> *starts;
    KeepingWriter(std::vector<float> *s, std::vector<std::int64_t> *p) : samples(s), starts(p) {}
    bool append_video(const platform::Frame &, int64_t) override { return false; }
    bool append_audio(const float *data, size_t count, int64_t pts) override {
        starts->push_back(pts);
        samples->insert(samples->end(), data, data + count);
        return true;
    }
    void finish() override {}
    bool failed() const override { return false; }
    std::string error() const override { return {}; }
};

struct PumpRig {
    platform::FakeClock clock;
    std::vector<float> written;
    std::vector<std::int64_t> starts;
    std::vector<float> levels;
    PumpShared shared{std::make_shared<SharedJournal>(), std::make_shared<MeetingAudioStatus>(),
                      std::make_shared<std::atomic<std::uint64_t>>(0)};
    MeetingPump pump{std::make_unique<KeepingWriter>(&written, &starts), shared, clock,
                     [this](float level) { levels.push_back(level); }};

    static TapChunk chunk(std::size_t frames, float left, float right, std::uint32_t rate = 48000,
                          std::uint64_t gap = 0, bool first = false) {
        TapChunk c;
        for (std::size_t f = 0; f < frames; ++f) {
            c.samples.push_back(left);
            c.samples.push_back(right);
        }
        c.system_nonzero = right != 0 ? frames : 0;
        c.rate = rate;
        c.gap = gap;
        c.first = first;
        return c;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps() {
        std::lock_guard lock(shared.journal->mutex);
        return shared.journal->journal.gaps;
    }
};

TEST(MeetingPump, HolesBecomeSilenceAndJournalGaps) {
    test::CapturedLog log({std::string(kMeetingTarget)});
    PumpRig rig;
    rig.pump.take(PumpRig::chunk(4800, 0.1f, 0.1f, 48000, 0, true)); // 100 ms
    rig.pump.take(PumpRig::chunk(4800, 0.1f, 0.1f, 48000, 480));     // a 10 ms hole first
    EXPECT_EQ(rig.pump.frames_written(), 4800u + 480 + 4800);
    EXPECT_EQ(rig.gaps(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 110}}));
    EXPECT_EQ(log.count("[tolva/meeting] a dropped callback: 10 ms of silence"), 1u);
    for (std::size_t i = 4800; i < 4800 + 480; ++i) ASSERT_EQ(rig.written[2 * i], 0.0f) << i;
    EXPECT_EQ(rig.shared.audio_clock->load(), 210u);

    // A hole 100 ms after the last one's end is a gap of its own; one 40 ms after extends it.
    rig.pump.take(PumpRig::chunk(1920, 0.1f, 0.1f, 48000, 960));
    auto gaps = rig.gaps();
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[1], (std::pair<std::uint64_t, std::uint64_t>{210, 230}));
    rig.pump.take(PumpRig::chunk(480, 0.1f, 0.1f, 48000, 480)); // starts at 270, 40 ms after 230
    gaps = rig.gaps();
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[1], (std::pair<std::uint64_t, std::uint64_t>{210, 280}));

    // Past 256 gaps the silence is still written but not recorded.
    for (int i = 0; i < 300; ++i) rig.pump.take(PumpRig::chunk(4800, 0.1f, 0.1f, 48000, 48));
    EXPECT_EQ(rig.gaps().size(), kMaxJournalGaps);
    EXPECT_EQ(rig.pump.frames_written(), 4800u + 480 + 4800 + 960 + 1920 + 480 + 480 + 300u * (4800 + 48));
}

TEST(MeetingPump, ARebuiltDeviceFillsTheTimeItTook) {
    test::CapturedLog log({std::string(kMeetingTarget)});
    PumpRig rig;
    rig.pump.take(PumpRig::chunk(48000, 0.1f, 0.1f, 48000, 0, true)); // one second
    rig.clock.advance(4000ms);                                     // three seconds without audio
    rig.pump.take(PumpRig::chunk(480, 0.1f, 0.1f, 48000, 0, true));
    EXPECT_EQ(log.count("[tolva/meeting] 3000 ms of silence written for a device gap"), 1u);
    EXPECT_EQ(log.count("[tolva/meeting] a device change: 3000 ms of silence"), 1u);
    EXPECT_EQ(rig.pump.frames_written(), 4u * 48000 + 480);
    EXPECT_EQ(rig.gaps(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1000, 4000}}));

    // Within 100 ms of the clock, a new device's first chunk adds nothing.
    rig.clock.advance(50ms);
    rig.pump.take(PumpRig::chunk(480, 0.1f, 0.1f, 48000, 0, true));
    EXPECT_EQ(rig.pump.frames_written(), 4u * 48000 + 960);
}

TEST(MeetingPump, OtherRatesAreConvertedInStepsOf1024Frames) {
    PumpRig rig;
    rig.pump.take(PumpRig::chunk(1000, 0.2f, -0.2f, 44100, 0, true));
    EXPECT_EQ(rig.pump.frames_written(), 0u);
    rig.pump.take(PumpRig::chunk(1000, 0.2f, -0.2f, 44100));
    EXPECT_LE(rig.pump.frames_written(), 1115u); // one step: at most about 1024 × 48000 / 44100
    // Two seconds more: the output keeps to the rate, both channels kept apart.
    for (int i = 0; i < 88; ++i) rig.pump.take(PumpRig::chunk(1000, 0.2f, -0.2f, 44100));
    // What is still pending or inside the converter is missing from the output.
    EXPECT_NEAR(static_cast<double>(rig.pump.frames_written()), 90'000 * 48000.0 / 44100, 3000);
    const std::size_t last = rig.written.size() / 2 - 1;
    EXPECT_NEAR(rig.written[2 * last], 0.2f, 0.01);
    EXPECT_NEAR(rig.written[2 * last + 1], -0.2f, 0.01);

    // 48 kHz input goes through as it is.
    PumpRig plain;
    auto c = PumpRig::chunk(3, 0.25f, -0.5f, 48000, 0, true);
    c.samples = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    plain.pump.take(c);
    EXPECT_EQ(plain.written, c.samples);
}

TEST(MeetingPump, StatusFlagsAndLevels) {
    struct Case {
        std::string name;
        float left, right;
        int seconds;
        bool missing, silent;
    };
    // Each second is one chunk of 48,000 frames, one second apart on the clock; each chunk ends an
    // evaluation that includes it.
    const std::vector<Case> cases = {
        {"nine seconds of speech without system audio", 0.1f, 0.0f, 9, false, false},
        {"ten seconds of speech without system audio", 0.1f, 0.0f, 10, true, false},
        {"no speech and no system audio", 0.0f, 0.0f, 30, false, false},
        {"nineteen seconds of a silent microphone against a loud other side", 1e-6f, 0.1f, 19, false, false},
        {"twenty seconds of it", 1e-6f, 0.1f, 20, false, true},
        {"a quiet other side does not count", 1e-6f, 0.0005f, 30, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PumpRig rig;
        for (int i = 0; i < c.seconds; ++i) {
            rig.clock.advance(1000ms);
            rig.pump.take(PumpRig::chunk(48000, c.left, c.right, 48000, 0, i == 0));
        }
        std::lock_guard lock(rig.shared.status->mutex);
        EXPECT_TRUE(rig.shared.status->audio_flowing);
        EXPECT_EQ(rig.shared.status->system_audio_missing, c.missing);
        EXPECT_EQ(rig.shared.status->microphone_silent, c.silent);
        EXPECT_EQ(rig.shared.journal->journal.system_heard, c.right != 0);
    }

    // One second with system audio clears "missing"; one with the microphone at -100 dB or more
    // clears "silent".
    PumpRig rig;
    auto second = [&](float left, float right) {
        rig.clock.advance(1000ms);
        rig.pump.take(PumpRig::chunk(48000, left, right));
    };
    for (int i = 0; i < 11; ++i) second(0.1f, 0.0f);
    second(0.1f, 0.1f);
    second(0.1f, 0.1f);
    {
        std::lock_guard lock(rig.shared.status->mutex);
        EXPECT_FALSE(rig.shared.status->system_audio_missing);
    }
    for (int i = 0; i < 21; ++i) second(1e-6f, 0.1f);
    {
        std::lock_guard lock(rig.shared.status->mutex);
        EXPECT_TRUE(rig.shared.status->microphone_silent);
    }
    second(0.01f, 0.1f);
    second(0.01f, 0.1f);
    {
        std::lock_guard lock(rig.shared.status->mutex);
        EXPECT_FALSE(rig.shared.status->microphone_silent);
    }

    // Levels: none within 50 ms of the last, then one for everything since.
    PumpRig meter;
    for (int i = 0; i < 10; ++i) {
        meter.clock.advance(10ms);
        meter.pump.take(PumpRig::chunk(480, 0.01f, 0.0f));
    }
    EXPECT_EQ(meter.levels.size(), 2u); // at 50 and 100 ms
    // An RMS of 0.01 is -40 dB: ((−40 + 62) / 48)^0.8.
    ASSERT_FALSE(meter.levels.empty());
    EXPECT_NEAR(meter.levels.back(), std::pow(22.0 / 48, 0.8), 1e-4);
}

} // namespace
} // namespace tolva

namespace tolva {
namespace {

// A writer whose finish waits until the test lets it go.
class StuckWriter final : public platform::SegmentWriter {
public:
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    bool append_video(const platform::Frame &, int64_t) override { return false; }
    bool append_audio(const float *, size_t, int64_t) override { return false; }
    void finish() override {
        while (!release->load()) std::this_thread::sleep_for(1ms);
    }
    bool failed() const override { return false; }
    std::string error() const override { return {}; }
};

TEST(MeetingPump, AWriterThatNeverFinishesIsLeftAfter10Seconds) {
    test::CapturedLog log({std::string(kMeetingTarget)});
    platform::FakeClock clock;
    auto writer = std::make_unique<StuckWriter>();
    auto release = writer->release;
    PumpShared shared{std::make_shared<SharedJournal>(), std::make_shared<MeetingAudioStatus>(),
                      std::make_shared<std::atomic<std::uint64_t>>(0)};
    MeetingPump pump(std::move(writer), shared, clock, {});
    // Every append failed: the count reaches the journal.
    pump.take(PumpRig::chunk(480, 0.1f, 0.1f, 48000, 0, true));
    pump.take(PumpRig::chunk(480, 0.1f, 0.1f));
    std::thread finishing([&] { pump.finish(); });
    ASSERT_TRUE(clock.wait_for_pending(10s, 10s));
    clock.advance(9999ms);
    EXPECT_EQ(log.count("did not finish"), 0u);
    clock.advance(1ms);
    finishing.join();
    EXPECT_EQ(log.count("[tolva/meeting] the writer did not finish within 10 s"), 1u);
    EXPECT_EQ(shared.journal->journal.aac_dropped, 2u);
    release->store(true);
    EXPECT_TRUE(dedicated_threads().join_all(10s));
}

} // namespace
} // namespace tolva
