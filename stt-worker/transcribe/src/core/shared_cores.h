// Compute threads on cores that other programs share.
//
// ggml's compute threads meet at a barrier after nearly every operation of a graph, thousands of times
// a second. When one of them has to wait for a core that another program holds, all the others wait
// with it, and a waiting thread that spins keeps its core from the very thread it waits for. So:
// - a graph gets no more threads than the cores that other programs leave free, measured over the
//   last fraction of a second (what they got, and what they took from this process's threads);
// - when they want every core, the graph gets a thread pinned to each CPU instead, so that each takes
//   its turn beside them on a core of its own, never two on one;
// - the program's threads run on short time slices (kernels from 6.12 on), so that a thread woken at
//   a barrier gets its core back within a fraction of a millisecond;
// - a thread that waits at a barrier spins only briefly before it sleeps (the OpenMP spin count).
// The last two are set as the program starts. A quiet machine computes as before: every graph gets
// the thread count its session asked for, on whichever cores the kernel picks.
#pragma once

#include <functional>

#include "ggml-backend.h"

namespace transcribe {

// ggml_backend_sched_graph_compute, with every backend of the scheduler given the thread count that
// the cores left free allow (never more than the count its session set, never fewer than one).
ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph *graph);

// ggml_backend_graph_compute on one backend, the same way.
ggml_status compute_graph(ggml_backend_t backend, ggml_cgraph *graph);

// Sets and notes the thread count a session asks of a backend, which compute_graph lowers from
// (set_backend_n_threads calls it). A backend whose count was never set this way computes as it is.
void note_backend_threads(ggml_backend_t backend, int n);

// Forgets what was noted of a backend that is being freed.
void forget_backend_threads(ggml_backend_t backend);

// The threads a graph gets, and whether each is pinned to a CPU of its own.
struct ThreadPlan {
    int threads = 1;
    bool pinned = false;
};

// `requested`, lowered to the cores that are free (rounded to the nearest whole core) less the
// threads other graphs of this process compute with right now; at least one. When other programs
// want every core (fewer than half a core free) and `can_pin` (see threads_can_be_pinned), the
// requested count up to the `cpus` this process may run on less those threads, one pinned to each
// CPU, if that is at least two.
ThreadPlan plan_threads(int requested, double free_cores, int busy_in_process, int cpus, bool can_pin);

// True when ggml's arithmetic for the graph depends on its thread count: a flash attention of one
// query row over 512 keys or more splits the keys between the threads, so its sums come out in
// another order with another count. Such a graph keeps the count its session asked for, so that no
// result depends on how busy the machine is.
bool sums_depend_on_threads(const ggml_cgraph *graph);

// The cores of this process's CPU set that other programs left free, recently (a figure between 0
// and the size of the set), refreshed at most every 100 ms from /proc/stat; the whole set when the
// kernel does not tell.
double free_cores();

// Whether a graph's threads are pinned when other programs want every core: the program's threads
// run on the short time slices asked for as it started (kernels from 6.12 on grant them) and ggml
// computes on OpenMP's team, whose threads stay from one graph to the next.
bool threads_can_be_pinned();

// Tests: the free-core figure from a function instead of the kernel (an empty function restores it).
void set_free_cores_for_testing(std::function<double()> source);

} // namespace transcribe
