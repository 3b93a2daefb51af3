/*
 * Wakes waiting tasks in two ways under one mutex: a permit that a single waiter uses up, and a
 * generation count that moves past every ticket handed out before. A waiter calls enter, tests its
 * ticket, then calls leave.
 */
#include "base/notify.h"

namespace tolva {

void Notify::notify_one() {
    {
        std::lock_guard lock(mutex_);
        if (permits_ == 0) permits_ = 1;
    }
    // Wakes all sleepers, yet only the first to test its ticket takes the permit; the rest wait
    // on.
    cv_.notify_all();
}

void Notify::notify_waiters() {
    {
        std::lock_guard lock(mutex_);
        if (waiting_ == 0) return;
        ++generation_;
    }
    cv_.notify_all();
}

Notify::Ticket Notify::enter() {
    std::lock_guard lock(mutex_);
    ++waiting_;
    return Ticket{generation_};
}

bool Notify::woken_locked(const Ticket &ticket) {
    if (generation_ != ticket.generation) return true;
    if (permits_ > 0) {
        --permits_;
        return true;
    }
    return false;
}

bool Notify::woken(const Ticket &ticket) {
    std::lock_guard lock(mutex_);
    return woken_locked(ticket);
}

void Notify::leave() {
    std::lock_guard lock(mutex_);
    --waiting_;
}

} // namespace tolva
