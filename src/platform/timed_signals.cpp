#include "platform/timed_signals.h"

namespace tolva {

void OneShot::fire() {
    fired_.store(true);
    // Wakes a waiter now, and leaves a permit for one that is about to wait.
    wake_.notify_waiters();
    wake_.notify_one();
}

bool OneShot::wait(platform::Clock &clock, std::chrono::milliseconds limit) {
    const std::uint64_t deadline = clock.monotonic_ms() + static_cast<std::uint64_t>(limit.count());
    while (!fired_.load() && !clock.waits_ended()) {
        const std::uint64_t now = clock.monotonic_ms();
        if (now >= deadline) break;
        clock.sleep_for(std::chrono::milliseconds(deadline - now), &wake_);
    }
    return fired_.load();
}

} // namespace tolva
