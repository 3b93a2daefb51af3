// Waiting for the window manager that GtkDisplay starts. Includes Xlib: include it after the
// program's own headers, whose names Xlib's macros (None, Status) would rename.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "gtk_display.h"

namespace tolva::test {

// Windows mapped before metacity has announced itself are never managed (no stacking list, no
// minimising).
inline bool window_manager_ready() {
    Display *dpy = gdk_x11_get_default_xdisplay();
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    return pump_until([&] {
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
