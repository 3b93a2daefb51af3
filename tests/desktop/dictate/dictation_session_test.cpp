// A dictation session from the key press to its output, on fakes: the test clock, a fake
// microphone fed by the test, a scripted stand-in speech worker, the fake clipboard and paste
// keys, and the stand-in service for the polish.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/test_control.h"
#include "app_fixture.h"
#include "captured_log.h"
#include "dictation_test_support.h"
#include "eventually.h"
#include "platform/fakes/fake_clipboard.h"
#include "platform/fakes/fake_paste_keys.h"
#include "platform/fakes/fake_permissions.h"
#include "audio/sounds.h"
#include "state/publication.h"
#include "state/settings.h"
#include "stand_in_service.h"
#include "dictation/dictation_session.h"
#include "speech/models.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LoudFrames;
using test::quoted;
using Key = DictationKeyEvent;
using test::eventually;

// Gives the session a new LoudFrames detector each time it asks for one, so no real voice model
// has to be loaded for a test to decide what counts as speech.
struct LoudDetectors final : VoiceDetectorSource {
    std::expected<std::unique_ptr<VoiceDetector>, std::string> new_detector() override {
        return std::make_unique<LoudFrames>();
    }
};

// Records each sound's name instead of playing it. The mutex is needed because a session can play
// from its own thread while the test reads the list, and names() returns a copy for the same
// reason. The fixed length of 0.5 s is longer than the 350 ms start pause on purpose: a shorter
// one could not show that the pause is limited.
struct CountedSounds final : platform::Sounds {
    std::optional<double> play(std::string_view name) override {
        std::lock_guard lock(mutex);
        played.emplace_back(name);
        return 0.5;
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        return played;
    }
    std::mutex mutex;
    std::vector<std::string> played;
};

// The stand-in service starts before the app, whose Controller is made with its origin.
struct ServiceFirst {
    test::StandInService service;
};

const std::vector<std::string> kLogTargets{"tolva_app_lib::dictate", "tolva_dictate::stream", "tolva_app_lib::linux::paste"};

// Base classes are constructed in the order listed, so ServiceFirst has to stay before AppFixture:
// service.origin() is read while AppFixture is being built. The fixture then puts fakes behind the
// platform interfaces, prepares a Dictator and runs the main queue on a thread of its own, which
// leaves the test body free to block while it waits.
struct SessionFixture : ::testing::Test, ServiceFirst, test::AppFixture {
    SessionFixture() : AppFixture(test::AppSetup{.server = service.origin(), .record_surfaces = false}) {
        fs::create_directories(data_dir());
        write_settings(R"({"onboarded":true,"dictate_key":"option-space","dictation_sounds":false})");
        // The microphone is a bare stream with no device behind it, and samples arrive only
        // through feed(). At 16 kHz the counts a test feeds can be compared directly with the
        // counts the worker logs.
        app->hooks.open_selected_microphone = [](Controller &) -> std::expected<MicStream, std::string> {
            MicStream mic;
            mic.sample_rate = 16000;
            return mic;
        };
        // The casts hand each fake over as a pointer to its interface, while the fixture keeps the
        // concrete pointer to script it and read it back.
        app->manage(std::static_pointer_cast<platform::Sounds>(sounds));
        app->manage(std::static_pointer_cast<platform::Permissions>(permissions));
        app->manage(std::static_pointer_cast<platform::Clipboard>(clipboard));
        app->manage(std::static_pointer_cast<platform::PasteKeys>(paste_keys));

        // The first transcription of a case fails only once `fail_once` is removed; answers wait
        // while `hold` is missing.
        std::ofstream(fail_once) << "used";
        // Both marker files exist from the start, so by default the worker neither fails nor
        // waits. A test opts in by removing one of them.
        std::ofstream(hold) << "go";
        fs::create_directories(dir.path() / "bin");
        const fs::path worker = dir.path() / "bin" / "tolva-stt-worker";
        // The worker is a small shell script that replaces itself with the test program through
        // exec. The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before it is made executable and run.
        std::ofstream(worker) << "#!/bin/sh\nexec " << quoted(TOLVA_WORKER_STAND_IN) << " --log " << quoted(requests.string())
                              << " --transcribe '{\"ok\":false,\"error\":\"boom\"}' --once " << quoted(fail_once.string())
                              << " --hold " << quoted(hold.string()) << "\n";
        fs::permissions(worker, fs::perms::owner_all);

        DictationParts parts;
        // The loader reads detector_error at every call, so a test can make one start fail and let
        // the next succeed. It reaches the fixture through `this`, so the Dictator must not
        // outlive the fixture's members.
        parts.load_voice_detector = [this](const fs::path &) -> std::expected<std::shared_ptr<VoiceDetectorSource>, std::string> {
            if (detector_error) return std::unexpected(*detector_error);
            return std::make_shared<LoudDetectors>();
        };
        dictator = prepare_dictation(*app, ctl, dir.path() / "bin" / "tolva_app", std::move(parts));
        // The folder comes from the dictator's own models_dir and selected model, so this has to
        // follow prepare_dictation and come before the first key press.
        const fs::path model = model_folder(dictator->models_dir, selected_model_spec(dictator->speech));
        fs::create_directories(model);
        std::ofstream(model / "model.gguf") << "stand-in";
        // As the tests below use it, the second argument turns the sounds on and the third chooses
        // copying over pasting. The first stays false throughout.
        dictator->set_options(false, false, false);
        // Plays the part of the main thread: whatever is queued for it runs here about every
        // millisecond of real time, whether or not the test clock moves. It starts last, once
        // everything above is set up.
        pump = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                shell.run_main_queue();
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~SessionFixture() override {
        // The pump is stopped and joined first, so that no queued task runs while the rest is
        // taken down. The dictator and the app are then released here, while the fakes, paths and
        // detector_error are still alive.
        pump.request_stop();
        pump.join();
        dictator.reset();
        app.reset();
    }

    void write_settings(const std::string &json) { std::ofstream(data_dir() / "settings.json") << json; }

    // The microphone's consumer hands `count` 16 kHz samples to the dictation sink.
    void feed(std::size_t count, std::int16_t level = 8000) {
        // Builds a square wave that changes sign every 8 samples: samples 0 to 7 are -level, 8 to
        // 15 are +level, and so on. One period is 16 samples, or 1 kHz at 16 kHz.
        std::vector<std::int16_t> samples(count);
        for (std::size_t i = 0; i < count; ++i) samples[i] = (i / 8) % 2 ? level : static_cast<std::int16_t>(-level);
        std::optional<MicSink> sink;
        // The sink is copied out under the route's lock and called after the lock is released, so
        // the dictation code it runs never finds that lock held by this thread. With no
        // microphone, or no sink on it, the assertion below fails. An ASSERT in a helper leaves
        // only the helper; the test body goes on.
        ctl->with_microphone([&](MicStream *mic) {
            if (!mic) return;
            std::lock_guard lock(mic->route->lock);
            sink = mic->route->sink;
        });
        ASSERT_TRUE(sink) << "no dictation sink on the microphone";
        sink->relay_target(samples, 0);
    }
    bool has_sink() { return test::has_dictation_sink(*ctl); }
    bool idle() {
        // Both conditions are needed: the session's slot must be empty and the published phase
        // must be Idle, so a session that has given up only one of them does not count as ended.
        std::lock_guard lock(dictator->session_lock);
        return dictator->slot.state == DictationSlot::State::Empty && ctl->phase() == Phase::Idle;
    }
    // Presses the key and waits until the session listens (its cap timer runs).
    void press_and_listen() {
        handle_dictation_key(*dictator, Key::Pressed);
        // The cap timer is looked up by its full length, so this helper works only with the start
        // sound off. After a pause for the sound, the remaining wait is shorter and would not
        // match.
        ASSERT_TRUE(clock.wait_for_pending(std::chrono::milliseconds(kDictationCapMs), 20s)) << "the session never listened";
    }
    // Holds for `ms` in all, then lets go.
    void hold_and_release(std::uint64_t ms) {
        // Only the test clock moves, so the held time the session measures is exact: 299 ms and
        // 300 ms can be told apart however slow the machine is.
        clock.advance(std::chrono::milliseconds(ms));
        handle_dictation_key(*dictator, Key::Released);
    }
    void pass_tail() {
        // The clock may move only once the session is waiting for the tail. Advancing earlier
        // would spend the 300 ms before the wait began, and the session would then wait for time
        // that nobody passes.
        ASSERT_TRUE(clock.wait_for_pending(kDictationReleaseTail, 20s)) << "no release tail";
        clock.advance(kDictationReleaseTail);
    }
    // Sample counts of the transcriptions the worker was asked for.
    std::vector<std::size_t> transcriptions() {
        std::vector<std::size_t> out;
        std::ifstream in(requests);
        long pid;
        std::string cmd;
        std::size_t n;
        // Each log line is a process id, a command and a sample count. Reading stops at the end or
        // at the first line of another shape, and a log that does not exist gives an empty list.
        // Tests rely on that after they remove the file.
        while (in >> pid >> cmd >> n)
            if (cmd == "transcribe") out.push_back(n);
        return out;
    }
    // The notices shown since `from` states were emitted.
    std::vector<std::string> notices(std::size_t from = 0) {
        std::vector<std::string> out;
        auto all = states();
        // A notice equal to the last one collected is skipped, even when states without a notice
        // lie between them: "Copied", null, "Copied" gives one entry. Callers pass the number of
        // states seen so far to leave out what earlier cases showed.
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i]["notice"].is_string() && (out.empty() || out.back() != all[i]["notice"]))
                out.push_back(all[i]["notice"]);
        return out;
    }
    static bool has_line(test::CapturedLog &log, const std::string &text) {
        for (const auto &line : log.lines())
            if (line.text == text) return true;
        return false;
    }

    fs::path requests = dir.path() / "requests.log";
    fs::path fail_once = dir.path() / "fail-once";
    fs::path hold = dir.path() / "hold";
    std::shared_ptr<CountedSounds> sounds = std::make_shared<CountedSounds>();
    std::shared_ptr<platform::FakePermissions> permissions = std::make_shared<platform::FakePermissions>();
    std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
    // The paste keys share the test clock, so each recorded paste carries the clock's time and can
    // be checked to the millisecond.
    std::shared_ptr<platform::FakePasteKeys> paste_keys = std::make_shared<platform::FakePasteKeys>(clock);
    std::optional<std::string> detector_error;
    std::shared_ptr<Dictator> dictator;
    std::jthread pump;
};

// The text the stand-in worker answers for `n` samples, cleaned as a dictation is.
std::string heard(std::size_t n, const App &app) {
    // The worker's answer contains the sample count, which ties an output text to one particular
    // request. The expected text goes through the same cleaning as the real one, so these tests
    // check which recording came out and not the cleaning rules.
    return postprocess_transcript("heard " + std::to_string(n), text_options_from_settings(settings_deserialize(app)));
}

TEST_F(SessionFixture, RecordingEndsAtTheReleaseTailTheCapOrACancel) {
    // At 16 kHz, 4608 samples are 288 ms, which fits inside the 300 ms tail.
    constexpr std::size_t kTail = 4608; // fed during the 300 ms after the release
    enum class End { Release, Cap, CancelInTail, CancelWhileTranscribing };
    struct Case {
        const char *name;
        std::uint64_t held_ms;
        End end;
        std::size_t speech; // samples fed while held
        bool fail_first;
        std::vector<std::string> lines;
        bool output;
    };
    // The first three rows hold the tap limit from both sides: 299 ms is dropped without a tail,
    // 300 ms is recorded. The cap row's held_ms is never read, because that case advances the
    // clock by kDictationCapMs itself.
    const std::vector<Case> cases{
        {"a 250 ms tap is dropped", 250, End::Release, 1536, false,
         {"[tolva/dictate] dropped (250 ms: a tap or a cancel)"}, false},
        {"299 ms is still a tap", 299, End::Release, 1536, false, {"[tolva/dictate] dropped (299 ms: a tap or a cancel)"}, false},
        {"300 ms records", 300, End::Release, 1536, false,
         {"[tolva/dictate] 1 segment(s) streamed"}, true},
        {"nothing passed the voice gate", 1000, End::Release, 0, false,
         {"[tolva/dictate] 0 segment(s) streamed", "[tolva/dictate] 0 chars in 0 ms after release (held 1000 ms)"}, false},
        {"a failed segment gives the whole buffer", 1000, End::Release, 16384, true,
         {"[tolva/dictate] a segment failed; transcribing the whole buffer instead",
          "[tolva/dictate] 1 segment(s) streamed; one failed, so the whole buffer was transcribed"},
         true},
        {"held past the cap", 400'000, End::Cap, 16384, false,
         {"[tolva/dictate] the 5 minute cap; transcribing what was heard", "[tolva/dictate] 1 segment(s) streamed"}, true},
        {"a cancel in the tail", 1000, End::CancelInTail, 16384, false, {"[tolva/dictate] cancelled"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturedLog log(kLogTargets);
        app->test_control_on = true;
        set_last_dictation("");
        // The request log is emptied for each case, so the counts below belong to this case alone.
        fs::remove(requests);
        if (c.fail_first) fs::remove(fail_once);
        const std::size_t states_before = states().size();

        press_and_listen();
        if (c.speech) feed(c.speech);
        if (c.end == End::Cap) {
            // Advancing by exactly the cap fires the timer that press_and_listen waited for. The
            // key is never released in this case, so the session has to end by itself.
            clock.advance(std::chrono::milliseconds(kDictationCapMs));
            // Without a tail the microphone comes off before the clock moves again.
            EXPECT_TRUE(eventually([&] { return !has_sink(); }));
        } else {
            hold_and_release(c.held_ms);
        }
        // A tap ends at the release and has no tail, so waiting for one would only run into the 20
        // s limit. That is why the branch is limited to holds above the tap limit.
        if (c.end == End::Release && c.held_ms > kDictationTapLimitMs) {
            ASSERT_TRUE(clock.wait_for_pending(kDictationReleaseTail, 20s));
            EXPECT_TRUE(has_sink()) << "the microphone goes on through the tail";
            if (c.speech) feed(kTail);
            clock.advance(kDictationReleaseTail);
        }
        if (c.end == End::CancelInTail) {
            ASSERT_TRUE(clock.wait_for_pending(kDictationReleaseTail, 20s));
            // The clock stays where it is after the cancel, so the session can end only if the
            // cancel breaks off the tail's wait.
            cancel_dictation(*dictator);
        }
        ASSERT_TRUE(eventually([&] { return idle(); })) << "the session did not end";
        // Checked separately from idle(), because the sink may come off the microphone a little
        // after the session has given up its slot.
        ASSERT_TRUE(eventually([&] { return !has_sink(); }));
        for (const auto &line : c.lines) EXPECT_TRUE(has_line(log, line)) << line;
        EXPECT_EQ(notices(states_before), std::vector<std::string>{}) << "no notice for any of these ends";
        const auto asked = transcriptions();
        if (!c.output) {
            EXPECT_EQ(last_dictation(), "");
            // A tap or a cancel must not reach the worker at all. The case with no speech is
            // judged by its log lines and its empty output instead.
            if (c.end != End::Release || c.held_ms <= kDictationTapLimitMs) {
                EXPECT_TRUE(asked.empty());
            }
            continue;
        }
        ASSERT_FALSE(asked.empty());
        // The last request is the one that counts. After a failed segment, the first request is
        // the segment and the second is the whole buffer.
        EXPECT_EQ(last_dictation(), heard(asked.back(), *app));
        // The stream ends a recording with half a second of silence, give or take a frame.
        const std::size_t recorded = (c.end == End::Cap ? c.speech : c.speech + kTail) + 8000;
        // For 16384 samples of speech the release gives 16384 + 4608 + 8000 = 28992, and the cap
        // gives 16384 + 8000 = 24384. The allowed difference of 512 is much smaller than the
        // tail's 4608, so a lost tail or an unwanted one would be noticed.
        EXPECT_NEAR(static_cast<double>(asked.back()), static_cast<double>(recorded), 512.0)
            << (c.end == End::Cap ? "no tail after the cap" : "the tail's samples are part of the recording");
        // The clock stands still after the cap, so the log must show 0 ms after the release, and a
        // held time of exactly 300000 ms.
        if (c.end == End::Cap) {
            EXPECT_TRUE(has_line(log, "[tolva/dictate] " + std::to_string(heard(asked.back(), *app).size()) +
                                          " chars in 0 ms after release (held 300000 ms)"));
        }
        EXPECT_EQ(asked.size(), c.fail_first ? 2u : 1u);
        // Puts the marker back, so that a case that removed it does not make the next one fail.
        std::ofstream(fail_once) << "used";
    }
}

TEST_F(SessionFixture, AStartThatFailsEndsWithItsSentenceAsTheNotice) {
    test::CapturedLog log(kLogTargets);
    // Has to be set before the key press, because the session loads the detector while it starts.
    detector_error = "the voice model is broken";
    handle_dictation_key(*dictator, Key::Pressed);
    ASSERT_TRUE(eventually([&] { return idle(); }));
    EXPECT_TRUE(has_line(log, "[tolva/dictate] could not start: Dictation could not start (the voice model is broken)"));
    EXPECT_EQ(notices(), std::vector<std::string>{"Dictation could not start (the voice model is broken)"});
    EXPECT_FALSE(has_sink());

    // The next press starts once the detector loads.
    detector_error.reset();
    // The loader is asked again at each start, so an earlier failure must not stick. No release
    // comes between the two presses either: a failed start has to leave the key ready for the next
    // press.
    app->test_control_on = true;
    press_and_listen();
    EXPECT_TRUE(has_sink());
    cancel_dictation(*dictator);
    ASSERT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(SessionFixture, SoundsPlayOnlyWhenOnAndTheStartSoundPausesAtMost350Ms) {
    app->test_control_on = true;
    dictator->set_options(false, true, false);
    handle_dictation_key(*dictator, Key::Pressed);
    // The fake sound lasts 500 ms, so a pending wait of 350 ms shows that the limit was used and
    // not the sound's own length.
    ASSERT_TRUE(clock.wait_for_pending(350ms, 20s)) << "a sound of 0.5 s pauses 350 ms";
    EXPECT_FALSE(has_sink()) << "listening starts after the pause";
    clock.advance(350ms);
    // The cap counts from the key press, so the pause is taken off it: 300000 - 350 = 299650 ms
    // remain. A session that started the cap only after the pause would wait for the full length
    // and fail here.
    ASSERT_TRUE(clock.wait_for_pending(std::chrono::milliseconds(kDictationCapMs - 350), 20s));
    feed(1536);
    hold_and_release(1000);
    pass_tail();
    ASSERT_TRUE(eventually([&] { return idle(); }));
    EXPECT_EQ(sounds->names(), (std::vector<std::string>{"Tink", "Pop"}));

    dictator->set_options(false, false, false);
    press_and_listen(); // a wait of the whole cap: no pause came before it
    hold_and_release(1000);
    pass_tail();
    ASSERT_TRUE(eventually([&] { return idle(); }));
    EXPECT_EQ(sounds->names().size(), 2u) << "sounds off plays nothing";
}

TEST_F(SessionFixture, ACancelWhileTranscribingDropsTheTextAndANewDictationRuns) {
    test::CapturedLog log(kLogTargets);
    app->test_control_on = true;
    set_last_dictation("");
    // Without this file the worker logs the request but holds back its answer, which keeps the
    // session in Transcribing until the test acts.
    fs::remove(hold);
    press_and_listen();
    feed(16384);
    hold_and_release(1000);
    pass_tail();
    ASSERT_TRUE(eventually([&] { return transcriptions().size() == 1; })) << "the first segment is being transcribed";
    EXPECT_EQ(ctl->phase(), Phase::Transcribing);
    cancel_dictation(*dictator);
    // Checked without waiting: the cancel has to free the slot before it returns, even though the
    // worker still owes an answer.
    EXPECT_TRUE(idle());

    press_and_listen();
    // The second session is already listening when the first one's answer is let through, so a
    // late result from the cancelled session would meet a running one.
    std::ofstream(hold) << "go";
    feed(8000);
    hold_and_release(2000);
    pass_tail();
    ASSERT_TRUE(eventually([&] { return idle() && last_dictation() != ""; }));
    const auto asked = transcriptions();
    // The request log was not cleared in between, so entry 0 is the cancelled recording and entry
    // 1 the second. With the closing silence they are near 16384 + 8000 = 24384 and 8000 + 8000 =
    // 16000 samples, so the two texts differ and cannot be confused.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(last_dictation(), heard(asked[1], *app)) << "only the second dictation's text comes out";
    EXPECT_LT(asked[1], asked[0]);
    // The cancelled session still logs its result, but changes nothing after it.
    EXPECT_TRUE(eventually([&] {
        int streamed = 0;
        for (const auto &line : log.lines()) streamed += line.text == "[tolva/dictate] 1 segment(s) streamed";
        return streamed == 2;
    }));
    // Checked again once both sessions have logged their result, since only then could the
    // cancelled one have overwritten the text or the phase.
    EXPECT_EQ(last_dictation(), heard(asked[1], *app));
    EXPECT_EQ(ctl->phase(), Phase::Idle);
}

// An exception that escapes the segment worker (here from showing the first live preview) ends the
// dictation as a failure: no whole-buffer attempt, the log names the worker, "Dictation failed"
// shows and nothing comes out. The next dictation works.
TEST_F(SessionFixture, ASegmentWorkerThatThrowsFailsTheDictation) {
    test::CapturedLog log(kLogTargets);
    app->test_control_on = true;
    set_last_dictation("");
    // The counter is shared with the hook, which stays installed in the shell, so it remains valid
    // for as long as the hook does.
    auto thrown = std::make_shared<std::atomic<int>>(0);
    shell.set_emit_hook([thrown](std::string_view, const std::string &payload) {
        // Parsing without exceptions matters here: a payload that is not JSON gives a discarded
        // value, is_object() is false, and the only exception the hook raises is the deliberate
        // one.
        const auto state = nlohmann::json::parse(payload, nullptr, false);
        const bool preview = state.is_object() && state["dictation"]["liveText"].is_string() &&
                             !state["dictation"]["liveText"].get<std::string>().empty();
        // Only the first preview throws. The count goes on for later ones, so the second dictation
        // in this test can show its previews normally.
        if (preview && thrown->fetch_add(1) == 0) throw std::runtime_error("the toolkit failed");
    });
    const std::size_t states_before = states().size();
    press_and_listen();
    feed(16384);
    hold_and_release(1000);
    pass_tail();
    ASSERT_TRUE(eventually([&] { return idle(); })) << "the session did not end";
    EXPECT_GE(thrown->load(), 1) << "the preview was never shown";
    EXPECT_TRUE(has_line(log, "[tolva/dictate] transcription failed: the segment worker panicked"));
    for (const auto &line : log.lines())
        EXPECT_EQ(line.text.find("whole buffer"), std::string::npos) << line.text;
    EXPECT_EQ(notices(states_before), std::vector<std::string>{"Dictation failed"});
    EXPECT_EQ(last_dictation(), "");
    // A second request here would mean that the whole buffer was tried after the exception, as is
    // done when the worker merely reports a failed segment.
    EXPECT_EQ(transcriptions().size(), 1u) << "only the segment was transcribed";

    press_and_listen();
    feed(8000);
    hold_and_release(1000);
    pass_tail();
    ASSERT_TRUE(eventually([&] { return idle() && last_dictation() != ""; }));
    EXPECT_EQ(last_dictation(), heard(transcriptions().back(), *app));
}

// Output: a dictation of one second of speech, typed or copied, with the clipboard's content
// before it set by `before`.
struct OutputFixture : SessionFixture {
    // With test control off the text goes to the clipboard, the paste keys and the history. The
    // session tests turn it on to read the text from last_dictation() instead.
    OutputFixture() { app->test_control_on = false; }

    // Dictates until the text is written to the clipboard (paste mode) or the session ends.
    void dictate(std::uint64_t held_ms = 1000) {
        // The helper returns as soon as the release tail has passed. Transcription and output go
        // on in the background, so each caller waits for the pause before the paste or for idle().
        press_and_listen();
        feed(16384);
        hold_and_release(held_ms);
        pass_tail();
    }
    // Paste mode: the pause between the write and the paste.
    void pass_paste_pause() {
        ASSERT_TRUE(clock.wait_for_pending(60ms, 20s)) << "no pause before the paste";
        clock.advance(60ms);
    }
    void pass_restore_delay() {
        ASSERT_TRUE(clock.wait_for_pending(150ms, 20s)) << "no delayed restore";
        clock.advance(150ms);
    }
    std::vector<Recent> recent() {
        // The list is copied under its lock, because a session may add to it while the test reads.
        // The newest entry comes first.
        std::lock_guard lock(dictator->history_lock);
        return dictator->history.items;
    }
    std::string dictated() { return heard(transcriptions().back(), *app); }
};

// The image bytes contain a zero, so the length 6 is given explicitly. Built from the literal
// alone, the string would end after the fourth byte.
const platform::ClipboardSnapshot kTextAndImage{{"UTF8_STRING", "before"}, {"image/png", std::string("\x89PNG\0\1", 6)}};

TEST_F(OutputFixture, TheOutputModeDecidesPasteOrCopyAndItsNotice) {
    struct Case {
        const char *name;
        bool copy_output;
        bool trusted;
        std::optional<std::string> paste_fails;
        std::uint32_t keep;
        std::vector<std::string> notices;
        std::size_t pastes;
        bool copied;
        std::size_t accessibility_panes;
    };
    // The order of the rows matters. Opened panes add up over the cases, so the count stays 1
    // after the first untrusted row, and the second untrusted row depends on the first having
    // stored that it asked. The last row's limit of 0 also has to empty the history that the five
    // rows before it filled.
    const std::vector<Case> cases{
        {"paste", false, true, std::nullopt, 50, {}, 1, false, 0},
        {"copy", true, true, std::nullopt, 50, {"Copied"}, 0, true, 0},
        {"not trusted: the first time asks", false, false, std::nullopt, 50, {"Copied: allow Tolva to type for you"}, 0, true, 1},
        {"not trusted: later only the notice", false, false, std::nullopt, 50, {"Copied: allow Tolva to type for you"}, 0, true, 1},
        {"the paste fails", false, true, "no event source", 50, {"Couldn't type it: copied instead"}, 0, true, 1},
        {"keep 0 still outputs", true, true, std::nullopt, 0, {"Copied"}, 0, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturedLog log(kLogTargets);
        dictator->set_options(false, false, c.copy_output);
        dictator->set_recent_limit(c.keep);
        permissions->set_accessibility(c.trusted);
        paste_keys->fail_with = c.paste_fails;
        // Every case starts with the same content owned by another client, whatever the case
        // before it left on the clipboard.
        clipboard->take_by_other(kTextAndImage);
        // The fakes and the state list keep everything from earlier cases, so the checks below
        // compare with the counts taken here.
        const std::size_t copies = clipboard->texts().size();
        const std::size_t pastes = paste_keys->pastes().size();
        const std::size_t kept = recent().size();
        const std::size_t states_before = states().size();

        dictate(1234);
        // The pause comes before the attempt to paste, so the row whose paste fails goes through
        // it as well. Copying, by choice or for lack of permission, has none.
        if (!c.copy_output && c.trusted) pass_paste_pause();
        ASSERT_TRUE(eventually([&] { return idle(); }));
        const std::string text = dictated();
        EXPECT_EQ(notices(states_before), c.notices);
        EXPECT_EQ(paste_keys->pastes().size() - pastes, c.pastes);
        // The text that is put on the clipboard only for a paste does not count in texts(), so the
        // paste row expects 0 here although the clipboard holds the text.
        EXPECT_EQ(clipboard->texts().size() - copies, c.copied ? 1u : 0u);
        if (c.copied) {
            EXPECT_EQ(clipboard->texts().back(), text);
        }
        if (c.pastes) {
            // The session is already idle while the restore still waits for its 150 ms. The clock
            // has not moved since the paste, so the text is certain to be there still.
            EXPECT_EQ(clipboard->content()[0].data, text) << "the text is on the clipboard until the restore";
            pass_restore_delay();
            EXPECT_TRUE(eventually([&] { return clipboard->content() == kTextAndImage; }));
        }
        if (c.paste_fails) {
            EXPECT_TRUE(has_line(log, "[tolva/dictate] could not type: " + *c.paste_fails));
        }
        if (c.keep) {
            ASSERT_EQ(recent().size(), kept + 1);
            EXPECT_EQ(recent()[0].text, text);
            // The duration is the time the key was held, without the 300 ms tail, which would make
            // it 1534.
            EXPECT_EQ(recent()[0].duration_ms, 1234u);
            EXPECT_EQ(states().back()["dictation"]["recent"][0]["durationMs"], 1234);
        } else {
            EXPECT_TRUE(recent().empty());
        }
        // The accessibility pane opens from the main thread, which may come after the phase is idle.
        const auto accessibility_panes = [&] {
            const auto panes = permissions->panes();
            return static_cast<std::size_t>(std::count(panes.begin(), panes.end(), platform::SettingsPane::Accessibility));
        };
        EXPECT_TRUE(eventually([&] { return accessibility_panes() == c.accessibility_panes; }))
            << accessibility_panes() << " accessibility pane(s) opened";
        if (!c.trusted) {
            EXPECT_TRUE(settings_deserialize(*app).accessibility_asked);
            EXPECT_EQ(states().back()["dictation"]["accessibilityAsked"], true);
        }
    }
}

TEST_F(OutputFixture, TypingBorrowsTheClipboardAndGivesItBack) {
    enum class Meanwhile { Nothing, OtherClientCopies, AltHeldOneSecond, CancelBeforePaste };
    struct Case {
        const char *name;
        platform::ClipboardSnapshot before;
        Meanwhile meanwhile;
        std::string saved_line;
        platform::ClipboardSnapshot after;
    };
    const platform::ClipboardSnapshot other{{"UTF8_STRING", "copied by the user"}};
    const std::vector<Case> cases{
        {"an empty clipboard is cleared after the paste", {}, Meanwhile::Nothing,
         "[tolva/dictate] pasteboard saved: 0 item(s), 0 type(s)", {}},
        {"text and an image come back", kTextAndImage, Meanwhile::Nothing,
         "[tolva/dictate] pasteboard saved: 1 item(s), 2 type(s)", kTextAndImage},
        {"a client that copies within 150 ms keeps the clipboard", kTextAndImage, Meanwhile::OtherClientCopies,
         "[tolva/dictate] pasteboard saved: 1 item(s), 2 type(s)", other},
        {"Alt held for a second", kTextAndImage, Meanwhile::AltHeldOneSecond,
         "[tolva/dictate] pasteboard saved: 1 item(s), 2 type(s)", kTextAndImage},
        {"a cancel before the paste types nothing", kTextAndImage, Meanwhile::CancelBeforePaste,
         "[tolva/dictate] pasteboard saved: 1 item(s), 2 type(s)", kTextAndImage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturedLog log(kLogTargets);
        clipboard->take_by_other(c.before);
        const std::size_t pastes = paste_keys->pastes().size();
        dictate();
        ASSERT_TRUE(clock.wait_for_pending(60ms, 20s));
        // The borrowed clipboard holds the text and, next to it, the transient target with empty
        // data. Comparing the whole snapshot also shows that nothing of the earlier content is
        // left.
        EXPECT_EQ(clipboard->content(),
                  (platform::ClipboardSnapshot{{"UTF8_STRING", dictated()}, {platform::kTransientTarget, ""}}));
        const std::uint64_t written_at = clock.monotonic_ms();
        // Alt stays down for 1000 ms after the pause, well past the 400 ms the session is willing
        // to wait, so the paste has to happen while the key is still held.
        if (c.meanwhile == Meanwhile::AltHeldOneSecond) paste_keys->alt_held_until = written_at + 60 + 1000;
        // The cancel comes before the clock moves, while the session is still in the pause between
        // writing and pasting.
        if (c.meanwhile == Meanwhile::CancelBeforePaste) cancel_dictation(*dictator);
        clock.advance(60ms);
        if (c.meanwhile == Meanwhile::AltHeldOneSecond) {
            // The Alt wait polls every 10 ms and gives up once 400 ms have passed.
            for (int polls = 0; polls < 100; ++polls) {
                // Time moves only once the session has seen the last step and waits again.
                ASSERT_TRUE(eventually([&] {
                    // The wait's limits are short because eventually() repeats the check. Looking
                    // at the pastes first ends the loop when the session has pasted and will not
                    // poll again.
                    return paste_keys->pastes().size() > pastes || clock.wait_for_new_wait(10ms, 10ms);
                })) << "no Alt poll";
                if (paste_keys->pastes().size() > pastes) break;
                clock.advance(10ms);
            }
            ASSERT_EQ(paste_keys->pastes().size(), pastes + 1);
            // The 60 ms pause and then 400 ms of polling put the paste at 460 ms after the write,
            // about 40 steps of the 100 the loop allows.
            EXPECT_EQ(paste_keys->pastes().back(), written_at + 60 + 400);
        }
        if (c.meanwhile == Meanwhile::CancelBeforePaste) {
            // Only the 60 ms pause has passed on the clock, so a restore that waited for the usual
            // 150 ms would not appear here.
            EXPECT_TRUE(eventually([&] { return clipboard->content() == c.after; })) << "restored at once";
            EXPECT_TRUE(has_line(log, "[tolva/dictate] cancelled before the paste; nothing typed"));
            EXPECT_EQ(paste_keys->pastes().size(), pastes);
            continue;
        }
        ASSERT_TRUE(eventually([&] { return idle(); }));
        EXPECT_EQ(paste_keys->pastes().size(), pastes + 1);
        // The other client copies after the paste but before the restore is due, so the restore
        // must notice the change and leave the new content alone.
        if (c.meanwhile == Meanwhile::OtherClientCopies) clipboard->take_by_other(other);
        pass_restore_delay();
        EXPECT_TRUE(eventually([&] { return clipboard->content() == c.after; }));
        EXPECT_TRUE(has_line(log, c.saved_line));
        if (c.meanwhile == Meanwhile::OtherClientCopies) {
            EXPECT_TRUE(eventually([&] { return has_line(log, "[tolva/dictate] the pasteboard changed meanwhile; left as it is"); }));
        }
        if (c.before.empty()) {
            // Restoring an empty clipboard means giving up ownership, not owning an empty content.
            EXPECT_FALSE(clipboard->owned());
        }
    }
}

TEST_F(OutputFixture, SmartPolishTypesThePolishedTextAndTheTestRunSendsNothing) {
    // Writing replaces the whole settings file, so the fixture's own keys are repeated next to the
    // polish settings.
    write_settings(R"({"onboarded":true,"dictate_key":"option-space","dictation_sounds":false,"dictation_smart_polish":true,)"
                   R"("dictation_custom_words":["Tolva","Vant"]})");
    ctl->set_token("token-1");
    service.on("POST", "/api/desktop/polish", test::ServiceReply{200, R"({"text":"  Polished text.  "})"});
    dictator->set_options(false, false, true);
    dictate();
    ASSERT_TRUE(eventually([&] { return idle(); }));
    ASSERT_EQ(service.requests_to("/api/desktop/polish").size(), 1u);
    const auto request = service.requests_to("/api/desktop/polish")[0];
    EXPECT_EQ(request.header("authorization"), "Bearer token-1");
    EXPECT_EQ(request.header("content-type"), "application/json");
    // The body is compared as text, so the order of the keys counts as well, and the app name has
    // to be left out entirely rather than sent as null.
    EXPECT_EQ(request.body,
              nlohmann::ordered_json({{"text", dictated()}, {"customWords", nlohmann::ordered_json::array({"Tolva", "Vant"})}}).dump())
        << "no app name without a front app";
    EXPECT_EQ(clipboard->texts().back(), "Polished text.");
    EXPECT_EQ(recent()[0].text, "Polished text.");

    app->test_control_on = true;
    set_last_dictation("");
    const std::size_t copies = clipboard->texts().size();
    const std::size_t kept = recent().size();
    dictate();
    ASSERT_TRUE(eventually([&] { return idle(); }));
    // Polishing is still on and the token is still set, so only the test control can have kept the
    // request back. The count stays at the one request of the first dictation.
    EXPECT_EQ(service.requests_to("/api/desktop/polish").size(), 1u) << "a test run is never polished";
    EXPECT_EQ(last_dictation(), dictated());
    EXPECT_EQ(clipboard->texts().size(), copies) << "nothing copied";
    EXPECT_EQ(recent().size(), kept) << "nothing kept";
}

// The polish call against the stand-in service, on the test clock.
struct PolishFixture : ::testing::Test {
    PolishOutcome polish(const std::string &text, std::optional<std::string> token = "token-1") {
        // Each call gets a client of its own, so one case's token cannot reach the next. A token
        // of nullopt stands for a signed-out user.
        ApiClient api = new_api_client(service.origin(), std::move(token));
        return polish_text(api, text, "Text Editor", {"Tolva"}, clock);
    }
    test::StandInService service;
    platform::FakeClock clock;
};

TEST_F(PolishFixture, OutcomesAndTheUtf16Limit) {
    using Kind = PolishOutcome::Kind;
    // It takes four bytes in UTF-8 and is one code point, so the rows that use it tell the ways of
    // counting apart. 7999 + 2 = 8001 units is refused although it is only 8000 code points, and
    // 7998 + 2 = 8000 units is sent although it is 8002 bytes.
    const std::string smile = "\xF0\x9F\x98\x80"; // U+1F600: two UTF-16 units
    struct Case {
        const char *name;
        std::string text;
        std::optional<std::string> token;
        test::ServiceReply reply;
        Kind kind;
        std::string result; // the polished text or the reason
        bool sent;
    };
    const test::ServiceReply polished{200, R"({"text":" Done. "})"};
    const std::vector<Case> cases{
        {"signed out", "hello", std::nullopt, polished, Kind::NotSent, "signed_out", false},
        {"blank", " \n ", "t", polished, Kind::NotSent, "empty", false},
        {"8000 units are sent", std::string(8000, 'a'), "t", polished, Kind::Polished, "Done.", true},
        {"8001 units are not", std::string(8001, 'a'), "t", polished, Kind::NotSent, "too_long", false},
        {"a character above U+FFFF counts 2", std::string(7999, 'a') + smile, "t", polished, Kind::NotSent, "too_long", false},
        {"7998 and one such character are 8000", std::string(7998, 'a') + smile, "t", polished, Kind::Polished, "Done.", true},
        {"503", "hello", "t", test::ServiceReply{503, R"({"error":"busy"})"}, Kind::LocalFallback, "http_503", true},
        {"a blank answer", "hello", "t", test::ServiceReply{200, R"({"text":" \t "})"}, Kind::LocalFallback, "empty_answer", true},
        {"an answer that is not the record", "hello", "t", test::ServiceReply{200, R"({"texts":"x"})"}, Kind::LocalFallback,
         "network", true},
        {"a dropped connection", "hello", "t", test::ServiceReply{.drop = true}, Kind::LocalFallback, "network", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log lets the count below show whether this case sent anything, which
        // matters most for the texts that must never leave the machine.
        service.clear_log();
        service.on("POST", "/api/desktop/polish", c.reply);
        const PolishOutcome outcome = polish(c.text, c.token);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(c.kind == Kind::Polished ? outcome.text : outcome.reason, c.result);
        ASSERT_EQ(service.requests_to("/api/desktop/polish").size(), c.sent ? 1u : 0u);
        if (c.sent) {
            // The text must arrive exactly as it was passed in. Only the answer is trimmed, from "
            // Done. " to "Done.".
            const nlohmann::ordered_json expected{
                {"text", c.text}, {"appName", "Text Editor"}, {"customWords", nlohmann::ordered_json::array({"Tolva"})}};
            EXPECT_EQ(service.requests_to("/api/desktop/polish")[0].body, expected.dump()) << "keys in order";
        }
    }
}

TEST_F(PolishFixture, AServiceSilentPastTheDeadlineIsATimeout) {
    service.on("POST", "/api/desktop/polish", test::ServiceReply{200, R"({"text":"late"})", "application/json", {}, 1500ms});
    std::optional<PolishOutcome> outcome;
    // The call blocks until its deadline, so it runs on a second thread while this one moves the
    // clock. The outcome is read only after join(), so it needs no lock.
    std::thread call([&] { outcome = polish("hello"); });
    ASSERT_TRUE(clock.wait_for_pending(kPolishDeadline, 20s));
    // The deadline passes on the test clock at once, so the timeout does not depend on how long
    // the service really takes to answer.
    clock.advance(kPolishDeadline);
    call.join();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, PolishOutcome::Kind::LocalFallback);
    EXPECT_EQ(outcome->reason, "timeout");
}

} // namespace
} // namespace tolva
