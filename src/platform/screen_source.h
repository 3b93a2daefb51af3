// What the recording needs of the screen: the displays and windows there are, the pointer, and a
// stream of BGRA frames of one display or one window. Backed by X11 here; a synthetic source serves tests.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolva::platform {

// Global coordinates in pixels, origin at the top left of the main display.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

struct DisplayInfo {
    uint32_t id = 0;
    Rect frame;
    double scale = 1.0; // pixels per point
};

struct WindowInfo {
    uint32_t id = 0;
    Rect frame;
    std::string title;
    std::string app_name;
    int64_t pid = 0;
    std::optional<uint32_t> cg_order; // position in the front-to-back on-screen list; none when not in it
    int32_t layer = 0;                // 0 for ordinary windows and dialogs; above for docks, menus, keep-above
    bool on_screen = true;
    double alpha = 1.0;
};

// One window of the front-to-back list of everything on screen, as clicks meet it.
struct WindowBoundsInfo {
    uint32_t id = 0;
    Rect frame;
    int64_t pid = 0;
    int32_t layer = 0;
    double alpha = 1.0;
};

struct ShareableContent {
    std::vector<DisplayInfo> displays;
    std::vector<WindowInfo> windows; // on-screen windows, front to back
};

// One captured image: 4 bytes per pixel in B, G, R, A order.
struct Frame {
    int width = 0;
    int height = 0;
    int stride = 0; // bytes per row
    std::vector<uint8_t> bgra;
    int64_t captured_ns = 0; // monotonic clock
};
using FramePtr = std::shared_ptr<const Frame>;

// Tightly packed 8-bit RGB rows.
struct RgbImage {
    std::vector<uint8_t> rgb;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct CaptureRequest {
    std::optional<uint32_t> display; // exactly one of display and window
    std::optional<uint32_t> window;
    int width = 0; // output size of every frame
    int height = 0;
    int max_fps = 30;
    bool exclude_own_windows = true; // the program's own windows never appear in frames
};

class ScreenStream {
public:
    virtual ~ScreenStream() = default;
    // Blocks until no more frames are delivered.
    virtual void stop() = 0;
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    virtual std::expected<ShareableContent, std::string> shareable_content() = 0;
    // Every window on screen, front to back, menus and panels included; empty when it cannot be read.
    virtual std::vector<WindowBoundsInfo> window_bounds_list() = 0;
    virtual std::optional<std::pair<double, double>> pointer_location() = 0;
    virtual double main_display_height() = 0;
    // Frames arrive on one thread of the source, in order. on_stopped is called once if the source
    // has to end the stream by itself.
    virtual std::expected<std::unique_ptr<ScreenStream>, std::string> start(const CaptureRequest &request,
                                                                           std::function<void(FramePtr)> on_frame,
                                                                           std::function<void(std::string)> on_stopped) = 0;
};

// The display named by DISPLAY; an error text when there is none.
std::expected<std::unique_ptr<ScreenSource>, std::string> open_x11_screen_source();

} // namespace tolva::platform
