// Thread counts and a parallel loop over indices.
#pragma once

#include <functional>

#include "ggml-backend.h"

namespace transcribe {

// The hardware threads this process may run on (its CPU affinity), at least 1.
int hardware_threads();

// The request when 0 < request < hardware threads, else the hardware thread count.
int default_n_threads(int requested);

// Hands n threads to a backend that accepts a thread count (ggml's CPU backend); others are left as
// they are. ggml's CPU functions are reached through its registry, since the CPU may be a module.
// compute_graph (core/shared_cores.h) lowers the count for a graph while other programs hold cores.
void set_backend_n_threads(ggml_backend_t backend, int n);

// Hands n threads to every backend of the scheduler that accepts a thread count; n < 1 becomes
// min(hardware threads, 8). Returns the count used.
int configure_sched_n_threads(ggml_backend_sched_t sched, int n);

// Calls fn(i) for every i in [0, n) on up to `threads` workers (threads < 1: hardware threads).
// Each index goes to exactly one worker; a false answer makes the result false but stops nobody.
// An exception from fn ends only its own worker and is raised once all are joined (lowest worker
// first); a failure to start a thread is raised in preference.
bool parallel_for_all(int n, int threads, const std::function<bool(int)> &fn);

// Runs fn(0) … fn(parts − 1) at once: part 0 on the caller, each other part on a thread of its own.
// Every started thread is joined before anything is raised; then a failure to start a thread is
// raised (part 0 is not run after one), else the exception of the lowest part that threw.
void run_on_threads(int parts, const std::function<void(int)> &fn);

} // namespace transcribe
