#include "platform/clock.h"

#include "base/notify.h"

#include <thread>

namespace tolva::platform {

namespace {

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
            std::this_thread::sleep_for(duration);
            return false;
        }
        auto ticket = wake->enter();
        bool woken;
        {
            std::unique_lock lock(wake->mutex());
            woken = wake->cv().wait_for(lock, duration, [&] { return wake->woken_locked(ticket); });
        }
        wake->leave();
        return woken;
    }

    bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, std::uint64_t deadline_ms,
                    const std::function<bool()> &ready) override {
        if (deadline_ms == kNoDeadline) {
            cv.wait(lock, ready);
            return true;
        }
        // monotonic_ms counts the steady clock from its epoch, so the deadline maps back onto it.
        std::chrono::steady_clock::time_point deadline{std::chrono::milliseconds(deadline_ms)};
        return cv.wait_until(lock, deadline, ready);
    }
};

} // namespace

Clock &system_clock() {
    static SystemClock clock;
    return clock;
}

} // namespace tolva::platform
