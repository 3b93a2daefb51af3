/*
 * Decides which windows can be offered for a Jam, finds the one under a point, and builds the
 * names and preview words shown for them. window_candidates filters the listing, orders it and
 * drops duplicates; hit_window later matches a point against window bounds and the ids that were
 * offered, with the same layer, size and own-process limits. make_jam_window turns a listed window
 * into the JamWindow that the Jam keeps. No function here holds state between calls.
 */
#include "jam/picker.h"

#include <algorithm>
#include <unordered_set>

#include "base/unicode.h"

namespace tolva::jam {
namespace {

bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower_case(a) == ascii_lower_case(b);
}

bool large_enough(double width, double height) { return width >= kMinPickWidth && height >= kMinPickHeight; }

// Every rule of an offered window but the one that keeps this program's own windows out.
bool passes_pick_rule(const ListedWindow &window) {
    if (window.layer != 0 || !window.on_screen || !large_enough(window.frame.width, window.frame.height)) return false;
    return !is_blank(window.title) || !is_blank(window.app);
}

struct Names {
    std::string app;
    std::string title;
};

// The picker's names of a window: cleaned, and no title that only repeats the app name.
Names picker_names(const ListedWindow &window) {
    Names names{clean_line(window.app, kPickerNameChars), clean_line(window.title, kPickerNameChars)};
    // Compared after cleaning, so stray spaces do not hide a repeat: app "Notes" with title
    // "notes" keeps only the app.
    if (same_ignoring_ascii_case(names.title, names.app)) names.title.clear();
    return names;
}

std::string with_thousands(std::uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: 12500 gets one before
        // index 2, giving 12,500. Testing i > 0 keeps 500 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

} // namespace

std::string clean_line(std::string_view text, std::size_t max_chars) {
    std::string spaced;
    // Invalid bytes are replaced before decoding. Control characters, line breaks included, become
    // spaces so the words around them stay apart; the loop below then joins words with single
    // spaces.
    for (char32_t c : code_points(replace_invalid_utf8(text))) append_code_point(spaced, is_control_char(c) ? U' ' : c);
    std::u32string line;
    for (std::string_view piece : white_space_tokens(spaced)) {
        if (!line.empty()) line.push_back(U' ');
        line += code_points(piece);
    }
    if (line.size() > max_chars) {
        // Leaves room for the ellipsis within the limit, counted in code points: "abc defg" at 5
        // is cut to "abc ", loses the space and ends as "abc…".
        line.resize(max_chars > 0 ? max_chars - 1 : 0);
        while (!line.empty() && is_white_space(line.back())) line.pop_back();
        line.push_back(U'\u2026');
    }
    std::string out;
    for (char32_t c : line) append_code_point(out, c);
    return out;
}

bool is_pickable_window(const ListedWindow &window, std::int32_t own_pid) {
    return window.pid != own_pid && passes_pick_rule(window);
}

std::vector<JamPickerWindow> window_candidates(const std::vector<ListedWindow> &windows, std::int32_t own_pid) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < windows.size(); ++i)
        if (is_pickable_window(windows[i], own_pid)) order.push_back(i);
    // Windows with a cg_order come first, lowest first. Two without one compare as equal, and the
    // stable sort keeps them in listing order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto &oa = windows[a].cg_order, &ob = windows[b].cg_order;
        if (oa.has_value() != ob.has_value()) return oa.has_value();
        return oa && *oa < *ob;
    });
    std::vector<JamPickerWindow> entries;
    std::unordered_set<std::uint32_t> taken;
    for (std::size_t i : order) {
        if (entries.size() == kMaxPickerEntries) break;
        // Duplicates are dropped after sorting, so the best-placed entry of an id survives and
        // repeats use up no place in the list.
        if (!taken.insert(windows[i].window_id).second) continue;
        auto names = picker_names(windows[i]);
        entries.push_back({windows[i].window_id, std::move(names.app), std::move(names.title)});
    }
    return entries;
}

std::optional<std::uint32_t> hit_window(const std::vector<WindowBounds> &bounds,
                                        const std::vector<std::uint32_t> &offered_ids, std::int32_t own_pid,
                                        double x, double y) {
    // The first window that contains the point decides, so the bounds must run from front to back.
    for (const auto &b : bounds) {
        // Windows skipped here do not block the point; the search goes on beneath them.
        if (b.pid == own_pid || b.layer != 0 || b.alpha < kMinHitAlpha || !large_enough(b.width, b.height)) continue;
        // The right and bottom edges are outside: x 100 with width 200 covers 100 up to just below
        // 300, so adjoining windows never both match.
        if (x < b.x || x >= b.x + b.width || y < b.y || y >= b.y + b.height) continue;
        if (std::find(offered_ids.begin(), offered_ids.end(), b.number) != offered_ids.end()) return b.number;
        return std::nullopt; // a window that is not offered hides the ones beneath it
    }
    return std::nullopt;
}

JamWindow make_jam_window(const ListedWindow &listed) {
    JamWindow window;
    // A window that fails the rule keeps its names as listed, neither cleaned nor shortened.
    if (passes_pick_rule(listed)) {
        auto names = picker_names(listed);
        window.app = std::move(names.app);
        window.title = std::move(names.title);
    } else {
        window.app = listed.app;
        window.title = listed.title;
    }
    if (!window.app.empty() && !window.title.empty()) window.label = window.app + ": " + window.title;
    else window.label = window.app.empty() ? window.title : window.app;
    window.frame = listed.frame;
    window.window_id = listed.window_id;
    window.pid = listed.pid;
    return window;
}

std::string rounded_word_count(std::uint64_t count) {
    // To the nearest ten below 1,000 and the nearest hundred from there: 994 gives 990, 995 gives
    // 1,000 and 1,250 gives 1,300.
    const std::uint64_t rounded = count < 1000 ? (count + 5) - (count + 5) % 10 : (count + 50) / 100 * 100;
    return with_thousands(rounded);
}

std::string hover_preview_text(const HoverPreview &preview) {
    if (std::holds_alternative<HoverReading>(preview)) return std::string(kPreviewReading);
    if (std::holds_alternative<HoverScreenOnly>(preview)) return "Screen only";
    // The two returns above leave only HoverWords; a further alternative would make std::get
    // throw.
    const auto &words = std::get<HoverWords>(preview);
    return "Screen + " + rounded_word_count(words.count) + (words.long_text ? "+" : "") + " words";
}

HoverPreview hover_preview_of(const std::optional<std::string> &text) {
    if (!text) return HoverScreenOnly{};
    const std::size_t words = count_words(*text);
    if (words < kFewWords) return HoverScreenOnly{};
    // The "+" depends on the length in characters, not on the word count.
    return HoverWords{words, count_chars(*text) >= kWalkMaxChars};
}

} // namespace tolva::jam
