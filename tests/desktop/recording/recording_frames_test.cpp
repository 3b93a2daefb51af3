// Frames and the grid feed as a running recording drives them.
#include "recording/frame_upload.h"
#include "recording/grid_feed.h"
#include "recording/recording.h"

#include "platform/fakes/fake_clock.h"
#include "platform/fakes/fake_shell.h"
#include "stand_in_service.h"
#include "base/task_runtime.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

using namespace std::chrono_literals;
using test::ServiceReply;

// Sets up an app and controller on fake shell and clock, with a recording assembled by hand. No
// capture and no relay task runs: the frame is put in place directly, and commands meant for the
// relay collect in relay_rx_, where the test can count them.
class RecordingFramesTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<App>(shell_, clock_, *tasks_, AppPaths{});
        ctl_ = Controller::create(*app_);
        app_->manage(ctl_);
        service_.on("POST", kPath, ServiceReply{.status = 200});
    }

    // The pool can become idle once its tasks have ended, but a grid feed may be waiting on the
    // fake clock, which moves when somebody advances it. So finishing is set first, and a helper
    // thread then keeps stepping the clock until wait_idle returns.
    void TearDown() override {
        if (rec_) rec_->finishing.store(true);
        std::atomic<bool> idle{false};
        std::thread release([&] {
            while (!idle.load()) {
                clock_.advance(kGridPeriod);
                std::this_thread::sleep_for(1ms);
            }
        });
        tasks_->wait_idle();
        idle.store(true);
        release.join();
    }

    // Fills in the parts that frame upload and the grid feed use. The recording is also kept in
    // rec_, so that TearDown can mark it as finishing whatever the test did.
    std::shared_ptr<ActiveRecording> recording() {
        auto rec = std::make_shared<ActiveRecording>();
        rec->id = "abcdefghijkl";
        rec->api = new_api_client(service_.origin(), "bearer-1");
        rec->clock = std::make_shared<RecordingClock>();
        rec->clock->started_ms = clock_.monotonic_ms();
        auto [sender, receiver] = make_channel<RelayCommand>(kRelayCommandCapacity);
        rec->relay.commands = std::move(sender);
        relay_rx_ = std::move(receiver);
        rec->relay.owner = std::make_shared<RelayOwnerSlot>();
        rec->relay.owner->owner = "owner-1";
        rec->capture_shared = std::make_shared<CaptureShared>();
        auto frame = std::make_shared<platform::Frame>();
        frame->width = 1920;
        frame->height = 1080;
        frame->stride = 1920 * 4;
        // Four bytes per pixel: 1920 * 4 = 7,680 per row, times 1,080 rows. The cast makes the
        // multiplication run in size_t.
        frame->bgra.assign(static_cast<size_t>(frame->stride) * frame->height, 128);
        rec->capture_shared->latest_frame = frame;
        rec->capture_shared->frames = 1;
        rec_ = rec;
        return rec;
    }

    // This empties the queue and discards commands of other kinds, so a second call counts just
    // the images sent since the first.
    std::size_t relayed_images() {
        std::size_t count = 0;
        RelayCommand command;
        while (relay_rx_.try_recv(command) == Receiver<RelayCommand>::Status::Item)
            count += std::holds_alternative<RelayCommand::Image>(command.value);
        return count;
    }

    static constexpr const char *kPath = "/api/recordings/abcdefghijkl/frames";
    test::StandInService service_;
    platform::FakeShell shell_;
    platform::FakeClock clock_;
    // Declared before app_, which is built on it, so that it is destroyed after app_.
    std::unique_ptr<ThreadPool> tasks_ = std::make_unique<ThreadPool>();
    std::unique_ptr<App> app_;
    std::shared_ptr<Controller> ctl_;
    std::shared_ptr<ActiveRecording> rec_;
    Receiver<RelayCommand> relay_rx_;
};

TEST_F(RecordingFramesTest, CaptureFrameUploadsOnlyWhileTheRecordingRuns) {
    route_capture_frame(ctl_, 100, true, "baseline");
    tasks_->wait_idle();
    EXPECT_EQ(service_.request_count(), 0u) << "no recording";

    auto rec = recording();
    ctl_->set_recording(rec);
    // The 1920 x 1080 frame is scaled by 5/6 to 1600 x 900, which is the size the queries below
    // carry.
    route_capture_frame(ctl_, 1500, true, "post_change");
    route_capture_frame(ctl_, 1600, false, "deixis");
    tasks_->wait_idle();
    auto requests = service_.requests_to(kPath);
    ASSERT_EQ(requests.size(), 2u);
    // Uploads run on the pool and may arrive in either order, hence a set and not a sequence.
    std::set<std::string> queries{requests[0].query, requests[1].query};
    EXPECT_EQ(queries, (std::set<std::string>{"tMs=1500&reason=post_change&width=1600&height=900",
                                              "tMs=1600&reason=deixis&width=1600&height=900"}));
    EXPECT_EQ(requests[0].header("x-tolva-relay-owner"), "owner-1");
    EXPECT_EQ(relayed_images(), 1u) << "a live copy only for the frame asked live";

    // Setting the flag is enough to refuse new frames, for the upload as well as for the live
    // copy, although the recording is still attached to the controller.
    rec->finishing.store(true);
    route_capture_frame(ctl_, 1700, true, "deixis");
    tasks_->wait_idle();
    EXPECT_EQ(service_.requests_to(kPath).size(), 2u) << "nothing once finishing";
    EXPECT_EQ(relayed_images(), 0u);
}

// The feed sends its first event before it waits at all, then one after each period. It notices
// the finishing flag after a tick and not during the wait.
TEST_F(RecordingFramesTest, GridFeedRunsUntilTheRecordingIsFinishing) {
    auto rec = recording();
    std::atomic<bool> ended{false};
    tasks_->spawn([&] {
        run_grid_feed(*app_, rec);
        ended.store(true);
    });
    ASSERT_TRUE(shell_.wait_for_count(kGridEvent, 1));
    // The feed must be waiting before the clock moves. An advance made too early would be missed
    // by a wait that starts after it, and the second event would not come.
    ASSERT_TRUE(clock_.wait_for_new_wait(kGridPeriod));
    clock_.advance(kGridPeriod);
    ASSERT_TRUE(shell_.wait_for_count(kGridEvent, 2));
    ASSERT_TRUE(clock_.wait_for_new_wait(kGridPeriod));
    // The tick already waited for still goes out; then the feed ends.
    rec->finishing.store(true);
    clock_.advance(kGridPeriod);
    tasks_->wait_idle();
    EXPECT_TRUE(ended.load());
    // One event at the start, one after the first period, and the one already being waited for
    // when the flag was set.
    EXPECT_EQ(shell_.count(kGridEvent), 3u);
}

} // namespace
} // namespace tolva
