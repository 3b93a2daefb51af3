// Key/value cache of the decoder-only language models: one flat key tensor and one flat value tensor
// per session on the primary backend, for one sequence or a batch of sequence slots.
//
// Layout, outermost first: layer, sequence slot, position, then one position's row of
// n_kv_head x head_dim elements (heads outer). Keys are stored after rotary embedding.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::causal_lm {

struct KvCache {
    ggml_tensor *k = nullptr;
    ggml_tensor *v = nullptr;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t capacity = 0; // positions per layer and slot
    int32_t used = 0;     // positions written (kept by the caller)
    int32_t pos = 0;      // caller's current position
    int32_t n_seq = 0;    // sequence slots

    // Releases the storage; safe on an empty cache.
    void free();
};

// Single-sequence cache of n_ctx positions, zero-filled. Element type f32 or f16 only.
bool kv_init(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
             int32_t n_layer, ggml_type type);

// As kv_init with n_seq slots; n_seq <= 1 is exactly kv_init.
bool kv_init_batched(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
                     int32_t n_layer, int32_t n_seq, ggml_type type);

// Enlarges a single-sequence cache, keeping its first min(capacity, used) rows per layer. On failure
// the old cache is untouched.
bool kv_grow(KvCache &cache, ggml_backend_t backend, int32_t new_capacity, int32_t n_kv_head, int32_t head_dim,
             int32_t n_layer);

// The caches of a session of the audio language models, with the lines their allocation failures log
// under the family's tag; the element type is F32 for the session's KV type 1, else F16. Each answers
// 0 or 7.
// The session's first cache of 2048 positions ("<tag> init_context: ...").
int init_session_cache(KvCache &cache, ggml_backend_t backend, int32_t n_kv_head, int32_t head_dim, int32_t n_layer,
                       int32_t kv_type, const char *tag);
// A run's cache of at least n_ctx positions: the one held, cleared, when it is long enough, else a new
// one ("<tag> run: ..."); filled lengths reset. A cache is never shrunk.
int prepare_run_cache(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
                      int32_t n_layer, int32_t kv_type, const char *tag);
// A batch's cache of n_seq sequences of n_ctx positions: the one held, cleared, when it was made for
// exactly these (made_n_seq, made_n_ctx), else a new one ("<tag> run_batch: ...").
int prepare_batched_cache(KvCache &cache, int32_t &made_n_seq, int32_t &made_n_ctx, ggml_backend_t backend,
                          int32_t n_ctx, int32_t n_kv_head, int32_t head_dim, int32_t n_layer, int32_t n_seq,
                          int32_t kv_type, const char *tag);

// Cache length for `need` positions under the ceiling `cap`: 1024, 2048 or 4096, multiples of 4096 above.
int32_t pick_kv_cache_context(int64_t need, int64_t cap);

// Causal mask of one prefill chunk (T_chunk rows of max_n_kv f16): row i open on columns 0..n_past+i.
bool fill_prefill_chunk_mask(ggml_fp16_t *mask, int32_t max_n_kv, int32_t T_chunk, int32_t n_past);

// Prompt tokens per prefill graph: TRANSCRIBE_PREFILL_CHUNK (1..32768), else 2048.
int32_t prefill_chunk_size();

} // namespace transcribe::causal_lm
