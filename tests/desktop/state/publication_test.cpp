// The reaction to a phase change, notices with their generation, and the level event.
#include <cmath>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "state/publication.h"

namespace tolva {
namespace {

using platform::TrayImage;
using Calls = std::vector<std::string>;

// Checks what follows a phase change, how notices expire and how the microphone level is sent. The
// phase tests call the reaction directly or let `publish` trigger it by changing the phase, then
// compare the recorded tray images and surface calls. The notice tests move a fake clock by hand,
// waiting until the timers sleep on it before each step that has to wake them. The level tests
// cover the number's text, its scale and the pace of the meter.
TEST(PhaseReaction, EachPhaseSetsTrayBorderAndIsland) {
    struct Case {
        Phase phase;
        TrayImage tray;
        Calls calls;
    };
    // The lists are compared exactly, so order counts: Escape, then border, then island. Starting
    // has no border call, which leaves the border from Countdown as it is. With no picker open,
    // Escape is on only for Countdown and Dictating.
    const Case cases[] = {
        {Phase::Countdown, TrayImage::Busy, {"escape:on", "border:screen-pick", "island:show"}},
        {Phase::Starting, TrayImage::Busy, {"escape:off", "island:show"}},
        {Phase::Recording, TrayImage::Busy, {"escape:off", "border:screen", "island:show"}},
        {Phase::Finishing, TrayImage::Busy, {"escape:off", "border:hide", "island:click-through"}},
        {Phase::Asking, TrayImage::Idle, {"escape:off", "border:hide", "island:show"}},
        {Phase::Failed, TrayImage::Idle, {"escape:off", "border:hide", "island:show"}},
        {Phase::Dictating, TrayImage::Busy, {"escape:on", "border:hide", "island:show"}},
        {Phase::Transcribing, TrayImage::Busy, {"escape:off", "border:hide", "island:show"}},
        {Phase::MeetingStarting, TrayImage::Busy, {"escape:off", "border:hide", "island:show"}},
        {Phase::MeetingRecording, TrayImage::Busy, {"escape:off", "border:hide", "island:show"}},
        {Phase::MeetingFinishing, TrayImage::Busy, {"escape:off", "border:hide", "island:click-through"}},
        {Phase::Idle, TrayImage::Idle, {"escape:off", "border:hide", "island:hide-later"}},
    };
    for (const auto &c : cases) {
        test::AppFixture f;
        apply_phase_to_tray_and_island(*f.ctl, c.phase);
        EXPECT_EQ(f.shell.tray_images(), std::vector{c.tray}) << phase_text(c.phase);
        EXPECT_EQ(f.surfaces.calls, c.calls) << phase_text(c.phase);
    }
}

TEST(PhaseReaction, RecordingOfOneWindowGetsAFollowingBorderAndPickerWantsEscape) {
    test::AppFixture f;
    // A selected window turns `border:screen` into a border for that window's id, and an open
    // picker turns Escape on in a phase that otherwise has it off.
    f.surfaces.window = 4242;
    f.surfaces.picker_open = true;
    apply_phase_to_tray_and_island(*f.ctl, Phase::Recording);
    EXPECT_EQ(f.surfaces.calls, (Calls{"escape:on", "border:window:4242", "island:show"}));
}

TEST(PhaseReaction, NoTrayIconIsSkipped) {
    test::AppFixture f;
    f.shell.has_tray = false;
    apply_phase_to_tray_and_island(*f.ctl, Phase::Recording);
    EXPECT_TRUE(f.shell.tray_images().empty());
    // A missing tray skips only the image; the reaction still runs through to its last step, the
    // island.
    EXPECT_EQ(f.surfaces.calls.back(), "island:show");
}

TEST(PhaseReaction, IdleKeepsIslandForNoticeAskingCallOrHold) {
    struct Case {
        const char *name;
        std::function<void(Snapshot &)> set;
        bool hold;
        const char *island;
    };
    // At Idle the island stays clickable for a notice, an asking call or a hold. A call that is
    // ending soon is no reason to keep it.
    const Case cases[] = {
        {"nothing", [](Snapshot &) {}, false, "island:hide-later"},
        {"notice", [](Snapshot &s) { s.notice = "Saved"; }, false, "island:clickable"},
        {"asking call", [](Snapshot &s) { s.meeting.call = CallPrompt{"asking", "Zoom", 1}; }, false, "island:clickable"},
        {"ending call", [](Snapshot &s) { s.meeting.call = CallPrompt{"endingSoon", "Zoom", 1}; }, false,
         "island:hide-later"},
        {"hold", [](Snapshot &) {}, true, "island:clickable"},
    };
    for (const auto &c : cases) {
        test::AppFixture f;
        f.ctl->publish([&](Snapshot &s) {
            // The reaction runs only when the phase changes, so the state must leave Idle before
            // the switch back can be observed.
            s.phase = Phase::Recording;
            c.set(s);
        });
        f.surfaces.calls.clear();
        f.ctl->island_hold.store(c.hold);
        f.ctl->publish([](Snapshot &s) { s.phase = Phase::Idle; });
        EXPECT_EQ(f.surfaces.calls.back(), c.island) << c.name;
        // The hold serves one switch to Idle and is then cleared, so the next one hides the island
        // again unless something else keeps it.
        EXPECT_FALSE(f.ctl->island_hold.load()) << c.name << ": the hold is used up";
    }
}

TEST(PhaseReaction, IdleClearsTheSignOutConfirmation) {
    test::AppFixture f;
    f.ctl->publish([](Snapshot &s) {
        s.phase = Phase::Recording;
        s.sign_out.confirm = true;
    });
    // The count before the switch is also the index of the first event after it.
    std::size_t before = f.shell.count(kStateEvent);
    f.ctl->publish([](Snapshot &s) { s.phase = Phase::Idle; });
    auto states = f.states();
    ASSERT_EQ(states.size(), before + 2); // the switch to Idle, then the cleared confirmation
    EXPECT_EQ(states[before]["signOut"]["confirm"], true);
    EXPECT_EQ(states[before + 1]["signOut"]["confirm"], false);
}

TEST(Notices, OlderTimerDoesNotClearANewerNotice) {
    test::AppFixture f;
    show_notice(*f.ctl, "Finish the Jam first", std::chrono::seconds(2));
    // Advancing before the timer sleeps on the fake clock would let it start late and miss its
    // moment.
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    f.clock.advance(std::chrono::seconds(1));
    show_notice(*f.ctl, "Finish dictating first", std::chrono::seconds(2));
    // The second timer starts at 1 s and is due at 3 s, while the first is still due at 2 s.
    ASSERT_TRUE(f.clock.wait_for_sleepers(2));
    f.clock.advance(std::chrono::seconds(1)); // the first notice's time is up
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    f.clock.advance(std::chrono::seconds(1)); // and now the second's
    ASSERT_TRUE(f.shell.wait_for_count(kStateEvent, 3));
    f.tasks->wait_idle();
    auto states = f.states();
    // Two notices and one clearing. The first timer woke at 2 s, found a newer notice and
    // published nothing.
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0]["notice"], "Finish the Jam first");
    EXPECT_EQ(states[1]["notice"], "Finish dictating first");
    EXPECT_TRUE(states[2]["notice"].is_null());
}

TEST(Notices, TimerClearsWhileGenerationIsUnchanged) {
    test::AppFixture f;
    auto generation = f.ctl->notice_generation.load();
    show_notice(*f.ctl, "Saved", std::chrono::seconds(3));
    // Each notice raises the generation by one. Its timer clears the notice only if the number is
    // still the same when the time is up.
    EXPECT_EQ(f.ctl->notice_generation.load(), generation + 1);
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    // 2999 ms and 1 ms add up to exactly the 3 seconds asked for, which is enough for the timer to
    // fire.
    f.clock.advance(std::chrono::milliseconds(2999));
    f.clock.advance(std::chrono::milliseconds(1));
    f.tasks->wait_idle();
    EXPECT_FALSE(f.ctl->current_snapshot().notice);
}

TEST(Notices, IslandFollowsNoticesOnlyWhileIdle) {
    {
        test::AppFixture f;
        show_notice(*f.ctl, "Saved", std::chrono::seconds(2));
        EXPECT_EQ(f.surfaces.calls, Calls{"island:show"});
        clear_notice(*f.ctl);
        EXPECT_EQ(f.surfaces.calls, (Calls{"island:show", "island:hide-later"}));
    }
    {
        test::AppFixture f;
        f.ctl->publish([](Snapshot &s) { s.phase = Phase::Recording; });
        // Entering Recording makes surface calls of its own; they are dropped so that only calls
        // caused by the notice would show.
        f.surfaces.calls.clear();
        show_notice(*f.ctl, "Saved", std::chrono::seconds(2));
        clear_notice(*f.ctl);
        EXPECT_TRUE(f.surfaces.calls.empty());
    }
}

TEST(Level, TextForm) {
    // Whole numbers keep a decimal part, and other values use the few digits that identify the
    // float. JSON has no NaN or infinity, so both become null.
    const std::pair<float, std::string> cases[] = {
        {0.5f, "0.5"}, {1.0f, "1.0"}, {0.0f, "0.0"}, {0.1f, "0.1"}, {0.57434916f, "0.57434916"},
        {std::nanf(""), "null"}, {INFINITY, "null"},
    };
    for (const auto &[level, text] : cases) EXPECT_EQ(level_json(level), text);
    test::AppFixture f;
    emit_level(*f.app, 0.25f);
    EXPECT_EQ(f.shell.payloads(kLevelEvent), std::vector<std::string>{"0.25"});
}

TEST(Level, FromRms) {
    EXPECT_FLOAT_EQ(level_from_rms(1.0), 1.0f);
    // Silence has no finite decibel value, yet it must still give 0.
    EXPECT_FLOAT_EQ(level_from_rms(0.0), 0.0f);
    EXPECT_FLOAT_EQ(level_from_rms(std::pow(10.0, -62.0 / 20.0)), 0.0f);
    // 10^(dB/20) turns decibels into an rms value. At -38 dB the level is 0.5 to the power 0.8,
    // about 0.574, so the scale is not linear in decibels.
    EXPECT_NEAR(level_from_rms(std::pow(10.0, -38.0 / 20.0)), std::pow(0.5, 0.8), 1e-6);
}

TEST(Level, MeterEmitsAtMostEvery50ms) {
    LevelMeter meter;
    std::vector<float> loud(480, 1.0f);
    // The first call starts the window at 1000. At 1049 only 49 ms have passed; at 1050 the full
    // 50 ms are reached and a level comes out.
    EXPECT_FALSE(meter.add(loud, 1000));
    EXPECT_FALSE(meter.add(loud, 1049));
    auto level = meter.add(loud, 1050);
    ASSERT_TRUE(level);
    EXPECT_FLOAT_EQ(*level, 1.0f);
    EXPECT_FALSE(meter.add({}, 1060));
    // The window restarted at 1050, so 1060 was too early and 1100 is due. The loud samples were
    // used up by the previous level and do not carry over.
    EXPECT_EQ(meter.add({}, 1100), 0.0f); // a window without samples gives 0
}

} // namespace
} // namespace tolva
