#include "windows/popover.h"

#include <algorithm>
#include <cmath>

#include "base/app.h"
#include "platform/clock.h"
#include "base/log.h"
#include "state/quit.h"
#include "service/session.h"

namespace tolva {
namespace {

constexpr std::string_view kUiTarget = "tolva_app_lib::ui";
constexpr std::string_view kWindowTarget = "tolva_app_lib::linux::window";
// Used when the window cannot tell its scale factor.
constexpr double kFallbackScale = 2.0;

platform::PanelOptions popover_spec() {
    return {std::string(kPopoverLabel), "popover.html", "Tolva", static_cast<int>(place::kPopoverWidth),
            static_cast<int>(kPopoverInitialHeight)};
}

// Registered with the app once the window system's lack of capture exclusion has been told.
struct CaptureExclusionTold {};

} // namespace

void prepare_overlay_window(App &app, platform::PanelWindow &window) {
    window.prepare_overlay();
    // The program records the screen: its own windows should never show up in the recordings.
    switch (window.exclude_from_capture()) {
    case platform::CaptureExclusion::Excluded: break;
    case platform::CaptureExclusion::Failed:
        log_target(kWindowTarget)->error("[tolva/window] could not exclude a window from screen sharing");
        break;
    case platform::CaptureExclusion::Unsupported:
        // A fact of the window system, not a failure: said once, not for every window.
        if (app.manage(std::make_shared<CaptureExclusionTold>()))
            log_target(kWindowTarget)
                ->info("[tolva/window] X11 cannot exclude windows from screen sharing; other programs' captures show them");
        break;
    }
}

Popover::Popover(App &app, PanelBuilder build) : app_(app), build_(std::move(build)) {}

platform::PanelWindow *Popover::ensure_window() {
    if (window_) return window_.get();
    auto built = build_ ? build_(popover_spec()) : std::unexpected(std::string("no window shell"));
    if (!built || !*built) {
        log_target(kUiTarget)->error("[tolva/ui] popover: {}", built ? std::string("no window") : built.error());
        return nullptr;
    }
    window_ = std::move(*built);
    prepare_overlay_window(app_, *window_);
    std::weak_ptr<Popover> weak = weak_from_this();
    window_->on_focus_lost([weak] {
        if (auto self = weak.lock()) self->on_focus_lost();
    });
    exists_.store(true);
    return window_.get();
}

bool Popover::exists() const { return exists_.load(); }

void Popover::show(std::optional<place::TrayRect> tray) {
    app_.shell().run_on_main([self = shared_from_this(), tray] { self->show_on_main(tray); });
}

void Popover::show_on_main(std::optional<place::TrayRect> tray) {
    platform::PanelWindow *window = ensure_window();
    if (!window) return;
    generation_.fetch_add(1);
    menu_is_open_.store(false);
    // Plus one: a show at the very start of the clock still counts as a show.
    shown_at_ms_.store(app_.clock().monotonic_ms() + 1);

    if (!tray && tray_rect) tray = tray_rect();
    if (tray) {
        double scale = window->scale_factor().value_or(kFallbackScale);
        if (!(scale > 0)) scale = kFallbackScale;
        place::PixelPoint at = place::popover_position(*tray, scale);
        window->move(place::round_to_i32(at.x / scale), place::round_to_i32(at.y / scale));
    }
    window->show();
    window->focus();
    up_.store(true);
    start_session_refresh(app_);
}

void Popover::hide() {
    const bool was_up = up_.load();
    app_.shell().run_on_main([self = shared_from_this()] { self->hide_window(); });
    if (was_up && close_jam_picker) close_jam_picker();
}

void Popover::hide_on_main() {
    if (hide_window() && close_jam_picker) close_jam_picker();
}

bool Popover::hide_window() {
    if (!window_) return false;
    const bool was_up = window_->visible();
    window_->hide();
    up_.store(false);
    return was_up;
}

void Popover::resize(double height) {
    // A height that is not a number ends up at the smallest.
    double clamped = std::min(std::isnan(height) ? kPopoverMinHeight : std::max(height, kPopoverMinHeight),
                              kPopoverMaxHeight);
    app_.shell().run_on_main([self = shared_from_this(), clamped] {
        if (self->window_)
            self->window_->resize(static_cast<int>(place::kPopoverWidth), place::round_to_i32(clamped));
    });
}

void Popover::menu_open(bool open) {
    menu_is_open_.store(open);
    if (open) return;
    // The focus may have gone elsewhere while the menu was open.
    app_.shell().run_on_main([self = shared_from_this()] {
        auto *window = self->window_.get();
        if (window && window->visible() && !window->focused()) self->hide_on_main();
    });
}

void Popover::on_focus_lost() {
    if (menu_is_open_.load()) return;
    std::uint64_t now = app_.clock().monotonic_ms() + 1;
    std::uint64_t shown = shown_at_ms_.load();
    std::uint64_t elapsed = now > shown ? now - shown : 0;
    auto grace = static_cast<std::uint64_t>(kPopoverFocusGrace.count());
    if (elapsed >= grace) {
        hide_on_main();
        return;
    }
    // The click that opened the popover may still belong to the tray's panel: look again later.
    std::uint64_t generation = generation_.load();
    app_.tasks().spawn(
        [self = shared_from_this(), wait = grace - elapsed, generation] { self->hide_after_grace(wait, generation); });
}

void Popover::hide_after_grace(std::uint64_t wait_ms, std::uint64_t generation) {
    app_.clock().sleep_for(std::chrono::milliseconds(wait_ms));
    // Checked on the main thread, after every show handed over before it.
    app_.shell().run_on_main([self = shared_from_this(), generation] {
        if (self->generation_.load() != generation || self->menu_is_open_.load()) return;
        auto *window = self->window_.get();
        if (window && window->visible() && !window->focused()) self->hide_on_main();
    });
}

void Popover::on_tray_click(std::optional<place::TrayRect> tray) {
    if (window_ && window_->visible()) hide_on_main();
    else show_on_main(tray);
}

void show_popover(App &app, std::optional<place::TrayRect> tray) {
    if (auto popover = app.state<Popover>()) popover->show(tray);
}

void hide_popover(App &app) {
    if (auto popover = app.state<Popover>()) popover->hide();
}

void resize_popover(App &app, double height) {
    if (auto popover = app.state<Popover>()) popover->resize(height);
}

void popover_menu_open(App &app, bool open) {
    if (auto popover = app.state<Popover>()) popover->menu_open(open);
}

void on_tray_icon_click(App &app, std::optional<place::TrayRect> tray) {
    if (auto popover = app.state<Popover>()) popover->on_tray_click(tray);
}

void on_tray_menu_event(App &app, std::string_view id) {
    if (id != "quit") return;
    request_quit(app);
}

} // namespace tolva
