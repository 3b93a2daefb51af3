// Developer dumps of intermediate tensors for comparison with a reference implementation.
// Switched on once per process by TRANSCRIBE_DUMP_DIR; never fails a run.
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"

namespace transcribe::debug {

void init();
bool enabled();
const char *dump_dir();
bool dump_all_blocks_requested();
const char *dump_sub_blocks_spec();
bool validation_hooks_enabled();

void push_name_prefix(const char *prefix);
void pop_name_prefix();

// Keeps the tensor's data after the graph runs so that it can be dumped.
void mark_tensor_for_dump(ggml_tensor *t);

// Names a graph tensor and keeps it for the dump; returns it, so a graph is written as one expression.
ggml_tensor *named_for_dump(ggml_tensor *t, const char *name);
inline ggml_tensor *named_for_dump(ggml_tensor *t, const std::string &name) { return named_for_dump(t, name.c_str()); }

void dump_tensor(const char *name, const ggml_tensor *t, const char *stage);
void dump_host_f32(const char *name, const float *data, int64_t count, const int64_t *shape, int rank,
                   const char *stage);
// A host matrix of `rows` rows of `cols` contiguous values (a frame-major array has a row per frame),
// declared [rows, cols]; a single row is declared [cols].
void dump_host_rows(const char *name, const float *data, int64_t rows, int64_t cols, const char *stage);

} // namespace transcribe::debug
