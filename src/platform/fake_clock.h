// A clock for tests: time moves only when the test advances it. Threads that sleep on it wait
// until the test has moved time past their deadline (or their wake-up fires).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace tolva::platform {

class FakeClock final : public Clock {
public:
    explicit FakeClock(std::uint64_t unix_ms = 1'700'000'000'000ULL, std::uint64_t monotonic_ms = 1'000);

    std::uint64_t now_unix_ms() override;
    std::uint64_t monotonic_ms() override;
    bool sleep_for(std::chrono::milliseconds duration, Notify *wake = nullptr) override;

    // Moves both clocks forward and releases every sleeper whose deadline has passed.
    void advance(std::chrono::milliseconds by);
    void set_unix_ms(std::uint64_t unix_ms);

    // Threads currently inside sleep_for.
    int sleepers();
    // Waits (in real time, bounded) until at least `count` threads sleep; false on time-out.
    bool wait_for_sleepers(int count, std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t unix_ms_;
    std::uint64_t monotonic_ms_;
    int sleepers_ = 0;
};

} // namespace tolva::platform
