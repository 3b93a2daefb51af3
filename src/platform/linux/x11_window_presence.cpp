#include "platform/window_presence.h"

#include <mutex>

#include "platform/linux/x11_errors.h"

namespace tolva::platform {
namespace {

class X11WindowPresence final : public WindowPresence {
public:
    std::optional<bool> window_exists(std::uint32_t window_id) override {
        std::lock_guard lock(mutex_);
        // The connection is opened on first use, so a program that never runs a Jam never holds one.
        if (!display_) display_.reset(open_own_display());
        if (!display_) return std::nullopt;
        XWindowAttributes attributes;
        const unsigned char error = first_error_of(display_.get(), [&] {
            XGetWindowAttributes(display_.get(), static_cast<Window>(window_id), &attributes);
        });
        if (error == Success) return true;
        if (error == BadWindow) return false;
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    OwnDisplay display_;
};

} // namespace

std::unique_ptr<WindowPresence> make_x11_window_presence() { return std::make_unique<X11WindowPresence>(); }

} // namespace tolva::platform
