// Where the island and the popover sit: anchor names, the island's frame at an anchor of a screen,
// the screen under a point, the anchor nearest to a dropped island, resizing around an anchor, and
// the popover's spot under the tray icon. Pure geometry: no window system in here.
//
// Island geometry uses screen coordinates with the origin at the bottom-left and y growing upwards;
// a frame's (x, y) is its bottom-left corner. `flip_y` converts from and to the top-left origin of
// the window system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tolva::place {

enum class IslandAnchor : std::uint8_t {
    TopLeft = 0,
    TopCenter = 1,
    TopRight = 2,
    MiddleLeft = 3,
    Center = 4,
    MiddleRight = 5,
    BottomLeft = 6,
    BottomCenter = 7,
    BottomRight = 8,
    // Only the answer of `parse_anchor` for a text that names no anchor.
    Unknown = 9,
};

inline constexpr IslandAnchor kDefaultAnchor = IslandAnchor::BottomCenter;

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point &) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect &) const = default;
};

struct ScreenGeometry {
    Rect frame;
    // The part that panels and docks leave free.
    Rect visible;
};

// "top-left" ... "bottom-right"; the centre is "center". Empty for `None`.
std::string_view anchor_name(IslandAnchor anchor);
// Trims Unicode white space, then matches the nine names exactly (case-sensitive); `None` otherwise.
IslandAnchor parse_anchor(std::string_view text);

// The island's frame at `anchor` of `screen`: x and y rounded, width and height as given. Keeps the
// island inside the visible frame, and clear of a hidden dock's edge in the bottom row.
Rect anchor_origin(IslandAnchor anchor, const ScreenGeometry &screen, double width, double height);

// The screen whose frame holds the point (left and bottom edges inside), else the nearest one (the
// earlier on a tie); none for no screens.
std::optional<std::size_t> screen_for_point(std::span<const ScreenGeometry> screens, Point point);

// The anchor of `screen` whose frame (at the island's size) has its centre nearest the centre of
// `frame`; the first such anchor on a tie.
IslandAnchor nearest_anchor(const Rect &frame, const ScreenGeometry &screen);

inline constexpr double kIslandMinWidth = 64;
inline constexpr double kIslandMaxWidth = 640;
inline constexpr double kIslandMinHeight = 82;
inline constexpr double kIslandMaxHeight = 420;

// The island's frame after the page asks for `width` x `height` (clamped to the limits above):
// centred sizes are made even, the anchored side or centre keeps its place. None when neither
// side changes by half a point or more.
std::optional<Rect> resized_frame(const Rect &frame, IslandAnchor anchor, double width, double height);

// Pointer travel (points) before a press counts as a drag rather than a click.
inline constexpr double kDragThreshold = 3;
bool drag_passed_threshold(double dx, double dy);

// Converts a rectangle between a bottom-left and a top-left origin, for a desktop `extent` high
// (the same call converts both ways).
Rect flip_y(const Rect &rect, double extent);
Point flip_y(Point point, double extent);
// The bottom of the lowest screen (top-left origin): the extent for `flip_y`.
double desktop_extent(std::span<const ScreenGeometry> screens);

// The tray icon's rectangle as a tray event gives it: top-left origin, position and size each in
// physical pixels or in logical points.
struct TrayRect {
    double x = 0;
    double y = 0;
    bool position_physical = true;
    double width = 0;
    double height = 0;
    bool size_physical = true;
};

struct PixelPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PixelPoint &) const = default;
};

inline constexpr double kPopoverWidth = 320;
inline constexpr double kPopoverGap = 4;

// Where the popover's top-left corner goes, in physical pixels: centred under the icon, 4 points
// below it, at `scale` physical pixels per point.
PixelPoint popover_position(const TrayRect &tray, double scale);

// Rounds half away from zero into the 32-bit range; not-a-number gives 0.
std::int32_t round_to_i32(double value);

} // namespace tolva::place
