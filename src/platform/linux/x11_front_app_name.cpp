/*
 * Names the application in front by the class of the active X11 window. The connection opens on
 * the first call, stays for later ones, and is tried again on the next call if opening failed; a
 * missing window, hint or class gives nullopt.
 */
#include "platform/front_app_name.h"

#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_windows.h"

namespace tolva::platform {

namespace {

class X11FrontAppName final : public FrontAppName {
public:
    ~X11FrontAppName() override {
        close_own_display(display_);
    }

    std::optional<std::string> front_app_name() override {
        if (!display_) display_ = open_own_display();
        if (!display_) return std::nullopt;
        auto window = active_window(display_);
        if (!window) return std::nullopt;
        XClassHint hint{};
        if (!XGetClassHint(display_, *window, &hint)) return std::nullopt;
        std::optional<std::string> name;
        if (hint.res_class && *hint.res_class) name = hint.res_class;
        // XGetClassHint allocates both strings, so each is freed here once the name is copied.
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return name;
    }

private:
    Display *display_ = nullptr;
};

} // namespace

std::unique_ptr<FrontAppName> make_x11_front_app_name() { return std::make_unique<X11FrontAppName>(); }

} // namespace tolva::platform
