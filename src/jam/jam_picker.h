// The Jam window picker: the open flow with its refusals, the overlay's life (generations, the
// click, the pick), closing and Escape, and the toggle that opens it. The overlay itself is drawn
// by the platform on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/accessibility_context.h"
#include "platform/picker_overlay.h"
#include "jam/picker.h"

namespace tolva {

class App;
class Controller;
class ContextReaders;
struct Snapshot;

inline constexpr std::string_view kJamTarget = "tolva_app_lib::jam";
inline constexpr std::string_view kNoJamSentence = "This server does not have Jam";
inline constexpr std::string_view kSignInToJam = "Sign in to jam";

enum class PickKind { Window, Nothing, List };
struct PickResult {
    PickKind kind = PickKind::Nothing;
    std::uint32_t window_id = 0;
};

struct JamPickerEnvironment {
    std::shared_ptr<platform::PickerOverlay> overlay; // none: the list in the popover is the picker
    std::int32_t own_pid = 0;
    // The hover preview's reading; without them every window is "screen only".
    std::shared_ptr<platform::AccessibilityContext> accessibility;
    std::shared_ptr<ContextReaders> readers;
};

// The picker's process-wide state. Each lock is held only for one copy, test or update.
class JamPicker {
public:
    explicit JamPicker(JamPickerEnvironment env) : env_(std::move(env)) {}
    const JamPickerEnvironment &env() const { return env_; }

    // Opening and hiding the overlay each move it on; work made for an older value stops.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> overlay_up{false};
    std::atomic<bool> picker_open{false};

    void store_windows(std::vector<jam::WindowBounds> bounds, std::vector<std::uint32_t> offered_ids);
    std::optional<std::uint32_t> window_under_point(double x, double y) const;
    // The generation whose overlay may still report a pick; none once it was hidden.
    void set_pick_target(std::optional<std::uint64_t> generation);
    std::optional<std::uint64_t> pick_target() const;
    void clear_overlay_state();

    // The hover previews of the overlay that is up, by window id.
    std::optional<jam::HoverPreview> cached_preview(std::uint32_t window_id) const;
    void cache_preview(std::uint32_t window_id, jam::HoverPreview preview);
    void clear_previews();
    // At most one preview reader at a time.
    std::atomic<bool> hover_reading{false};

    // What a pick on a window starts; installed with the Jam start.
    std::function<void(const std::shared_ptr<Controller> &, std::uint32_t window_id)> start;

private:
    JamPickerEnvironment env_;
    mutable std::mutex mu_;
    std::vector<jam::WindowBounds> bounds_;
    std::vector<std::uint32_t> offered_ids_;
    std::optional<std::uint64_t> pick_target_;
    mutable std::mutex hover_mu_;
    std::unordered_map<std::uint32_t, jam::HoverPreview> hover_cache_;
};

// Registers the picker as app state; the first registration stays.
std::shared_ptr<JamPicker> install_jam_picker(App &app, JamPickerEnvironment env);
std::shared_ptr<JamPicker> jam_picker(const App &app);

// The sentence that refuses the picker or a Jam start, first match wins; none when it may go on
// (a running Jam passes here: the callers end silently on it).
std::optional<std::string_view> jam_refusal(const Snapshot &s);

void toggle_jam(const std::shared_ptr<Controller> &ctl);
void open_jam_picker(const std::shared_ptr<Controller> &ctl);
void open_picker_overlay(const std::shared_ptr<Controller> &ctl, std::vector<std::uint32_t> offered_ids);
// The overlay's click, on the main thread: the pick it means goes to a task.
void on_overlay_click(const std::shared_ptr<Controller> &ctl, std::uint64_t generation, platform::OverlayClick click);
void handle_pick(const std::shared_ptr<Controller> &ctl, std::uint64_t generation, PickResult result);
void hide_picker_overlay(const std::shared_ptr<Controller> &ctl);
void close_jam_picker(const std::shared_ptr<Controller> &ctl);
void escape_closes_jam_picker(const std::shared_ptr<Controller> &ctl);
void set_jam_picker_open(const std::shared_ptr<Controller> &ctl, bool open);

inline constexpr std::chrono::milliseconds kHoverTick{33};
// The window bounds are read again every this many ticks.
inline constexpr std::uint64_t kHoverBoundsEvery = 8;

// The highlight that follows the pointer over the overlay of one generation.
class HoverLoop {
public:
    HoverLoop(std::shared_ptr<Controller> ctl, std::vector<std::uint32_t> offered_ids, std::uint64_t generation);
    // One step; false once the overlay it was made for is gone.
    bool tick();

private:
    std::optional<platform::OverlayHover> hovered();
    std::string preview_text(const jam::JamWindow &window);

    std::shared_ptr<Controller> ctl_;
    std::shared_ptr<JamPicker> picker_;
    std::vector<std::uint32_t> offered_ids_;
    std::uint64_t generation_;
    std::uint64_t ticks_ = 0;
    std::vector<jam::WindowBounds> bounds_;
    std::optional<std::optional<platform::OverlayHover>> last_sent_;
};

// Ticks every 33 ms until the overlay's generation moves on.
void run_picker_hover(const std::shared_ptr<Controller> &ctl, std::vector<std::uint32_t> offered_ids,
                      std::uint64_t generation);
// Reads the window's text through accessibility and caches its preview, unless the overlay is gone.
void read_hover_preview(const std::shared_ptr<Controller> &ctl, jam::JamWindow window, std::uint64_t generation);

} // namespace tolva
