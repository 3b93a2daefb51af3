// A wake-up that one task waits on and another fires: a cancel request ending a one-second wait at
// once, or a drain woken between its passes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolva {

class Notify {
public:
    // Wakes one waiter; with nobody waiting, the next wait returns at once.
    void notify_one();
    // Wakes everyone waiting now; leaves nothing behind for later waits.
    void notify_waiters();

    // For clocks: a ticket taken before waiting, and whether it has been woken since.
    struct Ticket {
        std::uint64_t generation = 0;
    };
    Ticket enter();
    // True when woken since `ticket` (consumes a stored permit).
    bool woken(const Ticket &ticket);
    void leave();

    std::mutex &mutex() { return mutex_; }
    std::condition_variable &cv() { return cv_; }
    // Caller holds mutex().
    bool woken_locked(const Ticket &ticket);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t generation_ = 0; // bumped by notify_waiters
    int permits_ = 0;              // left by notify_one with nobody waiting, or for one waiter
    int waiting_ = 0;
};

} // namespace tolva
