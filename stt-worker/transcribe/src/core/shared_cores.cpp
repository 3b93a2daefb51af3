#include "core/shared_cores.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/backend.h"
#include "core/threads.h"
#include "ggml-backend.h"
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

// The kernel's scheduling attributes (sched_setattr(2)); glibc has no wrapper for them.
struct SchedAttr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;
    uint64_t sched_deadline;
    uint64_t sched_period;
    uint32_t sched_util_min;
    uint32_t sched_util_max;
};

// The time slice asked for: the shortest the kernel grants (0.1 ms; its default is some 3 ms).
constexpr uint64_t kSliceNs = 100'000;

// Whether this program's threads run on short time slices. A thread that wakes at a barrier then
// gets its core back within a fraction of a millisecond from a program that computes beside it,
// instead of after that program's whole slice; without it, threads that meet at barriers on cores
// they share with busy programs lose a slice at almost every barrier.
bool g_short_slices = false;

// Asked of the thread that starts the program, before any other exists: every thread inherits it.
// Kernels before 6.12 take the request and leave the slice as it was, which the answer tells; a
// slice already shorter (or another policy than the ordinary ones) is left as it is.
__attribute__((constructor)) void ask_for_short_slices() {
    SchedAttr attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
    if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH) return;
    if (attr.sched_runtime > kSliceNs) {
        attr.size = sizeof attr;
        attr.sched_flags = 0;
        attr.sched_runtime = kSliceNs;
        if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0) return;
        attr = SchedAttr{};
        if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
    }
    g_short_slices = attr.sched_runtime > 0 && attr.sched_runtime <= kSliceNs;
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

// Time this process's threads spent ready to run while others held their cores, in ns, from each
// thread's /proc/self/task/<tid>/schedstat (time on a CPU, time waiting for one, slices). -1 when
// the kernel does not tell.
int64_t own_wait_ns() {
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int64_t total = 0;
    bool any = false;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", entry->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue; // a thread that ended meanwhile
        char text[96];
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) continue;
        text[n] = '\0';
        char *end = nullptr;
        std::strtoull(text, &end, 10);
        const unsigned long long waited = std::strtoull(end, nullptr, 10);
        total += static_cast<int64_t>(waited);
        any = true;
    }
    closedir(dir);
    return any ? total : -1;
}

// How much of this process's CPUs the other programs want, smoothed over about a fifth of a second:
// long enough that the clock ticks of /proc/stat (10 ms) blur it little, short enough to follow a
// program that starts or stops while a model computes. What they want is what they got plus what
// they took from this process: the time its threads waited, ready, for a core someone else held.
// What they got alone would be a share that shrinks as this process takes more: two busy loops on
// two cores beside one thread of ours get one and a half cores and want two.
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
        const int64_t waited = own_wait_ns();
        const int n_cpus = CPU_COUNT(&cpus);
        if (sampled_ && n_cpus == cpus_ && busy >= last_busy_ && own >= last_own_) {
            const double wall = static_cast<double>(now - last_wall_);
            // A thread that ended takes its waits with it: such a window counts none.
            const int64_t waited_ns = waited >= 0 && last_waited_ >= 0 ? std::max<int64_t>(0, waited - last_waited_) : 0;
            const double got_ns = std::max(0.0, static_cast<double>(busy - last_busy_) * ns_per_tick_ -
                                                    static_cast<double>(own - last_own_));
            // This process's threads also wait for one another (OpenBLAS's threads beside the graph's,
            // a session beside another): of their waits, no more than what the others got can be theirs.
            const double others_ns = got_ns + std::min(static_cast<double>(waited_ns), got_ns);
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
        last_waited_ = waited;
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
    int64_t last_waited_ = -1;
    double others_ = 0.0;
    const double ns_per_tick_ = 1e9 / static_cast<double>(std::max(1L, sysconf(_SC_CLK_TCK)));
};

CoreCensus g_census;

std::mutex g_source_mutex;
std::function<double()> g_test_source;

// Pins hold only for a team whose threads live from one graph to the next: OpenMP's. ggml's own pool
// starts its threads for each graph, from the thread that starts the graph, which a pin would hold
// to one CPU with all of them.
bool pins_hold() {
    static const bool openmp = cpu_backend_has_feature("OPENMP", false);
    return g_short_slices && openmp;
}

// The compute threads this thread's graphs pinned to a CPU each, and the CPUs they may run on
// otherwise. With OpenMP, a thread that starts graphs has a team of its own, whose member i is the
// same thread from one graph to the next.
struct PinnedTeam {
    int threads = 0;
    cpu_set_t cpus{};
};
thread_local PinnedTeam t_pinned;

struct PinJob {
    const cpu_set_t *cpus = nullptr;
    bool one_each = false;
    int first = 0; // thread 0's CPU, counted in the set
};

// Runs on every thread of the graph: pins thread i to the CPU i places after thread 0's in the set
// (thread 0 stays where the kernel put it, so that teams of several programs that ask for fewer
// threads than CPUs start apart), or frees it to all of them.
void pin_thread(ggml_tensor *, const ggml_tensor *, int ith, int, void *userdata) {
    const auto *job = static_cast<const PinJob *>(userdata);
    if (!job->one_each) {
        sched_setaffinity(0, sizeof *job->cpus, job->cpus);
        return;
    }
    const int n = CPU_COUNT(job->cpus);
    if (n < 1) return;
    int wanted = (job->first + ith) % n;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, job->cpus) || wanted-- > 0) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
    }
}

// Where the CPU comes in the set, counting from 0; 0 when it is not in it.
int index_in(const cpu_set_t &cpus, int cpu) {
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cpus)) return 0;
    int index = 0;
    for (int c = 0; c < cpu; ++c) index += CPU_ISSET(c, &cpus) ? 1 : 0;
    return index;
}

// Runs pin_thread on `threads` threads of the backend: a graph of one operation that each takes.
void run_on_team(ggml_backend_t cpu, int threads, set_threads_fn set, const PinJob &job) {
    ggml_init_params params{};
    params.mem_size = 4 * ggml_tensor_overhead() + ggml_graph_overhead() + 256;
    ggml_context *ctx = ggml_init(params);
    if (ctx == nullptr) return;
    ggml_tensor *in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    if (in != nullptr) {
        std::memset(in->data, 0, ggml_nbytes(in));
        ggml_tensor *out = ggml_map_custom1(ctx, in, pin_thread, GGML_N_TASKS_MAX, const_cast<PinJob *>(&job));
        ggml_cgraph *graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, out);
        set(cpu, threads);
        ggml_backend_graph_compute(cpu, graph);
    }
    ggml_free(ctx);
}

// Gives each backend that takes a thread count the count this graph gets, for as long as it computes.
// When other programs want every core, the graph's threads are pinned a CPU each: left to the
// kernel, two of them can end up taking turns on one core while a busy program holds another, and
// a thread that waits at a barrier then waits for a turn at almost every one.
class ThreadLease {
public:
    template <class Backends> ThreadLease(const Backends &backends, int n_backends, const ggml_cgraph *graph) {
        const bool keep_requested = sums_depend_on_threads(graph);
        const double free = free_cores();
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int n_cpus = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
        ggml_backend_t cpu = nullptr;
        set_threads_fn cpu_set = nullptr;
        ThreadPlan cpu_plan;
        {
            std::lock_guard<std::mutex> lock(g_noted_mutex);
            const int busy = g_busy_threads.load();
            for (int i = 0; i < n_backends; ++i) {
                // A backend whose count nobody set is left as it is: it may compute on a thread pool
                // of ggml's own, which holds only as many threads as it was made with.
                const auto it = g_noted.find(backends(i));
                if (it == g_noted.end()) continue;
                const Noted &n = it->second;
                ThreadPlan plan = plan_threads(n.requested, free, busy, n_cpus, pins_hold());
                if (keep_requested) plan.threads = n.requested;
                // Set every time: it only stores the count (and tells OpenBLAS its own).
                n.set(it->first, plan.threads);
                // One backend of a graph computes at a time: the largest count is what holds cores.
                threads_ = std::max(threads_, plan.threads);
                if (cpu == nullptr && classify_device(ggml_backend_get_device(it->first)) == BACKEND_CPU) {
                    cpu = it->first;
                    cpu_set = n.set;
                    cpu_plan = plan;
                }
            }
            g_busy_threads += threads_;
        }
        if (cpu == nullptr) return;
        if (cpu_plan.pinned) {
            t_pinned.cpus = cpus;
            t_pinned.threads = std::max(t_pinned.threads, cpu_plan.threads);
            run_on_team(cpu, cpu_plan.threads, cpu_set, PinJob{&t_pinned.cpus, true, index_in(cpus, sched_getcpu())});
            restore_ = true;
        } else if (t_pinned.threads > 0) {
            // Threads pinned for an earlier graph go back to every CPU before they compute unpinned.
            run_on_team(cpu, t_pinned.threads, cpu_set, PinJob{&t_pinned.cpus, false, 0});
            cpu_set(cpu, cpu_plan.threads);
            t_pinned.threads = 0;
        }
    }
    ~ThreadLease() {
        // The thread that started the graph goes on with other work (threads of its own start from
        // it and take its CPUs): it leaves the graph free to run on all of them.
        if (restore_) sched_setaffinity(0, sizeof t_pinned.cpus, &t_pinned.cpus);
        g_busy_threads -= threads_;
    }
    ThreadLease(const ThreadLease &) = delete;
    ThreadLease &operator=(const ThreadLease &) = delete;

private:
    int threads_ = 0;
    bool restore_ = false;
};

} // namespace

double free_cores() {
    {
        std::lock_guard<std::mutex> lock(g_source_mutex);
        if (g_test_source) return g_test_source();
    }
    return g_census.free_cores();
}

bool threads_can_be_pinned() { return pins_hold(); }

void set_free_cores_for_testing(std::function<double()> source) {
    std::lock_guard<std::mutex> lock(g_source_mutex);
    g_test_source = std::move(source);
}

ThreadPlan plan_threads(int requested, double free_cores, int busy_in_process, int cpus, bool can_pin) {
    if (requested < 1) return {1, false};
    const int busy = std::max(0, busy_in_process);
    const double rounded = std::floor(free_cores - static_cast<double>(busy) + 0.5);
    if (rounded >= 1.0) return {rounded >= static_cast<double>(requested) ? requested : static_cast<int>(rounded), false};
    // Other programs want every core: a thread a core, each taking its turn beside them, gets the
    // graph its share of all of them; a single thread would get its share of one.
    const int pinned = std::min(requested, cpus - busy);
    if (can_pin && free_cores < 0.5 && pinned >= 2) return {pinned, true};
    return {1, false};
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
