// Where the island sits: its anchor, placing it when it shows, resizing around the anchor and the
// drag that snaps it to the nearest anchor. The window system counts y downwards from the top; the
// anchor geometry counts upwards from the bottom, so frames are flipped on the way in and out.
#include <cmath>
#include <thread>

#include "base/app.h"
#include "state/controller.h"
#include "windows/island.h"
#include "base/notify.h"
#include "state/settings.h"
#include "base/task_runtime.h"

namespace tolva {

place::IslandAnchor Island::anchor() const {
    std::lock_guard lock(anchor_lock_);
    return anchor_;
}

void Island::set_anchor(place::IslandAnchor anchor) {
    std::lock_guard lock(anchor_lock_);
    anchor_ = anchor;
}

bool Island::dragging() const {
    std::lock_guard lock(drag_lock_);
    return dragging_;
}

void Island::ensure_placement_loaded() {
    std::call_once(placement_loaded_, [this] {
        Settings settings = settings_deserialize(app_);
        place::IslandAnchor anchor = place::kDefaultAnchor;
        if (settings.island_anchor) {
            place::IslandAnchor parsed = place::parse_anchor(*settings.island_anchor);
            if (parsed != place::IslandAnchor::Unknown) anchor = parsed;
        }
        set_anchor(anchor);
        chat_collapsed_.store(settings.island_chat_collapsed.value_or(false));
    });
    publish_placement();
}

void Island::publish_placement() {
    auto ctl = app_.controller();
    if (!ctl) return;
    std::string name(place::anchor_name(anchor()));
    bool collapsed = chat_collapsed_.load();
    ctl->publish([&](Snapshot &s) {
        if (s.placement.island == name && s.placement.chat_collapsed == collapsed) return false;
        s.placement.island = name;
        s.placement.chat_collapsed = collapsed;
        return true;
    });
}

std::vector<place::ScreenGeometry> Island::screens(double &extent) {
    std::vector<place::ScreenGeometry> out;
    for (const platform::MonitorArea &m : window_->monitors()) out.push_back({m.frame, m.work_area});
    extent = place::desktop_extent(out);
    for (place::ScreenGeometry &s : out) s = {place::flip_y(s.frame, extent), place::flip_y(s.visible, extent)};
    return out;
}

void Island::place_at_anchor() {
    if (!window_) return;
    double extent = 0;
    std::vector<place::ScreenGeometry> all = screens(extent);
    auto pointer = window_->pointer();
    auto frame = window_->frame();
    if (!pointer || !frame) return;
    auto screen = place::screen_for_point(all, place::flip_y(*pointer, extent));
    if (!screen) return;
    place::Rect at = place::anchor_origin(anchor(), all[*screen], frame->width, frame->height);
    window_->set_frame(place::flip_y(at, extent), false);
}

void Island::resize(double width, double height) {
    if (!exists()) return;
    app_.shell().run_on_main([self = shared_from_this(), width, height] {
        platform::PanelWindow *window = self->window_.get();
        if (!window) return;
        auto frame = window->frame();
        if (!frame) return;
        // Any extent will do: the flip only has to be undone the same way.
        constexpr double extent = 0;
        auto resized = place::resized_frame(place::flip_y(*frame, extent), self->anchor(), width, height);
        if (resized) window->set_frame(place::flip_y(*resized, extent), false);
    });
}

void Island::set_chat_collapsed(bool collapsed) {
    ensure_placement_loaded();
    chat_collapsed_.store(collapsed);
    update_settings(app_, [collapsed](Settings &s) { s.island_chat_collapsed = collapsed; });
    publish_placement();
}

// ---- the drag -----------------------------------------------------------------

void Island::start_drag() {
    if (!exists()) return;
    ensure_placement_loaded();
    std::lock_guard lock(drag_lock_);
    if (dragging_) return;
    dragging_ = true;
    dedicated_threads().start("island-drag", [self = shared_from_this()] { self->run_drag(); });
}

template <class T> std::optional<T> Island::ask_main(std::function<T()> work) {
    struct Answer {
        std::mutex lock;
        std::optional<T> value;
        Notify ready;
    };
    auto answer = std::make_shared<Answer>();
    bool handed = app_.shell().run_on_main([answer, work = std::move(work)] {
        T value = work();
        {
            std::lock_guard lock(answer->lock);
            answer->value = std::move(value);
        }
        answer->ready.notify_one();
    });
    if (!handed) return std::nullopt;
    // A main thread that does not answer in time ends the drag; an answer after that is dropped.
    app_.clock().sleep_for(kDragMainWait, &answer->ready);
    std::lock_guard lock(answer->lock);
    return answer->value;
}

void Island::run_drag() {
    // Main-thread work may run after this thread has given up on it: it keeps the island alive.
    auto self = shared_from_this();
    std::optional<place::IslandAnchor> chosen;
    auto start = ask_main<std::optional<DragStart>>([self]() -> std::optional<DragStart> {
        if (!self->window_) return std::nullopt;
        auto pointer = self->window_->pointer();
        auto frame = self->window_->frame();
        if (!pointer || !frame) return std::nullopt;
        return DragStart{*pointer, {frame->x, frame->y}};
    });
    if (start && *start) {
        std::uint64_t began = app_.clock().monotonic_ms();
        bool moved = false;
        for (;;) {
            app_.clock().sleep_for(kDragStep);
            bool stop = app_.clock().monotonic_ms() - began > static_cast<std::uint64_t>(kDragLongest.count());
            auto answer =
                ask_main<StepAnswer>([self, at = **start, stop, moved] { return self->drag_step(at, stop, moved); });
            if (!answer) break;
            if (answer->kind == StepKind::KeepGoing) {
                moved = moved || answer->moved;
                continue;
            }
            if (answer->kind == StepKind::Anchored) chosen = answer->anchor;
            break;
        }
    }
    // Saved before the next drag may start, so two drags never write the anchor out of order.
    if (chosen) {
        std::string name(place::anchor_name(*chosen));
        update_settings(app_, [&name](Settings &s) { s.island_anchor = name; });
        publish_placement();
    }
    std::lock_guard lock(drag_lock_);
    dragging_ = false;
}

Island::StepAnswer Island::drag_step(const DragStart &start, bool stop, bool moved) {
    if (!window_) return {StepKind::NoScreen};
    auto pointer = window_->pointer();
    if (!pointer) return {StepKind::NoScreen};
    bool ended = stop || !window_->primary_button_down();
    // Pointer travel is the same whichever way y counts; only the sign of dy differs, and the
    // island moves in the window system's own coordinates.
    double dx = pointer->x - start.pointer.x;
    double dy = pointer->y - start.pointer.y;
    if (!moved && !place::drag_passed_threshold(dx, dy)) {
        // A press without movement is a click, which the page handles.
        if (ended) return {StepKind::Released};
        return {StepKind::KeepGoing, false};
    }
    if (!ended) {
        window_->move(place::round_to_i32(start.origin.x + dx), place::round_to_i32(start.origin.y + dy));
        return {StepKind::KeepGoing, true};
    }
    double extent = 0;
    std::vector<place::ScreenGeometry> all = screens(extent);
    auto screen = place::screen_for_point(all, place::flip_y(*pointer, extent));
    auto frame = window_->frame();
    if (!screen || !frame) return {StepKind::NoScreen};
    place::Rect current = place::flip_y(*frame, extent);
    place::IslandAnchor anchor = place::nearest_anchor(current, all[*screen]);
    set_anchor(anchor);
    place::Rect at = place::anchor_origin(anchor, all[*screen], current.width, current.height);
    window_->set_frame(place::flip_y(at, extent), true);
    return {StepKind::Anchored, false, anchor};
}

void resize_island(App &app, double width, double height) {
    if (auto island = app.state<Island>()) island->resize(width, height);
}

void start_window_drag(App &app) {
    if (auto island = app.state<Island>()) island->start_drag();
}

void set_chat_collapsed(App &app, bool collapsed) {
    if (auto island = app.state<Island>()) island->set_chat_collapsed(collapsed);
}

} // namespace tolva
