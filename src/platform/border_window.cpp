/*
 * Turns a frame's size, line width and corner radii into the rectangles that paint it. Each pixel
 * row becomes one or two horizontal spans, cut in at the ends by the rounded corners. Going down,
 * a run of rows with equal spans stays open and becomes rectangles once the shape changes or the
 * bottom is reached.
 */
#include "platform/border_window.h"

#include <algorithm>
#include <cmath>

namespace tolva::platform {
namespace {

// How far a rounded corner of radius r pulls in the pixel row `row` (counted from the edge).
int ring_corner_inset(double r, int row) {
    // Measured at the row's middle: for r 10, row 0 has dy 9.5, and 10 - sqrt(9.75) rounds to 7.
    if (r <= 0 || row >= r) return 0;
    const double dy = r - (row + 0.5);
    return static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
}

struct RingSpan {
    int from = 0, to = 0;
    bool operator==(const RingSpan &) const = default;
};

} // namespace

std::vector<RingPart> border_ring(int width, int height, int line, double top_radius, double bottom_radius) {
    std::vector<RingPart> parts;
    if (width <= 0 || height <= 0) return parts;
    line = std::max(line, 1);
    // Half the shorter side is the limit, so the corners at two ends of a side cannot overlap.
    const double cap = std::min(width, height) / 2.0;
    const double rt = std::clamp(top_radius, 0.0, cap), rb = std::clamp(bottom_radius, 0.0, cap);
    const double inner_rt = std::max(rt - line, 0.0), inner_rb = std::max(rb - line, 0.0);

    auto row_spans = [&](int y) {
        const int outer = std::max(ring_corner_inset(rt, y), ring_corner_inset(rb, height - 1 - y));
        std::vector<RingSpan> spans;
        if (y < line || y >= height - line || 2 * line >= width) {
            spans.push_back({outer, width - outer});
            return spans;
        }
        const int inner = line + std::max(ring_corner_inset(inner_rt, y - line),
                                          ring_corner_inset(inner_rb, height - line - 1 - y));
        // With no gap left between the two sides, the row is one solid span.
        if (inner <= outer || inner >= width - inner) {
            spans.push_back({outer, width - outer});
            return spans;
        }
        spans.push_back({outer, inner});
        spans.push_back({width - inner, width - outer});
        return spans;
    };

    std::vector<RingSpan> open = row_spans(0);
    int open_from = 0;
    // `until` is exclusive: spans open since row 2 and closed at 4 give parts 2 high.
    auto close = [&](int until) {
        for (const auto &s : open)
            if (s.to > s.from) parts.push_back({s.from, open_from, s.to - s.from, until - open_from});
    };
    for (int y = 1; y < height; ++y) {
        auto spans = row_spans(y);
        if (spans == open) continue;
        close(y);
        open = std::move(spans);
        open_from = y;
    }
    close(height);
    return parts;
}

} // namespace tolva::platform
