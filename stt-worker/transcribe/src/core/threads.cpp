#include "core/threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "core/shared_cores.h"

namespace transcribe {

int hardware_threads() {
    // The CPUs this process may run on (a CPU set or affinity mask can allow fewer than the machine
    // has): every compute thread beyond them only waits at the graph's barriers for a turn.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int allowed = CPU_COUNT(&set);
        if (allowed >= 1) return allowed;
    }
    const unsigned h = std::thread::hardware_concurrency();
    return h < 1 ? 1 : static_cast<int>(h);
}

int default_n_threads(int requested) {
    const int h = hardware_threads();
    return (requested > 0 && requested < h) ? requested : h;
}

void set_backend_n_threads(ggml_backend_t backend, int n) { note_backend_threads(backend, n); }

int configure_sched_n_threads(ggml_backend_sched_t sched, int n) {
    if (n < 1) n = std::min(hardware_threads(), 8);
    if (sched == nullptr) return n;
    const int n_backends = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n_backends; ++i) set_backend_n_threads(ggml_backend_sched_get_backend(sched, i), n);
    return n;
}

void run_on_threads(int parts, const std::function<void(int)> &fn) {
    if (parts < 1) return;
    std::vector<std::exception_ptr> errors(static_cast<size_t>(parts));
    auto part = [&](int i) {
        try {
            fn(i);
        } catch (...) {
            errors[static_cast<size_t>(i)] = std::current_exception();
        }
    };
    std::vector<std::thread> started;
    started.reserve(static_cast<size_t>(parts - 1));
    std::exception_ptr start_failure;
    for (int i = 1; i < parts; ++i) {
        try {
            started.emplace_back(part, i);
        } catch (...) {
            start_failure = std::current_exception();
            break;
        }
    }
    // After a failed start the work is incomplete whatever part 0 does, so it is not run.
    if (!start_failure) part(0);
    for (auto &t : started) t.join();

    if (start_failure) std::rethrow_exception(start_failure);
    for (const auto &e : errors)
        if (e) std::rethrow_exception(e);
}

bool parallel_for_all(int n, int threads, const std::function<bool(int)> &fn) {
    if (n < 1) return true;
    if (threads < 1) threads = hardware_threads();
    const int workers = std::min(threads, n);

    std::atomic<int> next{0};
    std::atomic<bool> result{true};
    run_on_threads(workers, [&](int) {
        for (;;) {
            const int i = next.fetch_add(1);
            if (i >= n) return;
            if (!fn(i)) result.store(false);
        }
    });
    return result.load();
}

} // namespace transcribe
