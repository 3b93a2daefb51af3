// A prompt prefilled into a decoder-only model's cache chunk by chunk, for prompts longer than one
// graph should hold: each chunk is a small graph of its own rows attending to everything cached so far.
// The family declares the chunk's graph and uploads its own inputs (ids, audio rows); the driver owns
// the chunking, positions, cache rows, causal mask, scheduling and the logits of the last chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "blocks/causal_lm_cache.h"
#include "ggml.h"

namespace transcribe {
struct SessionCore;
}

namespace transcribe::causal_lm {

// The graph of one chunk: inputs the driver fills and the logits of the last chunk.
struct PrefillChunkIO {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *positions = nullptr; // i32 [len]
    ggml_tensor *kv_idx = nullptr;    // i64 [len]
    ggml_tensor *mask = nullptr;      // f16 [n_kv, len]
    ggml_tensor *logits = nullptr;    // [V], the last chunk only
};

// Declares chunk (n_past, len, n_kv, last) in the session's fresh compute context.
using BuildPrefillChunk = std::function<PrefillChunkIO(int n_past, int len, int n_kv, bool last)>;
// Uploads the family's inputs of rows n_past .. n_past + len - 1.
using UploadPrefillChunk = std::function<void(const PrefillChunkIO &io, int n_past, int len)>;

// Prefills n rows in chunks of C into `cache` (its fill counters follow), reading the last chunk's
// logits into `logits`. 0; 4 for a chunk graph that cannot be built, 7 for a context or allocation that
// fails, 8 for a compute that fails; each logged under `tag`.
int prefill_in_chunks(SessionCore &session, KvCache &cache, int n, int C, int context_mib, const char *tag,
                      const BuildPrefillChunk &build, const UploadPrefillChunk &upload, std::vector<float> &logits);

} // namespace transcribe::causal_lm
