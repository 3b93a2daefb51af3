/*
 * Computes where the island and the popover go from plain rectangles, keeping no state between
 * calls. An anchor's number yields a column and a row, from which anchor_origin places the island
 * and resized_frame decides which side stays put. nearest_anchor goes the other way by trying
 * anchor_origin for each of the nine anchors. The popover's position is worked out apart from
 * this, in physical pixels from a top-left origin.
 */
#include "tolva/place.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tolva::place {
namespace {

// The order must follow the values of IslandAnchor: anchor_name uses the value as index and
// parse_anchor casts the index back. The size also bounds the loop in nearest_anchor.
constexpr std::array<std::string_view, 9> kAnchorNames = {
    "top-left",    "top-center", "top-right",     "middle-left",  "center",
    "middle-right", "bottom-left", "bottom-center", "bottom-right",
};

// The enumerator order matters here and in Row, since column_of and row_of cast plain numbers to
// them.
enum class Column { Left, Centre, Right };
enum class Row { Top, Middle, Bottom };

// The anchors count row by row, three to a row: MiddleRight is 5, so 5 % 3 = 2 is Right and 5 / 3
// = 1 is Middle.
Column column_of(IslandAnchor anchor) { return static_cast<Column>(static_cast<int>(anchor) % 3); }
Row row_of(IslandAnchor anchor) { return static_cast<Row>(static_cast<int>(anchor) / 3); }

// Hidden-dock clearance in the bottom row, and the slack when testing whether an edge is reached.
constexpr double kBottomMargin = 70;
constexpr double kEdgeTolerance = 0.5;

// The code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at `at` (forwards) and gives its length; 0 for bytes that
// do not start a valid sequence (they are never white space).
std::size_t decode_at(std::string_view text, std::size_t at, char32_t &out) {
    // char may be signed; without the cast, bytes from 0x80 up would turn negative and fail the
    // tests below.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(at);
    // The lead byte's high bits give the length: 0xE2 >> 4 is 0xE, so three bytes. A continuation
    // byte matches no pattern and gives 0.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || at + len > text.size()) return 0;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        // Each following byte must look like 10xxxxxx and adds six bits. For E2 80 89 the value
        // goes 0x2, 0x80, 0x2009, which is a white-space code point.
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    out = c;
    return len;
}

// The length of the white-space sequence that ends at `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
    // Steps back over continuation bytes to a lead byte, four bytes at most. `end` must be above
    // 0, as the decoder reads the byte at `start`.
    std::size_t start = end;
    while (start > 0 && end - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    char32_t c = 0;
    std::size_t len = decode_at(text, start, c);
    // The sequence must reach exactly to `end`. For "a" followed by a stray 0x80, decoding starts
    // at "a" and gives length 1 instead of 2, so nothing is trimmed.
    return len == end - start && is_unicode_space(c) ? len : 0;
}

// Trims forwards, then backwards no further than `begin`, so text of white space alone gives an
// empty view. The result points into the caller's text.
std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    for (char32_t c = 0; begin < text.size();) {
        std::size_t len = decode_at(text, begin, c);
        if (len == 0 || !is_unicode_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t len = space_before(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

// max/min that fall back to the limit when the value is not a number.
double at_least(double value, double limit) { return std::isnan(value) ? limit : std::max(value, limit); }
// Tested explicitly because std::min returns its first argument when the comparison with
// not-a-number is false.
double at_most(double value, double limit) { return std::isnan(value) ? limit : std::min(value, limit); }

Point centre(const Rect &r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

// Distance from a value to a stretch, 0 inside it or on its ends: 130 against start 0 and size 100
// gives 30.
double interval_distance(double value, double start, double size) {
    if (value < start) return start - value;
    if (value > start + size) return value - (start + size);
    return 0;
}

// Even sizes keep a centred island on whole points.
double even_up(double value) { return std::ceil(value / 2) * 2; }

} // namespace

// Unknown is 9, past the table's end, and so gives the empty text.
std::string_view anchor_name(IslandAnchor anchor) {
    auto index = static_cast<std::size_t>(anchor);
    return index < kAnchorNames.size() ? kAnchorNames[index] : std::string_view{};
}

IslandAnchor parse_anchor(std::string_view text) {
    std::string_view trimmed = trim_unicode_space(text);
    for (std::size_t i = 0; i < kAnchorNames.size(); ++i)
        if (trimmed == kAnchorNames[i]) return static_cast<IslandAnchor>(i);
    return IslandAnchor::Unknown;
}

// For a 300 x 82 island at BottomCenter of a 1920 x 1080 screen that is wholly visible, x is (1920
// - 300) / 2 = 810 and y is the margin, 70.
Rect anchor_origin(IslandAnchor anchor, const ScreenGeometry &screen, double width, double height) {
    const Rect &f = screen.frame;
    const Rect &v = screen.visible;
    Column column = column_of(anchor);
    Row row = row_of(anchor);

    // Taken as hidden when the visible part reaches the screen's bottom and left edges and has its
    // full width. The top is not tested, so a panel there makes no difference.
    bool dock_hidden = v.y <= f.y + kEdgeTolerance && v.x <= f.x + kEdgeTolerance && v.width >= f.width - kEdgeTolerance;
    double margin = row == Row::Bottom && dock_hidden ? kBottomMargin : 0;

    double free_width = std::max(v.width, 0.0);
    double x = column == Column::Left ? v.x : column == Column::Centre ? v.x + (free_width - width) / 2 : v.x + free_width - width;

    double base = v.y + margin;
    double room = std::max(v.height - margin, 0.0);
    double y = row == Row::Top ? base + room - height : row == Row::Middle ? base + (room - height) / 2 : base;

    // Too wide: the left edge wins; too tall: the top edge wins.
    x = at_least(at_most(x, v.x + v.width - width), v.x);
    // The limit applied last wins. An island 500 high in a visible height of 400 from 0 gets y =
    // -100, which puts its top at 400, level with the visible top; x is limited in the opposite
    // order.
    y = at_most(at_least(y, v.y), v.y + v.height - height);
    return {std::round(x), std::round(y), width, height};
}

std::optional<std::size_t> screen_for_point(std::span<const ScreenGeometry> screens, Point point) {
    if (screens.empty()) return std::nullopt;
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const Rect &f = screens[i].frame;
        // The right and top edges are excluded, so a point on the border of two adjoining screens
        // belongs to one of them: x = 1920 is on the screen that starts there.
        if (f.x <= point.x && point.x < f.x + f.width && f.y <= point.y && point.y < f.y + f.height) return i;
    }
    std::size_t best = 0;
    double best_distance = 0;
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const Rect &f = screens[i].frame;
        double dx = interval_distance(point.x, f.x, f.width);
        double dy = interval_distance(point.y, f.y, f.height);
        // Squared distances order the screens just as real ones would, so no root is needed.
        double distance = dx * dx + dy * dy;
        // A total order: a not-a-number distance sorts after every number and never wins a tie.
        if (i == 0 || std::strong_order(distance, best_distance) < 0) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

// Trying the real placement takes the dock margin and the limits at the screen edges into account.
// If no distance is a finite number, no comparison succeeds and TopLeft remains.
IslandAnchor nearest_anchor(const Rect &frame, const ScreenGeometry &screen) {
    Point here = centre(frame);
    IslandAnchor best = IslandAnchor::TopLeft;
    double best_distance = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < kAnchorNames.size(); ++i) {
        auto anchor = static_cast<IslandAnchor>(i);
        Point there = centre(anchor_origin(anchor, screen, frame.width, frame.height));
        double dx = there.x - here.x;
        double dy = there.y - here.y;
        double distance = dx * dx + dy * dy;
        if (distance < best_distance) {
            best = anchor;
            best_distance = distance;
        }
    }
    return best;
}

std::optional<Rect> resized_frame(const Rect &frame, IslandAnchor anchor, double width, double height) {
    // Not-a-number becomes the minimum before the clamp, which would let it through.
    width = std::clamp(at_least(width, kIslandMinWidth), kIslandMinWidth, kIslandMaxWidth);
    height = std::clamp(at_least(height, kIslandMinHeight), kIslandMinHeight, kIslandMaxHeight);
    Column column = column_of(anchor);
    Row row = row_of(anchor);
    // A centred width of 301 becomes 302. The size limits are even themselves, so rounding up
    // cannot exceed them.
    double new_width = column == Column::Centre ? even_up(width) : std::round(width);
    double new_height = row == Row::Middle ? even_up(height) : std::round(height);
    // Compares the size after clamping and rounding, so a request that ends at the present size
    // moves nothing.
    if (std::abs(new_width - frame.width) < 0.5 && std::abs(new_height - frame.height) < 0.5) return std::nullopt;

    Rect out{frame.x, frame.y, new_width, new_height};
    // From x = 100 and width 300 to width 302, x becomes 99 and the centre stays at 251 - 1 = 250.
    // Left and bottom anchors keep the coordinates set above.
    if (column == Column::Centre) out.x = frame.x + (frame.width - new_width) / 2;
    if (column == Column::Right) out.x = frame.x + frame.width - new_width;
    if (row == Row::Middle) out.y = frame.y + (frame.height - new_height) / 2;
    // The top edge stays: y = 500 and height 100 growing to 140 gives y = 460, with the top still
    // at 600.
    if (row == Row::Top) out.y = frame.y + frame.height - new_height;
    return out;
}

// Straight-line travel, with the threshold itself included: (3, 0) passes, while (2, 2) is about
// 2.83 and does not.
bool drag_passed_threshold(double dx, double dy) { return std::sqrt(dx * dx + dy * dy) >= kDragThreshold; }

// Subtracting the height moves the corner from one horizontal edge to the other. With extent 1080,
// y = 70 and height 82 give 928, and 928 gives 70 again.
Rect flip_y(const Rect &rect, double extent) { return {rect.x, extent - rect.y - rect.height, rect.width, rect.height}; }
Point flip_y(Point point, double extent) { return {point.x, extent - point.y}; }

// Starts from 0, so that is the answer for no screens.
double desktop_extent(std::span<const ScreenGeometry> screens) {
    double extent = 0;
    for (const ScreenGeometry &s : screens) extent = std::max(extent, s.frame.y + s.frame.height);
    return extent;
}

std::int32_t round_to_i32(double value) {
    if (std::isnan(value)) return 0;
    double rounded = std::round(value);
    // Limits are checked before the cast, because converting an out-of-range double to an integer
    // is undefined; infinities end here too.
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

// Position and size carry separate unit flags and are converted independently. At scale 2, a
// physical icon at (1000, 0) of 48 x 48 gives x = 1000 + 24 - 320 = 704 and y = 48 + 8 = 56.
PixelPoint popover_position(const TrayRect &tray, double scale) {
    double x = tray.position_physical ? tray.x : tray.x * scale;
    double y = tray.position_physical ? tray.y : tray.y * scale;
    double width = tray.size_physical ? tray.width : tray.width * scale;
    double height = tray.size_physical ? tray.height : tray.height * scale;
    return {round_to_i32(x + width / 2 - kPopoverWidth / 2 * scale), round_to_i32(y + height + kPopoverGap * scale)};
}

} // namespace tolva::place
