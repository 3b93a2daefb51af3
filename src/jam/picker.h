// The window picker as pure rules: which listed windows are offered, in what order and with what
// names, which window a click or the pointer is over, the picked window's label, and the hover
// preview's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "jam/context.h"
#include "state/window_listing.h" // ListedWindow

namespace tolva::jam {

inline constexpr std::size_t kMaxPickerEntries = 40;
inline constexpr std::size_t kPickerNameChars = 120;
// Windows smaller than this (points) are neither offered nor hit.
inline constexpr double kMinPickWidth = 200;
inline constexpr double kMinPickHeight = 150;
// A window more transparent than this lets clicks through to the one beneath.
inline constexpr double kMinHitAlpha = 0.05;

// One entry of the picker's list.
struct JamPickerWindow {
    std::uint32_t id = 0;
    std::string app;
    std::string title;
    bool operator==(const JamPickerWindow &) const = default;
};

// One window of the on-screen list that clicks and the pointer are tested against.
struct WindowBounds {
    double alpha = 1.0;
    double x = 0, y = 0, width = 0, height = 0;
    std::uint32_t number = 0;
    std::int32_t pid = 0;
    std::int32_t layer = 0;
};

// The window a Jam is about.
struct JamWindow {
    std::string app;
    std::string title;
    std::string label; // "app: title", or whichever of the two is not empty
    ScreenFrame frame;
    std::uint32_t window_id = 0;
    std::int32_t pid = 0;
};

// Control characters as spaces, white space runs as one space, ends trimmed; a text longer than
// `max_chars` keeps its first max_chars - 1 characters, trimmed, and an ellipsis.
std::string clean_line(std::string_view text, std::size_t max_chars);

bool is_pickable_window(const ListedWindow &window, std::int32_t own_pid);
// The picker entries: pickable windows, those on screen first front to back, then the rest in listing
// order; one entry per window id; at most 40.
std::vector<JamPickerWindow> window_candidates(const std::vector<ListedWindow> &windows, std::int32_t own_pid);
// The offered window at (x, y) (global, origin top left) in the front-to-back `bounds`; none when
// nothing is there or the topmost window there is not offered.
std::optional<std::uint32_t> hit_window(const std::vector<WindowBounds> &bounds,
                                        const std::vector<std::uint32_t> &offered_ids, std::int32_t own_pid,
                                        double x, double y);
JamWindow make_jam_window(const ListedWindow &listed);

// What the hover preview knows about one window.
struct HoverReading {};
struct HoverScreenOnly {};
struct HoverWords {
    std::uint64_t count = 0;
    bool long_text = false; // the read text reached its character limit
};
using HoverPreview = std::variant<HoverReading, HoverScreenOnly, HoverWords>;

inline constexpr std::string_view kPreviewReading = "Screen \u00b7 reading text\u2026";
// Window text comes only over the accessibility bus: without it the picker offers the screen alone.
inline constexpr std::string_view kPreviewUntrusted = "Screen only \u00b7 Turn on the accessibility bus for more";

// 994 -> "990", 995 -> "1,000", 1,050 -> "1,100": tens below a thousand, hundreds from there, halves up.
std::string rounded_word_count(std::uint64_t count);
std::string hover_preview_text(const HoverPreview &preview);
// A read window's preview: too few words to be worth it are "screen only".
HoverPreview hover_preview_of(const std::optional<std::string> &text);

} // namespace tolva::jam
