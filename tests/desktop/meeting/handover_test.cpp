// The hand-over pass over real meeting folders, through the real service adapter, against the
// stand-in service: recovery after a crash, offline meetings, other origins, and what is kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app_fixture.h"
#include "captured_log.h"
#include "outbox/meeting_folders.h"
#include "app/setup.h" // install_outbox_drain
#include "meeting/meeting_handover.h"
#include "base/log_targets.h"
#include "meeting/meeting_run.h"
#include "recording/outbox_drain.h"
#include "state/settings.h"
#include "stand_in_service.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using test::ServiceReply;

// Most tests pass this twice, as the journal's local name and as the recording id, so folder and
// request paths carry the same text.
const std::string kId = "MeetRec_0001";
// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::uint64_t kDay = 86'400'000;

// The number is part of the content, so a test can tell that the file sent under a "seq" is the
// file of that number.
std::string part_bytes(std::uint32_t n) { return "audio part " + std::to_string(n); }

// One word that is not blank is enough to make this a non-empty transcript.
const char *kTranscript = R"({"duration_ms":3000,"words":[{"t0_ms":0,"t1_ms":500,"text":"hello","channel":0,"speaker":"me"}]})";

// Members are built in the order they stand: the app takes its server address from the service,
// and the folder path comes from the app. Moving one above the member it uses would read an object
// that does not exist yet.
struct PassFixture {
    test::StandInService service;
    test::AppFixture f{test::AppSetup{.server = service.origin()}};
    test::CapturedLog log{{std::string(kMeetingTarget)}};
    fs::path meetings = *meetings_dir(*f.app);

    PassFixture() {
        f.ctl->set_token("bearer-1");
        fs::create_directories(meetings);
    }
    // Tests compare times to the millisecond, for example a hand-over time with this value after a
    // pass, so they count on a clock that stands still during the test.
    std::uint64_t now() { return f.clock.now_unix_ms(); }
    // The state is put in directly, without journal_stop, so the total, the duration and the end
    // time stay at what new_journal gives. A test that needs them sets them itself or calls
    // journal_stop. The cap is three hours and the meeting was created one minute ago.
    Journal journal(const std::string &name, std::optional<std::string> id, MeetingState state) {
        auto j = new_journal(name, std::move(id), service.origin(), "owner-1", 10'800'000, now() - 60'000);
        j.state = state;
        return j;
    }
    // Parts are files named "0" to "parts - 1". The number of files is separate from the journal's
    // total, which lets a test leave a total of 0 beside 31 files, as after a crash. A folder name
    // can be given to put a journal where it does not belong.
    fs::path add(const Journal &j, std::uint32_t parts, bool transcript = false, std::string folder_name = "") {
        auto folder = meetings / (folder_name.empty() ? j.local : folder_name);
        fs::create_directories(folder);
        for (std::uint32_t n = 0; n < parts; ++n) write_file_atomically(folder / std::to_string(n), part_bytes(n));
        if (transcript) write_file_atomically(folder / "transcript.json", kTranscript);
        write_journal(folder, j);
        return folder;
    }
    // In these tests true goes with a meeting that is still owed, and false with nothing left to
    // send.
    bool pass() { return handover_meetings(*f.ctl); }
    std::uint32_t owed() { return f.ctl->current_snapshot().meeting.owed; }
    void keep_days(std::optional<std::uint32_t> days) {
        update_settings(*f.app, [&](Settings &s) { s.meetings_keep_days = days; });
    }
    // The usual good service: 204 for every part, then 200 for the hand-over. An answer set for
    // one recording id does not cover another, so a test names the id it expects to be used.
    void answer_parts_and_handover(const std::string &id) {
        service.on("POST", "/api/recordings/" + id + "/video-chunks", ServiceReply{.status = 204});
        service.on("POST", "/api/recordings/" + id + "/offline-handover", ServiceReply{.status = 200, .body = "{}"});
    }
};

TEST(HandoverPass, RecoversACrashedMeetingAndHandsItOverInOnePass) {
    PassFixture p;
    p.answer_parts_and_handover(kId);
    // The journal still says "recording" but the controller has no running meeting, so the pass
    // has to close it as interrupted before it can upload.
    const auto folder = p.add(p.journal(kId, kId, MeetingState::Recording), 31);

    EXPECT_FALSE(p.pass());
    EXPECT_EQ(p.log.count(kId + ": found unfinished at launch; 31 part(s) on disk"), 1u);
    auto chunks = p.service.requests_to("/api/recordings/" + kId + "/video-chunks");
    ASSERT_EQ(chunks.size(), 31u);
    // Parts may arrive in any order. 31 requests that give 31 different numbers leave no room for
    // a repeat, and the body check ties each number to its own file.
    std::set<std::string> seqs;
    for (const auto &r : chunks) {
        auto seq = r.query_value("seq");
        ASSERT_TRUE(seq);
        seqs.insert(*seq);
        EXPECT_EQ(r.body, part_bytes(std::stoul(*seq)));
        EXPECT_EQ(r.header("authorization"), "Bearer bearer-1");
        EXPECT_EQ(r.header("x-tolva-relay-owner"), "owner-1");
    }
    EXPECT_EQ(seqs.size(), 31u) << "parts 0 to 30, each once";
    auto handover = p.service.requests_to("/api/recordings/" + kId + "/offline-handover");
    ASSERT_EQ(handover.size(), 1u);
    // The total comes from the files on disk and the duration from the total: the first part is
    // the header, which leaves 30 parts of one second, 30 * 1000 = 30000. The reason is the one an
    // interrupted close sets.
    EXPECT_EQ(handover[0].body, R"({"declared":31,"durationMs":30000,"lostAtMs":0,"reason":"track_ended"})");
    EXPECT_EQ(handover[0].header("x-tolva-relay-owner"), "owner-1");
    auto journal = read_journal(folder);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->state, MeetingState::HandedOver);
    // Every part below 31, so 0 to 30, is settled, and the ledger has moved past the last one.
    EXPECT_EQ(journal->ledger.below, 31u);
    EXPECT_EQ(journal->handed_over_at, p.now());
    EXPECT_TRUE(fs::exists(folder / "30")) << "audio without a transcript stays";
    EXPECT_EQ(p.owed(), 0u);
}

TEST(HandoverPass, TheOutboxDrainRunsIt) {
    PassFixture p;
    p.answer_parts_and_handover(kId);
    auto j = p.journal(kId, kId, MeetingState::Recording);
    // Two parts are the fewest that leave something to send: with the header alone journal_stop
    // would make the meeting empty.
    journal_stop(j, "user", 2, 1000, p.now());
    const auto folder = p.add(j, 2);
    // The drain is installed on the app before it is asked to run, and the test waits for the task
    // pool before it looks at the results. Without that wait the checks would race with the pass.
    install_outbox_drain(*p.f.app);
    ensure_outbox_drain(p.f.ctl);
    p.f.tasks->wait_idle();
    EXPECT_FALSE(p.f.ctl->outbox_running.load()) << "nothing owed: the drain ends";
    EXPECT_EQ(read_journal(folder)->state, MeetingState::HandedOver);
    EXPECT_EQ(p.service.requests_to("/api/recordings/" + kId + "/video-chunks").size(), 2u);
}

TEST(HandoverPass, APendingMeetingGetsItsRecordingAndIsUploaded) {
    PassFixture p;
    const std::string created = "NewRecord_01";
    // The owner and the cap differ from the fixture's "owner-1" and 10800000, so the checks below
    // show that both come from this answer.
    p.service.on("POST", "/api/recordings",
                 ServiceReply{.status = 201,
                              .body = R"({"id":"NewRecord_01","meeting":true,"relayOwner":"owner-9","capMs":3600000})"});
    p.answer_parts_and_handover(created);
    auto j = p.journal("pending-0a1b2c3d", std::nullopt, MeetingState::Recording);
    // The fixture gives every journal a lease; a meeting that never reached the service has none.
    j.lease.reset();
    journal_stop(j, "user", 3, 2000, p.now() - 1000);
    const auto folder = p.add(j, 3);

    EXPECT_FALSE(p.pass());
    auto creates = p.service.requests_to("/api/recordings");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].header("authorization"), "Bearer bearer-1");
    auto chunks = p.service.requests_to("/api/recordings/" + created + "/video-chunks");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].header("x-tolva-relay-owner"), "owner-9");
    auto journal = read_journal(folder);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->id, created);
    EXPECT_EQ(journal->cap_ms, 3'600'000u);
    EXPECT_EQ(journal->state, MeetingState::HandedOver);
    // The "meeting":true of the create answer is also kept in the settings, apart from the
    // journal.
    auto capability = settings_deserialize(*p.f.app).meetings_capability;
    ASSERT_TRUE(capability);
    EXPECT_TRUE(capability->supported);
}

TEST(HandoverPass, ServiceAnswersThroughTheAdapter) {
    PassFixture p;
    const std::string refused = "Refused_0001";
    // Part 1 gets 410 while the others are taken. One such answer ends the whole meeting as
    // refused.
    p.service.on("POST", "/api/recordings/" + refused + "/video-chunks", [](const test::ServiceRequest &r) {
        return ServiceReply{.status = r.query_value("seq") == "1" ? 410u : 204u};
    });
    auto j = p.journal(refused, refused, MeetingState::Recording);
    journal_stop(j, "user", 3, 2000, p.now() - 10);
    const auto refused_folder = p.add(j, 3);

    auto pending = p.journal("pending-0a1b2c3d", std::nullopt, MeetingState::Recording);
    journal_stop(pending, "cap", 2, 1000, p.now() - 10);
    p.add(pending, 2);
    p.service.on("POST", "/api/recordings", ServiceReply{.status = 503, .body = R"({"error":"busy"})"});

    // The pass is still owed work because of the pending meeting alone: the refused one is
    // finished and is not counted, which gives 1 and not 2.
    EXPECT_TRUE(p.pass());
    EXPECT_EQ(p.owed(), 1u);
    EXPECT_EQ(p.log.count("pending-0a1b2c3d: not yet (create: try again in 60 s)"), 1u);
    EXPECT_EQ(read_journal(refused_folder)->state, MeetingState::Refused);
    EXPECT_EQ(p.log.count(refused + ": ended as refused; the recording stays on this computer"), 1u);

    // A service that does not record meetings: the recording it made is deleted, the meeting stays here.
    p.service.on("POST", "/api/recordings", ServiceReply{.status = 201, .body = R"({"id":"Unwanted_001","meeting":false})"});
    p.service.on("DELETE", "/api/recordings/Unwanted_001", ServiceReply{.status = 204});
    // The test does not move the clock on by the 60 s named in the log, yet this pass asks again:
    // the waiting is not done by the pass itself.
    EXPECT_FALSE(p.pass());
    // This path has the new recording's id, so the one request is the deletion; no part was sent
    // to it.
    EXPECT_EQ(p.service.requests_to("/api/recordings/Unwanted_001").size(), 1u);
    EXPECT_EQ(read_journal(p.meetings / pending.local)->state, MeetingState::Unsupported);
    EXPECT_EQ(p.f.ctl->current_snapshot().notice, "This server does not record meetings. The recording stays on this computer");
    EXPECT_FALSE(settings_deserialize(*p.f.app).meetings_capability->supported);
}

TEST(HandoverPass, AMeetingOfAnotherOriginIsOwedAndNotSent) {
    PassFixture p;
    auto j = p.journal(kId, kId, MeetingState::Stopped);
    j.server = "https://other.test";
    // The state was set without journal_stop, so the total has to be set by hand to match the four
    // files.
    j.total = 4;
    const auto folder = p.add(j, 4);
    // The second round shows that the count is worked out afresh in each pass: it stays 1 and does
    // not grow to 2.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_TRUE(p.pass());
        EXPECT_EQ(p.owed(), 1u);
    }
    EXPECT_EQ(p.service.request_count(), 0u);
    // The whole journal is compared, so a pass that touched any field of a meeting it may not send
    // would fail here.
    EXPECT_EQ(read_journal(folder), j);
}

TEST(HandoverPass, SkipsFoldersThatAreNotMeetingsOrNotTheirs) {
    PassFixture p;
    // One journal goes into three wrong folders. The first has a valid pending name that differs
    // from the journal's own, which is logged. The second ends in "G", which is no lowercase hex
    // digit, and "notes" is no meeting name at all; these two are passed over without that log
    // line, hence the count of 1.
    auto stopped = p.journal("pending-0a1b2c3d", std::nullopt, MeetingState::Stopped);
    stopped.total = 2;
    p.add(stopped, 2, false, "pending-00000001"); // copied into another meeting's folder
    p.add(stopped, 2, false, "pending-0a1b2c3G");
    p.add(stopped, 2, false, "notes");
    auto running = p.journal("pending-0000000a", std::nullopt, MeetingState::Recording);
    p.add(running, 5);
    // Without this run the journal would look like one left by a crash and would be closed and
    // uploaded. The name is what ties the two together.
    auto meeting = std::make_shared<MeetingRun>();
    meeting->name = running.local;
    meeting->folder = p.meetings / running.local;
    p.f.ctl->set_meeting(meeting);

    EXPECT_FALSE(p.pass());
    EXPECT_EQ(p.log.count("skipping a journal that does not belong to its folder"), 1u);
    EXPECT_EQ(p.service.request_count(), 0u);
    EXPECT_EQ(read_journal(p.meetings / running.local), running) << "the recording meeting is left alone";
    EXPECT_EQ(p.owed(), 0u);

    // While a meeting starts, a journal in "recording" may be its brand-new one.
    p.f.ctl->set_meeting(nullptr);
    // No meeting is set any more, so the phase alone now keeps this journal from being closed as
    // interrupted.
    p.f.ctl->publish([](Snapshot &s) { s.phase = Phase::MeetingStarting; });
    EXPECT_FALSE(p.pass());
    EXPECT_EQ(read_journal(p.meetings / running.local), running);
}

TEST(HandoverPass, NoMeetingsFolderOwesNothing) {
    PassFixture p;
    // A count left from before, so that the 0 below has to come from the pass and not from a
    // default.
    p.f.ctl->publish([](Snapshot &s) { s.meeting.owed = 5; });
    fs::remove_all(p.meetings);
    // A plain file now has the folder's name: the path exists but has no entries to list.
    write_file_atomically(p.meetings, "not a folder");
    EXPECT_FALSE(p.pass());
    EXPECT_EQ(p.owed(), 0u);

    // Without a data folder there is no private place for meetings: no temporary-folder stand-in.
    test::TempDir dir;
    platform::FakeShell shell;
    platform::FakeClock clock;
    ThreadPool tasks;
    // Empty paths name no data folder, so meetings_dir gives nothing. The pass must still bring
    // the old count back to 0.
    App app(shell, clock, tasks, AppPaths{});
    auto ctl = Controller::create(app);
    ctl->publish([](Snapshot &s) { s.meeting.owed = 5; });
    EXPECT_FALSE(meetings_dir(app));
    EXPECT_FALSE(handover_meetings(*ctl));
    EXPECT_EQ(ctl->current_snapshot().meeting.owed, 0u);
}

TEST(HandoverPass, ATranscriptHandOverKeepsTheAudioUnlessKeepDaysIsZero) {
    // Only 0 removes the folder at once. With 3 the meeting was handed over just now and is not
    // old enough, and with no setting it stays.
    for (auto [keep, removed] : std::vector<std::pair<std::optional<std::uint32_t>, bool>>{
             {std::nullopt, false}, {0u, true}, {3u, false}}) {
        SCOPED_TRACE(keep ? std::to_string(*keep) : "unset");
        PassFixture p;
        p.keep_days(keep);
        p.service.on("POST", "/api/recordings/" + kId + "/meeting-transcript", ServiceReply{.status = 200});
        auto j = p.journal(kId, kId, MeetingState::Recording);
        journal_stop(j, "user", 4, 3000, p.now() - 10);
        const auto folder = p.add(j, 4, true);
        EXPECT_FALSE(p.pass());
        // The transcript goes in place of the audio: none of the four parts is sent, although all
        // are on disk.
        EXPECT_TRUE(p.service.requests_to("/api/recordings/" + kId + "/video-chunks").empty());
        ASSERT_EQ(p.service.requests_to("/api/recordings/" + kId + "/meeting-transcript").size(), 1u);
        EXPECT_EQ(fs::exists(folder), !removed);
        EXPECT_EQ(p.log.count("non-empty transcript handed over; purging local meeting directory immediately"),
                  removed ? 1u : 0u);
    }
}

// The rules the table covers: a handed-over meeting with a transcript goes when it is older than
// the setting; an empty one with at most one part goes whatever the setting; refused, gone,
// unsupported and abandoned ones stay, as does audio without a transcript.
TEST(HandoverPass, KeepDays) {
    struct Case {
        const char *name;
        std::optional<std::uint32_t> keep;
        MeetingState state;
        // Both ages are counted back from now. No value leaves the time out of the journal, which
        // is not the same as 0, "just now".
        std::optional<std::uint64_t> ended_ago;
        std::optional<std::uint64_t> handed_over_ago;
        bool transcript;
        std::uint32_t parts;
        bool removed;
    };
    using S = MeetingState;
    const auto none = std::nullopt;
    // The limit itself still counts as kept: at 3 days, 259,200,000 ms stays and 259,200,001 ms
    // goes. The age runs from the hand-over time, and from the end time when there is none; with
    // neither the folder stays. Settings above 30 count as 30, so at 45 a meeting of 31 days goes
    // and one of 29 stays.
    const std::vector<Case> cases = {
        {"unset: handed over just now", none, S::HandedOver, 0, 0, true, 3, false},
        {"unset: handed over long ago", none, S::HandedOver, 40 * kDay, 40 * kDay, true, 3, false},
        {"unset: refused long ago", none, S::Refused, 40 * kDay, none, true, 3, false},
        {"unset: empty", none, S::Empty, 0, none, false, 1, true},
        {"0: handed over just now", 0u, S::HandedOver, 0, 0, true, 3, true},
        {"0: handed over without a transcript", 0u, S::HandedOver, 0, 0, false, 3, false},
        {"0: gone long ago", 0u, S::Gone, 40 * kDay, none, true, 3, false},
        {"0: empty", 0u, S::Empty, 0, none, false, 0, true},
        {"3: handed over 3 days ago", 3u, S::HandedOver, 3 * kDay, 3 * kDay, true, 3, false},
        {"3: handed over 3 days and 1 ms ago", 3u, S::HandedOver, 3 * kDay + 1, 3 * kDay + 1, true, 3, true},
        {"3: ended 4 days ago, no hand-over time", 3u, S::HandedOver, 4 * kDay, none, true, 3, true},
        {"3: handed over 1 day ago, ended 4 days ago", 3u, S::HandedOver, 4 * kDay, kDay, true, 3, false},
        {"3: no times at all", 3u, S::HandedOver, none, none, true, 3, false},
        {"3: handed over 4 days ago without a transcript", 3u, S::HandedOver, 4 * kDay, 4 * kDay, false, 3, false},
        {"3: gone 4 days ago", 3u, S::Gone, 4 * kDay, none, true, 3, false},
        {"3: refused 4 days ago", 3u, S::Refused, 4 * kDay, none, true, 3, false},
        {"3: unsupported 4 days ago", 3u, S::Unsupported, 4 * kDay, none, true, 3, false},
        {"3: abandoned 4 days ago", 3u, S::Abandoned, 4 * kDay, none, true, 3, false},
        {"3: empty with one part", 3u, S::Empty, 0, none, false, 1, true},
        {"3: empty with three parts", 3u, S::Empty, 4 * kDay, none, false, 3, false},
        {"45 counts as 30: 31 days", 45u, S::HandedOver, 31 * kDay, 31 * kDay, true, 3, true},
        {"45 counts as 30: 29 days", 45u, S::HandedOver, 29 * kDay, 29 * kDay, true, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PassFixture p;
        p.keep_days(c.keep);
        auto j = p.journal(kId, kId, c.state);
        j.total = c.parts;
        if (c.ended_ago) j.ended_at = p.now() - *c.ended_ago;
        if (c.handed_over_ago) j.handed_over_at = p.now() - *c.handed_over_ago;
        const auto folder = p.add(j, c.parts, c.transcript);
        EXPECT_FALSE(p.pass());
        EXPECT_EQ(fs::exists(folder), !c.removed);
        // All states in the table are final, so tidying up sends nothing.
        EXPECT_EQ(p.service.request_count(), 0u);
        EXPECT_EQ(p.log.count(kId + ": local copy past"), c.removed ? 1u : 0u);
    }

    // Open meetings are never removed, whatever the setting.
    for (std::optional<std::uint32_t> keep : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0u}}) {
        PassFixture p;
        p.keep_days(keep);
        auto j = p.journal(kId, kId, S::Stopped);
        // The other origin keeps the meeting open, since it cannot be sent from here. It has a
        // transcript and is 40 days old, so its open state is what saves it, also at 0.
        j.server = "https://other.test";
        j.total = 2;
        j.created_at = p.now() - 40 * kDay;
        const auto folder = p.add(j, 2, true);
        EXPECT_TRUE(p.pass());
        EXPECT_TRUE(fs::exists(folder));
    }
}

} // namespace
} // namespace tolva
