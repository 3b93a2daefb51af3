// The recording border: a thin red ring around what is being recorded. During the countdown and a
// screen recording it surrounds the monitor picked under the pointer when the countdown began;
// during a window recording it follows the window, and goes away while the window is off screen
// or too small. Every operation advances one generation counter, so the newest wins: a follower or
// a main-thread step started by an older operation does nothing.
//
// The window shell installs one `Border` per app (`App::manage`); without it the phases draw nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/app.h"
#include "platform/clock.h"
#include "platform/shell.h"
#include "platform/border_window.h"

namespace tolva {

enum class BorderStyle { Screen, Window };

struct BorderLook {
    double line_width;
    std::uint32_t rgb; // 0xRRGGBB
};
BorderLook border_look(BorderStyle style);

inline constexpr std::chrono::milliseconds kBorderFollowPeriod{140};
inline constexpr double kWindowBorderRadius = 12;
inline constexpr double kWindowBorderMargin = 2;
inline constexpr double kSmallestBorderedWindow = 40;
inline constexpr double kBorderTolerance = 0.5;

class Border : public std::enable_shared_from_this<Border> {
public:
    Border(App &app, std::shared_ptr<platform::BorderWindow> window);

    // Any thread. `pick` chooses (and remembers) the monitor under the pointer; without it the
    // remembered monitor is used.
    void show_screen_border(bool pick);
    // Any thread: follows the window on the task runtime until the next border operation.
    void start_window_border(std::uint32_t window);
    void hide_border();

    std::uint64_t generation() const { return generation_.load(); }
    std::optional<platform::Rect> remembered_screen() const;

private:
    void show_screen_border_on_main(bool pick);
    void follow_window_border(std::uint64_t generation, std::uint32_t window);
    void draw_window_border_on_main(const platform::Rect &window, std::uint64_t generation);
    void draw_border(BorderStyle style, double top_radius, double bottom_radius, const platform::Rect &frame);
    bool current(std::uint64_t generation) const { return generation_.load() == generation; }

    App &app_;
    std::shared_ptr<platform::BorderWindow> window_; // drawn on the main thread only
    std::atomic<std::uint64_t> generation_{0};
    mutable std::mutex screen_lock_;
    std::optional<platform::Rect> remembered_screen_;
};

void show_screen_border(App &app, bool pick);
void start_window_border(App &app, std::uint32_t window);
void hide_border(App &app);

} // namespace tolva
