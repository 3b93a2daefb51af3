// The program's global shortcuts and who holds them: the record, meeting and Jam shortcuts as the
// settings switch them, Alt+Shift+K while a meeting records, Escape while the program wants it, and
// any other shortcut a subsystem takes (the dictation chord). What each shortcut does is installed
// with the Hotkeys (windows/hotkey.h). Only presses act; each handler starts a task.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/app.h"
#include "platform/global_shortcuts.h"

namespace tolva {

// The shortcut texts; people read them as they are written.
inline constexpr std::string_view kRecordShortcut = "Alt+Shift+R";
inline constexpr std::string_view kMeetingShortcut = "Alt+Shift+M";
inline constexpr std::string_view kJamShortcut = "Alt+Shift+J";
inline constexpr std::string_view kMarkShortcut = "Alt+Shift+K";
inline constexpr std::string_view kEscapeShortcut = "Escape";

inline constexpr std::string_view kHotkeyTarget = "tolva_app_lib::hotkey";

using ControllerAction = std::function<void(const std::shared_ptr<Controller> &)>;

// What the shortcuts do, and how Escape closes the Jam window picker.
struct ShortcutActions {
    ControllerAction toggle_meeting;
    ControllerAction toggle_jam;
    ControllerAction mark_meeting_moment;
    ControllerAction close_jam_picker;
    ControllerAction record;
    ControllerAction escape;
};

// App-wide: the facility the shortcuts are registered with, and whether Escape is wanted.
class Hotkeys {
public:
    Hotkeys(App &app, std::shared_ptr<platform::GlobalShortcuts> facility);

    std::expected<void, std::string> take(std::string_view shortcut, platform::ShortcutHandler handler);
    std::expected<void, std::string> release(std::string_view shortcut);
    bool is_registered(std::string_view shortcut);

    App &app;
    // Set once at start-up, before any shortcut is registered.
    ShortcutActions actions;
    std::atomic<bool> escape_wanted{false};

private:
    const std::shared_ptr<platform::GlobalShortcuts> facility_;
};

// Releases and registers again the meeting, Jam and record shortcuts (each when its switch and
// `enabled` allow), storing each one's state in the Snapshot and publishing it.
void register_shortcuts(App &app, bool enabled);
// register_shortcuts from the saved "hotkey_off".
// Without installed Hotkeys these and the functions below do nothing.
void reregister_shortcuts(App &app);
std::string record_shortcut_label();
// Takes Alt+Shift+K while a meeting records and gives it back after.
void set_mark_shortcut(App &app, bool on);
// Any thread: remembers whether Escape is wanted and hands only changes to the main thread.
void set_escape_grab(App &app, bool wanted);
// Main thread: registers or releases Escape.
void set_escape_shortcut(App &app, bool wanted);

} // namespace tolva
