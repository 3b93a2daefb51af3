// The start flow: refusals, the onboarding gate, the countdown and its cancel, and every way the
// start can fail, each with its sentence and exactly its clean-up.
#include <gtest/gtest.h>

#include <filesystem>

#include "service/api_client.h"
#include "flows_fixture.h"
#include "state/publication.h"
#include "service/recording_endpoints.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;

// Walks the published states in order and keeps each notice that is a string. A notice present in
// two states is listed twice, so comparing with a one-element list also proves that it appeared in
// just one state.
std::vector<std::string> notices(FlowsFixture &f) {
    std::vector<std::string> out;
    for (const auto &s : f.states())
        if (s["notice"].is_string()) out.push_back(s["notice"].get<std::string>());
    return out;
}

TEST(StartRefusals, AnotherActivityOrASignOutRefusesWithItsNotice) {
    struct Case {
        const char *name;
        std::function<void(Snapshot &)> setup;
        std::optional<std::string> notice; // none: refused silently
    };
    // The jam and "already recording" cases share the phase Recording and differ only in
    // jam.active. That flag alone decides between a notice and a silent refusal.
    const Case cases[] = {
        {"sign-out running", [](Snapshot &s) { s.sign_out.working = true; }, "Finishing sign out first"},
        {"meeting", [](Snapshot &s) { s.phase = Phase::MeetingRecording; }, "Finish recording the meeting first"},
        {"jam", [](Snapshot &s) { s.phase = Phase::Recording, s.jam.active = true; }, "Finish the Jam first"},
        {"dictating", [](Snapshot &s) { s.phase = Phase::Transcribing; }, "Finish dictating first"},
        {"already recording", [](Snapshot &s) { s.phase = Phase::Recording; }, std::nullopt},
        {"starting", [](Snapshot &s) { s.phase = Phase::Starting; }, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FlowsFixture f;
        f.ctl->publish(c.setup);
        // Taken after the setup is published, so the check below compares against the phase of the
        // case and not against the fixture's initial one.
        const Phase before = f.phase();
        EXPECT_FALSE(begin_recording(f.ctl));
        EXPECT_EQ(f.phase(), before);
        if (c.notice) EXPECT_EQ(notices(f), std::vector<std::string>{*c.notice});
        else EXPECT_TRUE(notices(f).empty());
        EXPECT_EQ(f.microphone->streams_built(), 0) << "no microphone is opened for a refused start";
        EXPECT_EQ(f.service.request_count(), 0u);
    }
}

// The hook answers false, which stops the start before the countdown. begin_recording still
// returns true here, so its result alone does not tell that a recording is under way; the phase
// does.
TEST(StartRefusals, IncompleteOnboardingOpensItsWindowInstead) {
    FlowsFixture f;
    int asked = 0;
    f.app->hooks.ensure_onboarded = [&](bool screen) {
        EXPECT_TRUE(screen);
        ++asked;
        return false;
    };
    EXPECT_TRUE(begin_recording(f.ctl));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(f.phase(), Phase::Idle);
    EXPECT_EQ(f.microphone->streams_built(), 0);
}

TEST(Countdown, CountsThreeTwoOneThenStartsAndPlaysTheSoundOnce) {
    FlowsFixture f;
    f.answer_create();
    std::vector<std::string> sounds;
    // Starts at a count the test never reaches, so the check for 0 below fails if the sound hook
    // never runs.
    std::size_t creates_when_played = 99;
    f.app->hooks.play_system_sound = [&](std::string_view name) {
        sounds.emplace_back(name);
        // Counts the create calls at the moment the sound plays, which fixes the order of the two.
        // A count taken after the start would be 1 either way.
        creates_when_played = f.service.requests_to("/api/recordings").size();
    };
    ASSERT_TRUE(f.start_recording());
    std::vector<int> shown;
    // Several states can be published during one second of the countdown, so neighbouring repeats
    // are folded: 3, 3, 2, 1 becomes 3, 2, 1. A number that came back later would still show.
    for (const auto &s : f.states())
        if (s["countdown"].is_number() && (shown.empty() || shown.back() != s["countdown"].get<int>()))
            shown.push_back(s["countdown"].get<int>());
    EXPECT_EQ(shown, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(sounds, std::vector<std::string>{"Tink"});
    EXPECT_EQ(creates_when_played, 0u) << "the sound plays between the countdown and the create call";
    auto s = f.ctl->current_snapshot();
    EXPECT_EQ(s.recording_id, std::string(kRecordingId));
    EXPECT_EQ(s.url, f.service.origin() + "/r/" + kRecordingId);
    EXPECT_EQ(s.cap_ms, 3'600'000u);
    EXPECT_EQ(s.started_at, f.clock.now_unix_ms());
    auto create = f.service.requests_to("/api/recordings");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].body, screen_create_body(std::nullopt)) << "a plain start sends no requestId";
    EXPECT_EQ(create[0].header("authorization"), "Bearer token-1");
}

TEST(Countdown, CancelAfterTwoEndsIdleAtOnceAndClosesTheMicrophone) {
    FlowsFixture f;
    f.answer_create();
    // begin_recording waits through the countdown on the fake clock, so it runs as a task while
    // this thread moves the time.
    f.app->tasks().spawn([ctl = f.ctl] { begin_recording(ctl); });
    ASSERT_TRUE(f.drive_until([&] { return f.ctl->current_snapshot().countdown == 2; }));
    // The countdown shows 2 before its wait begins. Holding on until a sleeper is registered makes
    // sure that the cancel interrupts a wait in progress, and that the time read next is the time
    // at which that wait started.
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    const std::uint64_t at = f.clock.monotonic_ms();
    cancel_countdown(f.ctl);
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.phase() == Phase::Idle; }));
    EXPECT_EQ(f.clock.monotonic_ms(), at) << "the cancel ends the one-second wait at once";
    EXPECT_FALSE(f.ctl->current_snapshot().countdown.has_value());
    // Polled because the stream may close a little after the phase has turned Idle.
    EXPECT_TRUE(FlowsFixture::wait_until([&] { return f.microphone->open_streams() == 0; }));
    EXPECT_EQ(f.service.request_count(), 0u);
}

// A cancel with no countdown running leaves its flag behind. The next start has to clear that flag
// before it counts, or it would stop at once.
TEST(Countdown, AStaleCancelDoesNotStopTheNextStart) {
    FlowsFixture f;
    f.answer_create();
    cancel_countdown(f.ctl); // nothing runs: only the flag is left set
    EXPECT_TRUE(f.start_recording());
}

TEST(Countdown, RecordOnAPromptSendsItsRequestId) {
    FlowsFixture f;
    f.answer_create();
    f.ctl->publish([](Snapshot &s) {
        s.phase = Phase::Asking;
        s.request = PendingRequest{"req-7", "Show the bug"};
    });
    // Confirming goes through confirm_record_prompt, which carries the pending request's id into
    // the create body. The next test starts from the same state through the ordinary start and
    // expects no id.
    f.app->tasks().spawn([ctl = f.ctl] { confirm_record_prompt(ctl); });
    ASSERT_TRUE(f.drive_until([&] { return f.phase() == Phase::Recording; }));
    auto create = f.service.requests_to("/api/recordings");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].body, screen_create_body(std::string("req-7")));
}

TEST(Countdown, StartFromAPromptDropsItsRequest) {
    FlowsFixture f;
    f.answer_create();
    f.ctl->publish([](Snapshot &s) {
        s.phase = Phase::Asking;
        s.request = PendingRequest{"req-7", "Show the bug"};
    });
    ASSERT_TRUE(f.start_recording());
    EXPECT_EQ(f.service.requests_to("/api/recordings")[0].body, screen_create_body(std::nullopt));
}

// A timeout carries the generation its prompt was given and acts only if the counter still holds
// that number after the wait. If the first prompt gets 1, the second raises the counter to 2, so
// the first timeout wakes with 1 and leaves the phase at Asking.
TEST(PromptTimeout, OnlyTheSamePromptGoesAfterSixtySeconds) {
    FlowsFixture f;
    f.ctl->publish([](Snapshot &s) {
        s.phase = Phase::Asking;
        s.request = PendingRequest{"req-1", "first"};
    });
    const std::uint64_t first = ++f.ctl->prompt_generation;
    f.app->tasks().spawn([ctl = f.ctl, first] { prompt_timeout(ctl, first); });
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    ++f.ctl->prompt_generation; // a second prompt replaced the first
    f.clock.advance(std::chrono::seconds(60));
    // Lets the timeout task finish before the phase is read. Otherwise Asking could merely mean
    // that the task had not woken yet.
    f.tasks->wait_idle();
    EXPECT_EQ(f.phase(), Phase::Asking);

    // Reads the counter without raising it, so this timeout belongs to the prompt that is now
    // current.
    const std::uint64_t second = f.ctl->prompt_generation.load();
    f.app->tasks().spawn([ctl = f.ctl, second] { prompt_timeout(ctl, second); });
    // The prompt's wait is sixty seconds long, so at 59.999 s it is still under way.
    ASSERT_TRUE(f.clock.wait_for_pending(std::chrono::seconds(60)));
    f.clock.advance(std::chrono::milliseconds(59'999));
    EXPECT_EQ(f.phase(), Phase::Asking) << "still up at 59.999 s";
    // 59'999 ms and 1 ms make exactly the 60'000 ms of the wait, so the prompt goes at the limit
    // and not a step later.
    f.clock.advance(std::chrono::milliseconds(1));
    f.tasks->wait_idle();
    EXPECT_EQ(f.phase(), Phase::Idle);
    EXPECT_FALSE(f.ctl->current_snapshot().request.has_value());
}

// Each failure of the start: what the user reads and what is left behind.
TEST(StartFailures, EachFailureShowsItsSentenceAndLeavesNothingBehind) {
    struct Case {
        const char *name;
        std::function<void(FlowsFixture &)> setup;
        std::string sentence;
        bool creates;   // the create call was made
        bool deletes;   // the recording is deleted on the service
        bool forgets;   // the sign-in is forgotten
    };
    // The expected sentences come from check_answer, fed with the same status and body that the
    // service returns in the cases below. A change of wording there needs no change here.
    const std::string busy = check_answer(HttpResponse{503, R"({"error":"busy"})"}).error().message;
    const std::string unauthorised = check_answer(HttpResponse{401, "{}"}).error().message;
    // A successful answer whose id and audio path each case can spoil separately.
    auto created = [](const std::string &id, const std::string &path) {
        return ServiceReply{200, nlohmann::json{{"id", id}, {"capMs", 60000}, {"wsAudioPath", path}}.dump()};
    };
    // The cases follow the order of the start, and what has to be undone grows with it. Without a
    // microphone no create call is made. With the id "abc" there is no valid recording id to
    // delete by, so no DELETE is expected. The path "//evil.test/x" begins with a slash but names
    // another host; its id is valid, so that recording is deleted.
    const Case cases[] = {
        {"microphone", [](FlowsFixture &f) { f.microphone->default_id.reset(); }, "No microphone is connected.", false,
         false, false},
        {"create refused", [](FlowsFixture &f) { f.service.on("POST", "/api/recordings", ServiceReply{503, R"({"error":"busy"})"}); },
         busy, true, false, false},
        {"create 401", [](FlowsFixture &f) { f.service.on("POST", "/api/recordings", ServiceReply{401, "{}"}); },
         unauthorised, true, false, true},
        {"id not a recording id",
         [&](FlowsFixture &f) { f.service.on("POST", "/api/recordings", created("abc", "/relay/abc")); },
         std::string(kUnknownIdSentence), true, false, false},
        {"relay path to another host",
         [&](FlowsFixture &f) { f.service.on("POST", "/api/recordings", created(kRecordingId, "//evil.test/x")); },
         std::string(kUnknownIdSentence), true, true, false},
        {"capture cannot start",
         [](FlowsFixture &f) {
             // The create call has to succeed first, so that the failure comes from the capture
             // and there is a recording to delete.
             f.answer_create();
             platform::SyntheticScreenSource::Options o;
             o.realtime = false;
             o.start_error = "denied";
             f.screen = std::make_shared<platform::SyntheticScreenSource>(o);
             // The new source goes into the app's recording environment as well as the fixture,
             // because replacing the fixture's pointer alone would leave the app with the earlier
             // one.
             recording_environment(*f.app)->screen = f.screen;
         },
         "Tolva can't see your screen (denied). Switch to an X11 session or XWayland, then reopen Tolva.",
         true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FlowsFixture f;
        int forgotten = 0;
        // Stands in for the real sign-out step: it counts the calls and drops the token. Only the
        // 401 case may reach it; the 503 must leave the sign-in alone.
        f.app->hooks.forget_sign_in = [&](Controller &ctl) {
            ++forgotten;
            ctl.set_token(std::nullopt);
        };
        c.setup(f);
        EXPECT_FALSE(f.start_recording());
        // Clean-up can still be running in tasks when the start has returned, so the requests and
        // files are examined only after these are done.
        f.tasks->wait_idle();

        auto s = f.ctl->current_snapshot();
        EXPECT_EQ(s.phase, Phase::Failed);
        EXPECT_EQ(s.error, c.sentence);
        // Fails only when an id remains in a case that deletes its recording. For the other cases
        // the condition is false whatever the id holds.
        EXPECT_FALSE(s.recording_id.has_value() && c.deletes) << "recordingId is cleared after a created recording";
        EXPECT_EQ(f.service.requests_to("/api/recordings").size(), c.creates ? 1u : 0u);
        std::size_t deletes = 0;
        // Counts DELETE requests to any path, so a deletion sent to an unexpected address is
        // noticed too.
        for (const auto &r : f.service.requests())
            if (r.method == "DELETE") ++deletes;
        EXPECT_EQ(deletes, c.deletes ? 1u : 0u);
        EXPECT_EQ(forgotten, c.forgets ? 1 : 0);
        EXPECT_EQ(f.data_files(), std::vector<std::string>{}) << "no journal and no segment folder";
        EXPECT_EQ(f.ctl->recording(), nullptr);
        EXPECT_TRUE(FlowsFixture::wait_until([&] { return f.microphone->open_streams() == 0; }))
            << "the microphone is released";
    }
}

} // namespace
} // namespace tolva::test
