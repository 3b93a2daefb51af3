// One computation of a family's graph in a test: on the model's scheduler, on one thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/threads.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace tolva::test {

// Marks `keep` as outputs, allocates the graph on the scheduler, writes the inputs through `upload`
// and computes on one thread, as the engine's tests do.
inline void compute_graph(ggml_backend_sched_t sched, ggml_cgraph *graph, const std::vector<ggml_tensor *> &keep,
                          const std::function<void()> &upload) {
    for (ggml_tensor *t : keep) ggml_set_output(t);
    ggml_backend_sched_reset(sched);
    transcribe::configure_sched_n_threads(sched, 1);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    upload();
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
}

} // namespace tolva::test
