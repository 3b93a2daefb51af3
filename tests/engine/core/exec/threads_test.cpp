// Thread counts and the parallel index loop.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/backend.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace {

using transcribe::hardware_threads;

TEST(Threads, DefaultCountKeepsOnlyRequestsBelowTheHardwareCount) {
    const int h = hardware_threads();
    ASSERT_GE(h, 1);
    EXPECT_EQ(transcribe::default_n_threads(0), h);
    EXPECT_EQ(transcribe::default_n_threads(-3), h);
    EXPECT_EQ(transcribe::default_n_threads(h), h);
    EXPECT_EQ(transcribe::default_n_threads(h + 5), h);
    if (h > 1) {
        EXPECT_EQ(transcribe::default_n_threads(h - 1), h - 1);
    }
    if (h > 2) {
        EXPECT_EQ(transcribe::default_n_threads(1), 1);
    }
}

// A CPU set narrower than the machine (a container, taskset) bounds the count: threads beyond it
// would only wait at the graph's barriers for a turn on the allowed CPUs.
TEST(Threads, HardwareCountIsTheAllowedCpus) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(hardware_threads(), CPU_COUNT(&saved));
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE && allowed.size() < 2; ++c) {
        if (CPU_ISSET(c, &saved)) allowed.push_back(c);
    }
    // The affinity of this thread only; restored before any check can end the test.
    for (size_t n = 1; n <= allowed.size(); ++n) {
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        for (size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &narrow);
        ASSERT_EQ(sched_setaffinity(0, sizeof(narrow), &narrow), 0);
        const int h = hardware_threads();
        const int d = transcribe::default_n_threads(0);
        const int big = transcribe::default_n_threads(64);
        ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
        EXPECT_EQ(h, static_cast<int>(n));
        EXPECT_EQ(d, static_cast<int>(n));
        EXPECT_EQ(big, static_cast<int>(n));
    }
}

TEST(Threads, SchedulerCountFallsBackToAtMostEight) {
    const int fallback = std::min(hardware_threads(), 8);
    EXPECT_EQ(transcribe::configure_sched_n_threads(nullptr, 0), fallback);
    EXPECT_EQ(transcribe::configure_sched_n_threads(nullptr, -1), fallback);
    EXPECT_EQ(transcribe::configure_sched_n_threads(nullptr, 3), 3);

    ggml_backend_t cpu = transcribe::new_cpu_backend();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_t backends[] = {cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 64, false, false);
    ASSERT_NE(sched, nullptr);
    EXPECT_EQ(transcribe::configure_sched_n_threads(sched, 2), 2);
    EXPECT_EQ(transcribe::configure_sched_n_threads(sched, 0), fallback);
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

TEST(ParallelForAll, NothingToDoIsSuccessWithoutCalls) {
    int calls = 0;
    EXPECT_TRUE(transcribe::parallel_for_all(0, 4, [&](int) { return ++calls, false; }));
    EXPECT_TRUE(transcribe::parallel_for_all(-2, 4, [&](int) { return ++calls, false; }));
    EXPECT_EQ(calls, 0);
}

// With n = 5 and 16 threads, exactly five workers run at once: every call waits until five calls are
// inside together, which only five distinct threads can achieve.
TEST(ParallelForAll, UsesOneWorkerPerIndexWhenThreadsExceedWork) {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    std::set<std::thread::id> ids;
    std::vector<int> seen(5, 0);
    const bool ok = transcribe::parallel_for_all(5, 16, [&](int i) {
        std::unique_lock<std::mutex> lock(mu);
        ++seen[static_cast<size_t>(i)];
        ids.insert(std::this_thread::get_id());
        ++inside;
        cv.notify_all();
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 5; });
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(seen, std::vector<int>(5, 1));
}

TEST(ParallelForAll, FalseAnswerDoesNotStopOtherIndices) {
    for (int threads : {1, 3, 16}) {
        std::vector<std::atomic<int>> seen(5);
        const bool ok = transcribe::parallel_for_all(5, threads, [&](int i) {
            seen[static_cast<size_t>(i)]++;
            return i != 2;
        });
        EXPECT_FALSE(ok) << threads;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)].load(), 1) << threads << " index " << i;
    }
}

TEST(ParallelForAll, EveryIndexExactlyOnceOnHardwareThreads) {
    std::vector<std::atomic<int>> seen(1000);
    EXPECT_TRUE(transcribe::parallel_for_all(1000, 0, [&](int i) { return ++seen[static_cast<size_t>(i)], true; }));
    for (auto &s : seen) ASSERT_EQ(s.load(), 1);
}

TEST(ParallelForAll, ErrorIsRaisedAfterTheOtherIndicesRan) {
    for (int threads : {1, 4}) {
        std::vector<std::atomic<int>> seen(20);
        EXPECT_THROW(transcribe::parallel_for_all(20, threads,
                                                  [&](int i) {
                                                      seen[static_cast<size_t>(i)]++;
                                                      if (i == 7) throw std::runtime_error("feature job failed");
                                                      return true;
                                                  }),
                     std::runtime_error)
            << threads;
        if (threads == 1) {
            // A lone worker stops at its error: later indices are not called.
            EXPECT_EQ(seen[8].load(), 0);
        } else {
            int called = 0;
            for (auto &s : seen) called += s.load();
            EXPECT_EQ(called, 20) << "the other workers must finish the remaining indices";
        }
    }
}

// Each part runs once; part 0 on the caller, the others on threads of their own (all at once: a
// part waits for every other part to have started, which would hang if any two shared a thread).
TEST(Threads, RunOnThreadsRunsEveryPartOnItsOwnThreadWithPartZeroOnTheCaller) {
    constexpr int kParts = 4;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<std::thread::id> ids(kParts);
    transcribe::run_on_threads(kParts, [&](int i) {
        std::unique_lock<std::mutex> lock(m);
        ids[static_cast<size_t>(i)] = std::this_thread::get_id();
        ++arrived;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived == kParts; }));
    });
    EXPECT_EQ(ids[0], std::this_thread::get_id());
    EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), size_t(kParts));

    int calls = 0;
    transcribe::run_on_threads(1, [&](int i) { calls += i == 0 ? 1 : 100; });
    EXPECT_EQ(calls, 1);
    transcribe::run_on_threads(0, [&](int) { ++calls; });
    EXPECT_EQ(calls, 1);
}

// The lowest throwing part's exception is raised, and only after every part has finished.
TEST(Threads, RunOnThreadsRaisesTheLowestPartsExceptionAfterAllParts) {
    std::atomic<int> finished{0};
    try {
        transcribe::run_on_threads(5, [&](int i) {
            if (i == 3) throw std::runtime_error("part 3");
            if (i == 1) throw std::runtime_error("part 1");
            ++finished;
        });
        FAIL() << "nothing raised";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "part 1");
    }
    EXPECT_EQ(finished.load(), 3);
}

} // namespace
