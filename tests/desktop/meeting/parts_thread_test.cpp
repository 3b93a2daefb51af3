// The parts thread on a real disk: parts kept as numbered files, the journal moved forward under its
// mutex, an oversized part warned about, a part that cannot be kept ending the meeting, and parts that
// arrive after the recording stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "captured_log.h"
#include "outbox/meeting_folders.h"
#include "base/log_targets.h"
#include "meeting/meeting_parts.h"
#include "temp_dir.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

struct PartsRig {
    test::TempDir dir;
    std::shared_ptr<SharedJournal> journal = std::make_shared<SharedJournal>();
    std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<Notify> wake = std::make_shared<Notify>();
    std::mutex stops_mutex;
    std::vector<std::string> stops;
    Sender<PartMessage> sender;
    std::thread thread;

    PartsRig() {
        journal->journal = new_journal("pending-0a1b2c3d", std::nullopt, "https://tolva.test", std::nullopt,
                                       10'800'000, 1);
        auto [tx, rx] = make_channel<PartMessage>();
        sender = std::move(tx);
        thread = start_parts_thread({std::move(rx), dir.path(), journal, clock, wake, [this](const std::string &r) {
                                         std::lock_guard lock(stops_mutex);
                                         stops.push_back(r);
                                     }});
    }
    ~PartsRig() {
        if (thread.joinable()) stop_parts_thread(sender, thread);
    }
    void send(std::uint32_t n, std::string bytes, std::uint64_t clock_ms) {
        clock->store(clock_ms);
        ASSERT_EQ(sender.try_send(MeetingPart{std::move(bytes), n}), SendResult::Sent);
    }
    void finish() { stop_parts_thread(sender, thread); }
};

TEST(PartsThread, KeepsPartsAndMovesTheJournalForward) {
    test::CapturedLog log({std::string(kMeetingTarget)});
    PartsRig rig;
    const std::string big(10u * 1024 * 1024, 'x');
    rig.send(0, "header", 0);
    rig.send(1, "second one", 1000);
    rig.send(2, big, 2000);
    rig.finish();

    EXPECT_EQ(read_part_file(rig.dir.path(), 0), "header");
    EXPECT_EQ(read_part_file(rig.dir.path(), 1), "second one");
    EXPECT_EQ(read_part_file(rig.dir.path(), 2), big);
    EXPECT_EQ(log.count("[tolva/meeting] part 2 is 10485760 bytes, over the server's limit"), 1u);
    EXPECT_EQ(log.count("over the server's limit"), 1u);
    auto on_disk = read_journal(rig.dir.path());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->total, 3u);
    EXPECT_EQ(on_disk->duration_ms, 2000u);
    EXPECT_EQ(*on_disk, rig.journal->journal);
    // One permit per kept part at most; at least one is waiting for the live upload.
    EXPECT_TRUE(rig.wake->woken(rig.wake->enter()));
    rig.wake->leave();
    EXPECT_TRUE(rig.stops.empty());
}

TEST(PartsThread, APartThatCannotBeKeptStopsTheMeetingAndLeavesTheJournal) {
    test::CapturedLog log({std::string(kMeetingTarget)});
    PartsRig rig;
    fs::create_directory(rig.dir.path() / "7");
    // The clock is read when a part is kept, so it stays put while the parts are on their way.
    rig.send(6, "six", 8000);
    rig.send(7, "seven", 8000);
    rig.send(8, "eight", 8000);
    rig.send(7, "seven", 8000); // a later part that fails again does not raise the totals either
    rig.finish();

    EXPECT_EQ(log.count("[tolva/meeting] could not keep part 7: "), 2u);
    EXPECT_EQ(rig.stops, (std::vector<std::string>{"disk_low", "disk_low"}));
    EXPECT_TRUE(fs::is_directory(rig.dir.path() / "7"));
    EXPECT_EQ(read_part_file(rig.dir.path(), 8), "eight");
    auto on_disk = read_journal(rig.dir.path());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->total, 9u);
    EXPECT_EQ(on_disk->duration_ms, 8000u);

    // Alone, the failed part leaves the total one past the part before it.
    PartsRig alone;
    fs::create_directory(alone.dir.path() / "7");
    alone.send(6, "six", 6000);
    alone.send(7, "seven", 6000);
    alone.finish();
    EXPECT_EQ(read_journal(alone.dir.path())->total, 7u);
}

TEST(PartsThread, APartAfterTheRecordingStoppedIsKeptWithoutMovingTheTotals) {
    PartsRig rig;
    rig.send(0, "header", 0);
    rig.send(1, "one", 1000);
    // Wait for the journal to take part 1 before the recording stops.
    bool stopped = false;
    for (int i = 0; i < 5000 && !stopped; ++i) {
        {
            std::lock_guard lock(rig.journal->mutex);
            if (rig.journal->journal.total == 2) {
                journal_stop(rig.journal->journal, "user", 2, 1000, 5);
                stopped = true;
            }
        }
        if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(stopped);
    rig.send(2, "two", 2000);
    rig.finish();

    EXPECT_EQ(read_part_file(rig.dir.path(), 2), "two");
    auto on_disk = read_journal(rig.dir.path());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->state, MeetingState::Stopped);
    EXPECT_EQ(on_disk->total, 2u);
    EXPECT_EQ(on_disk->duration_ms, 1000u);
}

TEST(PartsThread, EndsWhenEverySenderIsGone) {
    auto [tx, rx] = make_channel<PartMessage>();
    test::TempDir dir;
    auto journal = std::make_shared<SharedJournal>();
    auto thread = start_parts_thread(
        {std::move(rx), dir.path(), journal, std::make_shared<std::atomic<std::uint64_t>>(0), nullptr, {}});
    tx.reset();
    thread.join();
    EXPECT_FALSE(fs::exists(dir.path() / "journal.json"));
}

} // namespace
} // namespace tolva
