/*
 * Gates activities on the permissions they need and keeps the onboarding window's data current.
 * The installed hook gathers the permission facts, tests them against the required rows and, when
 * one is unmet, hides the popover and opens the window. While the window exists, a background task
 * and its focus events re-read the permissions and publish differences into the Snapshot. The
 * request functions ask the system or open a settings pane, and the delayed screen check may mark
 * a relaunch as due. These paths share one OnboardingState, so install_onboarding has to run
 * first.
 */
#include "windows/onboarding.h"

#include "base/log.h"
#include "state/quit.h"
#include "state/controller.h"
#include "state/settings.h"
#include "state/settings_patch.h" // DictationSettingsHost
#include "windows/popover.h"

namespace tolva {

namespace {

constexpr std::string_view kOnboardingUiTarget = "tolva_app_lib::ui";
constexpr std::string_view kOnboardingTarget = "tolva_app_lib::onboarding";

// Null until install_onboarding has registered the state, so every caller tests the result before
// using it.
std::shared_ptr<OnboardingState> onboarding_state(App &app) { return app.state<OnboardingState>(); }

bool row_satisfied(OnboardingRowKind kind, const PermissionFacts &facts) {
    switch (kind) {
    case OnboardingRowKind::Microphone: return facts.microphone;
    case OnboardingRowKind::Accessibility: return facts.accessibility;
    case OnboardingRowKind::Screen: return facts.screen;
    // Without accounts nobody has to sign in.
    case OnboardingRowKind::Account: return facts.signed_in || !facts.accounts;
    }
    // Reached only by a value outside the enumerators. It counts as unmet, so a required row of
    // such a kind keeps onboarding incomplete.
    return false;
}

std::string_view row_id(OnboardingRowKind kind) {
    switch (kind) {
    case OnboardingRowKind::Microphone: return "microphone";
    case OnboardingRowKind::Accessibility: return "accessibility";
    case OnboardingRowKind::Screen: return "screen";
    case OnboardingRowKind::Account: return "account";
    }
    return "";
}

// The permission fields of the Snapshot as the system gives them now.
struct PermissionFields {
    std::uint8_t mic_permission = kMicUndetermined;
    bool screen_permission = false;
    bool open_at_login = false;
    bool can_relaunch = false;
};

// The cast relies on MicAccess having the same numbers as the kMic constants that
// refresh_permissions compares with. A login setting that cannot be read is reported as off.
PermissionFields read_permission_fields(OnboardingState &state) {
    PermissionFields fields;
    fields.mic_permission = static_cast<std::uint8_t>(state.permissions->microphone());
    fields.screen_permission = state.permissions->screen();
    fields.open_at_login = state.permissions->open_at_login().value_or(false);
    fields.can_relaunch = !no_app_bundle(state.executable);
    return fields;
}

// Hides the popover through the hook setup installs (it also closes an open Jam window picker).
void make_way(App &app) {
    if (app.hooks.hide_popover) app.hooks.hide_popover();
}

void log_no_sound_server() {
    log_target(kOnboardingTarget)
        ->warn("[tolva/onboarding] no PulseAudio-compatible sound server answers: the microphone cannot be used");
}

void refresh_dictation(App &app) {
    if (auto dictator = app.state<DictationSettingsHost>()) dictator->refresh_dictation_view();
}

// Refreshes before it sleeps, so a new window has current values at once. The loop notices a
// closed window only after the current sleep, and it also stops when the clock has ended its
// waits.
void onboarding_refresh_task(App &app) {
    while (app.shell().window_exists(kOnboardingWindow) && !app.clock().waits_ended()) {
        refresh_permissions(app);
        app.clock().sleep_for(kOnboardingRefreshEvery);
    }
}

} // namespace

void install_onboarding(App &app, std::shared_ptr<platform::Permissions> permissions,
                        std::optional<std::filesystem::path> executable) {
    // Has to come before the next line, which moves the pointer away and would leave an empty one
    // to register here.
    app.manage(permissions);
    app.manage(std::make_shared<OnboardingState>(std::move(permissions), std::move(executable)));
    app.hooks.ensure_onboarded = [&app](bool screen_wanted) { return ensure_onboarded(app, screen_wanted); };
}

// Fields start as false and stay so when the state or the controller is absent. Without the state
// the microphone therefore counts as missing, and onboarding cannot be complete.
PermissionFacts permission_facts(App &app) {
    PermissionFacts facts;
    if (auto state = onboarding_state(app)) {
        facts.microphone = state->permissions->microphone() == platform::MicAccess::Granted;
        facts.accessibility = state->permissions->accessibility();
        facts.screen = state->permissions->screen();
    }
    if (auto ctl = app.controller()) {
        ctl->read([&](const Snapshot &s) {
            facts.signed_in = s.account.has_value();
            // Not yet knowing whether there are accounts counts as having none, so nobody is held
            // up by a sign-in that may not be needed.
            facts.accounts = s.accounts_enabled.value_or(false);
        });
    }
    return facts;
}

std::vector<OnboardingRowItem> onboarding_rows(bool accounts, bool screen_wanted) {
    std::vector<OnboardingRowItem> rows = {{OnboardingRowKind::Microphone}, {OnboardingRowKind::Accessibility}};
    if (accounts) rows.push_back({OnboardingRowKind::Account});
    if (screen_wanted) rows.push_back({OnboardingRowKind::Screen});
    return rows;
}

// With microphone and accessibility allowed, no accounts and screen capture missing, this is true
// for screen_wanted false and false for screen_wanted true.
bool onboarding_complete(const PermissionFacts &facts, bool screen_wanted) {
    for (const auto &row : onboarding_rows(facts.accounts, screen_wanted))
        if (row.required && !row_satisfied(row.kind, facts)) return false;
    return true;
}

// Unknown accounts are treated as in permission_facts, so the window lists the same rows that the
// completeness test uses.
std::vector<OnboardingRow> onboarding_rows_view(std::optional<bool> accounts_enabled, bool screen_wanted) {
    std::vector<OnboardingRow> view;
    for (const auto &row : onboarding_rows(accounts_enabled.value_or(false), screen_wanted))
        view.push_back(OnboardingRow{std::string(row_id(row.kind)), row.required});
    return view;
}

// Does not wait for the user: after false the activity must not start, and a later attempt runs
// the whole test again.
bool ensure_onboarded(App &app, bool screen_wanted) {
    if (onboarding_complete(permission_facts(app), screen_wanted)) return true;
    make_way(app);
    open_onboarding_window(app, screen_wanted);
    return false;
}

void open_onboarding_window(App &app, bool screen_wanted) {
    auto state = onboarding_state(app);
    auto ctl = app.controller();
    if (!state || !ctl) return;
    // Stored before refresh_permissions runs, because that rebuilds the rows from this flag and
    // would otherwise put back the rows of the previous opening.
    state->screen_wanted.store(screen_wanted);
    ctl->publish([&](Snapshot &s) { s.onboarding.rows = onboarding_rows_view(s.accounts_enabled, screen_wanted); });
    refresh_permissions(app);

    auto &shell = app.shell();
    // An existing window is only brought forward. Returning here avoids starting a second refresh
    // task for it.
    if (shell.window_exists(kOnboardingWindow)) {
        shell.show_window(kOnboardingWindow);
        shell.focus_window(kOnboardingWindow);
        return;
    }
    platform::WindowOptions options;
    options.label = std::string(kOnboardingWindow);
    options.page = "onboarding.html";
    options.title = "Welcome to Tolva";
    options.width = 460;
    options.height = 760;
    options.visible = true;
    options.resizable = false;
    // The page's own dark background, so that no light frame shows before it has painted.
    options.background_rgb = 0x0b0c10;
    if (auto made = shell.create_window(options); !made) {
        log_target(kOnboardingUiTarget)->error("[tolva/ui] onboarding: {}", made.error());
        return;
    }
    shell.focus_window(kOnboardingWindow);
    // Started only after the window was created, since the task ends at once when it finds no
    // window.
    app.tasks().spawn([&app] { onboarding_refresh_task(app); });
    shell.on_window_event(
        [&app](const std::string &label, platform::WindowEvent event) { on_onboarding_window_event(app, label, event); });
}

void on_onboarding_window_event(App &app, const std::string &label, platform::WindowEvent event) {
    if (label != kOnboardingWindow) return;
    auto state = onboarding_state(app);
    auto ctl = app.controller();
    if (!state || !ctl) return;
    auto screen_missing = [&] {
        return ctl->read([](const Snapshot &s) { return s.screen_requested && !s.screen_permission; });
    };
    if (event == platform::WindowEvent::Focused) {
        // Has to come first: screen_missing reads the Snapshot, so without this a permission
        // granted in the meantime would still look missing.
        refresh_permissions(app);
        // Screen capture reaches a running program only after a relaunch: coming back from the
        // settings without it means one is due.
        if (state->left_for_settings.exchange(false) && screen_missing()) mark_relaunch_due(app);
    } else if (event == platform::WindowEvent::Unfocused) {
        if (screen_missing()) state->left_for_settings.store(true);
    }
}

// Reads the system before entering publish, then compares inside it with the Snapshot as it
// stands. The callback's false means that nothing changed, which matters because this runs every
// second while the window is open.
void refresh_permissions(App &app) {
    refresh_dictation(app);
    auto state = onboarding_state(app);
    auto ctl = app.controller();
    if (!state || !ctl) return;
    const PermissionFields fields = read_permission_fields(*state);
    const bool screen_wanted = state->screen_wanted.load();
    bool server_went = false;
    ctl->publish([&](Snapshot &s) {
        // This can keep or clear the flag but not raise it; mark_relaunch_due does that. If a
        // relaunch was due and screen capture is now allowed, the result is false.
        const bool relaunch_due = s.relaunch_due && s.screen_requested && !fields.screen_permission;
        auto rows = onboarding_rows_view(s.accounts_enabled, screen_wanted);
        // The rows are compared too, so a change in accounts_enabled reaches the window even when
        // no permission changed.
        if (s.mic_permission == fields.mic_permission && s.screen_permission == fields.screen_permission &&
            s.open_at_login == fields.open_at_login && s.onboarding.rows == rows &&
            s.can_relaunch == fields.can_relaunch && s.relaunch_due == relaunch_due)
            return false;
        // Taken before the assignment below overwrites the old value. It is true only on the
        // change to no sound server, so the periodic refresh logs it once and not every second.
        server_went = fields.mic_permission == kMicNoSoundServer && s.mic_permission != kMicNoSoundServer;
        s.mic_permission = fields.mic_permission;
        s.screen_permission = fields.screen_permission;
        s.open_at_login = fields.open_at_login;
        s.can_relaunch = fields.can_relaunch;
        s.relaunch_due = relaunch_due;
        s.onboarding.rows = std::move(rows);
        return true;
    });
    if (server_went) log_no_sound_server();
}

void mark_relaunch_due(App &app) {
    auto state = onboarding_state(app);
    auto ctl = app.controller();
    if (!state || !ctl) return;
    // Asks the system directly, as the delayed check of request_screen comes here without
    // refreshing the Snapshot first.
    const bool screen = state->permissions->screen();
    ctl->publish([&](Snapshot &s) {
        if (s.relaunch_due || !s.screen_requested || screen) return false;
        s.relaunch_due = true;
        return true;
    });
}

void request_mic(App &app) {
    auto state = onboarding_state(app);
    if (!state) return;
    switch (state->permissions->microphone()) {
    case platform::MicAccess::Undetermined:
        // Whatever the second look finds reaches the pages through the refresh.
        app.tasks().spawn([&app, state] {
            state->permissions->request_microphone();
            refresh_permissions(app);
        });
        // Skips the refresh at the end, because the task does its own once the request has
        // returned.
        return;
    // A denied microphone is changed in the settings pane. While the onboarding window is open,
    // its periodic refresh picks up the new answer.
    case platform::MicAccess::Denied:
        state->permissions->open_pane(platform::SettingsPane::Microphone);
        break;
    case platform::MicAccess::NoSoundServer:
        // Nothing can be allowed: the pages say why, and the log says that it was asked.
        log_no_sound_server();
        break;
    case platform::MicAccess::Granted:
        break;
    }
    refresh_permissions(app);
}

// Records the request in both the settings and the Snapshot before asking. The focus handler looks
// at that Snapshot flag, so it must already be set if the request or the pane takes the focus
// away.
void request_screen(App &app) {
    auto state = onboarding_state(app);
    auto ctl = app.controller();
    if (!state || !ctl) return;
    update_settings(app, [](Settings &s) { s.screen_requested = true; });
    ctl->publish([](Snapshot &s) { s.screen_requested = true; });
    if (!state->permissions->request_screen()) state->permissions->open_pane(platform::SettingsPane::ScreenCapture);
    // fetch_add gives the old value, so adding 1 yields this request's own number. After two quick
    // requests the numbers are 1 and 2: the first check wakes, reads 2 and does nothing, and the
    // second decides after its own full delay.
    const std::uint64_t generation = state->screen_request_generation.fetch_add(1) + 1;
    app.tasks().spawn([&app, state, generation] {
        app.clock().sleep_for(kScreenCheckDelay);
        if (app.clock().waits_ended()) return;
        if (state->screen_request_generation.load() == generation && !state->permissions->screen())
            mark_relaunch_due(app);
    });
}

void set_open_at_login(App &app, bool on) {
    if (auto state = onboarding_state(app)) {
        if (auto changed = state->permissions->set_open_at_login(on); !changed)
            log_target(kOnboardingTarget)->warn("[tolva/onboarding] open at login: {}", changed.error());
    }
    // Runs after a failure as well, so the Snapshot shows the setting the system really has and
    // not the one asked for.
    refresh_permissions(app);
}

// The onboarded flag records that the steps were finished; ensure_onboarded goes by the
// permissions and does not look at it.
void finish_onboarding(App &app) {
    update_settings(app, [](Settings &s) {
        // The key a new user starts with: the right Alt key, which X11 always sees.
        if (!s.onboarded && !s.dictate_key) s.dictate_key = "right-option";
        s.onboarded = true;
    });
    if (app.hooks.apply_call_settings) app.hooks.apply_call_settings();
    // Later refreshes then build the rows without screen capture, until an opening asks for it
    // again.
    if (auto state = onboarding_state(app)) state->screen_wanted.store(false);
    // Closing the window is also what ends its refresh task.
    if (app.shell().window_exists(kOnboardingWindow)) app.shell().close_window(kOnboardingWindow);
    // The popover drops down as the onboarding window goes away.
    app.tasks().spawn([&app] {
        app.clock().sleep_for(kPopoverAfterFinish);
        if (!app.clock().waits_ended()) show_popover(app);
    });
}

void open_screen_settings(App &app) {
    make_way(app);
    open_onboarding_window(app, false);
}

void show_accessibility_prompt(App &app) {
    if (auto state = onboarding_state(app)) state->permissions->open_pane(platform::SettingsPane::Accessibility);
}

bool request_input_monitoring(App &app, bool asked_before) {
    auto state = onboarding_state(app);
    // Without the onboarding state nothing is asked, and the answer is the same as for not
    // allowed.
    if (!state) return false;
    return platform::request_input_monitoring(*state->permissions, asked_before);
}

void open_keyboard_settings(App &app) {
    if (auto state = onboarding_state(app)) state->permissions->open_pane(platform::SettingsPane::Keyboard);
}

} // namespace tolva
