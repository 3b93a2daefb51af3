/*
 * Allocates and recycles the decoder's key/value store and builds the attention and feed-forward
 * graph pieces that go with it. Both initialisers validate their arguments and then call allocate,
 * which empties the store before filling it; the sizes are recorded only after that succeeds.
 * encdec_kv_cache_reuse compares those sizes to avoid a new allocation between batches.
 * mha_cross_cached reads one layer through views into the store, not copies, so the store must
 * outlive any graph built on it. It relies on the cross half having been filled before the graph
 * runs.
 */
#include "blocks/encdec_cache.h"

#include <cmath>

#include "core/log.h"
#include "core/scratch.h"

namespace transcribe {

// allocate calls this on a fresh store as well, so a null buffer and context must be accepted.
void EncDecKvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    self_k = self_v = cross_k = cross_v = nullptr;
    n_past = 0;
    n_kv = 0;
    // encdec_kv_cache_init never sets n_batch and depends on this reset when a batched store
    // becomes a single one.
    n_batch = 1;
    cross_ready = false;
}

namespace {

// Rounds up to a multiple: 188 with multiple 32 gives 219 / 32 = 6, then 192. A multiple of 0 or
// less leaves n as it is.
int64_t rounded(int64_t n, int32_t multiple) { return multiple > 0 ? (n + multiple - 1) / multiple * multiple : n; }

// Makes the four tensors in one zeroed buffer; false leaves the store empty. `quiet` drops the messages.
bool allocate(EncDecKvCache &cache, ggml_backend_t backend, int64_t self_elems, int64_t cross_elems, ggml_type type,
              const EncDecCacheOptions &options, bool batched, bool quiet) {
    const char *kind = batched ? "kv_cache(batched)" : "kv_cache";
    const char *const *names = batched && options.batched_names != nullptr ? options.batched_names : options.names;
    cache.free();
    ggml_init_params ip{};
    // With no_alloc the context holds only the four tensor headers plus a small reserve; the
    // elements live in the backend buffer.
    ip.mem_size = 4 * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    cache.ctx = ggml_init(ip);
    if (cache.ctx == nullptr) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: ggml_init failed", options.tag, kind);
        return false;
    }
    ggml_tensor **slots[4] = {&cache.self_k, &cache.self_v, &cache.cross_k, &cache.cross_v};
    for (int i = 0; i < 4; ++i) {
        *slots[i] = ggml_new_tensor_1d(cache.ctx, type, i < 2 ? self_elems : cross_elems);
        ggml_set_name(*slots[i], names[i]);
    }
    // A null backend takes the same failure path as an allocation that did not succeed.
    cache.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(cache.ctx, backend) : nullptr;
    if (cache.buffer == nullptr) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: buffer alloc failed", options.tag, kind);
        // Also drops the context and the four tensor pointers, which would otherwise refer to
        // tensors without data.
        cache.free();
        return false;
    }
    ggml_backend_buffer_clear(cache.buffer, 0);
    return true;
}

bool valid_sizes(int n_ctx, int t_enc, int H, int n_layers, int n_batch) {
    return n_ctx >= 1 && t_enc >= 1 && H >= 1 && n_layers >= 1 && n_batch >= 1;
}

} // namespace

bool encdec_kv_cache_init(EncDecKvCache &cache, ggml_backend_t backend, int n_ctx, int t_enc, int H, int n_layers,
                          ggml_type type, const EncDecCacheOptions &options) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", options.tag,
                static_cast<int>(type));
        return false;
    }
    if (!valid_sizes(n_ctx, t_enc, H, n_layers, 1)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache: invalid sizes (n_ctx=%d, t_enc=%d, H=%d, n_layers=%d)",
                options.tag, n_ctx, t_enc, H, n_layers);
        return false;
    }
    const int64_t cross_t = rounded(t_enc, options.cross_round);
    const int64_t layer_width = int64_t{n_layers} * H;
    if (!allocate(cache, backend, layer_width * n_ctx, layer_width * cross_t, type, options, false, false)) {
        return false;
    }
    cache.n_ctx = n_ctx;
    cache.t_enc = t_enc;
    // t_enc keeps the requested count, which encdec_kv_cache_reuse compares, while t_cross holds
    // the real distance between layers in frames.
    cache.t_cross = static_cast<int32_t>(cross_t);
    // Keys and values have equal sizes, hence the factors of 2. For F16, 32 layers, H 1280, n_ctx
    // 448 and 1500 cross frames, self takes 70.0 and cross 234.4, about 304.4 in total.
    const double mb = static_cast<double>(2 * ggml_nbytes(cache.self_k) + 2 * ggml_nbytes(cache.cross_k)) / 1048576.0;
    log_msg(TRANSCRIBE_LOG_INFO,
            "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
            options.tag, mb, ggml_type_name(type), n_ctx, n_layers, cache.t_cross, n_layers);
    return true;
}

bool encdec_kv_cache_init_batched(EncDecKvCache &cache, ggml_backend_t backend, int n_ctx, int t_max, int H,
                                  int n_layers, int n_batch, ggml_type type, const EncDecCacheOptions &options) {
    if (n_batch <= 1) return encdec_kv_cache_init(cache, backend, n_ctx, t_max, H, n_layers, type, options);
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        if (options.batched_logs) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type=%d", options.tag,
                    static_cast<int>(type));
        } else {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", options.tag);
        }
        return false;
    }
    if (!valid_sizes(n_ctx, t_max, H, n_layers, n_batch)) return false;
    // Widening the first factor keeps the products in 64 bits: 32 layers * 1280 * 64 utterances *
    // 1500 frames is 3,932,160,000, beyond a 32-bit int.
    const int64_t slab_width = int64_t{n_layers} * H * n_batch;
    if (!allocate(cache, backend, slab_width * n_ctx, slab_width * t_max, type, options, true, !options.batched_logs)) {
        return false;
    }
    cache.n_ctx = n_ctx;
    cache.t_enc = t_max;
    cache.t_cross = t_max;
    // Must follow allocate, whose call to free sets n_batch back to 1.
    cache.n_batch = n_batch;
    return true;
}

bool encdec_kv_cache_reuse(EncDecKvCache &cache, int n_ctx, int t_enc, int n_batch) {
    // The buffer has to be tested as well, because free leaves n_ctx and t_enc at their old
    // values. Width, layer count and element type are not compared, so the caller must keep them
    // the same.
    if (cache.buffer == nullptr || cache.n_batch != n_batch || cache.t_enc != t_enc || cache.n_ctx != n_ctx) return false;
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_past = cache.n_kv = 0;
    cache.cross_ready = false;
    return true;
}

int32_t cohere_predict_t_enc(int32_t n_frames, int32_t factor) {
    if (n_frames <= 0 || factor <= 0) return 0;
    if (factor == 1) return n_frames;
    // A power of two has a single bit set. The formula rounds up, as repeated halving with
    // rounding up does: 101 frames by 8 give 100 / 8 + 1 = 13, matching 101, 51, 26, 13. A factor
    // of 6 takes the quotient below, 16.
    if ((factor & (factor - 1)) == 0) return (n_frames - 1) / factor + 1;
    return n_frames / factor;
}

bool renew_compute_ctx(SessionCore &session, size_t bytes, ggml_tensor *&cached_encoder_output) {
    if (session.compute_ctx != nullptr) ggml_free(session.compute_ctx);
    session.compute_ctx = nullptr;
    // Cleared before the new context is tried, so a failure leaves no pointer into freed memory.
    cached_encoder_output = nullptr;
    ggml_init_params ip{};
    ip.mem_size = bytes;
    ip.no_alloc = true;
    session.compute_ctx = ggml_init(ip);
    return session.compute_ctx != nullptr;
}

ggml_tensor *encdec_linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_BF16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor *ffn_decoder_swiglu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *fc1_w, ggml_tensor *fc1_b,
                                ggml_tensor *fc2_w, ggml_tensor *fc2_b, int64_t G) {
    ggml_tensor *h = encdec_linear(ctx, fc1_w, fc1_b, x);
    // Only dimension 1 is counted, so x has to be a plain matrix [width, n].
    const int64_t n = h->ne[1];
    ggml_tensor *a = ggml_view_2d(ctx, h, G, n, h->nb[1], 0);
    // The gate half starts G elements into each column, and both views keep the full column stride
    // of h. With G = 4 in F32 the offset is 16 bytes.
    ggml_tensor *g = ggml_view_2d(ctx, h, G, n, h->nb[1], static_cast<size_t>(G) * ggml_element_size(h));
    ggml_tensor *gated = ggml_mul(ctx, ggml_silu(ctx, ggml_cont(ctx, g)), ggml_cont(ctx, a));
    return encdec_linear(ctx, fc2_w, fc2_b, gated);
}

ggml_tensor *encdec_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                              float scale, bool flash) {
    const int64_t hd = q->ne[0], n_q = q->ne[1], heads = q->ne[2], B = q->ne[3];
    ggml_tensor *o;
    if (flash) {
        o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f); // [hd, heads, n_q, B]
        ggml_prec_set_acc(o, GGML_PREC_F32);
    } else {
        ggml_tensor *scores = ggml_mul_mat(ctx, k, q); // [n_kv, n_q, heads, B]
        // The scale is applied to the scores before the mask is added, so mask values are not
        // scaled; an entry of minus infinity removes its key.
        scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        // ggml_mul_mat sums over dimension 0, so the key positions of v must come first to be
        // weighted by the scores.
        ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [n_kv, hd, heads, B]
        o = ggml_mul_mat(ctx, vt, scores);                                  // [hd, n_q, heads, B]
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));               // [hd, heads, n_q, B]
    }
    // Both branches end with hd and heads adjacent, so joining the heads is a plain reshape.
    return ggml_reshape_3d(ctx, o, hd * heads, n_q, B);
}

ggml_tensor *mha_cross_cached(ggml_context *ctx, ggml_tensor *x, const EncDecKvCache &cache, ggml_tensor *q_w,
                              ggml_tensor *q_b, ggml_tensor *out_w, ggml_tensor *out_b, int heads, int H, int layer,
                              int T_enc, bool flash, ggml_tensor *mask) {
    // H must be a multiple of heads, or the reshape below fails. H 1280 with 20 heads gives hd 64
    // and a scale of 1 / 8.
    const int64_t hd = H / heads, n = x->ne[1];
    ggml_tensor *q = encdec_linear(ctx, q_w, q_b, x);
    q = ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, heads, n), 0, 2, 1, 3); // [hd, n, heads]
    if (!flash) q = ggml_cont(ctx, q);
    const size_t es = ggml_element_size(cache.cross_k);
    // T_enc acts as the layer stride, so a rounded store needs its t_cross here. With t_enc 188
    // and t_cross 192, passing 188 would start layer 1 four frames early, inside layer 0's
    // padding.
    const size_t offset = static_cast<size_t>(layer) * static_cast<size_t>(T_enc) * static_cast<size_t>(H) * es;
    // A stored frame holds its heads side by side. Stepping H elements per frame and hd per head
    // yields [hd, T_enc, heads] directly, with no permutation or copy.
    ggml_tensor *k = ggml_view_3d(ctx, cache.cross_k, hd, T_enc, heads, H * es, hd * es, offset);
    ggml_tensor *v = ggml_view_3d(ctx, cache.cross_v, hd, T_enc, heads, H * es, hd * es, offset);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor *o = encdec_attention(ctx, q, k, v, mask, scale, flash);
    o = ggml_reshape_2d(ctx, o, H, n);
    return encdec_linear(ctx, out_w, out_b, o);
}

} // namespace transcribe
