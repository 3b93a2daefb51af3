// The global shortcuts on the fake facility: which are registered under which switches and what the
// Snapshot shows, the record and Escape actions in each phase, the mark shortcut and the Escape grab.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app_fixture.h"
#include "eventually.h"
#include "captured_log.h"
#include "jam/jam_picker.h"
#include "platform/fakes/fake_global_shortcuts.h"
#include "state/publication.h"
#include "state/settings.h"
#include "windows/hotkey.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

// This text is compared in full as the record shortcut's error. The meeting and Jam errors in the
// table below end at "won't allow it", without the advice on switching off and on again.
const std::string kRecordTaken = "Alt+Shift+R is taken by another app, or the system won't allow it. Switch it off, or "
                                 "free it up and switch it on again.";

using test::eventually;

// The app, its controller and the fake shell come from AppFixture. They are built before the
// members here, so the constructor can install the hotkeys on a finished app.
struct HotkeyFixture : ::testing::Test, test::AppFixture {
    HotkeyFixture() {
        std::filesystem::create_directories(data_dir());
        // The facility's member initializer has already run when this body starts. The test and
        // the program share this one object, so keys pressed and failures set on it here are those
        // the installed hotkeys meet.
        hotkeys = install_hotkeys(*app, facility);
        // The meeting and Jam actions are counted rather than shown, so a test can see them run.
        hotkeys->actions.toggle_meeting = [this](const auto &) { ++meeting_toggles; };
        hotkeys->actions.toggle_jam = [this](const auto &) { ++jam_toggles; };
        hotkeys->actions.mark_meeting_moment = [this](const auto &) { ++marks; };
        hotkeys->actions.close_jam_picker = [this](const auto &) { ++picker_closes; };
        // These two go through the app's hooks and not through the hotkeys' actions, so they are
        // replaced separately.
        app->hooks.show_popover = [this] { ++popovers; };
        app->hooks.cancel_dictation = [this] { ++dictation_cancels; };
    }
    // Loads the saved settings and changes two fields, so the other saved values stay. Call it
    // before register_shortcuts, which takes the meeting and Jam switches as saved at that time.
    void switches(bool meetings, bool jam) {
        Settings settings = settings_deserialize(*app);
        settings.meetings_enabled = meetings;
        settings.jam_enabled = jam;
        save_settings(settings, *app);
    }
    // Leaving out jam_active also ends a Jam set by an earlier call, so table rows that reuse one
    // app do not inherit it.
    void set_phase(Phase phase, bool jam_active = false) {
        ctl->publish([&](Snapshot &s) {
            s.phase = phase;
            s.jam.active = jam_active;
        });
    }

    std::shared_ptr<platform::FakeGlobalShortcuts> facility = std::make_shared<platform::FakeGlobalShortcuts>();
    std::shared_ptr<Hotkeys> hotkeys;
    // Atomic because a press can run its action in a task on another thread while the test polls
    // the count.
    std::atomic<int> meeting_toggles{0}, jam_toggles{0}, marks{0}, picker_closes{0}, popovers{0},
        dictation_cancels{0};
};

TEST_F(HotkeyFixture, RegistrationFollowsTheSwitchesAndShowsWhatFailed) {
    // Rows may stop early: the trailing optionals they leave out are empty, which means that no
    // error is expected. The registered list is complete for the three keys, so a key missing from
    // it must not be held afterwards.
    struct Case {
        const char *name;
        bool enabled, meetings, jam;
        std::vector<std::string> taken;
        std::vector<std::string> registered;
        std::optional<std::string> meeting_error, jam_error, record_error;
    };
    // Two rows hold a key whose shortcut is switched off: Alt+Shift+R with everything off and
    // Alt+Shift+M with meetings off. Both expect no error, since a key the program does not want
    // cannot fail.
    const std::vector<Case> cases{
        {"everything on", true, true, true, {}, {"Alt+Shift+M", "Alt+Shift+J", "Alt+Shift+R"}},
        {"shortcuts off", false, true, true, {"Alt+Shift+R"}, {}},
        {"meetings switched off", true, false, true, {}, {"Alt+Shift+J", "Alt+Shift+R"}},
        {"record key held by another app", true, false, false, {"Alt+Shift+R"}, {}, std::nullopt, std::nullopt,
         kRecordTaken},
        {"meeting and Jam keys held", true, true, true, {"Alt+Shift+M", "Alt+Shift+J"}, {"Alt+Shift+R"},
         "Alt+Shift+M is taken by another app, or the system won't allow it",
         "Alt+Shift+J is taken by another app, or the system won't allow it"},
        {"a taken key switched off again", true, false, false, {"Alt+Shift+M"}, {"Alt+Shift+R"}},
    };
    // One app for all cases: each registration starts from what the one before left.
    ctl->publish([](Snapshot &s) {
        // Leftover errors in all three places make the first row show that a successful
        // registration clears them; with empty fields at the start that would go unnoticed.
        s.meeting.shortcut_error = "old";
        s.jam.shortcut_error = "old";
        s.hotkey.error = "old";
    });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Keys stay taken on the facility from row to row. Without this reset, Alt+Shift+R held in
        // the fourth row would still be refused in the fifth, which expects it registered.
        for (const char *key : {"Alt+Shift+M", "Alt+Shift+J", "Alt+Shift+R"}) facility->set_taken(key, false);
        for (const auto &key : c.taken) facility->set_taken(key, true);
        switches(c.meetings, c.jam);
        // Counted after the switches are saved, so the difference covers the registration alone.
        // It is three even with all shortcuts off, because clearing a shortcut's state is
        // published as well.
        const auto before = shell.count(kStateEvent);
        register_shortcuts(*app, c.enabled);
        EXPECT_EQ(shell.count(kStateEvent), before + 3) << "one publication per shortcut";
        for (const char *key : {"Alt+Shift+M", "Alt+Shift+J", "Alt+Shift+R"}) {
            // The check works both ways: after the fourth row, which turns meetings and Jam off,
            // Alt+Shift+M and Alt+Shift+J from the third or an earlier row must have been
            // released.
            const bool wanted = std::find(c.registered.begin(), c.registered.end(), key) != c.registered.end();
            EXPECT_EQ(facility->is_registered(key), wanted) << key;
        }
        const auto s = ctl->current_snapshot();
        // In the last row Alt+Shift+M is still held elsewhere but meetings are off, so the error
        // shown by the row before has to be gone.
        EXPECT_EQ(s.meeting.shortcut_error, c.meeting_error);
        EXPECT_EQ(s.jam.shortcut_error, c.jam_error);
        // The view names Alt+Shift+R even when the shortcuts are off; just the enabled flag and
        // the error change.
        EXPECT_EQ(s.hotkey, (HotkeyView{c.enabled, "Alt+Shift+R", c.record_error}));
    }
}

TEST_F(HotkeyFixture, FailuresAreLoggedAndAReleaseFailureDoesNotStopTheRegistration) {
    test::CapturedLog log({std::string(kHotkeyTarget)});
    // Leaves Alt+Shift+R registered, so that the next call has a key to release before it takes it
    // again.
    register_shortcuts(*app, true);
    facility->set_release_fails(true);
    facility->set_taken("Alt+Shift+R", false);
    register_shortcuts(*app, true);
    EXPECT_TRUE(facility->is_registered("Alt+Shift+R"));
    // The part after the second colon is the facility's own reason, so this also checks that the
    // reason is passed on to the log.
    EXPECT_EQ(log.count("[tolva/hotkey] could not release Alt+Shift+R: the release of Alt+Shift+R failed"), 1u);

    // Releases work again and the key is now held elsewhere, which moves the failure from the
    // release to the registration.
    facility->set_release_fails(false);
    facility->set_taken("Alt+Shift+R", true);
    register_shortcuts(*app, true);
    EXPECT_EQ(log.count("[tolva/hotkey] could not register Alt+Shift+R: another program holds Alt+Shift+R"), 1u);
    // Both kinds of failure are warnings, not errors: the program carries on without the key.
    for (const auto &line : log.lines()) EXPECT_EQ(line.level, spdlog::level::warn) << line.text;
}

TEST_F(HotkeyFixture, SettingsCommandsReRegisterFromTheSavedSwitch) {
    Settings settings = settings_deserialize(*app);
    settings.hotkey_off = true;
    save_settings(settings, *app);
    // Passes true against the saved switch, so the disabled result below can come only from
    // reregister_shortcuts reading the settings.
    register_shortcuts(*app, true);
    reregister_shortcuts(*app);
    EXPECT_FALSE(facility->is_registered("Alt+Shift+R"));
    EXPECT_FALSE(ctl->current_snapshot().hotkey.enabled);
}

TEST_F(HotkeyFixture, RecordShortcutActsByPhaseOnPressOnly) {
    // The defaults mean "nothing happens", so a row names just the effect it expects: a notice, a
    // cancelled countdown or a popover.
    struct Case {
        const char *name;
        Phase phase;
        bool jam_active = false;
        std::optional<std::string> notice = std::nullopt;
        bool countdown_cancelled = false;
        int popovers = 0;
    };
    // The first row is in the Recording phase with a Jam active and expects the Jam sentence, so
    // the Jam flag decides there and not the phase alone.
    const std::vector<Case> cases{
        {"during a Jam", Phase::Recording, true, "Finish the Jam first"},
        {"while dictating", Phase::Dictating, false, "Finish dictating first"},
        {"while transcribing", Phase::Transcribing, false, "Finish dictating first"},
        {"during a meeting", Phase::MeetingRecording, false, "Finish recording the meeting first"},
        {"while a meeting starts", Phase::MeetingStarting, false, "Finish recording the meeting first"},
        {"during the countdown", Phase::Countdown, false, std::nullopt, true},
        {"signed out while idle", Phase::Idle, false, std::nullopt, false, 1},
        {"signed out after a failure", Phase::Failed, false, std::nullopt, false, 1},
    };
    // No token and a service with accounts: the record action asks for the sign-in.
    ctl->publish([](Snapshot &s) { s.accounts_enabled = true; });
    // One registration serves all rows, since a phase change does not need the key to be taken
    // again.
    register_shortcuts(*app, true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_phase(c.phase, c.jam_active);
        // Neighbouring rows expect the same sentence, such as the two that say "Finish dictating
        // first". A notice left from the row before would satisfy the wait below before the press
        // had done anything, so the notice, the flag and the count are all cleared.
        ctl->publish([](Snapshot &s) { s.notice.reset(); });
        ctl->countdown_cancelled = false;
        popovers = 0;

        // A release starts no task, so anything it did would show at once.
        ASSERT_TRUE(facility->let_go("Alt+Shift+R"));
        EXPECT_FALSE(ctl->current_snapshot().notice) << "a release does nothing";

        ASSERT_TRUE(facility->press("Alt+Shift+R"));
        // The press may finish its work in a task, so the test waits for the one effect the row
        // expects. Rows that reach the last branch expect one popover; with zero the wait would
        // pass at once.
        if (c.notice) {
            EXPECT_TRUE(eventually([&] { return ctl->current_snapshot().notice == c.notice; }));
        } else if (c.countdown_cancelled) {
            EXPECT_TRUE(eventually([&] { return ctl->countdown_cancelled.load(); }));
        } else {
            EXPECT_TRUE(eventually([&] { return popovers.load() == c.popovers; }));
        }
        // Checked after the wait, when the action has had its effect. For the countdown this means
        // that the flag is set while the phase stays Countdown.
        EXPECT_EQ(ctl->phase(), c.phase) << "the record shortcut never moves the phase itself here";
        // The notice and countdown rows expect zero here, so a sign-in popover on top of their own
        // effect would fail.
        EXPECT_EQ(popovers.load(), c.popovers);
    }
}

TEST_F(HotkeyFixture, MeetingAndJamShortcutsRunTheirActions) {
    // Both switches have to be saved before the registration, or the two keys would not be
    // registered and could not be pressed.
    switches(true, true);
    register_shortcuts(*app, true);
    ASSERT_TRUE(facility->press("Alt+Shift+M"));
    ASSERT_TRUE(facility->let_go("Alt+Shift+M"));
    ASSERT_TRUE(facility->press("Alt+Shift+J"));
    // A release starts no task.
    EXPECT_TRUE(eventually([&] { return meeting_toggles == 1 && jam_toggles == 1; }));
    // If the release of Alt+Shift+M also toggled, the count would reach two and not one.
    EXPECT_EQ(meeting_toggles, 1) << "the release does nothing";
}

// Runs the actions that install_hotkeys sets up itself. HotkeyFixture replaces them with counters,
// so this test builds its app by hand and reads the resulting notice.
TEST(HotkeyFeatures, TheMeetingAndJamShortcutsRunTheirFlows) {
    for (const auto &[key, sentence] : std::vector<std::pair<std::string, std::string>>{
             // Without a capture facility the meeting start declines with its own sentence.
             {"Alt+Shift+M", "Meetings need PulseAudio with a default output"},
             // A service known to have no Jam refuses the picker with its sentence.
             {"Alt+Shift+J", "This server does not have Jam"}}) {
        // A new app for each key, so the notice waited for cannot come from the other key's flow.
        test::AppFixture fixture;
        install_jam_picker(*fixture.app, JamPickerEnvironment{});
        fixture.ctl->publish([](Snapshot &s) { s.jam.supported = false; });
        // The settings are saved further down, and the directory has to exist by then;
        // HotkeyFixture does the same in its constructor.
        std::filesystem::create_directories(fixture.data_dir());
        auto facility = std::make_shared<platform::FakeGlobalShortcuts>();
        install_hotkeys(*fixture.app, facility);
        Settings settings;
        settings.meetings_enabled = true;
        settings.jam_enabled = true;
        save_settings(settings, *fixture.app);
        register_shortcuts(*fixture.app, true);
        ASSERT_TRUE(facility->press(key));
        EXPECT_TRUE(eventually([&] { return fixture.ctl->current_snapshot().notice == sentence; })) << key;
    }
}

TEST_F(HotkeyFixture, MarkShortcutLivesWhileAMeetingRecords) {
    test::CapturedLog log({std::string(kHotkeyTarget)});
    // The mark key has its own call and needs no register_shortcuts: it is taken and given back on
    // its own.
    set_mark_shortcut(*app, true);
    ASSERT_TRUE(facility->press("Alt+Shift+K"));
    EXPECT_EQ(marks, 1) << "the mark runs at once, on the handler's thread";
    set_mark_shortcut(*app, true); // taken again over itself
    EXPECT_TRUE(facility->is_registered("Alt+Shift+K"));
    set_mark_shortcut(*app, false);
    EXPECT_FALSE(facility->is_registered("Alt+Shift+K"));

    // From here the release fails, so turning the shortcut off meets an error. The zero count
    // below shows that it stays out of the log.
    facility->set_release_fails(true);
    set_mark_shortcut(*app, true);
    set_mark_shortcut(*app, false); // its failed release is not logged
    // A registration that fails is logged, unlike a failed release. The count of one ties the line
    // to the call that follows.
    facility->set_taken("Alt+Shift+K", true);
    set_mark_shortcut(*app, true);
    EXPECT_EQ(log.count("[tolva/hotkey] could not release"), 0u);
    EXPECT_EQ(log.count("[tolva/hotkey] could not register Alt+Shift+K: another program holds Alt+Shift+K"), 1u);
}

TEST_F(HotkeyFixture, EscapeGrabHandsOnlyChangesToTheMainThread) {
    test::CapturedLog log({std::string(kHotkeyTarget)});
    // Empties the queue of work left from the setup, so that the count below holds jobs from
    // set_escape_grab alone.
    shell.run_main_queue();
    // Counted from no grab at the start, these five wishes hold three changes: on at the first,
    // off at the third and on at the fifth. The second and fourth repeat the one before and must
    // queue nothing.
    const std::vector<bool> wanted{true, true, false, false, true};
    int dispatched = 0;
    for (bool w : wanted) {
        set_escape_grab(*app, w);
        // The return value is the number of jobs run. Running them after each wish keeps a later
        // wish from meeting one that is still queued.
        dispatched += shell.run_main_queue();
    }
    EXPECT_EQ(dispatched, 3);
    EXPECT_EQ(facility->calls(), (std::vector<std::string>{"register Escape", "release Escape", "register Escape"}));

    // Called directly, this acts at once without the main queue. The loop ended with Escape held,
    // so it is let go before the key is marked as taken.
    set_escape_shortcut(*app, false);
    facility->set_taken("Escape", true);
    set_escape_shortcut(*app, true);
    EXPECT_EQ(log.count("[tolva/hotkey] Esc will not cancel this countdown: another program holds Escape"), 1u);
    // Escape has to be free and registered once more, so that the last call has a key to give back
    // when the release fails.
    facility->set_taken("Escape", false);
    set_escape_shortcut(*app, true);
    facility->set_release_fails(true);
    set_escape_shortcut(*app, false);
    EXPECT_EQ(log.count("[tolva/hotkey] could not give Esc back: the release of Escape failed"), 1u);
}

TEST_F(HotkeyFixture, EscapeClosesThePickerCancelsDictationOrEndsThePromptOrCountdown) {
    // The two counts and the flag are what one Escape should cause in that state; phase_after
    // shows whether the action moves the phase.
    struct Case {
        const char *name;
        Phase phase;
        bool picker_open;
        int picker_closes, dictation_cancels;
        Phase phase_after;
        bool countdown_cancelled;
    };
    // The open picker comes first: while dictating, Escape closes it and leaves the dictation
    // running. The record prompt is the one row that changes the phase, from Asking to Idle; the
    // countdown just gets its flag set.
    const std::vector<Case> cases{
        {"Jam picker open while dictating", Phase::Dictating, true, 1, 0, Phase::Dictating, false},
        {"dictating", Phase::Dictating, false, 0, 1, Phase::Dictating, false},
        {"record prompt up", Phase::Asking, false, 0, 0, Phase::Idle, false},
        {"countdown", Phase::Countdown, false, 0, 0, Phase::Countdown, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        picker_closes = 0;
        dictation_cancels = 0;
        ctl->countdown_cancelled = false;
        surfaces.picker_open = c.picker_open;
        set_phase(c.phase);
        // Called without the key and checked without waiting, since its effects are there when it
        // returns.
        run_escape_action(ctl);
        EXPECT_EQ(picker_closes, c.picker_closes);
        EXPECT_EQ(dictation_cancels, c.dictation_cancels);
        EXPECT_EQ(ctl->phase(), c.phase_after);
        EXPECT_EQ(ctl->countdown_cancelled.load(), c.countdown_cancelled);
    }
    // Through the key itself, once the phase makes the program want it.
    surfaces.picker_open = false;
    // The last row reset the dictation count and left it at zero, so the one expected below comes
    // from the key press.
    set_phase(Phase::Dictating);
    set_escape_grab(*app, true);
    // The grab is only queued by the call above; until the main queue runs, Escape is not
    // registered and cannot be pressed.
    shell.run_main_queue();
    ASSERT_TRUE(facility->press("Escape"));
    EXPECT_TRUE(eventually([&] { return dictation_cancels.load() == 1; }));
}

} // namespace
} // namespace tolva
