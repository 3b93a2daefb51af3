// The program's own connections to the X server. Those connections read other programs' windows,
// which can close at any moment; the server then answers BadWindow (or BadDrawable, BadMatch), and
// Xlib's default handler would print it and end the whole process. On our own connections such an
// error only makes the request that caused it answer nothing, which every caller already reads as
// "absent". Errors on any other connection (GDK's) go on to the handler that was there before.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <memory>

namespace tolva::platform {

// XOpenDisplay(name), marked as ours; null when the display cannot be opened.
Display *open_own_display(const char *name = nullptr);
// Closes a connection from open_own_display; null is allowed.
void close_own_display(Display *display);

struct OwnDisplayCloser {
    void operator()(Display *display) const { close_own_display(display); }
};
using OwnDisplay = std::unique_ptr<Display, OwnDisplayCloser>;

// Runs `requests` on one of our connections and waits for the server's answer; the code of the first
// error they raised, or Success.
unsigned char first_error_of(Display *display, const std::function<void()> &requests);

} // namespace tolva::platform
