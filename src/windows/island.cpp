/*
 * Builds, shows and hides the island panel and gives the phases their window operations. The
 * window is created, shown and hidden on the main thread, while requests from other threads are
 * queued there. Showing advances a generation counter that a delayed hide compares before acting.
 * The surface classes pass calls on to the island, border, Escape grab and Jam picker through the
 * app state.
 */
#include "windows/island.h"

#include "base/app.h"
#include "jam/jam_picker.h"
#include "state/controller.h"
#include "recording/capture.h"
#include "recording/recording.h"
#include "windows/border.h"
#include "base/log.h"
#include "base/notify.h"
#include "state/settings.h"
#include "windows/hotkey.h"

namespace tolva {
namespace {

constexpr std::string_view kPanelTarget = "tolva_app_lib::linux::panel";

platform::PanelOptions island_spec() { return {std::string(kIslandLabel), "island.html", "Tolva", 300, 82, true}; }

} // namespace

Island::Island(App &app, PanelBuilder build) : app_(app), build_(std::move(build)) {}

// ---- the panel ------------------------------------------------------------

platform::PanelWindow *Island::ensure_window() {
    // A failed build leaves window_ empty, so the next call tries again.
    if (window_) return window_.get();
    auto built = build_ ? build_(island_spec()) : std::unexpected(std::string("no window shell"));
    // Two failures end here: an error from the builder, and a success that carries a null window.
    if (!built || !*built) {
        log_target(kPanelTarget)
            ->error("[tolva/ui] {} panel: {}", kIslandLabel, built ? std::string("no window") : built.error());
        return nullptr;
    }
    window_ = std::move(*built);
    window_->make_nonactivating_panel();
    prepare_overlay_window(app_, *window_);
    // Set last, once the window is fully prepared. Other threads read this flag because window_
    // belongs to the main thread.
    exists_.store(true);
    return window_.get();
}

bool Island::exists() const { return exists_.load(); }

void Island::show() {
    // Advanced before the work is queued, so a pending hide is already outdated: if it noted 4 and
    // this makes 5, hide_on_main(4) returns without hiding.
    generation_.fetch_add(1);
    app_.shell().run_on_main([self = shared_from_this()] { self->show_on_main(); });
}

void Island::show_on_main() {
    platform::PanelWindow *window = ensure_window();
    if (!window) return;
    // A visible island keeps its place; a show only makes it clickable again.
    if (window->visible()) {
        window->set_click_through(false);
        return;
    }
    // The saved anchor must be loaded before placing, and placing comes before showing so the
    // panel does not appear at its old spot first.
    ensure_placement_loaded();
    place_at_anchor();
    window->set_click_through(false);
    window->show();
}

// Neither checks nor advances the generation, so a delayed hide already pending still runs later.
void Island::hide_at_once() {
    if (window_) window_->hide();
}

void Island::hide_later() {
    // Read before the delay; read afterwards, it would include a show made in the meantime and
    // hide that one too.
    std::uint64_t generation = generation_.load();
    app_.tasks().spawn([self = shared_from_this(), generation] {
        self->app_.clock().sleep_for(kIslandHideDelay);
        // Compared on the main thread, after every show handed over before this point.
        self->app_.shell().run_on_main([self, generation] { self->hide_on_main(generation); });
    });
}

void Island::hide_on_main(std::uint64_t generation) {
    if (generation_.load() != generation) return;
    if (window_) window_->hide();
}

void Island::set_click_through(bool through) {
    app_.shell().run_on_main([self = shared_from_this(), through] {
        // Does not build the window: before the first build the request is dropped, and showing
        // makes the panel clickable anyway.
        if (self->window_) self->window_->set_click_through(through);
    });
}

void show_island(App &app) {
    if (auto island = app.state<Island>()) island->show();
}

void hide_island_later(App &app) {
    if (auto island = app.state<Island>()) island->hide_later();
}

void set_island_click_through(App &app, bool through) {
    if (auto island = app.state<Island>()) island->set_click_through(through);
}

bool island_exists(App &app) {
    auto island = app.state<Island>();
    return island && island->exists();
}

// The tolva:: prefix is needed because the member of the same name hides the free function.
void IslandSurfaces::show_island() { tolva::show_island(app_); }
void IslandSurfaces::hide_island_later() { tolva::hide_island_later(app_); }
void IslandSurfaces::set_island_click_through(bool through) { tolva::set_island_click_through(app_, through); }
bool IslandSurfaces::island_exists() { return tolva::island_exists(app_); }
void IslandSurfaces::hide_island() {
    // Calls the window directly instead of queueing, so the caller must already be on the main
    // thread.
    if (auto island = app_.state<Island>()) island->hide_at_once();
}

void ShellSurfaces::show_screen_border(bool pick) { tolva::show_screen_border(app(), pick); }
void ShellSurfaces::start_window_border(std::uint32_t window) { tolva::start_window_border(app(), window); }
void ShellSurfaces::hide_border() { tolva::hide_border(app()); }

std::optional<std::uint32_t> ShellSurfaces::recorded_window() {
    auto ctl = app().controller();
    auto rec = ctl ? ctl->recording() : nullptr;
    // Empty without a controller, a recording or shared capture state, and also when the captured
    // area names no window.
    if (!rec || !rec->capture_shared) return std::nullopt;
    const auto area = rec->capture_shared->capture_area();
    return area ? area->window : std::nullopt;
}

void ShellSurfaces::set_escape_grab(bool wanted) { tolva::set_escape_grab(app(), wanted); }

bool ShellSurfaces::jam_picker_open() {
    auto picker = jam_picker(app());
    return picker && picker->picker_open.load();
}

void build_overlay_windows(App &app) {
    // Holds the app by reference, so the app must outlive the queued work. If the island fails to
    // build here, its next show tries again.
    app.shell().run_on_main([&app] {
        if (auto popover = app.state<Popover>()) popover->ensure_window();
        if (auto island = app.state<Island>()) island->ensure_window();
    });
}

} // namespace tolva
