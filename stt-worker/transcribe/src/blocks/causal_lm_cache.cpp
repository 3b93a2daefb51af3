/*
 * Holds the storage side of decoding: it allocates, zeroes, enlarges and reuses the key and value
 * tensors, and does the length, mask and chunk-size arithmetic around them. Both kv_init variants
 * end in one routine that checks the geometry, drops the old storage and fills in the cache fields
 * last. The session, run and batch helpers sit on top and choose between clearing a held cache and
 * building another. Nothing here advances used or pos during decoding; the caller keeps them, and
 * kv_grow relies on used to know how many rows to carry over.
 */
#include "blocks/causal_lm_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/env.h"
#include "core/log.h"
#include "core/scratch.h"

namespace transcribe::causal_lm {

// k and v live inside ctx, so they are only cleared here, not released one by one. Nulling each
// handle lets a second call pass without freeing twice, and the null k is what the prepare
// functions test to see that there is no cache.
void KvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    k = nullptr;
    v = nullptr;
    capacity = 0;
    used = 0;
    pos = 0;
    n_seq = 0;
}

namespace {

// A refused type or geometry leaves the cache as it was. A failure after cache.free() leaves it
// empty, because the fields are assigned only once the buffer exists.
bool init_impl(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
               int32_t n_layer, int32_t n_seq, ggml_type type, bool batched) {
    const char *fn = batched ? "kv_init_batched" : "kv_init";
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(3, "causal_lm %s: unsupported kv_type=%d", fn, (int)type);
        return false;
    }
    // Sizes come from model files and settings: refuse what cannot describe a cache.
    const int64_t elems = (int64_t)n_ctx * n_kv_head * head_dim * n_layer * n_seq;
    // The counts are tested before the divisions, so no divisor can be zero. The last bound leaves
    // room for 8 bytes per element, which is what a pair of F32 tensors takes.
    if (!backend || n_ctx < 1 || n_kv_head < 1 || head_dim < 1 || n_layer < 1 || n_seq < 1 ||
        elems / n_seq / n_layer / head_dim / n_kv_head != n_ctx || elems > std::numeric_limits<int64_t>::max() / 8) {
        log_msg(3, "causal_lm %s: bad geometry (n_ctx=%d n_kv_head=%d head_dim=%d n_layer=%d n_seq=%d)", fn, n_ctx,
                n_kv_head, head_dim, n_layer, n_seq);
        return false;
    }
    cache.free();
    // The final true is no_alloc: the context stores just the two tensor headers, hence its tiny
    // size, and their data comes from the backend buffer.
    ggml_init_params ip{2 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    if (!ctx) {
        log_msg(3, "causal_lm %s: ggml_init failed", fn);
        return false;
    }
    ggml_tensor *k = ggml_new_tensor_1d(ctx, type, elems);
    ggml_tensor *v = ggml_new_tensor_1d(ctx, type, elems);
    ggml_set_name(k, batched ? "kv_self_k_batched" : "kv_self_k");
    ggml_set_name(v, batched ? "kv_self_v_batched" : "kv_self_v");
    // One buffer backs both tensors, so a single clear zeroes keys and values together. Until the
    // fields are assigned, ctx is local and has to be freed here on failure.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buf) {
        log_msg(3, "causal_lm %s: buffer alloc failed", fn);
        ggml_free(ctx);
        return false;
    }
    ggml_backend_buffer_clear(buf, 0);
    cache.k = k;
    cache.v = v;
    cache.ctx = ctx;
    cache.buffer = buf;
    cache.capacity = n_ctx;
    cache.used = 0;
    cache.pos = 0;
    cache.n_seq = n_seq;
    return true;
}

} // namespace

bool kv_init(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
             int32_t n_layer, ggml_type type) {
    return init_impl(cache, backend, n_ctx, n_kv_head, head_dim, n_layer, 1, type, false);
}

bool kv_init_batched(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
                     int32_t n_layer, int32_t n_seq, ggml_type type) {
    // A zero or negative slot count also lands here and gives one slot.
    if (n_seq <= 1) return kv_init(cache, backend, n_ctx, n_kv_head, head_dim, n_layer, type);
    return init_impl(cache, backend, n_ctx, n_kv_head, head_dim, n_layer, n_seq, type, true);
}

// False also covers the cases with nothing to do: an empty cache, a batched one, or one already
// long enough. While rows are copied the old and new storage exist side by side, so the peak is
// the sum of both.
bool kv_grow(KvCache &cache, ggml_backend_t backend, int32_t new_capacity, int32_t n_kv_head, int32_t head_dim,
             int32_t n_layer) {
    if (!cache.k || cache.n_seq > 1 || cache.capacity >= new_capacity) return false;
    const int64_t row = (int64_t)n_kv_head * head_dim;
    // The copy offsets are computed from these arguments, so they must describe the existing
    // tensor exactly or rows would be read from the wrong layer.
    if (row < 1 || n_layer < 1 || ggml_nelements(cache.k) != row * cache.capacity * n_layer) {
        log_msg(3, "causal_lm kv_grow: geometry does not match the cache");
        return false;
    }
    KvCache grown;
    if (!kv_init(grown, backend, new_capacity, n_kv_head, head_dim, n_layer, cache.k->type)) return false;
    // used is the caller's number, so it is held between 0 and capacity; at 0 the span is empty
    // and the copy loop is skipped.
    const int64_t rows = std::min(cache.capacity, std::max(cache.used, 0));
    const size_t es = ggml_type_size(cache.k->type);
    const size_t span = (size_t)(rows * row) * es;
    std::vector<uint8_t> staging(span);
    for (int which = 0; which < 2 && span > 0; ++which) {
        ggml_tensor *src = which == 0 ? cache.k : cache.v;
        ggml_tensor *dst = which == 0 ? grown.k : grown.v;
        // A layer starts at l * capacity * row, so growing moves each layer after the first. With
        // 8 heads x 64 (row 512), going from 2048 to 4096 positions moves layer 1 from element
        // 1048576 to 2097152.
        for (int32_t l = 0; l < n_layer; ++l) {
            ggml_backend_tensor_get(src, staging.data(), (size_t)l * cache.capacity * row * es, span);
            ggml_backend_tensor_set(dst, staging.data(), (size_t)l * new_capacity * row * es, span);
        }
    }
    grown.used = cache.used;
    grown.pos = cache.pos;
    cache.free();
    // KvCache has no destructor, so this plain copy hands over the handles and grown must not be
    // freed. Tensor pointers taken from the old cache, such as those in a built graph, are dead
    // from here on.
    cache = grown;
    return true;
}

// Rounds up first and applies the ceiling second: need 5000 gives 8192, and with cap 6000 the
// answer is 6000. The result can therefore be shorter than need, and it is 0 when cap is not
// positive.
int32_t pick_kv_cache_context(int64_t need, int64_t cap) {
    if (cap <= 0) return 0;
    int64_t n;
    if (need > 4096)
        n = (need + 4095) / 4096 * 4096;
    else if (need > 2048)
        n = 4096;
    else if (need > 1024)
        n = 2048;
    else
        n = 1024;
    n = std::min(n, cap);
    return (int32_t)std::min<int64_t>(n, std::numeric_limits<int32_t>::max());
}

bool fill_prefill_chunk_mask(ggml_fp16_t *mask, int32_t max_n_kv, int32_t T_chunk, int32_t n_past) {
    // The sum is taken in 64 bits so that it cannot wrap. Passing this test means the last row's
    // open column, n_past + T_chunk - 1, lies inside the row.
    if (!mask || max_n_kv <= 0 || T_chunk <= 0 || n_past < 0 || (int64_t)max_n_kv < (int64_t)T_chunk + n_past) {
        log_msg(3, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv, T_chunk,
                n_past);
        return false;
    }
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t ninf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    for (int32_t i = 0; i < T_chunk; ++i) {
        ggml_fp16_t *r = mask + (size_t)i * max_n_kv;
        // With n_past 4 and T_chunk 2, row 0 opens columns 0 to 4 and row 1 opens 0 to 5. Zero
        // leaves an attention score unchanged, while minus infinity gives it no weight after the
        // softmax.
        for (int32_t j = 0; j < max_n_kv; ++j) r[j] = j <= n_past + i ? zero : ninf;
    }
    return true;
}

int32_t prefill_chunk_size() {
    constexpr int32_t kDefault = 2048;
    constexpr int32_t kMax = 32768;
    const char *raw = std::getenv("TRANSCRIBE_PREFILL_CHUNK");
    if (!raw) return kDefault;
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(raw, &end, 10);
    // The whole string must be a number: "512x" fails on the leftover character and an empty value
    // on the first test. errno was zeroed beforehand because strtol sets it on overflow but does
    // not clear it on success.
    if (*raw != '\0' && end && *end == '\0' && errno == 0 && v >= 1 && v <= kMax) return (int32_t)v;
    log_msg(2, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) — using %d", raw, kMax, kDefault);
    return kDefault;
}

namespace {

ggml_type element_type(int32_t kv_type) { return kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

} // namespace

int init_session_cache(KvCache &cache, ggml_backend_t backend, int32_t n_kv_head, int32_t head_dim, int32_t n_layer,
                       int32_t kv_type, const char *tag) {
    if (kv_init(cache, backend, 2048, n_kv_head, head_dim, n_layer, element_type(kv_type))) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d layers) — out of "
            "memory.",
            tag, n_kv_head, head_dim, n_layer);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

int prepare_run_cache(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
                      int32_t n_layer, int32_t kv_type, const char *tag) {
    if (cache.k == nullptr || cache.capacity < n_ctx) {
        // Releasing first keeps the old and the longer cache from being in memory together; the
        // old contents are not needed, since a run starts from an empty cache.
        cache.free();
        if (!kv_init(cache, backend, n_ctx, n_kv_head, head_dim, n_layer, element_type(kv_type))) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
                    "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                    tag, n_ctx, n_kv_head, head_dim, n_layer);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    } else {
        ggml_backend_buffer_clear(cache.buffer, 0);
    }
    cache.used = 0;
    cache.pos = 0;
    return TRANSCRIBE_OK;
}

int prepare_batched_cache(KvCache &cache, int32_t &made_n_seq, int32_t &made_n_ctx, ggml_backend_t backend,
                          int32_t n_ctx, int32_t n_kv_head, int32_t head_dim, int32_t n_layer, int32_t n_seq,
                          int32_t kv_type, const char *tag) {
    // Unlike a single-sequence run, a longer cache is not reused: the offset of a slot depends on
    // n_ctx and that of a layer also on n_seq, so both must match.
    if (cache.k != nullptr && made_n_seq == n_seq && made_n_ctx == n_ctx) {
        ggml_backend_buffer_clear(cache.buffer, 0);
        return TRANSCRIBE_OK;
    }
    cache.free();
    // Forgetting the old shape before allocating means that a failure leaves no record that a
    // later call could take for a match.
    made_n_seq = made_n_ctx = 0;
    if (!kv_init_batched(cache, backend, n_ctx, n_kv_head, head_dim, n_layer, n_seq, element_type(kv_type))) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
                "transcribe_session_params.n_ctx or the batch size.",
                tag, n_ctx, n_seq);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    made_n_seq = n_seq;
    made_n_ctx = n_ctx;
    return TRANSCRIBE_OK;
}

} // namespace transcribe::causal_lm
