// The Jam window picker's flows on fakes: the refusals of the open flow, the overlay's life and its
// clicks, closing, Escape, and the toggle pressed again.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "base/task_runtime.h"
#include "jam/jam_pick.h"
#include "jam/jam_picker.h"
#include "jam/jam_start.h"
#include "eventually.h"
#include "platform/fakes/fake_accessibility_context.h"
#include "platform/fakes/fake_audio_input.h"
#include "platform/fakes/fake_audio_output.h"
#include "platform/fakes/fake_voice_engine.h"
#include "platform/fakes/fake_picker_overlay.h"
#include "platform/fakes/synthetic_screen_source.h"
#include "recording/microphone.h"
#include "recording/recording.h"
#include "state/settings.h"

namespace tolva {
namespace {

// Given to the picker as the app's own process. The window helper hands out 100 + id, so the ids
// 11 to 13 used here do not collide with it.
constexpr std::int32_t kOwnPid = 777;

// Each window is 400 by 300 at the top of the screen. With x at 0 and 500, the first covers 0 to
// 400 and the second 500 to 900, so x = 450 falls on the desktop between them and x = 600 on the
// second window.
platform::WindowInfo window(std::uint32_t id, std::string app, std::string title, double x) {
    platform::WindowInfo w;
    w.id = id;
    w.frame = {x, 0, 400, 300};
    w.app_name = std::move(app);
    w.title = std::move(title);
    w.pid = 100 + id;
    w.cg_order = id;
    return w;
}

// The picker on a made-up screen. A pick is noted in started instead of starting a Jam, and the
// popover hooks count their calls, so a test can tell what the picker asked for from what it did
// to the UI state.
struct PickerRig : test::AppFixture {
    explicit PickerRig(bool jam_enabled = true, std::vector<platform::WindowInfo> windows = {
                                                    window(11, "Editor", "notes.txt", 0),
                                                    window(12, "Browser", "News", 500),
                                                })
        : AppFixture(test::AppSetup{.accounts_enabled = false}) {
        Settings settings;
        settings.jam_enabled = jam_enabled;
        save_settings(settings, *app);
        platform::SyntheticScreenSource::Options options;
        options.realtime = false;
        options.windows = std::move(windows);
        screen = std::make_shared<platform::SyntheticScreenSource>(options);
        RecordingEnvironment env;
        env.screen = screen;
        install_recording(*app, std::move(env));
        picker = install_jam_picker(*app, JamPickerEnvironment{overlay, kOwnPid, accessibility, nullptr});
        picker->start = [this](const std::shared_ptr<Controller> &, std::uint32_t id) { started.push_back(id); };
        app->hooks.show_popover = [this] { ++popovers; };
        // Hiding the popover also closes the picker, and the open flow itself hides the popover.
        // The picker outlives that because close_jam_picker keeps it while the overlay is up.
        app->hooks.hide_popover = [this] {
            ++popover_hides;
            close_jam_picker(ctl);
        };
    }
    // Runs before the fixture below it is taken down, so no task or thread is left using the
    // controller. The overlay is hidden first: the hover loop would otherwise have no reason to
    // end, and the join would run into its time limit.
    ~PickerRig() {
        hide_picker_overlay(ctl); // ends the hover loop at its next tick
        // Notice timers and the hover loop sleep on the fake clock.
        with_clock_running(
            [&] {
                tasks->wait_idle();
                EXPECT_TRUE(dedicated_threads().join_all(std::chrono::seconds(30)));
            },
            std::chrono::hours(1));
    }
    // Leaving out jam_active also sets it to false, so a call for the phase alone ends a Jam set
    // up earlier.
    void set_phase(Phase phase, bool jam_active = false) {
        ctl->publish([&](Snapshot &s) {
            s.phase = phase;
            s.jam.active = jam_active;
        });
    }
    // What the picker's own clicks and the main thread did, once the tasks they started have run.
    void settle() {
        // The main queue is run twice because a click can start a task and that task can post back
        // to the main thread. Do not use it while a notice is showing: its timer sleeps on the
        // fake clock, and wait_idle would wait for it.
        shell.run_main_queue();
        tasks->wait_idle();
        shell.run_main_queue();
    }
    std::optional<WindowPicker> picker_view() { return ctl->current_snapshot().jam.picker; }

    std::shared_ptr<platform::FakePickerOverlay> overlay = std::make_shared<platform::FakePickerOverlay>();
    std::shared_ptr<platform::FakeAccessibilityContext> accessibility =
        std::make_shared<platform::FakeAccessibilityContext>();
    std::shared_ptr<platform::SyntheticScreenSource> screen;
    std::shared_ptr<JamPicker> picker;
    std::vector<std::uint32_t> started;
    int popovers = 0;
    int popover_hides = 0;
};

// Each row sets the phase straight into the UI state and opens the picker once. A failed recording
// and a link prompt do not stand in the way, and signing out refuses even when idle.
TEST(JamPicker, RefusalsOfTheOpenFlow) {
    struct Case {
        const char *what;
        Phase phase;
        bool jam_active;
        bool signing_out;
        std::optional<bool> supported;
        std::optional<std::string> notice; // none: the picker opens
    } cases[] = {
        {"idle", Phase::Idle, false, false, std::nullopt, std::nullopt},
        {"a failed recording", Phase::Failed, false, false, true, std::nullopt},
        {"a link prompt", Phase::Asking, false, false, std::nullopt, std::nullopt},
        {"signing out", Phase::Idle, false, true, std::nullopt, "Finishing sign out first"},
        {"a recording", Phase::Recording, false, false, std::nullopt, "Finish the recording first"},
        {"a countdown", Phase::Countdown, false, false, std::nullopt, "Finish the recording first"},
        {"dictating", Phase::Dictating, false, false, std::nullopt, "Finish dictating first"},
        {"transcribing", Phase::Transcribing, false, false, std::nullopt, "Finish dictating first"},
        {"a meeting", Phase::MeetingRecording, false, false, std::nullopt, "Finish recording the meeting first"},
        {"a server without Jam", Phase::Idle, false, false, false, "This server does not have Jam"},
    };
    for (const auto &c : cases) {
        PickerRig rig;
        rig.set_phase(c.phase, c.jam_active);
        rig.ctl->publish([&](Snapshot &s) {
            s.sign_out.working = c.signing_out;
            // Unknown and true both let the picker open; just a plain false refuses. The server is
            // therefore not held to lack Jam before it has said so.
            s.jam.supported = c.supported;
        });
        open_jam_picker(rig.ctl);
        // Read without settling: the notice, the picker and the overlay flag are already set when
        // the call returns. The listing of the windows is what comes later.
        const Snapshot s = rig.ctl->current_snapshot();
        EXPECT_EQ(s.notice, c.notice) << c.what;
        EXPECT_EQ(s.jam.picker.has_value(), !c.notice.has_value()) << c.what;
        // The flag has to agree with the picker. Left set after a refusal, it would make the next
        // press of the toggle act on an overlay that is not there.
        EXPECT_EQ(rig.picker->overlay_up.load(), !c.notice.has_value()) << c.what;
    }
}

TEST(JamPicker, SilentWhenSwitchedOffOrAJamRuns) {
    {
        PickerRig rig(false);
        open_jam_picker(rig.ctl);
        const Snapshot s = rig.ctl->current_snapshot();
        EXPECT_FALSE(s.notice.has_value());
        EXPECT_FALSE(s.jam.picker.has_value());
    }
    {
        PickerRig rig;
        // The same phase gives "Finish the recording first" in the refusals above. The running Jam
        // is the one difference, and it turns the refusal into silence.
        rig.set_phase(Phase::Recording, true);
        open_jam_picker(rig.ctl);
        const Snapshot s = rig.ctl->current_snapshot();
        EXPECT_FALSE(s.notice.has_value());
        EXPECT_FALSE(s.jam.picker.has_value());
    }
}

TEST(JamPicker, OpensWithTheCandidatesAndTheOverlay) {
    // Two windows with a twist: the second's title is its app name in small letters, and the third
    // belongs to the app itself.
    PickerRig rig(true, {window(11, "Editor", "notes.txt", 0), window(12, "Browser", "browser", 500),
                         [] {
                             auto own = window(13, "Tolva", "Island", 900);
                             own.pid = kOwnPid;
                             return own;
                         }()});
    open_jam_picker(rig.ctl);
    rig.settle();
    const auto view = rig.picker_view();
    ASSERT_TRUE(view.has_value());
    EXPECT_FALSE(view->loading);
    // The title "browser" says no more than the app name "Browser", so it is emptied, case aside.
    // Window 13 has the app's own pid and is left out.
    EXPECT_EQ(view->windows, (std::vector<PickerWindow>{{11, "Editor", "notes.txt"}, {12, "Browser", ""}}));
    EXPECT_FALSE(view->error.has_value());
    EXPECT_TRUE(rig.overlay->is_up());
    EXPECT_TRUE(rig.picker->picker_open.load());
    // Escape is taken over while the picker is open, and the last call on the surfaces shows it.
    // It has to be given back when the picker goes.
    EXPECT_EQ(rig.surfaces.calls.back(), "escape:on");
    EXPECT_EQ(rig.popover_hides, 1) << "the popover goes before the overlay comes";
    EXPECT_TRUE(rig.ctl->listed_window(12).has_value());
}

TEST(JamPicker, ListingErrorOrNoWindowShowsThePopover) {
    // With no window there is nothing to click on an overlay, so it does not come up. The picker
    // stays open with an empty list and the popover is shown to tell the user.
    PickerRig rig(true, {});
    open_jam_picker(rig.ctl);
    rig.settle();
    ASSERT_TRUE(rig.picker_view().has_value());
    EXPECT_TRUE(rig.picker_view()->windows.empty());
    EXPECT_FALSE(rig.overlay->is_up());
    EXPECT_EQ(rig.popovers, 1);
}

// The points follow the rig's two windows: 600 lies in the second one, 450 in the gap between
// them. The overlay goes in all three cases; what differs is whether the picker stays and who is
// told.
TEST(JamPicker, ClicksOnTheOverlay) {
    struct Case {
        const char *what;
        platform::OverlayClick click;
        std::vector<std::uint32_t> started;
        bool picker_kept;
        int popovers;
    } cases[] = {
        {"a window", platform::OverlayPoint{600, 100}, {12}, true, 0},
        {"the desktop", platform::OverlayPoint{450, 100}, {}, false, 0},
        {"the list button", platform::OverlayListButton{}, {}, true, 1},
    };
    for (const auto &c : cases) {
        PickerRig rig;
        open_jam_picker(rig.ctl);
        rig.settle();
        ASSERT_TRUE(rig.overlay->is_up()) << c.what;
        rig.overlay->click(c.click);
        rig.settle();
        EXPECT_EQ(rig.started, c.started) << c.what;
        EXPECT_EQ(rig.picker_view().has_value(), c.picker_kept) << c.what;
        EXPECT_EQ(rig.popovers, c.popovers) << c.what;
        EXPECT_FALSE(rig.overlay->is_up()) << c.what;
        EXPECT_FALSE(rig.picker->picker_open.load()) << c.what;
    }
}

TEST(JamPicker, AStaleClickIsIgnored) {
    PickerRig rig;
    open_jam_picker(rig.ctl);
    rig.settle();
    // The generation names one showing of the overlay. A pick carries the generation it was made
    // under, which lets a late one be told from a click on the overlay now up.
    const std::uint64_t opened = rig.picker->generation.load();
    hide_picker_overlay(rig.ctl);
    rig.overlay->click(platform::OverlayPoint{600, 100}); // the old overlay's handler, after the hide
    // The same pick a second time, past the overlay and straight into the handler, so the refusal
    // cannot rest on the fake overlay alone. Window 12 is still listed, so it is the old
    // generation that stops it.
    handle_pick(rig.ctl, opened, PickResult{PickKind::Window, 12});
    rig.settle();
    EXPECT_TRUE(rig.started.empty());
    EXPECT_TRUE(rig.picker_view().has_value()) << "a hidden overlay's click leaves the picker alone";
}

TEST(JamPicker, CloseWhileTheOverlayIsUpThenEscape) {
    PickerRig rig;
    open_jam_picker(rig.ctl);
    rig.settle();
    // This is what the hide hook calls. If it removed the picker while the overlay is up, opening
    // would undo itself when it hides the popover.
    close_jam_picker(rig.ctl);
    EXPECT_TRUE(rig.picker_view().has_value()) << "closing (the popover hiding) keeps the picker";
    EXPECT_TRUE(rig.overlay->is_up());
    // Escape ends everything the open flow set up: the picker, the overlay, the listing and the
    // hold on the Escape key.
    escape_closes_jam_picker(rig.ctl);
    rig.settle();
    EXPECT_FALSE(rig.picker_view().has_value());
    EXPECT_FALSE(rig.overlay->is_up());
    EXPECT_FALSE(rig.ctl->listed_window(11).has_value()) << "the listing goes with the picker";
    EXPECT_EQ(rig.surfaces.calls.back(), "escape:off");
}

TEST(JamPicker, PressedAgainWhileOpen) {
    PickerRig rig;
    open_jam_picker(rig.ctl);
    rig.settle();
    // What a second press does depends on the overlay. Up, it closes the picker; gone after the
    // list button, with the list in the popover, it shows the popover again and keeps the picker.
    toggle_jam(rig.ctl); // with the overlay up: closes the picker
    rig.settle();
    EXPECT_FALSE(rig.picker_view().has_value());
    EXPECT_FALSE(rig.overlay->is_up());

    open_jam_picker(rig.ctl);
    rig.settle();
    rig.overlay->click(platform::OverlayListButton{});
    rig.settle();
    ASSERT_EQ(rig.popovers, 1);
    toggle_jam(rig.ctl); // the list is shown in the popover: it is shown again
    rig.settle();
    EXPECT_EQ(rig.popovers, 2);
    EXPECT_TRUE(rig.picker_view().has_value());
}

TEST(JamStart, AServerWithoutJamIsRememberedForADayAndThisOrigin) {
    PickerRig rig;
    // The state of a Jam that has claimed its window and is waiting for the server when the answer
    // comes.
    rig.ctl->publish([](Snapshot &s) {
        s.phase = Phase::Starting;
        s.jam.active = true;
        s.jam.window = "Editor: notes.txt";
    });
    jam_unsupported(rig.ctl);
    Snapshot s = rig.ctl->current_snapshot();
    // A server without Jam is not a failed recording, so the phase goes back to Idle and not to
    // Failed. The claim is undone with it: no active Jam and no window.
    EXPECT_EQ(s.phase, Phase::Idle);
    EXPECT_FALSE(s.jam.active);
    EXPECT_FALSE(s.jam.window.has_value());
    EXPECT_EQ(s.jam.supported, std::optional<bool>(false));
    EXPECT_EQ(s.jam.status, std::optional<std::string>("This server does not have Jam"));
    EXPECT_EQ(s.notice, std::optional<std::string>("This server does not have Jam"));
    // The answer is also written to the settings, with the server it came from and the time. Both
    // are needed later: another server or an answer a day old must not refuse.
    const auto stored = settings_deserialize(*rig.app).jam_capability;
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->server, s.server);
    EXPECT_FALSE(stored->supported);
    EXPECT_EQ(stored->at_ms, rig.clock.now_unix_ms());

    struct Case {
        const char *what;
        std::chrono::hours later;
        std::string server;
        bool refused;
    } cases[] = {
        {"the same origin a moment later", std::chrono::hours(0), s.server, true},
        {"the same origin a little less than a day later", std::chrono::hours(23), s.server, true},
        {"another origin", std::chrono::hours(0), "https://other.test", false},
        {"the same origin a day later", std::chrono::hours(24), s.server, false},
    };
    // Each row counts from the moment of the refusal, not from the row before, so the clock is
    // also set back: 0, 23, 0 and 24 hours. The limit lies at the full day: 23 hours still refuse,
    // 24 do not.
    const std::uint64_t refused_at = rig.clock.now_unix_ms();
    for (const auto &c : cases) {
        rig.clock.set_unix_ms(refused_at + static_cast<std::uint64_t>(std::chrono::milliseconds(c.later).count()));
        // The notice and the status of the refusal before are cleared, or a row that opens the
        // picker would still show them and look refused.
        rig.ctl->publish([&](Snapshot &st) {
            st.server = c.server;
            st.notice.reset();
            st.jam.status.reset();
        });
        // Works out supported again from the stored answer for the server and time now set.
        // Without it the false left by the refusal would stay, and the last two rows would be
        // refused as well.
        apply_jam_settings(*rig.ctl);
        open_jam_picker(rig.ctl);
        const Snapshot after = rig.ctl->current_snapshot();
        EXPECT_EQ(after.notice.has_value(), c.refused) << c.what;
        EXPECT_EQ(after.jam.picker.has_value(), !c.refused) << c.what;
        // Rows that opened the picker must not leave it to the next one, where its absence is part
        // of the check.
        escape_closes_jam_picker(rig.ctl);
        close_jam_picker(rig.ctl);
    }
}

// The first hint comes at 0 s and is timed to 3 s, the second at 2 s and to 5 s. Their texts are
// equal, so the timer cannot tell by the text whether the hint showing is its own.
TEST(JamStart, TwoHintsInARow) {
    PickerRig rig;
    show_jam_hint(rig.ctl, "Could not attach context");
    ASSERT_TRUE(rig.clock.wait_for_pending(kJamHintShown));
    rig.clock.advance(std::chrono::seconds(2));
    show_jam_hint(rig.ctl, "Could not attach context"); // the same text again, 2 s later
    ASSERT_TRUE(rig.clock.wait_for_sleepers(2));
    // Counted once both hints are out. The first timer must add nothing and the second one
    // publish, the clearing at 5 s.
    const std::size_t published = rig.states().size();
    rig.clock.advance(std::chrono::seconds(1)); // the first hint's time is up
    EXPECT_TRUE(test::eventually([&] { return rig.clock.sleepers() == 1; }));
    EXPECT_EQ(rig.ctl->current_snapshot().jam.chip, std::optional<std::string>("Could not attach context"));
    rig.clock.advance(std::chrono::seconds(2)); // the second one's
    EXPECT_TRUE(test::eventually([&] { return !rig.ctl->current_snapshot().jam.chip.has_value(); }));
    rig.tasks->wait_idle();
    EXPECT_EQ(rig.states().size(), published + 1) << "only the newest hint's timer publishes";
}

// A start on the picker's listing: the voice engine and the speakers are fakes, and the recording's
// create-and-start flow records what it was given and answers as the test says.
struct StartRig : PickerRig {
    // The microphone gives 48,000 samples a second on one channel. Both ways to sound are ready,
    // so a test picks one by making the engine fail or work before it starts the Jam.
    StartRig() {
        microphone->devices = {{"mic1", std::string("Desk Mic")}};
        microphone->default_id = "mic1";
        microphone->configs["mic1"] = platform::InputConfig{48000, 1, platform::SampleFormat::F32};
        install_microphone(*app, microphone);
        JamStartEnvironment env;
        env.make_engine = platform::fake_voice_engines(engine);
        env.output = output;
        // Keeps a copy of the launch, and with it the launch's audio, so a test can look at it
        // after jam_start has returned. No answer means the recording started; a text is the error
        // it failed with.
        env.create_and_start = [this](const std::shared_ptr<Controller> &, JamLaunch launch) {
            std::lock_guard lock(launches_lock);
            launches.push_back(launch);
            return create_answer;
        };
        install_jam_start(*app, std::move(env));
    }
    // Runs before the picker rig's destructor, which joins the threads. The audio of the launches
    // and the microphone's reader have to be stopped by then, or that join would wait for them.
    ~StartRig() {
        std::lock_guard lock(launches_lock);
        for (auto &launch : launches) stop_jam_audio(launch);
        ctl->swap_microphone(std::nullopt); // its reader thread ends with it
    }
    // The picker opened and listed, as a pick finds it.
    void open_picker() {
        // The ASSERT at the end leaves this helper and not the test, so a test goes on after a
        // picker that did not open.
        open_jam_picker(ctl);
        settle();
        ASSERT_TRUE(picker_view().has_value());
    }
    std::vector<JamLaunch> taken() {
        std::lock_guard lock(launches_lock);
        return launches;
    }
    // The callback gets null when no stream is held, and open keeps its false if the callback is
    // not run at all.
    bool microphone_open() {
        bool open = false;
        ctl->with_microphone([&](MicStream *stream) { open = stream != nullptr; });
        return open;
    }

    std::shared_ptr<platform::FakeAudioInput> microphone = std::make_shared<platform::FakeAudioInput>();
    std::shared_ptr<platform::FakeVoiceEngineState> engine = std::make_shared<platform::FakeVoiceEngineState>();
    std::shared_ptr<platform::FakeAudioOutput> output = std::make_shared<platform::FakeAudioOutput>();
    std::optional<std::string> create_answer;
    std::mutex launches_lock;
    std::vector<JamLaunch> launches;
};

// The same refusals as when opening, now at the start itself: the phase can change between the
// two, while the user is choosing a window.
TEST(JamStart, RefusalsAndTheClaim) {
    struct Case {
        const char *what;
        Phase phase;
        bool jam_active;
        bool signing_out;
        std::optional<std::string> notice;
        bool starts;
    } cases[] = {
        {"idle", Phase::Idle, false, false, std::nullopt, true},
        {"after a failure", Phase::Failed, false, false, std::nullopt, true},
        {"signing out", Phase::Idle, false, true, "Finishing sign out first", false},
        {"a recording", Phase::Recording, false, false, "Finish the recording first", false},
        {"dictating", Phase::Dictating, false, false, "Finish dictating first", false},
        {"a meeting", Phase::MeetingStarting, false, false, "Finish recording the meeting first", false},
        {"a Jam running", Phase::Recording, true, false, std::nullopt, false},
    };
    for (const auto &c : cases) {
        StartRig rig;
        // Opened while still idle, because the open flow would refuse most of these phases itself.
        // The phase changes afterwards, and the start has to notice.
        rig.open_picker();
        rig.set_phase(c.phase, c.jam_active);
        rig.ctl->publish([&](Snapshot &s) { s.sign_out.working = c.signing_out; });
        jam_start(rig.ctl, 11);
        // The overlay is taken down on the main thread, so its queue has to run. Settling would
        // not return in the refused rows, where the notice's timer sleeps on the fake clock.
        rig.shell.run_main_queue();
        const Snapshot s = rig.ctl->current_snapshot();
        EXPECT_EQ(s.notice, c.notice) << c.what;
        EXPECT_EQ(rig.taken().size(), c.starts ? 1u : 0u) << c.what;
        EXPECT_FALSE(rig.overlay->is_up()) << c.what << ": the overlay goes first";
        if (!c.starts) {
            // A refused start must leave the other activity as it was. Setting Starting first and
            // checking later would break the recording that is running.
            EXPECT_EQ(s.phase, c.phase) << c.what;
            continue;
        }
        EXPECT_EQ(s.phase, Phase::Starting) << c.what;
        EXPECT_TRUE(s.jam.active) << c.what;
        EXPECT_EQ(s.jam.window, std::optional<std::string>("Editor: notes.txt")) << c.what;
        EXPECT_FALSE(s.jam.picker.has_value()) << c.what;
        EXPECT_FALSE(s.error.has_value()) << c.what;
        EXPECT_FALSE(rig.ctl->listed_window(12).has_value()) << c.what << ": the listing is emptied";
    }
}

TEST(JamStart, ALinkPromptGivesWayAndItsRequestIsCleared) {
    StartRig rig;
    rig.ctl->publish([](Snapshot &s) {
        s.phase = Phase::Asking;
        // The picker opens over a link prompt and leaves it in place. The start is what takes the
        // phase over, and the request must go with it, or a prompt that can no longer be answered
        // would remain.
        s.request = PendingRequest{"req-1", "Alice"};
    });
    rig.open_picker();
    jam_start(rig.ctl, 12);
    const Snapshot s = rig.ctl->current_snapshot();
    EXPECT_EQ(s.phase, Phase::Starting);
    EXPECT_FALSE(s.request.has_value());
    ASSERT_EQ(rig.taken().size(), 1u);
    EXPECT_EQ(rig.taken()[0].window.label, "Browser: News");
    EXPECT_EQ(rig.taken()[0].window.window_id, 12u);
}

TEST(JamStart, AWindowNoLongerListedOrAPickerClosedStartsNothing) {
    {
        StartRig rig;
        rig.open_picker();
        // 99 is in no listing, like a window closed since the picker was filled. The user is told
        // in the status, the picker closes and the phase is not touched.
        jam_start(rig.ctl, 99);
        const Snapshot s = rig.ctl->current_snapshot();
        EXPECT_FALSE(s.jam.picker.has_value());
        EXPECT_EQ(s.jam.status, std::optional<std::string>("That window is not available any more."));
        EXPECT_EQ(s.phase, Phase::Idle);
        EXPECT_TRUE(rig.taken().empty());
    }
    {
        // Listed, but the picker was closed while the windows were read: no claim, no word.
        StartRig rig;
        rig.open_picker();
        // Removes the picker and nothing else. The listing still has window 11, so the lookup
        // succeeds and it is the claim that has to notice the missing picker.
        rig.ctl->publish([](Snapshot &s) { s.jam.picker.reset(); });
        jam_start(rig.ctl, 11);
        const Snapshot s = rig.ctl->current_snapshot();
        EXPECT_EQ(s.phase, Phase::Idle);
        EXPECT_FALSE(s.jam.active);
        EXPECT_FALSE(s.jam.status.has_value());
        EXPECT_FALSE(s.notice.has_value());
        EXPECT_TRUE(rig.taken().empty());
        std::lock_guard lock(rig.engine->lock);
        EXPECT_TRUE(rig.engine->calls.empty()) << "no audio for a start that did not claim";
    }
}

// A launch carries either the engine's audio or the playback for the plain speakers, not both. An
// engine that opens but turns out not to process the voice counts as failed, and the start falls
// back to the microphone and speakers.
TEST(JamStart, TheEngineOrThePlainMicrophoneWithTheSpeakers) {
    struct Case {
        const char *what;
        std::function<void(platform::FakeVoiceEngineState &)> setup;
        bool engine_used;
    } cases[] = {
        {"echo cancelling", [](auto &) {}, true},
        {"the engine fails", [](auto &s) { s.make_error = "Connection refused"; }, false},
        {"voice processing off once started", [](auto &s) { s.enabled_after_start = false; }, false},
    };
    for (const auto &c : cases) {
        StartRig rig;
        c.setup(*rig.engine);
        rig.open_picker();
        jam_start(rig.ctl, 11);
        const auto launches = rig.taken();
        ASSERT_EQ(launches.size(), 1u) << c.what;
        const JamLaunch &launch = launches[0];
        ASSERT_NE(launch.frame_sink, nullptr) << c.what;
        EXPECT_EQ(launch.audio != nullptr, c.engine_used) << c.what;
        EXPECT_EQ(launch.playback != nullptr, !c.engine_used) << c.what;
        EXPECT_EQ(rig.microphone_open(), !c.engine_used) << c.what;
        // With the engine in use no speaker stream is built at all, so the voice does not come out
        // twice.
        EXPECT_EQ(rig.output->streams_built.load(), c.engine_used ? 0 : 1) << c.what;
        if (launch.playback) {
            // 48,000 * 30 = 1,440,000 samples, thirty seconds at 48,000 a second. A long answer
            // can arrive faster than it is played, and what goes over the capacity is dropped.
            EXPECT_EQ(launch.playback->queue->capacity, 48000u * 30) << c.what;
        }
        if (launch.audio) {
            EXPECT_FALSE(launch.audio->stopped()) << c.what;
        }
        EXPECT_EQ(rig.ctl->current_snapshot().phase, Phase::Starting) << c.what;
    }
}

TEST(JamStart, FailuresEndInFailedWithTheMicrophoneReleased) {
    struct Case {
        const char *what;
        std::function<void(StartRig &)> setup;
        // An empty text means that some error must be set but its wording is not checked.
        std::string error;
        bool reached_create;
    } cases[] = {
        {"no speakers and no voice processing",
         [](StartRig &r) {
             // The engine is turned down first, which makes the start fall back to the plain
             // speakers, and those are missing too. One of the two alone would not end in a
             // failure.
             r.engine->enabled_reads_back = false;
             r.output->device.reset();
         },
         "No speakers are connected.", false},
        {"no microphone", [](StartRig &r) {
             r.engine->make_error = "Connection refused";
             r.microphone->default_id.reset();
             r.microphone->devices.clear();
         },
         "", false},
        {"the create call failed", [](StartRig &r) { r.create_answer = "The server is busy."; }, "The server is busy.",
         true},
    };
    for (const auto &c : cases) {
        StartRig rig;
        c.setup(rig);
        rig.open_picker();
        jam_start(rig.ctl, 11);
        const Snapshot s = rig.ctl->current_snapshot();
        EXPECT_EQ(s.phase, Phase::Failed) << c.what;
        ASSERT_TRUE(s.error.has_value()) << c.what;
        if (!c.error.empty()) {
            EXPECT_EQ(*s.error, c.error) << c.what;
        }
        EXPECT_FALSE(s.jam.active) << c.what;
        EXPECT_FALSE(rig.microphone_open()) << c.what;
        // The controller and the device are asked separately: a stream opened and never handed to
        // the controller would show up here and not in the line before.
        EXPECT_EQ(rig.microphone->open_streams(), 0) << c.what;
        const auto launches = rig.taken();
        EXPECT_EQ(launches.size(), c.reached_create ? 1u : 0u) << c.what;
        // Just the failed create call has a launch to look at. Its audio was already running when
        // the server refused, so the start has to stop it again.
        for (const auto &launch : launches) {
            if (launch.audio) {
                EXPECT_TRUE(launch.audio->stopped()) << c.what << ": the engine is stopped";
            }
        }
    }
}

// The hover loop of one overlay, ticked by the test: the overlay state as the open flow leaves it.
struct HoverRig : PickerRig {
    // Sets up what an open overlay leaves behind, the listing, a new generation and the flag, but
    // starts no loop in the background. The test ticks its own HoverLoop, so each step happens
    // when the test wants it.
    HoverRig() {
        auto listed = list_shareable_windows(*screen);
        EXPECT_TRUE(listed.has_value());
        ctl->set_jam_listing(*listed);
        generation = ++picker->generation;
        picker->overlay_up.store(true);
        loop.emplace(ctl, std::vector<std::uint32_t>{11, 12}, generation);
    }
    // What the overlay was last asked to show, after one tick.
    std::optional<platform::OverlayHover> tick_at(double x, double y) {
        // Gives the last thing drawn, which may come from an earlier tick when this one drew
        // nothing. An empty result means either that nothing was drawn yet or that the last
        // drawing was for no window.
        screen->move_pointer({x, y});
        EXPECT_TRUE(loop->tick());
        shell.run_main_queue();
        const auto log = overlay->hover_log();
        return log.empty() ? std::nullopt : log.back();
    }
    std::uint64_t generation = 0;
    std::optional<HoverLoop> loop;
};

TEST(JamPickerHover, WithoutTheAccessibilityBusEveryWindowIsScreenOnly) {
    HoverRig rig;
    // Without the bus there is no text to read, so the preview says at once that it is the screen
    // only and how to get more. Nothing is stored for the window.
    rig.accessibility->registry = false;
    const auto hover = rig.tick_at(100, 100);
    ASSERT_TRUE(hover.has_value());
    EXPECT_EQ(hover->window_id, 11u);
    EXPECT_EQ(hover->label, "Editor: notes.txt");
    EXPECT_EQ(hover->preview, "Screen only \u00b7 Turn on the accessibility bus for more");
    EXPECT_EQ(hover->bounds.width, 400);
    EXPECT_FALSE(rig.picker->hover_reading.load()) << "no reader starts";
    EXPECT_FALSE(rig.picker->cached_preview(11).has_value());
}

TEST(JamPickerHover, ReadsOnceThenShowsTheResultAndRedrawsOnlyOnChange) {
    HoverRig rig;
    // The first tick draws the waiting text and starts the reader. When the reader has stored its
    // result, the next tick over the same window finds it and draws again.
    EXPECT_EQ(rig.tick_at(100, 100)->preview, "Screen \u00b7 reading text\u2026");
    rig.tasks->wait_idle(); // the reader (without readers of text: screen only)
    EXPECT_FALSE(rig.picker->hover_reading.load());
    EXPECT_EQ(rig.tick_at(100, 100)->preview, "Screen only");
    const std::size_t drawn = rig.overlay->hover_log().size();
    // The pointer moved but window and preview are the same, so the log must not grow. Only a
    // change is worth a trip to the main thread.
    rig.tick_at(120, 110); // the same window: nothing to redraw
    EXPECT_EQ(rig.overlay->hover_log().size(), drawn);
    EXPECT_EQ(rig.tick_at(450, 100), std::nullopt) << "the desktop between the windows";
}

TEST(JamPickerHover, ASecondWindowDuringARead) {
    HoverRig rig;
    // One flag covers the whole overlay, so one read runs at a time. It is set by hand here to
    // keep the first read going for as long as the test needs.
    rig.picker->hover_reading.store(true); // the first window's read still runs
    rig.picker->cache_preview(11, jam::HoverReading{});
    const auto second = rig.tick_at(600, 100);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->window_id, 12u);
    // The second window shows the waiting text although nobody reads it yet. Its read begins on a
    // later tick, once the flag is free.
    EXPECT_EQ(second->preview, "Screen \u00b7 reading text\u2026");
    EXPECT_FALSE(rig.picker->cached_preview(12).has_value()) << "no second reader";
    // The first read ends; the next tick over the second window starts its reader.
    rig.picker->hover_reading.store(false);
    rig.tick_at(600, 100);
    rig.tasks->wait_idle();
    EXPECT_TRUE(rig.picker->cached_preview(12).has_value());
}

TEST(JamPickerHover, AReadEndingAfterTheOverlayWentStoresNothing) {
    HoverRig rig;
    // Set as it is while a reader is at work. The reader has to clear it even when its result is
    // thrown away, or no window of the next overlay would be read.
    rig.picker->hover_reading.store(true);
    hide_picker_overlay(rig.ctl);
    // Hiding the overlay keeps the listing, so window 11 can still be looked up. The reader gets
    // the generation from before the hide, and by that it knows its result is no longer wanted.
    read_hover_preview(rig.ctl, jam::make_jam_window(*rig.ctl->listed_window(11)), rig.generation);
    EXPECT_FALSE(rig.picker->cached_preview(11).has_value());
    EXPECT_FALSE(rig.picker->hover_reading.load());
    EXPECT_FALSE(rig.loop->tick()) << "the loop ends with its overlay";
}

} // namespace
} // namespace tolva
