// The segment store and uploader against the stand-in service.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "eventually.h"
#include "gate.h"
#include "stand_in_service.h"
#include "temp_dir.h"
#include "recording/uploader.h"

namespace {

using namespace tolva;
using tolva::test::ServiceReply;
using tolva::test::StandInService;
namespace fs = std::filesystem;

constexpr const char *kId = "AbCdEfGhIjKl";
const std::string kChunks = std::string("/api/recordings/") + kId + "/video-chunks";

// Runs tasks on threads of their own and records back-off pauses instead of sleeping.
struct Runtime {
    // Guards both lists, as the uploader's tasks add to them from their own threads.
    std::mutex mu;
    std::vector<std::thread> threads;
    std::vector<int64_t> sleeps;
    // Both hooks keep a pointer to this object, so it must stay where it is and outlive the
    // uploader and its tasks.
    UploaderRuntime get() {
        return UploaderRuntime{[this](std::function<void()> task) {
                                   std::lock_guard<std::mutex> lock(mu);
                                   threads.emplace_back(std::move(task));
                               },
                               [this](std::chrono::milliseconds ms) {
                                   std::lock_guard<std::mutex> lock(mu);
                                   // Returns at once, so a full back-off of 400, 800, 1600 and
                                   // 3200 ms costs the test no time and can still be checked.
                                   sleeps.push_back(ms.count());
                               }};
    }
    // Joins until no thread is left. A task may start another while it is being joined, so one
    // pass is not enough.
    void join() {
        for (;;) {
            std::vector<std::thread> batch;
            {
                std::lock_guard<std::mutex> lock(mu);
                // The batch is taken out under the lock and joined without it. Joining with the
                // lock held would deadlock as soon as a running task started another or recorded a
                // pause.
                batch.swap(threads);
            }
            if (batch.empty()) return;
            for (auto &t : batch) t.join();
        }
    }
};

// The braces pick the constructor from two iterators, so the result holds the characters alone,
// without a closing zero.
std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// Members are destroyed in reverse order, so the fixture lets go of its uploader before the
// runtime, folder and service it works with. The folder's last part has to be the recording's id,
// or the uploader refuses it.
struct Fixture {
    StandInService service;
    tolva::test::TempDir dir;
    Runtime runtime;
    fs::path segments = dir.path() / "segments" / kId;
    std::shared_ptr<OwnerTokenSlot> owner = std::make_shared<OwnerTokenSlot>();
    std::shared_ptr<Uploader> uploader;

    Fixture() {
        // Set before the uploader exists, so that even the first upload carries the owner header.
        owner->set("owner-1");
        uploader = Uploader::create(new_api_client(service.origin(), "bearer-1"), kId, segments, owner, runtime.get());
    }
    std::vector<uint32_t> uploaded_seqs() {
        std::vector<uint32_t> out;
        // Reads seq without a check, so it suits tests in which all requests to this path are
        // segment uploads.
        for (const auto &r : service.requests_to(kChunks)) out.push_back(static_cast<uint32_t>(std::stoul(*r.query_value("seq"))));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(Uploader, StoresNumbersAndUploadsEverySegment) {
    Fixture f;
    f.service.on("POST", kChunks, ServiceReply{.status = 200});
    std::vector<uint32_t> written;
    std::mutex mu;
    // The callback gets the number of segments so far and not the seq just stored: segments 0, 1
    // and 2 report 1, 2 and 3. It may run on several threads, hence the lock.
    f.uploader->set_on_written([&](uint32_t n) {
        std::lock_guard<std::mutex> lock(mu);
        written.push_back(n);
    });
    f.uploader->on_segment(bytes_of("init"));
    f.uploader->on_segment(bytes_of("one"));
    f.uploader->on_segment(bytes_of("two"));
    // After the join no task is left to touch `written`, so it is read below without the lock.
    f.runtime.join();
    EXPECT_EQ(f.uploader->next_seq(), 3u);
    EXPECT_EQ(f.uploaded_seqs(), (std::vector<uint32_t>{0, 1, 2}));
    const auto requests = f.service.requests_to(kChunks);
    ASSERT_EQ(requests.size(), 3u);
    for (const auto &r : requests) {
        EXPECT_EQ(r.header("authorization"), "Bearer bearer-1");
        EXPECT_EQ(r.header("x-tolva-relay-owner"), "owner-1");
        EXPECT_EQ(r.header("content-type"), "video/mp4");
        // Ties number and content together: the first segment handed in has to be the one sent as
        // 0, whichever upload arrives first.
        if (r.query_value("seq") == "0") {
            EXPECT_EQ(r.body, "init");
        }
    }
    const auto sets = f.uploader->segments();
    EXPECT_TRUE(sets.pending.empty());
    EXPECT_EQ(sets.uploaded, (std::set<uint32_t>{0, 1, 2}));
    // Stores may finish in a different order than they were handed in, so only the set of reported
    // counts is fixed.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(fs::is_empty(f.segments)) << "uploaded segment files are deleted";
}

TEST(Uploader, RefusalsRetriesAndGivingUp) {
    struct Case {
        const char *name;
        std::vector<ServiceReply> replies;
        size_t attempts;
        std::vector<int64_t> sleeps;
        bool uploaded, refused, file_stays;
    };
    // A pause follows each failed attempt, the fourth included, so four attempts record four
    // pauses, doubling from 400 ms. A 404 or 413 ends the upload at once as refused, while an
    // upload that runs out of attempts is neither uploaded nor refused. The file goes only on
    // success.
    const Case cases[] = {
        {"404 is final", {ServiceReply{.status = 404}}, 1, {}, false, true, true},
        {"413 is final", {ServiceReply{.status = 413}}, 1, {}, false, true, true},
        {"507 is tried again", {ServiceReply{.status = 507}}, 4, {400, 800, 1600, 3200}, false, false, true},
        {"503 then success", {ServiceReply{.status = 503}, ServiceReply{.status = 200}}, 2, {400}, true, false, false},
        {"dropped connections", {ServiceReply{.drop = true}}, 4, {400, 800, 1600, 3200}, false, false, true},
    };
    for (const auto &c : cases) {
        Fixture f;
        f.service.script("POST", kChunks, c.replies);
        f.uploader->on_segment(bytes_of("segment"));
        f.runtime.join();
        EXPECT_EQ(f.service.requests_to(kChunks).size(), c.attempts) << c.name;
        EXPECT_EQ(f.runtime.sleeps, c.sleeps) << c.name;
        const auto sets = f.uploader->segments();
        EXPECT_TRUE(sets.pending.empty()) << c.name;
        EXPECT_EQ(sets.uploaded.count(0), c.uploaded ? 1u : 0u) << c.name;
        EXPECT_EQ(sets.refused.count(0), c.refused ? 1u : 0u) << c.name;
        EXPECT_EQ(fs::exists(f.segments / "0"), c.file_stays) << c.name;
        // However the upload ends, the temporary name must be gone, and only "0" may remain.
        EXPECT_FALSE(fs::exists(f.segments / "0.tmp")) << c.name;
    }
}

TEST(Uploader, AtMostTwoUploadsAtOnce) {
    Fixture f;
    // Atomic, because the handler runs for several uploads at once.
    std::atomic<int> in_flight{0}, most{0}, begun{0};
    f.service.on("POST", kChunks, [&](const tolva::test::ServiceRequest &) {
        ++begun;
        const int now = ++in_flight;
        int seen = most.load();
        // Raises `most` to `now` unless another thread already put it as high. A failed exchange
        // reloads `seen`: with now 2 and seen 1, a thread that stored 2 first makes seen 2 and
        // ends the loop.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Held until a second upload runs beside it (the last one alone, once all five have begun),
        // then a moment more, in which a third would come if the uploader let one.
        (void)tolva::test::eventually([&] { return in_flight.load() >= 2 || begun.load() == 5; });
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // Lowered before the answer leaves, so the upload that this answer makes room for is not
        // counted beside the one just ending.
        --in_flight;
        return ServiceReply{.status = 200};
    });
    for (int i = 0; i < 5; ++i) f.uploader->on_segment(bytes_of("s" + std::to_string(i)));
    f.runtime.join();
    EXPECT_EQ(f.uploaded_seqs().size(), 5u);
    // Equality checks both sides: a third upload would give 3, and uploads sent strictly one by
    // one would give 1.
    EXPECT_EQ(most.load(), 2);
}

TEST(Uploader, ResendReadsTheFileOrDropsAMissingOne) {
    Fixture f;
    // The four drops use up the attempts of the first upload, and the fifth reply is left for the
    // resend.
    f.service.script("POST", kChunks, {ServiceReply{.drop = true}, ServiceReply{.drop = true}, ServiceReply{.drop = true},
                                       ServiceReply{.drop = true}, ServiceReply{.status = 200}});
    f.uploader->on_segment(bytes_of("kept"));
    f.runtime.join();
    ASSERT_TRUE(fs::exists(f.segments / "0"));
    f.uploader->resend(0);
    f.uploader->resend(7); // no such file: leaves pending without a request
    f.runtime.join();
    const auto requests = f.service.requests_to(kChunks);
    ASSERT_EQ(requests.size(), 5u);
    // The resend gets only a number, so this body can only have come from the kept file.
    EXPECT_EQ(requests.back().body, "kept");
    const auto sets = f.uploader->segments();
    EXPECT_EQ(sets.uploaded, (std::set<uint32_t>{0}));
    EXPECT_TRUE(sets.pending.empty());
    // Number 7 must not stay pending after its file was not found, or a caller waiting here would
    // run into its time limit.
    EXPECT_TRUE(f.uploader->wait_pending_empty(std::chrono::milliseconds(1)));
}

TEST(Uploader, AfterADiscardNothingIsStoredOrSent) {
    Fixture f;
    f.service.on("POST", kChunks, ServiceReply{.status = 200});
    f.uploader->stop();
    f.uploader->on_segment(bytes_of("late"));
    f.runtime.join();
    // The number is taken even though the segment is thrown away, so next_seq() does not tell how
    // many segments were stored.
    EXPECT_EQ(f.uploader->next_seq(), 1u) << "the number is used up";
    EXPECT_EQ(f.service.request_count(), 0u);
    EXPECT_FALSE(fs::exists(f.segments / "0"));
}

// A discard while the capture's last segment is being stored: the discard waits for that store, so
// the folder it removes next stays gone.
TEST(Uploader, ADiscardWaitsForTheSegmentBeingStored) {
    using namespace std::chrono_literals;
    Fixture f;
    f.service.on("POST", kChunks, ServiceReply{.status = 200});
    tolva::test::Gate in_store, store_released;
    // The callback runs as part of storing, so holding it here keeps the store in progress for as
    // long as the test wants.
    f.uploader->set_on_written([&](uint32_t) {
        in_store.open();
        store_released.wait();
    });
    f.uploader->on_segment(bytes_of("last"));
    // on_segment has returned while the callback is still held, so storing happens on a runtime
    // thread. From here on the store is known to be under way.
    ASSERT_TRUE(in_store.wait_for(20s));
    std::atomic<bool> stopped{false};
    // On a thread of its own, because stop() has to block until the test opens the gate further
    // down.
    std::thread discard([&] {
        f.uploader->stop();
        stopped = true;
    });
    // Gives a stop() that does not wait the time to return and be caught. A slow machine can only
    // hide that mistake, not fail a correct run.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped.load()) << "the discard did not wait for the store in progress";
    store_released.open();
    discard.join();
    // Removed once stop() has returned but before the remaining tasks are joined, so a late write
    // would bring the folder back and be seen below.
    fs::remove_all(f.segments);
    f.runtime.join();
    EXPECT_FALSE(fs::exists(f.segments)) << "a file landed in the removed folder";
    EXPECT_TRUE(f.uploader->wait_pending_empty(1s));
}

// A discard while a stored segment is still on its way to the service: once stop() has returned the
// folder is the discard's, and an upload that ends afterwards removes nothing from it. Its file
// vanishing in the middle of the discard's removal made that removal fail and left the folder behind.
TEST(Uploader, AnUploadThatEndsAfterADiscardLeavesTheFolderToIt) {
    using namespace std::chrono_literals;
    Fixture f;
    tolva::test::Gate in_upload, answer;
    f.service.on("POST", kChunks, [&](const tolva::test::ServiceRequest &) {
        in_upload.open();
        answer.wait();
        return ServiceReply{.status = 200};
    });
    f.uploader->on_segment(bytes_of("last"));
    ASSERT_TRUE(in_upload.wait_for(20s));
    // Called while the upload is held at the service. stop() waits for stores but not for uploads,
    // otherwise it would hang here, since the gate opens only on the next line.
    f.uploader->stop();
    answer.open();
    f.runtime.join();
    EXPECT_TRUE(f.uploader->wait_pending_empty(1s));
    // A 200 normally deletes the file. After stop() the upload still leaves the pending set, but
    // its file stays.
    EXPECT_TRUE(fs::exists(f.segments / "0")) << "the uploader removed a file after the discard took the folder over";
    std::error_code ec;
    fs::remove_all(f.segments, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs::exists(f.segments));
}

// The folder must end in the recording's id. "other" does not, so the uploader takes a folder
// named "none" in a place of its own, and the one it was given is not even created.
TEST(Uploader, RefusesAFolderThatIsNotTheRecordings) {
    tolva::test::TempDir dir;
    Runtime rt;
    auto up = Uploader::create(new_api_client("http://127.0.0.1:1", std::nullopt), kId, dir.path() / "segments" / "other",
                               nullptr, rt.get());
    EXPECT_EQ(up->segment_dir().filename(), "none");
    EXPECT_EQ(up->segment_dir().parent_path().filename(), "app.tolva.desktop-refused-segments");
    EXPECT_FALSE(fs::exists(dir.path() / "segments" / "other"));
}

TEST(JournalHooks, TotalOnlyRisesAndStopsWithTheStopFlow) {
    tolva::test::TempDir dir;
    SharedEntry shared;
    shared.entry.id = kId;
    shared.entry.server = "https://x";
    shared.entry.reason = "user";
    const auto journal = dir.path() / (std::string(kId) + ".json");
    std::function<std::optional<uint64_t>()> clock = [] { return std::optional<uint64_t>(4200); };

    // A raise also writes the journal, together with the duration the clock gives at that moment.
    raise_outbox_total(dir.path(), shared, clock, 1);
    EXPECT_EQ(shared.entry.total, 1u);
    EXPECT_EQ(list_outbox_entries(dir.path()).at(0).duration_ms, 4200u);
    raise_outbox_total(dir.path(), shared, clock, 7);
    // 5 after 7 changes nothing: segments can be reported out of order, and a lower count must not
    // shrink the total.
    raise_outbox_total(dir.path(), shared, clock, 5);
    EXPECT_EQ(list_outbox_entries(dir.path()).at(0).total, 7u);
    // An empty function stands for a recording clock that does not exist yet. The total still
    // rises to 9, and the duration is written as 0 over the earlier 4200.
    raise_outbox_total(dir.path(), shared, nullptr, 9);
    EXPECT_EQ(list_outbox_entries(dir.path()).at(0).duration_ms, 0u) << "no clock yet";
    // Once the entry is marked stopped, the total is fixed: 12 is ignored and 9 stays.
    shared.entry.stopped = true;
    raise_outbox_total(dir.path(), shared, clock, 12);
    EXPECT_EQ(shared.entry.total, 9u);

    shared.entry.stopped = false;
    OwnerTokenSlot slot;
    on_relay_owner(dir.path(), slot, shared, "t2");
    EXPECT_EQ(list_outbox_entries(dir.path()).at(0).relay_owner, "t2");
    // With the file gone, a rewrite would show by creating it again. The second call brings the
    // token the slot already holds, so nothing may be written.
    fs::remove(journal);
    on_relay_owner(dir.path(), slot, shared, "t2");
    EXPECT_EQ(slot.get(), "t2");
    EXPECT_FALSE(fs::exists(journal)) << "the same token does not rewrite the journal";
}

} // namespace
