// A clock for tests: time moves only when the test advances it. Threads that wait on it wait
// until the test has moved time past their deadline (or their wake-up or condition fires); the
// test sees every wait in progress with its length and decides when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace tolva::platform {

class FakeClock final : public Clock {
public:
    explicit FakeClock(std::uint64_t unix_ms = 1'700'000'000'000ULL, std::uint64_t monotonic_ms = 1'000);

    std::uint64_t now_unix_ms() override;
    std::uint64_t monotonic_ms() override;
    bool sleep_for(std::chrono::milliseconds duration, Notify *wake = nullptr) override;
    bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, std::uint64_t deadline_ms,
                    const std::function<bool()> &ready) override;
    void end_waits() override;
    bool waits_ended() override;

    // Moves both clocks forward and releases every waiter whose deadline has passed.
    void advance(std::chrono::milliseconds by);
    void set_unix_ms(std::uint64_t unix_ms);

    // Threads currently waiting on this clock (sleeps and condition waits).
    int sleepers();
    // Waits (in real time, bounded) until at least `count` threads wait; false on time-out.
    bool wait_for_sleepers(int count, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Lengths of the waits in progress that have a deadline, as they were asked for.
    std::vector<std::chrono::milliseconds> pending_waits();
    // Waits (real time, bounded) until a wait of exactly `length` is in progress.
    bool wait_for_pending(std::chrono::milliseconds length, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits (real time, bounded) until a wait of exactly `length` that began at the current time is in
    // progress: the waiter has seen the latest advance and waits again.
    bool wait_for_new_wait(std::chrono::milliseconds length, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits for a pending wait of `length`, then moves time past its end.
    bool advance_pending(std::chrono::milliseconds length);

private:
    struct Waiter {
        std::uint64_t start;
        std::uint64_t deadline;
    };
    int enter_wait(std::uint64_t deadline); // caller holds mutex_
    void leave_wait(int id);                // caller holds mutex_

    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t unix_ms_;
    std::uint64_t monotonic_ms_;
    std::map<int, Waiter> waiters_;
    int next_waiter_ = 0;
    std::atomic<bool> ended_{false};
};

} // namespace tolva::platform
