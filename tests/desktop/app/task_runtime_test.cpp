// The pool's bounded shut-down and the dedicated threads the program joins before it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "base/task_runtime.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

// A thread blocked until the test lets it go.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
};

TEST(DedicatedThreadsTest, JoinAllWaitsForEveryThreadAndReportsOneStillRunning) {
    DedicatedThreads threads;
    Gate gate;
    std::atomic<int> ran{0};
    threads.start("test-quick", [&] { ++ran; });
    threads.start("test-blocked", [&, opened = gate.opened] {
        opened.wait();
        ++ran;
    });
    EXPECT_FALSE(threads.join_all(50ms)) << "a blocked thread counted as ended";
    // On a busy machine the quick thread may not have run yet: wait for it, not for a fixed time.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (threads.running() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(threads.running(), 1u) << "the blocked thread counted as ended, or the quick one never ended";
    gate.open.set_value();
    ASSERT_TRUE(threads.join_all(30s));
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(threads.running(), 0u);
}

TEST(DedicatedThreadsTest, WhatTheWorkHoldsIsGoneWhenItsThreadCountsAsEnded) {
    DedicatedThreads threads;
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    threads.start("test-holder", [held = std::move(held)] { (void)*held; });
    ASSERT_TRUE(threads.join_all(30s));
    EXPECT_TRUE(watch.expired()) << "the thread's captures outlived its end";
}

TEST(ThreadPoolTest, ShutDownWaitsForRunningTasksAndJoinsATaskSpawnedAfterIt) {
    ThreadPool pool;
    Gate gate;
    pool.spawn([opened = gate.opened] { opened.wait(); });
    EXPECT_FALSE(pool.shut_down(50ms)) << "the pool stopped under a running task";
    gate.open.set_value();
    ASSERT_TRUE(pool.shut_down(30s));

    // A thread that ends after the pool stopped may still hand it a task: it runs, and a
    // further shut-down joins it.
    std::promise<void> late;
    auto late_ran = late.get_future();
    pool.spawn([&] { late.set_value(); });
    EXPECT_EQ(late_ran.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(pool.shut_down(30s));
    EXPECT_EQ(pool.threads(), 0u);
}

} // namespace
} // namespace tolva
