// The monotonic clock that every wait and limit of the recording tasks goes through, so
// that tests can move time instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tolva {

class TaskClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~TaskClock() = default;
    virtual time_point now() = 0;
    // Waits on `cv`, whose mutex `lock` holds, until `ready()` or the deadline; answers ready().
    virtual bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, time_point deadline,
                            const std::function<bool()> &ready) = 0;

    void sleep_for(duration length) {
        std::mutex mutex;
        std::condition_variable cv;
        std::unique_lock lock(mutex);
        wait_until(lock, cv, now() + length, [] { return false; });
    }
};

// The real monotonic clock.
TaskClock &system_task_clock();

} // namespace tolva
