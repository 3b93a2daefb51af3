// One of the program's small overlay windows (popover, island) as the placement and show/hide code
// sees it. Coordinates are the window system's: logical points, origin at the top-left of the
// desktop, y growing downwards. Every call runs on the main thread. The GTK implementation wraps a
// GtkWindow; the fake of the tests records what was asked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tolva/place.h>

namespace tolva::platform {

// What became of a request to keep a window out of screen captures.
enum class CaptureExclusion {
    Excluded,
    Failed,      // the window system could have, and did not
    Unsupported, // the window system has no such thing (X11)
};

struct MonitorArea {
    place::Rect frame;
    // The monitor less the panels and docks (the whole monitor without a window manager).
    place::Rect work_area;
};

class PanelWindow {
public:
    virtual ~PanelWindow() = default;

    // The window's position and inner size; none when it cannot be read.
    virtual std::optional<place::Rect> frame() = 0;
    virtual void move(int x, int y) = 0;
    virtual void resize(int width, int height) = 0;
    // Moves and resizes at once; `animate` glides there over a short moment.
    virtual void set_frame(const place::Rect &frame, bool animate) = 0;

    // Shows the window without taking keyboard focus.
    virtual void show() = 0;
    virtual void hide() = 0;
    // Gives the window keyboard focus.
    virtual void focus() = 0;
    virtual bool visible() = 0;
    virtual bool focused() = 0;

    // Above normal windows, on every workspace, out of task bars, pagers and window cycling.
    virtual void prepare_overlay() = 0;
    // Keeps the window out of screen captures and screen sharing where the window system can.
    virtual CaptureExclusion exclude_from_capture() = 0;
    // A panel that never takes focus and never activates the program when clicked, without
    // decorations or shadow, on a transparent background.
    virtual void make_nonactivating_panel() = 0;
    virtual void set_keep_above(bool above) = 0;
    // True lets clicks through to the windows below.
    virtual void set_click_through(bool through) = 0;

    // Physical pixels per logical point; none when unknown.
    virtual std::optional<double> scale_factor() = 0;
    // Every monitor, the primary first.
    virtual std::vector<MonitorArea> monitors() = 0;
    // The mouse pointer on the desktop; none when unknown.
    virtual std::optional<place::Point> pointer() = 0;
    // Whether the left (primary) mouse button is held down now.
    virtual bool primary_button_down() = 0;

    // Called on the main thread each time the window loses keyboard focus.
    virtual void on_focus_lost(std::function<void()> handler) = 0;
};

// What the window shell builds for a panel: a hidden window with this label, hosting this
// embedded page, with this title and inner size (logical points).
struct PanelOptions {
    std::string label;
    std::string page;
    std::string title;
    int width = 0;
    int height = 0;
    // A panel that never takes focus (the island): the toolkit needs to know before the window is
    // first realized.
    bool nonactivating = false;
};

} // namespace tolva::platform
