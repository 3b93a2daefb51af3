// The popover: the main window, a drop-down under the tray icon hosting "popover.html". It is
// built once, then only shown and hidden; it hides itself when it loses focus, with a short grace
// after showing (the click that opened it may still belong to the panel that holds the tray icon).
//
// The window shell installs one `Popover` per app (`App::manage`); the free functions below find
// it there and do nothing without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tolva/place.h>

#include "platform/panel_window.h"

namespace tolva {

class App;

// Builds a hidden panel window for the options, or answers the window shell's error text.
using PanelBuilder =
    std::function<std::expected<std::unique_ptr<platform::PanelWindow>, std::string>(const platform::PanelOptions &)>;

inline constexpr std::string_view kPopoverLabel = "popover";
inline constexpr double kPopoverInitialHeight = 260;
inline constexpr double kPopoverMinHeight = 120;
inline constexpr double kPopoverMaxHeight = 640;
inline constexpr std::chrono::milliseconds kPopoverFocusGrace{400};

class Popover : public std::enable_shared_from_this<Popover> {
public:
    Popover(App &app, PanelBuilder build);

    // Asked on the main thread for the tray icon's rectangle when a show brings none.
    std::function<std::optional<place::TrayRect>()> tray_rect;
    // Closes an open Jam window picker; run after a hide of a popover that was up.
    std::function<void()> close_jam_picker;

    // Main thread: the popover window, built (and prepared as an overlay) on first use; null
    // when building fails (logged).
    platform::PanelWindow *ensure_window();
    // Whether the window has been built. Any thread.
    bool exists() const;

    // Any thread: the work goes to the main thread. A hide of a popover that was up closes the Jam
    // picker at once, on the calling thread: a flow that hides the popover and then opens the picker
    // must not have that picker closed by the hide's main-thread work coming later.
    void show(std::optional<place::TrayRect> tray);
    void hide();
    void resize(double height);
    void menu_open(bool open);

    // Main thread: the window's focus loss; a tray click (left button released) toggles.
    void on_focus_lost();
    void on_tray_click(std::optional<place::TrayRect> tray);

    std::uint64_t generation() const { return generation_.load(); }
    bool menu_is_open() const { return menu_is_open_.load(); }

private:
    void show_on_main(std::optional<place::TrayRect> tray);
    void hide_on_main();
    // Hides the window; answers whether it was up.
    bool hide_window();
    void hide_after_grace(std::uint64_t wait_ms, std::uint64_t generation);

    App &app_;
    PanelBuilder build_;
    std::unique_ptr<platform::PanelWindow> window_; // main thread only
    std::atomic<bool> exists_{false};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> shown_at_ms_{0};
    std::atomic<bool> menu_is_open_{false};
    std::atomic<bool> up_{false}; // shown and not hidden since, as the main thread last left it
};

// `prepare_overlay_window`: above everything, on every workspace, out of window cycling and, where
// the window system can, out of screen captures (an error line when that fails; one info line per
// app where the window system has no such thing).
void prepare_overlay_window(App &app, platform::PanelWindow &window);

void show_popover(App &app, std::optional<place::TrayRect> tray = std::nullopt);
void hide_popover(App &app);
// Commands of the popover page: its height (clamped to 120..640; the width stays 320) and whether
// its own menu is open (while it is, focus loss never hides the popover).
void resize_popover(App &app, double height);
void popover_menu_open(App &app, bool open);
// Tray handlers: a left click toggles the popover; the menu's "quit" item asks to quit.
void on_tray_icon_click(App &app, std::optional<place::TrayRect> tray);
void on_tray_menu_event(App &app, std::string_view id);

} // namespace tolva
