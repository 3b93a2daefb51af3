/*
 * Keeps a wall clock and a monotonic clock that advance moves together, and a table of the waits
 * in progress. A waiting thread enters its start and deadline, blocks until time, a wake-up, its
 * condition or end_waits lets it go, then removes its entry. Tests watch that table to learn that
 * a thread is waiting before they move time. mutex_ guards times and table, and cv_ signals
 * changes to either.
 */
#include "platform/fakes/fake_clock.h"

#include "base/notify.h"

#include <algorithm>
#include <thread>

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

int FakeClock::enter_wait(std::uint64_t deadline) {
    int id = next_waiter_++;
    // The start is kept beside the deadline so that the length asked for can still be worked out
    // after time has moved.
    waiters_[id] = {monotonic_ms_, deadline};
    cv_.notify_all();
    return id;
}

void FakeClock::leave_wait(int id) {
    waiters_.erase(id);
    cv_.notify_all();
}

// Returns true when woken or when waits have ended, false when the time ran out. A zero duration
// does not block.
bool FakeClock::sleep_for(std::chrono::milliseconds duration, Notify *wake) {
    Notify::Ticket ticket;
    if (wake) ticket = wake->enter();
    std::unique_lock lock(mutex_);
    std::uint64_t deadline = monotonic_ms_ + static_cast<std::uint64_t>(duration.count());
    int id = enter_wait(deadline);
    bool woken = false;
    while (monotonic_ms_ < deadline && !ended_.load()) {
        if (wake) {
            // The clock's mutex is released while the wake-up is asked, so the two are not locked
            // together here. An advance in that gap can be missed by cv_, which the short timed
            // wait below makes up for.
            lock.unlock();
            woken = wake->woken(ticket);
            lock.lock();
            if (woken) break;
            // The wake-up has no hook into this clock, so it is looked at every millisecond.
            cv_.wait_for(lock, std::chrono::milliseconds(1));
        } else {
            // No time limit is needed: the mutex is held from the loop's check until the wait
            // begins, so an advance or end_waits cannot slip between them.
            cv_.wait(lock);
        }
    }
    leave_wait(id);
    lock.unlock();
    if (wake) wake->leave();
    return woken || ended_.load();
}

bool FakeClock::wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, std::uint64_t deadline_ms,
                           const std::function<bool()> &ready) {
    int id;
    {
        // Scoped, because the loop calls monotonic_ms(), which takes this non-recursive mutex
        // itself. The caller's lock is already held here, so the order is caller's mutex first,
        // then mutex_.
        std::lock_guard guard(mutex_);
        id = enter_wait(deadline_ms);
    }
    bool result;
    while (true) {
        // Checked before the deadline, so a condition that holds when time runs out still gives
        // true.
        if (ready()) {
            result = true;
            break;
        }
        if (monotonic_ms() >= deadline_ms || ended_.load()) {
            result = false;
            break;
        }
        // Time moves on another thread without a hook into `cv`: the deadline is looked at every
        // millisecond, the condition whenever `cv` is notified.
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    std::lock_guard guard(mutex_);
    leave_wait(id);
    return result;
}

void FakeClock::end_waits() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a sleeper between its check and its wait cannot miss the
        // notification. Nothing here resets it, so later waits end at once too.
        ended_.store(true);
    }
    cv_.notify_all();
}

bool FakeClock::waits_ended() { return ended_.load(); }

void FakeClock::advance(std::chrono::milliseconds by) {
    {
        std::lock_guard lock(mutex_);
        monotonic_ms_ += static_cast<std::uint64_t>(by.count());
        unix_ms_ += static_cast<std::uint64_t>(by.count());
    }
    cv_.notify_all();
}

void FakeClock::set_unix_ms(std::uint64_t unix_ms) {
    std::lock_guard lock(mutex_);
    // Waits run on monotonic time, so this releases no one.
    unix_ms_ = unix_ms;
}

int FakeClock::sleepers() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(waiters_.size());
}

bool FakeClock::wait_for_sleepers(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return static_cast<int>(waiters_.size()) >= count; });
}

std::vector<std::chrono::milliseconds> FakeClock::pending_waits() {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    // A wait begun at 1000 for 500 ms is still listed as 500 after time moves to 1200. Waits
    // without a deadline have no length and are left out.
    for (const auto &[id, waiter] : waiters_)
        if (waiter.deadline != kNoDeadline)
            out.emplace_back(static_cast<std::int64_t>(waiter.deadline - waiter.start));
    return out;
}

bool FakeClock::wait_for_pending(std::chrono::milliseconds length, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
        return std::any_of(waiters_.begin(), waiters_.end(), [&](const auto &entry) {
            const Waiter &w = entry.second;
            return w.deadline != kNoDeadline && w.deadline - w.start == static_cast<std::uint64_t>(length.count());
        });
    });
}

bool FakeClock::wait_for_new_wait(std::chrono::milliseconds length, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
        return std::any_of(waiters_.begin(), waiters_.end(), [&](const auto &entry) {
            const Waiter &w = entry.second;
            // An expired wait stays in the table until its thread wakes. If a 500 ms wait from
            // 1000 ends at 1500, the old entry still has start 1000, and only a fresh wait
            // starting at 1500 matches.
            return w.start == monotonic_ms_ && w.deadline != kNoDeadline &&
                   w.deadline - w.start == static_cast<std::uint64_t>(length.count());
        });
    });
}

bool FakeClock::advance_pending(std::chrono::milliseconds length) {
    if (!wait_for_pending(length)) return false;
    // Moves by the full length even if part has passed: a 500 ms wait from 1000, seen at 1200,
    // ends with time at 1700.
    advance(length);
    return true;
}

} // namespace tolva::platform
