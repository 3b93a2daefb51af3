#include "platform/linux/x11_errors.h"

#include <mutex>
#include <unordered_map>

namespace tolva::platform {
namespace {

// Xlib has one error handler for the whole process. Ours is installed once and consults this table.
// The lock is recursive and held while a connection closes: XCloseDisplay waits for the server and
// can raise an error on this thread, and a closed connection's address must not be taken for ours
// when a new connection elsewhere reuses it.
std::recursive_mutex own_displays_mutex;
// Each connection of ours, with the first error since first_error_of last asked.
std::unordered_map<Display *, unsigned char> own_displays;
XErrorHandler handler_before_ours = nullptr;
std::once_flag handler_installed;

int on_x_error(Display *display, XErrorEvent *event) {
    XErrorHandler before;
    {
        std::lock_guard lock(own_displays_mutex);
        const auto own = own_displays.find(display);
        if (own != own_displays.end()) {
            if (own->second == Success) own->second = event->error_code;
            return 0;
        }
        before = handler_before_ours;
    }
    return before ? before(display, event) : 0;
}

} // namespace

Display *open_own_display(const char *name) {
    std::call_once(handler_installed, [] {
        std::lock_guard lock(own_displays_mutex);
        handler_before_ours = XSetErrorHandler(on_x_error);
    });
    Display *display = XOpenDisplay(name);
    if (!display) return nullptr;
    std::lock_guard lock(own_displays_mutex);
    own_displays[display] = Success;
    return display;
}

void close_own_display(Display *display) {
    if (!display) return;
    std::lock_guard lock(own_displays_mutex);
    XCloseDisplay(display);
    own_displays.erase(display);
}

unsigned char first_error_of(Display *display, const std::function<void()> &requests) {
    {
        std::lock_guard lock(own_displays_mutex);
        if (const auto own = own_displays.find(display); own != own_displays.end()) own->second = Success;
    }
    requests();
    XSync(display, False);
    std::lock_guard lock(own_displays_mutex);
    const auto own = own_displays.find(display);
    return own == own_displays.end() ? Success : own->second;
}

} // namespace tolva::platform
