/*
 * Puts the recording border up, moves it and takes it down, with all drawing queued for the main
 * thread. Every public operation first advances the shared generation counter. A window follower
 * polls on the task runtime and ends once its own number is no longer the latest. Screen and
 * window borders meet in one draw step, which adds line width and colour by style. The free
 * functions at the end forward to the app's Border, if there is one.
 */
#include "windows/border.h"

#include <cmath>

namespace tolva {
namespace {

// Scales each channel from 0..1 to a byte, rounded to nearest: 0.231 gives 58.9, so 59 (0x3B), and
// the screen colour packs to 0xFF3B30. A channel above 1.0 would spill into its neighbour's bits.
std::uint32_t border_rgb(double red, double green, double blue) {
    auto byte = [](double v) { return static_cast<std::uint32_t>(std::lround(v * 255.0)); };
    return byte(red) << 16 | byte(green) << 8 | byte(blue);
}

// A change of half a unit in any one value counts. The follower compares with the last drawn
// frame, not the last poll, so slow drift adds up: steps of 0.2 redraw at the third, at 0.6.
bool border_moved(const platform::Rect &a, const platform::Rect &b) {
    return std::abs(a.x - b.x) >= kBorderTolerance || std::abs(a.y - b.y) >= kBorderTolerance ||
           std::abs(a.width - b.width) >= kBorderTolerance || std::abs(a.height - b.height) >= kBorderTolerance;
}

// Right and bottom edges are excluded, so with monitors spanning 0..1920 and 1920..3840, x = 1920
// belongs to the second alone.
bool screen_holds(const platform::Rect &r, double x, double y) {
    return r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height;
}

} // namespace

BorderLook border_look(BorderStyle style) {
    if (style == BorderStyle::Screen) return {3.0, border_rgb(1.0, 0.231, 0.188)};
    return {2.0, border_rgb(0.965, 0.325, 0.267)};
}

Border::Border(App &app, std::shared_ptr<platform::BorderWindow> window) : app_(app), window_(std::move(window)) {}

std::optional<platform::Rect> Border::remembered_screen() const {
    std::lock_guard lock(screen_lock_);
    return remembered_screen_;
}

void Border::show_screen_border(bool pick) {
    ++generation_;
    app_.shell().run_on_main([self = shared_from_this(), pick] { self->show_screen_border_on_main(pick); });
}

void Border::start_window_border(std::uint32_t window) {
    // The follower keeps the value its own increment returned; a separate load could pick up a
    // later operation's number.
    const std::uint64_t generation = ++generation_;
    app_.tasks().spawn(
        [self = shared_from_this(), generation, window] { self->follow_window_border(generation, window); });
}

void Border::hide_border() {
    ++generation_;
    app_.shell().run_on_main([self = shared_from_this()] { self->window_->hide(); });
}

void Border::show_screen_border_on_main(bool pick) {
    if (pick) {
        const auto monitors = window_->monitors();
        if (monitors.empty()) return;
        // The first monitor stands in when the pointer is unknown or on none of them.
        const platform::Rect *chosen = &monitors.front();
        if (auto p = window_->pointer())
            for (const auto &m : monitors)
                if (screen_holds(m, p->first, p->second)) {
                    chosen = &m;
                    break;
                }
        // This lock must end with the block: remembered_screen() below takes the same
        // non-recursive mutex.
        std::lock_guard lock(screen_lock_);
        remembered_screen_ = *chosen;
    }
    const auto screen = remembered_screen();
    if (!screen) return;
    // The whole monitor, panels included. No monitor here has a camera housing to round around.
    draw_border(BorderStyle::Screen, 0, 0, *screen);
}

// A window that is missing, off screen or too small loses its border but does not end the loop, so
// the border returns if the window does.
void Border::follow_window_border(std::uint64_t generation, std::uint32_t window) {
    bool shown = false;
    platform::Rect last;
    while (current(generation) && !app_.quitting.load() && !app_.clock().waits_ended()) {
        const auto tracked = window_->query_window(window);
        // Another operation may have come in during the query, which makes this answer stale.
        if (!current(generation)) return;
        if (tracked && tracked->on_screen && tracked->frame.width >= kSmallestBorderedWindow &&
            tracked->frame.height >= kSmallestBorderedWindow) {
            if (!shown || border_moved(tracked->frame, last)) {
                last = tracked->frame;
                shown = true;
                app_.shell().run_on_main([self = shared_from_this(), rect = last, generation] {
                    self->draw_window_border_on_main(rect, generation);
                });
            }
        } else if (shown) {
            // Makes the next usable poll draw even if the frame equals the last one.
            shown = false;
            app_.shell().run_on_main([self = shared_from_this(), generation] {
                // Checked again on the main thread, so a late hide cannot remove a newer
                // operation's border.
                if (self->current(generation)) self->window_->hide();
            });
        }
        app_.clock().sleep_for(kBorderFollowPeriod);
    }
}

void Border::draw_window_border_on_main(const platform::Rect &window, std::uint64_t generation) {
    if (!current(generation)) return;
    // Grows the frame on all four sides: 800x600 at (100, 100) becomes 804x604 at (98, 98).
    const platform::Rect frame{window.x - kWindowBorderMargin, window.y - kWindowBorderMargin,
                               window.width + 2 * kWindowBorderMargin, window.height + 2 * kWindowBorderMargin};
    draw_border(BorderStyle::Window, kWindowBorderRadius, kWindowBorderRadius, frame);
}

void Border::draw_border(BorderStyle style, double top_radius, double bottom_radius, const platform::Rect &frame) {
    const auto look = border_look(style);
    window_->draw(platform::BorderDraw{frame, look.line_width, look.rgb, top_radius, bottom_radius});
}

void show_screen_border(App &app, bool pick) {
    if (auto border = app.state<Border>()) border->show_screen_border(pick);
}

void start_window_border(App &app, std::uint32_t window) {
    if (auto border = app.state<Border>()) border->start_window_border(window);
}

void hide_border(App &app) {
    if (auto border = app.state<Border>()) border->hide_border();
}

} // namespace tolva
