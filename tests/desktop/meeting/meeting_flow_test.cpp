// A meeting from the request to its end with fakes for the capture, the writer and the service, and
// the fake clock: the checks before the claim, the run's outcomes and what they leave behind, the wait
// for the capture, the status line, the stop rules, the announcement and marks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "eventually.h"
#include "meeting_rig.h"
#include "recording/recording.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MeetingRig;
using test::kMeetingId;

// The page the start publishes for kMeetingId, and the one expected to open after a user stop.
constexpr std::string_view kUrl = "https://tolva.test/r/MeetRec_0001";

// ---- before the claim ----

struct Refusal {
    std::string name;
    std::function<void(MeetingRig &)> arrange;
    // Unset when the refusal shows no notice; the notice time is then not checked.
    std::optional<std::string> notice;
    std::chrono::milliseconds notice_time{0};
    // The meeting's status line after the refusal. The busy phases leave it unset, because their
    // notice alone explains the refusal.
    std::optional<std::string> status;
    // Whether the refusal opens the popover, as the missing sign-in does.
    bool popover = false;
};

// Each case sets up one reason to refuse and then checks that the phase is unchanged, the service
// was not asked to create a recording and no folder was made.
TEST(MeetingStart, RefusalsBeforeTheClaimChangeNothingButWhatTheyShow) {
    const std::vector<Refusal> cases = {
        {"meetings switched off",
         [](MeetingRig &r) { update_settings(*r.f.app, [](Settings &s) { s.meetings_enabled = false; }); }},
        {"signing out", [](MeetingRig &r) { r.f.ctl->publish([](Snapshot &s) { s.sign_out.working = true; }); },
         "Finishing sign out first", 2s},
        {"a recording", [](MeetingRig &r) { r.f.ctl->publish([](Snapshot &s) { s.phase = Phase::Recording; }); },
         "Finish the recording first", 2s},
        {"a dictation", [](MeetingRig &r) { r.f.ctl->publish([](Snapshot &s) { s.phase = Phase::Dictating; }); },
         "Finish dictating first", 2s},
        // The cached capability comes before the capture check.
        {"a service without meetings",
         [](MeetingRig &r) {
             // Both reasons apply here, and the expected text names the service alone, which
             // proves the order of the checks.
             r.tap->set_available(false);
             r.f.ctl->publish([](Snapshot &s) { s.meeting.supported = false; });
         },
         "This server does not record meetings", 6s, "This server does not record meetings"},
        {"no capture", [](MeetingRig &r) { r.tap->set_available(false); }, "Meetings need PulseAudio with a default output", 6s,
         "Meetings need PulseAudio with a default output"},
        {"signed out on a service with accounts",
         [](MeetingRig &r) {
             // A missing token refuses the start only where the service has accounts, so the case
             // sets both.
             r.f.ctl->set_token(std::nullopt);
             r.f.ctl->publish([](Snapshot &s) { s.accounts_enabled = true; });
         },
         std::nullopt, 0ms, "Sign in to record meetings", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MeetingRig rig;
        bool popover = false;
        rig.f.app->hooks.show_popover = [&] { popover = true; };
        c.arrange(rig);
        // Read after arrange, since some cases set the phase themselves and the refusal must keep
        // that one.
        const Phase before = rig.state().phase;

        EXPECT_FALSE(rig.start());
        const Snapshot after = rig.state();
        EXPECT_EQ(after.phase, before);
        EXPECT_EQ(after.notice, c.notice);
        EXPECT_EQ(after.meeting.status, c.status);
        EXPECT_EQ(popover, c.popover);
        // The notice's lifetime shows as a pending wait of that length on the fake clock, so it
        // can be checked without letting the notice run out.
        if (c.notice) { EXPECT_TRUE(rig.f.clock.wait_for_pending(c.notice_time)); }
        EXPECT_EQ(rig.service->count("create"), 0u);
        EXPECT_TRUE(rig.folders().empty());
    }
}

TEST(MeetingStart, AClaimLostToACountdownNamesThePhase) {
    MeetingRig rig;
    // A recording's countdown begins while the flow waits for onboarding.
    rig.f.app->hooks.ensure_onboarded = [&](bool) {
        // By now the first checks have passed with an idle app, so only a second look at the
        // phase, at the claim itself, can catch the countdown.
        rig.f.ctl->publish([](Snapshot &s) { s.phase = Phase::Countdown; });
        return true;
    };
    EXPECT_FALSE(rig.start());
    // The loser must not reset the phase, or it would end the countdown that won.
    EXPECT_EQ(rig.state().phase, Phase::Countdown);
    EXPECT_EQ(rig.state().notice, "Finish the recording first");
    EXPECT_EQ(rig.log.count("start_meeting claim lost (phase=Countdown): Finish the recording first"), 1u);
    EXPECT_EQ(rig.service->count("create"), 0u);
}

// ---- the run ----

TEST(MeetingRun, AStartRecordsIntoItsFolderAndAUserStopHandsItToThePass) {
    MeetingRig rig;
    // A cap of 60'000 ms is the lowest the app takes from a service, so it shows up unchanged
    // below instead of the three-hour default.
    rig.service->creates = {test::created(kMeetingId, 60'000)};
    rig.f.ctl->publish([](Snapshot &s) { s.phase = Phase::Asking; }); // a record prompt gives way
    ASSERT_TRUE(rig.start());

    Snapshot s = rig.state();
    EXPECT_EQ(s.phase, Phase::MeetingRecording);
    EXPECT_EQ(s.url, kUrl);
    EXPECT_EQ(s.recording_id, kMeetingId);
    EXPECT_EQ(s.cap_ms, 60'000u);
    EXPECT_FALSE(s.meeting.offline);
    EXPECT_EQ(s.meeting.live, "off");
    const fs::path folder = rig.meetings / kMeetingId;
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Only the user may read, write or enter the folder that holds the recording.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    auto journal = read_journal(folder);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->state, MeetingState::Recording);
    EXPECT_EQ(journal->lease, "owner-1");
    EXPECT_EQ(journal->cap_ms, 60'000u);
    EXPECT_EQ(rig.log.count("recording MeetRec_0001 on https://tolva.test (cap 1 min, live text off, recording created)"), 1u);
    // The header part is kept and goes to the service at once.
    EXPECT_TRUE(test::eventually([&] { return rig.service->count("part MeetRec_0001 0") == 1; }));

    // The stop returns after the finish is complete, so the state, the journal and the opened page
    // are read below without waiting.
    user_stop_meeting(rig.f.ctl);
    s = rig.state();
    EXPECT_EQ(s.phase, Phase::Idle);
    EXPECT_FALSE(rig.meeting());
    journal = read_journal(folder);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->state, MeetingState::Empty) << "a header alone holds no audio";
    EXPECT_EQ(journal->reason, "user");
    // The page opens even though the journal ends as Empty: a user stop is what counts here, not
    // the amount of sound.
    EXPECT_EQ(rig.f.shell.opened(), std::vector<std::string>{std::string(kUrl)});
}

// A missing cap and one under a minute both fall back to three hours: 59'999 is not raised to
// 60'000 but becomes 10'800'000. One over six hours is cut to the limit, so 21'600'001 becomes
// 21'600'000.
TEST(MeetingRun, TheServiceCapIsKeptWithinAMinuteAndSixHours) {
    const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> cases = {
        {std::nullopt, 10'800'000}, {59'999, 10'800'000},       {60'000, 60'000},
        {21'600'000, 21'600'000},   {21'600'001, 21'600'000},
    };
    for (const auto &[sent, kept] : cases) EXPECT_EQ(meeting_cap_ms(sent), kept) << sent.value_or(0);
}

TEST(MeetingRun, WithoutTheServiceTheMeetingRecordsInAPendingFolder) {
    // No answer at all and a 503 count the same: the service may come back, so the meeting starts
    // without it.
    for (const auto &answer : {test::unreachable(), test::answered(503)}) {
        SCOPED_TRACE(answer.status);
        MeetingRig rig;
        rig.service->creates = {answer};
        ASSERT_TRUE(rig.start());
        const Snapshot s = rig.state();
        EXPECT_TRUE(s.meeting.offline);
        EXPECT_FALSE(s.url);
        EXPECT_FALSE(s.recording_id);
        ASSERT_EQ(rig.folders().size(), 1u);
        const std::string name = rig.folders()[0].filename().string();
        // The folder gets a made-up pending name in place of the service's id, and the run goes by
        // the same name.
        EXPECT_TRUE(is_pending_meeting_id(name)) << name;
        EXPECT_EQ(rig.meeting()->name, name);
        // 180 minutes is the default cap of 10'800'000 ms, used because no service sent one.
        EXPECT_EQ(rig.log.count("(cap 180 min, live text off, no recording yet)"), 1u);
        EXPECT_EQ(rig.service->count("delete"), 0u);
    }
}

TEST(MeetingRun, AServiceWithoutMeetingsLosesItsRecordingAndRefusesTheNextStart) {
    MeetingRig rig;
    // The service answers 201 and hands out an id, yet says it does not do meetings. Its recording
    // exists by then, so the app has to delete it.
    rig.service->creates = {test::answered(201, false, kMeetingId)};
    EXPECT_FALSE(rig.start());
    const Snapshot s = rig.state();
    EXPECT_EQ(s.phase, Phase::Idle);
    EXPECT_EQ(s.meeting.status, "This server does not record meetings");
    EXPECT_EQ(s.notice, "This server does not record meetings");
    EXPECT_EQ(s.meeting.supported, false);
    EXPECT_EQ(rig.service->log(), (std::vector<std::string>{"create", "delete MeetRec_0001"}));
    EXPECT_TRUE(rig.folders().empty());

    // The first answer was kept as supported = false, so this start stops at the check before the
    // claim and the number of create calls stays at one.
    EXPECT_FALSE(rig.start());
    EXPECT_EQ(rig.service->count("create"), 1u) << "refused before any call";
}

struct Failure {
    std::string name;
    std::function<void(MeetingRig &)> arrange;
    // Expected word for word both on screen and once in the log.
    std::string error;
    bool deleted; // the service's recording was removed again
};

// Failures before the service has created a recording have nothing to delete; those after it, in
// the encoder or the capture, must delete it. Either way the phase ends as Failed, with no folder
// and no meeting left.
TEST(MeetingRun, AFailedStartLeavesNothingBehind) {
    // The low disk case has 524'287'999 free bytes, one short of 500 MiB. The bad id, "../escape",
    // would point outside the meetings folder if it were used as a folder name.
    const std::vector<Failure> cases = {
        {"low disk", [](MeetingRig &r) { r.free_bytes->store(524'287'999); },
         "There is not enough free disk space to record a meeting.", false},
        {"refused", [](MeetingRig &r) { r.service->creates = {test::answered(403)}; },
         "The server refused this app. Check the server address.", false},
        {"failed", [](MeetingRig &r) { r.service->creates = {test::answered(404)}; },
         "The server would not record a meeting.", false},
        {"a bad id", [](MeetingRig &r) { r.service->creates = {test::created("../escape")}; },
         "The server answered with something Tolva does not recognise. Nothing was recorded.", false},
        {"no encoder", [](MeetingRig &r) { r.writer_error = "The audio encoder is not available."; },
         "The audio encoder is not available.", true},
        {"no capture", [](MeetingRig &r) { r.tap->set_failure("pa_context_connect failed: Connection refused"); },
         "pa_context_connect failed: Connection refused", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MeetingRig rig;
        c.arrange(rig);
        EXPECT_FALSE(rig.start());
        const Snapshot s = rig.state();
        EXPECT_EQ(s.phase, Phase::Failed);
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(rig.log.count(c.error), 1u);
        EXPECT_EQ(rig.service->count("delete MeetRec_0001"), c.deleted ? 1u : 0u);
        EXPECT_TRUE(rig.folders().empty());
        EXPECT_FALSE(rig.meeting());
    }
}

// The wait has two stages: after 8 s the status line says what is being waited for, and 37 s
// later, at 45 s in all, the start gives up.
TEST(MeetingRun, ASilentSoundServerIsWaitedForThenGivenUp) {
    MeetingRig rig;
    rig.tap->hold_opens(true);
    auto start = rig.start_async();
    // A pending wait of 8 s shows that the start has reached the capture; moving time earlier
    // could pass before the wait exists.
    ASSERT_TRUE(rig.f.clock.wait_for_pending(8s));
    EXPECT_FALSE(rig.state().meeting.status);
    rig.f.clock.advance(8s);
    // The start runs on its own thread and publishes some time after the clock has moved, so the
    // test has to wait for the text.
    EXPECT_TRUE(test::eventually(
        [&] { return rig.state().meeting.status == "Waiting for the sound server\u2026"; }));
    ASSERT_TRUE(rig.f.clock.wait_for_pending(37s));
    rig.f.clock.advance(37s);
    EXPECT_FALSE(start->join());

    const Snapshot s = rig.state();
    EXPECT_EQ(s.phase, Phase::Failed);
    EXPECT_EQ(s.error, "Couldn't start meeting audio: the sound server did not answer. Start PulseAudio (or "
                       "PipeWire's PulseAudio service), then try again.");
    EXPECT_EQ(rig.log.count("MeetingTap::start() still waiting after 8 s (the sound server has not answered)"), 1u);
    EXPECT_EQ(rig.log.count("MeetingTap::start() timed out after 45 s; the sound server did not answer"), 1u);
    EXPECT_TRUE(rig.folders().empty());
    EXPECT_EQ(rig.service->count("delete MeetRec_0001"), 1u);
    // The capture that comes up late is stopped again.
    rig.tap->hold_opens(false);
    // One open and no live device: the capture did come up after the start had given up, and was
    // then shut down rather than left running.
    EXPECT_TRUE(test::eventually([&] { return rig.tap->opens() == 1 && rig.tap->live_devices() == 0; }));
}

// A cancel differs from a timeout in its end: the phase goes to Idle and not to Failed, and no
// error is shown. The folder and the service's recording are removed just the same.
TEST(MeetingRun, ACancelDuringTheCaptureWaitGoesBackToIdle) {
    MeetingRig rig;
    rig.tap->hold_opens(true);
    auto start = rig.start_async();
    ASSERT_TRUE(rig.f.clock.wait_for_pending(8s));
    // Time is not moved in this test, so the cancel itself has to end the 8 s wait.
    cancel_meeting_start(*rig.f.ctl);
    EXPECT_FALSE(start->join());

    const Snapshot s = rig.state();
    EXPECT_EQ(s.phase, Phase::Idle);
    EXPECT_FALSE(s.error);
    EXPECT_FALSE(s.meeting.status);
    EXPECT_TRUE(rig.folders().empty());
    EXPECT_EQ(rig.service->count("delete MeetRec_0001"), 1u);
    EXPECT_EQ(rig.log.count("the start was cancelled; nothing was recorded"), 1u);
    // The open that was under way at the cancel may still succeed, and its device must be released
    // too.
    rig.tap->hold_opens(false);
    EXPECT_TRUE(test::eventually([&] { return rig.tap->opens() == 1 && rig.tap->live_devices() == 0; }));
}

// ---- while recording ----

// Lets the status poll run once after moving time by `by`.
void poll(MeetingRig &rig, std::chrono::milliseconds by) {
    // The poll has to be asleep before time moves, or the step could pass before its wait begins.
    // The last wait shows that it has gone round and is asleep again. A failed ASSERT leaves this
    // helper only, not the calling test.
    ASSERT_TRUE(rig.f.clock.wait_for_new_wait(500ms));
    rig.f.clock.advance(by);
    ASSERT_TRUE(rig.f.clock.wait_for_new_wait(500ms));
}

// Needs a running meeting, since the pointer is used unchecked. The change is made under the
// status lock because the poll reads the same fields from its own thread.
void set_status(MeetingRig &rig, const std::function<void(MeetingAudioStatus &)> &change) {
    auto status = rig.meeting()->status;
    std::lock_guard lock(status->mutex);
    change(*status);
}

TEST(MeetingStatus, TheStatusLineShowsTheFirstMatchingRow) {
    MeetingRig rig;
    ASSERT_TRUE(rig.start());
    // Every live upload cycle that succeeds clears not-uploading, and one falls due with the poll step
    // of that row: the upload ends first, so the flags stay as the rows set them.
    {
        auto meeting = rig.meeting();
        std::shared_ptr<MeetingTask> upload;
        {
            // The lock covers just the copying of the task pointer; the wait for its end below
            // runs without it.
            std::lock_guard lock(meeting->tasks_lock);
            upload = meeting->upload_loop;
        }
        meeting->stop.store(true);
        meeting->wake->notify_one();
        // Setting the stop flag is not enough: a cycle already under way could still clear
        // not_uploading, so the rows wait until the task has really ended. The status poll goes on
        // without it.
        ASSERT_TRUE(upload && test::eventually([&] { return upload->ended.fired(); }));
    }
    // The poll's answer reaches the state after the poll has begun its next wait: read it once it is there.
    const auto shows = [&](const std::optional<std::string> &status, const std::optional<std::string> &system_audio) {
        return test::eventually([&] {
            auto meeting = rig.state().meeting;
            // An unset system_audio means that the row does not look at that value.
            return meeting.status == status && (!system_audio || meeting.system_audio == *system_audio);
        });
    };
    poll(rig, 500ms);
    EXPECT_TRUE(shows("Starting...", "waiting")) << rig.state().meeting.status.value_or("(none)");
    // Now 3.5 s after the first look began, still without sound: the text changes from starting to
    // waiting.
    poll(rig, 3s);
    EXPECT_TRUE(shows("Waiting for the sound server", std::nullopt))
        << rig.state().meeting.status.value_or("(none)");

    struct Row {
        // Applied on top of what the rows before it left behind, so the order of the rows matters.
        std::function<void(MeetingAudioStatus &)> change;
        std::optional<std::string> status;
        std::string system_audio;
    };
    // The first row sets low disk and a silent microphone together, and the disk wins; clearing it
    // uncovers the microphone. Later rows swap one flag for the next until none is left and the
    // status line is empty.
    const std::vector<Row> rows = {
        {[](MeetingAudioStatus &a) { a.audio_flowing = a.low_on_disk = a.microphone_silent = true; },
         "Low on disk space", "ok"},
        {[](MeetingAudioStatus &a) { a.low_on_disk = false; }, "Your microphone seems silent", "ok"},
        {[](MeetingAudioStatus &a) { a.microphone_silent = false, a.system_audio_missing = true; },
         "System audio is off: only your microphone is being recorded", "off"},
        {[](MeetingAudioStatus &a) { a.system_audio_missing = false, a.not_uploading = true; },
         "Not uploading right now. The recording is safe on this computer", "ok"},
        {[](MeetingAudioStatus &a) { a.not_uploading = false; }, std::nullopt, "ok"},
    };
    for (const auto &row : rows) {
        set_status(rig, row.change);
        poll(rig, 500ms);
        EXPECT_TRUE(shows(row.status, row.system_audio))
            << row.status.value_or("(none)") << " expected, shown: " << rig.state().meeting.status.value_or("(none)") << " / "
            << rig.state().meeting.system_audio;
        // The first row turns audio_flowing on and no later row takes it back.
        EXPECT_TRUE(rig.state().meeting.audio);
    }
}

TEST(MeetingStatus, ADeviceNoteHoldsForEightSeconds) {
    MeetingRig rig;
    ASSERT_TRUE(rig.start());
    // The note carries the fake clock's time, so its age in the checks below is exact: 0.5 s, 8.0
    // s and 8.5 s.
    const std::uint64_t now = rig.f.clock.monotonic_ms();
    set_status(rig, [&](MeetingAudioStatus &a) {
        a.audio_flowing = true;
        a.device_note = MeetingAudioStatus::Note{"Recording continues on USB Mic", now};
    });
    poll(rig, 500ms);
    EXPECT_EQ(rig.state().meeting.status, "Recording continues on USB Mic");
    poll(rig, 7500ms); // 8.000 s old: still shown
    EXPECT_EQ(rig.state().meeting.status, "Recording continues on USB Mic");
    // At 8.5 s the note is past its time, and with no other flag set the line is empty again.
    poll(rig, 500ms);
    EXPECT_FALSE(rig.state().meeting.status);
}

TEST(MeetingStatus, LowDiskWarnsThenStopsTheMeeting) {
    MeetingRig rig;
    ASSERT_TRUE(rig.start());
    // With sound flowing, the lines about starting and waiting do not apply, and the rule that
    // ends a meeting without sound stays out of the way.
    set_status(rig, [](MeetingAudioStatus &a) { a.audio_flowing = true; });
    // Enough to go on recording but low enough to warn; the 524'287'999 bytes further down end the
    // meeting.
    rig.free_bytes->store(600'000'000);
    // The 15 s make the next look at the free space due, and the short poll after it lets the
    // status line pick up what was found.
    poll(rig, 15s);
    poll(rig, 500ms);
    EXPECT_EQ(rig.state().meeting.status, "Low on disk space");

    rig.free_bytes->store(524'287'999);
    // poll() cannot be used for this step: the meeting ends in it, so the new wait that poll()
    // expects afterwards would not come.
    ASSERT_TRUE(rig.f.clock.wait_for_new_wait(500ms));
    rig.f.clock.advance(15s);
    EXPECT_TRUE(test::eventually([&] { return rig.state().phase == Phase::Idle; }));
    EXPECT_EQ(read_journal(rig.meetings / kMeetingId)->reason, "disk_low");
    EXPECT_TRUE(rig.f.shell.opened().empty()) << "a meeting this short opens no page unless the user stopped it";
}

// audio_flowing is never set here. Exactly 120 s without sound still records, and the poll half a
// second later, at 120.5 s, ends the meeting as failed.
TEST(MeetingStatus, NoSoundForTwoMinutesFailsTheMeeting) {
    MeetingRig rig;
    ASSERT_TRUE(rig.start());
    poll(rig, 120s);
    EXPECT_EQ(rig.state().phase, Phase::MeetingRecording) << "two minutes are allowed";
    ASSERT_TRUE(rig.f.clock.wait_for_new_wait(500ms));
    rig.f.clock.advance(500ms);
    EXPECT_TRUE(test::eventually([&] { return rig.state().phase == Phase::Failed; }));
    EXPECT_EQ(rig.state().error, "No sound reached Tolva. Check the sound server's monitor of the output device and "
                                 "the microphone, then try again.");
    // The screen explains the missing sound, while the journal is closed with a reason of its own,
    // so a failed meeting still has a finished journal.
    EXPECT_EQ(read_journal(rig.meetings / kMeetingId)->reason, "track_ended");
}

// ---- the finish ----

TEST(MeetingFinish, StopsThatMeetFinishOnce) {
    // Two user stops and the cap arrive together on three threads. Whichever comes first does the
    // finish, and the others must neither repeat it nor hang.
    MeetingRig rig;
    ASSERT_TRUE(rig.start());
    // Kept here because the controller lets go of the meeting in the finish, while the cap thread
    // and the checks still need it.
    auto meeting = rig.meeting();
    std::thread user([&] { user_stop_meeting(rig.f.ctl); });
    std::thread again([&] { user_stop_meeting(rig.f.ctl); });
    std::thread cap([&] { finish_meeting(rig.f.ctl, meeting, "cap", true); });
    user.join();
    again.join();
    cap.join();
    EXPECT_TRUE(meeting->ended.wait(rig.f.clock, 0ms) || test::eventually([&] { return meeting->ended.fired(); }));
    // The text ends at the bracket so that it matches whichever of the stops won; one match means
    // one finish.
    EXPECT_EQ(rig.log.count(kMeetingId + " stopped ("), 1u);
    EXPECT_EQ(rig.state().phase, Phase::Idle);
}

struct Ending {
    std::string name;
    // The service's answer to the start: without a recording there is no page to open, and the
    // notice takes its place.
    MeetingCreation answer;
    std::string reason;
    // Under test control even a user stop opens no page.
    bool test_control = false;
    std::vector<std::string> opened;
    std::optional<std::string> notice;
};

TEST(MeetingFinish, AShortMeetingOpensItsPageOnlyWhenTheUserStoppedIt) {
    const std::string url(kUrl);
    const std::vector<Ending> cases = {
        {"user", test::created(kMeetingId), "user", false, {url}, std::nullopt},
        {"call ended", test::created(kMeetingId), "track_ended", false, {}, std::nullopt},
        {"low disk", test::created(kMeetingId), "disk_low", false, {}, std::nullopt},
        {"under test control", test::created(kMeetingId), "user", true, {}, std::nullopt},
        {"recorded here only", test::unreachable(), "user", false, {},
         "Saved on this computer. It uploads when the server is reachable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MeetingRig rig;
        rig.service->creates = {c.answer};
        rig.f.app->test_control_on.store(c.test_control);
        ASSERT_TRUE(rig.start());
        // Two seconds of sound, set straight on the audio clock, which makes this a short meeting
        // without any block being delivered.
        rig.meeting()->audio_clock->store(2'000);
        // All endings go through the same call and differ only in the reason, which decides
        // whether the page opens.
        stop_active_meeting(rig.f.ctl, c.reason);
        EXPECT_EQ(rig.f.shell.opened(), c.opened);
        EXPECT_EQ(rig.state().notice, c.notice);
    }
}

TEST(MeetingFinish, QuittingFinishesWithoutPageOrNotice) {
    // The first answer would normally open a page and the second would show the notice about
    // uploading later; on quitting, neither may appear.
    for (const auto &answer : {test::created(kMeetingId), test::unreachable()}) {
        SCOPED_TRACE(answer.status);
        MeetingRig rig;
        rig.service->creates = {answer};
        ASSERT_TRUE(rig.start());
        rig.meeting()->audio_clock->store(10'000);
        // Returns once the meeting is finished, so the phase is Idle and the meeting released by
        // the next line.
        finish_before_exit(rig.f.ctl);
        EXPECT_EQ(rig.state().phase, Phase::Idle);
        EXPECT_TRUE(rig.f.shell.opened().empty());
        EXPECT_FALSE(rig.state().notice);
        EXPECT_FALSE(rig.meeting());
    }
}

TEST(MeetingFinish, BlocksTheWriterCouldNotTakeAreCountedOnceTheCaptureIsReleased) {
    MeetingRig rig;
    ASSERT_TRUE(rig.start());
    auto meeting = rig.meeting();
    std::vector<float> mic(480, 0.1f), system(960, 0.2f);
    // Sizes are in bytes, four for each float: 480 samples give 1'920 and 960 give 3'840.
    const platform::TapBuffer buffers[2] = {{1, mic.data(), mic.size() * 4}, {2, system.data(), system.size() * 4}};
    const platform::TapTimeStamp untimed{};
    // The writer falls behind: the pump waits in it with the first block, the queue fills up, and
    // the five blocks after that are dropped.
    rig.writer_hold->set(true);
    ASSERT_TRUE(rig.tap->deliver(buffers, untimed));
    // The first block has to leave the queue before the queue is filled. If it were still in
    // there, it would take a place and six blocks would be dropped instead of five.
    ASSERT_TRUE(rig.writer_hold->wait_holding());
    // A dropped block still counts as delivered for the caller, so the loss can be seen only in
    // the count.
    for (std::size_t i = 0; i < kTapQueueChunks + 5; ++i) ASSERT_TRUE(rig.tap->deliver(buffers, untimed));
    {
        // The tap pointer is guarded by this lock, which is given back at the end of the block,
        // before the stop that releases the capture.
        std::lock_guard lock(meeting->tap_lock);
        ASSERT_TRUE(meeting->tap);
        EXPECT_EQ(meeting->tap->dropped_chunks(), 0u) << "a running device's drops count once it is released";
    }
    // The writer is let go before the stop, because the pump is still waiting in it with the first
    // block.
    rig.writer_hold->set(false);
    user_stop_meeting(rig.f.ctl);
    EXPECT_EQ(rig.log.count("[tolva/meeting] 5 audio block(s) could not be handed to the writer"), 1u);
    EXPECT_EQ(rig.state().phase, Phase::Idle);
}

// ---- marks ----

TEST(MeetingMarks, MarksKeepASecondApartUpToTwoHundred) {
    MeetingRig rig;
    EXPECT_FALSE(mark_meeting_moment(*rig.f.ctl)) << "no meeting records";
    ASSERT_TRUE(rig.start());
    auto meeting = rig.meeting();
    // 5'999 is 999 ms after the first mark and is refused, while 6'000 is a full second after it
    // and is taken. 4'001 is 999 ms before the first mark: the distance counts in both directions.
    const std::vector<std::pair<std::uint64_t, bool>> marks = {{5'000, true}, {5'999, false}, {6'000, true}, {4'001, false}};
    for (const auto &[at, added] : marks) {
        // A mark takes its time from the audio clock and not from the fake clock, so the test can
        // place it anywhere, even before earlier marks.
        meeting->audio_clock->store(at);
        EXPECT_EQ(mark_meeting_moment(*rig.f.ctl), added) << at;
    }
    EXPECT_EQ(rig.state().meeting.marks, 2u);
    EXPECT_EQ(rig.state().meeting.last_mark_ms, 6'000u);
    // Only the accepted marks reach the journal on disk, and they are there as soon as the call
    // returns.
    EXPECT_EQ(read_journal(rig.meetings / kMeetingId)->marks, (std::vector<std::uint64_t>{5'000, 6'000}));
    EXPECT_EQ(rig.log.count("marked a moment at 6000 ms (2 so far)"), 1u);

    // Adds 198 marks, from 7'000 to 204'000 ms, to the two already there, which makes exactly 200.
    for (std::uint64_t at = 7'000; at < 7'000 + 198 * 1'000; at += 1'000) {
        meeting->audio_clock->store(at);
        ASSERT_TRUE(mark_meeting_moment(*rig.f.ctl)) << at;
    }
    // Far from every other mark, so only the limit can refuse this one.
    meeting->audio_clock->store(1'000'000);
    EXPECT_FALSE(mark_meeting_moment(*rig.f.ctl)) << "the 201st mark";
    EXPECT_EQ(rig.state().meeting.marks, 200u);

    rig.f.ctl->publish([](Snapshot &s) { s.phase = Phase::MeetingFinishing; });
    meeting->audio_clock->store(2'000'000);
    EXPECT_FALSE(mark_meeting_moment(*rig.f.ctl)) << "while the meeting finishes";
}

} // namespace
} // namespace tolva
