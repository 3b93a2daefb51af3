// Whether a window picked earlier is still there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace tolva::platform {

class WindowPresence {
public:
    virtual ~WindowPresence() = default;
    // False once the window is gone; none when the check itself could not run. Blocking.
    virtual std::optional<bool> window_exists(std::uint32_t window_id) = 0;
};

// Asks the X server about the window on a connection of its own.
std::unique_ptr<WindowPresence> make_x11_window_presence();

} // namespace tolva::platform
