// Reopening the microphone after a loss during a recording: the scripted device goes away, the
// recording's sink moves onto a reopened microphone and its chunks continue after a gap.
#include "recording/microphone.h"
#include "recording/recording.h"

#include "captured_log.h"
#include "eventually.h"
#include "platform/fakes/fake_audio_input.h"
#include "platform/fakes/fake_clock.h"
#include "platform/fakes/fake_shell.h"
#include "base/task_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tolva {
namespace {

using namespace std::chrono_literals;

// Consumer threads of microphone streams still running in this process.
int audio_consumers() {
    int count = 0;
    std::error_code ec;
    // An unreadable directory sets ec and yields an empty range, so the count is then 0. A thread
    // that ends between the listing and the read leaves name empty and is not counted.
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Linux keeps at most 15 characters of a thread's name and this one has exactly 15; a
        // longer name would be cut and the comparison would miss it.
        if (name == "recording-audio") ++count;
    }
    return count;
}

using test::eventually;

// Runs a Controller on a fake shell, clock and device. The sink's callback adds to times_ while
// the test thread reads it, so both go through mutex_.
class MicrophoneReopenTest : public ::testing::Test {
protected:
    void SetUp() override {
        input_->devices = {{"mic1", std::string("Desk Mic")}};
        input_->default_id = "mic1";
        // At 16 kHz mono, 480 samples make one 30 ms chunk, which is the unit the tests count in.
        input_->configs["mic1"] = platform::InputConfig{16000, 1, platform::SampleFormat::F32};
        app_ = std::make_unique<App>(shell_, clock_, *tasks_, AppPaths{});
        ctl_ = Controller::create(*app_);
        app_->manage(ctl_);
        install_microphone(*app_, input_);
        recording_clock_->started_ms = clock_.monotonic_ms();
    }

    void TearDown() override {
        // Reopen waits still asleep on the fake clock are let go, so the tasks end before the app.
        std::atomic<bool> idle{false};
        // One advance is not enough: a retrying reopen goes back to sleep after it wakes, so the
        // clock keeps moving until the streams are closed.
        std::thread release([&] {
            while (!idle.load()) {
                clock_.advance(1h);
                std::this_thread::sleep_for(1ms);
            }
        });
        // Waiting for the tasks first keeps a reopen still under way from bringing in a new stream
        // after the release below.
        tasks_->wait_idle();
        ctl_->release_microphone();
        (void)ctl_->swap_microphone(std::nullopt);
        EXPECT_TRUE(eventually([&] { return input_->open_streams() == 0; }));
        idle.store(true);
        release.join();
        // Pool threads started from a consumer thread carry its name: they go first.
        tasks_.reset();
        // The consumers use the clock and the sinks: they must be gone before those are.
        EXPECT_TRUE(eventually([&] { return audio_consumers() == 0; }));
    }

    // A running recording with the microphone open and the recording's sink on it.
    std::shared_ptr<ActiveRecording> start_recording() {
        auto rate = ctl_->ensure_microphone();
        // An ASSERT would not compile here because it returns void; in the lambda below it leaves
        // just the lambda.
        EXPECT_TRUE(rate.has_value());
        auto rec = std::make_shared<ActiveRecording>();
        rec->clock = recording_clock_;
        // The recording and the sink share one clock and one gap list, so the sink on a reopened
        // stream continues the same timeline and the test can read its gaps from gaps_.
        rec->audio_gaps = gaps_;
        ctl_->set_recording(rec);
        ctl_->with_microphone([&](MicStream *mic) {
            ASSERT_NE(mic, nullptr);
            set_mic_sink(*mic->route, sink());
        });
        return rec;
    }

    MicSink sink() {
        MicSink sink;
        sink.relay_target = [this](std::span<const std::int16_t>, std::uint64_t at_ms) {
            std::lock_guard lock(mutex_);
            times_.push_back(at_ms);
        };
        sink.clock = recording_clock_;
        sink.audio_gaps = gaps_;
        return sink;
    }

    std::vector<std::uint64_t> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

    // The device fails; the consumer reports the loss and the reopening closes the stream.
    void lose_microphone() {
        ASSERT_TRUE(input_->fail("device unplugged"));
        ASSERT_TRUE(log_.wait_for("[tolva/audio] the microphone went away; looking for another"));
        // The log line comes before the reopening goes to sleep. Waiting for the pending sleep
        // makes sure that a later advance of the clock meets a wait that has already begun.
        ASSERT_TRUE(clock_.wait_for_pending(kReopenFirstWait));
        EXPECT_EQ(input_->open_streams(), 0);
    }

    test::CapturedLog log_{{"tolva_app_lib::audio", "tolva_app_lib::session"}};
    platform::FakeShell shell_;
    platform::FakeClock clock_;
    // Held by pointer so that TearDown can end the pool's threads while the other members still
    // exist.
    std::unique_ptr<ThreadPool> tasks_ = std::make_unique<ThreadPool>();
    std::unique_ptr<App> app_;
    std::shared_ptr<Controller> ctl_;
    std::shared_ptr<platform::FakeAudioInput> input_ = std::make_shared<platform::FakeAudioInput>();
    std::shared_ptr<RecordingClock> recording_clock_ = std::make_shared<RecordingClock>();
    std::shared_ptr<AudioGaps> gaps_ = std::make_shared<AudioGaps>();
    std::mutex mutex_;
    std::vector<std::uint64_t> times_;
};

TEST_F(MicrophoneReopenTest, LossReopensAndChunksResumeAfterAGap) {
    start_recording();
    // 960 samples are 60 ms, so two chunks, at 0 and 30 ms.
    ASSERT_TRUE(input_->push(std::vector<float>(960, 0.2f)));
    ASSERT_TRUE(eventually([&] { return times().size() == 2; }));

    clock_.advance(1000ms);
    lose_microphone();
    clock_.advance(kReopenFirstWait);
    ASSERT_TRUE(log_.wait_for("[tolva/audio] recording continues on another microphone"));
    EXPECT_EQ(input_->streams_built(), 2);
    EXPECT_EQ(input_->open_streams(), 1);

    ASSERT_TRUE(input_->push(std::vector<float>(480, 0.2f)));
    ASSERT_TRUE(eventually([&] { return times().size() == 3; }));
    // The third chunk starts at the 1000 ms advanced before the loss plus kReopenFirstWait. The
    // literal 1600 depends on that constant and must change with it.
    EXPECT_EQ(times(), (std::vector<std::uint64_t>{0, 30, 1600}));
    {
        std::lock_guard lock(gaps_->lock);
        // The gap begins where the second chunk ended, 30 + 30 = 60 ms, and ends at the first
        // chunk of the new stream.
        EXPECT_EQ(gaps_->gaps, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{60, 1600}}));
    }
    EXPECT_EQ(log_.count("[tolva/audio] narration gap 60..1600 ms while the microphone changed"), 1u);
    // The reopened stream is the Controller's microphone now.
    bool has_sink = false;
    ctl_->with_microphone([&](MicStream *mic) {
        ASSERT_NE(mic, nullptr);
        std::lock_guard lock(mic->route->lock);
        has_sink = mic->route->sink.has_value();
    });
    EXPECT_TRUE(has_sink);
}

TEST_F(MicrophoneReopenTest, FailedReopensAreRetriedEveryTwoSeconds) {
    start_recording();
    lose_microphone();
    // Set after the first stream was opened, so just the reopenings fail.
    input_->build_error = "device busy";
    clock_.advance(kReopenFirstWait);
    ASSERT_TRUE(log_.wait_for("[tolva/audio] no microphone yet: The microphone could not be opened (device busy)."));
    // A failed attempt is followed by two sleeps, the retry wait and then the first wait again, so
    // the test has to let both pass before the next attempt.
    ASSERT_TRUE(clock_.advance_pending(kReopenRetryWait));
    ASSERT_TRUE(clock_.advance_pending(kReopenFirstWait));
    ASSERT_TRUE(log_.wait_for("no microphone yet", 2));
    // Cleared while the reopening is still asleep, so the third attempt is the one that succeeds
    // and the failure count stays at two.
    input_->build_error.reset();
    ASSERT_TRUE(clock_.advance_pending(kReopenRetryWait));
    ASSERT_TRUE(clock_.advance_pending(kReopenFirstWait));
    ASSERT_TRUE(log_.wait_for("[tolva/audio] recording continues on another microphone"));
    EXPECT_EQ(log_.count("no microphone yet"), 2u);
    EXPECT_EQ(input_->open_streams(), 1);
}

TEST_F(MicrophoneReopenTest, NoReopenOnceTheRecordingIsFinishingOrGone) {
    // Both ways of ending are applied while the reopening sleeps, so it has to look at the
    // recording again after it wakes.
    for (bool finishing : {true, false}) {
        auto rec = start_recording();
        lose_microphone();
        if (finishing)
            rec->finishing.store(true);
        else
            ctl_->set_recording(nullptr);
        // Read anew in each round, because the count of built streams grows from one round to the
        // next.
        int built = input_->streams_built();
        clock_.advance(kReopenFirstWait);
        // Once the pool is idle the reopening has run to its end, so an unchanged count means that
        // it gave up and is not merely late.
        tasks_->wait_idle();
        EXPECT_EQ(input_->streams_built(), built) << finishing;
        EXPECT_EQ(input_->open_streams(), 0) << finishing;
        ctl_->with_microphone([&](MicStream *mic) { EXPECT_EQ(mic, nullptr) << finishing; });
        ctl_->set_recording(nullptr);
    }
    EXPECT_EQ(log_.count("recording continues"), 0u);
}

TEST_F(MicrophoneReopenTest, ALossWithoutASinkOnlyClosesTheStream) {
    ASSERT_TRUE(ctl_->ensure_microphone().has_value());
    ASSERT_TRUE(input_->fail("device unplugged"));
    // Without a sink the consumer acts on a stream error when the next block arrives, so a block
    // is pushed to bring that about.
    ASSERT_TRUE(input_->push(std::vector<float>(480)));
    ASSERT_TRUE(eventually([&] { return input_->open_streams() == 0; }));
    // A reopening wrongly started by the loss would run as a task; the counts below are read after
    // such a task would have finished.
    tasks_->wait_idle();
    EXPECT_EQ(input_->streams_built(), 1);
    EXPECT_EQ(log_.count("went away"), 0u);
    ctl_->with_microphone([&](MicStream *mic) { EXPECT_EQ(mic, nullptr); });
}

} // namespace
} // namespace tolva
