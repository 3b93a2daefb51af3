// A TaskClock that only moves when the test advances it. Waiters poll their condition in
// short real-time slices, so a test sees every pending wait and decides when it ends.
#pragma once

#include "task_clock.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace tolva::test {

class ManualClock final : public TaskClock {
public:
    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, time_point deadline,
                    const std::function<bool()> &ready) override {
        int id;
        {
            std::lock_guard guard(mutex_);
            id = next_id_++;
            waiters_[id] = {now_, deadline};
            ++waits_started_;
        }
        bool result;
        while (true) {
            if (ready()) {
                result = true;
                break;
            }
            if (now() >= deadline) {
                result = false;
                break;
            }
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        std::lock_guard guard(mutex_);
        waiters_.erase(id);
        return result;
    }

    void advance(duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

    // Lengths of the waits in progress that have a deadline, as they were asked for.
    std::vector<std::chrono::milliseconds> pending_waits() {
        std::lock_guard lock(mutex_);
        std::vector<std::chrono::milliseconds> out;
        for (const auto &[id, waiter] : waiters_)
            if (waiter.deadline != time_point::max())
                out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(waiter.deadline - waiter.start));
        return out;
    }

    // Waits (real time, bounded) until a wait of exactly `length` is in progress.
    bool wait_for_pending(std::chrono::milliseconds length,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto pending = pending_waits();
            if (std::find(pending.begin(), pending.end(), length) != pending.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Waits for a pending wait of `length`, then moves time past its end.
    bool advance_pending(std::chrono::milliseconds length) {
        if (!wait_for_pending(length)) return false;
        advance(length);
        return true;
    }

private:
    struct Waiter {
        time_point start;
        time_point deadline;
    };
    std::mutex mutex_;
    time_point now_ = time_point{} + std::chrono::hours(1);
    std::map<int, Waiter> waiters_;
    int next_id_ = 0;
    long waits_started_ = 0;
};

} // namespace tolva::test
