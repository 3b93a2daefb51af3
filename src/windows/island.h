// The island: a small panel hosting "island.html" that floats above every window while something
// goes on. It never takes focus and never activates the program. A delayed hide lets a show that
// follows at once keep it up (a generation counter decides). It sits at one of nine anchors of the
// screen under the pointer; the user drags it and it snaps to the nearest anchor, remembered in the
// settings. A page resize keeps its anchored side in place.
//
// The window shell installs one `Island` per app (`App::manage`); the free functions below find it
// there and do nothing without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <tolva/place.h>

#include "base/app.h"
#include "platform/panel_window.h"
#include "windows/popover.h"

namespace tolva {

inline constexpr std::string_view kIslandLabel = "island";
inline constexpr std::chrono::milliseconds kIslandHideDelay{160};
inline constexpr std::chrono::milliseconds kDragStep{12};
inline constexpr std::chrono::milliseconds kDragLongest{120'000};
inline constexpr std::chrono::milliseconds kDragMainWait{2'000};

class Island : public std::enable_shared_from_this<Island> {
public:
    Island(App &app, PanelBuilder build);

    // Main thread: the island window, built as a non-activating overlay panel on first use; null
    // when building fails (logged).
    platform::PanelWindow *ensure_window();
    bool exists() const;

    // Any thread; the window work goes to the main thread.
    void show();
    void hide_later();
    void set_click_through(bool through);
    // Main thread: hides the island now (the stop flow and a discard), whatever show came before.
    void hide_at_once();

    // Placement.
    place::IslandAnchor anchor() const;
    void set_anchor(place::IslandAnchor anchor);
    bool chat_collapsed() const { return chat_collapsed_.load(); }
    // First call: takes the anchor and the chat flag from the settings. Every call: publishes them.
    void ensure_placement_loaded();
    void publish_placement();
    // Main thread: puts the island at its anchor on the screen under the pointer.
    void place_at_anchor();

    // Commands of the island page.
    void resize(double width, double height);
    void start_drag();
    void set_chat_collapsed(bool collapsed);

    std::uint64_t generation() const { return generation_.load(); }
    bool dragging() const;

private:
    enum class StepKind { KeepGoing, Anchored, Released, NoScreen };
    struct StepAnswer {
        StepKind kind = StepKind::KeepGoing;
        bool moved = false;
        place::IslandAnchor anchor = place::IslandAnchor::Unknown;
    };
    struct DragStart {
        place::Point pointer;
        place::Point origin;
    };

    void show_on_main();
    void hide_on_main(std::uint64_t generation);
    void run_drag();
    StepAnswer drag_step(const DragStart &start, bool stop, bool moved);
    std::vector<place::ScreenGeometry> screens(double &extent);
    // Runs `work` on the main thread and waits (at most the drag wait) for its answer.
    template <class T> std::optional<T> ask_main(std::function<T()> work);

    App &app_;
    PanelBuilder build_;
    std::unique_ptr<platform::PanelWindow> window_; // main thread only
    std::atomic<bool> exists_{false};
    std::atomic<std::uint64_t> generation_{0};

    mutable std::mutex anchor_lock_;
    place::IslandAnchor anchor_ = place::kDefaultAnchor;
    std::atomic<bool> chat_collapsed_{false};
    std::once_flag placement_loaded_;
    mutable std::mutex drag_lock_;
    bool dragging_ = false;
};

// The island's side of the phase surfaces; the window shell derives from it and adds the rest
// (border, Escape grab, Jam picker, recorded window).
class IslandSurfaces : public PhaseSurfaces {
public:
    explicit IslandSurfaces(App &app) : app_(app) {}
    void show_island() override;
    void hide_island_later() override;
    void set_island_click_through(bool through) override;
    bool island_exists() override;
    // Main thread.
    void hide_island() override;

protected:
    App &app() { return app_; }

private:
    App &app_;
};

// The window side of the phases in this program: the island from IslandSurfaces, the Escape grab
// and the recording border, and whether the Jam window picker is open.
class ShellSurfaces final : public IslandSurfaces {
public:
    using IslandSurfaces::IslandSurfaces;
    void set_escape_grab(bool wanted) override;
    void show_screen_border(bool pick) override;
    void start_window_border(std::uint32_t window) override;
    void hide_border() override;
    bool jam_picker_open() override;
    // The running recording's captured window.
    std::optional<std::uint32_t> recorded_window() override;
};

void show_island(App &app);
void hide_island_later(App &app);
void set_island_click_through(App &app, bool through);
bool island_exists(App &app);

// Commands of the island page. Resizing and dragging do nothing before the island window exists;
// the chat flag is stored (settings and Snapshot) either way.
void resize_island(App &app, double width, double height);
void start_window_drag(App &app);
void set_chat_collapsed(App &app, bool collapsed);

// At start-up: builds the popover and the island on the main thread, so the first use finds them.
void build_overlay_windows(App &app);

} // namespace tolva
