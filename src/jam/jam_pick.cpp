/*
 * Copies two listings from the platform's screen source into the picker's own window types,
 * keeping the order in which they arrive. The shareable windows come with an error path that
 * passes the source's message on, while the bounds used for hit tests have none. Both narrow
 * process ids through the same helper.
 */
#include "jam/jam_pick.h"

#include <limits>

#include "recording/capture.h"

namespace tolva {
namespace {

// Process ids beyond 32 bits are not real; they read as no owner.
std::int32_t pid_of(std::int64_t pid) {
    // Zero and negative ids also become 0. 2147483647 is kept, while 2147483648, which a plain
    // cast would turn negative, reads as 0.
    return pid > 0 && pid <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(pid) : 0;
}

} // namespace

std::expected<std::vector<jam::ListedWindow>, std::string> list_shareable_windows(platform::ScreenSource &screen) {
    auto content = get_shareable_content(screen);
    if (!content) return std::unexpected(content.error());
    std::vector<jam::ListedWindow> listed;
    listed.reserve(content->windows.size());
    for (const auto &w : content->windows) {
        jam::ListedWindow l;
        l.cg_order = w.cg_order;
        l.app = w.app_name;
        l.title = w.title;
        l.frame = {w.frame.x, w.frame.y, w.frame.width, w.frame.height};
        l.window_id = w.id;
        l.pid = pid_of(w.pid);
        l.layer = w.layer;
        l.on_screen = w.on_screen;
        listed.push_back(std::move(l));
    }
    return listed;
}

std::vector<jam::WindowBounds> window_bounds_list(platform::ScreenSource &screen) {
    std::vector<jam::WindowBounds> out;
    for (const auto &w : screen.window_bounds_list())
        out.push_back(jam::WindowBounds{w.alpha, w.frame.x, w.frame.y, w.frame.width, w.frame.height, w.id,
                                        pid_of(w.pid), w.layer});
    return out;
}

} // namespace tolva
