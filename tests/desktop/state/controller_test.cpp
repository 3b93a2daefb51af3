// The Controller: activities, the publication rule, the microphone slot, clocks and settings copies.
#include <barrier>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "state/publication.h"
#include "state/settings.h"

namespace tolva {
namespace {

// Checks the Controller through a fixture that records what the app sends out: state events, tray
// images and island calls. The tests change state with `publish`, which applies an edit to the
// snapshot and emits the result, then compare the recorded events with `current_snapshot`. Hooks
// on the app stand in for opening a microphone and draining the outbox, so a test can count calls
// or hold one open. The settings tests depend on order: set the clock, save the settings, apply
// them, then read the snapshot.
TEST(Activity, PhasesMapToTheirHolder) {
    struct Case {
        Phase phase;
        Activity plain;
        Activity with_jam;
    };
    // An active Jam changes the holder only in Countdown, Starting, Recording and Finishing.
    // Failed counts as free, just like Idle, even with the Jam flag set.
    const Case cases[] = {
        {Phase::Idle, Activity::None, Activity::None},
        {Phase::Asking, Activity::Asking, Activity::Asking},
        {Phase::Countdown, Activity::Recording, Activity::Jam},
        {Phase::Starting, Activity::Recording, Activity::Jam},
        {Phase::Recording, Activity::Recording, Activity::Jam},
        {Phase::Finishing, Activity::Recording, Activity::Jam},
        {Phase::Failed, Activity::None, Activity::None},
        {Phase::Dictating, Activity::Dictating, Activity::Dictating},
        {Phase::Transcribing, Activity::Dictating, Activity::Dictating},
        {Phase::MeetingStarting, Activity::Meeting, Activity::Meeting},
        {Phase::MeetingRecording, Activity::Meeting, Activity::Meeting},
        {Phase::MeetingFinishing, Activity::Meeting, Activity::Meeting},
    };
    test::AppFixture f;
    for (const auto &c : cases) {
        EXPECT_EQ(activity_of(c.phase, false), c.plain) << phase_text(c.phase);
        EXPECT_EQ(activity_of(c.phase, true), c.with_jam) << phase_text(c.phase);
        // The phase and the Jam flag are set in one edit, so `activity()` must agree with the
        // `with_jam` column in each row, including those where the flag makes no difference.
        f.ctl->publish([&](Snapshot &s) {
            s.phase = c.phase;
            s.jam.active = true;
        });
        EXPECT_EQ(f.ctl->activity(), c.with_jam);
        EXPECT_EQ(f.ctl->phase(), c.phase);
    }
}

TEST(Activity, RefusalSentences) {
    EXPECT_EQ(refusal_sentence(Activity::Meeting), "Finish recording the meeting first");
    EXPECT_EQ(refusal_sentence(Activity::Jam), "Finish the Jam first");
    EXPECT_EQ(refusal_sentence(Activity::Dictating), "Finish dictating first");
    EXPECT_EQ(refusal_sentence(Activity::Recording), "Finish the recording first");
    // None gives no sentence, so a caller can use the result itself as the test for a refusal.
    EXPECT_FALSE(refusal_sentence(Activity::None));
    EXPECT_EQ(kSignOutRefusal, "Finishing sign out first");
}

TEST(Publication, EveryEditIsEmittedOnceWithItsOwnCopy) {
    test::AppFixture f;
    // 6 threads with 200 edits each make 1200 publications, so the counts must run from 1 to 1200.
    constexpr int kThreads = 6, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // The increment has to happen inside the edit. Reading the count first and publishing
            // it afterwards would let two threads write the same number.
            for (int i = 0; i < kEach; ++i) f.ctl->publish([](Snapshot &s) { s.meeting.owed += 1; });
        });
    for (auto &t : threads) t.join();
    auto states = f.states();
    ASSERT_EQ(states.size(), std::size_t(kThreads * kEach));
    // Each publication carries the state right after its own edit: every count appears exactly once.
    std::set<int> seen;
    for (const auto &s : states) seen.insert(s["meeting"]["owed"].get<int>());
    // 1200 distinct values with 1200 as the largest leave no room for a lost or repeated count.
    // The order in which the events arrive is not checked.
    EXPECT_EQ(seen.size(), std::size_t(kThreads * kEach));
    EXPECT_EQ(*seen.rbegin(), kThreads * kEach);
    EXPECT_EQ(f.ctl->current_snapshot().meeting.owed, std::uint32_t(kThreads * kEach));
}

TEST(Publication, OnlyPublishEmitsState) {
    test::AppFixture f;
    // Reading never emits; an edit that reports no change emits nothing.
    (void)f.ctl->current_snapshot();
    (void)f.ctl->phase();
    (void)f.ctl->activity();
    (void)f.ctl->read([](const Snapshot &s) { return s.server; });
    // An edit that returns a bool decides for itself whether it is published: false gives an empty
    // result and no event.
    EXPECT_FALSE(f.ctl->publish([](Snapshot &) { return false; }));
    EXPECT_EQ(f.shell.count(kStateEvent), 0u);
    auto copy = f.ctl->publish([](Snapshot &s) {
        s.notice = "hi";
        return true;
    });
    ASSERT_TRUE(copy);
    ASSERT_EQ(f.shell.count(kStateEvent), 1u);
    // The returned copy is the very state that was emitted, so a caller can go on with it without
    // reading the snapshot again.
    EXPECT_EQ(f.shell.payloads(kStateEvent)[0], serialize_snapshot(*copy));
}

TEST(Publication, FailedEmitKeepsTheEdit) {
    test::AppFixture f;
    f.shell.emit_fails = true;
    f.ctl->publish([](Snapshot &s) { s.notice = "kept"; });
    // The edit is stored whether or not the shell accepts the event; a failed emit does not roll
    // it back.
    EXPECT_EQ(f.ctl->current_snapshot().notice, "kept");
    f.shell.emit_fails = false;
    // An edit without a return value counts as a change even when it touches nothing, so this one
    // sends the state that the failed emit did not deliver.
    f.ctl->publish([](Snapshot &) {});
    EXPECT_EQ(f.states().back()["notice"], "kept");
}

TEST(Publication, PhaseChangeAloneMovesTrayAndIsland) {
    test::AppFixture f;
    // A notice set by a bare `publish` moves neither tray nor island; the island follows notices
    // through `show_notice` and `clear_notice`.
    f.ctl->publish([](Snapshot &s) { s.notice = "no phase change"; });
    EXPECT_TRUE(f.shell.tray_images().empty());
    EXPECT_TRUE(f.surfaces.calls.empty());
    f.ctl->publish([](Snapshot &s) { s.phase = Phase::Dictating; });
    EXPECT_EQ(f.shell.tray_images(), std::vector{platform::TrayImage::Busy});
    EXPECT_FALSE(f.surfaces.calls.empty());
}

// Counts its own destruction, which shows when the last owner of a stream lets go of it. The
// counter is held by reference and must outlive the fake.
struct FakeMic : MicCapture {
    explicit FakeMic(int &closed) : closed(closed) {}
    ~FakeMic() override { ++closed; }
    int &closed;
};

TEST(MicrophoneSlot, OpensOnceAndIsKeptDuringARecording) {
    test::AppFixture f;
    int opened = 0, closed = 0;
    f.app->hooks.open_selected_microphone = [&](Controller &) -> std::expected<MicStream, std::string> {
        ++opened;
        MicStream stream;
        stream.capture = std::make_unique<FakeMic>(closed);
        stream.sample_rate = 48000;
        return stream;
    };
    EXPECT_EQ(f.ctl->ensure_microphone(), 48000u);
    // The second call finds the slot filled and returns the stored rate; the hook does not run
    // again.
    EXPECT_EQ(f.ctl->ensure_microphone(), 48000u);
    EXPECT_EQ(opened, 1);

    // In these three phases the recording still needs the stream, so `take_microphone` gives
    // nothing and `release_microphone` leaves the slot as it is. `closed` stays 0 throughout.
    for (Phase p : {Phase::Countdown, Phase::Starting, Phase::Recording}) {
        f.ctl->publish([&](Snapshot &s) { s.phase = p; });
        EXPECT_FALSE(f.ctl->take_microphone()) << phase_text(p);
        f.ctl->release_microphone();
        EXPECT_EQ(closed, 0) << phase_text(p);
    }
    f.ctl->publish([](Snapshot &s) { s.phase = Phase::Finishing; });
    // From Finishing on, taking moves ownership out of the slot. Resetting `taken` therefore
    // destroys the capture and `closed` goes from 0 to 1.
    auto taken = f.ctl->take_microphone();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->sample_rate, 48000u);
    taken.reset();
    EXPECT_EQ(closed, 1);
    // The slot is empty after the take, so a callback has to expect a null pointer.
    f.ctl->with_microphone([](MicStream *m) { EXPECT_EQ(m, nullptr); });
}

TEST(MicrophoneSlot, OpenFailureLeavesTheSlotEmptyForARetry) {
    test::AppFixture f;
    int attempts = 0;
    f.app->hooks.open_selected_microphone = [&](Controller &) -> std::expected<MicStream, std::string> {
        // Only the first attempt fails. Its error text comes back unchanged and is not remembered,
        // so the next call runs the hook again and returns 16000.
        if (++attempts == 1) return std::unexpected(std::string("The microphone could not be opened"));
        MicStream stream;
        stream.sample_rate = 16000;
        return stream;
    };
    EXPECT_EQ(f.ctl->ensure_microphone(), std::unexpected(std::string("The microphone could not be opened")));
    EXPECT_EQ(f.ctl->ensure_microphone(), 16000u);
    EXPECT_EQ(attempts, 2);
}

TEST(MicrophoneSlot, SinkIsReplacedAndDetached) {
    MicRoute route;
    MicSink sink;
    sink.clock = std::make_shared<RecordingClock>();
    set_mic_sink(route, sink);
    EXPECT_TRUE(route.sink);
    std::weak_ptr<RecordingClock> held = sink.clock;
    // The test's own reference has to go first; otherwise the clock would stay alive after the
    // detach and `expired()` would say nothing about the route.
    sink.clock.reset();
    set_mic_sink(route, std::nullopt);
    EXPECT_FALSE(route.sink);
    EXPECT_TRUE(held.expired());
}

TEST(RecordingClockTest, PausesFreezeAndTotalsSubtract) {
    // The fake time starts at 10'000, the same as `started_ms`, so the recording clock begins at
    // 0.
    platform::FakeClock time(0, 10'000);
    RecordingClock clock;
    clock.started_ms = 10'000;
    time.advance(std::chrono::milliseconds(5'000));
    EXPECT_EQ(recording_clock_ms(clock, time), 5'000u);
    // The pause point is in recording time, not wall time: 5'000, although the fake time stands at
    // 15'000.
    clock.paused_at_ms = 5'000;
    time.advance(std::chrono::milliseconds(3'000));
    EXPECT_EQ(recording_clock_ms(clock, time), 5'000u); // constant while paused
    clock.paused_at_ms.reset();
    // Resuming means clearing the pause point and adding the length of the pause to the total:
    // 19'000 - 10'000 - 3'000 = 6'000.
    clock.paused_total_ms = 3'000;
    time.advance(std::chrono::milliseconds(1'000));
    EXPECT_EQ(recording_clock_ms(clock, time), 6'000u);
    // The total now exceeds the 9'000 ms elapsed. The result stops at 0 instead of wrapping around
    // as an unsigned number.
    clock.paused_total_ms = 60'000;
    EXPECT_EQ(recording_clock_ms(clock, time), 0u);
}

TEST(OutboxDrain, TwoRequestsStartOneDrain) {
    test::AppFixture f;
    std::atomic<int> drains{0};
    // Keeps the first drain running while the next two requests arrive, so they really meet a
    // drain in progress.
    std::latch release(1);
    f.app->hooks.run_outbox_drain = [&](const std::shared_ptr<Controller> &) {
        ++drains;
        release.wait();
    };
    ensure_outbox_drain(f.ctl);
    ensure_outbox_drain(f.ctl);
    wake_outbox(f.ctl);
    // Must come before `wait_idle`, which would otherwise wait for a drain that is itself waiting
    // on the latch.
    release.count_down();
    f.tasks->wait_idle();
    EXPECT_EQ(drains.load(), 1);
    EXPECT_FALSE(f.ctl->outbox_running.load());
    // With `outbox_running` cleared, a new request starts a second drain. The latch is already at
    // zero, so this one does not block.
    ensure_outbox_drain(f.ctl);
    f.tasks->wait_idle();
    EXPECT_EQ(drains.load(), 2);
}

TEST(ResetRecordingState, ClearsPerRecordingFieldsOnly) {
    Snapshot s;
    s.countdown = 1;
    s.started_at = 1;
    s.paused = true;
    s.paused_at = 2;
    s.recording_id = "x";
    s.url = "u";
    s.copied = true;
    s.live_notes = {{"a", "b"}};
    s.error = "e";
    s.request = PendingRequest{"r", "b"};
    s.cap_ms = 99;
    s.notice = "stays";
    reset_recording_state(s);
    // Comparing with a whole default Snapshot checks all fields at once; `cap_ms` and `notice` are
    // the two that must survive the reset.
    Snapshot expected;
    expected.cap_ms = 99;
    expected.notice = "stays";
    EXPECT_EQ(s, expected);

    JamView jam;
    jam.active = true;
    jam.window = "w";
    jam.speaker = "assistant";
    jam.line = "l";
    jam.turns = {{1, "user", "t", {}}};
    jam.enabled = true;
    reset_jam_view(jam);
    JamView jam_expected;
    // `enabled` is a setting and not part of one Jam, so it outlives the reset.
    jam_expected.enabled = true;
    EXPECT_EQ(jam, jam_expected);
}

TEST(SettingsIntoState, MeetingViewFollowsTheSettings) {
    struct Case {
        const char *name;
        std::function<void(Settings &)> set;
        std::function<void(const MeetingView &)> check;
    };
    const std::uint64_t now = 1'700'000'000'000ULL;
    // A capability counts only for the current origin and for less than 86'400'000 ms: 10 ms old
    // is used, exactly 24 hours is not. Otherwise `supported` stays empty, meaning unknown, which
    // differs from false.
    const Case cases[] = {
        {"defaults",
         [](Settings &) {},
         [](const MeetingView &m) {
             EXPECT_FALSE(m.enabled);
             EXPECT_EQ(m.keep_days, 0u);
             EXPECT_TRUE(m.live_text);
             EXPECT_FALSE(m.ask_calls); // off while meetings are off
             EXPECT_FALSE(m.supported.has_value());
         }},
        {"keep days capped",
         [](Settings &s) {
             s.meetings_enabled = true;
             s.meetings_keep_days = 45;
             s.meetings_live_text = false;
         },
         [](const MeetingView &m) {
             EXPECT_TRUE(m.enabled);
             EXPECT_EQ(m.keep_days, 30u);
             EXPECT_FALSE(m.live_text);
             EXPECT_TRUE(m.ask_calls);
         }},
        {"fresh capability",
         [&](Settings &s) { s.meetings_capability = MeetingsCapability{"https://tolva.test", true, now - 10}; },
         [](const MeetingView &m) { EXPECT_EQ(m.supported, true); }},
        {"stale capability",
         [&](Settings &s) { s.meetings_capability = MeetingsCapability{"https://tolva.test", true, now - 86'400'000}; },
         [](const MeetingView &m) { EXPECT_FALSE(m.supported.has_value()); }},
        {"other origin",
         [&](Settings &s) { s.meetings_capability = MeetingsCapability{"https://other.test", false, now}; },
         [](const MeetingView &m) { EXPECT_FALSE(m.supported.has_value()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::AppFixture f;
        f.clock.set_unix_ms(now);
        int pushed = 0;
        f.app->hooks.apply_call_settings = [&] { ++pushed; };
        Settings settings;
        c.set(settings);
        // `apply_settings_to_state` gets only the controller and works from the saved settings, so
        // saving has to come first.
        save_settings(settings, *f.app);
        apply_settings_to_state(*f.ctl);
        auto snap = f.ctl->current_snapshot();
        c.check(snap.meeting);
        EXPECT_EQ(snap.meeting.folder, (*f.app->paths().data_dir / "meetings").string());
        EXPECT_EQ(pushed, 1);
        // Several fields change but go out in one state event, and saving alone emits none.
        EXPECT_EQ(f.shell.count(kStateEvent), 1u);
    }
}

TEST(SettingsIntoState, JamSettingsChangeOnlyTheJamSwitchAndSupport) {
    test::AppFixture f;
    const std::uint64_t now = 1'700'000'000'000ULL;
    f.clock.set_unix_ms(now);
    Settings settings;
    settings.jam_enabled = true;
    settings.jam_capability = MeetingsCapability{"https://tolva.test", true, now - 86'399'999};
    // Saved but not expected in the snapshot: applying the Jam settings must leave the meeting
    // view alone.
    settings.meetings_enabled = true;
    save_settings(settings, *f.app);
    Snapshot before = f.ctl->current_snapshot();
    apply_jam_settings(*f.ctl);
    Snapshot after = f.ctl->current_snapshot();
    EXPECT_TRUE(after.jam.enabled);
    EXPECT_EQ(after.jam.supported, true);
    // Putting the two Jam fields back lets one comparison prove that nothing else moved.
    after.jam.enabled = before.jam.enabled;
    after.jam.supported = before.jam.supported;
    EXPECT_EQ(after, before);

    // One millisecond more makes the capability 86'400'000 ms old, and applying again turns
    // support back to unknown.
    f.clock.set_unix_ms(now + 1);
    apply_jam_settings(*f.ctl);
    EXPECT_FALSE(f.ctl->current_snapshot().jam.supported.has_value());
}

TEST(SettingsIntoState, RememberedMeetingsCapabilityIsSavedForTheCurrentOrigin) {
    test::AppFixture f;
    f.clock.set_unix_ms(1234);
    remember_meetings_capability(*f.ctl, false);
    // The answer is stored with the origin and the time of the check, which later decide whether
    // it still counts. False is kept as a real answer.
    EXPECT_EQ(settings_deserialize(*f.app).meetings_capability, (MeetingsCapability{"https://tolva.test", false, 1234}));
    EXPECT_EQ(f.ctl->current_snapshot().meeting.supported, false);
}

} // namespace
} // namespace tolva
