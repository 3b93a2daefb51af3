/*
 * Backs the TaskClock interface with the steady clock, through one instance shared by the whole
 * process.
 */
#include "task_clock.h"

namespace tolva {

namespace {

class SystemTaskClock final : public TaskClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, time_point deadline,
                    const std::function<bool()> &ready) override {
        // The largest time point means no deadline, so this waits without a timeout and returns
        // only once ready() holds.
        if (deadline == time_point::max()) {
            cv.wait(lock, ready);
            return true;
        }
        return cv.wait_until(lock, deadline, ready);
    }
};

} // namespace

TaskClock &system_task_clock() {
    static SystemTaskClock clock;
    return clock;
}

} // namespace tolva
