// The tap thread with the fake capture and a fake clock: rebuilds on request, failures reported once,
// retries every 2 s, sleep and wake, the device notes, and the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/task_runtime.h"
#include "captured_log.h"
#include "base/log_targets.h"
#include "meeting/meeting_tap.h"
#include "platform/fakes/fake_clock.h"
#include "platform/fakes/fake_meeting_tap.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using Kind = TapEvent::Kind;

struct TapRig {
    platform::FakeClock clock;
    platform::FakeMeetingTap backend;
    MeetingAudioStatus status;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> rebuild = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<TapEvent> events;
    std::pair<Sender<TapChunk>, Receiver<TapChunk>> queue = make_channel<TapChunk>(1);
    std::unique_ptr<platform::DeviceEventWatch> watch;
    std::thread thread;

    TapEventSink sink() {
        return [this](const TapEvent &event) {
            note_tap_event(status, clock, event);
            std::lock_guard lock(mutex);
            events.push_back(event);
            changed.notify_all();
        };
    }
    void start() {
        backend.set_device("Desk Mic", 48000);
        auto device = start_meeting_tap(backend, queue.first, std::nullopt);
        ASSERT_TRUE(device);
        watch = backend.watch([this](const platform::DeviceEvent &e) { on_device_event(e, *rebuild, sink()); });
        thread = std::thread([this, input = TapThreadInput{&backend, &clock, std::move(*device), queue.first,
                                                           std::nullopt, stop, rebuild, dropped, sink()}]() mutable {
            run_tap_thread(std::move(input));
            done.store(true);
        });
    }
    std::atomic<bool> done{false};
    ~TapRig() {
        stop->store(true);
        // Whatever wait the thread is in ends, and the next one it starts too, until it has left.
        while (thread.joinable() && !done.load()) {
            clock.wait_for_sleepers(1, 20ms);
            clock.advance(300ms);
        }
        if (thread.joinable()) thread.join();
    }
    // Waits for the thread's next wait of `length`, then lets it pass.
    void pass(std::chrono::milliseconds length) {
        ASSERT_TRUE(clock.wait_for_new_wait(length, 10s)) << length.count();
        clock.advance(length);
    }
    bool wait_events(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return events.size() >= n; });
    }
    std::string note() {
        std::lock_guard lock(status.mutex);
        return status.device_note ? status.device_note->text : "";
    }
    std::vector<TapEvent> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
};

TEST(TapThread, FailuresAreReportedOnceAndALaterSuccessRebuilds) {
    test::CapturedLog log({std::string(kMeetingTarget)});
    TapRig rig;
    rig.start();
    ASSERT_EQ(rig.backend.opens(), 1);

    rig.backend.set_failure("connect failed: Connection refused");
    rig.backend.raise({platform::DeviceEvent::Kind::InputChanged, "USB Mic"});
    ASSERT_TRUE(rig.wait_events(1));
    EXPECT_EQ(rig.note(), "Microphone: USB Mic");
    rig.pass(250ms);
    rig.pass(300ms);
    ASSERT_TRUE(rig.wait_events(2));
    EXPECT_EQ(rig.note(), "The audio device is unavailable. Trying again");
    EXPECT_EQ(rig.backend.live_devices(), 0);

    // The retry waits 2 s from the start of the failed attempt: seven more 250 ms steps.
    for (int i = 0; i < 7; ++i) rig.pass(250ms);
    rig.pass(300ms);
    ASSERT_TRUE(log.wait_for("[tolva/meeting] rebuild failed: connect failed: Connection refused", 2));
    EXPECT_EQ(rig.backend.opens(), 3);

    rig.backend.set_failure(std::nullopt);
    rig.backend.set_device("USB Mic", 44100);
    for (int i = 0; i < 7; ++i) rig.pass(250ms);
    rig.pass(300ms);
    ASSERT_TRUE(rig.wait_events(3));
    EXPECT_EQ(rig.seen(), (std::vector<TapEvent>{{Kind::InputChanged, "USB Mic"},
                                                 {Kind::RebuildFailed, "connect failed: Connection refused"},
                                                 {Kind::Rebuilt, "USB Mic"}}));
    EXPECT_EQ(rig.note(), "Recording continues on USB Mic");
    EXPECT_EQ(log.count("[tolva/meeting] the audio device could not be rebuilt: connect failed: Connection refused"), 1u);
    EXPECT_EQ(log.count("[tolva/meeting] RebuildFailed(\"connect failed: Connection refused\")"), 1u);
    EXPECT_EQ(rig.backend.live_devices(), 1);
    EXPECT_EQ(rig.backend.opens(), 4);
}

TEST(TapThread, SleepOnlyReportsWakeRebuildsAndTheStopReleasesTheDevice) {
    TapRig rig;
    rig.start();
    rig.backend.raise({platform::DeviceEvent::Kind::Sleep, {}});
    ASSERT_TRUE(rig.wait_events(1));
    EXPECT_EQ(rig.note(), "The computer went to sleep");
    for (int i = 0; i < 10; ++i) rig.pass(250ms);
    EXPECT_EQ(rig.backend.opens(), 1);

    // Raised while the thread waits again, the wake is seen at the end of that wait.
    ASSERT_TRUE(rig.clock.wait_for_new_wait(250ms, 10s));
    rig.backend.raise({platform::DeviceEvent::Kind::Wake, {}});
    ASSERT_TRUE(rig.wait_events(1));
    EXPECT_EQ(rig.seen().back(), (TapEvent{Kind::Wake, {}}));
    rig.pass(250ms);
    rig.pass(300ms);
    ASSERT_TRUE(rig.wait_events(3));
    EXPECT_EQ(rig.seen().back(), (TapEvent{Kind::Rebuilt, "Desk Mic"}));
    EXPECT_EQ(rig.backend.opens(), 2);

    // The device's dropped chunks reach the total when the stop releases it.
    const float samples[4] = {0.1f, 0.1f, 0.1f, 0.1f};
    const platform::TapBuffer buffer{1, samples, sizeof samples};
    ASSERT_TRUE(rig.backend.deliver(std::span(&buffer, 1), {true, 0}));
    ASSERT_TRUE(rig.backend.deliver(std::span(&buffer, 1), {true, 4})); // the queue holds one chunk
    ASSERT_TRUE(rig.backend.deliver(std::span(&buffer, 1), {true, 8}));
    // Set while the thread waits, the stop is seen at the end of that wait.
    ASSERT_TRUE(rig.clock.wait_for_new_wait(250ms, 10s));
    rig.stop->store(true);
    rig.clock.advance(250ms);
    rig.thread.join();
    EXPECT_EQ(rig.backend.live_devices(), 0);
    EXPECT_EQ(rig.dropped->load(), 2u);
    EXPECT_EQ(rig.backend.opens(), 2);
}

TEST(TapThread, EventDebugForms) {
    EXPECT_EQ(tap_event_debug({Kind::InputChanged, "none"}), "InputChanged(\"none\")");
    EXPECT_EQ(tap_event_debug({Kind::OutputChanged, "?"}), "OutputChanged(\"?\")");
    EXPECT_EQ(tap_event_debug({Kind::Sleep, {}}), "Sleep");
    EXPECT_EQ(tap_event_debug({Kind::Wake, {}}), "Wake");
    EXPECT_EQ(tap_event_debug({Kind::RebuildFailed, "x"}), "RebuildFailed(\"x\")");
}

} // namespace
} // namespace tolva

#include "meeting/meeting_pump.h"

namespace tolva {
namespace {

// Counts the frames it is given and whether it was finished.
class CountingWriter final : public platform::SegmentWriter {
public:
    std::shared_ptr<std::atomic<std::size_t>> frames = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    bool append_video(const platform::Frame &, int64_t) override { return false; }
    bool append_audio(const float *, size_t count, int64_t) override {
        *frames += count / 2;
        return true;
    }
    void finish() override { finished->store(true); }
    bool failed() const override { return false; }
    std::string error() const override { return {}; }
};

struct StartRig {
    platform::FakeClock clock;
    platform::FakeMeetingTap backend;
    std::shared_ptr<MeetingAudioStatus> status = std::make_shared<MeetingAudioStatus>();
    std::shared_ptr<std::atomic<std::size_t>> frames;
    std::shared_ptr<std::atomic<bool>> finished;

    MeetingTap::Input input() {
        auto writer = std::make_unique<CountingWriter>();
        frames = writer->frames;
        finished = writer->finished;
        PumpShared shared{std::make_shared<SharedJournal>(), status, std::make_shared<std::atomic<std::uint64_t>>(0)};
        return {&backend, &clock, std::make_unique<MeetingPump>(std::move(writer), shared, clock, nullptr), status,
                std::nullopt};
    }
};

TEST(MeetingTapRun, CapturesUntilStoppedAndThePumpFinishesTheWriterLast) {
    StartRig rig;
    auto tap = MeetingTap::start(rig.input());
    ASSERT_TRUE(tap) << tap.error();
    std::vector<float> mic(480, 0.1f), system(960, 0.2f);
    const platform::TapBuffer buffers[2] = {{1, mic.data(), mic.size() * 4}, {2, system.data(), system.size() * 4}};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.backend.deliver(buffers, {true, 480.0 * i}));

    // A device event reaches the note through the running tap.
    rig.backend.raise({platform::DeviceEvent::Kind::OutputChanged, "Speakers"});
    {
        std::lock_guard lock(rig.status->mutex);
        ASSERT_TRUE(rig.status->device_note);
        EXPECT_EQ(rig.status->device_note->text, "Sound output: Speakers");
    }

    std::atomic<bool> stopped{false};
    std::thread stopping([&] {
        (*tap)->stop();
        stopped.store(true);
    });
    // The tap thread's waits (250 ms, and 300 ms in the rebuild the output change asked for) are on the
    // fake clock; only they are let pass, so the pump's bounded wait for the writer never runs out here.
    while (!stopped.load())
        for (auto length : {250ms, 300ms})
            if (rig.clock.wait_for_pending(length, 10ms)) rig.clock.advance(length);
    stopping.join();
    EXPECT_EQ(rig.backend.live_devices(), 0);
    EXPECT_TRUE(rig.finished->load());
    EXPECT_EQ(rig.frames->load(), 3u * 480);
    {
        std::lock_guard lock(rig.status->mutex);
        EXPECT_TRUE(rig.status->audio_flowing);
    }
    EXPECT_EQ((*tap)->dropped_chunks(), 0u);
}

TEST(MeetingTapRun, AFailedStartClosesTheWriter) {
    StartRig rig;
    rig.backend.set_failure("No microphone is connected.");
    auto tap = MeetingTap::start(rig.input());
    ASSERT_FALSE(tap);
    EXPECT_EQ(tap.error(), "No microphone is connected.");
    EXPECT_TRUE(rig.finished->load());
    EXPECT_EQ(rig.backend.live_devices(), 0);
}

// Lets the waits of a running tap thread pass until `done` holds (or 20 s of real time passed).
template <class Done> bool pass_tap_waits(platform::FakeClock &clock, Done done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        for (auto length : {250ms, 300ms})
            if (clock.wait_for_pending(length, 10ms)) clock.advance(length);
    }
    return true;
}

TEST(MeetingTapStart, AStartThatEndsInTimeIsTheCallersOwn) {
    StartRig rig;
    ThreadPool pool;
    auto task = TapStartTask::spawn(pool, rig.input());
    // The clock never moves: the answer comes because the start ended.
    auto result = task->wait(rig.clock, 5s);
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error();
    EXPECT_EQ(rig.backend.live_devices(), 1);
    std::thread stopping([&] { (**result)->stop(); });
    EXPECT_TRUE(pass_tap_waits(rig.clock, [&] { return rig.finished->load(); }));
    stopping.join();
}

// A build that fails by throwing, as when the system refuses a thread.
class ThrowingBackend final : public platform::MeetingTapBackend {
public:
    bool available() override { return true; }
    std::expected<std::unique_ptr<platform::MeetingCaptureDevice>, std::string>
    open(const std::optional<std::string> &) override {
        throw std::runtime_error("Resource temporarily unavailable");
    }
    std::unique_ptr<platform::DeviceEventWatch> watch(std::function<void(const platform::DeviceEvent &)>) override {
        return nullptr;
    }
};

TEST(MeetingTapStart, AStartThatThrowsGivesItsTextAsTheError) {
    StartRig rig;
    ThrowingBackend backend;
    ThreadPool pool;
    auto input = rig.input();
    input.backend = &backend;
    auto result = TapStartTask::spawn(pool, std::move(input))->wait(rig.clock, 5s);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "Resource temporarily unavailable");
}

TEST(MeetingTapStart, AStartTheCallerGaveUpOnIsReapedWhenItEnds) {
    struct Case {
        std::optional<std::string> failure;
        bool reaped;
    };
    for (const Case &c : {Case{std::nullopt, true}, Case{"No microphone is connected.", false}}) {
        SCOPED_TRACE(c.failure.value_or("a start that succeeds"));
        test::CapturedLog log({std::string(kMeetingTarget)});
        StartRig rig;
        ThreadPool pool;
        rig.backend.set_failure(c.failure);
        rig.backend.hold_opens(true);
        // Released before the pool waits for its tasks, also when a check ends the case early.
        struct Release {
            platform::FakeMeetingTap &backend;
            ~Release() { backend.hold_opens(false); }
        } release{rig.backend};
        auto task = TapStartTask::spawn(pool, rig.input());
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (rig.backend.opens() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_EQ(rig.backend.opens(), 1) << "the start reaches the build, which waits";

        std::optional<TapStartTask::Result> waited;
        std::thread caller([&] { waited = task->wait(rig.clock, 5s); });
        ASSERT_TRUE(rig.clock.advance_pending(5s));
        caller.join();
        EXPECT_FALSE(waited) << "the caller gives up while the build still waits";
        reap_late_tap(task);

        rig.backend.hold_opens(false);
        // Either way the writer is closed in the end: by the reaped stop, or by the failed start.
        EXPECT_TRUE(pass_tap_waits(rig.clock, [&] { return rig.finished->load(); }));
        pool.wait_idle();
        EXPECT_EQ(rig.backend.live_devices(), 0);
        EXPECT_EQ(log.count("[tolva/meeting] reaping late MeetingTap after cancel/timeout"), c.reaped ? 1u : 0u);
    }
}

} // namespace
} // namespace tolva
