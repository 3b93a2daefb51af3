#include "platform/front_app_name.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tolva::platform {

namespace {

class X11FrontAppName final : public FrontAppName {
public:
    ~X11FrontAppName() override {
        if (display_) XCloseDisplay(display_);
    }

    std::optional<std::string> front_app_name() override {
        if (!display_) display_ = XOpenDisplay(nullptr);
        if (!display_) return std::nullopt;
        auto window = active_window();
        if (!window) return std::nullopt;
        XClassHint hint{};
        if (!XGetClassHint(display_, *window, &hint)) return std::nullopt;
        std::optional<std::string> name;
        if (hint.res_class && *hint.res_class) name = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return name;
    }

private:
    // The window manager's _NET_ACTIVE_WINDOW; none without a window manager or an active window.
    std::optional<Window> active_window() {
        const Atom property = XInternAtom(display_, "_NET_ACTIVE_WINDOW", True);
        if (property == None) return std::nullopt;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), property, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) != Success)
            return std::nullopt;
        std::optional<Window> window;
        if (data && type == XA_WINDOW && format == 32 && count == 1) {
            Window value = *reinterpret_cast<Window *>(data);
            if (value != None) window = value;
        }
        if (data) XFree(data);
        return window;
    }

    Display *display_ = nullptr;
};

} // namespace

std::unique_ptr<FrontAppName> make_x11_front_app_name() { return std::make_unique<X11FrontAppName>(); }

} // namespace tolva::platform
