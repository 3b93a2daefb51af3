// The popover: placement under the tray icon, showing with focus, the focus-loss rule with its
// grace after showing, the page's menu, its height, the tray click and menu, failures to build.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "captured_log.h"
#include "window_fixture.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;

// Kept apart from ::testing::Test so that a test can also make one as a plain local, which
// PopoverGrace does to give each of its cases a fresh app, clock and window.
struct PopoverWindows : WindowFixture {
    // Shows the popover and runs the show on the main thread.
    void shown(std::optional<place::TrayRect> tray = std::nullopt) {
        show_popover(*app, tray);
        // The window is built while main-thread work runs, so the pointer is still null before the
        // first show and has to be checked ahead of visible().
        ASSERT_TRUE(main_until([&] { return popover_window && popover_window->visible(); }));
    }
    // A focus loss `after` the show, as the window reports it on the main thread.
    void focus_lost_after(std::chrono::milliseconds after) {
        clock.advance(after);
        popover_window->lose_focus();
    }
    // Lets a deferred hide's sleep end and its main-thread check run.
    void grace_passes(std::chrono::milliseconds rest) {
        // The sleep has to be registered before the clock moves. Time advanced earlier would not
        // count towards it, and the hide's check would not come due.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(rest);
        ASSERT_TRUE(run_main_job());
    }
};

struct PopoverTest : ::testing::Test, PopoverWindows {};

TEST_F(PopoverTest, BuiltOnceAsADropDownOverlay) {
    show_popover(*app);
    ASSERT_TRUE(main_until([&] { return popover_window && popover_window->visible(); }));
    // The window is already up here, so waiting for it to be visible would prove nothing. Running
    // one job makes sure that the second show was handled before the builds are counted.
    show_popover(*app);
    ASSERT_TRUE(run_main_job());
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].label, "popover");
    EXPECT_EQ(built[0].page, "popover.html");
    EXPECT_EQ(built[0].title, "Tolva");
    EXPECT_EQ(built[0].width, 320);
    EXPECT_EQ(built[0].height, 260);
    auto state = popover_window->state();
    EXPECT_TRUE(state.overlay);
    EXPECT_TRUE(state.focused);
    EXPECT_FALSE(state.panel); // only the island refuses focus
    EXPECT_TRUE(popover->exists());
}

TEST_F(PopoverTest, PlacedUnderTheTrayIcon) {
    struct Case {
        const char *name;
        std::optional<double> scale;
        place::TrayRect tray;
        place::Rect want;
    };
    // The popover is centred under the icon with a gap of 4 points. Physical, scale 2: the centre
    // is 1000 + 44 / 2 = 1022 pixels or 511 points, less half the width of 320 gives 351, and the
    // bottom edge 24 / 2 = 12 plus 4 gives 16. Logical: 1200 + 12 - 160 = 1052 and 24 + 4 = 28.
    const std::vector<Case> cases = {
        // 702 x 32 physical pixels on a 2.0 display are 351 x 16 points.
        {"physical rectangle, scale 2", 2.0, {1000, 0, true, 44, 24, true}, {351, 16, 320, 260}},
        {"scale unknown counts as 2", std::nullopt, {1000, 0, true, 44, 24, true}, {351, 16, 320, 260}},
        {"logical rectangle, scale 1", 1.0, {1200, 0, false, 24, 24, false}, {1052, 28, 320, 260}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // This show only makes sure that there is a window to set the scale on. The placement
        // under test is the one made by the second show, which gets the case's rectangle.
        ASSERT_NO_FATAL_FAILURE(shown());
        popover_window->scale = c.scale;
        // Hidden first, so that the later wait for a visible window is met by the new show and not
        // by the one before it.
        hide_popover(*app);
        ASSERT_TRUE(main_until([&] { return !popover_window->visible(); }));
        show_popover(*app, c.tray);
        ASSERT_TRUE(main_until([&] { return popover_window->visible(); }));
        EXPECT_EQ(popover_window->state().frame, c.want);
    }
}

TEST_F(PopoverTest, WithoutARectangleTheTrayIsAskedElseItStaysWhereItWas) {
    // At the fake window's own scale the numbers carry over unchanged: x is 1000 + 22 - 160 = 862
    // and y is 24 + 4 = 28. The next show passes no rectangle and no tray_rect is set yet, so both
    // must survive it.
    ASSERT_NO_FATAL_FAILURE(shown({{1000, 0, true, 44, 24, true}}));
    hide_popover(*app);
    ASSERT_TRUE(main_until([&] { return !popover_window->visible(); }));
    ASSERT_NO_FATAL_FAILURE(shown());
    EXPECT_EQ(popover_window->state().frame.x, 862); // where the first show put it
    EXPECT_EQ(popover_window->state().frame.y, 28);

    int asked = 0;
    popover->tray_rect = [&]() -> std::optional<place::TrayRect> {
        ++asked;
        return place::TrayRect{500, 0, true, 20, 20, true};
    };
    hide_popover(*app);
    ASSERT_TRUE(main_until([&] { return !popover_window->visible(); }));
    ASSERT_NO_FATAL_FAILURE(shown());
    EXPECT_EQ(asked, 1);
    // From the rectangle that the callback returned: 500 + 10 - 160 = 350, and below it 20 + 4 =
    // 24.
    EXPECT_EQ(popover_window->state().frame.x, 350);
    EXPECT_EQ(popover_window->state().frame.y, 24);
}

TEST_F(PopoverTest, EveryShowTakesANewGenerationAndClosesTheMenu) {
    ASSERT_NO_FATAL_FAILURE(shown());
    EXPECT_EQ(popover->generation(), 1u);
    popover_menu_open(*app, true);
    EXPECT_TRUE(popover->menu_is_open());
    // Shown again without a hide in between: a popover that is already up still takes generation 2
    // and loses its open menu.
    show_popover(*app);
    ASSERT_TRUE(run_main_job());
    EXPECT_EQ(popover->generation(), 2u);
    EXPECT_FALSE(popover->menu_is_open());
}

// The grace is 400 ms counted from the show, not from the focus loss. A loss at 100 ms leaves 300
// ms to sleep, so the popover is still up at 100 + 299 = 399 ms and goes at 400 ms.
TEST_F(PopoverTest, FocusLossRightAfterShowingHidesAfterTheGrace) {
    ASSERT_NO_FATAL_FAILURE(shown());
    focus_lost_after(100ms);
    EXPECT_TRUE(popover_window->visible()) << "hidden before the grace ended";
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(299ms);
    // No job is expected at this point, so the queue is run once. run_main_job would keep waiting
    // for one and fail after its time limit.
    shell.run_main_queue();
    EXPECT_TRUE(popover_window->visible()) << "hidden 1 ms early";
    ASSERT_NO_FATAL_FAILURE(grace_passes(1ms));
    EXPECT_FALSE(popover_window->visible());
}

TEST(PopoverGrace, HideIsCancelledByAShowFocusOrTheMenu) {
    struct Case {
        const char *name;
        std::function<void(PopoverWindows &)> meanwhile;
    };
    const std::vector<Case> cases = {
        {"shown again (and unfocused without a new focus event)",
         [](PopoverWindows &t) {
             show_popover(*t.app);
             ASSERT_TRUE(t.run_main_job());
             // Leaves the window without focus, so that focus cannot be what saves it. Only the
             // newer show is left to cancel the pending hide.
             t.popover_window->set_focused(false);
         }},
        {"focus came back", [](PopoverWindows &t) { t.popover_window->set_focused(true); }},
        {"the page opened its menu", [](PopoverWindows &t) { popover_menu_open(*t.app, true); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PopoverWindows t;
        ASSERT_NO_FATAL_FAILURE(t.shown());
        t.focus_lost_after(100ms);
        ASSERT_NO_FATAL_FAILURE(c.meanwhile(t));
        // 100 + 300 ms reaches the end of the grace. The hide's job still has to run, since
        // grace_passes insists on one; it is that check on the main thread which finds a reason to
        // leave the popover up.
        ASSERT_NO_FATAL_FAILURE(t.grace_passes(300ms));
        EXPECT_TRUE(t.popover_window->visible());
    }
}

// Exactly 400 ms already counts as past the grace. The hide happens inside the focus-loss call,
// with no queue run and no sleeper left behind.
TEST_F(PopoverTest, FocusLossAfterTheGraceHidesAtOnce) {
    ASSERT_NO_FATAL_FAILURE(shown());
    focus_lost_after(400ms);
    EXPECT_FALSE(popover_window->visible());
    EXPECT_EQ(clock.sleepers(), 0);
}

TEST_F(PopoverTest, OpenMenuKeepsThePopoverUpUntilItClosesElsewhere) {
    ASSERT_NO_FATAL_FAILURE(shown());
    popover_menu_open(*app, true);
    // Both losses come well after the 400 ms grace, at 1000 and 1010 ms, so the open menu alone
    // holds the popover up. The queue is run afterwards to bring out any hide that was posted.
    focus_lost_after(1000ms);
    focus_lost_after(10ms);
    shell.run_main_queue();
    EXPECT_TRUE(popover_window->visible());

    // Menu closed while the popover still has the focus: it stays.
    popover_window->set_focused(true);
    popover_menu_open(*app, false);
    ASSERT_TRUE(run_main_job());
    EXPECT_TRUE(popover_window->visible());

    // Menu closed while another app has the focus: hidden at once.
    popover_menu_open(*app, true);
    popover_window->set_focused(false);
    popover_menu_open(*app, false);
    ASSERT_TRUE(run_main_job());
    EXPECT_FALSE(popover_window->visible());
}

TEST_F(PopoverTest, HeightIsClampedAndTheWidthStays) {
    resize_popover(*app, 300); // no window yet: nothing happens
    ASSERT_TRUE(run_main_job());
    EXPECT_EQ(popover_window, nullptr);

    ASSERT_NO_FATAL_FAILURE(shown());
    struct Case {
        double height;
        double want;
    };
    // Heights are rounded and held between 120 and 640. NaN compares false with both bounds and
    // would slip through an ordinary clamp, so it has its own case and must give the minimum.
    const std::vector<Case> cases = {
        {50, 120}, {1000, 640}, {300.4, 300}, {120, 120}, {640, 640}, {std::numeric_limits<double>::quiet_NaN(), 120},
    };
    // The cases share one window and their order matters: the wanted height differs from the one
    // before it each time (260, 120, 640, 300, 120, 640, 120), so no case can pass on a leftover
    // height.
    for (const Case &c : cases) {
        resize_popover(*app, c.height);
        ASSERT_TRUE(run_main_job());
        auto frame = popover_window->state().frame;
        EXPECT_EQ(frame.width, 320) << c.height;
        EXPECT_EQ(frame.height, c.want) << c.height;
    }
}

TEST_F(PopoverTest, TrayClickTogglesAndHidingClosesTheJamPicker) {
    int picker_closed = 0;
    popover->close_jam_picker = [&] { ++picker_closed; };
    // A tray click does its work within the call: the window is built, placed and visible without
    // the test running the main queue.
    on_tray_icon_click(*app, place::TrayRect{1000, 0, true, 44, 24, true});
    ASSERT_NE(popover_window, nullptr);
    EXPECT_TRUE(popover_window->visible());
    EXPECT_EQ(popover_window->state().frame.x, 862);
    on_tray_icon_click(*app, std::nullopt);
    EXPECT_FALSE(popover_window->visible());
    EXPECT_EQ(picker_closed, 1);
    on_tray_icon_click(*app, std::nullopt);
    EXPECT_TRUE(popover_window->visible());
    EXPECT_EQ(popover_window->state().frame.x, 862); // shown where it was
}

// A flow hides the popover and then puts up the Jam picker; the window's hide comes later on the
// main thread and must not take that picker away. Only a popover that was up closes it, and at once.
TEST_F(PopoverTest, AHideClosesTheJamPickerOnlyWhenThePopoverWasUpAndBeforeTheMainThreadHides) {
    int picker_closed = 0;
    popover->close_jam_picker = [&] { ++picker_closed; };
    shown();
    hide_popover(*app);
    EXPECT_EQ(picker_closed, 1) << "closed on the calling thread";
    EXPECT_TRUE(popover_window->visible()) << "the window's hide has not run yet";
    ASSERT_TRUE(main_until([&] { return !popover_window->visible(); }));
    EXPECT_EQ(picker_closed, 1) << "the main thread's hide does not close it again";

    // Hidden already: the open flow's hide, then its picker set loading, then the main thread.
    hide_popover(*app);
    // Hiding a hidden popover still posts a main-thread job. Waiting for it shows that neither the
    // call nor the job closes the picker a second time.
    ASSERT_TRUE(run_main_job());
    EXPECT_EQ(picker_closed, 1);
    EXPECT_FALSE(popover_window->visible());
}

TEST_F(PopoverTest, TrayMenuQuitAsksToQuitOtherItemsDoNothing) {
    on_tray_menu_event(*app, "settings");
    EXPECT_TRUE(shell.exits().empty());
    on_tray_menu_event(*app, "quit");
    // The exit request may arrive after the menu handler has returned, so it is waited for before
    // the exit codes are compared.
    ASSERT_TRUE(shell.wait_for_exit());
    EXPECT_EQ(shell.exits(), std::vector<int>{0});
}

TEST_F(PopoverTest, BuildFailureIsLoggedAndNothingShows) {
    CapturedLog log({"tolva_app_lib::ui"});
    build_fails = true;
    show_popover(*app);
    ASSERT_TRUE(run_main_job());
    EXPECT_FALSE(popover->exists());
    // A show whose build fails takes no generation, so the count stays where it was before the
    // first show.
    EXPECT_EQ(popover->generation(), 0u);
    EXPECT_EQ(log.count("[tolva/ui] popover: no display"), 1u);
    // With no window built, hiding and resizing must both cope, in the call itself and in whatever
    // they leave on the main queue.
    hide_popover(*app);
    resize_popover(*app, 200);
    shell.run_main_queue();
}

TEST(PopoverOverlay, WindowThatCannotBeHiddenFromCapturesIsLoggedAndUsed) {
    CapturedLog log({"tolva_app_lib::linux::window"});
    AppFixture f;
    platform::FakePanelWindow window;
    prepare_overlay_window(*f.app, window);
    EXPECT_TRUE(log.lines().empty());
    window.exclusion = platform::CaptureExclusion::Failed;
    prepare_overlay_window(*f.app, window);
    // The same window fails twice and is logged twice, unlike the unsupported case below, which is
    // reported once for several windows. The overlay setting is applied either way.
    prepare_overlay_window(*f.app, window);
    EXPECT_EQ(log.count("[tolva/window] could not exclude a window from screen sharing"), 2u) << "a failure, every time";
    for (const auto &line : log.lines()) EXPECT_EQ(line.level, spdlog::level::err);
    EXPECT_TRUE(window.state().overlay);
}

TEST(PopoverOverlay, AWindowSystemWithoutCaptureExclusionIsToldOnceAsInfo) {
    CapturedLog log({"tolva_app_lib::linux::window"});
    AppFixture f;
    platform::FakePanelWindow popover, island;
    popover.exclusion = island.exclusion = platform::CaptureExclusion::Unsupported;
    prepare_overlay_window(*f.app, popover);
    prepare_overlay_window(*f.app, island);
    prepare_overlay_window(*f.app, popover);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::info);
    EXPECT_EQ(log.lines()[0].text,
              "[tolva/window] X11 cannot exclude windows from screen sharing; other programs' captures show them");
    EXPECT_TRUE(popover.state().overlay && island.state().overlay);
}

TEST(PopoverAbsent, FunctionsDoNothingWithoutAPopover) {
    AppFixture f;
    show_popover(*f.app);
    hide_popover(*f.app);
    resize_popover(*f.app, 200);
    popover_menu_open(*f.app, false);
    on_tray_icon_click(*f.app, std::nullopt);
    // The queue reports how many jobs it ran. Zero means that each call gave up before posting
    // anything, not that a posted job found nothing to do.
    EXPECT_EQ(f.shell.run_main_queue(), 0);
}

} // namespace
} // namespace tolva::test
