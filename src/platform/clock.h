// Time, injected: wall clock, a monotonic clock and waits. Tests use FakeClock and never sleep.
#pragma once

#include <chrono>
#include <cstdint>

namespace tolva {
class Notify;
}

namespace tolva::platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since 1970; 0 when the clock stands before 1970.
    virtual std::uint64_t now_unix_ms() = 0;
    // Milliseconds on a clock that never goes back, from an arbitrary start.
    virtual std::uint64_t monotonic_ms() = 0;
    // Waits `duration`, or until `wake` is notified; true when woken.
    virtual bool sleep_for(std::chrono::milliseconds duration, Notify *wake = nullptr) = 0;
};

// The real clocks of the machine.
Clock &system_clock();

} // namespace tolva::platform
