// Watching a single key that is no shortcut (the right Alt key, Fn): its presses and releases are
// heard without taking the key from the focused app. The X11 watcher reads XInput2 raw key events
// of the root window; tests use a fake.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/global_shortcuts.h"

namespace tolva::platform {

enum class WatchedKey { right_alt, fn };

// Why a key cannot be watched; the caller says it to the user in its own words.
struct KeyWatchError {
    enum class Reason {
        no_display,  // no connection to the display
        no_xinput2,  // the display has no XInput2 raw key events
        no_keycode,  // the keyboard map has no key for it
    };
    Reason reason;
    std::string detail;
};

// One watched key; destroying it stops the watching (its thread is joined), after which the
// handler is not called again.
class KeyWatch {
public:
    virtual ~KeyWatch() = default;
};

class KeyWatcher {
public:
    virtual ~KeyWatcher() = default;
    // Starts watching; `handler` hears each press and release of the key once, on the main thread.
    virtual std::expected<std::unique_ptr<KeyWatch>, KeyWatchError> watch(WatchedKey key, ShortcutHandler handler) = 0;
};

// Each watch opens its own connection to the X display named by DISPLAY and a thread reading it;
// handlers are handed to `dispatch`.
std::unique_ptr<KeyWatcher> make_x11_key_watcher(MainThreadDispatch dispatch);

} // namespace tolva::platform
