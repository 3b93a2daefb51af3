// A running Jam's own schedule on the fake clock: the window pictures and their pacing, the end
// when the picked window closes, and the window text read, screened for keys and posted, with its
// retries and the pause while the session is locked.
#include <gtest/gtest.h>

#include <atomic>

#include "captured_log.h"
#include "flows_fixture.h"
#include "jam/context_readers.h"
#include "jam/jam_picker.h"
#include "jam/jam_start.h"
#include "jam/jam_state.h"
#include "jam/jam_tasks.h"
#include "platform/fakes/fake_accessibility_context.h"
#include "platform/fakes/fake_audio_output.h"
#include "recording/frame_upload.h"
#include "solid_frame.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kTickedWindow = 91;
constexpr std::int32_t kTickedPid = 5151;
const std::string kWindowPath = std::string("/api/recordings/") + kRecordingId + "/jam/window";
const std::string kFramesPath = std::string("/api/recordings/") + kRecordingId + "/frames";

// Stands in for the system's window lookup with an answer the test sets. The Jam's task may call
// it while the test reads the results, hence the atomics and the mutex.
class ScriptedPresence final : public platform::WindowPresence {
public:
    explicit ScriptedPresence(platform::Clock &clock) : clock(clock) {}
    // True means the window is there, false that it is gone, and nullopt that the check could not
    // be made. The time of the first check is stored before the count goes up, so a test that sees
    // a count above zero can rely on first_check().
    std::optional<bool> window_exists(std::uint32_t window_id) override {
        asked_for.store(window_id);
        std::lock_guard lock(mu);
        if (checks.load() == 0) first_check_ms = clock.monotonic_ms();
        ++checks;
        return answer;
    }
    std::uint64_t first_check() {
        std::lock_guard lock(mu);
        return first_check_ms;
    }
    void set(std::optional<bool> value) {
        std::lock_guard lock(mu);
        answer = value;
    }
    std::atomic<int> checks{0};
    std::atomic<std::uint32_t> asked_for{0};

private:
    platform::Clock &clock;
    std::mutex mu;
    // The window is there unless a test says otherwise, so a Jam does not end by itself in tests
    // about other things.
    std::optional<bool> answer = true;
    std::uint64_t first_check_ms = 0;
};

// A session lock the test switches on and off. It gives a definite answer each time; the nullopt
// the interface allows is not produced here.
class ScriptedLock final : public platform::SessionLock {
public:
    std::optional<bool> locked() override { return is_locked.load(); }
    std::atomic<bool> is_locked{false};
};

// A Jam on a 2600 x 1400 window whose text the fake accessibility tree gives, with the tick driven
// by hand unless `run_loop` starts the real task.
struct JamTicks : FlowsFixture {
    // Without `run_loop` the start environment has no task starter, so nothing ticks until the
    // test calls tick(). With it, the real loop runs and the test only drives the clock.
    explicit JamTicks(bool run_loop = false) {
        platform::SyntheticScreenSource::Options options;
        options.realtime = false;
        options.displays = {platform::DisplayInfo{1, platform::Rect{0, 0, 2600, 1400}, 1.0}};
        options.windows = {
            platform::WindowInfo{kTickedWindow, platform::Rect{0, 0, 2600, 1400}, "notes.txt", "Editor", kTickedPid}};
        screen = std::make_shared<platform::SyntheticScreenSource>(options);
        recording_environment(*app)->screen = screen;
        JamStartEnvironment start_env;
        if (run_loop) start_env.start_jam_tasks = start_jam_tasks;
        install_jam_start(*app, std::move(start_env));
        install_jam_picker(*app, JamPickerEnvironment{nullptr, 1, nullptr, nullptr});

        // The tree is looked up by process id: application, then frame, then label. The label is
        // kept in `text_node`, so a test can change the window's text by changing its name, or
        // take the whole application away by erasing the map entry.
        ax.applications[kTickedPid] = ax_app;
        text_node = ax_app->add(platform::FakeAccessible{.role = "frame", .name = "notes.txt"})
                        ->add(platform::FakeAccessible{.role = "label", .name = "first draft of the notes"});
        readers = std::make_shared<ContextReaders>(&ax, nullptr, std::nullopt, clock);
        install_jam_tasks(*app, JamTaskEnvironment{presence, session_lock, readers});

        // These are the answers of a willing service. A test that wants a failure first scripts
        // its replies for the window path before the start.
        answer_create(3'600'000, kRecordingId, true);
        service.on("POST", kFramesPath, ServiceReply{.status = 201});
        service.on("POST", kWindowPath, ServiceReply{.status = 204});
        // No picker has run here, so the state that the create flow expects to find is published
        // by hand.
        ctl->publish([](Snapshot &s) {
            s.phase = Phase::Starting;
            s.jam.active = true;
            s.jam.window = "Editor: notes.txt";
        });
    }

    // Starts the Jam on the plain microphone and shows it one frame.
    void start() {
        JamLaunch l;
        l.window = jam::JamWindow{"Editor", "notes.txt", "Editor: notes.txt", {0, 0, 2600, 1400}, kTickedWindow, kTickedPid};
        l.frame_sink = std::make_shared<jam::JamFrameSlot>();
        ASSERT_TRUE(ctl->ensure_microphone().has_value());
        auto playback = start_fallback_playback(*speakers);
        ASSERT_TRUE(playback.has_value());
        l.playback = std::make_shared<FallbackPlayback>(std::move(*playback));
        std::optional<std::string> answer;
        ASSERT_TRUE(run_driven([&] { answer = create_and_start_recording(ctl, std::nullopt, &l); }));
        ASSERT_EQ(answer, std::nullopt);
        ASSERT_EQ(phase(), Phase::Recording);
        rec = ctl->recording();
        jam = rec->jam;
        // Frame stamps are set from the real steady clock, not from the fake clock that paces the
        // ticks.
        next_frame_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        show_frames(0.1);
        // The tests' pictures are made from a captured frame, so the start waits until the capture
        // has stored one. Without this the first picture could find nothing to send.
        ASSERT_TRUE(FlowsFixture::wait_until([&] {
            std::lock_guard lock(rec->capture_shared->latest_frame_mu);
            return rec->capture_shared->latest_frame != nullptr;
        }));
        // Made last, because the ticker needs the recording and the Jam state that exist only once
        // the start has succeeded.
        ticker.emplace(ctl, rec, jam);
    }

    std::uint64_t now() { return recording_clock_ms(*rec->clock, clock); }
    // Moves the recording clock to `at_ms` (never back).
    void advance_to(std::uint64_t at_ms) {
        // The guard also keeps the unsigned subtraction from wrapping. While the recording is
        // paused this time stands still, so a test that moves through a pause has to advance
        // `clock` itself.
        const std::uint64_t current = now();
        if (at_ms > current) clock.advance(std::chrono::milliseconds(at_ms - current));
    }

    // Pictures (kind 1) on the relay, as JPEG bytes.
    std::vector<std::string> pictures() {
        std::vector<std::string> out;
        // Byte 4 holds the kind and the JPEG begins at byte 5, so a frame needs more than 5 bytes
        // to carry a picture. Microphone audio shares the relay and is left out by its kind.
        for (const auto &frame : relay().frames())
            if (frame.kind == StandInRelay::Frame::Kind::Binary && frame.data.size() > 5 && frame.data[4] == 1)
                out.push_back(frame.data.substr(5));
        return out;
    }
    StandInRelay &relay() { return service.relay(std::string("/relay/") + kRecordingId); }

    // A copy taken under the lock, so a test sees the last time and the pending flag as they were
    // at one moment. text_state() does the same for the window text.
    jam::JamFrameGate gate() {
        std::lock_guard lock(jam->gate_lock);
        return jam->frame_gate;
    }
    jam::WindowTextState text_state() {
        std::lock_guard lock(jam->window_text_lock);
        return jam->window_text;
    }
    // One tick; then waits for the read it may have started to end.
    bool tick() {
        // The result is false once the recording is finishing, which tells the task to end. The
        // read may run on past the tick, and without the wait below, checks on the posts and the
        // last read time would race with it.
        const bool go_on = ticker->tick();
        EXPECT_TRUE(FlowsFixture::wait_until([&] { return !jam->reading.load(); })) << "a read did not end";
        return go_on;
    }
    std::vector<ServiceRequest> window_posts() { return service.requests_to(kWindowPath); }

    platform::FakeAccessibilityContext ax;
    std::shared_ptr<platform::FakeAccessible> ax_app =
        std::make_shared<platform::FakeAccessible>(platform::FakeAccessible{.role = "application"});
    std::shared_ptr<platform::FakeAccessible> text_node;
    std::shared_ptr<ContextReaders> readers;
    // It keeps a reference to the fixture's clock, which belongs to the base class and so is built
    // before this member and outlives it.
    std::shared_ptr<ScriptedPresence> presence = std::make_shared<ScriptedPresence>(clock);
    std::shared_ptr<ScriptedLock> session_lock = std::make_shared<ScriptedLock>();
    std::shared_ptr<platform::FakeAudioOutput> speakers = std::make_shared<platform::FakeAudioOutput>();
    std::shared_ptr<ActiveRecording> rec;
    std::shared_ptr<jam::JamState> jam;
    std::optional<JamTicker> ticker;
};

TEST(JamTicks, APictureEveryTenSecondsOfRecordingTimeNeverLongerThan1280) {
    JamTicks f;
    f.start();
    const std::uint64_t t0 = f.now();
    // The start may already have used up some recording time; the test means something only if the
    // first 10 s are not over yet.
    ASSERT_LT(t0, 10'000u);
    EXPECT_TRUE(f.tick());
    f.advance_to(9'999);
    EXPECT_TRUE(f.tick());
    EXPECT_FALSE(f.gate().last_ms.has_value()) << "no picture before 10 s of recording time";

    f.advance_to(10'000);
    EXPECT_TRUE(f.tick());
    // The gate keeps the recording time of the last picture, and the next one is counted from
    // there.
    EXPECT_EQ(f.gate().last_ms, std::optional<std::uint64_t>(10'000));
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.pictures().size() == 1; }));
    // The window is 2600 x 1400, so the long side comes down to 1280 and the short one to 1400 *
    // 1280 / 2600 = 689.2, which gives 689.
    EXPECT_EQ(jpeg_size(f.pictures()[0]), (std::pair<int, int>{1280, 689}));

    // The next one 10 s after the last, not at each tick in between.
    f.advance_to(19'500);
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(f.gate().last_ms, std::optional<std::uint64_t>(10'000));
    f.advance_to(20'000);
    EXPECT_TRUE(f.tick());
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.pictures().size() == 2; }));
}

TEST(JamTicks, APictureTheRoutingSentRestartsTheCount) {
    JamTicks f;
    f.start();
    f.advance_to(4'000);
    // The `true` marks the request as live, so its picture also goes to the relay and moves the
    // gate to 4,000. At 10,000 only 6 s have passed since then and the tick sends nothing; the
    // next picture is due at 14,000.
    route_capture_frame(f.ctl, 4'000, true, "click");
    EXPECT_EQ(f.gate().last_ms, std::optional<std::uint64_t>(4'000));
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.pictures().size() == 1; }));
    EXPECT_EQ(jpeg_size(f.pictures()[0]), (std::pair<int, int>{1280, 689})) << "a Jam's live picture is 1280 px";

    f.advance_to(10'000);
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(f.gate().last_ms, std::optional<std::uint64_t>(4'000));
    f.advance_to(14'000);
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(f.gate().last_ms, std::optional<std::uint64_t>(14'000));
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.pictures().size() == 2; }));
}

TEST(JamTicks, LivePicturesArePacedToOneASecondWithOneDelayedPicture) {
    JamTicks f;
    f.start();
    const std::uint64_t t0 = f.now();
    // Three live requests within a second give two pictures. "a" goes out at once, "b" at +300 is
    // held back, and "c" at +600 finds a picture already pending and adds no other. The delayed
    // one goes at +1,000.
    route_capture_frame(f.ctl, t0, true, "a");
    f.advance_to(t0 + 300);
    route_capture_frame(f.ctl, t0 + 300, true, "b");
    EXPECT_TRUE(f.gate().pending);
    // The wait is 1,000 - 300 = 700 ms. It has to be registered on the fake clock before the clock
    // moves on, or the delayed picture would start its wait too late and miss the time checked
    // below.
    ASSERT_TRUE(f.clock.wait_for_pending(700ms)) << "the held-back picture waits for the rest of the second";
    f.advance_to(t0 + 600);
    route_capture_frame(f.ctl, t0 + 600, true, "c");
    EXPECT_EQ(f.gate().last_ms, std::optional<std::uint64_t>(t0));

    f.advance_to(t0 + 1'000);
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return !f.gate().pending; }));
    EXPECT_EQ(f.gate().last_ms, std::optional<std::uint64_t>(t0 + 1'000));
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.pictures().size() == 2; }));
    // Every request's frame is still uploaded.
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.requests_to("/frames").size() == 3; }));

    // A request that is not live is uploaded and leaves the gate alone.
    f.advance_to(t0 + 1'200);
    // The `false` makes this request not live. It comes only 200 ms after the last picture, and as
    // the gate takes no part, nothing is left pending for it.
    route_capture_frame(f.ctl, t0 + 1'200, false, "d");
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.requests_to("/frames").size() == 4; }));
    EXPECT_EQ(f.gate().last_ms, std::optional<std::uint64_t>(t0 + 1'000));
    EXPECT_FALSE(f.gate().pending);
    EXPECT_EQ(f.pictures().size(), 2u);
}

TEST(JamTicks, NothingIsSentOnceTheRecordingFinishes) {
    JamTicks f;
    f.start();
    const std::uint64_t t0 = f.now();
    route_capture_frame(f.ctl, t0, true, "a");
    // At the same moment as the first, so this picture is held back for the full 1,000 ms, the
    // wait looked for on the next line.
    route_capture_frame(f.ctl, t0, true, "b");
    ASSERT_TRUE(f.clock.wait_for_pending(1000ms));
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.pictures().size() == 1; }));

    // The stop begins before the held-back picture's second is over.
    auto ctl = f.ctl;
    // The stop runs as a task of its own so that the test can see it begin. Only when `finishing`
    // is set is the clock driven on, so the held-back picture cannot come due ahead of the stop.
    f.app->tasks().spawn([ctl] { stop_active_recording(ctl, stop_reason::kUser); });
    ASSERT_TRUE(f.wait_until([&] { return f.rec->finishing.load(); }));
    ASSERT_TRUE(f.drive_until([&] { return f.phase() == Phase::Idle; }));
    f.clock.advance(2000ms);
    // Once its 1,000 ms wait is gone from the clock, the delayed picture has woken up. The flag is
    // then still set and the last time still t0: it left without sending and without touching the
    // gate.
    ASSERT_TRUE(FlowsFixture::wait_until([&] {
        for (auto wait : f.clock.pending_waits())
            if (wait == 1000ms) return false;
        return true;
    }));
    EXPECT_TRUE(f.gate().pending) << "the delayed picture gave up";
    EXPECT_EQ(f.gate().last_ms, std::optional<std::uint64_t>(t0));

    // Counted after the stop is complete, so the comparison covers only the request and the tick
    // made afterwards.
    const std::size_t uploads = f.requests_to("/frames").size();
    route_capture_frame(f.ctl, t0 + 5'000, true, "after");
    EXPECT_FALSE(f.tick()) << "the tick task ends with the recording";
    EXPECT_EQ(f.requests_to("/frames").size(), uploads);
    EXPECT_EQ(f.pictures().size(), 1u);
}

TEST(JamTicks, ClosingThePickedWindowEndsTheJamWithTrackEnded) {
    struct Case {
        const char *what;
        std::optional<bool> answer;
        bool ends;
    } cases[] = {
        {"the window is gone", false, true},
        {"the check could not run", std::nullopt, false},
        {"the window is there", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        JamTicks f(true);
        CapturedLog log({std::string(kJamTarget)});
        // Set before the start, because the loop begins to tick as soon as the Jam runs.
        f.presence->set(c.answer);
        f.start();
        const std::uint64_t started = f.now();
        // The loop ticks at once and every 500 ms; the window is looked for at every 4th tick.
        ASSERT_TRUE(f.drive_until([&] { return f.presence->checks.load() >= 2 || f.phase() == Phase::Idle; }));
        EXPECT_EQ(f.presence->asked_for.load(), kTickedWindow);
        if (!c.ends) {
            EXPECT_EQ(f.phase(), Phase::Recording);
            EXPECT_EQ(log.count("the window was closed"), 0u);
            continue;
        }
        ASSERT_TRUE(f.drive_until([&] { return f.phase() == Phase::Idle; }));
        EXPECT_EQ(f.presence->checks.load(), 1) << "the first check that finds it gone ends the Jam";
        // first_check() is a plain clock reading. Taking off `started_ms` turns it into recording
        // time, and taking off `started` leaves the time since the start returned. Every 4th tick
        // of 500 ms is 2,000 ms, and the limit allows one tick more.
        EXPECT_LE(f.presence->first_check() - f.rec->clock->started_ms - started, 2'500u) << "noticed within about 2 s";
        EXPECT_EQ(log.count("[tolva/jam] the window was closed; stopping"), 1u);
        auto stops = f.requests_to("/stop");
        ASSERT_EQ(stops.size(), 1u);
        // The reason sent to the service sets this end apart from a stop by the user.
        EXPECT_EQ(nlohmann::json::parse(stops[0].body)["reason"], "track_ended");
    }
}

TEST(JamWindowText, TheFirstTickReadsAndPostsASortedBodyWithItsUrlKey) {
    JamTicks f;
    CapturedLog log({std::string(kJamTarget)});
    f.start();
    // No change signal has been given yet: the first read does not need one.
    EXPECT_TRUE(f.tick());
    ASSERT_EQ(f.window_posts().size(), 1u);
    const ServiceRequest post = f.window_posts()[0];
    const std::uint64_t read_at = f.text_state().last_read_ms;
    // Compared as raw text, so the sorted order of the keys is part of the check, and `url` has to
    // be present as null even though the window has none. `atMs` is the time of the read, and the
    // five words are those of the label.
    EXPECT_EQ(post.body, R"({"app":"Editor","atMs":)" + std::to_string(read_at) +
                             R"(,"source":"ax","text":"first draft of the notes","title":"notes.txt","url":null,"words":5})");
    EXPECT_EQ(post.header("content-type"), "application/json");
    EXPECT_EQ(post.header("x-tolva-relay-owner"), "owner-1");
    EXPECT_EQ(log.count("[tolva/jam] window text delivered (5 words, ax)"), 1u);

    // Nothing changed on screen: no read however many ticks pass.
    f.advance_to(read_at + 10'000);
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(f.text_state().last_read_ms, read_at);

    // A change signal with the same text reads again and posts nothing.
    want_window_text(*f.jam);
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(f.text_state().last_read_ms, read_at + 10'000);
    EXPECT_EQ(f.window_posts().size(), 1u);
}

TEST(JamWindowText, TwoSignalsASecondApartGiveOneRead3000MsAfterTheLast) {
    JamTicks f;
    f.start();
    EXPECT_TRUE(f.tick());
    const std::uint64_t first = f.text_state().last_read_ms;
    f.text_node->name = "second draft";

    // The 3,000 ms run from the last read and not from the last signal. With signals at first and
    // first + 1,000, the ticks up to first + 2,500 do nothing and the one at first + 3,000 reads;
    // counting from the second signal would make it first + 4,000.
    want_window_text(*f.jam);
    f.advance_to(first + 1'000);
    want_window_text(*f.jam);
    for (std::uint64_t at = first + 1'000; at < first + 3'000; at += 500) {
        f.advance_to(at);
        EXPECT_TRUE(f.tick());
    }
    EXPECT_EQ(f.text_state().last_read_ms, first);
    f.advance_to(first + 3'000);
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(f.text_state().last_read_ms, first + 3'000);
    f.advance_to(first + 3'500);
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(f.text_state().last_read_ms, first + 3'000) << "one read for both signals";
    ASSERT_EQ(f.window_posts().size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(f.window_posts()[1].body)["text"], "second draft");
}

TEST(JamWindowText, APausedClockHoldsTheReadBack) {
    JamTicks f;
    f.start();
    EXPECT_TRUE(f.tick());
    const std::uint64_t first = f.text_state().last_read_ms;
    f.advance_to(first + 1'000);
    want_window_text(*f.jam);
    {
        // The pause is written straight into the recording clock, under its lock. Recording time
        // then stands at first + 1,000 while the fake clock runs on for 5 s.
        std::lock_guard lock(f.rec->clock->lock);
        f.rec->clock->paused_at_ms = first + 1'000;
    }
    f.clock.advance(5'000ms);
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(f.text_state().last_read_ms, first) << "5 s of pause are not 3,000 ms of recording time";
    {
        std::lock_guard lock(f.rec->clock->lock);
        // Resuming clears the pause and adds its length to the total. Recording time goes on from
        // first + 1,000 and does not jump to first + 6,000, so the read is still 2,000 ms away.
        f.rec->clock->paused_at_ms.reset();
        f.rec->clock->paused_total_ms += 5'000;
    }
    // One millisecond short of the spacing, to fix the exact limit.
    f.advance_to(first + 2'999);
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(f.text_state().last_read_ms, first);
    f.advance_to(first + 3'000);
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(f.text_state().last_read_ms, first + 3'000);
}

TEST(JamWindowText, RetryRedactionAndTheLockedSession) {
    // A made-up key in a shape that the screening recognises.
    const std::string key = "sk-" + std::string(40, 'a');
    struct Case {
        const char *what;
        ServiceReply first;
        bool retried; // read and sent again 3,000 ms later without a new signal
    } answers[] = {
        {"503", ServiceReply{.status = 503}, true},
        {"404", ServiceReply{.status = 404}, false},
        // Past the deadline: a dropped connection would be tried again at once by the HTTP client.
        {"no answer", ServiceReply{.delay = 2s}, true},
    };
    for (const auto &answer : answers) {
        // Each reply is tried with and without a key in the text, because the second send has to
        // be screened just like the first.
        for (bool with_key : {false, true}) {
            SCOPED_TRACE(std::string(answer.what) + (with_key ? ", with a key" : ", without a key"));
            JamTicks f;
            CapturedLog log({std::string(kJamTarget)});
            // The replies are used in order: the first post gets the failure and the second one is
            // accepted.
            f.service.script("POST", kWindowPath, {answer.first, ServiceReply{.status = 204}});
            // The reply takes 2 s against a limit of 1,000 ms, so the request ends at its
            // deadline. The other rows answer at once and keep the usual limit.
            if (answer.first.delay > 0ms) recording_environment(*f.app)->http.deadline_limit = 1000ms;
            if (with_key) f.text_node->name = "token " + key + " here";
            f.start();

            // Locked: neither the text nor a picture leaves, however long it lasts.
            f.session_lock->is_locked = true;
            EXPECT_TRUE(f.tick());
            // Past the 10 s at which a picture falls due, so the empty gate shows that it was the
            // lock that held the picture back and not the pacing.
            f.advance_to(12'000);
            EXPECT_TRUE(f.tick());
            EXPECT_FALSE(f.text_state().read_once);
            EXPECT_FALSE(f.gate().last_ms.has_value());
            EXPECT_TRUE(f.window_posts().empty());

            // The first tick after the lock ends reads and sends.
            f.session_lock->is_locked = false;
            EXPECT_TRUE(f.tick());
            ASSERT_EQ(f.window_posts().size(), 1u);
            const std::string text = nlohmann::json::parse(f.window_posts()[0].body)["text"];
            EXPECT_EQ(text, with_key ? "token [secret removed] here" : "first draft of the notes");
            // The whole body is searched and not just its text, so the key must not turn up in
            // another field either.
            EXPECT_EQ(f.window_posts()[0].body.find("sk-"), std::string::npos);
            EXPECT_EQ(log.count("1 secret(s) removed from the window text"), with_key ? 1u : 0u);
            EXPECT_EQ(log.count("the window text was not delivered"), 1u);
            const std::uint64_t read_at = f.text_state().last_read_ms;

            // Still 500 ms short of the spacing, so even the replies that lead to a retry have one
            // post here.
            f.advance_to(read_at + 2'500);
            EXPECT_TRUE(f.tick());
            EXPECT_EQ(f.window_posts().size(), 1u) << "retries keep the 3,000 ms spacing";
            f.advance_to(read_at + 3'000);
            EXPECT_TRUE(f.tick());
            EXPECT_EQ(f.window_posts().size(), answer.retried ? 2u : 1u);
            if (!answer.retried) {
                // The text goes out again with the next change signal, even though it is the same.
                want_window_text(*f.jam);
                // The spacing has already passed, so this tick reads at once. The same text is
                // normally not sent twice, but a refused post does not count as delivered.
                EXPECT_TRUE(f.tick());
                EXPECT_EQ(f.window_posts().size(), 2u);
            }
            // Both branches have reached two posts by now, so this checks the retry as well as the
            // post after a new signal.
            EXPECT_EQ(f.window_posts()[1].body.find("sk-"), std::string::npos);
        }
    }
}

// A retry whose read finds nothing is tried again while the server still owes the text; once the
// text is delivered, a read that finds nothing waits for the next change.
TEST(JamWindowText, ARetryWhoseReadFindsNothingIsTriedAgain) {
    JamTicks f;
    CapturedLog log({std::string(kJamTarget)});
    // The 503 leaves the text owed to the server, and that debt drives the two reads that follow;
    // no change signal is given for them.
    f.service.script("POST", kWindowPath, {ServiceReply{.status = 503}, ServiceReply{.status = 204}});
    f.start();
    EXPECT_TRUE(f.tick());
    ASSERT_EQ(f.window_posts().size(), 1u);

    // The application leaves the accessibility bus: the retry's read finds nothing.
    f.ax.applications.erase(kTickedPid);
    f.advance_to(f.text_state().last_read_ms + 3'000);
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(log.count("the window's text could not be read"), 1u);
    EXPECT_EQ(f.window_posts().size(), 1u);

    f.ax.applications[kTickedPid] = f.ax_app;
    // The failed read has not cancelled the retry, which still comes without a signal once the
    // spacing has passed.
    f.advance_to(f.text_state().last_read_ms + 3'000);
    EXPECT_TRUE(f.tick());
    ASSERT_EQ(f.window_posts().size(), 2u) << "the text the server did not take goes out once it can be read";
    EXPECT_EQ(nlohmann::json::parse(f.window_posts()[1].body)["text"], "first draft of the notes");

    // Delivered: a change whose read finds nothing is not read again until the next change.
    f.ax.applications.erase(kTickedPid);
    // This signal is used up by the read that finds nothing. As the server has already taken the
    // text, nothing is owed and no retry is set.
    want_window_text(*f.jam);
    f.advance_to(f.text_state().last_read_ms + 3'000);
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(log.count("the window's text could not be read"), 2u);
    // Well past the spacing, so it is not the pacing that keeps a third failed read out of the
    // log.
    f.advance_to(f.text_state().last_read_ms + 9'000);
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(log.count("the window's text could not be read"), 2u);
    EXPECT_EQ(f.window_posts().size(), 2u);
}

} // namespace
} // namespace tolva::test
