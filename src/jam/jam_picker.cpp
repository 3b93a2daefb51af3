/*
 * Lets the user choose the window a Jam will run on, either by clicking it under an overlay or
 * from the list in the popover. open_jam_picker checks the refusals, lists the windows and
 * publishes them, then raises the overlay; a click goes from on_overlay_click through handle_pick
 * to the installed start function. Meanwhile a hover thread highlights the window under the
 * pointer and has its text read in a task. These threads share the JamPicker, whose generation
 * counter tells work begun for one overlay that it has been hidden or replaced. The overlay must
 * be hidden before the picker can be closed.
 */
#include "jam/jam_picker.h"

#include <algorithm>
#include <exception>

#include "base/app.h"
#include "base/log.h"
#include "base/task_runtime.h"
#include "jam/context_readers.h"
#include "jam/jam_pick.h"
#include "recording/recording.h"
#include "state/controller.h"
#include "state/publication.h"
#include "state/settings.h"

namespace tolva {
namespace {

constexpr std::chrono::milliseconds kJamRefusalNotice{2000};

auto jam_log() { return log_target(kJamTarget); }

void show_popover(App &app) {
    if (app.hooks.show_popover) app.hooks.show_popover();
}

bool jam_runs(const Snapshot &s) { return activity_of(s.phase, s.jam.active) == Activity::Jam; }

// The listing, its entries for the picker, or the sentence that says why there are none.
struct Listing {
    std::vector<jam::ListedWindow> windows;
    std::vector<PickerWindow> entries;
    std::optional<std::string> error;
};

// A failure comes back as a sentence in `error` with no entries, whether the screen is missing,
// the listing answers an error or it throws. `windows` keeps the whole listing, while `entries`
// holds what window_candidates selects from it.
Listing read_listing(App &app, std::int32_t own_pid) {
    Listing out;
    auto env = recording_environment(app);
    if (!env || !env->screen) {
        out.error = "The screen could not be read. Run Tolva in an X11 session or under XWayland.";
        return out;
    }
    try {
        auto listed = list_shareable_windows(*env->screen);
        if (!listed) {
            out.error = listed.error();
            return out;
        }
        out.windows = std::move(*listed);
    } catch (const std::exception &e) {
        out.error = e.what();
        return out;
    }
    for (auto &c : jam::window_candidates(out.windows, own_pid))
        out.entries.push_back(PickerWindow{c.id, std::move(c.app), std::move(c.title)});
    return out;
}

} // namespace

// Signing out is tested first, so it refuses even while a Jam runs. Asking passes because
// jam_start can take that phase over.
std::optional<std::string_view> jam_refusal(const Snapshot &s) {
    if (s.sign_out.working) return kSignOutRefusal;
    const Activity holder = activity_of(s.phase, s.jam.active);
    if (holder == Activity::Jam || holder == Activity::Asking) return std::nullopt;
    return refusal_sentence(holder);
}

void JamPicker::store_windows(std::vector<jam::WindowBounds> bounds, std::vector<std::uint32_t> offered_ids) {
    std::lock_guard lock(mu_);
    bounds_ = std::move(bounds);
    offered_ids_ = std::move(offered_ids);
}

// The hover highlight and the click both ask here, so the window lit up and the window picked come
// from the same hit test over the stored bounds.
std::optional<std::uint32_t> JamPicker::window_under_point(double x, double y) const {
    std::lock_guard lock(mu_);
    return jam::hit_window(bounds_, offered_ids_, env_.own_pid, x, y);
}

void JamPicker::set_pick_target(std::optional<std::uint64_t> generation) {
    std::lock_guard lock(mu_);
    pick_target_ = generation;
}

std::optional<std::uint64_t> JamPicker::pick_target() const {
    std::lock_guard lock(mu_);
    return pick_target_;
}

// With the target empty no generation matches it, so a click still on its way is dropped in
// on_overlay_click.
void JamPicker::clear_overlay_state() {
    std::lock_guard lock(mu_);
    pick_target_.reset();
    bounds_.clear();
    offered_ids_.clear();
}

std::optional<jam::HoverPreview> JamPicker::cached_preview(std::uint32_t window_id) const {
    std::lock_guard lock(hover_mu_);
    auto it = hover_cache_.find(window_id);
    if (it == hover_cache_.end()) return std::nullopt;
    return it->second;
}

void JamPicker::cache_preview(std::uint32_t window_id, jam::HoverPreview preview) {
    std::lock_guard lock(hover_mu_);
    hover_cache_[window_id] = preview;
}

void JamPicker::clear_previews() {
    std::lock_guard lock(hover_mu_);
    hover_cache_.clear();
}

std::shared_ptr<JamPicker> install_jam_picker(App &app, JamPickerEnvironment env) {
    app.manage(std::make_shared<JamPicker>(std::move(env)));
    // Read back from the app instead of returning the new object: if a picker was registered
    // earlier, the caller gets that one and `env` goes unused.
    return app.state<JamPicker>();
}

std::shared_ptr<JamPicker> jam_picker(const App &app) { return app.state<JamPicker>(); }

void toggle_jam(const std::shared_ptr<Controller> &ctl) {
    if (ctl->activity() == Activity::Jam) stop_or_cancel(ctl);
    else open_jam_picker(ctl);
}

void open_jam_picker(const std::shared_ptr<Controller> &ctl) {
    App &app = ctl->app();
    auto picker = jam_picker(app);
    if (!picker) return;
    if (!settings_deserialize(app).jam_enabled.value_or(false)) {
        jam_log()->info("[tolva/jam] open_jam_picker ignored: Window Chat (Beta) is disabled");
        return;
    }
    const Snapshot s = ctl->current_snapshot();
    // A running Jam has to be caught here, since jam_refusal answers none for it and the flow
    // would go on to open a picker.
    if (jam_runs(s)) return;
    if (auto refusal = jam_refusal(s)) {
        show_notice(*ctl, std::string(*refusal), kJamRefusalNotice);
        return;
    }
    if (s.jam.supported == false) {
        show_notice(*ctl, std::string(kNoJamSentence), kJamRefusalNotice);
        return;
    }
    if (s.jam.picker) {
        // Pressed again while the picker is open: with the overlay up that closes it, otherwise the
        // list comes back.
        if (picker->overlay_up.load()) escape_closes_jam_picker(ctl);
        else show_popover(app);
        return;
    }
    if (sign_in_required(ctl)) {
        ctl->publish([](Snapshot &st) { st.jam.status = std::string(kSignInToJam); });
        show_popover(app);
        return;
    }
    if (app.hooks.ensure_onboarded && !app.hooks.ensure_onboarded(true)) return;
    if (app.hooks.hide_popover) app.hooks.hide_popover();
    // Published before the windows are read, so the picker counts as open, and can be closed,
    // during the listing. The first value is true while the listing runs and false once entries or
    // an error are in.
    ctl->publish([](Snapshot &st) {
        st.jam.status.reset();
        st.jam.picker = WindowPicker{true, {}, std::nullopt};
    });

    Listing listing = read_listing(app, picker->env().own_pid);
    if (!listing.error) ctl->set_jam_listing(std::move(listing.windows));
    bool still_open = false;
    std::vector<std::uint32_t> offered;
    // The ids are collected now because the entries are moved into the snapshot below.
    for (const auto &e : listing.entries) offered.push_back(e.id);
    ctl->publish([&](Snapshot &st) {
        if (!st.jam.picker) return false; // closed while the windows were listed
        still_open = true;
        st.jam.picker = WindowPicker{false, std::move(listing.entries), listing.error};
        return true;
    });
    if (!still_open) return;
    // The overlay needs at least one window to click. With an empty list, an error or no overlay
    // installed, the popover shows the result instead.
    if (!offered.empty() && !listing.error && picker->env().overlay) open_picker_overlay(ctl, std::move(offered));
    else show_popover(app);
}

void open_picker_overlay(const std::shared_ptr<Controller> &ctl, std::vector<std::uint32_t> offered_ids) {
    App &app = ctl->app();
    auto picker = jam_picker(app);
    if (!picker || !picker->env().overlay) return;
    // Counting from 0, opening gives 1, one hide gives 2 and the next opening gives 3, so a hover
    // loop or click that carries 1 no longer matches.
    const std::uint64_t generation = ++picker->generation;
    picker->overlay_up.store(true);
    picker->clear_previews();
    set_jam_picker_open(ctl, true);
    auto env = recording_environment(app);
    const std::size_t offered = offered_ids.size();
    // A copy for the hover thread, because the original list is moved into the picker below.
    std::vector<std::uint32_t> hover_ids = offered_ids;
    // The bounds and the pick target are in place before the overlay is shown; otherwise an early
    // click would find no window or be dropped. Without a screen the bounds are empty.
    picker->store_windows(env && env->screen ? window_bounds_list(*env->screen) : std::vector<jam::WindowBounds>{},
                          std::move(offered_ids));
    picker->set_pick_target(generation);
    // Held weakly, so the click handler does not keep the controller alive; a click that comes
    // after it is gone does nothing.
    std::weak_ptr<Controller> weak = ctl;
    auto overlay = picker->env().overlay;
    app.shell().run_on_main([overlay, weak, generation] {
        overlay->show([weak, generation](platform::OverlayClick click) {
            if (auto ctl = weak.lock()) on_overlay_click(ctl, generation, click);
        });
    });
    jam_log()->info("[tolva/jam] picker overlay up ({} windows offered)", offered);
    // The loop lives as long as the overlay, sleeping between ticks: a thread of its own, so that it
    // never holds one of the task runtime's.
    dedicated_threads().start("tolva-jam-hover", [ctl, ids = std::move(hover_ids), generation] {
        run_picker_hover(ctl, ids, generation);
    });
}

HoverLoop::HoverLoop(std::shared_ptr<Controller> ctl, std::vector<std::uint32_t> offered_ids, std::uint64_t generation)
    : ctl_(std::move(ctl)), picker_(jam_picker(ctl_->app())), offered_ids_(std::move(offered_ids)),
      generation_(generation) {}

bool HoverLoop::tick() {
    if (!picker_ || picker_->generation.load() != generation_) return false;
    // True on ticks 0, 8, 16 and so on, thus about every 264 ms (8 × 33 ms). The first tick always
    // reads, so hovered() has bounds to work with.
    if (ticks_ % kHoverBoundsEvery == 0) {
        auto env = recording_environment(ctl_->app());
        bounds_ = env && env->screen ? window_bounds_list(*env->screen) : std::vector<jam::WindowBounds>{};
        // Tested again because the overlay may have been hidden during the read. Storing then
        // would refill the windows that clear_overlay_state has just emptied.
        if (picker_->generation.load() != generation_) return false;
        picker_->store_windows(bounds_, offered_ids_);
    }
    ++ticks_;
    auto hover = hovered();
    // Two levels of optional: the outer one is empty until something was sent, the inner one is
    // empty when no window is under the pointer. The first tick therefore sends even an empty
    // hover, and later ticks send only changes.
    if (last_sent_ && *last_sent_ == hover) return true;
    last_sent_ = hover;
    if (auto overlay = picker_->env().overlay)
        ctl_->app().shell().run_on_main([overlay, hover] { overlay->show_hover(hover); });
    return true;
}

std::optional<platform::OverlayHover> HoverLoop::hovered() {
    auto env = recording_environment(ctl_->app());
    if (!env || !env->screen) return std::nullopt;
    const auto pointer = env->screen->pointer_location();
    if (!pointer) return std::nullopt;
    // The hit test runs on the picker's shared bounds, the rectangle below comes from the loop's
    // own copy. A window missing from that copy or from the controller's listing gets no
    // highlight.
    const auto id = picker_->window_under_point(pointer->first, pointer->second);
    if (!id) return std::nullopt;
    const auto bounds = std::find_if(bounds_.begin(), bounds_.end(), [&](const auto &b) { return b.number == *id; });
    const auto listed = ctl_->listed_window(*id);
    if (bounds == bounds_.end() || !listed) return std::nullopt;
    const jam::JamWindow window = jam::make_jam_window(*listed);
    return platform::OverlayHover{platform::Rect{bounds->x, bounds->y, bounds->width, bounds->height}, window.label,
                                  preview_text(window), *id};
}

std::string HoverLoop::preview_text(const jam::JamWindow &window) {
    const auto &access = picker_->env().accessibility;
    if (!access || !access->available()) return std::string(jam::kPreviewUntrusted);
    // This hit also covers the "reading" placeholder stored below, so ticks during a read do not
    // try to start another one.
    if (auto cached = picker_->cached_preview(window.window_id)) return jam::hover_preview_text(*cached);
    // One reader at a time; the window is read on a later tick once the running read is done.
    if (picker_->hover_reading.exchange(true)) return std::string(jam::kPreviewReading);
    // Only the tick that took the flag stores the placeholder. Had a window found the reader busy
    // and been cached as reading, nothing would ever read it.
    picker_->cache_preview(window.window_id, jam::HoverReading{});
    ctl_->app().tasks().spawn(
        [ctl = ctl_, window, generation = generation_] { read_hover_preview(ctl, window, generation); });
    return std::string(jam::kPreviewReading);
}

void run_picker_hover(const std::shared_ptr<Controller> &ctl, std::vector<std::uint32_t> offered_ids,
                      std::uint64_t generation) {
    HoverLoop loop(ctl, std::move(offered_ids), generation);
    // The loop also ends when the clock reports its waits ended, not only when the generation
    // moves on.
    platform::Clock &clock = ctl->app().clock();
    while (!clock.waits_ended() && loop.tick()) clock.sleep_for(kHoverTick);
}

void read_hover_preview(const std::shared_ptr<Controller> &ctl, jam::JamWindow window, std::uint64_t generation) {
    auto picker = jam_picker(ctl->app());
    if (!picker) return;
    // This value stands when there are no readers or the read throws. It is cached like a real
    // result, so a failed window is not read again until the previews are cleared.
    jam::HoverPreview preview = jam::HoverScreenOnly{};
    if (auto readers = picker->env().readers) {
        try {
            readers->enable_chrome_accessibility(window.pid, window.app);
            preview = jam::hover_preview_of(readers->read_window_ax_text(window.pid, window.title, window.frame));
        } catch (const std::exception &e) {
            jam_log()->warn("[tolva/jam] the hover preview could not be read: {}", e.what());
        }
    }
    // Cleared before the generation is looked at, and also for a hidden overlay: the flag is
    // shared by all overlays, and left set it would block the previews of the next one.
    picker->hover_reading.store(false);
    if (picker->generation.load() == generation) picker->cache_preview(window.window_id, preview);
}

void on_overlay_click(const std::shared_ptr<Controller> &ctl, std::uint64_t generation, platform::OverlayClick click) {
    auto picker = jam_picker(ctl->app());
    if (!picker) return;
    // Starts as PickKind::Nothing, which is what a click on a point outside the offered windows
    // stays.
    PickResult result;
    if (std::holds_alternative<platform::OverlayListButton>(click)) {
        result.kind = PickKind::List;
    } else {
        const auto &at = std::get<platform::OverlayPoint>(click);
        if (auto id = picker->window_under_point(at.x, at.y)) result = {PickKind::Window, *id};
    }
    // The click belongs to the overlay it was made on; one hidden since then has no target.
    if (picker->pick_target() != generation) return;
    ctl->app().tasks().spawn([ctl, generation, result] { handle_pick(ctl, generation, result); });
}

void handle_pick(const std::shared_ptr<Controller> &ctl, std::uint64_t generation, PickResult result) {
    auto picker = jam_picker(ctl->app());
    // Once one pick has hidden the overlay, a second one queued for the same generation ends here.
    if (!picker || picker->generation.load() != generation) return;
    // Has to come before the switch: close_jam_picker does nothing while overlay_up is set.
    hide_picker_overlay(ctl);
    switch (result.kind) {
    case PickKind::List: show_popover(ctl->app()); break;
    case PickKind::Nothing: close_jam_picker(ctl); break;
    case PickKind::Window:
        jam_log()->info("[tolva/jam] window {} clicked in the picker", result.window_id);
        // The picker and its listing are left in place, because jam_start looks the window up in
        // the listing and claims the phase only while the picker is open.
        if (picker->start) picker->start(ctl, result.window_id);
        break;
    }
}

// May be called repeatedly. After a window pick, handle_pick calls it and then jam_start does so
// again; the second call finds overlay_up false and only moves the generation and clears the
// previews.
void hide_picker_overlay(const std::shared_ptr<Controller> &ctl) {
    auto picker = jam_picker(ctl->app());
    if (!picker) return;
    ++picker->generation;
    // The exchange lets one caller alone do the teardown, even if Escape and a pick arrive
    // together.
    if (picker->overlay_up.exchange(false)) {
        picker->clear_overlay_state();
        if (auto overlay = picker->env().overlay) ctl->app().shell().run_on_main([overlay] { overlay->hide(); });
        set_jam_picker_open(ctl, false);
    }
    picker->clear_previews();
}

void close_jam_picker(const std::shared_ptr<Controller> &ctl) {
    auto picker = jam_picker(ctl->app());
    // Hiding the popover while the overlay is shown must not take the picker away.
    if (picker && picker->overlay_up.load()) return;
    ctl->publish([](Snapshot &s) {
        if (!s.jam.picker) return false;
        s.jam.picker.reset();
        return true;
    });
    ctl->set_jam_listing({});
}

void escape_closes_jam_picker(const std::shared_ptr<Controller> &ctl) {
    auto picker = jam_picker(ctl->app());
    if (!picker || !picker->overlay_up.load()) return;
    // Hiding comes first, as close_jam_picker returns early while the overlay is up.
    hide_picker_overlay(ctl);
    close_jam_picker(ctl);
}

void set_jam_picker_open(const std::shared_ptr<Controller> &ctl, bool open) {
    App &app = ctl->app();
    if (auto picker = jam_picker(app)) picker->picker_open.store(open);
    const Phase phase = ctl->phase();
    // Escape also serves the countdown and dictation, so closing the picker in those phases must
    // not release the grab.
    if (app.surfaces) app.surfaces->set_escape_grab(open || phase == Phase::Countdown || phase == Phase::Dictating);
}

} // namespace tolva
