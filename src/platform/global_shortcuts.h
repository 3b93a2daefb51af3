// System-wide keyboard shortcuts: a key with modifiers that reaches the program while another app
// is in front. The X11 facility serves the program; tests use a fake.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tolva::platform {

enum class ShortcutState { pressed, released };
using ShortcutHandler = std::function<void(ShortcutState)>;
// Runs a piece of work on the main thread (the shell's `run_on_main`).
using MainThreadDispatch = std::function<void(std::function<void()>)>;

// Modifier bits of a parsed shortcut.
inline constexpr unsigned shortcut_control = 1u << 0;
inline constexpr unsigned shortcut_alt = 1u << 1;
inline constexpr unsigned shortcut_shift = 1u << 2;
inline constexpr unsigned shortcut_command = 1u << 3;

struct ParsedShortcut {
    unsigned modifiers = 0;
    // The key as X names its keysym ("r", "space", "Return", "F13", "Escape", "Up", "7").
    std::string keysym_name;
};

// Reads "Alt+Shift+R", "Control+Alt+KeyD", "Shift+Command+Space", "F13", "Escape": modifiers
// Control (Ctrl), Alt, Shift, Command (Super) in any order and case, then one key: a letter, a
// digit, KeyA..KeyZ, Digit0..Digit9, F1..F20, Space, Tab, Enter, Escape or an arrow.
std::expected<ParsedShortcut, std::string> parse_global_shortcut(const std::string &shortcut);

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Takes the key for this program; `handler` hears each press and release once, on the main
    // thread. The error says why the key could not be taken.
    virtual std::expected<void, std::string> register_shortcut(const std::string &shortcut,
                                                               ShortcutHandler handler) = 0;
    virtual std::expected<void, std::string> release(const std::string &shortcut) = 0;
    virtual bool is_registered(const std::string &shortcut) = 0;
};

// Opens its own connection to the X display named by DISPLAY and a thread that reads its events;
// handlers are handed to `dispatch`.
std::expected<std::unique_ptr<GlobalShortcuts>, std::string> open_x11_global_shortcuts(MainThreadDispatch dispatch);

} // namespace tolva::platform
