// Holds a thread inside a call until the test lets it go, so the test can act while the call is under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tolva::test {

// Shut until open(); it stays open afterwards.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }
    // Whether it was opened within `limit`.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

} // namespace tolva::test
