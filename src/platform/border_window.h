// The window that draws the recording border: a thin ring around a screen or a window that lets
// every click through and stays out of our own captures. Draw and hide run on the main thread;
// `query_window` may block and runs on a worker. Backed by X11 here; a fake serves tests.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/screen_source.h"

namespace tolva::platform {

struct BorderDraw {
    Rect frame; // global points, origin top left: the ring's outer edge
    double line_width = 0;
    std::uint32_t rgb = 0; // 0xRRGGBB
    double top_radius = 0;
    double bottom_radius = 0;
};

// Where a tracked window is and whether a person can see it now.
struct TrackedWindow {
    Rect frame; // its outer frame (decorations included), global points
    bool on_screen = false;
};

class BorderWindow {
public:
    virtual ~BorderWindow() = default;

    // Main thread. Creates the one border window or moves and restyles it, then raises it above
    // every other window.
    virtual void draw(const BorderDraw &border) = 0;
    // Main thread. Takes the border window down; the next draw makes a new one.
    virtual void hide() = 0;

    // Main thread: every monitor in the window system's order, and the pointer.
    virtual std::vector<Rect> monitors() = 0;
    virtual std::optional<std::pair<double, double>> pointer() = 0;

    // Any thread, may block: none when there is no such window (or it cannot be read).
    virtual std::optional<TrackedWindow> query_window(std::uint32_t window) = 0;
};

// One rectangle of the ring, in window coordinates (pixels from the window's top left).
struct RingPart {
    int x = 0, y = 0, width = 0, height = 0;
};
// The ring a border window of `width` x `height` shows: a band `line` wide along the edges whose
// outer corners are rounded with the radii (top pair, bottom pair), the inner corners following
// them; rows of equal shape are merged.
std::vector<RingPart> border_ring(int width, int height, int line, double top_radius, double bottom_radius);

// The border on the display named by DISPLAY; an error text when there is none.
std::expected<std::unique_ptr<BorderWindow>, std::string> open_x11_border_window();

} // namespace tolva::platform
