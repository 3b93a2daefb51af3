// Signals waited on through the app's clock, so tests move time instead of sleeping: one given once
// (a finished recording or meeting, the island's flush) and a background task's early end.
#pragma once

#include <atomic>
#include <chrono>

#include "base/notify.h"
#include "platform/clock.h"

namespace tolva {

// How long an exit, or a second stop, waits for a finish that another task already runs.
inline constexpr std::chrono::milliseconds kOtherFinishWait{40'000};

// A signal given once (a finished recording, the island's flush). Waits go through the app's
// clock, so tests move time instead of sleeping.
class OneShot {
public:
    void fire();
    bool fired() const { return fired_.load(); }
    // Waits until fired, at most `limit`; answers whether it was fired.
    bool wait(platform::Clock &clock, std::chrono::milliseconds limit);

private:
    std::atomic<bool> fired_{false};
    Notify wake_;
};

// A background task that can be told to end early (the length-cap timer).
struct TaskHandle {
    std::atomic<bool> cancelled{false};
    Notify wake;
    void cancel() {
        cancelled.store(true);
        wake.notify_one();
    }
};

} // namespace tolva
