// The outbox drain against the stand-in service, with a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "recording/outbox_drain.h"
#include "platform/fakes/fake_clock.h"
#include "peak_memory.h"
#include "stand_in_service.h"
#include "temp_dir.h"

namespace {

using namespace tolva;
using tolva::test::ServiceReply;
using tolva::test::StandInService;
namespace fs = std::filesystem;

// Checks what the drain sends for a journal and what it leaves on disk afterwards. A test builds a
// Drain, sets the service's replies, writes a journal and, where it needs them, segment files. It
// then calls work() for a single pass over one entry, or run_outbox_drain() for the whole loop
// with its token lookup and its waits. Results are read back from the service's request log and
// from the outbox and segment folders. Two tests also bound the peak memory of working on journals
// of the largest size.
constexpr const char *kId = "AbCdEfGhIjKl";
const std::string kBase = std::string("/api/recordings/") + kId;
constexpr uint64_t kNow = 1'800'000'000'000ULL;

// Member order matters: deps holds pointers to clock and wake, and its token_origin callback
// captures this. Being declared last, deps is destroyed before the things it refers to. For the
// same reason a Drain has to stay where it was built, as a copy's deps would still point into the
// first object.
struct Drain {
    StandInService service;
    tolva::test::TempDir dir;
    platform::FakeClock clock{kNow};
    Notify wake;
    OutboxDrainDeps deps;

    Drain() {
        deps.outbox = dir.path() / "outbox";
        deps.segments = dir.path() / "segments";
        deps.clock = &clock;
        deps.wake = &wake;
        deps.token = [] { return std::optional<std::string>("bearer-1"); };
        // The origin is given with a trailing slash while entry() stores the server without one.
        // TokenGoesOnlyToItsOwnOrigin relies on the drain treating the two as the same origin.
        deps.token_origin = [this] { return service.origin() + "/"; };
    }
    Entry entry() {
        Entry e;
        e.id = kId;
        e.server = service.origin();
        e.total = 3;
        e.duration_ms = 3000;
        e.reason = "user";
        e.relay_owner = "owner-9";
        e.audio_gaps = {{100, 200}};
        // One second old on the fake clock, far from the three-day limit, so an entry is worked on
        // unless a test sets an older created_at.
        e.created_at = kNow - 1000;
        return e;
    }
    fs::path folder() { return deps.segments / kId; }
    // Creates the recording's folder on first use, so a test that never calls this runs the drain
    // with no segment folder at all.
    void segment(const std::string &name, const std::string &bytes) {
        fs::create_directories(folder());
        std::ofstream(folder() / name, std::ios::binary) << bytes;
    }
    // Makes one pass over one entry without the loop around it. The client is built here with the
    // token already in it, so the token callbacks in deps play no part; tests of those call
    // run_outbox_drain() instead.
    void work(const Entry &e) {
        work_on_outbox_entry(deps, e, new_api_client(e.server, "bearer-1", deps.http), folder(), kNow);
    }
    // Targets in order of arrival, query included, so one comparison checks the order, the seq
    // numbers and that nothing else was sent.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto &r : service.requests()) out.push_back(r.target);
        return out;
    }
};

TEST(OutboxDrain, SendsFilesInOrderThenStopsAndFinishes) {
    Drain d;
    d.service.on("POST", kBase + "/video-chunks", ServiceReply{.status = 200});
    d.service.on("POST", kBase + "/stop", ServiceReply{.status = 200, .body = R"({"committed":true})"});
    // Created out of order on purpose. Sorted as text the names would give 10, 2, 3; the uploads
    // must go by number, 2, 3, 10. The two files added next have names that are not plain decimal
    // numbers, so they are not sent.
    for (const char *n : {"3", "10", "2"}) d.segment(n, std::string("seg") + n);
    d.segment("notes.txt", "x");
    d.segment("4.tmp", "half");
    const Entry e = d.entry();
    write_outbox_entry(d.deps.outbox, e);
    d.work(e);
    // Four requests and no more: the stop call answered committed true, so no separate call to
    // declare the total follows.
    EXPECT_EQ(d.paths(), (std::vector<std::string>{kBase + "/video-chunks?seq=2", kBase + "/video-chunks?seq=3",
                                                   kBase + "/video-chunks?seq=10", kBase + "/stop"}));
    const auto stop = d.service.requests_to(kBase + "/stop").at(0);
    EXPECT_NE(stop.body.find(R"("expectedVideoChunks":3)"), std::string::npos) << stop.body;
    // The stop call spells a gap out as an object with fromMs and toMs, whereas the journal file
    // keeps it as a bare pair of numbers.
    EXPECT_NE(stop.body.find(R"("audioGaps":[{"fromMs":100,"toMs":200}])"), std::string::npos) << stop.body;
    EXPECT_NE(stop.body.find(R"("relayOwner":"owner-9")"), std::string::npos) << stop.body;
    EXPECT_EQ(d.service.requests_to(kBase + "/video-chunks").at(0).header("x-tolva-relay-owner"), "owner-9");
    // Finishing removes both the journal and the segment folder, including the two files in it
    // that were never sent.
    EXPECT_TRUE(list_outbox_entries(d.deps.outbox).empty());
    EXPECT_FALSE(fs::exists(d.folder()));
}

// Only files the recording wrote are sent: a link in the segment folder (to a file elsewhere, or to
// a device), a second name of a file elsewhere, and a link in place of the folder are passed over
// with a warning, and what they name is never read.
TEST(OutboxDrain, SendsNoFileThroughALink) {
    Drain d;
    d.service.on("POST", kBase + "/video-chunks", ServiceReply{.status = 200});
    d.service.on("POST", kBase + "/stop", ServiceReply{.status = 200, .body = R"({"committed":true})"});
    const std::string secret = d.dir.write("private.txt", "not a segment");
    d.segment("0", "seg0");
    fs::create_symlink(secret, d.folder() / "1");
    // Reading this device never reaches an end, so following the link would hang the drain or fill
    // its memory rather than just send a wrong body.
    fs::create_symlink("/dev/zero", d.folder() / "2");
    // A hard link is not a symbolic link: it looks like a regular file, and what sets it apart is
    // a link count above one. Refusing symbolic links alone would let this one through.
    fs::create_hard_link(secret, d.folder() / "3");
    d.segment("4", "seg4");
    const Entry e = d.entry();
    write_outbox_entry(d.deps.outbox, e);
    d.work(e);
    std::vector<std::string> sent;
    for (const auto &r : d.service.requests_to(kBase + "/video-chunks")) sent.push_back(r.target + " " + r.body);
    // Segment 4 comes after the three refused names, so its arrival shows that a refused file is
    // passed over and does not end the pass. Bodies are compared as well as targets.
    EXPECT_EQ(sent, (std::vector<std::string>{kBase + "/video-chunks?seq=0 seg0", kBase + "/video-chunks?seq=4 seg4"}));
    EXPECT_EQ(tolva::test::read_file(secret), "not a segment") << "what a link names is left alone";

    // A link in place of the segment folder is not followed either.
    Drain linked;
    linked.service.on("POST", kBase + "/video-chunks", ServiceReply{.status = 200});
    linked.service.on("POST", kBase + "/stop", ServiceReply{.status = 200, .body = R"({"committed":true})"});
    fs::create_directories(linked.dir.path() / "elsewhere");
    std::ofstream(linked.dir.path() / "elsewhere" / "0", std::ios::binary) << "elsewhere";
    // The parent folder has to exist before the link can be made in it; segment() is not used here
    // because it would create a real folder where the link must stand.
    fs::create_directories(linked.deps.segments);
    fs::create_directory_symlink(linked.dir.path() / "elsewhere", linked.folder());
    const Entry f = linked.entry();
    write_outbox_entry(linked.deps.outbox, f);
    linked.work(f);
    EXPECT_TRUE(linked.service.requests_to(kBase + "/video-chunks").empty());
    EXPECT_EQ(tolva::test::read_file(linked.dir.path() / "elsewhere" / "0"), "elsewhere");
}

TEST(OutboxDrain, OutcomesOfOnePass) {
    // One row is one pass over a journal with a single segment. The request count tells how far
    // the pass got: 1 is the upload, 2 adds the stop call, 3 adds the declare call. In the row
    // where declaring fails, all three are sent and the journal stays with stopped true and
    // declared false, so a later pass owes just the declare call.
    struct Case {
        const char *name;
        std::vector<ServiceReply> segment_replies;
        std::vector<ServiceReply> stop_replies;
        std::vector<ServiceReply> declare_replies;
        bool stopped_before;
        std::optional<bool> declared_before;
        size_t requests;
        // The two _after fields are compared only when this is true. In rows where the journal is
        // removed there is nothing to read them from.
        bool journal_left;
        bool stopped_after;
        std::optional<bool> declared_after;
    };
    const ServiceReply ok{.status = 200};
    const Case cases[] = {
        {"segment not yet: no stop call", {ServiceReply{.status = 503}}, {ok}, {ok}, false, std::nullopt, 1, true, false,
         std::nullopt},
        {"segment 507 is not final either", {ServiceReply{.status = 507}}, {ok}, {ok}, false, std::nullopt, 1, true, false,
         std::nullopt},
        {"refused segment is deleted, stop goes on", {ServiceReply{.status = 404}},
         {ServiceReply{.status = 200, .body = R"({"committed":true})"}}, {ok}, false, std::nullopt, 2, false, true, true},
        {"stop 409 leaves the journal", {ok}, {ServiceReply{.status = 409}}, {ok}, false, std::nullopt, 2, true, false,
         std::nullopt},
        {"stop 503 leaves the journal", {ok}, {ServiceReply{.status = 503}}, {ok}, false, std::nullopt, 2, true, false,
         std::nullopt},
        {"stop 401 leaves the journal", {ok}, {ServiceReply{.status = 401}}, {ok}, false, std::nullopt, 2, true, false,
         std::nullopt},
        {"stop not committed: declared in the same pass", {ok},
         {ServiceReply{.status = 200, .body = R"({"committed":false})"}}, {ok}, false, std::nullopt, 3, false, true, true},
        {"stop refused for good: total still declared", {ok}, {ServiceReply{.status = 410}}, {ok}, false, std::nullopt, 3,
         false, true, true},
        {"declare fails: journal says stopped, declare owed", {ok},
         {ServiceReply{.status = 200, .body = R"({"committed":false})"}}, {ServiceReply{.status = 500}}, false,
         std::nullopt, 3, true, true, false},
        {"stopped, declared missing: finished without a stop call", {ok}, {ok}, {ok}, true, std::nullopt, 1, false, true,
         std::nullopt},
    };
    for (const auto &c : cases) {
        Drain d;
        d.service.script("POST", kBase + "/stop", c.stop_replies);
        // Segment uploads and the declare call share a path; the query tells them apart.
        d.service.on("POST", kBase + "/video-chunks", [&](const tolva::test::ServiceRequest &r) {
            // The declare call is the one with commit=1 in its query. Whatever else arrives on
            // this path is the upload of segment 0.
            return r.query.find("commit=1") != std::string::npos ? c.declare_replies.front() : c.segment_replies.front();
        });
        d.segment("0", "init");
        Entry e = d.entry();
        e.stopped = c.stopped_before;
        e.declared = c.declared_before;
        write_outbox_entry(d.deps.outbox, e);
        d.work(e);
        EXPECT_EQ(d.service.request_count(), c.requests) << c.name;
        const auto left = list_outbox_entries(d.deps.outbox);
        ASSERT_EQ(!left.empty(), c.journal_left) << c.name;
        if (!left.empty()) {
            EXPECT_EQ(left[0].stopped, c.stopped_after) << c.name;
            EXPECT_EQ(left[0].declared, c.declared_after) << c.name;
        }
    }
}

// A journal of the largest size the drain reads, its bytes spent on audio gaps: the stop call sends
// them all and the journal is written back with its answer, in a small multiple of the file's size.
TEST(OutboxDrain, AJournalOfManyGapsIsWorkedOnInASmallMultipleOfItsSize) {
    Drain d;
    d.service.on("POST", kBase + "/stop", ServiceReply{.status = 200, .body = R"({"committed":false})"});
    // No segment files exist in this test, so what reaches this path is the declare call. Its
    // failure keeps the journal on disk, which lets the test read the rewritten file afterwards.
    d.service.on("POST", kBase + "/video-chunks", ServiceReply{.status = 500}); // the total stays owed
    Entry e = d.entry();
    e.audio_gaps.clear();
    // A gap [1,2] takes five bytes plus a comma, and the first needs no comma, so n gaps add 6n -
    // 1 bytes. With 20 bytes of room the formula gives 21 / 6 = 3 gaps, which fill 17. The file
    // therefore ends at most five bytes below the bound. Writing it back keeps its length: stopped
    // going from false to true saves a byte, and declared going from null to false costs one.
    const std::size_t gaps = (kOutboxJournalMaxBytes - serialize_entry(e).size() + 1) / 6;
    e.audio_gaps.assign(gaps, {1, 2});
    write_outbox_entry(d.deps.outbox, e);
    const auto size = fs::file_size(d.deps.outbox / (std::string(kId) + ".json"));
    ASSERT_GT(size, kOutboxJournalMaxBytes - 16);
    ASSERT_LE(size, kOutboxJournalMaxBytes);
    // Lets go of the test's own gap list, so it is not held beside the one the drain reads during
    // the measurement.
    e = Entry{};

    const auto growth = tolva::test::peak_memory_growth([&] {
        auto listed = list_outbox_entries(d.deps.outbox);
        if (listed.size() != 1) std::abort();
        work_on_outbox_entry(d.deps, std::move(listed[0]), new_api_client(d.service.origin(), "bearer-1", d.deps.http),
                             d.folder(), kNow);
    });
    ASSERT_TRUE(growth) << "the peak memory cannot be measured here";
    std::cout << "working on a " << size << "-byte journal of " << gaps << " gaps: peak " << (*growth >> 20)
              << " MiB\n";
    // A floor as well as a ceiling: a figure below the file's own size would mean the work was not
    // measured, and the upper bound would then pass without proving anything.
    EXPECT_GE(*growth, size) << "the measurement missed the work: the file's text alone is this large";
    EXPECT_LT(*growth, std::uint64_t{400} << 20);

    const auto stop = d.service.requests_to(kBase + "/stop");
    ASSERT_EQ(stop.size(), 1u);
    const std::string gap = R"({"fromMs":1,"toMs":2})";
    std::size_t sent = 0;
    // Counts matches without overlap by resuming after each one. The body is large, as a gap of 6
    // bytes in the journal becomes 22 here with its comma.
    for (auto at = stop[0].body.find(gap); at != std::string::npos; at = stop[0].body.find(gap, at + gap.size())) ++sent;
    EXPECT_EQ(sent, gaps) << "every gap is sent";
    const auto left = list_outbox_entries(d.deps.outbox);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].stopped);
    EXPECT_EQ(left[0].declared, false);
    EXPECT_EQ(left[0].audio_gaps.size(), gaps);
}

// Forty journals of the largest size, all audio gaps: the drain reads and works on one at a time, so
// the forty cost about what one does, and every one is finished. The first one's stop call sends all
// its gaps; the others were stopped before and are finished as soon as they are read.
TEST(OutboxDrain, FortyLargeJournalsAreWorkedOnOneAtATime) {
    constexpr int kJournals = 40;
    Drain d;
    std::atomic<int> stops{0};
    // The log is let go at once: a stop body of some 50 MiB would stay in the test's memory.
    d.service.on("POST", kBase + "/stop", [&](const tolva::test::ServiceRequest &) {
        ++stops;
        d.service.clear_log();
        return ServiceReply{.status = 200, .body = R"({"committed":true})"};
    });
    Entry e = d.entry();
    e.audio_gaps.clear();
    const std::size_t gaps = (kOutboxJournalMaxBytes - serialize_entry(e).size() + 1) / 6;
    e.audio_gaps.assign(gaps, {1, 2});
    write_outbox_entry(d.deps.outbox, e);
    e.stopped = true;
    const std::string stopped = serialize_entry(e);
    e = Entry{};
    // The same stopped journal under other ids of the same length.
    for (int i = 1; i < kJournals; ++i) {
        char id[13];
        std::snprintf(id, sizeof id, "AbCdEfGh%04d", i);
        // The id is the first key, so its value starts after the 7 characters {"id":" and runs for
        // 12. Replacing just those keeps the rest of the text valid, and avoids serializing the
        // large entry again for each file. A change to the journal's key order or id length breaks
        // this splice.
        std::ofstream(d.deps.outbox / (std::string(id) + ".json"), std::ios::binary)
            << std::string_view(stopped).substr(0, 7) << id << std::string_view(stopped).substr(7 + 12);
    }
    std::uint64_t size = 0;
    for (const auto &journal : fs::directory_iterator(d.deps.outbox)) size += journal.file_size();
    ASSERT_EQ(list_outbox_journals(d.deps.outbox).size(), std::size_t{kJournals});
    // Reads back the last copy, made with i = 39, to show that the spliced text still parses as a
    // stopped journal with all its gaps.
    const auto copy = read_outbox_entry(d.deps.outbox / "AbCdEfGh0039.json");
    ASSERT_TRUE(copy && copy->id == "AbCdEfGh0039" && copy->stopped && copy->audio_gaps.size() == gaps);

    const auto growth = tolva::test::peak_memory_growth([&] {
        run_outbox_drain(d.deps);
        if (!list_outbox_journals(d.deps.outbox).empty()) std::abort();
    });
    ASSERT_TRUE(growth) << "the peak memory cannot be measured here (or a journal was left)";
    std::cout << kJournals << " journals of " << (size >> 20) << " MiB in all drained at a peak of " << (*growth >> 20)
              << " MiB\n";
    EXPECT_GE(*growth, kOutboxJournalMaxBytes) << "the measurement missed the work: one journal's text is this large";
    // The same ceiling as for a single journal, which is the point: holding several of the forty
    // at once would push the peak up with their number.
    EXPECT_LT(*growth, std::uint64_t{400} << 20);
    // The 39 copies say stopped with declared unset, a state that is finished without a stop call,
    // so only the first journal makes one.
    EXPECT_EQ(stops.load(), 1);
}

TEST(OutboxDrain, GivesUpAfterThreeDays) {
    // Three days are 3 * 24 * 3600 * 1000 = 259,200,000 ms. An entry of exactly that age still
    // gets its upload, and the 503 keeps it; one millisecond more and it is dropped with its
    // segments, with no request sent.
    for (const uint64_t age : {259'200'000ULL, 259'200'001ULL}) {
        Drain d;
        d.service.on("POST", kBase + "/video-chunks", ServiceReply{.status = 503});
        d.segment("0", "x");
        Entry e = d.entry();
        e.created_at = kNow - age;
        write_outbox_entry(d.deps.outbox, e);
        d.work(e);
        const bool given_up = age > 259'200'000ULL;
        EXPECT_EQ(d.service.request_count(), given_up ? 0u : 1u) << age;
        EXPECT_EQ(list_outbox_entries(d.deps.outbox).empty(), given_up) << age;
        EXPECT_EQ(fs::exists(d.folder()), !given_up) << age;
    }
}

TEST(OutboxDrain, TokenGoesOnlyToItsOwnOrigin) {
    Drain d;
    d.service.on("POST", kBase + "/stop", ServiceReply{.status = 200, .body = R"({"committed":true})"});
    write_outbox_entry(d.deps.outbox, d.entry());
    // The journal's server no longer matches the origin the token belongs to. The stop call is
    // still made, but without the authorization header.
    d.deps.token_origin = [] { return std::string("https://other.example"); };
    run_outbox_drain(d.deps);
    auto stop = d.service.requests_to(kBase + "/stop");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_FALSE(stop[0].has_header("authorization"));

    Drain same;
    same.service.on("POST", kBase + "/stop", ServiceReply{.status = 200, .body = R"({"committed":true})"});
    write_outbox_entry(same.deps.outbox, same.entry());
    run_outbox_drain(same.deps);
    stop = same.service.requests_to(kBase + "/stop");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].header("authorization"), "Bearer bearer-1");
}

TEST(OutboxDrain, PassesUntilNothingIsLeft) {
    Drain d;
    // Nothing to do: ends after the meeting hand-over of its first pass.
    int handovers = 0;
    d.deps.handover_meetings = [&] {
        ++handovers;
        return false;
    };
    run_outbox_drain(d.deps);
    EXPECT_EQ(handovers, 1);

    // The running recording's journal is left alone; another one is finished.
    Entry running = d.entry();
    running.id = "RunningRec01";
    write_outbox_entry(d.deps.outbox, running);
    d.deps.active_recording_id = [] { return std::optional<std::string>("RunningRec01"); };
    // The replies are used in order, so this journal needs two passes: the first stop call gets
    // 503, and the one after the wake-up succeeds.
    d.service.script("POST", kBase + "/stop",
                     {ServiceReply{.status = 503}, ServiceReply{.status = 200, .body = R"({"committed":true})"}});
    write_outbox_entry(d.deps.outbox, d.entry());
    // The running recording's journal keeps the drain going: it waits, and a wake-up ends the wait.
    std::thread drain([&] { run_outbox_drain(d.deps); });
    ASSERT_TRUE(d.clock.wait_for_sleepers(1));
    EXPECT_EQ(d.service.requests_to(kBase + "/stop").size(), 1u);
    // Changed while the drain sleeps and before the wake-up. Notifying first could let the next
    // pass still see RunningRec01 as active and go back to waiting, and join() would not return.
    d.deps.active_recording_id = [] { return std::optional<std::string>(); };
    d.service.on("POST", "/api/recordings/RunningRec01/stop", ServiceReply{.status = 200, .body = R"({"committed":true})"});
    d.wake.notify_one();
    drain.join();
    EXPECT_TRUE(list_outbox_entries(d.deps.outbox).empty());
    EXPECT_EQ(d.service.requests_to(kBase + "/stop").size(), 2u);
}

// The program ends while the drain waits for its next pass: it makes no further pass, and what is
// left stays on disk for the next start.
TEST(OutboxDrain, AtTheProgramsEndItMakesNoFurtherPass) {
    Drain d;
    d.service.on("POST", kBase + "/stop", ServiceReply{.status = 503});
    write_outbox_entry(d.deps.outbox, d.entry());
    auto drained = std::async(std::launch::async, [&] { run_outbox_drain(d.deps); });
    ASSERT_TRUE(d.clock.wait_for_pending(std::chrono::seconds(60))) << "the drain does not wait for its next pass";
    // Taken while the drain is waiting, so the first pass is already counted and any rise after
    // end_waits() means another pass was made.
    const auto requests = d.service.request_count();
    d.clock.end_waits();
    ASSERT_EQ(drained.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the drain went on";
    EXPECT_EQ(d.service.request_count(), requests) << "a pass was made at the program's end";
    EXPECT_EQ(list_outbox_entries(d.deps.outbox).size(), 1u);
}

} // namespace
