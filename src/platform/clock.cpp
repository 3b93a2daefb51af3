#include "platform/clock.h"

#include "base/notify.h"

#include <atomic>
#include <list>
#include <thread>

namespace tolva::platform {

namespace {

using namespace std::chrono_literals;

// How long end_waits tries to reach a waiter whose mutex another thread holds; past it the waiter is
// only notified, which still ends it unless it was just about to sleep.
constexpr auto kReachWaitersLimit = 1s;

class SystemClock final : public Clock {
public:
    std::uint64_t now_unix_ms() override {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }

    std::uint64_t monotonic_ms() override {
        auto since = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }

    bool sleep_for(std::chrono::milliseconds duration, Notify *wake) override {
        if (!wake) {
            std::unique_lock lock(sleep_mutex_);
            return sleep_cv_.wait_for(lock, duration, [&] { return ended_.load(); });
        }
        auto ticket = wake->enter();
        bool woken;
        {
            std::unique_lock lock(wake->mutex());
            Enlisted enlisted(*this, wake->mutex(), wake->cv());
            woken = wake->cv().wait_for(lock, duration, [&] { return wake->woken_locked(ticket) || ended_.load(); });
        }
        wake->leave();
        return woken;
    }

    bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, std::uint64_t deadline_ms,
                    const std::function<bool()> &ready) override {
        Enlisted enlisted(*this, *lock.mutex(), cv);
        const auto until = [&] { return ended_.load() || ready(); };
        if (deadline_ms == kNoDeadline) {
            cv.wait(lock, until);
        } else {
            // monotonic_ms counts the steady clock from its epoch, so the deadline maps back onto it.
            std::chrono::steady_clock::time_point deadline{std::chrono::milliseconds(deadline_ms)};
            cv.wait_until(lock, deadline, until);
        }
        return ready();
    }

    // A waiter looks at `ended_` under its own mutex before it sleeps, so a notification given under
    // that mutex reaches it whether it sleeps already or is about to. The mutex is only tried: its
    // holder may be a waiter that wants the list to enlist or leave, and must get it.
    void end_waits() override {
        ended_.store(true);
        {
            std::lock_guard lock(sleep_mutex_);
        }
        sleep_cv_.notify_all();
        const auto give_up = std::chrono::steady_clock::now() + kReachWaitersLimit;
        for (;;) {
            std::unique_lock list(list_mutex_);
            bool unreached = false;
            for (Waiter &waiter : waiters_) {
                if (waiter.reached) continue;
                std::unique_lock theirs(*waiter.mutex, std::try_to_lock);
                if (!theirs.owns_lock() && std::chrono::steady_clock::now() < give_up) {
                    unreached = true;
                    continue;
                }
                waiter.cv->notify_all();
                waiter.reached = true;
            }
            if (!unreached) return;
            list.unlock();
            std::this_thread::sleep_for(1ms);
        }
    }

    bool waits_ended() override { return ended_.load(); }

private:
    struct Waiter {
        std::mutex *mutex;
        std::condition_variable *cv;
        bool reached = false;
    };

    // A wait on a condition of the caller's, known to end_waits while it lasts. Made and dropped with
    // the caller's mutex held.
    class Enlisted {
    public:
        Enlisted(SystemClock &clock, std::mutex &mutex, std::condition_variable &cv) : clock_(clock) {
            std::lock_guard list(clock_.list_mutex_);
            entry_ = clock_.waiters_.insert(clock_.waiters_.end(), Waiter{&mutex, &cv});
        }
        ~Enlisted() {
            std::lock_guard list(clock_.list_mutex_);
            clock_.waiters_.erase(entry_);
        }
        Enlisted(const Enlisted &) = delete;
        Enlisted &operator=(const Enlisted &) = delete;

    private:
        SystemClock &clock_;
        std::list<Waiter>::iterator entry_;
    };

    std::atomic<bool> ended_{false};
    std::mutex sleep_mutex_;
    std::condition_variable sleep_cv_;
    std::mutex list_mutex_;
    std::list<Waiter> waiters_;
};

} // namespace

Clock &system_clock() {
    static SystemClock clock;
    return clock;
}

std::unique_ptr<Clock> make_system_clock() { return std::make_unique<SystemClock>(); }

} // namespace tolva::platform
