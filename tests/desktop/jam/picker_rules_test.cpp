// The window picker's pure rules: offered windows and their names, the hit test, the picked
// window's label, and the hover preview's text.
#include <gtest/gtest.h>

#include "jam/picker.h"

namespace tolva::jam {
namespace {

// The pid passed to the rules as the picker's own. listed() and bounds() give each window 100 plus
// its id, so with the small ids used here a window has this pid only where a case assigns it.
constexpr std::int32_t kOwnPid = 4242;

// Builds a window that passes the offering rules as it stands: on screen, 800 by 600, not our own
// pid, layer left at its default. An empty order stands for a window absent from the on-screen
// list.
ListedWindow listed(std::uint32_t id, std::string app, std::string title, std::optional<std::uint32_t> order = {}) {
    ListedWindow w;
    w.cg_order = order;
    w.app = std::move(app);
    w.title = std::move(title);
    w.frame = {10, 20, 800, 600};
    w.window_id = id;
    w.pid = 100 + static_cast<std::int32_t>(id);
    w.on_screen = true;
    return w;
}

std::vector<std::uint32_t> ids(const std::vector<JamPickerWindow> &entries) {
    std::vector<std::uint32_t> out;
    for (const auto &e : entries) out.push_back(e.id);
    return out;
}

TEST(PickerRules, WhichWindowsAreOffered) {
    struct Case {
        const char *what;
        ListedWindow window;
        bool offered;
    };
    // Each case starts from a fresh copy of the ordinary window and changes only what it names, so
    // a failure points to one rule.
    auto with = [](auto change) {
        auto w = listed(1, "Editor", "notes.txt");
        change(w);
        return w;
    };
    // The minimum size is inclusive: 200 by 150 is offered, while 199 wide or 149 high is not,
    // even though the other side is ample. One usable name is enough. A name made only of white
    // space counts as missing, and that includes the Unicode space U+2003.
    const Case cases[] = {
        {"an ordinary window", listed(1, "Editor", "notes.txt"), true},
        {"199 wide", with([](ListedWindow &w) { w.frame.width = 199; }), false},
        {"200 by 150", with([](ListedWindow &w) { w.frame.width = 200; w.frame.height = 150; }), true},
        {"149 high", with([](ListedWindow &w) { w.frame.height = 149; }), false},
        {"layer 25", with([](ListedWindow &w) { w.layer = 25; }), false},
        {"minimised", with([](ListedWindow &w) { w.on_screen = false; }), false},
        {"our own", with([](ListedWindow &w) { w.pid = kOwnPid; }), false},
        {"no title", with([](ListedWindow &w) { w.title = " \t"; }), true},
        {"no app", with([](ListedWindow &w) { w.app.clear(); }), true},
        {"neither", with([](ListedWindow &w) { w.app = "\u2003"; w.title.clear(); }), false},
    };
    for (const auto &c : cases) EXPECT_EQ(is_pickable_window(c.window, kOwnPid), c.offered) << c.what;
}

TEST(PickerRules, CandidatesAreOrderedFrontToBackThenByListing) {
    // Listing order 1..6; 3 and 5 are not on the on-screen list; 4 and 6 share the order 0 (ties by listing).
    std::vector<ListedWindow> windows = {listed(1, "A", "a", 2), listed(2, "B", "b", 1), listed(3, "C", "c"),
                                         listed(4, "D", "d", 0), listed(5, "E", "e"), listed(6, "F", "f", 0)};
    // Ascending order puts 4 and 6 (both 0) first, then 2 (order 1) and 1 (order 2). Windows
    // without an order follow all the ordered ones.
    EXPECT_EQ(ids(window_candidates(windows, kOwnPid)), (std::vector<std::uint32_t>{4, 6, 2, 1, 3, 5}));
}

TEST(PickerRules, CandidatesNamesDuplicatesAndLimit) {
    // No window here has an order, so the result keeps the listing order. The "Stra..." literal is
    // split because a hex escape takes every hex digit that follows it, and the "e" would be read
    // as part of it.
    std::vector<ListedWindow> windows = {
        listed(1, "Files", ""),                    // no title: offered with the app name
        listed(2, "Terminal", "tERMINAL"),         // same as the app but for case: no title
        listed(3, "Terminal", "Terminal 2"),       // longer: kept
        listed(4, "Stra\xc3\x9f" "e", "STRASSE"),  // same letters, different length: kept
        listed(5, " Mail\t\x01 app ", "Inbox\n(3)"),
        listed(1, "Files", "again"),               // the same id again: one entry
    };
    // For the repeated id 1 the first listing wins, so its title stays empty and does not become
    // "again".
    const std::vector<JamPickerWindow> want = {{1, "Files", ""},
                                               {2, "Terminal", ""},
                                               {3, "Terminal", "Terminal 2"},
                                               {4, "Stra\xc3\x9f" "e", "STRASSE"},
                                               {5, "Mail app", "Inbox (3)"}};
    EXPECT_EQ(window_candidates(windows, kOwnPid), want);

    std::vector<ListedWindow> many;
    // The order equals the id, which makes window 41 the rearmost and so the one cut by the limit
    // of 40.
    for (std::uint32_t id = 1; id <= 41; ++id) many.push_back(listed(id, "App", "window " + std::to_string(id), id));
    const auto entries = window_candidates(many, kOwnPid);
    ASSERT_EQ(entries.size(), 40u);
    EXPECT_EQ(entries.back().id, 40u) << "the 41st is dropped";
}

TEST(PickerRules, CleanLine) {
    // 122 characters that collapse to 121 once the double space is one, still over the limit of
    // 120. Keeping 119 leaves 118 x's and a space; the space is trimmed before the ellipsis is
    // added.
    const std::string long_title = std::string(118, 'x') + "  yz";
    struct Case {
        std::string in;
        // The limit counts the ellipsis too: 121 x's with a limit of 120 become 119 and the
        // ellipsis, whereas exactly 120 pass unchanged.
        std::size_t max;
        std::string out;
    } cases[] = {
        {"  a\tb\r\n c  ", 120, "a b c"},
        {"bell\x07here\x7f" "end", 120, "bell here end"},
        {"\xc2\x85next", 120, "next"},  // a C1 control is a space too
        {std::string(120, 'x'), 120, std::string(120, 'x')},
        {std::string(121, 'x'), 120, std::string(119, 'x') + "\u2026"},
        {long_title, 120, std::string(118, 'x') + "\u2026"},  // the cut ends in a space, which goes
        {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},  // characters, not bytes
        {"", 120, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(clean_line(c.in, c.max), c.out) << c.in;
}

TEST(PickerRules, HitTest) {
    auto bounds = [](std::uint32_t number, double x, double y, double w, double h) {
        WindowBounds b;
        b.number = number;
        b.x = x, b.y = y, b.width = w, b.height = h;
        b.pid = 100 + static_cast<std::int32_t>(number);
        return b;
    };
    // Ordinary in size, layer and alpha, but missing from the offered ids. It ends the search with
    // no hit instead of exposing the window behind it.
    WindowBounds unoffered_on_top = bounds(9, 0, 0, 400, 300);
    WindowBounds faint = bounds(8, 500, 0, 400, 300);
    faint.alpha = 0.04;
    WindowBounds dock = bounds(7, 0, 700, 1280, 100);
    dock.layer = 20;
    WindowBounds ours = bounds(6, 1000, 500, 280, 200);
    ours.pid = kOwnPid;
    // Its height is just enough, so the width of 199 alone rules it out.
    WindowBounds small = bounds(5, 100, 400, 199, 150);
    // Window 1 lies behind all the others and covers the whole area. A window that is passed over
    // therefore shows up as a hit on 1, and one that blocks as no hit.
    const std::vector<WindowBounds> front_to_back = {unoffered_on_top, faint, dock, ours, small,
                                                     bounds(1, 0, 0, 1280, 800)};
    const std::vector<std::uint32_t> offered = {1};
    struct Case {
        const char *what;
        double x, y;
        std::optional<std::uint32_t> hit;
    } cases[] = {
        {"an unoffered window on top hides the offered one", 10, 10, std::nullopt},
        {"its right edge is outside it", 400, 10, 1},
        {"alpha 0.04 lets the click through", 600, 10, 1},
        {"a dock is not a window to pick", 10, 750, 1},
        {"our own window is passed over", 1100, 600, 1},
        {"a too small window is passed over", 150, 450, 1},
        {"the offered window", 640, 500, 1},
        {"outside every window", 1300, 10, std::nullopt},
        {"the bottom edge is outside", 640, 800, std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(hit_window(front_to_back, offered, kOwnPid, c.x, c.y), c.hit) << c.what;
    EXPECT_EQ(hit_window({}, offered, kOwnPid, 10, 10), std::nullopt) << "no bounds list";
}

TEST(PickerRules, PickedWindowLabel) {
    // At 100 wide it is below the minimum. Cleaned, its names would differ only in case and the
    // title would be dropped; the expected label shows that neither step happens.
    auto small = listed(3, "  Tiny  App ", "Tiny  app");
    small.frame.width = 100;
    auto own = listed(4, "Tolva", "Settings");
    own.pid = kOwnPid;
    struct Case {
        ListedWindow window;
        std::string app, title, label;
    } cases[] = {
        {listed(1, "Editor", "notes.txt"), "Editor", "notes.txt", "Editor: notes.txt"},
        {listed(1, "Editor", "EDITOR"), "Editor", "", "Editor"},
        {listed(1, "", "Untitled"), "", "Untitled", "Untitled"},
        {listed(1, "Edi\ttor", " a\nb "), "Edi tor", "a b", "Edi tor: a b"},
        // Not a candidate: the raw names are kept.
        {small, "  Tiny  App ", "Tiny  app", "  Tiny  App : Tiny  app"},
        // The own-process rule is not applied to a picked window.
        {own, "Tolva", "Settings", "Tolva: Settings"},
    };
    for (const auto &c : cases) {
        // make_jam_window is not given our own pid. Whatever happens to the names, the id, pid and
        // frame must carry over unchanged.
        const JamWindow w = make_jam_window(c.window);
        EXPECT_EQ(w.app, c.app) << c.label;
        EXPECT_EQ(w.title, c.title) << c.label;
        EXPECT_EQ(w.label, c.label);
        EXPECT_EQ(w.window_id, c.window.window_id);
        EXPECT_EQ(w.pid, c.window.pid);
        EXPECT_EQ(w.frame.width, c.window.frame.width);
    }
}

TEST(HoverPreviewText, RoundedCounts) {
    // Below 1,000 the count goes to the nearest ten, from there to the nearest hundred, with
    // halves going up: 994 gives 990, 995 gives 1,000, 1,049 gives 1,000 and 1,050 gives 1,100.
    const std::pair<std::uint64_t, const char *> cases[] = {
        {0, "0"},      {4, "0"},         {5, "10"},        {994, "990"},           {995, "1,000"},
        {1049, "1,000"}, {1050, "1,100"}, {12345, "12,300"}, {999949, "999,900"}, {1234567, "1,234,600"},
    };
    for (const auto &[count, text] : cases) EXPECT_EQ(rounded_word_count(count), text) << count;
}

TEST(HoverPreviewText, WhatThePillShows) {
    EXPECT_EQ(hover_preview_text(HoverReading{}), "Screen \u00b7 reading text\u2026");
    EXPECT_EQ(hover_preview_text(HoverScreenOnly{}), "Screen only");
    EXPECT_EQ(hover_preview_text(HoverWords{1050, false}), "Screen + 1,100 words");
    EXPECT_EQ(hover_preview_text(HoverWords{995, true}), "Screen + 1,000+ words");

    // Twenty words is the least that gets a count. Nineteen read the same as no text at all, and
    // the trailing space does not add a word.
    std::string nineteen, twenty;
    for (int i = 0; i < 19; ++i) nineteen += "word ";
    twenty = nineteen + "last";
    EXPECT_EQ(hover_preview_text(hover_preview_of(std::nullopt)), "Screen only");
    EXPECT_EQ(hover_preview_text(hover_preview_of(nineteen)), "Screen only");
    EXPECT_EQ(hover_preview_text(hover_preview_of(twenty)), "Screen + 20 words");
    std::string at_limit;
    while (at_limit.size() < kWalkMaxChars) at_limit += "word ";
    // Cuts the overshoot of the last "word " so the text is exactly at the limit. Text that long
    // is treated as possibly incomplete, hence the plus sign; the expected number depends on
    // kWalkMaxChars, at five characters a word.
    at_limit.resize(kWalkMaxChars);
    EXPECT_EQ(hover_preview_text(hover_preview_of(at_limit)), "Screen + 40,000+ words");
}

} // namespace
} // namespace tolva::jam
