// The end of every wait on the program's clocks when the program ends: waits in progress end at once,
// later ones do not wait at all, on the machine's clock and on the tests' fake one alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/notify.h"
#include "eventually.h"
#include "platform/clock.h"
#include "platform/fakes/fake_clock.h"
#include "platform/timed_signals.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = std::chrono::minutes(10);
// Far below the waits' length, and generous for a busy machine.
constexpr auto kEndsWithin = 10s;

struct WaitKind {
    const char *what;
    std::function<void(platform::Clock &)> wait;
};

std::vector<WaitKind> wait_kinds() {
    return {
        {"a sleep", [](platform::Clock &clock) { clock.sleep_for(kLong); }},
        {"a sleep with a wake-up",
         [](platform::Clock &clock) {
             Notify wake;
             EXPECT_TRUE(clock.sleep_for(kLong, &wake)) << "an ended sleep answers as woken";
         }},
        {"a condition with a deadline",
         [](platform::Clock &clock) {
             std::mutex mutex;
             std::condition_variable cv;
             std::unique_lock lock(mutex);
             EXPECT_FALSE(clock.wait_until(lock, cv, clock.deadline_in(kLong), [] { return false; }));
         }},
        {"a condition without a deadline",
         [](platform::Clock &clock) {
             std::mutex mutex;
             std::condition_variable cv;
             std::unique_lock lock(mutex);
             EXPECT_FALSE(clock.wait_until(lock, cv, platform::kNoDeadline, [] { return false; }));
         }},
        {"a signal given once", [](platform::Clock &clock) { EXPECT_FALSE(OneShot().wait(clock, kLong)); }},
    };
}

struct Clocks {
    const char *what;
    std::function<std::unique_ptr<platform::Clock>()> make;
};

const Clocks kClocks[] = {
    {"the machine's clock", [] { return platform::make_system_clock(); }},
    {"the fake clock", [] { return std::make_unique<platform::FakeClock>(); }},
};

TEST(EndWaits, WaitsInProgressEndAtOnceAndLaterOnesDoNotWait) {
    for (const auto &c : kClocks) {
        SCOPED_TRACE(c.what);
        auto clock = c.make();
        const auto kinds = wait_kinds();
        std::vector<std::thread> waiters;
        auto entered = std::make_shared<std::atomic<int>>(0);
        auto returned = std::make_shared<std::atomic<int>>(0);
        for (const auto &kind : kinds)
            waiters.emplace_back([&clock, kind, entered, returned] {
                ++*entered;
                kind.wait(*clock);
                ++*returned;
            });
        ASSERT_TRUE(test::eventually([&] { return entered->load() == static_cast<int>(kinds.size()); }, 20s));
        if (auto *fake = dynamic_cast<platform::FakeClock *>(clock.get()))
            ASSERT_TRUE(fake->wait_for_sleepers(static_cast<int>(kinds.size())));
        EXPECT_EQ(returned->load(), 0) << "a wait of ten minutes ended by itself";
        EXPECT_FALSE(clock->waits_ended());

        clock->end_waits();
        EXPECT_TRUE(clock->waits_ended());
        EXPECT_TRUE(test::eventually([&] { return returned->load() == static_cast<int>(kinds.size()); }, kEndsWithin))
            << returned->load() << " of " << kinds.size() << " waits ended";
        for (auto &waiter : waiters) waiter.join();

        for (const auto &kind : kinds) {
            SCOPED_TRACE(kind.what);
            const auto began = std::chrono::steady_clock::now();
            kind.wait(*clock);
            EXPECT_LT(std::chrono::steady_clock::now() - began, kEndsWithin) << "a wait begun after the end waited";
        }
    }
}

// A waiter whose mutex another thread holds cannot be told under that mutex: the end does not wait
// for the holder, and the waiter ends as soon as it has its mutex again.
TEST(EndWaits, AWaiterWhoseMutexIsHeldEndsOnceItIsFree) {
    auto clock = platform::make_system_clock();
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> waiting{false}, returned{false};
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        waiting = true;
        clock->wait_until(lock, cv, platform::kNoDeadline, [] { return false; });
        returned = true;
    });
    ASSERT_TRUE(test::eventually([&] { return waiting.load(); }, 20s));
    std::unique_lock held(mutex); // the waiter sleeps: only then is its mutex free to take
    auto ended = std::async(std::launch::async, [&] { clock->end_waits(); });
    EXPECT_EQ(ended.wait_for(kEndsWithin), std::future_status::ready) << "the end waited for the mutex's holder";
    EXPECT_FALSE(returned.load()) << "the waiter ran without its mutex";
    held.unlock();
    EXPECT_TRUE(test::eventually([&] { return returned.load(); }, kEndsWithin));
    waiter.join();
}

} // namespace
} // namespace tolva
