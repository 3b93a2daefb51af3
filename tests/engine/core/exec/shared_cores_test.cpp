// Compute threads on shared cores: how many threads a graph gets, what keeps its count, and the
// figure of free cores read from the kernel.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/backend.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "eventually.h"
#include "ggml-backend.h"
#include "ggml.h"

extern char **environ;

namespace {

using tolva::test::eventually;

struct PlanCase {
    int requested;
    double free;
    int busy;
    int cpus;
    bool can_pin;
    int threads;
    bool pinned;
};

// Rounded to the nearest whole core, never above the request, never below one; when other programs
// want every core, a thread pinned to each CPU, if the threads run on short slices and that makes two.
TEST(SharedCores, AGraphGetsTheFreeCoresItsSessionAskedFor) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const PlanCase cases[] = {
        {8, 8.0, 0, 8, true, 8, false},  {8, 15.0, 0, 16, true, 8, false}, {8, 7.6, 0, 8, true, 8, false},
        {8, 7.4, 0, 8, true, 7, false},  {8, 4.1, 0, 8, true, 4, false},   {2, 1.6, 0, 2, true, 2, false},
        {2, 1.3, 0, 2, true, 1, false},  {2, 0.5, 0, 2, true, 1, false},   {4, 8.0, 6, 8, true, 2, false},
        {1, 16.0, 0, 16, true, 1, false}, {0, 8.0, 0, 8, true, 1, false},  {-3, 8.0, 0, 8, true, 1, false},
        // Every core wanted by others.
        {2, 0.0, 0, 2, true, 2, true},   {2, 0.4, 0, 2, true, 2, true},    {8, 0.2, 0, 8, true, 8, true},
        {8, 0.0, 0, 2, true, 2, true},   {2, 0.0, 0, 8, true, 2, true},    {4, 0.0, 3, 8, true, 4, true},
        {4, 0.0, 7, 8, true, 1, false},  {2, 0.0, 0, 2, false, 1, false},  {1, 0.0, 0, 8, true, 1, false},
        {2, 0.0, 0, 1, true, 1, false},  {3, nan, 0, 4, true, 1, false},   {3, -2.0, 0, 4, false, 1, false},
        // Cores held by this process's other graphs are not wanted by others: one thread.
        {4, 8.0, 8, 8, true, 1, false},  {4, 8.0, 20, 8, true, 1, false},
    };
    for (const PlanCase &c : cases) {
        const transcribe::ThreadPlan plan = transcribe::plan_threads(c.requested, c.free, c.busy, c.cpus, c.can_pin);
        EXPECT_EQ(plan.threads, c.threads) << "asked " << c.requested << ", free " << c.free << ", busy " << c.busy
                                           << ", cpus " << c.cpus << ", can pin " << c.can_pin;
        EXPECT_EQ(plan.pinned, c.pinned) << "asked " << c.requested << ", free " << c.free << ", busy " << c.busy
                                         << ", cpus " << c.cpus << ", can pin " << c.can_pin;
    }
}

// A graph of tensors without data: enough for sums_depend_on_threads, which reads shapes only.
class ShapeGraph {
public:
    ShapeGraph() {
        ggml_init_params ip{};
        ip.mem_size = 16 * ggml_tensor_overhead() + ggml_graph_overhead();
        ip.no_alloc = true;
        ctx_ = ggml_init(ip);
    }
    ~ShapeGraph() { ggml_free(ctx_); }
    ggml_cgraph *attention(int64_t queries, int64_t keys) {
        ggml_tensor *q = ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, 64, queries, 2);
        ggml_tensor *k = ggml_new_tensor_3d(ctx_, GGML_TYPE_F16, 64, keys, 2);
        ggml_tensor *v = ggml_new_tensor_3d(ctx_, GGML_TYPE_F16, 64, keys, 2);
        return graph_of(ggml_flash_attn_ext(ctx_, q, k, v, nullptr, 0.125f, 0.0f, 0.0f));
    }
    ggml_cgraph *product(int64_t rows) {
        ggml_tensor *a = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 64, 600);
        ggml_tensor *b = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 64, rows);
        return graph_of(ggml_mul_mat(ctx_, a, b));
    }

private:
    ggml_cgraph *graph_of(ggml_tensor *out) {
        ggml_cgraph *g = ggml_new_graph(ctx_);
        ggml_build_forward_expand(g, out);
        return g;
    }
    ggml_context *ctx_ = nullptr;
};

TEST(SharedCores, OnlyAOneQueryAttentionOverManyKeysKeepsItsCount) {
    struct Case {
        int64_t queries, keys;
        bool keeps;
    };
    const Case cases[] = {{1, 512, true}, {1, 4096, true}, {1, 511, false}, {2, 4096, false}, {16, 512, false}};
    for (const Case &c : cases) {
        ShapeGraph g;
        EXPECT_EQ(transcribe::sums_depend_on_threads(g.attention(c.queries, c.keys)), c.keeps)
            << c.queries << " queries over " << c.keys << " keys";
    }
    ShapeGraph g;
    EXPECT_FALSE(transcribe::sums_depend_on_threads(g.product(1)));
    EXPECT_FALSE(transcribe::sums_depend_on_threads(nullptr));
}

// The free-core figure the tests choose, restored at the end of each test.
class FreeCores : public ::testing::Test {
protected:
    void TearDown() override { transcribe::set_free_cores_for_testing({}); }
    static void set(double cores) {
        transcribe::set_free_cores_for_testing([cores] { return cores; });
    }
};

// The threads that ran a graph and the CPUs each may run on, seen from inside it: a custom operation
// that every thread enters.
class ThreadProbe {
public:
    ThreadProbe() {
        ggml_init_params ip{};
        ip.mem_size = 1 << 20;
        ctx_ = ggml_init(ip);
        ggml_tensor *in = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 64);
        std::memset(in->data, 0, ggml_nbytes(in));
        ggml_tensor *out = ggml_map_custom1(ctx_, in, record, GGML_N_TASKS_MAX, this);
        graph_ = ggml_new_graph(ctx_);
        ggml_build_forward_expand(graph_, out);
    }
    ~ThreadProbe() { ggml_free(ctx_); }
    ggml_cgraph *graph() { return graph_; }
    int threads() const { return nth_.load(); }
    // While held, the graph's first thread waits inside the operation until release().
    void hold() { held_ = true; }
    void release() {
        std::lock_guard<std::mutex> lock(m_);
        held_ = false;
        cv_.notify_all();
    }
    bool entered() const { return entered_.load(); }
    const cpu_set_t &cpus_of(int ith) const { return cpus_[ith]; }

private:
    static void record(ggml_tensor *, const ggml_tensor *, int ith, int nth, void *self) {
        auto *p = static_cast<ThreadProbe *>(self);
        if (ith < kMaxThreads) {
            CPU_ZERO(&p->cpus_[ith]);
            sched_getaffinity(0, sizeof(cpu_set_t), &p->cpus_[ith]);
        }
        if (ith != 0) return;
        p->nth_ = nth;
        p->entered_ = true;
        std::unique_lock<std::mutex> lock(p->m_);
        p->cv_.wait(lock, [p] { return !p->held_; });
    }
    ggml_context *ctx_ = nullptr;
    ggml_cgraph *graph_ = nullptr;
    std::atomic<int> nth_{0};
    std::atomic<bool> entered_{false};
    bool held_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    static constexpr int kMaxThreads = 64;
    cpu_set_t cpus_[kMaxThreads] = {};
};

struct CpuBackend {
    CpuBackend() : b(transcribe::new_cpu_backend()) {}
    ~CpuBackend() { transcribe::safe_backend_free(b); }
    ggml_backend_t b;
};

TEST_F(FreeCores, AGraphComputesOnTheThreadsTheFreeCoresAllow) {
    CpuBackend cpu;
    ASSERT_NE(cpu.b, nullptr);
    transcribe::set_backend_n_threads(cpu.b, 4);
    struct Case {
        double free;
        int threads;
    };
    for (const Case c : {Case{16.0, 4}, Case{4.0, 4}, Case{2.2, 2}, Case{0.6, 1}, Case{16.0, 4}}) {
        set(c.free);
        ThreadProbe probe;
        ASSERT_EQ(transcribe::compute_graph(cpu.b, probe.graph()), GGML_STATUS_SUCCESS);
        EXPECT_EQ(probe.threads(), c.threads) << c.free << " cores free";
    }
}

// A backend whose count nobody set is left as it is (it may compute on a thread pool of ggml's own,
// made for its count): ggml's default count, however few cores are free.
TEST_F(FreeCores, ABackendWithoutACountIsLeftAsItIs) {
    CpuBackend cpu;
    ASSERT_NE(cpu.b, nullptr);
    set(1.0);
    ThreadProbe probe;
    ASSERT_EQ(transcribe::compute_graph(cpu.b, probe.graph()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(probe.threads(), GGML_DEFAULT_N_THREADS);
}

// Two sessions of one process: the cores the first one computes on are not free for the second.
TEST_F(FreeCores, ThreadsOfTheOtherGraphsOfTheProcessAreNotFree) {
    CpuBackend first, second;
    ASSERT_NE(first.b, nullptr);
    ASSERT_NE(second.b, nullptr);
    transcribe::set_backend_n_threads(first.b, 3);
    transcribe::set_backend_n_threads(second.b, 4);
    set(4.0);
    ThreadProbe held, later;
    held.hold();
    std::thread computing([&] { EXPECT_EQ(transcribe::compute_graph(first.b, held.graph()), GGML_STATUS_SUCCESS); });
    const bool entered = eventually([&] { return held.entered(); });
    if (entered) {
        EXPECT_EQ(transcribe::compute_graph(second.b, later.graph()), GGML_STATUS_SUCCESS);
    }
    held.release();
    computing.join();
    ASSERT_TRUE(entered);
    EXPECT_EQ(held.threads(), 3);
    EXPECT_EQ(later.threads(), 1); // 4 free less the first graph's 3
    ThreadProbe after;
    ASSERT_EQ(transcribe::compute_graph(second.b, after.graph()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(after.threads(), 4);
}

int only_cpu(const cpu_set_t &set) {
    if (CPU_COUNT(&set) != 1) return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) return cpu;
    return -1;
}

// When other programs want every core, each thread of a graph computes on a CPU of its own (left to
// the kernel, two could take turns on one core beside a busy program holding the other); once cores
// are free again they may all run anywhere, and the thread that started the graph always may.
TEST_F(FreeCores, WhenOthersWantEveryCoreEachThreadHasACpuOfItsOwn) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int n_cpus = CPU_COUNT(&all);
    if (n_cpus < 2) GTEST_SKIP() << "one CPU: nothing to pin apart";
    if (!transcribe::threads_can_be_pinned())
        GTEST_SKIP() << "no short time slices, or ggml's own thread pool: threads are not pinned";
    const int threads = std::min(n_cpus, 4);
    CpuBackend cpu;
    ASSERT_NE(cpu.b, nullptr);
    transcribe::set_backend_n_threads(cpu.b, threads);

    set(0.0);
    ThreadProbe pinned;
    ASSERT_EQ(transcribe::compute_graph(cpu.b, pinned.graph()), GGML_STATUS_SUCCESS);
    ASSERT_EQ(pinned.threads(), threads);
    std::vector<int> seen;
    for (int i = 0; i < threads; ++i) {
        const int c = only_cpu(pinned.cpus_of(i));
        ASSERT_GE(c, 0) << "thread " << i << " may run on " << CPU_COUNT(&pinned.cpus_of(i)) << " CPUs";
        EXPECT_TRUE(CPU_ISSET(c, &all)) << "thread " << i << " on CPU " << c << ", outside this process's set";
        EXPECT_EQ(std::count(seen.begin(), seen.end(), c), 0) << "two threads on CPU " << c;
        seen.push_back(c);
    }
    cpu_set_t after;
    CPU_ZERO(&after);
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &all)) << "the graph's caller stayed on " << CPU_COUNT(&after) << " CPUs";

    set(16.0);
    ThreadProbe free_again;
    ASSERT_EQ(transcribe::compute_graph(cpu.b, free_again.graph()), GGML_STATUS_SUCCESS);
    ASSERT_EQ(free_again.threads(), threads);
    for (int i = 0; i < threads; ++i)
        EXPECT_TRUE(CPU_EQUAL(&free_again.cpus_of(i), &all)) << "thread " << i << " still pinned";
}

// A one-query attention over 600 keys, computed on a CPU backend.
class Attention {
public:
    Attention() {
        ggml_init_params ip{};
        ip.mem_size = 8 << 20;
        ctx_ = ggml_init(ip);
        std::mt19937 rng(7);
        std::normal_distribution<float> normal;
        ggml_tensor *q = ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, 64, 1, 2);
        ggml_tensor *k = ggml_new_tensor_3d(ctx_, GGML_TYPE_F16, 64, 600, 2);
        ggml_tensor *v = ggml_new_tensor_3d(ctx_, GGML_TYPE_F16, 64, 600, 2);
        for (int64_t i = 0; i < ggml_nelements(q); ++i) static_cast<float *>(q->data)[i] = normal(rng);
        for (ggml_tensor *t : {k, v}) {
            for (int64_t i = 0; i < ggml_nelements(t); ++i)
                static_cast<ggml_fp16_t *>(t->data)[i] = ggml_fp32_to_fp16(normal(rng));
        }
        out_ = ggml_flash_attn_ext(ctx_, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
        graph_ = ggml_new_graph(ctx_);
        ggml_build_forward_expand(graph_, out_);
    }
    ~Attention() { ggml_free(ctx_); }
    ggml_cgraph *graph() { return graph_; }
    std::vector<float> result() const {
        const float *p = static_cast<const float *>(out_->data);
        return {p, p + ggml_nelements(out_)};
    }

private:
    ggml_context *ctx_ = nullptr;
    ggml_tensor *out_ = nullptr;
    ggml_cgraph *graph_ = nullptr;
};

// ggml splits such an attention's keys between the threads, so another count gives other sums; the
// graph keeps its session's count, and its result, however few cores are free.
TEST_F(FreeCores, AnAttentionWhoseSumsDependOnTheCountKeepsIt) {
    CpuBackend cpu;
    ASSERT_NE(cpu.b, nullptr);
    auto computed_on = [&](int threads, bool lowered) {
        transcribe::set_backend_n_threads(cpu.b, threads);
        set(lowered ? 1.0 : 64.0);
        Attention a;
        EXPECT_EQ(transcribe::compute_graph(cpu.b, a.graph()), GGML_STATUS_SUCCESS);
        return a.result();
    };
    const std::vector<float> one = computed_on(1, false), four = computed_on(4, false);
    ASSERT_NE(one, four) << "ggml's sums no longer depend on the thread count";
    EXPECT_EQ(computed_on(4, true), four);
}

// A busy loop in a process of its own, on the given CPU; killed when the object goes.
class BusyLoop {
public:
    explicit BusyLoop(int cpu) {
        const std::string mask = std::to_string(cpu);
        const char *argv[] = {"taskset", "-c", mask.c_str(), "sh", "-c", "while :; do :; done", nullptr};
        started_ = posix_spawnp(&pid_, "taskset", nullptr, nullptr, const_cast<char **>(argv), environ) == 0;
    }
    ~BusyLoop() {
        if (!started_) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool started() const { return started_; }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

// The calling thread on the first CPU of its set, for as long as the object lives.
class OnOneCpu {
public:
    OnOneCpu() {
        CPU_ZERO(&saved_);
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        while (cpu_ < CPU_SETSIZE && !CPU_ISSET(cpu_, &saved_)) ++cpu_;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu_, &one);
        pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OnOneCpu() {
        if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    bool pinned() const { return pinned_; }
    int cpu() const { return cpu_; }

private:
    cpu_set_t saved_;
    int cpu_ = 0;
    bool pinned_ = false;
};

// Reads the free-core figure beside a busy loop on the CPU until it falls below `below`; false if it
// never does (or the loop did not start). `during` is the last figure read.
bool falls_beside_a_loop(int cpu, double below, double &during) {
    BusyLoop loop(cpu);
    if (!loop.started()) return false;
    return eventually([&] {
        during = transcribe::free_cores();
        return during < below;
    });
}

// On one CPU, a busy loop of another program leaves less than three quarters of it free (on a busy
// machine, less still). The figure is read from the kernel, as the engine reads it.
TEST(FreeCoresFromTheKernel, AnotherProgramsBusyLoopIsNotFree) {
    OnOneCpu on;
    ASSERT_TRUE(on.pinned());
    const double before = transcribe::free_cores();
    double during = before;
    EXPECT_TRUE(falls_beside_a_loop(on.cpu(), 0.75, during)) << "free cores stayed at " << during;
    EXPECT_GE(before, 0.0);
    EXPECT_LE(before, 1.0);
}

// A busy loop that shares a CPU with a thread of this process gets half of it but wants all of it:
// the figure counts what it took from that thread too, so hardly anything of the CPU is free.
TEST(FreeCoresFromTheKernel, WhatABusyLoopTakesFromThisProcessIsNotFree) {
    if (access("/proc/self/schedstat", R_OK) != 0) GTEST_SKIP() << "this kernel keeps no time threads wait for a CPU";
    OnOneCpu on;
    ASSERT_TRUE(on.pinned());
    std::atomic<bool> stop{false};
    std::thread spinning([&] { // inherits the one CPU
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    double during = 1.0;
    const bool dropped = falls_beside_a_loop(on.cpu(), 0.25, during);
    stop = true;
    spinning.join();
    EXPECT_TRUE(dropped) << "free cores stayed at " << during;
}

} // namespace
