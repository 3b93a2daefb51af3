// Compute scratch around ggml's backend scheduler, and teardown that never fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

// Compute contexts and buffers are sized in MiB.
inline constexpr size_t kMiB = size_t{1} << 20;

namespace flash {
// TRANSCRIBE_NO_FLASH turns both switches off, then TRANSCRIBE_FORCE_FLASH turns both on (forcing wins).
void apply_env_overrides(bool &a, bool &b);
} // namespace flash

void safe_backend_free(ggml_backend_t backend);
void safe_buffer_free(ggml_backend_buffer_t buffer);
void safe_sched_free(ggml_backend_sched_t sched);

// Free and null what they are given; never raise.
void release_context(ggml_context *&ctx);
void release_buffer(ggml_backend_buffer_t &buffer);

// Frees and nulls both; never raises.
void release_compute_scratch(ggml_backend_sched_t &sched, ggml_context *&ctx);

// ggml_backend_sched_alloc_graph, logging each backend buffer size that changed (debug level); false
// also, logged, when the buffers come to more than kMemoryCeiling. extent < 0 means "no extent".
bool alloc_sched_graph(ggml_backend_sched_t sched, ggml_cgraph *graph, const char *tag, int site, int64_t extent);

} // namespace transcribe
