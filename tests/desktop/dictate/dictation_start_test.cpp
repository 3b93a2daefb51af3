// The dictation key loop and the start of a session on fakes: hold and toggle, refusals, the claim
// of the phase, the session slot, cancel and end, the start step's detector, stream and microphone,
// and the dictation key taken as a shortcut or watched.
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <fstream>
#include <thread>

#include "app_fixture.h"
#include "eventually.h"
#include "captured_log.h"
#include "dictation_test_support.h"
#include "platform/fakes/fake_global_shortcuts.h"
#include "platform/fakes/fake_key_watcher.h"
#include "audio/sounds.h"
#include "state/publication.h"
#include "dictation/dictator.h"
#include "speech/models.h"
#include "windows/hotkey.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LoudFrames;
using Key = DictationKeyEvent;
using SlotState = DictationSlot::State;

using test::eventually;

// Drives the start of dictation with fakes and checks what it leaves behind: the phase, the
// session slot, the sink on the microphone, the notice and the log. The fixture replaces the
// detector loader, the microphone and the session body, so a start just records its
// DictationStart, and a test that needs a stream calls start_listening itself. Key events go
// straight into handle_dictation_key, or through the fake shortcuts and key watcher, in which case
// the key loop delivers them later. Session bodies run on tasks, so tests wait for them with
// eventually and read them under sessions_lock.
struct CountingDetectors final : VoiceDetectorSource {
    std::expected<std::unique_ptr<VoiceDetector>, std::string> new_detector() override {
        ++made;
        return std::make_unique<LoudFrames>();
    }
    // Atomic because two starts on different threads may ask the same source for a detector, as
    // the racing test does.
    std::atomic<int> made{0};
};

// The app, its hooks and the fakes live as long as one test, and the hooks capture this fixture.
// Errors and counters are therefore plain members that a test changes between calls.
struct DictationFixture : ::testing::Test, test::AppFixture {
    DictationFixture() : AppFixture(test::AppSetup{.record_surfaces = false}) {
        fs::create_directories(data_dir());
        // Settings, shortcuts and watcher are in place before prepare_dictation builds the
        // Dictator at the end of this constructor.
        write_settings(R"({"onboarded":true,"dictate_key":"option-space"})");
        install_hotkeys(*app, shortcuts);
        app->manage(std::static_pointer_cast<platform::KeyWatcher>(watcher));
        app->hooks.show_popover = [this] { ++popovers; };
        // mic_error is read on each call, so a test can switch between failure and success midway.
        // The stream that is handed out records nothing; samples reach the pipeline when a test
        // pushes them into the sink.
        app->hooks.open_selected_microphone = [this](Controller &) -> std::expected<MicStream, std::string> {
            if (mic_error) return std::unexpected(*mic_error);
            MicStream mic;
            mic.sample_rate = 48000;
            return mic;
        };
        DictationParts parts;
        // The count goes up before the error check, so loads counts attempts and not successes.
        parts.load_voice_detector = [this](const fs::path &) -> std::expected<std::shared_ptr<VoiceDetectorSource>, std::string> {
            ++loads;
            if (load_error) return std::unexpected(*load_error);
            return detectors;
        };
        // Keeps the start with its stop and cancel receivers and returns without ending the
        // session. The slot stays as the key events left it until the test cancels or ends it.
        parts.run_session = [this](std::shared_ptr<Dictator>, DictationStart start) {
            std::lock_guard lock(sessions_lock);
            sessions.push_back(std::move(start));
            ++bodies_run;
        };
        dictator = prepare_dictation(*app, ctl, std::nullopt, std::move(parts));
        // The folder path is built from dictator->models_dir, so this has to follow
        // prepare_dictation.
        install_model();
    }
    // The key loop ends with the Dictator, which the app holds: the app goes first.
    ~DictationFixture() override {
        // A body still queued would write into this fixture after it is gone.
        EXPECT_TRUE(eventually([&] { return bodies_run.load() == dictator->session_counter.load(); }));
        // The fixture's own reference goes first, so that resetting the app can let go of the
        // Dictator while the members its hooks and loader use still exist.
        dictator.reset();
        app.reset();
    }

    void write_settings(const std::string &json) { std::ofstream(data_dir() / "settings.json") << json; }
    // An empty folder is enough for a key press to count the model as present; no model file is
    // read in these tests.
    void install_model() {
        fs::create_directories(model_folder(dictator->models_dir, selected_model_spec(dictator->speech)));
    }
    // Writes the Jam flag each time, so a call without the second argument also clears a Jam set
    // by an earlier case.
    void set_phase(Phase phase, bool jam_active = false) {
        ctl->publish([&](Snapshot &s) {
            s.phase = phase;
            s.jam.active = jam_active;
        });
    }
    // Just the first option varies between cases; the other two are held fixed.
    void set_toggle(bool toggle) { dictator->set_options(toggle, true, false); }
    std::size_t session_count() {
        std::lock_guard lock(sessions_lock);
        return sessions.size();
    }
    // What the newest session's stop signal carried: none while it has not been used.
    std::optional<bool> stop_signal() {
        std::lock_guard lock(sessions_lock);
        bool value = false;
        // No session and an unused signal both answer none. A value of false is an ordinary stop
        // and true is a cancel, so the tests can tell how a session was told to finish.
        if (sessions.empty() || sessions.back().stop.try_recv(value) != Receiver<bool>::Status::Item) return std::nullopt;
        return value;
    }
    // Takes session_lock because the key loop may be changing the slot on another thread.
    SlotState slot_state() {
        std::lock_guard lock(dictator->session_lock);
        return dictator->slot.state;
    }
    // Ends whatever the previous case left and forgets its sessions.
    void reset_sessions() {
        // Cancelling frees the slot, and the phase is then forced to Idle for cases that set a
        // phase with no session behind it. The session counter is not reset, so ids go on rising
        // from case to case. A body still queued here would add its session after the clear, which
        // is why cases that count sessions wait for theirs first.
        cancel_dictation(*dictator);
        set_phase(Phase::Idle);
        std::lock_guard lock(sessions_lock);
        sessions.clear();
    }
    bool has_sink() { return test::has_dictation_sink(*ctl); }

    // Shared with the app, so a test can press keys and set faults on the same objects that the
    // program uses.
    std::shared_ptr<platform::FakeGlobalShortcuts> shortcuts = std::make_shared<platform::FakeGlobalShortcuts>();
    std::shared_ptr<platform::FakeKeyWatcher> watcher = std::make_shared<platform::FakeKeyWatcher>();
    std::shared_ptr<CountingDetectors> detectors = std::make_shared<CountingDetectors>();
    // Empty means the load or the microphone succeeds; a text makes it fail with that text.
    std::optional<std::string> load_error, mic_error;
    std::atomic<int> loads{0}, popovers{0};
    // Guards sessions, which tasks append to while the test thread reads.
    std::mutex sessions_lock;
    std::vector<DictationStart> sessions;
    // Compared with session_counter in the destructor: each number given out must have had its
    // body run. It is raised after the push, so a matching count means the writes to sessions are
    // done.
    std::atomic<std::uint64_t> bodies_run{0};
    std::shared_ptr<Dictator> dictator;
};

// Follows each list of events to its final state. With toggle on, three presses give one session:
// the first starts it, the second sends false and moves the slot to Stopping, and the third finds
// the slot still occupied and starts nothing.
TEST_F(DictationFixture, HoldAndToggleDecideFromTheEventsInOrder) {
    struct Case {
        const char *name;
        bool toggle;
        std::vector<Key> events;
        // The expected number of sessions after all the events; the phase check derives from it
        // too, with zero meaning Idle.
        std::size_t sessions;
        SlotState slot;
        // false means the stop was sent; none means it was not, either because the session still
        // listens or because there is none.
        std::optional<bool> stop;
    };
    const std::vector<Case> cases{
        {"hold: press and release", false, {Key::Pressed, Key::Released}, 1, SlotState::Stopping, false},
        {"hold: a release alone", false, {Key::Released}, 0, SlotState::Empty, std::nullopt},
        {"hold: a second press while held", false, {Key::Pressed, Key::Pressed}, 1, SlotState::Listening, std::nullopt},
        {"hold: start then stop", false, {Key::Start, Key::Stop}, 1, SlotState::Stopping, false},
        {"hold: start while running", false, {Key::Pressed, Key::Start}, 1, SlotState::Listening, std::nullopt},
        {"hold: stop with none", false, {Key::Stop}, 0, SlotState::Empty, std::nullopt},
        {"toggle: press, release, press", true, {Key::Pressed, Key::Released, Key::Pressed}, 1, SlotState::Stopping, false},
        {"toggle: releases do nothing", true, {Key::Released, Key::Pressed, Key::Released}, 1, SlotState::Listening, std::nullopt},
        {"toggle: start then stop", true, {Key::Start, Key::Stop}, 1, SlotState::Stopping, false},
        {"toggle: start while running", true, {Key::Pressed, Key::Start}, 1, SlotState::Listening, std::nullopt},
        {"toggle: stop with none", true, {Key::Stop}, 0, SlotState::Empty, std::nullopt},
        {"toggle: a press after the stop waits for the end", true, {Key::Pressed, Key::Pressed, Key::Pressed}, 1,
         SlotState::Stopping, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_sessions();
        set_toggle(c.toggle);
        // Called directly and not through the key loop, so the slot and the phase are settled when
        // the last call returns. Just the session body has to be waited for.
        for (Key event : c.events) handle_dictation_key(*dictator, event);
        // When zero sessions are expected this passes at the first look, so the slot and phase
        // checks below are what prove that nothing started.
        EXPECT_TRUE(eventually([&] { return session_count() == c.sessions; }));
        EXPECT_EQ(slot_state(), c.slot);
        // Stopping still counts as Dictating: a stop does not bring the phase back to Idle, which
        // is left to the end or a cancel.
        EXPECT_EQ(ctl->phase(), c.sessions ? Phase::Dictating : Phase::Idle);
        EXPECT_EQ(stop_signal(), c.stop);
    }
}

TEST_F(DictationFixture, SessionsTakeTheNextNumberAndThePressInstant) {
    clock.advance(std::chrono::milliseconds(1234));
    // Read once, after the clock has moved. Both presses happen without another advance, so the
    // check below holds whichever session was stored first.
    const auto at = clock.monotonic_ms();
    handle_dictation_key(*dictator, Key::Pressed);
    cancel_dictation(*dictator);
    handle_dictation_key(*dictator, Key::Pressed);
    ASSERT_TRUE(eventually([&] { return session_count() == 2; }));
    std::lock_guard lock(sessions_lock);
    // Tasks may run the two bodies in either order.
    std::set<std::uint64_t> ids{sessions[0].id, sessions[1].id};
    EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2}));
    EXPECT_EQ(sessions[0].pressed_at_ms, at);
    // A cancelled session's number does not become current again; the second press has replaced
    // it.
    EXPECT_TRUE(is_current_session(*dictator, 2));
    EXPECT_FALSE(is_current_session(*dictator, 1));
}

TEST_F(DictationFixture, RefusalsShowTheirNoticeAndLeaveThePhase) {
    struct Case {
        const char *name;
        Phase phase;
        // Turns the same Recording phase into a Jam, which must get its own notice and log line.
        bool jam_active;
        // None means the press is ignored silently: no notice, and for those cases no log line
        // either.
        std::optional<std::string> notice;
        std::optional<std::string> log;
    };
    const std::vector<Case> cases{
        {"recording", Phase::Recording, false, "Finish the recording first",
         "[tolva/dictate] the key was pressed during a recording; refused"},
        {"meeting", Phase::MeetingRecording, false, "Finish recording the meeting first",
         "[tolva/dictate] the key was pressed during a meeting; refused"},
        {"Jam", Phase::Recording, true, "Finish the Jam first", "[tolva/dictate] the key was pressed during a Jam; refused"},
        {"record prompt", Phase::Asking, false, std::nullopt, std::nullopt},
        {"transcribing", Phase::Transcribing, false, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_sessions();
        // A new log for each case, so an expected line must appear exactly once within that case.
        test::CapturedLog log({"tolva_app_lib::dictate"});
        // A notice outlives the case that caused it. Without this, the record prompt case would
        // still see the text of the Jam case and fail.
        ctl->publish([](Snapshot &s) { s.notice.reset(); });
        set_phase(c.phase, c.jam_active);
        handle_dictation_key(*dictator, Key::Pressed);
        EXPECT_EQ(ctl->phase(), c.phase);
        EXPECT_EQ(ctl->current_snapshot().notice, c.notice);
        // A refused press must not claim the slot, or the next press would meet a session that has
        // no body.
        EXPECT_EQ(slot_state(), SlotState::Empty);
        if (c.log) EXPECT_EQ(log.count(*c.log), 1u);
        else EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(DictationFixture, MissingModelOpensThePopoverAndIncompleteOnboardingStops) {
    test::CapturedLog log({"tolva_app_lib::dictate"});
    // Removing the folder undoes the fixture's install_model, so the press fails on the model
    // alone.
    fs::remove_all(model_folder(dictator->models_dir, selected_model_spec(dictator->speech)));
    handle_dictation_key(*dictator, Key::Pressed);
    EXPECT_EQ(popovers, 1);
    EXPECT_EQ(ctl->phase(), Phase::Idle);
    EXPECT_EQ(log.count("[tolva/dictate] the key was pressed without the speech model; opening the popover"), 1u);

    // The model is back, so what stops the next press can only be the onboarding answer.
    install_model();
    std::vector<bool> asked;
    // The hook's answer decides here, although the settings file says onboarded. Returning false
    // ends the start before the slot or the phase is claimed.
    app->hooks.ensure_onboarded = [&](bool screen_wanted) {
        asked.push_back(screen_wanted);
        return false;
    };
    handle_dictation_key(*dictator, Key::Pressed);
    // Compares the whole list: the hook ran once, and the key press did not ask for the screen.
    EXPECT_EQ(asked, std::vector<bool>{false});
    EXPECT_EQ(ctl->phase(), Phase::Idle);
    EXPECT_EQ(slot_state(), SlotState::Empty);
}

TEST_F(DictationFixture, AStartAfterAFailureClearsTheError) {
    // Unlike Asking or Transcribing, a Failed phase does not block a press. Everything the failure
    // left on show is filled in here so that the start has something to clear.
    ctl->publish([](Snapshot &s) {
        s.phase = Phase::Failed;
        s.error = "The upload failed";
        s.notice = "old";
        s.dictation.live_text = "old text";
    });
    handle_dictation_key(*dictator, Key::Pressed);
    const auto s = ctl->current_snapshot();
    EXPECT_EQ(s.phase, Phase::Dictating);
    EXPECT_FALSE(s.error);
    EXPECT_FALSE(s.notice);
    EXPECT_EQ(s.dictation.live_text, "");
}

TEST_F(DictationFixture, CancelFiresBothSignalsOnceAndDetachesItsOwnSink) {
    test::CapturedLog log({"tolva_app_lib::dictate"});
    handle_dictation_key(*dictator, Key::Pressed);
    ASSERT_TRUE(eventually([&] { return session_count() == 1; }));
    // The fake body does not open the microphone, so the test does it in its place. Number 1 is
    // the first session of a new fixture.
    auto handle = start_listening(*dictator, 1);
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_TRUE(has_sink());
    // Holds the number of the session that attached the sink, and 0 when none did. Cancel and end
    // use it to avoid detaching a sink that is not theirs.
    EXPECT_EQ(dictator->sink_owner.load(), 1u);

    cancel_dictation(*dictator);
    cancel_dictation(*dictator);
    // A cancel sends true on the stop signal, where releasing the key sends false.
    EXPECT_EQ(stop_signal(), true);
    {
        std::lock_guard lock(sessions_lock);
        std::monostate fired;
        EXPECT_EQ(sessions[0].cancel.try_recv(fired), Receiver<std::monostate>::Status::Item);
    }
    EXPECT_FALSE(has_sink());
    EXPECT_EQ(dictator->sink_owner.load(), 0u);
    EXPECT_EQ(ctl->phase(), Phase::Idle);
    EXPECT_EQ(log.count("[tolva/dictate] cancelled"), 1u) << "the second cancel says nothing";

    // A sink that belongs to another session stays.
    handle_dictation_key(*dictator, Key::Pressed);
    ASSERT_TRUE(eventually([&] { return session_count() == 2; }));
    auto other = start_listening(*dictator, 2);
    ASSERT_TRUE(other);
    // Pretends that session 7 attached the sink. Cancelling session 2 then finds an owner other
    // than itself and must leave the sink alone.
    dictator->sink_owner = 7;
    cancel_dictation(*dictator);
    EXPECT_TRUE(has_sink());
}

TEST_F(DictationFixture, EndOfAnOldSessionLeavesTheNewerOne) {
    handle_dictation_key(*dictator, Key::Pressed); // session 1
    // Session 1 gets a sink too, so the cancel below has to remove it before session 2 attaches
    // its own.
    ASSERT_TRUE(start_listening(*dictator, 1));
    cancel_dictation(*dictator);
    handle_dictation_key(*dictator, Key::Pressed); // session 2
    auto handle = start_listening(*dictator, 2);
    ASSERT_TRUE(handle);

    // A late end from session 1 while session 2 is current. It must change nothing, and even its
    // notice is dropped, since it would otherwise appear over a running dictation.
    end_dictation(*dictator, 1, DictationNotice{"Nothing was heard", 5});
    EXPECT_EQ(slot_state(), SlotState::Listening);
    EXPECT_EQ(ctl->phase(), Phase::Dictating);
    EXPECT_TRUE(has_sink());
    EXPECT_FALSE(ctl->current_snapshot().notice);

    // The same call with the current number does all of it: empties the slot, detaches the sink,
    // returns to Idle and shows the notice.
    end_dictation(*dictator, 2, DictationNotice{"Nothing was heard", 5});
    EXPECT_EQ(slot_state(), SlotState::Empty);
    EXPECT_EQ(ctl->phase(), Phase::Idle);
    EXPECT_FALSE(has_sink());
    EXPECT_EQ(ctl->current_snapshot().notice, "Nothing was heard");
}

TEST_F(DictationFixture, EndWithANoticeKeepsTheIslandOnlyWhenThePhaseChanged) {
    for (const bool dictating : {true, false}) {
        SCOPED_TRACE(dictating ? "still dictating" : "phase already moved on");
        reset_sessions();
        handle_dictation_key(*dictator, Key::Pressed);
        // Read from the counter because the second round gets a higher number than the first.
        const auto id = dictator->session_counter.load();
        // Other work has taken the phase while the session was still in its slot.
        if (!dictating) set_phase(Phase::MeetingStarting);
        // Starts from a known value, so the check after the end does not depend on the previous
        // round.
        ctl->island_hold = false;
        end_dictation(*dictator, id, DictationNotice{"Dictation could not start", 5});
        // Without island surfaces the switch to Idle consumes the hold; otherwise it is cleared.
        EXPECT_FALSE(ctl->island_hold.load());
        // The end goes back to Idle only from Dictating. A phase that has moved on belongs to
        // someone else and stays, while the notice is shown either way.
        EXPECT_EQ(ctl->phase(), dictating ? Phase::Idle : Phase::MeetingStarting);
        EXPECT_EQ(ctl->current_snapshot().notice, "Dictation could not start");
    }
}

TEST_F(DictationFixture, StartListeningErrors) {
    struct Case {
        const char *name;
        std::optional<std::string> load_error, mic_error;
        // A load error is wrapped in "Dictation could not start (...)", while a microphone error
        // is shown as it stands, since it is already a sentence for the user.
        std::string error;
    };
    const std::vector<Case> cases{
        {"the model file cannot be written", "/models/silero_vad.gguf: Permission denied", std::nullopt,
         "Dictation could not start (/models/silero_vad.gguf: Permission denied)"},
        {"the runtime is missing", "Dictation is not available on Intel Macs", std::nullopt,
         "Dictation could not start (Dictation is not available on Intel Macs)"},
        {"the microphone fails", std::nullopt, "The microphone is busy.", "The microphone is busy."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        load_error = c.load_error;
        mic_error = c.mic_error;
        // No key was pressed, so the slot is empty; start_listening works from the number it is
        // given. Reusing 1 is fine because each failure leaves no owner behind.
        auto started = start_listening(*dictator, 1);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        EXPECT_FALSE(has_sink());
        EXPECT_EQ(dictator->sink_owner.load(), 0u);
    }
    // Each failed load was tried again at the next start; the loaded detector is kept.
    EXPECT_EQ(loads, 3);
    // The last case already ran without a load error, so the microphone is the one fault left to
    // clear.
    mic_error.reset();
    ASSERT_TRUE(start_listening(*dictator, 2));
    ASSERT_TRUE(start_listening(*dictator, 3));
    EXPECT_EQ(loads, 3);
    // One detector came from the microphone case, which fails after its detector is made, and one
    // each from starts 2 and 3. That makes three from a single successful load.
    EXPECT_EQ(detectors->made, 3) << "every stream has a detector of its own";
}

TEST_F(DictationFixture, TheMicrophoneFeedsTheSessionsStream) {
    auto handle = start_listening(*dictator, 1);
    ASSERT_TRUE(handle) << handle.error();
    std::optional<MicSink> sink;
    // Copies the sink out under the route's lock, so the samples below are pushed without holding
    // it.
    ctl->with_microphone([&](MicStream *mic) {
        std::lock_guard lock(mic->route->lock);
        sink = mic->route->sink;
    });
    ASSERT_TRUE(sink && sink->relay_target);
    // One second of silence, then a second of loud sound, then silence until the gate closes.
    std::vector<std::int16_t> quiet(16000, 0), loud(16000);
    // A square wave, 20 samples up and 20 down, which is 400 Hz at 16000 samples a second. Its
    // magnitude is constant, so LoudFrames sees the same energy throughout.
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = static_cast<std::int16_t>(i % 40 < 20 ? 12000 : -12000);
    // The second argument grows by 1000 per call, matching 16000 samples at 16 kHz, so the three
    // buffers join without a gap.
    sink->relay_target(quiet, 0);
    sink->relay_target(loud, 1000);
    sink->relay_target(quiet, 2000);
    // The pipeline is guarded by the handle's lock, so it is taken before anything is read.
    std::lock_guard lock((*handle)->lock);
    const auto &pipeline = (*handle)->pipeline;
    // Counted over all 48000 samples and not per buffer: whatever one call leaves short of a full
    // frame has to carry over into the next.
    EXPECT_EQ(pipeline.stream->frame_count, 3u * 16000 / kFrameSamples);
    EXPECT_EQ(pipeline.segments_sent, 1u) << "the speech went to the segment worker when it ended";
    // The lower bound shows that no loud sample was cut; the upper one allows fewer than 31 frames
    // of silence around the second of sound.
    EXPECT_GE(pipeline.all_segments.size(), 16000u);
    EXPECT_LT(pipeline.all_segments.size(), 16000u + 31 * kFrameSamples) << "the gate keeps only a little silence";
}

TEST_F(DictationFixture, TwoFirstStartsAtOnceKeepOneDetector) {
    // Each load waits until both are loading, then gives a detector of its own.
    std::mutex gate_lock;
    std::condition_variable gate;
    int loading = 0;
    std::vector<std::shared_ptr<CountingDetectors>> made;
    DictationParts parts;
    parts.load_voice_detector = [&](const fs::path &) -> std::expected<std::shared_ptr<VoiceDetectorSource>, std::string> {
        // Guards loading and made, which both loader threads change. The wait releases it, so the
        // second thread can come in.
        std::unique_lock lock(gate_lock);
        ++loading;
        gate.notify_all();
        // The time limit turns a failure into a report and not a hang: if the second start waited
        // for the first one's load, this would give up after 10 seconds and made would hold one
        // entry.
        gate.wait_for(lock, 10s, [&] { return loading == 2; });
        made.push_back(std::make_shared<CountingDetectors>());
        return made.back();
    };
    // The receiver stays here unread. This Dictator has no key loop, as the threads call
    // start_listening directly.
    auto [sender, receiver] = make_channel<DictationKeyEvent>();
    auto racing = std::make_shared<Dictator>(*app, ctl, data_dir(), std::nullopt, RecentList{}, DictationOptions{},
                                             std::move(sender), std::move(parts));
    // Both begin as errors. A default value would count as success, and the check after the joins
    // could then pass without a start having worked.
    std::expected<std::shared_ptr<RecordingHandle>, std::string> first = std::unexpected(""), second = first;
    // Each thread writes its own result, and the test reads them after both joins, so they need no
    // lock.
    std::thread a([&] { first = start_listening(*racing, 1); });
    std::thread b([&] { second = start_listening(*racing, 2); });
    a.join();
    b.join();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(made.size(), 2u);
    // Two streams make two detectors in total. A split of 1 and 1 would also add up to 2, so the
    // next check demands 2 and 0.
    EXPECT_EQ(made[0]->made + made[1]->made, 2);
    EXPECT_TRUE(made[0]->made == 2 || made[1]->made == 2) << "both streams use the detector stored first";
    std::lock_guard lock(racing->detector_lock);
    // Either loader may win the race; what matters is that the stored detector is one of the two
    // and that the loser's is not used.
    EXPECT_TRUE(racing->voice_detector == made[0] || racing->voice_detector == made[1]);
}

// ---- the dictation key itself ----

struct KeyCase {
    // Each case fills exactly one of shortcut and watched. The press and let_go helpers rely on
    // it, since they dereference watched whenever shortcut is empty.
    const char *name;
    std::string settings;
    std::optional<std::string> shortcut;          // taken through the facility
    std::optional<platform::WatchedKey> watched;  // watched instead
};

TEST_F(DictationFixture, TheKeyOfTheSettingsIsTakenAndFeedsTheLoop) {
    const std::vector<KeyCase> cases{
        {"Alt+Space", R"({"onboarded":true,"dictate_key":"option-space"})", "Alt+Space", std::nullopt},
        {"a chord", R"({"onboarded":true,"dictate_key":"chord","dictate_chord":"Control+Alt+KeyD"})",
         "Control+Alt+KeyD", std::nullopt},
        {"Right Alt", R"({"onboarded":true,"dictate_key":"right-option"})", std::nullopt, platform::WatchedKey::right_alt},
        {"Fn", R"({"onboarded":true,"dictate_key":"fn"})", std::nullopt, platform::WatchedKey::fn},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_sessions();
        write_settings(c.settings);
        // Applies the settings just written. It must also let go of the key of the previous case,
        // which the checks below look for among both shortcuts and both watched keys.
        dictator->apply_dictation_key();
        // Only this case's key is held.
        for (const char *shortcut : {"Alt+Space", "Control+Alt+KeyD"})
            EXPECT_EQ(shortcuts->is_registered(shortcut), c.shortcut == shortcut) << shortcut;
        for (auto key : {platform::WatchedKey::right_alt, platform::WatchedKey::fn})
            EXPECT_EQ(watcher->watching(key), c.watched == key);
        EXPECT_FALSE(ctl->current_snapshot().dictation.shortcut_error);

        auto press = [&] { return c.shortcut ? shortcuts->press(*c.shortcut) : watcher->press(*c.watched); };
        auto let_go = [&] { return c.shortcut ? shortcuts->let_go(*c.shortcut) : watcher->let_go(*c.watched); };
        ASSERT_TRUE(press());
        // The press now travels through the key loop, so both the session and the later Stopping
        // state have to be waited for.
        ASSERT_TRUE(eventually([&] { return session_count() == 1; }));
        ASSERT_TRUE(let_go());
        EXPECT_TRUE(eventually([&] { return slot_state() == SlotState::Stopping; }));

        // The program's own typing never counts as the key. During a recording every press that
        // reaches the loop is refused with a log line, and the loop takes them in order.
        reset_sessions();
        set_phase(Phase::Recording);
        test::CapturedLog log({"tolva_app_lib::dictate"});
        const std::string refused = "[tolva/dictate] the key was pressed during a recording; refused";
        // The flag goes back to false right after let_go, without waiting for the loop. The press
        // therefore has to be dropped as it arrives, not when the loop gets to it.
        dictator->own_paste_in_flight = true;
        ASSERT_TRUE(press());
        ASSERT_TRUE(let_go());
        dictator->own_paste_in_flight = false;
        ASSERT_TRUE(press());
        ASSERT_TRUE(let_go());
        ASSERT_TRUE(eventually([&] { return log.count(refused) >= 1; }));
        EXPECT_EQ(log.count(refused), 1u) << "the press during the program's own typing was dropped";
        set_phase(Phase::Idle);
    }
}

TEST_F(DictationFixture, AKeyThatCannotBeTakenSaysWhy) {
    using Reason = platform::KeyWatchError::Reason;
    struct Case {
        const char *name;
        std::string settings;
        // Sets a fault on a fake. Faults stay set for later cases, which does no harm because each
        // case uses another key or replaces the error on Fn.
        std::function<void()> break_it;
        std::string error;
    };
    // The sentence names keys as shown to the user, not as stored: Command+Shift+Space in the
    // settings becomes Shift+Super+Space.
    const std::vector<Case> cases{
        {"Alt+Space held by the window manager", R"({"onboarded":true,"dictate_key":"option-space"})",
         [&] { shortcuts->set_taken("Alt+Space", true); }, "Alt+Space is taken by another app or the window manager."},
        {"a chord held by another app", R"({"onboarded":true,"dictate_key":"chord","dictate_chord":"Command+Shift+Space"})",
         [&] { shortcuts->set_taken("Command+Shift+Space", true); },
         "Shift+Super+Space is taken by another app or the window manager."},
        {"no XInput2", R"({"onboarded":true,"dictate_key":"right-option"})",
         [&] { watcher->set_error(platform::WatchedKey::right_alt, platform::KeyWatchError{Reason::no_xinput2, "old server"}); },
         "Right Alt can't be watched: the display has no XInput2."},
        {"no Fn key", R"({"onboarded":true,"dictate_key":"fn"})",
         [&] { watcher->set_error(platform::WatchedKey::fn, platform::KeyWatchError{Reason::no_keycode, "no key"}); },
         "This keyboard doesn't send Fn to Tolva."},
        {"no display", R"({"onboarded":true,"dictate_key":"fn"})",
         [&] { watcher->set_error(platform::WatchedKey::fn, platform::KeyWatchError{Reason::no_display, "no X"}); },
         "Tolva can't reach the keyboard in this session."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_settings(c.settings);
        // The fault has to be there first, because the error arises when the key is taken.
        c.break_it();
        dictator->apply_dictation_key();
        EXPECT_EQ(ctl->current_snapshot().dictation.shortcut_error, c.error);
    }
    // Freed again, the next application clears the sentence.
    watcher->set_error(platform::WatchedKey::fn, std::nullopt);
    // The settings still name Fn from the last case, so this tries the same key again.
    dictator->apply_dictation_key();
    EXPECT_FALSE(ctl->current_snapshot().dictation.shortcut_error);
    EXPECT_TRUE(watcher->watching(platform::WatchedKey::fn));
}

} // namespace
} // namespace tolva

namespace tolva {
namespace {

// Answers a length for the two sounds the program makes.
struct ListedSounds final : platform::Sounds {
    std::optional<double> play(std::string_view name) override {
        // Recorded before the name is looked up, so a sound without a known length is listed as
        // well.
        played.emplace_back(name);
        if (name == "Tink") return 0.12;
        if (name == "Pop") return 0.09;
        return std::nullopt;
    }
    // Needs no lock: the sounds are played inside run_main_queue, which the test thread calls
    // itself.
    std::vector<std::string> played;
};

TEST_F(DictationFixture, SoundsPlayOnTheMainThreadAndAnswerTheirLength) {
    auto sounds = std::make_shared<ListedSounds>();
    app->manage(std::static_pointer_cast<platform::Sounds>(sounds));
    for (const auto &[name, length] : std::vector<std::pair<std::string, std::optional<double>>>{
             {"Tink", 0.12}, {"Pop", 0.09}, {"Basso", std::nullopt}}) {
        SCOPED_TRACE(name);
        // Three layers: whether the task has answered, whether playing was an error, and whether
        // the sound has a length.
        std::optional<std::expected<std::optional<double>, std::string>> answer;
        // The call waits for the main queue, and this thread is the one that runs that queue, so
        // it has to be made from another thread.
        std::thread task([&] { answer = play_sound_answered(*app, name); });
        ASSERT_TRUE(eventually([&] { return shell.run_main_queue() > 0; })) << "the sound waits for the main thread";
        task.join();
        ASSERT_TRUE(answer && *answer);
        // For Basso the answer is a success that holds no length, which is not the same as an
        // error.
        EXPECT_EQ(**answer, length);
    }
    install_system_sound_hook(*app);
    app->hooks.play_system_sound("Tink");
    EXPECT_EQ(sounds->played.size(), 3u) << "the tick is handed to the main thread, not played here";
    // Runs the queued tick, which becomes the fourth entry after the three sounds of the loop.
    shell.run_main_queue();
    EXPECT_EQ(sounds->played, (std::vector<std::string>{"Tink", "Pop", "Basso", "Tink"}));
}

} // namespace
} // namespace tolva
