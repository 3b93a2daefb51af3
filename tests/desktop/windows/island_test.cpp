// The island: built as a non-activating overlay panel, shown at its anchor on the screen under the
// pointer, the delayed hide and its generation counter, click-through, the remembered placement,
// resizing around the anchor, and the drag that snaps to the nearest anchor.
#include <thread>

#include <gtest/gtest.h>

#include "captured_log.h"
#include "window_fixture.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using A = place::IslandAnchor;

// Kept apart from ::testing::Test so that a table test can create a new one for each row, with its
// own app, settings and clock.
struct IslandWindows : WindowFixture {
    void shown() {
        show_island(*app);
        // The window pointer is null until the main thread has built the panel, hence the check
        // before visible(). A failed ASSERT leaves just this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(main_until([&] { return island_window && island_window->visible(); }));
    }
    // Lets a delayed hide's 160 ms pass and its main-thread check run.
    void hide_delay_passes() {
        // The delay has to be running before the clock moves; time that passes earlier would not
        // count towards its 160 ms.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(160ms);
        ASSERT_TRUE(run_main_job());
    }
    // Drives a running drag: answers its main-thread steps and moves the clock on by `step` while
    // it sleeps, until the drag ends or `until_steps` steps have been answered. The clock moves
    // once per answered step: a sleeper past its deadline still counts until its thread runs, and
    // moving on again then would run down the drag's wait for the main thread. Only when no step
    // follows for a while (the clock moved during that wait, not during the step's sleep) does it
    // move again.
    bool pump_drag(int until_steps = 1'000'000, std::chrono::milliseconds step = kDragStep) {
        int answered = 0;
        // No count equals -1 and the last advance lies an hour back, so neither condition holds up
        // the first move of the clock.
        int answered_at_advance = -1;
        auto last_advance = std::chrono::steady_clock::now() - 1h;
        auto limit = std::chrono::steady_clock::now() + 20s;
        // Ends on whichever comes first, and both give true, so a caller that needs the drag to go
        // on or to be over checks dragging() itself. One run of the queue can answer several
        // steps, so the count may pass until_steps.
        while (island->dragging() && answered < until_steps) {
            auto now = std::chrono::steady_clock::now();
            if (now > limit) return false;
            // Read before the queue is run. A drag already waiting for the main thread has its job
            // in the queue, and the next line answers it. Sleeping with nothing to run therefore
            // normally means the pause between two steps, when the clock may move.
            bool sleeping = clock.sleepers() > 0;
            int ran = shell.run_main_queue();
            answered += ran;
            // Goes back to the loop condition first, so that the clock does not move on after the
            // last step asked for.
            if (ran > 0) continue;
            // For example, after the first answer the clock moves once and 1 is remembered. It
            // moves again when a second step has been answered, or after 50 ms of real time
            // without one.
            if (sleeping && (answered != answered_at_advance || now - last_advance > 50ms)) {
                clock.advance(step);
                answered_at_advance = answered;
                last_advance = now;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return true;
    }
    // Waits for the drag to end without answering it.
    bool drag_ended() {
        // Real time and not the fake clock, which stands still here. It keeps a drag that never
        // ends from hanging the test.
        auto limit = std::chrono::steady_clock::now() + 20s;
        while (island->dragging()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // One entry per published state, oldest first, so back() is the newest. The states are const
    // here, so operator[] cannot add a missing key and each state has to carry a placement.
    std::vector<nlohmann::json> placements() {
        std::vector<nlohmann::json> out;
        for (const auto &state : states()) out.push_back(state["placement"]);
        return out;
    }
};

// The usual case: one island per test, with the fixture's members in direct reach.
struct IslandTest : ::testing::Test, IslandWindows {};

// Bottom-centre of the left monitor: its panel takes the top 25 points and nothing hides at the
// bottom, so the island keeps 70 points clear of the bottom edge.
const place::Rect kLeftBottomCentre{570, 748, 300, 82};

TEST_F(IslandTest, BuiltAsANonActivatingOverlayPanel) {
    ASSERT_NO_FATAL_FAILURE(shown());
    // One window after the first show; the label, page, title and size are those the program asked
    // for when building it.
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].label, "island");
    EXPECT_EQ(built[0].page, "island.html");
    EXPECT_EQ(built[0].title, "Tolva");
    EXPECT_EQ(built[0].width, 300);
    EXPECT_EQ(built[0].height, 82);
    auto state = island_window->state();
    EXPECT_TRUE(state.panel);
    EXPECT_TRUE(state.overlay);
    // Checked after the show, so appearing must not take the focus from the window the user works
    // in.
    EXPECT_FALSE(state.focused);
    EXPECT_TRUE(island_exists(*app));
}

TEST_F(IslandTest, ShownAtTheAnchorOfTheScreenUnderThePointer) {
    // An empty anchor setting stands for a settings file without one. The frame wanted is the
    // island's place after the first show.
    struct Case {
        const char *name;
        std::optional<std::string> anchor_setting;
        place::Point pointer;
        place::Rect want;
    };
    // On the left monitor x is (1440 - 300) / 2 = 570 for the centre and 1440 - 300 = 1140 for the
    // right side. On the right monitor, with its bottom at 1080, y is 1080 - 70 - 82 = 928 at the
    // bottom and (1080 - 82) / 2 = 499 in the middle.
    const std::vector<Case> cases = {
        {"default anchor, left monitor", std::nullopt, {100, 100}, kLeftBottomCentre},
        {"default anchor, right monitor", std::nullopt, {2000, 500}, {2250, 928, 300, 82}},
        {"top-right sits under the panel", "top-right", {100, 100}, {1140, 25, 300, 82}},
        {"pointer off every monitor goes to the nearest", "center", {5000, 300}, {2250, 499, 300, 82}},
        {"unknown anchor setting means bottom-center", "middle-center", {100, 100}, kLeftBottomCentre},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new set of windows per row: the placement is loaded once per app, so the setting and
        // the pointer must be in place before its first show.
        IslandWindows t;
        Settings settings;
        settings.island_anchor = c.anchor_setting;
        t.store_settings(settings);
        t.pointer = c.pointer;
        ASSERT_NO_FATAL_FAILURE(t.shown());
        EXPECT_EQ(t.island_window->state().frame, c.want);
        EXPECT_FALSE(t.island_window->state().click_through);
        // The unknown "middle-center" is treated as bottom-center for the placement, but the file
        // keeps the user's text.
        EXPECT_EQ(t.saved_settings().island_anchor, c.anchor_setting) << "the setting was rewritten";
    }
}

TEST_F(IslandTest, NoScreenLeavesTheIslandWhereItIs) {
    // Cleared before the window is built, so there is no screen to place it on. It is still shown,
    // at the origin with its starting size.
    monitors.clear();
    ASSERT_NO_FATAL_FAILURE(shown());
    EXPECT_EQ(island_window->state().frame, (place::Rect{0, 0, 300, 82}));
}

TEST_F(IslandTest, ShowOnAVisibleClickThroughIslandMakesItClickableWithoutMoving) {
    ASSERT_NO_FATAL_FAILURE(shown());
    set_island_click_through(*app, true);
    ASSERT_TRUE(run_main_job());
    EXPECT_TRUE(island_window->state().click_through);
    // Remembered so that a move to the same place would show too, which comparing frames alone
    // would miss.
    int moves = island_window->state().moves;
    // If the show placed the island again, it would now go to the right monitor, so the unchanged
    // frame below means something.
    island_window->set_pointer(place::Point{2000, 500}, false); // now over the other monitor
    show_island(*app);
    ASSERT_TRUE(run_main_job());
    auto state = island_window->state();
    EXPECT_FALSE(state.click_through);
    EXPECT_EQ(state.moves, moves);
    EXPECT_EQ(state.frame, kLeftBottomCentre);
    // Still the first show: on a visible island the second call takes click-through off and does
    // not show the window again.
    EXPECT_EQ(state.shows, 1);
}

TEST_F(IslandTest, DelayedHideHidesAfter160Ms) {
    ASSERT_NO_FATAL_FAILURE(shown());
    hide_island_later(*app);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // One millisecond short of the delay. The queue is run in case a check was sent too early, and
    // its count is not tested because there should be none.
    clock.advance(159ms);
    shell.run_main_queue();
    EXPECT_TRUE(island_window->visible());
    // Completes the 160 ms, and the check that follows on the main thread does the hiding.
    clock.advance(1ms);
    ASSERT_TRUE(run_main_job());
    EXPECT_FALSE(island_window->visible());
}

TEST_F(IslandTest, ShowAfterAScheduledHideWins) {
    struct Case {
        const char *name;
        // When the show comes: before the delay ends, or after the hide's check was handed to
        // the main thread but before it ran.
        bool after_delay;
    };
    // Both orders must end with the island visible, because the show is newer than the hide that
    // was scheduled before it.
    for (Case c : {Case{"show within the delay", false}, Case{"show before the hide's check runs", true}}) {
        SCOPED_TRACE(c.name);
        IslandWindows t;
        ASSERT_NO_FATAL_FAILURE(t.shown());
        hide_island_later(*t.app);
        ASSERT_TRUE(t.clock.wait_for_sleepers(1));
        if (c.after_delay) {
            t.clock.advance(160ms);
            while (t.clock.sleepers() > 0) std::this_thread::sleep_for(1ms); // the check is on its way
            // The hide's check may already stand in the queue ahead of this show's job. The show
            // therefore has to outdate the hide at the call itself and not when its job runs.
            show_island(*t.app);
        } else {
            show_island(*t.app);
            t.clock.advance(160ms);
        }
        int ran = 0; // the show and the hide's check
        auto until = std::chrono::steady_clock::now() + 20s;
        // The two jobs can arrive in either order and at different times, so the counts are added
        // up until both have run, within 20 seconds of real time.
        while ((ran += t.shell.run_main_queue()) < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        // Without this the test could pass because the check had not run yet.
        ASSERT_EQ(ran, 2);
        EXPECT_TRUE(t.island_window->visible());
        EXPECT_EQ(t.island_window->state().hides, 0);
    }
}

TEST_F(IslandTest, HideAfterTheNewestShowHides) {
    ASSERT_NO_FATAL_FAILURE(shown());
    // The show on the next line outdates this hide, so its check must leave the island alone when
    // the delay ends.
    hide_island_later(*app);
    show_island(*app);
    hide_island_later(*app); // takes the newest generation
    // Both delays have to be running, so that the single advance ends them together.
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    clock.advance(160ms);
    ASSERT_TRUE(main_until([&] { return !island_window->visible(); }));
    // Two hides were scheduled, but the window is hidden once.
    EXPECT_EQ(island_window->state().hides, 1);
}

TEST_F(IslandTest, ClickThroughTogglesOnTheMainThread) {
    ASSERT_NO_FATAL_FAILURE(shown());
    // The call only queues the change, so the state stays as it was until the main job runs.
    set_island_click_through(*app, true);
    EXPECT_FALSE(island_window->state().click_through) << "changed off the main thread";
    ASSERT_TRUE(run_main_job());
    EXPECT_TRUE(island_window->state().click_through);
    set_island_click_through(*app, false);
    ASSERT_TRUE(run_main_job());
    EXPECT_FALSE(island_window->state().click_through);
}

TEST_F(IslandTest, BuildFailureIsLoggedAndShowsDoNothing) {
    CapturedLog log({"tolva_app_lib::linux::panel"});
    // Set before the first show, because that is when the window is built.
    build_fails = true;
    show_island(*app);
    ASSERT_TRUE(run_main_job());
    EXPECT_FALSE(island_exists(*app));
    EXPECT_EQ(log.count("[tolva/ui] island panel: no display"), 1u);
    // With no window, neither call may queue work, and the drag must not stay marked as running,
    // since that would block later drags.
    resize_island(*app, 400, 100);
    start_window_drag(*app);
    EXPECT_FALSE(island->dragging());
    EXPECT_EQ(shell.run_main_queue(), 0);
}

TEST_F(IslandTest, PlacementIsPublishedFromTheSettingsOnce) {
    Settings settings;
    // Spaces and the line break around the name are ignored: the published placement and the
    // anchor both give plain top-right.
    settings.island_anchor = "  top-right\n";
    settings.island_chat_collapsed = true;
    store_settings(settings);
    ASSERT_NO_FATAL_FAILURE(shown());
    auto placements = this->placements();
    // back() on an empty vector is undefined, so the test stops here if nothing was published.
    ASSERT_FALSE(placements.empty());
    EXPECT_EQ(placements.back(), (nlohmann::json{{"island", "top-right"}, {"chatCollapsed", true}}));
    EXPECT_EQ(island->anchor(), A::TopRight);

    // Loaded once: a later change of the file is not read again.
    settings.island_anchor = "bottom-left";
    store_settings(settings);
    hide_island_later(*app);
    // The island has to be hidden first. With it still visible, shown() would be content at once
    // and the second show would not be tested.
    ASSERT_NO_FATAL_FAILURE(hide_delay_passes());
    // Taken after the hide, so the comparison below covers the second show alone.
    std::size_t published = states().size();
    ASSERT_NO_FATAL_FAILURE(shown());
    EXPECT_EQ(island->anchor(), A::TopRight);
    EXPECT_EQ(states().size(), published) << "published although nothing changed";
}

TEST_F(IslandTest, ChatCollapsedIsSavedAndPublished) {
    set_chat_collapsed(*app, true); // no island window needed
    EXPECT_EQ(saved_settings().island_chat_collapsed, std::optional<bool>(true));
    ASSERT_FALSE(placements().empty());
    // No anchor was saved, so the default bottom-center is published along with the new flag.
    EXPECT_EQ(placements().back(), (nlohmann::json{{"island", "bottom-center"}, {"chatCollapsed", true}}));
    set_chat_collapsed(*app, false);
    EXPECT_EQ(saved_settings().island_chat_collapsed, std::optional<bool>(false));
    EXPECT_EQ(placements().back()["chatCollapsed"], false);
}

TEST_F(IslandTest, ResizeKeepsTheAnchoredSide) {
    // The anchor decides which edges stay. At the bottom right the right edge stays at 570 + 300 =
    // 870, so a width of 340 gives x = 530. At the bottom centre a height of 200 adds 118 points
    // at the top: 748 - 118 = 630.
    struct Case {
        const char *name;
        A anchor;
        // Along a centred direction the size is rounded up to an even number, so both sides get
        // the same whole amount: 301 becomes 302 and x goes from 570 to 569.
        double width;
        // Limited before the placing: 9999 becomes 420, and with the bottom edge kept at 830 the
        // top lands at 410. Centred, 101 becomes 102 and the extra 20 points put y at 738.
        double height;
        place::Rect want; // window-system coordinates: y counts down from the top
    };
    // Starting at 570, 748 with 300 x 82.
    const std::vector<Case> cases = {
        {"bottom-center, 301 wide: 302 and one point left", A::BottomCenter, 301, 82, {569, 748, 302, 82}},
        {"bottom-left, 301 wide: x stays", A::BottomLeft, 301, 82, {570, 748, 301, 82}},
        {"bottom-center grows upwards", A::BottomCenter, 300, 200, {570, 630, 300, 200}},
        {"top-left grows downwards", A::TopLeft, 300, 200, {570, 748, 300, 200}},
        {"center grows both ways, evenly", A::Center, 300, 101, {570, 738, 300, 102}},
        {"bottom-right keeps its right edge", A::BottomRight, 340, 82, {530, 748, 340, 82}},
        {"limits: 64 x 420", A::BottomLeft, 1, 9999, {570, 410, 64, 420}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IslandWindows t;
        ASSERT_NO_FATAL_FAILURE(t.shown());
        ASSERT_EQ(t.island_window->state().frame, kLeftBottomCentre);
        // Changes the anchor without moving the window, so all rows start from the same frame.
        // That is why top-left keeps y at 748 and does not jump to the top of the screen.
        t.island->set_anchor(c.anchor);
        resize_island(*t.app, c.width, c.height);
        ASSERT_TRUE(t.run_main_job());
        EXPECT_EQ(t.island_window->state().frame, c.want);
    }
}

TEST_F(IslandTest, ResizeByLessThanHalfAPointDoesNothing) {
    ASSERT_NO_FATAL_FAILURE(shown());
    int moves = island_window->state().moves;
    resize_island(*app, 299.6, 82.4); // centred: 299.6 rounds up to the even 300
    // The job still runs; it finds 300 against 300 and 82.4 against 82, and leaves the window as
    // it is.
    ASSERT_TRUE(run_main_job());
    EXPECT_EQ(island_window->state().moves, moves);
}

TEST_F(IslandTest, DragSnapsToTheNearestAnchorAndRemembersIt) {
    ASSERT_NO_FATAL_FAILURE(shown());
    // The pointer presses inside the island, 130 points from its left edge and 32 from its top.
    // The drag keeps that distance.
    island_window->set_pointer(place::Point{700, 780}, true);
    start_window_drag(*app);
    ASSERT_TRUE(pump_drag(2)); // the start and one step
    island_window->set_pointer(place::Point{1300, 850}, true);
    ASSERT_TRUE(pump_drag(2));
    // The pointer less the grip: 1300 - 130 = 1170 and 850 - 32 = 818.
    EXPECT_EQ(island_window->state().frame, (place::Rect{1170, 818, 300, 82})) << "did not follow the pointer";
    // Nothing is saved while the button is down; the anchor is written after the release.
    EXPECT_FALSE(saved_settings().island_anchor.has_value());
    island_window->set_pointer(place::Point{1300, 850}, false); // released over the lower right
    ASSERT_TRUE(pump_drag());
    auto state = island_window->state();
    // The right edge is at 1440 and the bottom keeps its 70 free points, so the island glides from
    // the drop to 1140, 748 in one animated move.
    EXPECT_EQ(state.frame, (place::Rect{1140, 748, 300, 82}));
    EXPECT_EQ(state.animated, 1);
    EXPECT_EQ(island->anchor(), A::BottomRight);
    EXPECT_EQ(saved_settings().island_anchor, std::optional<std::string>("bottom-right"));
    EXPECT_EQ(placements().back()["island"], "bottom-right");
}

TEST_F(IslandTest, PressWithoutMovingIsAClick) {
    ASSERT_NO_FATAL_FAILURE(shown());
    int moves = island_window->state().moves;
    island_window->set_pointer(place::Point{700, 780}, true);
    start_window_drag(*app);
    // Several steps with the button down and the pointer still must not count as movement.
    ASSERT_TRUE(pump_drag(4));
    island_window->set_pointer(place::Point{702, 782}, false); // 2.8 points: still a click
    ASSERT_TRUE(pump_drag());
    EXPECT_EQ(island_window->state().frame, kLeftBottomCentre);
    // Not even a move back to the same place: a click leaves the window untouched, and no anchor
    // is saved.
    EXPECT_EQ(island_window->state().moves, moves);
    EXPECT_FALSE(saved_settings().island_anchor.has_value());
}

TEST_F(IslandTest, SecondDragWhileOneRunsDoesNothing) {
    ASSERT_NO_FATAL_FAILURE(shown());
    island_window->set_pointer(place::Point{700, 780}, true);
    start_window_drag(*app);
    start_window_drag(*app);
    ASSERT_TRUE(run_main_job()); // the first drag's start
    // Real time, to let a second drag's thread ask for its start if there were one.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shell.run_main_queue(), 0) << "a second drag asked for its start";
    EXPECT_TRUE(island->dragging());
    // The first drag still runs and is ended by a release, which shows that the ignored second
    // call did not disturb it.
    island_window->set_pointer(place::Point{700, 780}, false);
    ASSERT_TRUE(pump_drag());
    EXPECT_FALSE(island->dragging());
}

TEST_F(IslandTest, DragEndsUnsavedWhenTheMainThreadDoesNotAnswer) {
    ASSERT_NO_FATAL_FAILURE(shown());
    island_window->set_pointer(place::Point{700, 780}, true);
    start_window_drag(*app);
    ASSERT_TRUE(clock.wait_for_sleepers(1)); // waiting for the start answer, never given
    // The queue is not run, so the drag's wait for its start runs out.
    clock.advance(kDragMainWait);
    // pump_drag would answer the queued start, so the end is waited for without touching the
    // queue.
    ASSERT_TRUE(drag_ended());
    EXPECT_EQ(island_window->state().frame, kLeftBottomCentre);
    EXPECT_FALSE(saved_settings().island_anchor.has_value());
}

TEST_F(IslandTest, DropOffEveryScreenIsNotSaved) {
    ASSERT_NO_FATAL_FAILURE(shown());
    island_window->set_pointer(place::Point{700, 780}, true);
    start_window_drag(*app);
    ASSERT_TRUE(pump_drag(2));
    island_window->set_pointer(place::Point{800, 700}, true);
    ASSERT_TRUE(pump_drag(2));
    // Removed before the release, so the drop finds no screen whose anchors it could snap to.
    island_window->set_monitors({}); // the monitors went away
    island_window->set_pointer(place::Point{800, 700}, false);
    ASSERT_TRUE(pump_drag());
    // The last dragged position, 800 - 130 = 670 and 700 - 32 = 668, with no snap after it.
    EXPECT_EQ(island_window->state().frame, (place::Rect{670, 668, 300, 82})); // where it was dropped
    EXPECT_FALSE(saved_settings().island_anchor.has_value());
    EXPECT_EQ(island->anchor(), A::BottomCenter);
}

TEST_F(IslandTest, DragLongerThanTwoMinutesEndsAsARelease) {
    ASSERT_NO_FATAL_FAILURE(shown());
    island_window->set_pointer(place::Point{700, 780}, true);
    start_window_drag(*app);
    ASSERT_TRUE(pump_drag(2));
    // Less the grip this puts the island at -30, 8, closest to the top-left anchor.
    island_window->set_pointer(place::Point{100, 40}, true); // the button stays down
    ASSERT_TRUE(pump_drag(2));
    EXPECT_TRUE(island->dragging());
    // One advance by the longest drag time passes the limit at once. The button is still down, so
    // the end comes from the limit and not from a release.
    ASSERT_TRUE(pump_drag(1'000'000, kDragLongest));
    EXPECT_EQ(island->anchor(), A::TopLeft);
    EXPECT_EQ(saved_settings().island_anchor, std::optional<std::string>("top-left"));
    // Snapped to the left edge and below the 25-point panel.
    EXPECT_EQ(island_window->state().frame, (place::Rect{0, 25, 300, 82}));
}

TEST_F(IslandTest, PhaseChangesReachTheIslandThroughTheSurfaces) {
    // The local object hides the fixture's member of the same name, so the app gets surfaces that
    // drive the island's window.
    ShellSurfaces surfaces(*app);
    app->surfaces = &surfaces;
    EXPECT_FALSE(surfaces.island_exists());
    ctl->publish([](Snapshot &s) { s.phase = Phase::Recording; });
    ASSERT_TRUE(main_until([&] { return island_window && island_window->visible(); }));
    EXPECT_TRUE(surfaces.island_exists());

    // The island stays visible while finishing, but clicks pass through it to the window below.
    ctl->publish([](Snapshot &s) { s.phase = Phase::Finishing; });
    ASSERT_TRUE(main_until([&] { return island_window->state().click_through; }));

    ctl->publish([](Snapshot &s) { s.phase = Phase::Idle; });
    // Going idle schedules the delayed hide, so the clock has to move before the island
    // disappears.
    ASSERT_NO_FATAL_FAILURE(hide_delay_passes());
    EXPECT_FALSE(island_window->visible());
    // The surfaces end with this function while the fixture's app lives on, so the app must not
    // keep the pointer.
    app->surfaces = nullptr;
}

TEST(IslandAbsent, FunctionsDoNothingWithoutAnIsland) {
    // The plain app fixture, in which no island was installed.
    AppFixture f;
    show_island(*f.app);
    hide_island_later(*f.app);
    set_island_click_through(*f.app, true);
    resize_island(*f.app, 300, 100);
    start_window_drag(*f.app);
    EXPECT_FALSE(island_exists(*f.app));
    // No job queued and no delay started: the calls return before handing on any work.
    EXPECT_EQ(f.shell.run_main_queue(), 0);
    EXPECT_EQ(f.clock.sleepers(), 0);
}

} // namespace
} // namespace tolva::test
