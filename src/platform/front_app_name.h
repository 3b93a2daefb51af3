// The application in front: the one whose window is active. X11 answers through the window
// manager's active-window property; tests use a fake.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tolva::platform {

class FrontAppName {
public:
    virtual ~FrontAppName() = default;
    // The front application's name; none without an active window or a window manager.
    virtual std::optional<std::string> front_app_name() = 0;
};

// The class of the active window's WM_CLASS on the default X display; call on the main thread.
std::unique_ptr<FrontAppName> make_x11_front_app_name();

} // namespace tolva::platform
