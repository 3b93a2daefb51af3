// Frame workers of the audio front ends: frames are dealt out round-robin, errors come back to the caller.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace transcribe {

// Runs work(0 .. n-1): worker 0 on the calling thread, the others on new threads. Every started thread
// is joined before anything is raised; the calling thread's own error (a thread that could not start,
// or worker 0) comes first, else the error of the lowest-numbered worker that failed. When a thread
// cannot be started worker 0 is not run.
template <typename Work> void run_workers(int32_t n, Work &&work) {
    if (n <= 1) {
        work(0);
        return;
    }
    std::vector<std::exception_ptr> errors((size_t)n);
    std::vector<std::thread> threads;
    threads.reserve((size_t)n - 1);
    std::exception_ptr own;
    try {
        for (int32_t w = 1; w < n; ++w) {
            threads.emplace_back([&work, &errors, w] {
                try {
                    work(w);
                } catch (...) {
                    errors[(size_t)w] = std::current_exception();
                }
            });
        }
    } catch (...) {
        own = std::current_exception();
    }
    if (!own) {
        try {
            work(0);
        } catch (...) {
            own = std::current_exception();
        }
    }
    for (auto &t : threads) t.join();
    if (own) std::rethrow_exception(own);
    for (auto &e : errors)
        if (e) std::rethrow_exception(e);
}

} // namespace transcribe
