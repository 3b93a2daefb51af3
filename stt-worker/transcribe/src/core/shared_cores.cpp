#include "core/shared_cores.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/threads.h"
#include "ggml.h"

namespace transcribe {

namespace {

// How many rounds an OpenMP thread that waits spins before it sleeps: about 0.8 ms (a round is some
// 27 ns on the machines measured). Long enough that a quiet machine's threads stay awake across the
// short stretches one thread works alone (the host's work between two decoder steps, a product
// handed to OpenBLAS's threads), where a thousand rounds made the decoder a third slower on 8 threads.
// Short enough that a thread whose partner lost its core to another program soon gives its own
// core up: libgomp's default, 300,000 rounds, is 8 ms a wait, and a transcription took minutes
// beside a single busy loop before the thread count followed the free cores.
constexpr const char *kOpenMpSpinCount = "30000";

// libgomp reads its wait settings once, as it is loaded. It comes with ggml's CPU module (the build
// keeps OpenMP out of ggml's base library for that), which the engine loads after the program has
// started; set here, before main, the spin count is in force in every program that computes with the
// engine, whether the desktop program started it or a shell did. A setting of the person's own wins.
__attribute__((constructor)) void bound_openmp_spinning() {
    if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr)
        setenv("GOMP_SPINCOUNT", kOpenMpSpinCount, 0);
}

using set_threads_fn = void (*)(ggml_backend_t, int);

set_threads_fn thread_setter(ggml_backend_t backend) {
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) return nullptr;
    return reinterpret_cast<set_threads_fn>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
}

// What was asked of each backend that takes a thread count.
struct Noted {
    set_threads_fn set = nullptr;
    int requested = 1;
};

std::mutex g_noted_mutex;
std::unordered_map<ggml_backend_t, Noted> g_noted;

// Threads of this process's graphs that compute right now (the cores its other sessions hold).
std::atomic<int> g_busy_threads{0};



int64_t clock_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Busy time of the given CPUs since boot, in clock ticks, from /proc/stat's "cpuN" lines (user, nice,
// system, idle, iowait, irq, softirq, steal, …): everything but idle and iowait. Steal counts as busy:
// a virtual machine's core that its host gave to someone else was not free. False when unreadable.
bool busy_ticks(const cpu_set_t &cpus, uint64_t &busy) {
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
        // The per-CPU lines come first; the rest (interrupt counts and more) can be long.
        if (text.find("\nintr") != std::string::npos || text.size() > (1u << 20)) break;
    }
    ::close(fd);
    busy = 0;
    bool any = false;
    size_t pos = 0;
    while ((pos = text.find("\ncpu", pos)) != std::string::npos) {
        pos += 4;
        char *end = nullptr;
        const unsigned long cpu = std::strtoul(text.c_str() + pos, &end, 10);
        if (end == text.c_str() + pos || cpu >= CPU_SETSIZE || !CPU_ISSET(static_cast<int>(cpu), &cpus)) continue;
        uint64_t field[8] = {};
        const char *p = end;
        for (uint64_t &f : field) f = std::strtoull(p, const_cast<char **>(&p), 10);
        busy += field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
        any = true;
    }
    return any;
}

// The other programs' share of this process's CPUs, smoothed over about a fifth of a second: long
// enough that the clock ticks of /proc/stat (10 ms) blur it little, short enough to follow a program
// that starts or stops while a model computes.
class CoreCensus {
public:
    double free_cores() {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = clock_ns(CLOCK_MONOTONIC);
        if (sampled_ && now - last_wall_ < kRefreshNs) return std::max(0.0, cpus_ - others_);
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        uint64_t busy = 0;
        if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || !busy_ticks(cpus, busy)) {
            sampled_ = false;
            return hardware_threads();
        }
        const int64_t own = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        const int n_cpus = CPU_COUNT(&cpus);
        if (sampled_ && n_cpus == cpus_ && busy >= last_busy_ && own >= last_own_) {
            const double wall = static_cast<double>(now - last_wall_);
            const double others_ns = static_cast<double>(busy - last_busy_) * ns_per_tick_ -
                                     static_cast<double>(own - last_own_);
            const double window = std::clamp(others_ns / wall, 0.0, static_cast<double>(n_cpus));
            const double weight = 1.0 - std::exp(-wall / kSmoothingNs);
            others_ += weight * (window - others_);
        } else {
            others_ = 0.0; // a first look, or another CPU set: nothing known yet
        }
        sampled_ = true;
        cpus_ = n_cpus;
        last_wall_ = now;
        last_busy_ = busy;
        last_own_ = own;
        return std::max(0.0, cpus_ - others_);
    }

private:
    static constexpr int64_t kRefreshNs = 100'000'000;
    static constexpr double kSmoothingNs = 200e6;
    std::mutex mutex_;
    bool sampled_ = false;
    int cpus_ = 0;
    int64_t last_wall_ = 0;
    uint64_t last_busy_ = 0;
    int64_t last_own_ = 0;
    double others_ = 0.0;
    const double ns_per_tick_ = 1e9 / static_cast<double>(std::max(1L, sysconf(_SC_CLK_TCK)));
};

CoreCensus g_census;

std::mutex g_source_mutex;
std::function<double()> g_test_source;

// Gives each backend that takes a thread count the count this graph gets, for as long as it computes.
class ThreadLease {
public:
    template <class Backends> ThreadLease(const Backends &backends, int n_backends, const ggml_cgraph *graph) {
        const bool keep_requested = sums_depend_on_threads(graph);
        const double free = keep_requested ? 0.0 : free_cores();
        std::lock_guard<std::mutex> lock(g_noted_mutex);
        const int busy = g_busy_threads.load();
        for (int i = 0; i < n_backends; ++i) {
            // A backend whose count nobody set is left as it is: it may compute on a thread pool
            // of ggml's own, which holds only as many threads as it was made with.
            const auto it = g_noted.find(backends(i));
            if (it == g_noted.end()) continue;
            const Noted &n = it->second;
            // Set every time: it only stores the count (and tells OpenBLAS its own).
            const int count = keep_requested ? n.requested : threads_for(n.requested, free, busy);
            n.set(it->first, count);
            // One backend of a graph computes at a time: the largest count is what holds cores.
            threads_ = std::max(threads_, count);
        }
        g_busy_threads += threads_;
    }
    ~ThreadLease() { g_busy_threads -= threads_; }
    ThreadLease(const ThreadLease &) = delete;
    ThreadLease &operator=(const ThreadLease &) = delete;

private:
    int threads_ = 0;
};

} // namespace

double free_cores() {
    {
        std::lock_guard<std::mutex> lock(g_source_mutex);
        if (g_test_source) return g_test_source();
    }
    return g_census.free_cores();
}

void set_free_cores_for_testing(std::function<double()> source) {
    std::lock_guard<std::mutex> lock(g_source_mutex);
    g_test_source = std::move(source);
}

int threads_for(int requested, double free_cores, int busy_in_process) {
    if (requested < 1) return 1;
    const double available = free_cores - static_cast<double>(std::max(0, busy_in_process));
    const double rounded = std::floor(available + 0.5);
    if (!(rounded >= 1.0)) return 1;
    return rounded >= static_cast<double>(requested) ? requested : static_cast<int>(rounded);
}

bool sums_depend_on_threads(const ggml_cgraph *graph) {
    if (graph == nullptr) return false;
    auto *g = const_cast<ggml_cgraph *>(graph); // ggml's node getters take a mutable graph
    const int n = ggml_graph_n_nodes(g);
    for (int i = 0; i < n; ++i) {
        const ggml_tensor *node = ggml_graph_node(g, i);
        if (node->op != GGML_OP_FLASH_ATTN_EXT) continue;
        const ggml_tensor *q = node->src[0], *k = node->src[1];
        if (q != nullptr && k != nullptr && q->ne[1] == 1 && k->ne[1] >= 512) return true;
    }
    return false;
}

void note_backend_threads(ggml_backend_t backend, int n) {
    if (backend == nullptr) return;
    const set_threads_fn set = thread_setter(backend);
    if (set == nullptr) return;
    std::lock_guard<std::mutex> lock(g_noted_mutex);
    g_noted[backend] = Noted{set, n};
    set(backend, n);
}

void forget_backend_threads(ggml_backend_t backend) {
    std::lock_guard<std::mutex> lock(g_noted_mutex);
    g_noted.erase(backend);
}

ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph *graph) {
    ThreadLease lease([sched](int i) { return ggml_backend_sched_get_backend(sched, i); },
                      ggml_backend_sched_get_n_backends(sched), graph);
    return ggml_backend_sched_graph_compute(sched, graph);
}

ggml_status compute_graph(ggml_backend_t backend, ggml_cgraph *graph) {
    ThreadLease lease([backend](int) { return backend; }, 1, graph);
    return ggml_backend_graph_compute(backend, graph);
}

} // namespace transcribe
