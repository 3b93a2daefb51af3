// Window-manager properties of X11 windows that several of the program's X11 modules read: the
// client list, a window's owning process and title, and the active window; and the monitors.
#pragma once

#include "platform/screen_source.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolva::platform {

// The window manager's client windows, bottom to top; without a window manager, the root's mapped
// children.
inline std::vector<Window> stacking_bottom_to_top(Display *dpy) {
    std::vector<Window> out;
    const Window root = DefaultRootWindow(dpy);
    for (const char *name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
        Atom prop = XInternAtom(dpy, name, True);
        if (prop == None) continue;
        Atom type;
        int format;
        unsigned long n = 0, rest = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(dpy, root, prop, 0, 1 << 16, False, XA_WINDOW, &type, &format, &n, &rest, &data) ==
                Success &&
            data != nullptr && format == 32) {
            const auto *w = reinterpret_cast<const unsigned long *>(data);
            out.assign(w, w + n);
        }
        if (data) XFree(data);
        if (!out.empty()) return out;
    }
    // No window manager: the root's mapped children, already bottom to top.
    Window root_ret, parent;
    Window *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, root, &root_ret, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable && a.c_class == InputOutput)
                out.push_back(children[i]);
        }
    }
    if (children) XFree(children);
    return out;
}

// A 32-bit CARDINAL property of one value; none when the window does not carry it.
inline std::optional<unsigned long> cardinal_property(Display *dpy, Window w, const char *name) {
    Atom prop = XInternAtom(dpy, name, True);
    if (prop == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long n = 0, rest = 0;
    unsigned char *data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(dpy, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &rest, &data) == Success &&
        data != nullptr && format == 32 && n == 1)
        value = *reinterpret_cast<unsigned long *>(data) & 0xFFFFFFFFul;
    if (data) XFree(data);
    return value;
}

// _NET_WM_PID; 0 when the window does not say.
inline std::int64_t window_pid(Display *dpy, Window w) {
    return static_cast<std::int64_t>(cardinal_property(dpy, w, "_NET_WM_PID").value_or(0));
}

// _NET_WM_NAME in UTF-8, else WM_NAME; empty when the window has neither.
inline std::string window_title(Display *dpy, Window w) {
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long n = 0, rest = 0;
    unsigned char *data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &rest, &data) == Success &&
        data != nullptr && format == 8)
        title.assign(reinterpret_cast<char *>(data), n);
    if (data) XFree(data);
    if (title.empty()) {
        char *name = nullptr;
        if (XFetchName(dpy, w, &name) && name) title = name;
        if (name) XFree(name);
    }
    return title;
}

// The window manager's _NET_ACTIVE_WINDOW; none without a window manager or an active window.
inline std::optional<Window> active_window(Display *dpy) {
    const Atom property = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", True);
    if (property == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), property, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) != Success)
        return std::nullopt;
    std::optional<Window> window;
    if (data && type == XA_WINDOW && format == 32 && count == 1) {
        Window value = *reinterpret_cast<Window *>(data);
        if (value != None) window = value;
    }
    if (data) XFree(data);
    return window;
}

// Every XRandR monitor (global pixels, origin top left) in the server's order; the whole screen when
// it lists none.
inline std::vector<Rect> xrandr_monitors(Display *dpy) {
    std::vector<Rect> out;
    int count = 0;
    XRRMonitorInfo *info = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
    for (int i = 0; info && i < count; ++i)
        out.push_back(Rect{double(info[i].x), double(info[i].y), double(info[i].width), double(info[i].height)});
    if (info) XRRFreeMonitors(info);
    if (out.empty()) {
        const int s = DefaultScreen(dpy);
        out.push_back(Rect{0, 0, double(DisplayWidth(dpy, s)), double(DisplayHeight(dpy, s))});
    }
    return out;
}

} // namespace tolva::platform
