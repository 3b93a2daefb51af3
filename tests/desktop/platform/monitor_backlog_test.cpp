// The system audio waiting for the microphone: silence for frames that have not come, holes kept as
// silence, at most the limit kept, the newest, and the lead the system audio runs behind.
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/monitor_backlog.h"

namespace tolva::platform {
namespace {

// Stereo frames numbered 1, 2, ... : frame n is {n, -n}.
std::vector<float> frames(int from, int count) {
    std::vector<float> out;
    for (int n = from; n < from + count; ++n) {
        out.push_back(static_cast<float>(n));
        out.push_back(static_cast<float>(-n));
    }
    return out;
}

TEST(MonitorBacklog, TheMicrophoneSetsThePace) {
    struct Step {
        const char *what;
        int keep_from, keep_count; // keep_from 0: a hole of keep_count frames
        int take;
        std::vector<float> taken;
    };
    // A limit of 4 frames.
    const Step steps[] = {
        {"nothing kept yet: silence", 1, 0, 2, {0, 0, 0, 0}},
        {"fewer kept than taken: padded after them", 1, 1, 2, {1, -1, 0, 0}},
        {"what is not taken waits", 2, 3, 2, {2, -2, 3, -3}},
        {"the rest, then silence", 5, 0, 2, {4, -4, 0, 0}},
        {"over the limit: the oldest give way", 5, 6, 4, {7, -7, 8, -8, 9, -9, 10, -10}},
        {"a hole waits as silence", 0, 2, 1, {0, 0}},
        {"frames after a hole come after its silence", 11, 1, 2, {0, 0, 11, -11}},
    };
    MonitorBacklog backlog(2, 4);
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.keep_from == 0)
            backlog.keep(nullptr, static_cast<std::size_t>(2 * step.keep_count));
        else {
            const auto kept = frames(step.keep_from, step.keep_count);
            backlog.keep(kept.data(), kept.size());
        }
        EXPECT_EQ(backlog.take(static_cast<std::size_t>(step.take)), step.taken);
    }
}

TEST(MonitorBacklog, TheSystemAudioRunsALeadBehindTheMicrophone) {
    struct Step {
        const char *what;
        int keep_from, keep_count;
        int take;
        std::vector<float> taken;
    };
    // A lead of 2 frames and a limit of 8.
    const Step steps[] = {
        {"less than a take and the lead: silence, nothing used", 1, 2, 2, {0, 0, 0, 0}},
        {"a take and the lead gathered: the oldest flow", 3, 2, 2, {1, -1, 2, -2}},
        {"a fragment a little late is still in time", 0, 0, 2, {3, -3, 4, -4}},
        {"and so on", 5, 2, 2, {5, -5, 6, -6}},
        {"coming up short uses up the lead", 7, 1, 2, {7, -7, 0, 0}},
        {"which is gathered again first", 8, 3, 2, {0, 0, 0, 0}},
        {"then the audio goes on where it was", 11, 1, 2, {8, -8, 9, -9}},
    };
    MonitorBacklog backlog(2, 8, 2);
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        const auto kept = frames(step.keep_from, step.keep_count);
        backlog.keep(kept.data(), kept.size());
        EXPECT_EQ(backlog.take(static_cast<std::size_t>(step.take)), step.taken);
    }
}

TEST(MonitorBacklog, ALongRunKeepsOrderAcrossCompaction) {
    MonitorBacklog backlog(2, 9600);
    int next_kept = 1, next_taken = 1;
    for (int round = 0; round < 500; ++round) {
        const auto kept = frames(next_kept, 480);
        backlog.keep(kept.data(), kept.size());
        next_kept += 480;
        const auto &taken = backlog.take(480);
        ASSERT_EQ(taken, frames(next_taken, 480)) << "round " << round;
        next_taken += 480;
    }
}

} // namespace
} // namespace tolva::platform
