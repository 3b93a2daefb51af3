// Onboarding on fake permissions and a fake clock: which rows the window shows and when they are
// all satisfied, the window with its refresh, the permission requests, the relaunch that screen
// capture needs, and the end of onboarding.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "captured_log.h"
#include "eventually.h"
#include "platform/fakes/fake_permissions.h"
#include "state/publication.h"
#include "window_fixture.h"
#include "windows/onboarding.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using platform::MicAccess;
using platform::SettingsPane;

// The fixture gives each test an app wired to fake permissions, a recording shell and a clock that
// stands still until a test moves it. A test sets what the permissions answer, calls one of the
// onboarding functions, and then reads the outcome from the published snapshot, the saved settings
// or the shell's windows. Work that runs on tasks has to be waited for: first until a task sleeps
// on the clock, then the clock is advanced, then the result is polled. Two hooks are replaced: one
// hides the real popover, the other only counts its calls.
struct Onboarding : ::testing::Test, WindowFixture {
    Onboarding() {
        install_onboarding(*app, permissions, program);
        app->hooks.hide_popover = [this] { hide_popover(*app); };
        app->hooks.apply_call_settings = [this] { ++call_settings_applied; };
    }
    ~Onboarding() override {
        // The window's refresh task ends once the window is gone.
        shell.close_window(kOnboardingWindow);
        // The tasks sleep on the fake clock, so waiting for them to end needs a clock that moves.
        // This runs in the destructor body, while the permissions, the counter and the app that
        // tasks and hooks refer to still exist.
        with_clock_running([&] { tasks->wait_idle(); }, std::chrono::hours(1));
    }

    // Keeps the order of the snapshot, so comparing the result also checks the order of the rows.
    // On the way it expects each row to be marked as required.
    std::vector<std::string> row_ids() {
        std::vector<std::string> ids;
        for (const auto &row : ctl->current_snapshot().onboarding.rows) {
            EXPECT_TRUE(row.required) << row.id;
            ids.push_back(row.id);
        }
        return ids;
    }
    // An empty value for enabled stands for "not known yet", which differs from false. The account
    // is reset when nobody is signed in, so an account from an earlier case cannot carry over.
    void set_accounts(std::optional<bool> enabled, bool signed_in) {
        ctl->publish([&](Snapshot &s) {
            s.accounts_enabled = enabled;
            if (signed_in) s.account = Account{"ada@example.com", std::nullopt};
            else s.account.reset();
        });
    }
    bool relaunch_due() { return ctl->current_snapshot().relaunch_due; }

    std::shared_ptr<platform::FakePermissions> permissions = std::make_shared<platform::FakePermissions>();
    // The base class is built before this member, so its temporary folder is ready here; both
    // members are in turn ready when the constructor body installs onboarding.
    std::filesystem::path program = dir.write("tolva_app", "#!");
    std::atomic<int> call_settings_applied{0};
};

TEST_F(Onboarding, RowsFollowAccountsAndScreenAndDecideCompleteness) {
    struct Case {
        const char *name;
        std::optional<bool> accounts;
        bool signed_in;
        bool screen_wanted;
        MicAccess mic;
        bool accessibility;
        bool screen;
        std::vector<std::string> rows;
        bool complete;
    };
    // These two rows are listed in every case. The account row follows only when accounts are
    // known to be on, and the screen row comes last, only when the screen is wanted.
    const std::vector<std::string> base = {"microphone", "accessibility"};
    const std::vector<std::string> with_account = {"microphone", "accessibility", "account"};
    // Accounts not known yet count like accounts off: base rows, and complete. In "screen wanted
    // and missing" everything else is satisfied, so the refused screen alone makes it incomplete;
    // in the last case the same refusal is harmless because nobody wants the screen.
    const std::vector<Case> cases = {
        {"accounts off, nobody signed in", false, false, false, MicAccess::Granted, true, true, base, true},
        {"accounts on, nobody signed in", true, false, false, MicAccess::Granted, true, true, with_account, false},
        {"accounts on, signed in", true, true, false, MicAccess::Granted, true, true, with_account, true},
        {"accounts not known yet", std::nullopt, false, false, MicAccess::Granted, true, true, base, true},
        {"microphone undetermined", false, false, false, MicAccess::Undetermined, true, true, base, false},
        {"microphone denied", false, false, false, MicAccess::Denied, true, true, base, false},
        {"no sound server", false, false, false, MicAccess::NoSoundServer, true, true, base, false},
        {"accessibility missing", false, false, false, MicAccess::Granted, false, true, base, false},
        {"screen wanted and missing", true, true, true, MicAccess::Granted, true, false,
         {"microphone", "accessibility", "account", "screen"}, false},
        {"screen wanted and allowed", false, false, true, MicAccess::Granted, true, true,
         {"microphone", "accessibility", "screen"}, true},
        {"screen missing but not wanted", false, false, false, MicAccess::Granted, true, false, base, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases run on one app, so each sets every fact again rather than relying on what the
        // case before left.
        set_accounts(c.accounts, c.signed_in);
        permissions->set_microphone(c.mic);
        permissions->set_accessibility(c.accessibility);
        permissions->set_screen(c.screen);
        // A window left from an incomplete case would make the check for "no window" fail in a
        // complete one.
        shell.close_window(kOnboardingWindow);
        EXPECT_EQ(onboarding_complete(permission_facts(*app), c.screen_wanted), c.complete);
        // The plain decision above and this call, which may open the window, have to give the same
        // answer.
        EXPECT_EQ(ensure_onboarded(*app, c.screen_wanted), c.complete);
        // Only a missing step opens the window, and it then lists the rows.
        EXPECT_EQ(shell.window_exists(kOnboardingWindow), !c.complete);
        if (!c.complete) { EXPECT_EQ(row_ids(), c.rows); }
    }
}

TEST_F(Onboarding, TheWindowIsBuiltOnceAndRefreshedEverySecondWhileOpen) {
    permissions->set_accessibility(false);
    popover->show(std::nullopt);
    // The popover must really be up first, or its absence later would prove nothing.
    ASSERT_TRUE(main_until([&] { return popover_window->visible(); }));
    EXPECT_FALSE(app->hooks.ensure_onboarded(false));
    ASSERT_TRUE(main_until([&] { return !popover_window->visible(); })); // the popover made way
    auto window = shell.window(kOnboardingWindow);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->options.page, "onboarding.html");
    EXPECT_EQ(window->options.title, "Welcome to Tolva");
    EXPECT_EQ(window->options.width, 460);
    EXPECT_EQ(window->options.height, 760);
    EXPECT_TRUE(window->focused);

    // Granting in the settings turns the row green within a second, with no page poll.
    ASSERT_TRUE(clock.wait_for_pending(1000ms));
    permissions->set_microphone(MicAccess::Denied);
    clock.advance(1000ms);
    // A new wait means the task has woken, refreshed and gone back to sleep, so the snapshot can
    // be read without a race.
    ASSERT_TRUE(clock.wait_for_new_wait(1000ms));
    EXPECT_EQ(ctl->current_snapshot().mic_permission, kMicDenied);

    // Asked again: shown and focused, not built twice.
    shell.hide_window(kOnboardingWindow);
    EXPECT_FALSE(ensure_onboarded(*app, false));
    EXPECT_TRUE(shell.window(kOnboardingWindow)->visible);
    EXPECT_EQ(shell.windows.size(), 1u);

    // Closed without finishing: onboarding stays open for the next activity, which opens it again.
    shell.close_window(kOnboardingWindow);
    // The task is still asleep when the window closes. One more second wakes it so that it can
    // find the window gone and end; otherwise the wait for idle tasks would hang on it.
    clock.advance(1000ms);
    tasks->wait_idle(); // the refresh task has seen the window go
    EXPECT_EQ(clock.sleepers(), 0);
    EXPECT_FALSE(saved_settings().onboarded);
    EXPECT_FALSE(ensure_onboarded(*app, true));
    EXPECT_TRUE(shell.window_exists(kOnboardingWindow));
}

TEST_F(Onboarding, AWindowThatCannotBeBuiltStillKeepsTheActivityFromStarting) {
    permissions->set_accessibility(false);
    shell.create_window_error = "no display";
    // The answer follows the missing permission, not whether a window could be shown, so a failing
    // display does not let the activity through.
    EXPECT_FALSE(ensure_onboarded(*app, false));
    EXPECT_FALSE(shell.window_exists(kOnboardingWindow));
    EXPECT_EQ(clock.sleepers(), 0); // no refresh task without a window
}

TEST_F(Onboarding, RefreshPublishesOnlyWhatChanged) {
    // The first refresh may publish, since it brings the snapshot in line with the fakes. Counting
    // starts only after it.
    refresh_permissions(*app);
    const auto before = shell.count(kStateEvent);
    refresh_permissions(*app);
    refresh_permissions(*app);
    EXPECT_EQ(shell.count(kStateEvent), before);

    // One outside change, with a check that the snapshot shows it after a refresh.
    struct Change {
        const char *name;
        std::function<void()> apply;
        std::function<bool(const Snapshot &)> shows;
    };
    // The order matters, because the changes add up on one app. "Unreadable" is a visible change
    // only because the step before switched open at login on, so the value falls from true to
    // false. In the last step the account row is the third, at index 2, after the two base rows.
    const std::vector<Change> changes = {
        {"microphone denied", [&] { permissions->set_microphone(MicAccess::Denied); },
         [](const Snapshot &s) { return s.mic_permission == kMicDenied; }},
        {"screen refused", [&] { permissions->set_screen(false); },
         [](const Snapshot &s) { return !s.screen_permission; }},
        {"open at login on", [&] { (void)permissions->set_open_at_login(true); },
         [](const Snapshot &s) { return s.open_at_login; }},
        {"open at login unreadable", [&] { permissions->fail_open_at_login("no HOME"); },
         [](const Snapshot &s) { return !s.open_at_login; }},
        {"accounts known: the account row", [&] { set_accounts(true, false); },
         [](const Snapshot &s) { return s.onboarding.rows.size() == 3 && s.onboarding.rows[2].id == "account"; }},
    };
    for (const auto &change : changes) {
        SCOPED_TRACE(change.name);
        const auto events = shell.count(kStateEvent);
        change.apply();
        const auto applied = shell.count(kStateEvent); // a change of the test's own may publish
        refresh_permissions(*app);
        // Exactly one event for the change, counted from after it was applied: setting the
        // accounts publishes by itself, and the refresh then publishes once more for the new row.
        // The second refresh below must add nothing.
        EXPECT_EQ(shell.count(kStateEvent), applied + 1);
        EXPECT_TRUE(change.shows(ctl->current_snapshot()));
        refresh_permissions(*app);
        EXPECT_EQ(shell.count(kStateEvent), applied + 1);
        EXPECT_GE(applied, events);
    }
}

TEST_F(Onboarding, MicrophoneRequestFollowsTheCurrentAnswer) {
    // The fake answers with the first value until it is asked and with the second afterwards; the
    // rest is what must follow: how often it was asked, which panes opened and what the snapshot
    // shows.
    struct Case {
        MicAccess before;
        MicAccess after_request;
        int requests;
        std::vector<SettingsPane> panes;
        std::uint8_t shown;
    };
    // Where no request is expected, the answer after a request differs from the one before. A
    // needless request for a denied microphone would therefore turn the snapshot to granted as
    // well as raise the count.
    const std::vector<Case> cases = {
        // Refused before: asking again is pointless, the settings can change it.
        {MicAccess::Denied, MicAccess::Granted, 0, {SettingsPane::Microphone}, kMicDenied},
        {MicAccess::Undetermined, MicAccess::Granted, 1, {}, kMicGranted},
        {MicAccess::Granted, MicAccess::Denied, 0, {}, kMicGranted},
        // Nothing answers: nothing to ask or to open.
        {MicAccess::NoSoundServer, MicAccess::Granted, 0, {}, kMicNoSoundServer},
    };
    for (const auto &c : cases) {
        // Requests and opened panes add up in the fake, so each case gets its own, together with
        // its own app.
        auto fresh = std::make_shared<platform::FakePermissions>();
        fresh->set_microphone(c.before);
        fresh->set_microphone_after_request(c.after_request);
        WindowFixture scene;
        install_onboarding(*scene.app, fresh, program);
        request_mic(*scene.app);
        ASSERT_TRUE(eventually([&] { return scene.ctl->current_snapshot().mic_permission == c.shown; }))
            << static_cast<int>(c.before);
        // The snapshot can show the answer while the task is still running. Waiting for it to end
        // makes sure that a late request or pane is counted too.
        scene.tasks->wait_idle();
        EXPECT_EQ(fresh->microphone_requests(), c.requests);
        EXPECT_EQ(fresh->panes(), c.panes);
    }
}

// No sound server: the pages read "unavailable"; the log says so once when the server goes, again each
// time the person asks, and not on every refresh while it stays away.
TEST_F(Onboarding, WithoutASoundServerThePagesAndTheLogSayWhy) {
    const std::string line = "[tolva/onboarding] no PulseAudio-compatible sound server answers: the microphone cannot be used";
    // Capturing starts before the first refresh, so the line written when the server is first
    // missed is included.
    test::CapturedLog log({"tolva_app_lib::onboarding"});
    permissions->set_microphone(MicAccess::NoSoundServer);
    refresh_permissions(*app);
    // Checked in the serialized text because that is the form the pages read.
    EXPECT_EQ(nlohmann::json::parse(serialize_snapshot(ctl->current_snapshot()))["micPermission"], "unavailable");
    refresh_permissions(*app);
    EXPECT_EQ(log.count(line), 1u) << "logged on every refresh";
    // The log is read straight after this call, so the line must be written before the request
    // returns, not later on a task.
    request_mic(*app);
    EXPECT_EQ(log.count(line), 2u) << "the person's request is not in the log";
    // The refresh with a working microphone in between is what makes the next loss a new one.
    // Without it the server would merely still be away and the count would stay at two.
    permissions->set_microphone(MicAccess::Granted);
    refresh_permissions(*app);
    permissions->set_microphone(MicAccess::NoSoundServer);
    refresh_permissions(*app);
    EXPECT_EQ(log.count(line), 3u) << "a server that went away again is not in the log";
}

TEST_F(Onboarding, ScreenRequestedAndStillRefusedAfterTwentySecondsMakesARelaunchDue) {
    permissions->set_screen(false);
    request_screen(*app);
    // Saved as well as published, so the request is still known after the program has been
    // relaunched.
    EXPECT_TRUE(saved_settings().screen_requested);
    EXPECT_TRUE(ctl->current_snapshot().screen_requested);
    EXPECT_EQ(permissions->panes(), std::vector<SettingsPane>{SettingsPane::ScreenCapture});
    // The check must be asleep before the clock moves, or its twenty seconds would be counted from
    // a later moment.
    ASSERT_TRUE(clock.wait_for_pending(20'000ms));
    // A second request restarts the wait: the first check no longer counts.
    clock.advance(10'000ms);
    request_screen(*app);
    ASSERT_TRUE(clock.wait_for_new_wait(20'000ms));
    // The first check was due at 20,000 ms and the clock now stands at 20,001; the second, asked
    // for at 10,000, is due at 30,000. So the first wakes and the second sleeps on.
    clock.advance(10'001ms);
    // One sleeper left means the first check has run to its end. Only then does "not due" show
    // that it was ignored rather than late.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    EXPECT_FALSE(relaunch_due());
    // At 30,001 ms the second check is past its time and finds the screen still refused.
    clock.advance(10'000ms);
    ASSERT_TRUE(eventually([&] { return relaunch_due(); }));

    // Allowed after the relaunch: the next refresh takes the mark away.
    permissions->set_screen(true);
    refresh_permissions(*app);
    EXPECT_FALSE(relaunch_due());
}

TEST_F(Onboarding, ScreenAllowedWithinTwentySecondsNeedsNoRelaunch) {
    permissions->set_screen(true);
    request_screen(*app);
    EXPECT_TRUE(permissions->panes().empty());
    // The check is scheduled even though the screen is already allowed, so its twenty seconds have
    // to pass before the test can tell that it stays silent.
    clock.advance_pending(20'000ms);
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
    // A mark that must not appear can be tested only once nothing is left running that could still
    // set it.
    tasks->wait_idle();
    EXPECT_FALSE(relaunch_due());
}

TEST_F(Onboarding, ComingBackFromTheSettingsWithoutScreenCaptureMakesARelaunchDue) {
    permissions->set_screen(false);
    permissions->set_accessibility(false);
    open_onboarding_window(*app, true);
    // Focus changes before any request change nothing.
    shell.window_event(std::string(kOnboardingWindow), platform::WindowEvent::Unfocused);
    shell.window_event(std::string(kOnboardingWindow), platform::WindowEvent::Focused);
    EXPECT_FALSE(relaunch_due());

    request_screen(*app);
    // Another window's focus is not the onboarding window's.
    shell.window_event("settings", platform::WindowEvent::Unfocused);
    // Gaining focus is not enough: since the request, the onboarding window itself has not lost
    // it. The loss seen before the request was already used up by the focus that followed.
    shell.window_event(std::string(kOnboardingWindow), platform::WindowEvent::Focused);
    EXPECT_FALSE(relaunch_due());
    shell.window_event(std::string(kOnboardingWindow), platform::WindowEvent::Unfocused);
    shell.window_event(std::string(kOnboardingWindow), platform::WindowEvent::Focused);
    // The clock has not moved, so the mark comes from the return to the window and not from the
    // twenty-second check.
    EXPECT_TRUE(relaunch_due());
}

TEST_F(Onboarding, FinishingSavesTheStartKeyClosesTheWindowAndDropsThePopover) {
    // Starting settings and the start key that must be saved at the end; an empty key means that
    // none is stored.
    struct Case {
        const char *name;
        bool onboarded;
        std::optional<std::string> key;
        std::optional<std::string> saved_key;
    };
    // The default key is filled in only when onboarding finishes for the first time and no key is
    // set. A chosen "fn" stays, and somebody onboarded before with no key keeps none.
    const std::vector<Case> cases = {
        {"first run", false, std::nullopt, "right-option"},
        {"key already chosen", false, "fn", "fn"},
        {"onboarded before", true, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.onboarded = c.onboarded;
        settings.dictate_key = c.key;
        store_settings(settings);
        // Opened with the screen wanted, so that the two rows found after finishing show that this
        // wish was dropped.
        open_onboarding_window(*app, true);
        ASSERT_TRUE(shell.window_exists(kOnboardingWindow));
        const int applied = call_settings_applied.load();

        finish_onboarding(*app);
        EXPECT_TRUE(saved_settings().onboarded);
        EXPECT_EQ(saved_settings().dictate_key, c.saved_key);
        EXPECT_EQ(call_settings_applied.load(), applied + 1);
        EXPECT_FALSE(shell.window_exists(kOnboardingWindow));
        // No longer asking for the screen: a refresh lists the two base rows.
        refresh_permissions(*app);
        EXPECT_EQ(row_ids(), (std::vector<std::string>{"microphone", "accessibility"}));

        // The popover drops down a quarter second later.
        const int shows = popover_window ? popover_window->state().shows : 0;
        ASSERT_TRUE(clock.wait_for_pending(250ms));
        // The delay is pending but has not passed, so the popover must not have been shown yet.
        EXPECT_TRUE(!popover_window || popover_window->state().shows == shows);
        clock.advance(250ms);
        ASSERT_TRUE(main_until([&] { return popover_window && popover_window->state().shows == shows + 1; }));
    }
}

TEST_F(Onboarding, OpenAtLoginChangesAndAFailureLeavesTheRealState) {
    set_open_at_login(*app, true);
    EXPECT_TRUE(ctl->current_snapshot().open_at_login);
    set_open_at_login(*app, false);
    EXPECT_FALSE(ctl->current_snapshot().open_at_login);
    (void)permissions->set_open_at_login(true);
    // The fake is on and the call asks for on, yet reading it back fails. The snapshot must follow
    // that failed reading instead of repeating what was asked for.
    permissions->fail_open_at_login("read-only folder");
    set_open_at_login(*app, true);
    EXPECT_FALSE(ctl->current_snapshot().open_at_login); // unreadable counts as off
}

TEST_F(Onboarding, InputMonitoringAsksAndOnARepeatAlsoOpensThePane) {
    EXPECT_TRUE(request_input_monitoring(*app, false));
    EXPECT_TRUE(permissions->panes().empty());
    permissions->set_listen_events(false);
    EXPECT_FALSE(request_input_monitoring(*app, true));
    // Two requests for two calls: the first asked although listening was already allowed. The pane
    // opened only in the second call, which was both a repeat and refused.
    EXPECT_EQ(permissions->listen_event_requests(), 2);
    EXPECT_EQ(permissions->panes(), std::vector<SettingsPane>{SettingsPane::ListenEvent});
}

} // namespace
} // namespace tolva::test
