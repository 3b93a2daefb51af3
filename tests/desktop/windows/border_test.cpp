// The recording border on a fake border window and the fake clock: the monitor picked under the
// pointer and kept for the recording, the window follower (size floor, tolerance, off screen and
// back), the generation that lets the newest operation win, and the phases reaching it.
#include <gtest/gtest.h>

#include "platform/fakes/fake_border_window.h"
#include "recording/capture.h"
#include "recording/recording.h"
#include "window_fixture.h"
#include "windows/border.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using platform::BorderDraw;
using platform::Rect;
using platform::TrackedWindow;

// Exact comparison is enough, because the expected frames, 98.5 included, have an exact binary
// form and come from adding and subtracting small numbers.
bool same_rect(const Rect &a, const Rect &b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Joins the window fixture with a border drawn on a fake window. The follower works on the task
// pool and sleeps on the fake clock, while drawing happens in jobs on the shell's main queue, so a
// test has to move both forward itself: advance the clock for a query, then run the queue for the
// draw.
struct BorderTest : ::testing::Test, WindowFixture {
    BorderTest() {
        // Two monitors side by side: the second begins at x = 1440, exactly where the first one
        // ends.
        fake->monitor_list = {Rect{0, 0, 1440, 900}, Rect{1440, 0, 1920, 1080}};
        border = std::make_shared<Border>(*app, fake);
        // The free functions used in the tests are given only the app, so the border has to be
        // registered with it before they are called.
        app->manage(border);
    }
    // One follower period: the follower is asleep, time passes, it queries again.
    void next_period() {
        // The follower must already be asleep. Time advanced before its wait began would not wake
        // it, and the step would hang.
        ASSERT_TRUE(clock.wait_for_new_wait(kBorderFollowPeriod));
        // Read before the clock moves, as the follower may query at once on its own thread and the
        // new query would then be counted as an old one.
        const int before = fake->queries();
        clock.advance(kBorderFollowPeriod);
        ASSERT_TRUE(fake->wait_for_queries(before + 1));
        ASSERT_TRUE(clock.wait_for_new_wait(kBorderFollowPeriod)) << "the follower finishes its step";
        // Runs only after the follower is asleep again, so a draw or hide from this step is
        // already queued and takes effect before the test looks.
        shell.run_main_queue();
    }

    std::shared_ptr<platform::FakeBorderWindow> fake = std::make_shared<platform::FakeBorderWindow>();
    std::shared_ptr<Border> border;
};

TEST_F(BorderTest, ScreenBorderSurroundsTheMonitorUnderThePointerAndStaysThere) {
    // x = 2000 lies between 1440 and 3360, so the pointer is on the second monitor.
    fake->pointer_at = std::pair{2000.0, 500.0};
    // true picks the monitor under the pointer and remembers it; false, further down, uses the
    // remembered one.
    show_screen_border(*app, true);
    ASSERT_TRUE(main_until([&] { return fake->shown().has_value(); }));
    const BorderDraw drawn = *fake->shown();
    EXPECT_TRUE(same_rect(drawn.frame, Rect{1440, 0, 1920, 1080}));
    EXPECT_EQ(drawn.line_width, 3.0);
    EXPECT_EQ(drawn.rgb, 0xFF3B30u);
    EXPECT_EQ(drawn.top_radius, 0.0);
    EXPECT_EQ(drawn.bottom_radius, 0.0);

    // The recording that follows keeps the countdown's monitor though the pointer has moved.
    fake->pointer_at = std::pair{10.0, 10.0};
    show_screen_border(*app, false);
    ASSERT_TRUE(main_until([&] { return fake->draws().size() == 2; }));
    EXPECT_TRUE(same_rect(fake->draws()[1].frame, Rect{1440, 0, 1920, 1080}));
}

TEST_F(BorderTest, ScreenPickFallsBackToTheFirstMonitorAndNeedsOne) {
    struct Case {
        const char *name;
        std::optional<std::pair<double, double>> pointer;
        bool monitors;
        bool drawn;
    };
    const Case cases[] = {
        {"pointer outside every monitor", std::pair{-50.0, -50.0}, true, true},
        {"pointer unknown", std::nullopt, true, true},
        // The right edge belongs to the next monitor, not this one.
        {"pointer on the shared edge", std::pair{1440.0, 0.0}, true, true},
        {"no monitors", std::pair{10.0, 10.0}, false, false},
    };
    for (const auto &c : cases) {
        // Each case gets its own window and border, so a monitor remembered in one case cannot
        // help the next.
        auto window = std::make_shared<platform::FakeBorderWindow>();
        if (c.monitors) window->monitor_list = fake->monitor_list;
        window->pointer_at = c.pointer;
        auto b = std::make_shared<Border>(*app, window);
        b->show_screen_border(true);
        ASSERT_TRUE(run_main_job()) << c.name;
        ASSERT_EQ(window->shown().has_value(), c.drawn) << c.name;
        if (!c.drawn) {
            // With no monitor there is nothing to draw on, and nothing may be remembered for the
            // recording that follows.
            EXPECT_FALSE(b->remembered_screen()) << c.name;
            continue;
        }
        // A monitor includes its left edge but not its right one: x = 1440 is outside 0 to 1440
        // and inside 1440 to 3360. The other drawn cases fall back to the first monitor.
        const Rect expected = std::string(c.name) == "pointer on the shared edge" ? Rect{1440, 0, 1920, 1080}
                                                                                   : Rect{0, 0, 1440, 900};
        EXPECT_TRUE(same_rect(window->shown()->frame, expected)) << c.name;
    }
}

// Passing false without an earlier pick has no monitor to reuse, and it does not fall back to the
// pointer or the first monitor.
TEST_F(BorderTest, RecordingAScreenWithoutAPickedMonitorDrawsNothing) {
    show_screen_border(*app, false);
    // Makes sure the queued job really ran, so the empty list of draws is not just a draw still
    // waiting.
    ASSERT_TRUE(run_main_job());
    EXPECT_TRUE(fake->draws().empty());
}

TEST_F(BorderTest, WindowBorderFollowsTheWindowWithinOnePeriod) {
    fake->set_window(TrackedWindow{Rect{100, 200, 100, 30}, true});
    start_window_border(*app, 77);
    // The first look at the window happens at once, without a period passing. It is finished here
    // so that each step below is exactly one period.
    ASSERT_TRUE(fake->wait_for_queries(1));
    ASSERT_TRUE(clock.wait_for_new_wait(kBorderFollowPeriod));
    shell.run_main_queue();
    EXPECT_TRUE(fake->draws().empty()) << "100 x 30 is below the smallest bordered window";

    struct Step {
        const char *name;
        std::optional<TrackedWindow> window;
        std::optional<Rect> shown; // the border frame after the step; none = hidden
        std::size_t draws;         // draws so far
    };
    // The steps build on one another. The frame lies 2 points, the line width, outside the window:
    // 100,200 at 100 x 40 gives 98,198 at 104 x 44. Movement is measured from the last drawn
    // place: 100.4 is within tolerance of 100 and draws nothing, then 100.5 draws although it is
    // only 0.1 from the last query. Both sides need at least 40 points. A window that returns is
    // drawn again even when it has not moved.
    const Step steps[] = {
        {"grown to 100 x 40", TrackedWindow{Rect{100, 200, 100, 40}, true}, Rect{98, 198, 104, 44}, 1},
        {"moved by less than half a point", TrackedWindow{Rect{100.4, 200, 100, 40}, true}, Rect{98, 198, 104, 44}, 1},
        {"moved by half a point", TrackedWindow{Rect{100.5, 200, 100, 40}, true}, Rect{98.5, 198, 104, 44}, 2},
        {"moved by xdotool", TrackedWindow{Rect{300, 250, 100, 40}, true}, Rect{298, 248, 104, 44}, 3},
        {"minimised", TrackedWindow{Rect{300, 250, 100, 40}, false}, std::nullopt, 3},
        {"back on screen", TrackedWindow{Rect{300, 250, 100, 40}, true}, Rect{298, 248, 104, 44}, 4},
        {"shrunk to 39 wide", TrackedWindow{Rect{300, 250, 39, 40}, true}, std::nullopt, 4},
        {"back to 40 wide", TrackedWindow{Rect{300, 250, 40, 40}, true}, Rect{298, 248, 44, 44}, 5},
        {"closed", std::nullopt, std::nullopt, 5},
    };
    for (const auto &s : steps) {
        fake->set_window(s.window);
        // A failed ASSERT inside next_period leaves only that helper, so the test has to check for
        // it here to stop as well.
        ASSERT_NO_FATAL_FAILURE(next_period()) << s.name;
        // The running total also catches needless redraws, which the frame alone would not show.
        ASSERT_EQ(fake->draws().size(), s.draws) << s.name;
        ASSERT_EQ(fake->shown().has_value(), s.shown.has_value()) << s.name;
        if (!s.shown) continue;
        const BorderDraw drawn = *fake->shown();
        EXPECT_TRUE(same_rect(drawn.frame, *s.shown)) << s.name << ": " << drawn.frame.x << "," << drawn.frame.y;
        EXPECT_EQ(drawn.line_width, 2.0) << s.name;
        EXPECT_EQ(drawn.rgb, 0xF65344u) << s.name;
        EXPECT_EQ(drawn.top_radius, 12.0) << s.name;
        EXPECT_EQ(drawn.bottom_radius, 12.0) << s.name;
    }
    hide_border(*app);
}

TEST_F(BorderTest, HidingWhileAQueryIsPendingLeavesTheBorderHidden) {
    fake->set_window(TrackedWindow{Rect{100, 100, 400, 300}, true});
    // Holds the follower inside its query, so the hide is sure to arrive between the question and
    // the answer.
    fake->close_gate();
    start_window_border(*app, 5);
    ASSERT_TRUE(fake->wait_for_queries(1));
    hide_border(*app);
    // The hide has to be carried out before the gate opens; only then does the late answer meet a
    // border that is already hidden.
    ASSERT_TRUE(run_main_job());
    fake->open_gate();
    // The follower sees the moved counter after its query and ends without sleeping again (a
    // follower that kept going would hold the pool here until the test's time-out).
    tasks->wait_idle();
    shell.run_main_queue();
    EXPECT_TRUE(fake->draws().empty());
    EXPECT_FALSE(fake->shown());
    EXPECT_EQ(fake->queries(), 1);
    EXPECT_EQ(clock.sleepers(), 0);
}

// The window draw waits in the main queue when a newer screen border is asked for. Both jobs then
// run in order, and the older one must notice that its generation has passed and leave the border
// alone.
TEST_F(BorderTest, ADrawQueuedByAnOlderOperationDoesNothing) {
    fake->pointer_at = std::pair{10.0, 10.0};
    show_screen_border(*app, true);
    ASSERT_TRUE(run_main_job());
    fake->set_window(TrackedWindow{Rect{100, 100, 400, 300}, true});
    start_window_border(*app, 5);
    ASSERT_TRUE(fake->wait_for_queries(1));
    ASSERT_TRUE(clock.wait_for_new_wait(kBorderFollowPeriod)); // its draw is queued, not yet run
    show_screen_border(*app, false);
    ASSERT_TRUE(main_until([&] { return fake->draws().size() >= 2; }));
    // Empties the queue once more, so a draw that wrongly came late would make the count three.
    shell.run_main_queue();
    const auto draws = fake->draws();
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[1].line_width, 3.0) << "the window draw of the older generation was skipped";
    // Wakes the follower of the replaced window border. It has to check the generation before it
    // queries, so the count of queries stays at one.
    clock.advance(kBorderFollowPeriod);
    tasks->wait_idle();
    EXPECT_EQ(fake->queries(), 1) << "the stale follower ended";
}

TEST_F(BorderTest, PhasesDrawTheBorderThroughTheShellSurfaces) {
    ShellSurfaces surfaces(*app);
    // The app holds a plain pointer to this local object, and the app outlives it. That is why the
    // pointer is set back to null at the end of the test.
    app->surfaces = &surfaces;
    fake->pointer_at = std::pair{10.0, 10.0};
    ctl->publish([](Snapshot &s) { s.phase = Phase::Countdown; });
    ASSERT_TRUE(main_until([&] { return fake->shown().has_value(); }));
    EXPECT_TRUE(same_rect(fake->shown()->frame, Rect{0, 0, 1440, 900}));

    // A recording that captures a window gets the window border.
    auto rec = std::make_shared<ActiveRecording>();
    rec->capture_shared = std::make_shared<CaptureShared>();
    rec->capture_shared->set_capture_area(Rect{10, 10, 400, 300}, 900, 4242u);
    // The recording must be set before the phase is published, because the Recording phase looks
    // at its window id to choose between the window border and the screen border.
    ctl->set_recording(rec);
    EXPECT_EQ(surfaces.recorded_window(), std::optional<std::uint32_t>(4242u));
    fake->set_window(TrackedWindow{Rect{10, 10, 400, 300}, true});
    ctl->publish([](Snapshot &s) { s.phase = Phase::Recording; });
    // The countdown border may still be showing, so the wait is for the width: 2 belongs to a
    // window, 3 to a screen.
    ASSERT_TRUE(main_until([&] { return fake->shown() && fake->shown()->line_width == 2.0; }));
    EXPECT_TRUE(same_rect(fake->shown()->frame, Rect{8, 8, 404, 304}));

    ctl->publish([](Snapshot &s) { s.phase = Phase::Idle; });
    ASSERT_TRUE(main_until([&] { return !fake->shown(); }));
    // Lets a sleeping follower wake, see that the border was hidden and end.
    clock.advance(kBorderFollowPeriod);
    ctl->clear_recording_if(rec);
    EXPECT_EQ(surfaces.recorded_window(), std::nullopt);
    app->surfaces = nullptr;
}

TEST(BorderRing, TheRingCoversTheEdgesOnlyWithRoundedCorners) {
    // Paint the ring into a grid and look at it.
    const int w = 60, h = 40, line = 2;
    // Counts how many rectangles cover each pixel instead of only marking it, so an overlap shows
    // as 2 and a gap in the ring as 0.
    auto paint = [&](double top, double bottom) {
        std::vector<int> grid(w * h, 0);
        for (const auto &r : platform::border_ring(w, h, line, top, bottom))
            for (int y = r.y; y < r.y + r.height; ++y)
                for (int x = r.x; x < r.x + r.width; ++x) ++grid[y * w + x];
        return grid;
    };
    const auto square = paint(0, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool edge = x < line || x >= w - line || y < line || y >= h - line;
            ASSERT_EQ(square[y * w + x], edge ? 1 : 0) << x << "," << y;
        }

    const auto round = paint(12, 12);
    // The split of rounded corners into rectangles may vary, but no pixel may be painted twice.
    for (int i = 0; i < w * h; ++i) ASSERT_LE(round[i], 1) << "parts overlap at " << i;
    EXPECT_EQ(round[0], 0) << "the corner pixel lies outside a rounded corner";
    EXPECT_EQ(round[(h - 1) * w + w - 1], 0);
    EXPECT_EQ(round[h / 2 * w + 0], 1) << "the straight sides stay";
    EXPECT_EQ(round[h / 2 * w + w / 2], 0) << "the inside stays clear";
    // A radius of 12 passes 3.5 pixels in from the corner on the diagonal.
    EXPECT_EQ(round[3 * w + 3], 0) << "just outside the curve";
    // Measured from the curve's centre at 12,12 to the pixel centres: 3.5,3.5 is about 12.02 away,
    // just beyond the radius, while 4.5,3.5 is about 11.34 away and so within the 2-pixel line
    // between 10 and 12.
    EXPECT_EQ(round[3 * w + 4], 1) << "on the curve";
    EXPECT_EQ(round[line * w + line], 0) << "the inside corner is rounded too";

    // Top and bottom radii work separately: the same corner pixel is empty at the top and painted
    // at the bottom.
    const auto top_only = paint(12, 0);
    EXPECT_EQ(top_only[0], 0);
    EXPECT_EQ(top_only[(h - 1) * w], 1) << "square bottom corners";
    // A few rectangles, not one per row.
    EXPECT_LT(platform::border_ring(1920, 1080, 3, 0, 0).size(), 6u);
}

} // namespace
} // namespace tolva::test
