// The picker overlay's geometry, apart from its drawing: where the instruction bar and its list
// button sit on a monitor, and where the hover's pills go. All rectangles are global, origin top
// left, in the display's pixels.
#pragma once

#include "platform/screen_source.h"

namespace tolva::platform {

inline constexpr const char *kOverlayInstruction = "Click the window to jam on   \u00b7   Esc to cancel";
inline constexpr const char *kOverlayListButton = "Choose from a list";

struct TextSize {
    double width = 0, height = 0;
};

struct OverlayBar {
    Rect bar;
    double label_x = 0, label_y = 0; // the instruction's top left
    Rect button;
    double button_label_x = 0, button_label_y = 0;
};

// The bar centred across `monitor`, 16 pixels under the top of its work area (what panels and docks
// leave free), holding the instruction and the list button.
OverlayBar overlay_bar_layout(const Rect &monitor, const Rect &workarea, TextSize instruction, TextSize list_label);

// A pill around a text: 20 wider and 10 higher than it. Centred on (x, y), or with its top right
// corner there.
enum class PillAnchor { Centre, TopRight };
Rect pill_frame(TextSize text, PillAnchor anchor, double x, double y);

} // namespace tolva::platform
