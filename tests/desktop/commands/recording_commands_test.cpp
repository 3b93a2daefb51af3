// The recording, detector and sign-out commands wired to the recording flows: refusals, the detector's
// reports to the running recording, the flush acknowledgement and the sign-out question.
#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "state/publication.h"
#include "recording/recording.h"
#include "stand_in_service.h"
#include "captured_log.h"
#include "platform/fakes/fake_accessibility_context.h"
#include "recording/capture.h"
#include "jam/jam_state.h"

namespace tolva::test {
namespace {

using nlohmann::json;

struct RecordingCommands : CommandsFixture, ::testing::Test {
    // A running recording in the Controller's slot, created with the stand-in's origin and a token.
    std::shared_ptr<ActiveRecording> put_recording(const std::optional<std::string> &owner) {
        // Only the fields the commands under test read are filled in. The id has to match the one
        // in the service's routes, or the posts would go to paths with no prepared reply.
        auto rec = std::make_shared<ActiveRecording>();
        rec->id = "abcdefghijkl";
        rec->api = new_api_client(service.origin(), std::string("tok"));
        rec->relay.owner = std::make_shared<RelayOwnerSlot>();
        // The slot itself is always made; only the owner inside may be absent. With "owner-1" the
        // requests carry the x-tolva-relay-owner header, and with nullopt they carry none.
        rec->relay.owner->owner = owner;
        ctl->set_recording(rec);
        return rec;
    }
    // A capture whose newest frame is 64 x 48 of one grey.
    static void give_frame(ActiveRecording &rec) {
        // Replaces any capture the recording had, so the frame set here is its only one.
        rec.capture_shared = std::make_shared<CaptureShared>();
        auto frame = std::make_shared<platform::Frame>();
        frame->width = 64;
        frame->height = 48;
        // Four bytes per pixel and no padding: 64 * 4 = 256 bytes a row, and 256 * 48 = 12288
        // bytes in all, each set to 200.
        frame->stride = 64 * 4;
        frame->bgra.assign(static_cast<std::size_t>(frame->stride) * frame->height, 200);
        rec.capture_shared->latest_frame = frame;
        rec.capture_shared->frames = 1;
    }

    StandInService service;
};

TEST_F(RecordingCommands, PauseResumeAndDiscardRejectWhenNothingRecords) {
    for (const char *name : {"pause_recording", "resume_recording", "discard_recording"}) {
        EXPECT_EQ(rejected(name), "Nothing is being recorded") << name;
        // The threads noted by the fixture's log are compared with the test's own. A command
        // answered inline would have left this thread's id there.
        EXPECT_NE(log.threads().back(), std::this_thread::get_id()) << name << " did not run as a task";
    }
}

TEST_F(RecordingCommands, CancelCountdownDismissesAPromptOrStopsTheCountdown) {
    // Phase and request are set together, so the first cancel finds a prompt to dismiss and not a
    // countdown.
    ctl->publish([](Snapshot &s) {
        s.phase = Phase::Asking;
        s.request = PendingRequest{"req-12345678", "Show the bug"};
    });
    EXPECT_TRUE(ok("cancel_countdown").is_null());
    auto state = states().back();
    EXPECT_EQ(state["phase"], "idle");
    EXPECT_TRUE(state["request"].is_null());
    // Dismissing the prompt must leave the flag alone, since no countdown was stopped.
    EXPECT_FALSE(ctl->countdown_cancelled.load());

    // With nothing counting down the flag is set; the next countdown clears it before it begins.
    EXPECT_TRUE(ok("cancel_countdown").is_null());
    // The same command took the other branch, because the first call had already put the phase
    // back to idle.
    EXPECT_TRUE(ctl->countdown_cancelled.load());
}

TEST_F(RecordingCommands, StopRecordingDuringTheCountdownCancelsIt) {
    ctl->publish([](Snapshot &s) {
        s.phase = Phase::Countdown;
        // No countdown task runs here. Only the published phase says so, and the flag is the one
        // visible result of the stop.
        s.countdown = 2;
    });
    EXPECT_TRUE(ok("stop_recording").is_null());
    tasks->wait_idle();
    EXPECT_TRUE(ctl->countdown_cancelled.load());
}

TEST_F(RecordingCommands, PostSignalSendsTheSignalToTheRunningRecording) {
    // The route is ready before the first call, so the empty log below comes from the absent
    // recording and not from an unprepared path.
    service.on("POST", "/api/recordings/abcdefghijkl/signals", ServiceReply{.status = 204});
    EXPECT_TRUE(ok("post_signal", {{"kind", "nav"}, {"tMs", 1200}, {"tEndMs", 1500}, {"payload", {{"z", 1}, {"a", nullptr}}}})
                    .is_null());
    tasks->wait_idle();
    // The command still answers null with nothing recording; the signal is dropped without an
    // error.
    EXPECT_TRUE(service.requests_to("/api/recordings/abcdefghijkl/signals").empty()); // nothing records

    put_recording(std::string("owner-1"));
    EXPECT_TRUE(ok("post_signal", {{"kind", "nav"}, {"tMs", 1200}, {"tEndMs", 1500}, {"payload", {{"z", 1}, {"a", nullptr}}}})
                    .is_null());
    tasks->wait_idle();
    auto sent = service.requests_to("/api/recordings/abcdefghijkl/signals");
    ASSERT_EQ(sent.size(), 1u);
    // The body is compared as text. JSON objects here come out with sorted keys, so "a" precedes
    // "z" although it was given second, and "tEndMs" precedes "tMs" because 'E' sorts before 'M'.
    // The null under "a" must survive.
    EXPECT_EQ(sent[0].body, R"({"kind":"nav","payload":{"a":null,"z":1},"tEndMs":1500,"tMs":1200})");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(sent[0].header("x-tolva-relay-owner"), "owner-1");
}

TEST_F(RecordingCommands, PageChangeSignalsAskTheLiveJamToReadItsWindowAgain) {
    service.on("POST", "/api/recordings/abcdefghijkl/signals", ServiceReply{.status = 204});
    struct Case {
        const char *kind;
        bool finishing;
        bool wanted;
    } cases[] = {
        {"nav", false, true},   {"local_change", false, true}, {"click", false, false},
        {"keys", false, false}, {"nav", true, false},
    };
    for (const auto &c : cases) {
        // A new recording for each case, because refresh_wanted set by "nav" would otherwise still
        // be true when "click" expects false.
        auto rec = put_recording(std::nullopt);
        rec->jam = std::make_shared<jam::JamState>(jam::JamWindow{}, 0, std::make_shared<jam::JamFrameSlot>(), nullptr,
                                                   nullptr, nullptr);
        // The last case repeats "nav", which asked for a refresh in the first, with finishing set:
        // a recording that is ending no longer wants its window read.
        rec->finishing = c.finishing;
        EXPECT_TRUE(ok("post_signal", {{"kind", c.kind}, {"tMs", 1}, {"tEndMs", 2}, {"payload", nullptr}}).is_null());
        // Read without waiting for the tasks, so the flag has to be set before the command
        // answers. The lock is the one that guards window_text.
        std::lock_guard lock(rec->jam->window_text_lock);
        EXPECT_EQ(rec->jam->window_text.refresh_wanted, c.wanted) << c.kind << (c.finishing ? " while finishing" : "");
    }
    // Lets the five posts finish before the test ends and the service they talk to is destroyed.
    tasks->wait_idle();
}

TEST_F(RecordingCommands, PostPointerSendsTheSamplesUnchangedAndRetriesOnlyServerErrors) {
    put_recording(std::nullopt);
    // Whole numbers and a fraction are mixed on purpose: 1 must not turn into 1.0 on the way, and
    // 4.5 must not be rounded.
    json samples = json::parse(R"([[1,2,3],[4.5,6,7]])");
    // Server errors are tried three times in all; other refusals end the post at once.
    for (auto [status, attempts] : std::vector<std::pair<unsigned, std::size_t>>{{500, 3}, {503, 3}, {404, 1}, {204, 1}}) {
        // Empties the log so that each status counts its own attempts. Otherwise the three posts
        // for 500 would be added to the three for 503 and make six.
        service.clear_log();
        service.on("POST", "/api/recordings/abcdefghijkl/pointer", ServiceReply{.status = status});
        EXPECT_TRUE(ok("post_pointer", {{"samples", samples}}).is_null());
        tasks->wait_idle();
        auto sent = service.requests_to("/api/recordings/abcdefghijkl/pointer");
        ASSERT_EQ(sent.size(), attempts) << status;
        EXPECT_EQ(sent[0].body, R"({"samples":[[1,2,3],[4.5,6,7]]})");
        EXPECT_EQ(sent[0].header("content-type"), "application/json");
        // The recording was put in place without an owner, so the header must be left out and not
        // sent empty.
        EXPECT_FALSE(sent[0].has_header("x-tolva-relay-owner"));
    }
}

TEST_F(RecordingCommands, SignalTimesThatAreNotWholeMillisecondsAreRefusedBeforeAnythingIsSent) {
    put_recording(std::nullopt);
    const std::string signals = "/api/recordings/abcdefghijkl/signals";
    service.on("POST", signals, ServiceReply{.status = 204});
    for (const auto &[key, value] : std::vector<std::pair<std::string, json>>{
             {"tMs", 12.5}, {"tMs", -1}, {"tEndMs", "12"}, {"tEndMs", nullptr}, {"tMs", 1e30}}) {
        // The arguments start out valid, and the next line spoils one key. A refusal can then only
        // come from that key, which the message must name.
        json args{{"kind", "nav"}, {"tMs", 1200}, {"tEndMs", 1500}, {"payload", nullptr}};
        // The values cover a fraction, a negative number, a string holding digits, null, and 1e30,
        // which is whole but far too large for a 64-bit integer.
        args[key] = value;
        EXPECT_NE(rejected("post_signal", args).find("invalid args `" + key + "` for command `post_signal`"),
                  std::string::npos)
            << key << " = " << value.dump();
    }
    tasks->wait_idle();
    // The route would have answered 204, so an empty log shows that the refusal came before any
    // request.
    EXPECT_TRUE(service.requests_to(signals).empty());
}

TEST_F(RecordingCommands, SignalFailuresLogOnceAndPointerFailuresStaySilent) {
    // Captures only lines of the session target, which lets the total at the end stand for both
    // failures together.
    test::CapturedLog lines({std::string(kSessionTarget)});
    put_recording(std::nullopt);
    const std::string signals = "/api/recordings/abcdefghijkl/signals";
    const std::string pointer = "/api/recordings/abcdefghijkl/pointer";
    // The two statuses take different paths: 404 ends the signal's post after one attempt, while
    // 500 makes the pointer's post use all three.
    service.on("POST", signals, ServiceReply{.status = 404});
    service.on("POST", pointer, ServiceReply{.status = 500});
    EXPECT_TRUE(ok("post_signal", {{"kind", "nav"}, {"tMs", 1}, {"tEndMs", 2}, {"payload", nullptr}}).is_null());
    EXPECT_TRUE(ok("post_pointer", {{"samples", json::array()}}).is_null());
    tasks->wait_idle();
    EXPECT_EQ(service.requests_to(signals).size(), 1u) << "a 404 is not tried again";
    EXPECT_EQ(service.requests_to(pointer).size(), 3u);
    EXPECT_EQ(lines.count("[tolva/signals] The server answered 404."), 1u);
    // One matching line and one line in total: the three failed pointer attempts added nothing.
    EXPECT_EQ(lines.lines().size(), 1u) << "the pointer's failure leaves no line";
}

TEST_F(RecordingCommands, CaptureFrameUploadsAStillOfTheRunningRecording) {
    const std::string frames = "/api/recordings/abcdefghijkl/frames";
    service.on("POST", frames, ServiceReply{.status = 200});
    EXPECT_TRUE(ok("capture_frame", {{"atMs", 1500}, {"live", false}, {"reason", "post_change"}}).is_null());
    tasks->wait_idle();
    EXPECT_TRUE(service.requests_to(frames).empty()); // nothing records

    auto rec = put_recording(std::string("owner-1"));
    rec->clock = std::make_shared<RecordingClock>();
    give_frame(*rec);
    EXPECT_TRUE(ok("capture_frame", {{"atMs", 1500}, {"live", false}, {"reason", "post_change"}}).is_null());
    // The caller gets null for the dropped request as well, so only the service's log tells the
    // two apart.
    EXPECT_TRUE(ok("capture_frame", {{"atMs", 1600}, {"live", false}, {"reason", "Deixis"}}).is_null()); // dropped
    tasks->wait_idle();
    auto sent = service.requests_to(frames);
    ASSERT_EQ(sent.size(), 1u);
    // tMs is the atMs of the first call, and the size comes from the 64 x 48 frame in the capture,
    // not from the arguments.
    EXPECT_EQ(sent[0].query, "tMs=1500&reason=post_change&width=64&height=48");
    EXPECT_EQ(sent[0].header("content-type"), "image/jpeg");
    EXPECT_EQ(sent[0].header("x-tolva-relay-owner"), "owner-1");
}

TEST_F(RecordingCommands, TheContextTrackFollowsAnUploadedFrameOnlyWhenAskedForExactly) {
    const std::string frames = "/api/recordings/abcdefghijkl/frames";
    const std::string ax = frames + "/ax";
    service.on("POST", frames, ServiceReply{.status = 200});
    service.on("POST", ax, ServiceReply{.status = 204});
    auto context = std::make_shared<platform::FakeAccessibilityContext>();
    context->application = std::make_shared<platform::FakeAccessible>();
    context->application->add({.role = "frame", .name = "Notes", .frame = platform::Rect{0, 0, 64, 48}, .active = true});
    // Handed over as a pointer to the interface, not to the fake, since the interface is the type
    // the program works with.
    app->manage(std::shared_ptr<platform::AccessibilityContext>(context));

    auto rec = put_recording(std::string("owner-1"));
    give_frame(*rec);
    // The area equals the active window's rectangle, so the fake window lies wholly inside what is
    // captured.
    rec->capture_shared->set_capture_area(platform::Rect{0, 0, 64, 48}, 48);

    for (const auto &[value, posts] : std::vector<std::pair<const char *, std::size_t>>{
             {"true", 0}, {"1 ", 0}, {nullptr, 0}, {"1", 1}}) {
        // Every turn must show exactly one frame upload, so the requests of the turn before are
        // removed first.
        service.clear_log();
        if (value) setenv("TOLVA_RECORD_AX", value, 1);
        else unsetenv("TOLVA_RECORD_AX");
        // The variable is changed between calls in one process, and the result follows it, so each
        // capture has to look at its current value.
        EXPECT_TRUE(ok("capture_frame", {{"atMs", 900}, {"live", false}, {"reason", "baseline"}}).is_null());
        tasks->wait_idle();
        // The still goes up in all four cases; the variable decides only about the second post.
        EXPECT_EQ(service.requests_to(frames).size(), 1u);
        const auto sent = service.requests_to(ax);
        // "true" and "1 " with its trailing space count as off, just like an unset variable. Only
        // the exact text "1" brings one post.
        ASSERT_EQ(sent.size(), posts) << (value ? value : "unset");
        if (posts) {
            EXPECT_EQ(sent[0].query, "tMs=900&reason=baseline");
            EXPECT_EQ(sent[0].header("x-tolva-relay-owner"), "owner-1");
        }
    }
    // The environment belongs to the whole process and the last case left "1" in it, so it is
    // removed before other tests run.
    unsetenv("TOLVA_RECORD_AX");
}

TEST_F(RecordingCommands, DetectorFlushedFiresTheArmedWaiterOnce) {
    EXPECT_TRUE(ok("detector_flushed").is_null()); // no recording: nothing happens
    auto rec = put_recording(std::nullopt);
    // The test keeps its own reference, so it can still ask whether the waiter fired after the
    // recording has let go of it.
    auto ack = std::make_shared<OneShot>();
    rec->flush_ack = ack;
    EXPECT_TRUE(ok("detector_flushed").is_null());
    EXPECT_TRUE(ack->fired());
    // Firing also empties the slot, which is why the next call has nothing left to fire.
    EXPECT_EQ(rec->flush_ack, nullptr);
    EXPECT_TRUE(ok("detector_flushed").is_null()); // the second finds no waiter
}

TEST_F(RecordingCommands, SelectMicDuringARecordingLeavesItsMicrophoneAlone) {
    // Counts attempts to open a microphone. The hook would succeed, so a count of zero means it
    // was not called at all.
    int opens = 0;
    app->hooks.open_selected_microphone = [&](Controller &) -> std::expected<MicStream, std::string> {
        ++opens;
        return MicStream{};
    };
    put_recording(std::nullopt);
    // Even an empty stream counts as an open microphone for the Controller, so no audio device is
    // needed.
    ctl->swap_microphone(MicStream{});
    EXPECT_TRUE(ok("select_mic", {{"name", "Headset"}}).is_null());
    // The new choice is still published during a recording; only the stream in use stays as it is.
    EXPECT_EQ(states().back()["mic"], "Headset");
    EXPECT_EQ(opens, 0);
    bool still_open = false;
    // The callback gets a null pointer when no microphone is held, so this tells an untouched
    // stream from one that was closed.
    ctl->with_microphone([&](MicStream *stream) { still_open = stream != nullptr; });
    EXPECT_TRUE(still_open);
}

TEST_F(RecordingCommands, SignOutAsksDuringARecordingAndSignsOutWhenIdle) {
    ctl->publish([](Snapshot &s) { s.phase = Phase::Recording; });
    EXPECT_TRUE(ok("sign_out").is_null());
    tasks->wait_idle();
    // While recording, sign_out only raises the question. The cancel that follows takes it back.
    EXPECT_EQ(states().back()["signOut"]["confirm"], true);
    EXPECT_TRUE(ok("sign_out_cancel").is_null());
    EXPECT_EQ(states().back()["signOut"]["confirm"], false);

    // A sign-out under way is not started again.
    ctl->publish([](Snapshot &s) {
        s.phase = Phase::Idle;
        s.sign_out.working = true;
    });
    // Counted after the publish above, so that only events caused by the command could raise the
    // number.
    std::size_t events = shell.count(kStateEvent);
    EXPECT_TRUE(ok("sign_out_confirm").is_null());
    tasks->wait_idle();
    // No new state event means the second sign-out changed nothing, although the command answered
    // null as usual.
    EXPECT_EQ(shell.count(kStateEvent), events);

    // Nothing busy: signs out at once and ends not working.
    ctl->publish([](Snapshot &s) { s.sign_out.working = false; });
    EXPECT_TRUE(ok("sign_out").is_null());
    tasks->wait_idle();
    // The state is read after the tasks are done, because the sign-out may publish other states on
    // its way to this one.
    auto state = states().back();
    EXPECT_EQ(state["signOut"]["working"], false);
    EXPECT_EQ(state["signOut"]["confirm"], false);
}

} // namespace
} // namespace tolva::test
