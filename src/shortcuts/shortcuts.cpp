/*
 * Keeps the global shortcuts held by the program in step with its settings and state.
 * register_shortcuts passes the record, meeting and Jam shortcuts through renew and publishes each
 * outcome, while failures of the mark and Escape shortcuts are only logged. The functions find the
 * shared Hotkeys through the App, and the actions must be installed there first, because handlers
 * copy them at registration. For Escape, set_escape_grab records the wish in an atomic flag and
 * the main thread applies it.
 */
#include "shortcuts/shortcuts.h"

#include <chrono>
#include <optional>

#include "base/log.h"
#include "state/controller.h"
#include "state/publication.h"
#include "state/settings.h"

namespace tolva {

namespace {

std::shared_ptr<spdlog::logger> hotkey_log() { return log_target(kHotkeyTarget); }

// A handler that starts `action` as a task on a press and ignores the release.
platform::ShortcutHandler on_press_task(App &app, ControllerAction action) {
    // The App is captured by reference and must outlive the registration. The controller is looked
    // up at each press, not at registration, and the task's copy of the pointer keeps it alive
    // until the action ends.
    return [&app, action = std::move(action)](platform::ShortcutState state) {
        // Calling an empty std::function would throw, so a shortcut without an installed action
        // does nothing.
        if (state != platform::ShortcutState::pressed || !action) return;
        auto ctl = app.controller();
        if (!ctl) return;
        app.tasks().spawn([ctl, action] { action(ctl); });
    };
}

std::string taken_text(std::string_view label) {
    return std::string(label) + " is taken by another app, or the system won't allow it";
}

std::string record_taken_text(std::string_view label) {
    return taken_text(label) + ". Switch it off, or free it up and switch it on again.";
}

// Releases `shortcut` when it is held, then takes it when `wanted`; the error text to show, or none.
std::optional<std::string> renew(Hotkeys &hotkeys, std::string_view shortcut, bool wanted,
                                 platform::ShortcutHandler handler) {
    // Releasing first lets a held shortcut be taken again with the new handler. A failed release
    // does not stop the attempt below, whose own error then decides the text shown.
    if (hotkeys.is_registered(shortcut))
        if (auto released = hotkeys.release(shortcut); !released)
            hotkey_log()->warn("[tolva/hotkey] could not release {}: {}", shortcut, released.error());
    // Returning none also clears an earlier error once the caller publishes it, so a shortcut
    // switched off shows no complaint.
    if (!wanted) return std::nullopt;
    auto taken = hotkeys.take(shortcut, std::move(handler));
    if (taken) return std::nullopt;
    hotkey_log()->warn("[tolva/hotkey] could not register {}: {}", shortcut, taken.error());
    return shortcut == kRecordShortcut ? record_taken_text(shortcut) : taken_text(shortcut);
}

} // namespace

Hotkeys::Hotkeys(App &app, std::shared_ptr<platform::GlobalShortcuts> facility)
    : app(app), facility_(std::move(facility)) {}

std::expected<void, std::string> Hotkeys::take(std::string_view shortcut, platform::ShortcutHandler handler) {
    return facility_->register_shortcut(std::string(shortcut), std::move(handler));
}

std::expected<void, std::string> Hotkeys::release(std::string_view shortcut) {
    return facility_->release(std::string(shortcut));
}

bool Hotkeys::is_registered(std::string_view shortcut) { return facility_->is_registered(std::string(shortcut)); }

std::string record_shortcut_label() { return std::string(kRecordShortcut); }

void register_shortcuts(App &app, bool enabled) {
    auto hotkeys = app.state<Hotkeys>();
    auto ctl = app.controller();
    if (!hotkeys || !ctl) return;
    const Settings settings = settings_deserialize(app);
    const ShortcutActions &actions = hotkeys->actions;

    // An unset setting counts as off: with `enabled` true and meetings_enabled unset, the shortcut
    // is released if held, not taken, and its error is cleared.
    auto meeting = renew(*hotkeys, kMeetingShortcut, enabled && settings.meetings_enabled.value_or(false),
                         on_press_task(app, actions.toggle_meeting));
    ctl->publish([&](Snapshot &s) { s.meeting.shortcut_error = meeting; });

    auto jam = renew(*hotkeys, kJamShortcut, enabled && settings.jam_enabled.value_or(false),
                     on_press_task(app, actions.toggle_jam));
    ctl->publish([&](Snapshot &s) { s.jam.shortcut_error = jam; });

    auto record = renew(*hotkeys, kRecordShortcut, enabled, on_press_task(app, actions.record));
    // The view carries `enabled` as requested even when registration failed; the failure shows
    // only in its error text.
    ctl->publish([&](Snapshot &s) { s.hotkey = HotkeyView{enabled, record_shortcut_label(), record}; });
}

void reregister_shortcuts(App &app) { register_shortcuts(app, !settings_deserialize(app).hotkey_off); }

void set_mark_shortcut(App &app, bool on) {
    auto hotkeys = app.state<Hotkeys>();
    if (!hotkeys) return;
    // Giving up a held registration first means a repeated call with `on` true takes the shortcut
    // afresh instead of colliding with itself.
    if (hotkeys->is_registered(kMarkShortcut)) (void)hotkeys->release(kMarkShortcut);
    if (!on) return;
    // The mark only writes the journal under its lock, so it runs on the main thread directly.
    auto mark = [&app, action = hotkeys->actions.mark_meeting_moment](platform::ShortcutState state) {
        // Both the press check and the controller lookup happen here because this handler bypasses
        // on_press_task.
        if (state != platform::ShortcutState::pressed || !action) return;
        if (auto ctl = app.controller()) action(ctl);
    };
    if (auto taken = hotkeys->take(kMarkShortcut, mark); !taken)
        hotkey_log()->warn("[tolva/hotkey] could not register {}: {}", kMarkShortcut, taken.error());
}

void set_escape_grab(App &app, bool wanted) {
    auto hotkeys = app.state<Hotkeys>();
    // The exchange stores the new wish and returns the old one in a single step, so of several
    // threads asking for the same change only one goes on. The flag starts false, so a first call
    // with false ends here.
    if (!hotkeys || hotkeys->escape_wanted.exchange(wanted) == wanted) return;
    // Two changes from two threads may reach the main thread in either order; the flag's latest
    // value is the one to act on.
    (void)app.shell().run_on_main([&app, hotkeys] { set_escape_shortcut(app, hotkeys->escape_wanted.load()); });
}

void set_escape_shortcut(App &app, bool wanted) {
    auto hotkeys = app.state<Hotkeys>();
    if (!hotkeys) return;
    // Acting on the difference from what is really held makes repeated calls harmless: if two
    // queued tasks both read true, the first takes Escape and the second finds it held. After a
    // failed take it is still not held, so a later call with true tries again.
    const bool held = hotkeys->is_registered(kEscapeShortcut);
    if (wanted && !held) {
        if (auto taken = hotkeys->take(kEscapeShortcut, on_press_task(app, hotkeys->actions.escape)); !taken)
            hotkey_log()->warn("[tolva/hotkey] Esc will not cancel this countdown: {}", taken.error());
    } else if (!wanted && held) {
        if (auto released = hotkeys->release(kEscapeShortcut); !released)
            hotkey_log()->warn("[tolva/hotkey] could not give Esc back: {}", released.error());
    }
}

} // namespace tolva
