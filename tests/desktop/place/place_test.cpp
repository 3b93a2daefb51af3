// Placement geometry: anchor names, anchor frames on screens with and without a dock, the screen
// under a point, snapping after a drag, resizing around an anchor and the popover under the tray.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/place.h>

namespace tolva::place {
namespace {

using A = IslandAnchor;

// After the trim a name must match exactly: capitals and inner spaces are refused, and whatever
// does not match gives Unknown instead of an error.
TEST(ParseAnchor, NamesTrimmedOfUnicodeSpaceOnly) {
    struct Case {
        std::string text;
        IslandAnchor want;
    };
    // The source strings are UTF-8, so a trimmed space may take two or three bytes. The cut-off
    // case holds the first two bytes of U+2028 (E2 80 A8): a trim that looks at the leading bytes
    // alone would take it for white space or read past the end.
    const std::vector<Case> cases = {
        {"top-left", A::TopLeft},
        {"top-center", A::TopCenter},
        {"top-right", A::TopRight},
        {"middle-left", A::MiddleLeft},
        {"center", A::Center},
        {"middle-right", A::MiddleRight},
        {"bottom-left", A::BottomLeft},
        {"bottom-center", A::BottomCenter},
        {"bottom-right", A::BottomRight},
        {"  bottom-right\n", A::BottomRight},
        {"\t\r\v\fcenter ", A::Center},
        {"\u00a0top-left\u3000", A::TopLeft},      // no-break space, ideographic space
        {"\u2028bottom-left\u205f\u0085", A::BottomLeft}, // line separator, math space, next line
        {"BOTTOM-RIGHT", A::Unknown},
        {"Bottom-right", A::Unknown},
        {"middle-center", A::Unknown},
        {"bottom - right", A::Unknown},
        {"", A::Unknown},
        {"   ", A::Unknown},
        {"\u200bcenter", A::Unknown},  // zero-width space is not white space
        {"center\xff", A::Unknown},    // stray byte is not trimmed
        {"\xe2\x80", A::Unknown},      // cut-off sequence
    };
    for (const Case &c : cases) EXPECT_EQ(parse_anchor(c.text), c.want) << "text: \"" << c.text << "\"";
}

TEST(ParseAnchor, NameRoundTrips) {
    // The cast relies on the nine real anchors having the values 0 to 8. An anchor added with a
    // higher value is not covered until the bound is raised, and nothing here would fail to say
    // so.
    for (int i = 0; i < 9; ++i) {
        auto anchor = static_cast<IslandAnchor>(i);
        EXPECT_EQ(parse_anchor(anchor_name(anchor)), anchor) << i;
    }
    EXPECT_EQ(anchor_name(A::Center), "center");
    // Unknown has no name of its own; the empty string parses back to Unknown, so the pair stays
    // consistent.
    EXPECT_EQ(anchor_name(A::Unknown), "");
}

// The first rectangle is the whole screen, the second the part left free. Y grows upwards from the
// bottom edge, so a visible height of 875 out of 900 leaves 25 points taken at the top.
const ScreenGeometry kDockHidden{{0, 0, 1440, 900}, {0, 0, 1440, 875}};
// The free part starts at y 80 and still ends at 80 + 795 = 875, so top anchors land where they do
// with the dock hidden.
const ScreenGeometry kDockBottom{{0, 0, 1440, 900}, {0, 80, 1440, 795}};
const ScreenGeometry kDockLeft{{0, 0, 1440, 900}, {60, 0, 1380, 875}};
// A second screen to the right, higher up, with its panel at the top.
const ScreenGeometry kRightScreen{{1440, 200, 1920, 1080}, {1440, 200, 1920, 1050}};

// Frames are placed in the visible rectangle. Centring with a hidden dock gives x = (1440 - 300) /
// 2 = 570, and the top row gives y = 875 - 82 = 793. With the dock at the bottom the middle is 80
// + (795 - 82) / 2 = 436.5, rounded up to 437. On the right screen the screen's own origin is
// added: x = 1440 + 1920 - 300 = 3060, y = 200 + 70 = 270.
TEST(AnchorOrigin, EveryAnchorOnTheCommonScreens) {
    struct Case {
        const char *name;
        ScreenGeometry screen;
        IslandAnchor anchor;
        Rect want;
    };
    const std::vector<Case> cases = {
        // Dock hidden: the bottom row keeps 70 points clear.
        {"hidden dock, bottom-center", kDockHidden, A::BottomCenter, {570, 70, 300, 82}},
        {"hidden dock, bottom-left", kDockHidden, A::BottomLeft, {0, 70, 300, 82}},
        {"hidden dock, bottom-right", kDockHidden, A::BottomRight, {1140, 70, 300, 82}},
        {"hidden dock, top-center", kDockHidden, A::TopCenter, {570, 793, 300, 82}},
        {"hidden dock, top-left", kDockHidden, A::TopLeft, {0, 793, 300, 82}},
        {"hidden dock, top-right", kDockHidden, A::TopRight, {1140, 793, 300, 82}},
        {"hidden dock, center (396.5 rounds up)", kDockHidden, A::Center, {570, 397, 300, 82}},
        {"hidden dock, middle-left", kDockHidden, A::MiddleLeft, {0, 397, 300, 82}},
        {"hidden dock, middle-right", kDockHidden, A::MiddleRight, {1140, 397, 300, 82}},
        // Dock at the bottom: no extra margin.
        {"bottom dock, bottom-center", kDockBottom, A::BottomCenter, {570, 80, 300, 82}},
        {"bottom dock, top-right", kDockBottom, A::TopRight, {1140, 793, 300, 82}},
        {"bottom dock, center", kDockBottom, A::Center, {570, 437, 300, 82}},
        // Dock at the side: the visible frame does not reach the left edge, so no margin either.
        {"left dock, bottom-left", kDockLeft, A::BottomLeft, {60, 0, 300, 82}},
        {"left dock, bottom-center", kDockLeft, A::BottomCenter, {600, 0, 300, 82}},
        // A screen away from the origin.
        {"right screen, bottom-right", kRightScreen, A::BottomRight, {3060, 270, 300, 82}},
        {"right screen, top-left", kRightScreen, A::TopLeft, {1440, 1168, 300, 82}},
    };
    for (const Case &c : cases) EXPECT_EQ(anchor_origin(c.anchor, c.screen, 300, 82), c.want) << c.name;
}

// Right-aligning would give x = 200 - 300 = -100 and centring -50; both are held at the left edge,
// 0. Vertically the top edge wins even for the bottom anchors, so the excess hangs below the
// screen at y = -30 and the size is not reduced.
TEST(AnchorOrigin, OversizedIslandKeepsLeftAndTopEdges) {
    ScreenGeometry small{{0, 0, 200, 100}, {0, 0, 200, 90}};
    for (IslandAnchor anchor : {A::TopRight, A::Center, A::BottomLeft, A::BottomRight}) {
        Rect r = anchor_origin(anchor, small, 300, 120);
        EXPECT_EQ(r.x, 0) << anchor_name(anchor);
        EXPECT_EQ(r.y, 90 - 120) << anchor_name(anchor); // the top edge of the island sits at the top
        EXPECT_EQ(r.width, 300);
        EXPECT_EQ(r.height, 120);
    }
}

TEST(AnchorOrigin, MarginShrinksToTheRoomLeft) {
    // A short screen with the dock hidden: the bottom margin may not push the island off the top.
    ScreenGeometry short_screen{{0, 0, 800, 120}, {0, 0, 800, 120}};
    // Only 120 - 82 = 38 points are free above the island, so the margin drops from 70 to 38 and
    // the island touches the top.
    EXPECT_EQ(anchor_origin(A::BottomCenter, short_screen, 300, 82), (Rect{250, 38, 300, 82}));
}

// Comparisons with a NaN are false, so a clamp written with plain comparisons can let it through
// to the window position. The test asks only for a usable x, without fixing which, and for a y
// that the bad width leaves alone.
TEST(AnchorOrigin, NotANumberFallsBackToTheLimit) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    Rect r = anchor_origin(A::BottomCenter, kDockBottom, nan, 82);
    EXPECT_FALSE(std::isnan(r.x));
    EXPECT_EQ(r.y, 80);
}

// Left and bottom edges belong to a screen, right and top edges do not. A point in no screen goes
// to the nearest: x 1080 is 80 from the first and 20 from the second. Both rectangles of each
// screen are equal here, so these cases do not tell which of the two is measured.
TEST(ScreenForPoint, InsideNearestAndTies) {
    const std::vector<ScreenGeometry> side_by_side = {
        {{0, 0, 1000, 800}, {0, 0, 1000, 800}},
        {{1100, 0, 1000, 800}, {1100, 0, 1000, 800}},
    };
    struct Case {
        const char *name;
        Point point;
        std::optional<std::size_t> want;
    };
    const std::vector<Case> cases = {
        {"inside the first", {10, 10}, 0},
        {"inside the second", {1500, 400}, 1},
        {"left and bottom edges are inside", {1100, 0}, 1},
        {"right edge is outside", {1000, 10}, 0},        // nearest: distance 0 to the first
        {"gap, nearer the second", {1080, 400}, 1},
        {"gap, nearer the first", {1020, 400}, 0},
        {"gap, exactly between: the earlier wins", {1050, 400}, 0},
        {"far above both", {1050, 5000}, 0},
        {"far right", {9000, 400}, 1},
        {"below left of everything", {-50, -50}, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(screen_for_point(side_by_side, c.point), c.want) << c.name;
    // With no screens there is no index to return, so callers must handle an empty result.
    EXPECT_EQ(screen_for_point({}, {0, 0}), std::nullopt);
}

// Order decides when both screens hold the point, not size. The second point lies beyond the first
// screen's width of 1280, so only the larger one holds it.
TEST(ScreenForPoint, OverlappingScreensGiveTheFirst) {
    const std::vector<ScreenGeometry> mirrored = {
        {{0, 0, 1280, 800}, {0, 0, 1280, 800}},
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
    };
    EXPECT_EQ(screen_for_point(mirrored, {100, 100}), 0u);
    EXPECT_EQ(screen_for_point(mirrored, {1500, 100}), 1u);
}

// For this size the anchor frames have x 0, 570 or 1140 and y 70, 397 or 793. A drop at (1120,
// 380) is 20 and 17 away from the middle-right frame at (1140, 397). A drop outside the screen
// still gets an anchor.
TEST(NearestAnchor, DropsSnapToTheNearestOfNine) {
    struct Case {
        const char *name;
        Rect dropped;
        IslandAnchor want;
    };
    const std::vector<Case> cases = {
        {"lower-right area", {1100, 100, 300, 82}, A::BottomRight},
        {"upper-left corner", {10, 780, 300, 82}, A::TopLeft},
        {"middle", {600, 420, 300, 82}, A::Center},
        {"slightly right of bottom centre", {650, 60, 300, 82}, A::BottomCenter},
        {"right edge, halfway up", {1120, 380, 300, 82}, A::MiddleRight},
        {"off the screen below", {500, -400, 300, 82}, A::BottomCenter},
    };
    for (const Case &c : cases) EXPECT_EQ(nearest_anchor(c.dropped, kDockHidden), c.want) << c.name;
}

TEST(NearestAnchor, TieKeepsTheEarlierAnchor) {
    // A screen exactly as big as the island: every anchor gives the same frame.
    ScreenGeometry tight{{0, 0, 300, 82}, {0, 0, 300, 82}};
    EXPECT_EQ(nearest_anchor({0, 0, 300, 82}, tight), A::TopLeft);
}

TEST(ResizedFrame, KeepsTheAnchoredSide) {
    // The right edge is at 870 and the top edge at 152; the cases for the right column and the top
    // row keep these fixed, giving x = 870 - 340 = 530 and y = 152 - 200 = -48.
    const Rect start{570, 70, 300, 82};
    struct Case {
        const char *name;
        IslandAnchor anchor;
        double width;
        double height;
        // Empty means that the frame after clamping and rounding equals the start, so there is
        // nothing to move.
        std::optional<Rect> want;
    };
    // A centred axis takes an even size so that half the change is a whole number: 301 becomes 302
    // and x moves by 1, 101 becomes 102 and y moves by 10. Axes held by an edge keep odd sizes.
    const std::vector<Case> cases = {
        {"centre column makes 301 even and moves x left by 1", A::BottomCenter, 301, 82, Rect{569, 70, 302, 82}},
        {"left column keeps x and 301", A::BottomLeft, 301, 82, Rect{570, 70, 301, 82}},
        {"right column keeps the right edge", A::BottomRight, 340, 82, Rect{530, 70, 340, 82}},
        {"top row keeps the top edge", A::TopLeft, 300, 200, Rect{570, -48, 300, 200}},
        {"middle row grows both ways and evenly", A::MiddleLeft, 300, 101, Rect{570, 60, 300, 102}},
        {"bottom row keeps y", A::BottomCenter, 300, 150.4, Rect{570, 70, 300, 150}},
        {"too narrow clamps to 64", A::BottomLeft, 10, 82, Rect{570, 70, 64, 82}},
        {"too wide clamps to 640", A::BottomLeft, 5000, 82, Rect{570, 70, 640, 82}},
        {"too short clamps to 82: nothing changes", A::BottomLeft, 300, 20, std::nullopt},
        {"too tall clamps to 420", A::BottomLeft, 300, 9000, Rect{570, 70, 300, 420}},
        {"less than half a point: nothing", A::BottomLeft, 300.4, 82.3, std::nullopt},
        {"not a number clamps to the minimum", A::BottomLeft, std::numeric_limits<double>::quiet_NaN(), 82,
         Rect{570, 70, 64, 82}},
    };
    for (const Case &c : cases) EXPECT_EQ(resized_frame(start, c.anchor, c.width, c.height), c.want) << c.name;
}

// The straight-line distance counts, whatever its direction, and exactly 3 is enough. Adding the
// two axes would wrongly accept (2, 2), and testing each axis alone would miss (-2, -2.3).
TEST(DragThreshold, ThreePointsMakeADrag) {
    EXPECT_FALSE(drag_passed_threshold(0, 0));
    EXPECT_FALSE(drag_passed_threshold(2, 2)); // 2.83
    EXPECT_TRUE(drag_passed_threshold(3, 0));
    EXPECT_TRUE(drag_passed_threshold(-2, -2.3)); // 3.05
}

TEST(FlipY, ConvertsBothWays) {
    Rect top_left_origin{100, 50, 300, 82}; // 50 below the top of an 800-high desktop
    // A rectangle's origin moves from its top-left to its bottom-left corner, so its height is
    // subtracted as well: 800 - 50 - 82 = 668. The same formula undoes itself, while a point has
    // no height to subtract.
    Rect bottom_left_origin = flip_y(top_left_origin, 800);
    EXPECT_EQ(bottom_left_origin, (Rect{100, 668, 300, 82}));
    EXPECT_EQ(flip_y(bottom_left_origin, 800), top_left_origin);
    EXPECT_EQ(flip_y(Point{5, 0}, 800), (Point{5, 800}));
    std::vector<ScreenGeometry> screens = {kDockHidden, {{1440, 300, 800, 700}, {1440, 300, 800, 700}}};
    // The extent is the highest top edge of the screens, 300 + 700 = 1000, not the largest height,
    // 900.
    EXPECT_EQ(desktop_extent(screens), 1000);
}

// The result is in physical pixels, from a popover 320 logical points wide with a gap of 4 below
// the icon. At scale 2 that gives x = 1000 + 44 / 2 - 320 = 702 and y = 24 + 8 = 32.
TEST(PopoverPosition, CentredUnderTheTrayIcon) {
    struct Case {
        const char *name;
        // Position and size each carry their own flag, true for physical pixels; a part marked
        // false is multiplied by the scale first, so 500 becomes 1000 and 22 becomes 44.
        TrayRect tray;
        double scale;
        PixelPoint want;
    };
    // Rounding comes after the sum: 1000.5 - 160 = 840.5 gives 841, and -0.5 - 160 = -160.5 gives
    // -161. A NaN spoils only its own coordinate, so y is still 4. The smallest int is written as
    // a subtraction because 2147483648 does not fit in an int.
    const std::vector<Case> cases = {
        {"physical rectangle on a 2.0 display", {1000, 0, true, 44, 24, true}, 2.0, {702, 32}},
        {"logical rectangle on a 2.0 display", {500, 0, false, 22, 12, false}, 2.0, {702, 32}},
        {"logical size, physical position", {1000, 0, true, 22, 12, false}, 2.0, {702, 32}},
        {"scale 1", {1200, 0, true, 24, 24, true}, 1.0, {1052, 28}},
        {"half pixel rounds away from zero", {1000.5, 0, true, 0, 0.5, true}, 1.0, {841, 5}},
        {"negative half rounds away from zero", {-0.5, -10.5, true, 0, 0, true}, 1.0, {-161, -7}},
        {"huge values clamp", {1e12, -1e12, true, 0, 0, true}, 1.0, {2147483647, -2147483647 - 1}},
        {"not a number becomes 0", {std::numeric_limits<double>::quiet_NaN(), 0, true, 0, 0, true}, 1.0, {0, 4}},
    };
    for (const Case &c : cases) EXPECT_EQ(popover_position(c.tray, c.scale), c.want) << c.name;
}

} // namespace
} // namespace tolva::place
