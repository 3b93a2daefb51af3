// The upload driver against a scripted service and an in-memory meeting folder: which parts go, how
// each answer changes the journal, and when a meeting is handed over, ends or waits for a later run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "meeting/driver.h"

namespace tolva {
namespace {

// A fixed clock in milliseconds, passed to every run, so that ages and end times can be compared
// exactly.
constexpr std::uint64_t kNow = 1'800'000'000'000ULL;
// This value passes the driver's check for a recording id, unlike the path-like text used in the
// pending meeting test.
const std::string kId = "AbCdEfGhIjKl";

// Part answers are keyed by part number and not by call order, so a test's result does not depend
// on which of several simultaneous uploads arrives first. Every call is kept for the test to
// inspect.
class FakeTransport final : public MeetingTransport {
public:
    MeetingCreation create() override {
        ++creates;
        return creation;
    }
    std::optional<std::uint16_t> upload_part(const std::string &id, std::uint32_t n, const std::string &bytes,
                                             const std::optional<std::string> &lease) override {
        // Parts of one batch may be uploaded at the same time, so the shared list is changed under
        // the lock.
        std::lock_guard guard(lock);
        uploads.push_back({id, n, bytes, lease});
        auto answer = part_answers.find(n);
        // A part listed with nullopt means that the upload got no answer, which is different from
        // a part that is not listed.
        return answer == part_answers.end() ? std::optional<std::uint16_t>(204) : answer->second;
    }
    ServiceAnswer post_handover(const std::string &, const nlohmann::json &body,
                                const std::optional<std::string> &) override {
        // The body is stored before an answer is picked, so the size of this list counts attempts,
        // including the ones that fail.
        handover_bodies.push_back(body);
        if (handover_answers.size() > 1) {
            auto answer = handover_answers.front();
            handover_answers.erase(handover_answers.begin());
            return answer;
        }
        // With no script at all the handover succeeds with 200, so tests about other steps need
        // not set an answer.
        return handover_answers.empty() ? ServiceAnswer{true, 200} : handover_answers.front();
    }
    ServiceAnswer post_transcript(const std::string &, std::string body, const std::optional<std::string> &) override {
        transcript_bodies.push_back(std::move(body));
        return transcript_answer;
    }
    void delete_recording(const std::string &id) override { deleted.push_back(id); }

    struct Upload {
        std::string id;
        std::uint32_t n;
        std::string bytes;
        std::optional<std::string> lease;
    };
    // Sorting removes the arrival order, which is not fixed for simultaneous uploads. Repeats are
    // kept, so a part sent three times appears three times.
    std::vector<std::uint32_t> uploaded_numbers() {
        std::lock_guard guard(lock);
        std::vector<std::uint32_t> numbers;
        for (const auto &u : uploads) numbers.push_back(u.n);
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }
    // Deletions are not counted here; tests check them through the deleted list.
    std::size_t service_calls() { return creates + uploads.size() + handover_bodies.size() + transcript_bodies.size(); }

    std::mutex lock;
    std::map<std::uint32_t, std::optional<std::uint16_t>> part_answers; // unlisted parts answer 204
    std::vector<Upload> uploads;
    MeetingCreation creation;
    int creates = 0;
    std::vector<ServiceAnswer> handover_answers; // in turn, the last one repeats
    std::vector<nlohmann::json> handover_bodies;
    ServiceAnswer transcript_answer{true, 200};
    std::vector<std::string> transcript_bodies;
    std::vector<std::string> deleted;
};

// Every part exists unless its number is in missing. Each save appends a whole copy of the
// journal, so the last entry is what a later run would load, and an empty list proves that nothing
// was written.
class FakeStore final : public MeetingStore {
public:
    std::expected<std::string, std::string> read_part(const std::string &, std::uint32_t n) override {
        if (missing.contains(n)) return std::unexpected("no such file");
        return "part-" + std::to_string(n);
    }
    std::optional<MeetingTranscript> read_transcript(const std::string &) override { return transcript; }
    void save_journal(const Journal &journal) override { saved.push_back(journal); }

    std::set<std::uint32_t> missing;
    std::optional<MeetingTranscript> transcript;
    std::vector<Journal> saved;
};

// Keeping every verdict lets a test tell "recorded as unsupported" from "nothing recorded".
class FakeRecorder final : public CapabilityRecorder {
public:
    void record(bool supported) override { records.push_back(supported); }
    std::vector<bool> records;
};

// Gives a meeting that is ready to drive: it has an id and a lease, stopped one second before
// kNow, and lasts one second per part, so three parts make 3000 ms.
Journal stopped_journal(std::uint32_t total) {
    auto j = new_journal(kId, kId, "https://tolva.test", "owner-1", 10'800'000, kNow - 60'000);
    journal_stop(j, "user", total, total * 1000ULL, kNow - 1000);
    return j;
}

// Status 409 with this code and a non-empty list is the one handover answer that makes the driver
// send parts again.
ServiceAnswer parts_missing(std::vector<std::uint32_t> parts) { return {true, 409, "parts_missing", std::move(parts)}; }

// No answer counts as offline whatever the other values say. The meeting flag matters only for a
// 2xx status, where its absence means the service does not support meetings. Later carries a wait
// in seconds: 600 for 429, 300 for 507 and 60 for the other 5xx rows.
TEST(MeetingAnswers, CreateClasses) {
    using K = CreateAnswer::Kind;
    struct Case {
        bool answered;
        std::uint16_t status;
        bool meeting;
        CreateAnswer expected;
    };
    // The rows sit on the edges of the ranges: 299 is still a success and 300 a failure, 499 is a
    // failure and 500 a reason to wait. The 599 row shows that a missing meeting changes nothing
    // outside 2xx.
    const std::vector<Case> cases = {
        {false, 0, true, {K::Offline}},      {true, 200, true, {K::Created}},    {true, 299, true, {K::Created}},
        {true, 201, false, {K::NoMeetings}}, {true, 401, true, {K::SignIn}},     {true, 403, true, {K::Refused}},
        {true, 429, true, {K::Later, 600}},  {true, 503, true, {K::Later, 60}},  {true, 507, true, {K::Later, 300}},
        {true, 300, true, {K::Failed}},      {true, 404, true, {K::Failed}},     {true, 422, true, {K::Failed}},
        {true, 499, true, {K::Failed}},      {true, 500, true, {K::Later, 60}},  {true, 502, true, {K::Later, 60}},
        {true, 504, true, {K::Later, 60}},   {true, 599, false, {K::Later, 60}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(classify_create_answer(c.answered, c.status, c.meeting), c.expected)
            << c.status << " gave " << create_answer_name(classify_create_answer(c.answered, c.status, c.meeting).kind);
}

// The status is judged first, and the code decides only at 409. So 200 with "parts_missing" is
// still a success, and 404 with "not_held" means gone, not refused.
TEST(MeetingAnswers, HandoverClasses) {
    using K = HandoverAnswer::Kind;
    struct Case {
        bool answered;
        std::uint16_t status;
        const char *code;
        std::vector<std::uint32_t> missing;
        HandoverAnswer expected;
    };
    // At 409 "not_held" refuses for good and "parts_missing" needs a list: {3, 7} asks for those
    // parts, while an empty list leaves nothing to send and becomes a plain retry. The 401 and 408
    // rows also retry, so neither ends the meeting.
    const std::vector<Case> cases = {
        {false, 0, "", {}, {K::Retry}},
        {true, 200, "parts_missing", {1}, {K::Ok}},
        {true, 204, "", {}, {K::Ok}},
        {true, 409, "not_held", {}, {K::Refused}},
        {true, 404, "not_held", {}, {K::Gone}},
        {true, 500, "not_held", {}, {K::Retry}},
        {true, 400, "parts_missing", {1}, {K::BadRequest}},
        {true, 404, "parts_missing", {1}, {K::Gone}},
        {true, 401, "parts_missing", {1}, {K::Retry}},
        {true, 408, "parts_missing", {1}, {K::Retry}},
        {true, 409, "parts_missing", {3, 7}, {K::Missing, {3, 7}}},
        {true, 409, "parts_missing", {}, {K::Retry}},
        {true, 410, "parts_missing", {}, {K::Refused}},
        {true, 500, "parts_missing", {1}, {K::Retry}},
        {true, 409, "", {}, {K::Retry}},
        {true, 409, "busy", {3}, {K::Retry}},
        {true, 410, "", {}, {K::Refused}},
        {true, 400, "", {}, {K::BadRequest}},
        {true, 404, "", {}, {K::Gone}},
        {true, 500, "", {}, {K::Retry}},
        {true, 503, "busy", {}, {K::Retry}},
    };
    for (const auto &c : cases) {
        auto got = classify_handover_answer(c.answered, c.status, c.code, c.missing);
        EXPECT_EQ(got, c.expected) << c.status << " \"" << c.code << "\" gave " << handover_answer_name(got.kind);
    }
}

// The answers are applied in part order once the batch is back. Part 0 is accepted, part 1 says
// 404, and the 204 answers for parts 2 and 3 are then ignored because the meeting is gone.
TEST(MeetingDriver, A404StopsApplyingTheOtherAnswers) {
    FakeTransport service;
    FakeStore store;
    auto j = stopped_journal(4);
    service.part_answers = {{1, 404}};
    auto outcome = run_meeting_driver({0, 1, 2, 3}, service, store, j, kNow);
    EXPECT_EQ(outcome, (UploadOutcome{UploadOutcome::Kind::Ended, MeetingState::Gone, {}}));
    EXPECT_EQ(service.uploaded_numbers(), (std::vector<std::uint32_t>{0, 1, 2, 3})) << "all four went together";
    EXPECT_EQ(j.state, MeetingState::Gone);
    EXPECT_EQ(j.ended_at, kNow - 1000) << "an end time already set stays";
    // The first field counts the settled parts from the start: 1 means that part 0 alone is
    // settled.
    EXPECT_EQ(j.ledger, (PartLedger{1, {}, {}, {}})) << "only the answer before the 404 was applied";
    ASSERT_FALSE(store.saved.empty());
    // The ended state has to reach the store, or a later run would load the meeting as still
    // stopped and send to it again.
    EXPECT_EQ(store.saved.back(), j);
    for (const auto &u : service.uploads) {
        EXPECT_EQ(u.id, kId);
        EXPECT_EQ(u.bytes, "part-" + std::to_string(u.n));
        EXPECT_EQ(u.lease, "owner-1");
    }
}

TEST(MeetingDriver, FailureTextNamesTheLastPartToTryAgain) {
    FakeTransport service;
    FakeStore store;
    auto j = stopped_journal(9);
    // Parts 0 to 5 count as settled, which leaves 6, 7 and 8 of the nine.
    j.ledger.below = 6;
    service.part_answers = {{7, 500}};
    // Part 6 is accepted and moves the settled limit to 7; part 7 got a 500, so it stays open and
    // gives the text.
    EXPECT_EQ(run_meeting_driver({6, 7}, service, store, j, kNow).text, "part 7: 500");
    service.part_answers = {{7, 500}, {8, std::nullopt}};
    // Both parts fail here, and the text names the later one, part 8.
    EXPECT_EQ(run_meeting_driver({7, 8}, service, store, j, kNow).text, "part 8: no answer");
    EXPECT_EQ(unsettled_parts(j.ledger, j.ledger.below, j.total, 8), (std::vector<std::uint32_t>{7, 8}));
    // A failed part does not end the meeting; it stays stopped, so a later run can take it up
    // again.
    EXPECT_EQ(j.state, MeetingState::Stopped);

    // For a part, 413 and 507 are final, unlike the 500 above. A lost part counts as settled, so
    // the limit moves from 7 to 9 and the outcome is Done although neither part was stored.
    service.part_answers = {{7, 413}, {8, 507}};
    EXPECT_EQ(run_meeting_driver({7, 8}, service, store, j, kNow).kind, UploadOutcome::Kind::Done);
    EXPECT_EQ(j.ledger.lost, (std::set<std::uint32_t>{7, 8})) << "refused for good: declared lost";
    EXPECT_EQ(j.ledger.below, 9u);

    // This journal has no recording id yet. Done here means only that there is nothing to try
    // again, not that part 0 was sent.
    auto pending = new_journal("pending-0a1b2c3d", std::nullopt, "https://tolva.test", std::nullopt, 1, 1);
    EXPECT_EQ(run_meeting_driver({0}, service, store, pending, kNow).kind, UploadOutcome::Kind::Done);
    EXPECT_EQ(pending.ledger, PartLedger{}) << "nothing goes without a recording id";
}

// A part whose file cannot be read is marked lost at once and never uploaded. The other parts
// still go, and the handover names the lost one, so a single missing file does not hold up the
// whole meeting.
TEST(MeetingDriver, AMissingFileIsLostAndDeclared) {
    FakeTransport service;
    FakeStore store;
    FakeRecorder recorder;
    store.missing = {1};
    auto j = stopped_journal(3);
    auto outcome = drive_meeting(service, store, recorder, j, kNow);
    EXPECT_EQ(outcome, (DriveOutcome{DriveOutcome::Kind::Ended, MeetingState::HandedOver, {}}));
    EXPECT_EQ(service.uploaded_numbers(), (std::vector<std::uint32_t>{0, 2}));
    ASSERT_EQ(service.handover_bodies.size(), 1u);
    EXPECT_EQ(service.handover_bodies[0]["lost"], nlohmann::json::array({1}));
    EXPECT_EQ(j.handed_over_at, kNow);
    EXPECT_EQ(store.saved.back().state, MeetingState::HandedOver);
}

// The whole JSON text is compared, which works because the library writes object keys in sorted
// order. The fields marks, lost and aacDropped appear only when there is something to report.
TEST(MeetingDriver, HandoverBody) {
    struct Case {
        const char *name;
        std::function<void(Journal &)> change;
        const char *body;
    };
    // Values are brought into range before sending. A duration of 90,000,000 ms is cut to one day,
    // 86,400,000 ms. With a duration of 3000 ms a mark at 5000 is kept and one at 5001 dropped, so
    // marks may lie a little past the end.
    const std::vector<Case> cases = {
        {"a plain meeting", [](Journal &) {}, R"({"declared":3,"durationMs":3000,"lostAtMs":0,"reason":"user"})"},
        {"no parts, no duration, no reason",
         [](Journal &j) {
             // Zero parts and zero duration are both raised to 1, and a missing reason is sent as
             // "track_ended".
             j.total = 0;
             j.duration_ms = 0;
             j.reason.reset();
         },
         R"({"declared":1,"durationMs":1,"lostAtMs":0,"reason":"track_ended"})"},
        {"longer than a day", [](Journal &j) { j.duration_ms = 90'000'000; },
         R"({"declared":3,"durationMs":86400000,"lostAtMs":0,"reason":"user"})"},
        {"the mark boundary", [](Journal &j) { j.marks = {0, 5000, 5001}; },
         R"({"declared":3,"durationMs":3000,"lostAtMs":0,"marks":[0,5000],"reason":"user"})"},
        {"lost parts below the total, dropped blocks",
         [](Journal &j) {
             // With three parts the valid numbers are 0 to 2, so only part 1 is declared; 3 and 9
             // lie outside the total.
             j.ledger.lost = {1, 3, 9};
             j.aac_dropped = 4;
             j.reason = "disk_low";
         },
         R"({"aacDropped":4,"declared":3,"durationMs":3000,"lost":[1],"lostAtMs":0,"reason":"disk_low"})"},
    };
    for (const auto &c : cases) {
        auto j = stopped_journal(3);
        c.change(j);
        EXPECT_EQ(handover_body(j).dump(), c.body) << c.name;
    }
    auto many = stopped_journal(3);
    // The marks 0 to 299 all lie within the 3000 ms, so the cut to 200 comes from the limit on
    // their number alone.
    for (std::uint64_t m = 0; m < 300; ++m) many.marks.push_back(m);
    EXPECT_EQ(handover_body(many)["marks"].size(), 200u);
}

TEST(MeetingDriver, ReopensMissingPartsThreeTimesThenGivesUp) {
    FakeTransport service;
    FakeStore store;
    FakeRecorder recorder;
    auto j = stopped_journal(6);
    // Every part counts as settled, so the run starts with the handover, and any upload seen below
    // was asked for by the service.
    j.ledger.below = 6;
    // The single answer repeats, so each handover reports the same two parts missing. The run goes
    // handover, resend, handover, resend, handover, resend, handover, and then gives up: four
    // handovers and three uploads of each part.
    service.handover_answers = {parts_missing({3, 5})};
    auto outcome = drive_meeting(service, store, recorder, j, kNow);
    EXPECT_EQ(outcome.text, "the server keeps reporting missing parts");
    EXPECT_EQ(service.handover_bodies.size(), 4u);
    EXPECT_EQ(service.uploaded_numbers(), (std::vector<std::uint32_t>{3, 3, 3, 5, 5, 5}));
    // Giving up does not end the meeting; the journal stays stopped for a later run.
    EXPECT_EQ(j.state, MeetingState::Stopped);

    FakeTransport second;
    auto k = stopped_journal(6);
    k.ledger.below = 6;
    // The first handover reopens parts 3 and 5 and the second succeeds, so each part is sent again
    // just once.
    second.handover_answers = {parts_missing({3, 5}), ServiceAnswer{true, 200}};
    EXPECT_EQ(drive_meeting(second, store, recorder, k, kNow).state, MeetingState::HandedOver);
    EXPECT_EQ(second.uploaded_numbers(), (std::vector<std::uint32_t>{3, 5}));
}

TEST(MeetingDriver, ClosingAnswersThatEndOrWait) {
    struct Case {
        ServiceAnswer answer;
        DriveOutcome expected;
    };
    using K = DriveOutcome::Kind;
    // The first three answers leave the meeting open and the text names the step and the status.
    // The last three end it; a 400 also ends as refused, since the same body would be sent again.
    const std::vector<Case> cases = {
        {{true, 409, "busy", {}}, {K::Failed, MeetingState::Stopped, "handover: 409"}},
        {parts_missing({}), {K::Failed, MeetingState::Stopped, "handover: 409"}},
        {{false, 0, "", {}}, {K::Failed, MeetingState::Stopped, "handover: no answer"}},
        {{true, 409, "not_held", {}}, {K::Ended, MeetingState::Refused, ""}},
        {{true, 400, "", {}}, {K::Ended, MeetingState::Refused, ""}},
        {{true, 404, "", {}}, {K::Ended, MeetingState::Gone, ""}},
    };
    for (const auto &c : cases) {
        FakeTransport service;
        FakeStore store;
        FakeRecorder recorder;
        service.handover_answers = {c.answer};
        auto j = stopped_journal(2);
        EXPECT_EQ(drive_meeting(service, store, recorder, j, kNow), c.expected) << c.expected.text;
        // The journal's state changes only when the outcome is Ended, and then to the same state
        // as the outcome.
        EXPECT_EQ(j.state, c.expected.kind == K::Ended ? c.expected.state : MeetingState::Stopped);
    }
}

// Seven days are 604,800,000 ms. A meeting of exactly that age is still driven, and one
// millisecond more abandons it before any call to the service.
TEST(MeetingDriver, SevenDayLimit) {
    for (auto [age, abandoned] : std::vector<std::pair<std::uint64_t, bool>>{{604'800'001, true}, {604'800'000, false}}) {
        FakeTransport service;
        FakeStore store;
        FakeRecorder recorder;
        auto j = stopped_journal(2);
        j.created_at = kNow - age;
        auto outcome = drive_meeting(service, store, recorder, j, kNow);
        EXPECT_EQ(outcome.state, abandoned ? MeetingState::Abandoned : MeetingState::HandedOver) << age;
        EXPECT_EQ(service.service_calls() == 0, abandoned) << age;
    }
    FakeTransport service;
    FakeStore store;
    FakeRecorder recorder;
    auto future = stopped_journal(2);
    // The creation time can lie ahead of the clock. A plain unsigned subtraction would wrap to an
    // enormous age and abandon the meeting, so such a meeting has to count as new.
    future.created_at = kNow + 5'000;
    EXPECT_EQ(drive_meeting(service, store, recorder, future, kNow).state, MeetingState::HandedOver);
}

// A meeting without an id must first get one from the service. Only Created and NoMeetings say
// whether the service supports meetings, so only they are recorded; being offline, signed out or
// refused proves nothing about that.
TEST(MeetingDriver, APendingMeetingGetsItsRecording) {
    using K = CreateAnswer::Kind;
    struct Case {
        const char *name;
        MeetingCreation creation;
        DriveOutcome expected;
        std::vector<bool> recorded;
        std::vector<std::string> deleted;
    };
    // This text fails the recording id check and is treated like no id: it is not stored in the
    // journal, and it is not passed to delete_recording even when the service returns it with
    // NoMeetings.
    const std::string bad = "../../../etc";
    const std::vector<Case> cases = {
        {"later", {{K::Later, 60}, {}, {}, {}}, {DriveOutcome::Kind::Failed, MeetingState::Stopped, "create: try again in 60 s"}, {}, {}},
        {"offline", {{K::Offline}, {}, {}, {}}, {DriveOutcome::Kind::Failed, MeetingState::Stopped, "create: no answer"}, {}, {}},
        {"sign in", {{K::SignIn}, {}, {}, {}}, {DriveOutcome::Kind::Failed, MeetingState::Stopped, "sign in"}, {}, {}},
        {"created without an id", {{K::Created}, {}, {}, {}},
         {DriveOutcome::Kind::Failed, MeetingState::Stopped, "the server created a meeting with no id"}, {true}, {}},
        {"created with an id that is no recording id", {{K::Created}, bad, "owner", {}},
         {DriveOutcome::Kind::Failed, MeetingState::Stopped, "the server created a meeting with no id"}, {true}, {}},
        {"no meetings", {{K::NoMeetings}, kId, {}, {}}, {DriveOutcome::Kind::Ended, MeetingState::Unsupported, ""}, {false}, {kId}},
        {"no meetings, an id that is no recording id", {{K::NoMeetings}, bad, {}, {}},
         {DriveOutcome::Kind::Ended, MeetingState::Unsupported, ""}, {false}, {}},
        {"refused", {{K::Refused}, {}, {}, {}}, {DriveOutcome::Kind::Ended, MeetingState::Refused, ""}, {}, {}},
        {"failed", {{K::Failed}, {}, {}, {}}, {DriveOutcome::Kind::Ended, MeetingState::Refused, ""}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransport service;
        FakeStore store;
        FakeRecorder recorder;
        service.creation = c.creation;
        // A new journal for each row, with neither id nor lease, because a run changes the journal
        // it is given.
        auto j = new_journal("pending-0a1b2c3d", std::nullopt, "https://tolva.test", std::nullopt, 10'800'000, kNow - 9);
        journal_stop(j, "user", 3, 2000, kNow - 5);
        EXPECT_EQ(drive_meeting(service, store, recorder, j, kNow), c.expected);
        EXPECT_EQ(recorder.records, c.recorded);
        EXPECT_EQ(service.deleted, c.deleted);
        EXPECT_FALSE(j.id) << "the journal keeps no id";
        EXPECT_TRUE(service.uploads.empty());
    }

    FakeTransport service;
    FakeStore store;
    FakeRecorder recorder;
    // The cap of 5 ms is far below the 1000 ms already recorded. Both parts still go, so a cap
    // that arrives after the stop cuts nothing off.
    service.creation = {{K::Created}, kId, "owner-2", 5};
    auto j = new_journal("pending-0a1b2c3d", std::nullopt, "https://tolva.test", std::nullopt, 10'800'000, kNow - 9);
    journal_stop(j, "user", 2, 1000, kNow - 5);
    EXPECT_EQ(drive_meeting(service, store, recorder, j, kNow).state, MeetingState::HandedOver);
    EXPECT_EQ(j.id, kId);
    EXPECT_EQ(j.lease, "owner-2");
    EXPECT_EQ(j.cap_ms, 5u) << "a late cap is taken as it is";
    EXPECT_EQ(service.uploaded_numbers(), (std::vector<std::uint32_t>{0, 1}));
    // The lease that came with the new recording is already used for the uploads of the same run.
    EXPECT_EQ(service.uploads[0].lease, "owner-2");
}

TEST(MeetingDriver, ANonBlankTranscriptHandsOverWithoutTheParts) {
    MeetingTranscript transcript;
    transcript.duration_ms = 4000;
    // One blank word and one real word: a single word with visible text is enough to send the
    // transcript in place of the audio.
    transcript.words = {{0, 300, " ", 0, "me"}, {300, 600, "yes", 1, "them"}};
    FakeTransport service;
    FakeStore store;
    FakeRecorder recorder;
    store.transcript = transcript;
    auto j = stopped_journal(4);
    EXPECT_EQ(drive_meeting(service, store, recorder, j, kNow).state, MeetingState::HandedOver);
    EXPECT_TRUE(service.uploads.empty()) << "the parts stay unsent";
    EXPECT_TRUE(service.handover_bodies.empty());
    ASSERT_EQ(service.transcript_bodies.size(), 1u);
    EXPECT_EQ(service.transcript_bodies[0], *transcript_to_json(transcript));
    // The ledger stays at zero because no part was sent; the transcript alone closes the meeting.
    EXPECT_EQ(j.ledger.below, 0u);
    EXPECT_EQ(j.handed_over_at, kNow);

    service.transcript_answer = {false, 0, "", {}};
    auto again = stopped_journal(4);
    EXPECT_EQ(drive_meeting(service, store, recorder, again, kNow).text, "meeting-transcript: no answer");

    // Only blank words: the audio goes instead.
    store.transcript->words.pop_back();
    // A fresh transport, so the uploads and transcripts counted below belong to this run only.
    FakeTransport audio;
    auto blank = stopped_journal(4);
    EXPECT_EQ(drive_meeting(audio, store, recorder, blank, kNow).state, MeetingState::HandedOver);
    EXPECT_EQ(audio.uploaded_numbers(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(audio.transcript_bodies.empty());
}

// A transcript that cannot be written as JSON text sends nothing and leaves the journal as it was;
// the run names why, in the JSON library's words.
TEST(MeetingDriver, ATranscriptThatIsNotUtf8StaysUnsent) {
    MeetingTranscript transcript;
    // The byte 0xC3 opens a two-byte UTF-8 sequence, but "(" (0x28) cannot continue it. Counting
    // "o" as 0, "k" as 1 and 0xC3 as 2, the bad byte is at index 3, as the expected text says.
    transcript.words = {{0, 300, "ok\xc3(", 0, "me"}};
    FakeTransport service;
    FakeStore store;
    FakeRecorder recorder;
    store.transcript = transcript;
    auto j = stopped_journal(4);
    const auto before = j;
    EXPECT_EQ(drive_meeting(service, store, recorder, j, kNow),
              (DriveOutcome{DriveOutcome::Kind::Failed, MeetingState::Stopped,
                            "transcript encode: [json.exception.type_error.316] invalid UTF-8 byte at index 3: 0x28"}));
    EXPECT_EQ(service.service_calls(), 0u);
    EXPECT_TRUE(store.saved.empty());
    EXPECT_EQ(j, before);
}

// A meeting still recording is not ready, and the other three states are already final. The run
// returns the default outcome before it touches the service, so calling it on any of these
// journals has no effect there.
TEST(MeetingDriver, OnlyStoppedMeetingsAreDriven) {
    for (auto state : {MeetingState::Recording, MeetingState::HandedOver, MeetingState::Gone, MeetingState::Empty}) {
        FakeTransport service;
        FakeStore store;
        FakeRecorder recorder;
        auto j = stopped_journal(3);
        j.state = state;
        EXPECT_EQ(drive_meeting(service, store, recorder, j, kNow), DriveOutcome{}) << meeting_state_name(state);
        EXPECT_EQ(service.service_calls(), 0u);
    }
}

} // namespace
} // namespace tolva
