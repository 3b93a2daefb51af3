// The live part upload of a recording meeting against the stand-in service, on the fake clock: the
// back-off and the not-uploading mark, a service that ends the recording, a meeting that started
// without the service, and how the driver's journal copy is merged back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_fixture.h"
#include "captured_log.h"
#include "eventually.h"
#include "outbox/meeting_folders.h"
#include "base/log_targets.h"
#include "meeting/meeting_run.h"
#include "meeting_rig.h"
#include "stand_in_service.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ServiceReply;
using test::kMeetingId;

// The folder and the journal carry this name while a meeting has no recording id; LiveRig falls
// back to it when built with nullopt.
const std::string kPending = "pending-0a1b2c3d";

// A recording meeting put together by hand, with no capture and no writer: part files and a
// journal on disk, and the meeting registered with the controller, so the upload loop can run
// against the service alone. The service is declared before the app fixture because the fixture's
// setup reads its origin.
struct LiveRig {
    test::StandInService service;
    test::AppFixture f{test::AppSetup{.server = service.origin()}};
    test::CapturedLog log{{std::string(kMeetingTarget)}};
    std::shared_ptr<MeetingRun> meeting = std::make_shared<MeetingRun>();
    std::thread loop;
    // Set as the loop thread's last act. Tests read it to see that the loop gave up by itself, and
    // the destructor to know when it can stop moving time.
    std::atomic<bool> ended{false};

    // With an id the journal looks like that of a meeting the service knows; with nullopt it has
    // neither id nor lease. Zero parts leave just the journal in the folder, which is enough for
    // the merge tests.
    LiveRig(std::optional<std::string> id, std::uint32_t parts) {
        install_meetings(*f.app, {});
        f.ctl->set_token("bearer-1");
        meeting->name = id.value_or(kPending);
        meeting->folder = *meetings_dir(*f.app) / meeting->name;
        fs::create_directories(meeting->folder);
        for (std::uint32_t n = 0; n < parts; ++n) (void)durable_write(meeting->folder, std::to_string(n), part(n));
        meeting->journal = std::make_shared<SharedJournal>();
        Journal &journal = meeting->journal->journal;
        // A lease comes with an id only, so an offline meeting has to learn both from the service.
        // The cap of 10'800'000 ms is three hours.
        journal = new_journal(meeting->name, id, service.origin(), id ? std::optional<std::string>("owner-1") : std::nullopt,
                              10'800'000, f.clock.now_unix_ms());
        // Has to match the number of part files written above; the upload tests wait until
        // ledger.below reaches the same figure.
        journal.total = parts;
        write_journal(meeting->folder, journal);
        meeting->wake = std::make_shared<Notify>();
        meeting->status = std::make_shared<MeetingAudioStatus>();
        meeting->audio_clock = std::make_shared<std::atomic<std::uint64_t>>(0);
        f.ctl->set_meeting(meeting);
    }
    // The thread uses the members of this rig, so it must be over before they are destroyed. The
    // stop flag is set before the wake-up, so a loop that wakes finds it set. A rig that never
    // called run() has no thread to join.
    ~LiveRig() {
        if (!loop.joinable()) return;
        meeting->stop.store(true);
        meeting->wake->notify_one();
        // A loop asleep in its back-off wakes once time has moved on.
        while (!ended.load()) {
            f.clock.advance(1min);
            // A short sleep in real time gives the loop thread a chance to run between two fake
            // minutes.
            std::this_thread::sleep_for(1ms);
        }
        loop.join();
    }
    static std::string part(std::uint32_t n) { return "part " + std::to_string(n); }
    void run() {
        loop = std::thread([this] {
            live_upload_loop(f.ctl, meeting);
            ended.store(true);
        });
    }
    // The loop changes the status from its own thread, hence the lock.
    bool not_uploading() {
        std::lock_guard lock(meeting->status->mutex);
        return meeting->status->not_uploading;
    }
    // Reads the file and not the shared journal, so a test sees what was really stored. The result
    // is dereferenced unchecked: the folder must hold a readable journal, which the constructor
    // provides.
    Journal on_disk() { return *read_journal(meeting->folder); }
    std::string chunks_path(const std::string &id) { return "/api/recordings/" + id + "/video-chunks"; }
};

TEST(LiveUpload, FailuresBackOffAndShowNotUploadingFromTheFifth) {
    LiveRig rig(kMeetingId, 2);
    std::atomic<bool> accept{false};
    rig.service.on("POST", rig.chunks_path(kMeetingId),
                   [&](const test::ServiceRequest &) { return ServiceReply{.status = accept.load() ? 204u : 503u}; });
    rig.run();
    // A new wait on the clock means the loop has failed once more and gone to sleep, so the mark
    // is read after failures one to four, never in the middle of an attempt.
    for (const auto wait : {2s, 4s, 8s, 16s}) {
        ASSERT_TRUE(rig.f.clock.wait_for_new_wait(wait)) << wait.count();
        EXPECT_FALSE(rig.not_uploading()) << "before the fifth failure";
        rig.f.clock.advance(wait);
    }
    // The fifth failure sleeps 16 s again and not 32 s: the back-off doubles from 2 s and stays at
    // 16 s.
    ASSERT_TRUE(rig.f.clock.wait_for_new_wait(16s));
    EXPECT_TRUE(rig.not_uploading());
    EXPECT_EQ(rig.log.count("upload: part"), 5u);

    accept.store(true);
    rig.f.clock.advance(16s);
    // One success is enough to clear the mark, and the second part follows with no more time
    // passing: parts 0 and 1 are in, so below is 2.
    EXPECT_TRUE(test::eventually([&] { return !rig.not_uploading() && rig.on_disk().ledger.below == 2; }));
    // The refused attempts are among these requests, so retries must carry the token and the lease
    // as well.
    for (const auto &request : rig.service.requests_to(rig.chunks_path(kMeetingId))) {
        EXPECT_EQ(request.header("authorization"), "Bearer bearer-1");
        EXPECT_EQ(request.header("x-tolva-relay-owner"), "owner-1");
    }
}

TEST(LiveUpload, ARefusedPartEndsLiveUploading) {
    LiveRig rig(kMeetingId, 3);
    rig.service.on("POST", rig.chunks_path(kMeetingId), ServiceReply{.status = 410});
    rig.run();
    // Time is never moved here: a 410 must end the loop at once, without a back-off, and show the
    // mark without waiting for a fifth failure.
    EXPECT_TRUE(test::eventually([&] { return rig.ended.load(); }));
    EXPECT_TRUE(rig.not_uploading());
    EXPECT_EQ(rig.log.count("the server will not take this recording any more (refused); it stays on this computer"), 1u);
    EXPECT_EQ(rig.on_disk().state, MeetingState::Refused);
}

TEST(LiveUpload, AMeetingStartedOfflineGetsItsRecordingWhenTheServiceReturns) {
    LiveRig rig(std::nullopt, 3);
    // Set by hand because the rig skips the start; the end of the test checks that the loop clears
    // it.
    rig.f.ctl->publish([](Snapshot &s) { s.meeting.offline = true; });
    rig.service.script("POST", "/api/recordings",
                       {ServiceReply{.status = 503},
                        ServiceReply{.status = 201,
                                     .body = R"({"id":"MeetRec_0001","meeting":true,"relayOwner":"owner-9","capMs":3600000})"}});
    rig.service.on("POST", rig.chunks_path(kMeetingId), ServiceReply{.status = 204});
    rig.run();
    // One attempt at once, the next 30 s later; the loop looks again every 5 s.
    for (int step = 0; step < 6; ++step) {
        // The checks fall at 0, 5, 10, 15, 20 and 25 s, each with one attempt made so far; the
        // sixth advance reaches 30 s and makes the second one due.
        ASSERT_TRUE(rig.f.clock.wait_for_new_wait(5s)) << step;
        EXPECT_EQ(rig.service.requests_to("/api/recordings").size(), 1u) << step;
        rig.f.clock.advance(5s);
    }
    // The parts follow in the next cycle.
    ASSERT_TRUE(rig.f.clock.wait_for_new_wait(5s));
    EXPECT_EQ(rig.f.ctl->current_snapshot().recording_id, kMeetingId);
    rig.f.clock.advance(5s);
    EXPECT_TRUE(test::eventually([&] { return rig.service.requests_to(rig.chunks_path(kMeetingId)).size() == 3; }));
    EXPECT_EQ(rig.service.requests_to("/api/recordings").size(), 2u);
    // The answer's lease and cap replace the rig's missing lease and three hours: 3'600'000 ms is
    // one hour.
    const Journal journal = rig.on_disk();
    EXPECT_EQ(journal.id, kMeetingId);
    EXPECT_EQ(journal.lease, "owner-9");
    EXPECT_EQ(journal.cap_ms, 3'600'000u);
    // The service counts a request before the loop has stored its outcome, so the ledger may trail
    // the three requests seen above.
    EXPECT_TRUE(test::eventually([&] { return rig.on_disk().ledger.below == 3; }));
    const Snapshot s = rig.f.ctl->current_snapshot();
    EXPECT_FALSE(s.meeting.offline);
    EXPECT_EQ(s.url, rig.service.origin() + "/r/" + kMeetingId);
    EXPECT_EQ(s.recording_id, kMeetingId);
    EXPECT_EQ(s.meeting.supported, true);
}

TEST(LiveUpload, AServiceWithoutMeetingsLeavesTheMeetingRecordingHere) {
    LiveRig rig(std::nullopt, 2);
    rig.service.on("POST", "/api/recordings", ServiceReply{.status = 201, .body = R"({"id":"MeetRec_0001","meeting":false})"});
    rig.service.on("DELETE", "/api/recordings/" + kMeetingId, ServiceReply{.status = 204});
    rig.run();
    ASSERT_TRUE(rig.f.clock.wait_for_new_wait(5s));
    EXPECT_EQ(rig.f.ctl->current_snapshot().notice, "This server does not record meetings. The recording stays on this computer");
    // The recording the service has just created is deleted again before the loop goes to sleep.
    EXPECT_EQ(rig.service.requests_to("/api/recordings/" + kMeetingId).size(), 1u);
    EXPECT_EQ(rig.f.ctl->current_snapshot().meeting.supported, false);
    // The loop ends at its next look, 5 s later. The id from the answer is not kept in the
    // journal, and no part is sent.
    rig.f.clock.advance(5s);
    EXPECT_TRUE(test::eventually([&] { return rig.ended.load(); }));
    EXPECT_FALSE(rig.on_disk().id);
    EXPECT_TRUE(rig.service.requests_to(rig.chunks_path(kMeetingId)).empty());
}

TEST(LiveUpload, WithLiveTextThePartsWaitForTheHandOver) {
    LiveRig rig(kMeetingId, 2);
    // Set before run() starts the thread, so the loop finds it at its first look; it then ends
    // without sending a part and without time moving.
    rig.meeting->live_text_on = true;
    rig.run();
    EXPECT_TRUE(test::eventually([&] { return rig.ended.load(); }));
    EXPECT_TRUE(rig.service.requests_to(rig.chunks_path(kMeetingId)).empty());
}

struct Merge {
    std::string name;
    // Gets the meeting's own journal and the upload's copy, equal at first, and makes them differ
    // as they would after a cycle.
    std::function<void(Journal &shared, Journal &copy, SharedJournal &)> arrange;
    std::function<void(const Journal &merged)> check;
};

TEST(LiveUpload, MergesTakeWhatTheUploadLearntAndKeepWhatTheRecordingWrote) {
    const std::vector<Merge> cases = {
        {"ledger in, totals and marks kept",
         [](Journal &shared, Journal &copy, SharedJournal &) {
             // The copy was taken at three parts and the recording has since written up to seven:
             // the merge takes below 3 from the copy but keeps total 7 and the mark.
             copy.ledger.below = 3;
             copy.total = 3;
             shared.total = 7;
             shared.marks = {4'000};
         },
         [](const Journal &m) {
             EXPECT_EQ(m.ledger.below, 3u);
             EXPECT_EQ(m.total, 7u);
             EXPECT_EQ(m.marks, std::vector<std::uint64_t>{4'000});
         }},
        {"an id the meeting lacked",
         [](Journal &shared, Journal &copy, SharedJournal &) {
             // The rig is built with an id, so it is removed from the shared side to leave the
             // copy as the one that knows it.
             shared.id.reset();
             copy.id = kMeetingId;
             copy.lease = "owner-9";
             copy.cap_ms = 60'000;
         },
         [](const Journal &m) {
             EXPECT_EQ(m.id, kMeetingId);
             EXPECT_EQ(m.lease, "owner-9");
             EXPECT_EQ(m.cap_ms, 60'000u);
         }},
        {"a stopped meeting is not reopened",
         [](Journal &shared, Journal &, SharedJournal &) { shared.state = MeetingState::Stopped; },
         [](const Journal &m) { EXPECT_EQ(m.state, MeetingState::Stopped); }},
        {"gone reaches a stopped meeting",
         [](Journal &shared, Journal &copy, SharedJournal &) {
             // Unlike the case before, where a copy still recording must not undo the stop, a
             // state of Gone does replace Stopped and brings its end time along.
             shared.state = MeetingState::Stopped;
             copy.state = MeetingState::Gone;
             copy.ended_at = 42;
         },
         [](const Journal &m) {
             EXPECT_EQ(m.state, MeetingState::Gone);
             EXPECT_EQ(m.ended_at, 42u);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LiveRig rig(kMeetingId, 0);
        // Taken by value before arrange, so each side changes on its own. No loop runs here, so
        // the shared journal is used without its lock.
        Journal copy = rig.meeting->journal->journal;
        c.arrange(rig.meeting->journal->journal, copy, *rig.meeting->journal);
        merge_live_journal(*rig.meeting, copy);
        c.check(rig.meeting->journal->journal);
        // The merge must also write its result to the folder, not just change the shared journal.
        EXPECT_EQ(rig.on_disk(), rig.meeting->journal->journal);
    }
}

TEST(LiveUpload, AMergeAfterTheFinishLeavesTheHandedOverJournalAlone) {
    LiveRig rig(kMeetingId, 2);
    Journal late = rig.meeting->journal->journal; // the copy an upload took before the finish
    // Lower than the 2 the pass reaches below, so a merge that still wrote would set the upload
    // back.
    late.ledger.below = 1;
    {
        // The stop and the hand-over flag change under one lock, so whoever holds it sees both or
        // neither.
        std::lock_guard lock(rig.meeting->journal->mutex);
        journal_stop(rig.meeting->journal->journal, "user", 2, 1'000, 5);
        rig.meeting->journal->handed_to_pass = true;
    }
    // The hand-over pass has moved the file on meanwhile.
    Journal handed = rig.meeting->journal->journal;
    handed.state = MeetingState::HandedOver;
    handed.ledger.below = 2;
    // Only the file moves on; the shared journal stays at the stop. Writing either the late copy
    // or the shared journal would therefore show up as a difference from handed.
    write_journal(rig.meeting->folder, handed);

    merge_live_journal(*rig.meeting, late);
    EXPECT_EQ(rig.on_disk(), handed);
}

} // namespace
} // namespace tolva
