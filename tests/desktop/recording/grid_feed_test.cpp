// The island's brightness-grid events, on a clock the test moves.
#include "recording/grid_feed.h"

#include "platform/fakes/fake_clock.h"
#include "platform/fakes/fake_shell.h"
#include "solid_frame.h"
#include "base/task_runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace tolva {
namespace {

using namespace std::chrono_literals;
using test::solid_frame;

// Runs the grid feed on its own thread against a fake clock and a fake shell, and compares the
// events it emits with the exact times and grids expected. The test thread publishes frames, moves
// the clock, and then waits until the feed is asleep again before it looks at the events. That
// handshake is what makes the results repeatable: moving the clock or reading events while the
// feed is still working would race with it. Capture state, recording clock and the finishing flag
// are shared by both threads, so they are changed under their locks or as atomics.
TEST(GridFeed, Base64) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{'f'}, "Zg=="},
        {{'f', 'o'}, "Zm8="},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{0xFB, 0xFF, 0xBF}, "+/+/"},
    };
    for (const auto &c : cases) EXPECT_EQ(base64_encode(c.bytes), c.text);
    // 16000 bytes are 5333 groups of three plus one byte, so 5334 groups of four characters:
    // 21336.
    EXPECT_EQ(base64_encode(std::vector<uint8_t>(16000, 7)).size(), 21336u);
}

class GridFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starting the recording at the clock's present reading makes the first event's `atMs` 0.
        recording_clock_.started_ms = clock_.monotonic_ms();
        app_ = std::make_unique<App>(shell_, clock_, tasks_, AppPaths{});
    }

    void TearDown() override {
        finishing_.store(true);
        // The feed sleeps on the fake clock, so a plain join would hang: time has to keep moving
        // until the feed wakes and sees the flag. `ended_` is needed because a thread stays
        // joinable after its function has returned. A test that has already joined the feed skips
        // all this.
        while (feed_.joinable() && !ended_.load()) {
            clock_.advance(kGridPeriod);
            std::this_thread::sleep_for(1ms);
        }
        if (feed_.joinable()) feed_.join();
    }

    void start() {
        feed_ = std::thread([this] {
            feed_grid(*app_, capture_, recording_clock_, finishing_);
            ended_.store(true);
        });
    }

    void show(platform::FramePtr frame) {
        // Frame and count change under one lock, so a reader holding it cannot pair a new frame
        // with the old count.
        std::lock_guard lock(capture_.latest_frame_mu);
        capture_.latest_frame = std::move(frame);
        capture_.frames.fetch_add(1);
    }

    // One period passes and the feed has dealt with it.
    void tick(std::chrono::milliseconds by = kGridPeriod) {
        clock_.advance(by);
        // A new wait means the feed has finished the work of this tick and gone back to sleep, so
        // its event, if there is one, has been recorded.
        ASSERT_TRUE(clock_.wait_for_new_wait(kGridPeriod));
    }

    std::vector<nlohmann::json> grid_events() {
        std::vector<nlohmann::json> out;
        for (const auto &event : shell_.events()) {
            EXPECT_EQ(event.name, kGridEvent);
            EXPECT_EQ(event.window, "island") << "only the island gets the grid";
            out.push_back(nlohmann::json::parse(event.payload));
        }
        return out;
    }

    platform::FakeShell shell_;
    platform::FakeClock clock_;
    ThreadPool tasks_;
    std::unique_ptr<App> app_;
    CaptureShared capture_;
    RecordingClock recording_clock_;
    std::atomic<bool> finishing_{false};
    std::atomic<bool> ended_{false};
    std::thread feed_;
};

TEST_F(GridFeedTest, OneEventPerPeriodWithTheGridOfTheNewestFrame) {
    show(solid_frame(320, 200, 255));
    start();
    // The feed sends its first event before its first wait. Without this pause the clock could
    // move before that event was stamped with 0.
    ASSERT_TRUE(clock_.wait_for_new_wait(kGridPeriod));
    tick();
    show(solid_frame(320, 200, 0));
    tick();

    auto events = grid_events();
    ASSERT_EQ(events.size(), 3u);
    const std::string white = base64_encode(std::vector<uint8_t>(16000, 255));
    const std::string black = base64_encode(std::vector<uint8_t>(16000, 0));
    EXPECT_EQ(events[0], (nlohmann::json{{"atMs", 0}, {"luma", white}}));
    EXPECT_EQ(events[1], (nlohmann::json{{"atMs", 200}, {"luma", white}}));
    EXPECT_EQ(events[2], (nlohmann::json{{"atMs", 400}, {"luma", black}}));
    // The payload as it is written: two keys in ascending order, nothing else.
    EXPECT_EQ(shell_.events()[0].payload, "{\"atMs\":0,\"luma\":\"" + white + "\"}");
}

TEST_F(GridFeedTest, NothingWithoutAFrame) {
    start();
    ASSERT_TRUE(clock_.wait_for_new_wait(kGridPeriod));
    tick();
    tick();
    EXPECT_TRUE(shell_.events().empty());
    show(solid_frame(8, 8, 128));
    tick();
    auto events = grid_events();
    ASSERT_EQ(events.size(), 1u);
    // The schedule runs on while there is no frame: two empty ticks at 200 and 400, then the first
    // event at 600.
    EXPECT_EQ(events[0]["atMs"], 600);
}

TEST_F(GridFeedTest, PausedSendsNothingAndResumeCountsOn) {
    show(solid_frame(64, 64, 40));
    start();
    ASSERT_TRUE(clock_.wait_for_new_wait(kGridPeriod));
    tick(); // atMs 200
    {
        std::lock_guard lock(recording_clock_.lock);
        recording_clock_.paused_at_ms = 300;
    }
    // These ticks fall at 400, 600, 800, 1000 and 1200, all past the pause at 300, so the count
    // stays at the events for 0 and 200.
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(grid_events().size(), 2u);
    {
        std::lock_guard lock(recording_clock_.lock);
        // Both fields change under one lock, so the feed cannot see the clock running again
        // without the 900 ms pause being counted.
        recording_clock_.paused_total_ms = 1200 - 300; // paused from 300 to 1200
        recording_clock_.paused_at_ms.reset();
    }
    tick();
    auto events = grid_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1]["atMs"], 200);
    // The tick comes at 1400 on the clock, and 1400 - 900 paused = 500 of recorded time.
    EXPECT_EQ(events[2]["atMs"], 500);
}

TEST_F(GridFeedTest, MissedTicksAreSkippedNotBurst) {
    show(solid_frame(64, 64, 40));
    start();
    ASSERT_TRUE(clock_.wait_for_new_wait(kGridPeriod));
    // Jumps over the ticks due at 200, 400, 600, 800 and 1000 in one step. The feed answers with a
    // single event stamped with the present time, and its next wait is only 100 ms, up to 1200.
    clock_.advance(1100ms);
    ASSERT_TRUE(clock_.wait_for_new_wait(100ms));
    auto events = grid_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["atMs"], 1100);
    // Back on the 200 ms schedule: the next tick is at 1200.
    tick(100ms);
    events = grid_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2]["atMs"], 1200);
}

TEST_F(GridFeedTest, EndsOnceFinishing) {
    show(solid_frame(64, 64, 40));
    start();
    ASSERT_TRUE(clock_.wait_for_new_wait(kGridPeriod));
    finishing_.store(true);
    clock_.advance(kGridPeriod);
    // The flag was raised while the feed slept, so one more period is enough to wake it, send the
    // event for 200 and let it return. The join leaves nothing for the teardown to do.
    feed_.join();
    EXPECT_EQ(grid_events().size(), 2u) << "the tick that was waited for still goes out";
}

} // namespace
} // namespace tolva
