// Pause and resume with the 295-second budget on the injected clock, and discard.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "flows_fixture.h"
#include "state/publication.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

bool paused(FlowsFixture &f) { return f.ctl->current_snapshot().paused; }

// Each state is compared by itself, so a notice carried into a second published state would count
// twice. An expected count of 1 therefore also rules out a repeat.
std::size_t notices_of(FlowsFixture &f, const std::string &text) {
    std::size_t n = 0;
    for (const auto &s : f.states())
        if (s["notice"] == text) ++n;
    return n;
}

// Whether a wait of `length` is under way on the fixture's clock.
bool waiting(FlowsFixture &f, milliseconds length) {
    const auto waits = f.clock.pending_waits();
    // The match is on the exact length, which lets a test tell the first pause's 295,000 ms wait
    // from the second pause's 235,000 ms one.
    return std::find(waits.begin(), waits.end(), length) != waits.end();
}

// What is left is the budget minus the pauses already ended and minus the pause still running. The
// function takes the clock record and the time source as arguments, so no recording or task is
// needed here.
TEST(PauseBudget, ArithmeticOfTheBudget) {
    platform::FakeClock time(0, 1000);
    RecordingClock clock;
    clock.started_ms = 1000;
    EXPECT_EQ(pause_budget_left(clock, time), 295'000u);
    clock.paused_total_ms = 60'000;
    time.advance(milliseconds(100'000));
    clock.paused_at_ms = 90'000; // paused 10 s ago
    // 295,000 - 60,000 from ended pauses - 10,000 from the running one = 225,000.
    EXPECT_EQ(pause_budget_left(clock, time), 225'000u);
    // The ended pauses alone now exceed 295,000, and the running one still adds 10,000. The result
    // has to stop at 0 and not go negative or wrap.
    clock.paused_total_ms = 300'000;
    EXPECT_EQ(pause_budget_left(clock, time), 0u) << "spent beyond the budget gives 0";
}

TEST(Pause, PausingTwiceIsOnePauseAndResumeMovesStartedAt) {
    FlowsFixture f;
    f.answer_create();
    ASSERT_TRUE(f.start_recording());
    const auto started = *f.ctl->current_snapshot().started_at;
    // Recording time just before the pause. It is read again after the resume, when it must be the
    // same although the clock has moved 2,000 ms.
    const std::uint64_t before = recording_clock_ms(*f.ctl->recording()->clock, f.clock);
    ASSERT_TRUE(pause_recording(f.ctl));
    const auto paused_at = f.ctl->current_snapshot().paused_at;
    EXPECT_EQ(paused_at, f.clock.now_unix_ms());
    // Later: a second pause would move the pause's start if it did anything. (The count of
    // published states cannot tell: the running recording publishes on its own.)
    f.clock.advance(milliseconds(500));
    ASSERT_TRUE(pause_recording(f.ctl)) << "already paused: success without change";
    EXPECT_EQ(f.ctl->current_snapshot().paused_at, paused_at);
    f.clock.advance(milliseconds(1500));
    ASSERT_TRUE(resume_after_pause(f.ctl));
    auto s = f.ctl->current_snapshot();
    EXPECT_FALSE(s.paused);
    EXPECT_FALSE(s.paused_at.has_value());
    // The whole pause, 500 + 1,500 ms, is added to the start. Had the second call begun a pause of
    // its own, the shift would be 1,500.
    EXPECT_EQ(*s.started_at, started + 2000);
    EXPECT_EQ(recording_clock_ms(*f.ctl->recording()->clock, f.clock), before) << "the pause is not recording time";
    ASSERT_TRUE(resume_after_pause(f.ctl)) << "not paused: success without change";
}

// The budget is shared by all pauses of a recording, and each pause starts a task that waits out
// what is left. On one time line the first pause begins at 0 and ends at 60,000, and the second
// begins at 65,000 and runs out at 300,000. The first task is not cancelled by the resume, so its
// wait still ends at 295,000, in the middle of the second pause.
TEST(Pause, TheBudgetResumesByItselfWithANotice) {
    FlowsFixture f;
    f.answer_create();
    ASSERT_TRUE(f.start_recording());
    const milliseconds budget(295'000);
    ASSERT_TRUE(pause_recording(f.ctl));
    // The task registers its wait on its own, after the call has returned. Moving the clock before
    // that would start the wait late and shift every time that follows.
    ASSERT_TRUE(f.clock.wait_for_pending(budget)) << "the first pause's task waits out the whole budget";
    f.clock.advance(milliseconds(60'000));
    ASSERT_TRUE(resume_after_pause(f.ctl));
    f.clock.advance(milliseconds(5'000));
    ASSERT_TRUE(pause_recording(f.ctl));
    // 295,000 - 60,000 left: the second pause ends 235,000 ms after it began.
    ASSERT_TRUE(f.clock.wait_for_pending(milliseconds(235'000)));
    // The first pause's task wakes here, past the end of its wait, and must end quietly.
    f.clock.advance(milliseconds(234'900));
    // The clock now stands at 299,900, past the first task's end at 295,000. Waiting until its
    // entry is gone proves that it woke, so the checks below are not passed simply because it had
    // not run yet.
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return !waiting(f, budget); })) << "the first pause's task never woke";
    EXPECT_TRUE(paused(f));
    EXPECT_EQ(notices_of(f, std::string(kPauseLimitReached)), 0u) << "the first pause's task ends quietly";
    // This reaches 300,000, the exact end of the second task's wait.
    f.clock.advance(milliseconds(100));
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return !paused(f); }));
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return notices_of(f, std::string(kPauseLimitReached)) == 1; }));
    EXPECT_EQ(f.phase(), Phase::Recording);
}

TEST(Pause, RefusedWithoutARunningRecording) {
    FlowsFixture f;
    EXPECT_EQ(pause_recording(f.ctl).error(), kNothingRecorded);
    // Just the published phase changes and no recording is attached, so resume and discard have to
    // refuse here as they would when idle.
    f.ctl->publish([](Snapshot &s) { s.phase = Phase::Countdown; });
    EXPECT_EQ(resume_after_pause(f.ctl).error(), kNothingRecorded);
    EXPECT_EQ(discard_active_recording(f.ctl).error(), kNothingRecorded);
}

TEST(Discard, ThrowsTheRecordingAwayWithoutAStopCall) {
    FlowsFixture f;
    f.answer_create();
    ASSERT_TRUE(f.start_recording());
    f.show_frames(1.2);
    // Uploads are finished first, so the requests counted later are not mixed with frames still on
    // their way.
    ASSERT_TRUE(f.uploads_settled());
    ASSERT_TRUE(pause_recording(f.ctl)) << "a paused recording can be discarded";
    f.service.on("DELETE", f.recording_path(), ServiceReply{503, "{}"}); // the service is down: discard goes on
    ASSERT_TRUE(discard_active_recording(f.ctl));
    EXPECT_EQ(f.phase(), Phase::Idle);
    auto s = f.ctl->current_snapshot();
    EXPECT_FALSE(s.paused);
    EXPECT_FALSE(s.recording_id.has_value());
    EXPECT_FALSE(s.url.has_value());
    EXPECT_EQ(f.requests_to("/stop").size(), 0u);
    std::size_t deletes = 0;
    for (const auto &r : f.service.requests())
        if (r.method == "DELETE") ++deletes;
    // One attempt and no retry: the 503 is accepted and the local side is cleaned up regardless.
    EXPECT_EQ(deletes, 1u);
    // The files may go after the discard has returned, so this drives the fixture until the folder
    // is empty instead of looking once.
    EXPECT_TRUE(f.drive_until([&] { return f.data_files().empty(); })) << "no journal, no segment folder";
    EXPECT_TRUE(f.shell.opened().empty());
    EXPECT_EQ(f.microphone->open_streams(), 0);
    EXPECT_EQ(discard_active_recording(f.ctl).error(), kNothingRecorded);
}

TEST(Discard, RefusedWhileTheStopFlowRuns) {
    FlowsFixture f;
    f.answer_create();
    ASSERT_TRUE(f.start_recording());
    auto rec = f.ctl->recording();
    // The flag is what pause and discard look at. The recording is still attached to the
    // controller, yet both answer as if there were none, so they cannot interfere with a stop in
    // progress.
    rec->finishing = true; // a stop has claimed it
    EXPECT_EQ(discard_active_recording(f.ctl).error(), kNothingRecorded);
    EXPECT_EQ(pause_recording(f.ctl).error(), kNothingRecorded);
    // The claim is given back so that the real stop flow can take it and end the recording in the
    // normal way.
    rec->finishing = false;
    ASSERT_TRUE(f.run_driven([ctl = f.ctl] { stop_active_recording(ctl, stop_reason::kUser); }));
}

} // namespace
} // namespace tolva::test
