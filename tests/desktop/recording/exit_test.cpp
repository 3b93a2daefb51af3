// Quitting and signing out let a recording finish first; sign-out waits for the outbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "flows_fixture.h"
#include "outbox/meeting_folders.h"
#include "outbox/outbox.h"
#include "state/quit.h"

namespace tolva::test {
namespace {

TEST(FinishBeforeExit, QuitDuringARecordingWaitsForItsStop) {
    FlowsFixture f;
    f.answer_create();
    ASSERT_TRUE(f.start_recording());
    // At 30 frames a second this sends 36 frames, so the recording holds screen content when the
    // quit comes.
    f.show_frames(1.2);
    request_quit(*f.app);
    EXPECT_TRUE(f.shell.exits().empty()) << "the quit waits for the recording";
    ASSERT_TRUE(f.drive_until([&] { return !f.shell.exits().empty(); }, std::chrono::seconds(20)));
    ASSERT_EQ(f.requests_to("/stop").size(), 1u) << "the stop call is made before the program ends";
    // A quit is reported to the server with the same reason as a stop by the user.
    EXPECT_EQ(nlohmann::json::parse(f.requests_to("/stop")[0].body)["reason"], "user");
    EXPECT_EQ(f.phase(), Phase::Idle);
    EXPECT_TRUE(f.shell.opened().empty()) << "no page opens on the way out";
    EXPECT_EQ(f.data_files(), std::vector<std::string>{});
}

TEST(FinishBeforeExit, QuitWhileTheUsersStopRunsWaitsForThatStop) {
    FlowsFixture f;
    f.answer_create();
    ASSERT_TRUE(f.start_recording());
    f.app->tasks().spawn([ctl = f.ctl] { stop_or_cancel(ctl); });
    // Without this wait the exit could get in first and make the stop itself, and the test would
    // no longer cover two overlapping stops.
    ASSERT_TRUE(f.shell.wait_for_count("tolva://detector-flush", 1)) << "the user's stop is under way";
    std::atomic<bool> returned{false};
    f.app->tasks().spawn([&, ctl = f.ctl] {
        finish_before_exit(ctl);
        returned = true;
    });
    // The exit waits for the running stop on the app's clock, which stands still: once that wait
    // is under way, only the stop's end lets the exit return.
    ASSERT_TRUE(f.clock.wait_for_pending(kOtherFinishWait)) << "the exit never waited for the running stop";
    EXPECT_FALSE(returned.load()) << "it waits on the running stop";
    ASSERT_TRUE(f.drive_until([&] { return returned.load(); }));
    EXPECT_EQ(f.phase(), Phase::Idle);
    EXPECT_EQ(f.requests_to("/stop").size(), 1u);
    EXPECT_EQ(f.shell.opened().size(), 1u) << "the user's stop opens its page";
}

TEST(FinishBeforeExit, QuitDuringTheCountdownCancelsIt) {
    FlowsFixture f;
    f.answer_create();
    f.app->tasks().spawn([ctl = f.ctl] { begin_recording(ctl); });
    ASSERT_TRUE(f.drive_until([&] { return f.ctl->current_snapshot().countdown == 3; }));
    // The countdown must be inside its clock wait, so that the cancel has to interrupt a wait and
    // not a gap between two steps.
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    finish_before_exit(f.ctl);
    // This waits without moving the fake clock, so Idle can only come from the cancel and not from
    // a countdown that ran out.
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.phase() == Phase::Idle; }));
    f.tasks->wait_idle();
    EXPECT_EQ(f.service.request_count(), 0u) << "nothing is recorded";
}

// The program ends during a countdown (a second quit while the first one waits): nothing starts.
TEST(FinishBeforeExit, AtTheProgramsEndACountdownStartsNothing) {
    FlowsFixture f;
    f.answer_create();
    f.app->tasks().spawn([ctl = f.ctl] { begin_recording(ctl); });
    ASSERT_TRUE(f.drive_until([&] { return f.ctl->current_snapshot().countdown == 2; }));
    // The number 2 is published before the wait for that step begins, so the test waits until
    // there is a wait to end.
    ASSERT_TRUE(f.clock.wait_for_new_wait(kCountdownStep));
    // The waits end although no time has passed. The countdown must not take this for a finished
    // step, or it would go on to the create call.
    f.clock.end_waits();
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.phase() == Phase::Idle; }));
    f.tasks->wait_idle();
    EXPECT_EQ(f.service.request_count(), 0u) << "the create call was made";
    EXPECT_TRUE(FlowsFixture::wait_until([&] { return f.microphone->open_streams() == 0; }));
}

TEST(FinishBeforeExit, NothingToFinishReturnsAtOnce) {
    FlowsFixture f;
    // The phase is set by hand, so the app looks busy while no recording exists; the exit must
    // leave that phase alone.
    f.ctl->publish([](Snapshot &s) { s.phase = Phase::Dictating; });
    finish_before_exit(f.ctl);
    EXPECT_EQ(f.phase(), Phase::Dictating);
}

TEST(SignOut, WhileRecordingItAsksFirstThenStopsWaitsAndSignsOut) {
    FlowsFixture f;
    f.answer_create();
    f.service.on("DELETE", "/api/mobile/session", ServiceReply{200, "{}"});
    int forgotten = 0;
    // The hook stands in for forgetting the sign-in: it counts its calls and clears the token.
    f.app->hooks.forget_sign_in = [&](Controller &ctl) {
        ++forgotten;
        ctl.set_token(std::nullopt);
    };
    ASSERT_TRUE(f.start_recording());
    // Without confirmation the call only raises the question and returns, so it can run on the
    // test thread while the clock stands still.
    sign_out_after_uploads(f.ctl, false);
    auto s = f.ctl->current_snapshot();
    EXPECT_TRUE(s.sign_out.confirm);
    EXPECT_FALSE(s.sign_out.working);
    EXPECT_EQ(f.phase(), Phase::Recording);

    ASSERT_TRUE(f.run_driven([ctl = f.ctl] { sign_out_after_uploads(ctl, true); }));
    s = f.ctl->current_snapshot();
    EXPECT_FALSE(s.sign_out.confirm);
    EXPECT_FALSE(s.sign_out.working);
    EXPECT_FALSE(s.sign_out.note.has_value());
    EXPECT_EQ(forgotten, 1);
    EXPECT_EQ(f.requests_to("/stop").size(), 1u);
    auto sessions = f.requests_to("/api/mobile/session");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].method, "DELETE");
    // The hook clears the token during sign-out, so the request must have taken its token before
    // that.
    EXPECT_EQ(sessions[0].header("authorization"), "Bearer token-1");
}

TEST(SignOut, AJournalThatCannotBeDeliveredGivesUpAfterThirtySeconds) {
    FlowsFixture f;
    Entry stuck;
    stuck.id = kRecordingId;
    stuck.server = f.service.origin();
    write_outbox_entry(f.data_dir() / "outbox", stuck);
    int drains = 0;
    // The replaced drain delivers nothing, so the journal stays pending until the wait gives up.
    f.app->hooks.run_outbox_drain = [&](const std::shared_ptr<Controller> &) { ++drains; };
    const std::uint64_t t0 = f.clock.monotonic_ms();
    ASSERT_TRUE(f.run_driven([ctl = f.ctl] { sign_out_after_uploads(ctl, false); }));
    EXPECT_GE(f.clock.monotonic_ms() - t0, 30'000u);
    // The fake clock moves in 20 ms steps and may run on a little before the end is noticed, hence
    // a window of one second and not an exact time.
    EXPECT_LT(f.clock.monotonic_ms() - t0, 31'000u);
    EXPECT_EQ(drains, 1) << "the drain is woken";
    EXPECT_EQ(f.ctl->current_snapshot().sign_out.note, std::string(kUploadsLaterNote));
    EXPECT_FALSE(f.ctl->token().has_value());
    EXPECT_TRUE(std::filesystem::exists(f.data_dir() / "outbox" / (std::string(kRecordingId) + ".json")))
        << "the journal stays for the next sign-in";
}

// One journal goes through four forms: another server's, this server's and stopped, unreadable,
// and handed over. Only the second counts as pending.
TEST(SignOut, AMeetingOfAnotherServerDoesNotHoldItBack) {
    FlowsFixture f;
    const std::string id = "MeetRec00001";
    const auto folder = *meetings_dir(*f.app) / id;
    std::filesystem::create_directories(folder);
    auto journal = new_journal(id, id, "https://other.test", std::nullopt, 10'800'000, 1);
    write_journal(folder, journal);
    EXPECT_FALSE(uploads_pending(*f.ctl));
    journal.server = f.service.origin();
    journal.state = MeetingState::Stopped;
    write_journal(folder, journal);
    EXPECT_TRUE(uploads_pending(*f.ctl));
    // A journal that does not read counts as nothing pending.
    std::ofstream(folder / "journal.json")
        << R"({"id":")" << id << R"(","server":")" << f.service.origin() << R"(","state":"stopped"})";
    EXPECT_FALSE(uploads_pending(*f.ctl));
    // The full journal is written again, so the state is the one difference from the pending form.
    journal.state = MeetingState::HandedOver;
    write_journal(folder, journal);
    EXPECT_FALSE(uploads_pending(*f.ctl));
}

} // namespace
} // namespace tolva::test
