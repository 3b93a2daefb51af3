// One graph computation on a session's scheduler: a fresh tensor context per graph, the scheduler
// made once over the session's own backends, then allocate, write the inputs and compute.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/session.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

// Tensors a graph builder marked for the debug dump, by dump name.
using DumpList = std::vector<std::pair<std::string, ggml_tensor *>>;

// Replaces the session's compute context with a no-alloc one sized for the graph; 0 or 7.
int new_compute_ctx(SessionCore *session, size_t n_tensors, size_t graph_size);

// The session's own backends, one on the device of each of the model's `backends`, in their order; made
// at first use and freed with the session. A ggml backend object keeps its work buffer and thread
// count, so sessions computing on the model's objects would overwrite each other's work; the weights
// stay where the model placed them, in buffers every backend of their device reads. Empty (logged)
// when a device does not start.
const std::vector<ggml_backend_t> &session_backends(SessionCore &session, const std::vector<ggml_backend_t> &backends);

// A new scheduler over the session's own backends for the model's `backends` (no buffer types, not
// parallel, with operation offload); null when one cannot be made, for the caller to word.
ggml_backend_sched_t new_session_sched(SessionCore &session, const std::vector<ggml_backend_t> &backends,
                                       size_t graph_size);

// Makes the session's scheduler (first use only) and sets its thread count; 0 or 8.
int ensure_sched(SessionCore *session, const std::vector<ggml_backend_t> &backends, size_t graph_size);

// Allocates the graph, calls write_inputs, computes; failures are logged under the model's family
// with the graph's `name`. 0, 7 or 8.
int alloc_and_compute(SessionCore *session, ggml_cgraph *graph, const std::function<void()> &write_inputs,
                      const char *name);

// Resets the session's scheduler and allocates `graph` on it (alloc_sched_graph under `tag`); false when it
// cannot, for the caller to word the refusal.
bool realloc_sched(SessionCore *session, ggml_cgraph *graph, const char *tag);

// Computes an allocated graph with the session's thread count: 0, or 8 after logging `failure`, whose one
// %d receives ggml's status.
int compute_allocated(SessionCore *session, ggml_cgraph *graph, const char *failure);

// Writes every listed tensor to the debug dump.
void dump_list(const DumpList &list, const char *tag);

} // namespace transcribe
