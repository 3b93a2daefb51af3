// The Jam window picker's overlay: a nearly transparent cover over every monitor with the
// instruction bar and its "Choose from a list" button, and the highlight with two pills over the
// window under the pointer. Every call runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/screen_source.h"

namespace tolva::platform {

// A click on the overlay: on a "Choose from a list" button, or elsewhere at a point in global
// coordinates (origin top left).
struct OverlayListButton {};
struct OverlayPoint {
    double x = 0, y = 0;
};
using OverlayClick = std::variant<OverlayListButton, OverlayPoint>;

// The hovered window: its bounds (global, origin top left), label and preview text.
struct OverlayHover {
    Rect bounds;
    std::string label;
    std::string preview;
    std::uint32_t window_id = 0;
    bool operator==(const OverlayHover &other) const {
        return window_id == other.window_id && bounds.x == other.bounds.x && bounds.y == other.bounds.y &&
               bounds.width == other.bounds.width && bounds.height == other.bounds.height && label == other.label &&
               preview == other.preview;
    }
};

class PickerOverlay {
public:
    virtual ~PickerOverlay() = default;
    // Replaces any overlay shown with a new one; clicks on it go to `on_click` and reach no window.
    virtual void show(std::function<void(OverlayClick)> on_click) = 0;
    virtual void hide() = 0;
    // None hides the highlight and both pills.
    virtual void show_hover(const std::optional<OverlayHover> &hover) = 0;
};

// The overlay drawn with GTK on the X display GTK runs on. Made anywhere; used on the main thread.
std::shared_ptr<PickerOverlay> make_gtk_picker_overlay();

} // namespace tolva::platform
