// The windows on screen as the Jam's picker last listed them: the app-wide state keeps the listing so
// that a later start finds the chosen window by its id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolva::jam {

// A window's frame in global screen points, origin top left.
struct ScreenFrame {
    double x = 0, y = 0, width = 0, height = 0;
};

// One window of a listing, as the screen source gives it.
struct ListedWindow {
    std::optional<std::uint32_t> cg_order; // position front to back among the windows on screen
    std::string app;
    std::string title;
    ScreenFrame frame;
    std::uint32_t window_id = 0;
    std::int32_t pid = 0;
    std::int32_t layer = 0; // 0 for ordinary windows
    bool on_screen = false;
};

} // namespace tolva::jam
