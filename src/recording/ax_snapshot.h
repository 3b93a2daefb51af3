// The accessibility context track: after a frame of a screen recording is uploaded, a compact
// description of what the front app shows inside the captured area (app, window title, page
// address, the focused element, the element under the pointer and up to 200 labelled elements with
// their boxes) is posted beside the frame. Read-only, and only when TOLVA_RECORD_AX is "1".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/accessibility_context.h"
#include "platform/clock.h"
#include "platform/screen_source.h"

namespace tolva {

struct ActiveRecording;

inline constexpr std::size_t kAxExamined = 1500;
inline constexpr std::chrono::milliseconds kAxWalkLimit{400};
inline constexpr std::size_t kAxKept = 200;
inline constexpr std::size_t kAxValueLabelLimit = 120;

// One element as read.
struct RawElement {
    std::optional<platform::Rect> frame;
    std::string role;
    std::string label;
};

struct ContextCapture {
    std::optional<RawElement> focused;
    std::optional<RawElement> hovered;
    std::vector<RawElement> elements;
    std::optional<std::string> app;
    std::optional<std::string> bundle_id;
    std::optional<std::string> window_title;
    std::optional<std::string> url;
};

// One element as sent: its box in thousandths of the capture area, [yMin, xMin, yMax, xMax].
struct AxElement {
    std::string label;
    std::optional<std::string> role;
    std::array<std::int32_t, 4> bbox{};
    bool operator==(const AxElement &) const = default;
};

struct AxSnapshot {
    std::optional<std::string> app;
    std::optional<std::string> bundle_id;
    std::optional<std::string> window_title;
    std::optional<std::string> url;
    std::optional<AxElement> focused;
    std::optional<AxElement> hovered;
    std::vector<AxElement> elements;
};

// Control characters become spaces, runs of white space one space, ends trimmed; at most `limit`
// characters.
std::string clean_text(std::string_view text, std::size_t limit);
std::optional<AxElement> to_ax_element(const RawElement &raw, const platform::Rect &area);
std::optional<AxSnapshot> build_snapshot(const ContextCapture &capture, const platform::Rect &area);
// http and https addresses as scheme, host and path only; none for anything else.
std::optional<std::string> sanitize_page_url(std::string_view text);
nlohmann::json snapshot_json(const AxSnapshot &snapshot);

// Label: the name, else the description, else a text of at most 120 characters.
RawElement read_raw_element(platform::AccessibleElement &element);
// What the front app shows, walked breadth first from its active window within the limits above.
std::optional<ContextCapture> front_app_context(platform::AccessibilityContext &context, platform::Clock &clock);

std::string ax_snapshot_url(std::string_view origin, std::string_view id, std::uint64_t at_ms, std::string_view reason);
// Whether the context track is on: TOLVA_RECORD_AX is exactly "1".
bool record_ax_enabled();
// The snapshot of one uploaded frame, posted beside it; a failed post logs one warning.
void record_ax_snapshot(const std::shared_ptr<ActiveRecording> &recording, std::uint64_t at_ms, std::string_view reason,
                        platform::AccessibilityContext &context, platform::Clock &clock);

} // namespace tolva
