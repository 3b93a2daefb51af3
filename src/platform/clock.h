// Time, injected: wall clock, a monotonic clock and waits. Tests use FakeClock and never sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

namespace tolva {
class Notify;
}

namespace tolva::platform {

// A deadline that never comes: the wait ends only when its condition holds.
inline constexpr std::uint64_t kNoDeadline = std::numeric_limits<std::uint64_t>::max();

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since 1970; 0 when the clock stands before 1970.
    virtual std::uint64_t now_unix_ms() = 0;
    // Milliseconds on a clock that never goes back, from an arbitrary start.
    virtual std::uint64_t monotonic_ms() = 0;
    // Waits `duration`, or until `wake` is notified; true when woken (or when waits have ended).
    virtual bool sleep_for(std::chrono::milliseconds duration, Notify *wake = nullptr) = 0;
    // Waits on `cv`, whose mutex `lock` holds, until `ready()` or until monotonic_ms() reaches
    // `deadline_ms` (kNoDeadline: no limit); answers ready().
    virtual bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, std::uint64_t deadline_ms,
                            const std::function<bool()> &ready) = 0;

    // The program is ending: every wait in progress ends now and every later one at once, as if its
    // time had run out, so that no task holds the exit up by waiting out a pause allowance, a prompt
    // or a retry. Never undone. A loop that waits asks waits_ended() so that it stops, not spins.
    virtual void end_waits() = 0;
    virtual bool waits_ended() = 0;

    // The deadline `length` from now on the monotonic clock.
    std::uint64_t deadline_in(std::chrono::milliseconds length) {
        return monotonic_ms() + static_cast<std::uint64_t>(length.count());
    }
};

// The real clocks of the machine.
Clock &system_clock();
// The machine's clocks with waits of their own: ending them ends no wait of system_clock().
std::unique_ptr<Clock> make_system_clock();

} // namespace tolva::platform
