// Waiting for a window manager that a test started on its X display. Includes Xlib: include it
// after the program's own headers, whose names Xlib's macros (None, Status) would rename.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "eventually.h"

namespace tolva::test {

// The window manager has announced itself on the root window. Windows mapped before that are never
// managed (no stacking list, no minimising, no frames).
inline bool window_manager_ready(Display *dpy) {
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    return eventually([&] {
        Atom type;
        int format;
        unsigned long n = 0, rest = 0;
        unsigned char *data = nullptr;
        XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &rest, &data);
        if (data) XFree(data);
        return n == 1;
    });
}

} // namespace tolva::test
