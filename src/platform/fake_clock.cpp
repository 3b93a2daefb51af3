/*
 * Keeps two hand-moved times and blocks sleepers until the monotonic one reaches their deadline.
 * One mutex guards the times and the sleeper count, and one condition variable announces changes
 * to either. A test waits for its threads to be asleep, then advances.
 */
#include "platform/fake_clock.h"

#include "notify.h"

namespace tolva::platform {

FakeClock::FakeClock(std::uint64_t unix_ms, std::uint64_t monotonic_ms)
    : unix_ms_(unix_ms), monotonic_ms_(monotonic_ms) {}

std::uint64_t FakeClock::now_unix_ms() {
    std::lock_guard lock(mutex_);
    return unix_ms_;
}

std::uint64_t FakeClock::monotonic_ms() {
    std::lock_guard lock(mutex_);
    return monotonic_ms_;
}

bool FakeClock::sleep_for(std::chrono::milliseconds duration, Notify *wake) {
    Notify::Ticket ticket;
    if (wake) ticket = wake->enter();
    std::unique_lock lock(mutex_);
    // Fixed under the same lock that counts the sleeper, so an advance made after
    // wait_for_sleepers sees it counts in full. From 1000, a sleep of 500 ends at 1500.
    std::uint64_t deadline = monotonic_ms_ + static_cast<std::uint64_t>(duration.count());
    ++sleepers_;
    cv_.notify_all();
    bool woken = false;
    while (monotonic_ms_ < deadline) {
        if (wake) {
            // The clock's mutex is not held during calls into Notify; time may move meanwhile, so
            // the loop reads it again.
            lock.unlock();
            woken = wake->woken(ticket);
            lock.lock();
            if (woken) break;
            // The wake-up has no hook into this clock, so it is looked at every millisecond.
            cv_.wait_for(lock, std::chrono::milliseconds(1));
        } else {
            cv_.wait(lock);
        }
    }
    --sleepers_;
    cv_.notify_all();
    lock.unlock();
    if (wake) wake->leave();
    return woken;
}

void FakeClock::advance(std::chrono::milliseconds by) {
    {
        std::lock_guard lock(mutex_);
        monotonic_ms_ += static_cast<std::uint64_t>(by.count());
        unix_ms_ += static_cast<std::uint64_t>(by.count());
    }
    cv_.notify_all();
}

// Sleepers are unaffected, as their deadlines use the monotonic time.
void FakeClock::set_unix_ms(std::uint64_t unix_ms) {
    std::lock_guard lock(mutex_);
    unix_ms_ = unix_ms;
}

int FakeClock::sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

bool FakeClock::wait_for_sleepers(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
}

} // namespace tolva::platform
