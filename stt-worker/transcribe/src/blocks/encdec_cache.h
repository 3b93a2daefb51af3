// The key/value store of a transformer decoder attending to an encoder output: a self half written
// one position at a time and a cross half holding every layer's projected encoder keys and values.
// One store serves a single utterance (n_batch 1) or a batch of utterance slabs.
//
// Element layout (F32 or F16), H the decoder width: the self half of layer l, utterance b starts at
// ((l * n_batch + b) * n_ctx) * H and position p of it at + p * H; the cross half of layer l,
// utterance b at ((l * n_batch + b) * t_cross) * H, frame t at + t * H. A single store may round its
// cross capacity t_cross up beyond t_enc; the frames past t_enc stay zero and are masked by readers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/session.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

struct EncDecKvCache {
    ggml_tensor *self_k = nullptr; // one-dimensional, named as the options say
    ggml_tensor *self_v = nullptr;
    ggml_tensor *cross_k = nullptr;
    ggml_tensor *cross_v = nullptr;
    ggml_context *ctx = nullptr;    // the four tensors' metadata
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;  // self positions per utterance
    int32_t n_past = 0; // positions written
    int32_t n_kv = 0;   // positions valid for attention; kept equal to n_past
    int32_t t_enc = 0;  // encoder frames per utterance the cross half was sized for
    int32_t t_cross = 0; // cross frames per layer and utterance allocated (t_enc, or rounded up)
    int32_t n_batch = 1;
    bool cross_ready = false;

    // Releases the buffer and the context; n_ctx, t_enc and t_cross keep their values.
    void free();
};

// What differs between the families that share the store.
struct EncDecCacheOptions {
    const char *tag = "encdec"; // family tag of the log lines
    int32_t cross_round = 0;    // above 0: a single store's cross capacity is rounded up to a multiple of it
    // Names of self k, self v, cross k and cross v.
    const char *names[4] = {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"};
    // The same for a store of several utterances; null: `names`.
    const char *const *batched_names = nullptr;
    // A store of several utterances logs each failure with its "(batched)" tag; otherwise only the type.
    bool batched_logs = false;
};

// A zero-filled store of n_ctx self positions and t_enc cross frames per layer on `backend`. The
// element type must be F32 or F16. False (logged) leaves the store empty.
bool encdec_kv_cache_init(EncDecKvCache &cache, ggml_backend_t backend, int n_ctx, int t_enc, int H, int n_layers,
                          ggml_type type, const EncDecCacheOptions &options);

// The same with n_batch utterance slabs, never rounded; one slab or fewer is the single store.
bool encdec_kv_cache_init_batched(EncDecKvCache &cache, ggml_backend_t backend, int n_ctx, int t_max, int H,
                                  int n_layers, int n_batch, ggml_type type, const EncDecCacheOptions &options);

// Readies a store that already has n_batch slabs of n_ctx self positions and t_enc cross frames for a new
// batch: zeroed, no position written, the cross half not filled. False (and nothing changed) when the
// store has another shape or none.
bool encdec_kv_cache_reuse(EncDecKvCache &cache, int n_ctx, int t_enc, int n_batch);

// Encoder frames of n_frames mel frames after subsampling by `factor`: 0 for either argument below 1;
// for a power of two, the frames left by stride-2 stages; otherwise the integer quotient.
int32_t cohere_predict_t_enc(int32_t n_frames, int32_t factor);

// Replaces the session's compute context with a no-alloc one of `bytes`; the cached encoder output
// living in the old context is cleared. False when the context cannot be made.
bool renew_compute_ctx(SessionCore &session, size_t bytes, ggml_tensor *&cached_encoder_output);

// Cross-attention of x [H, n] over layer `layer`'s cross half of T_enc frames per layer (single-store
// offsets): q = q_w x + q_b, scale 1/sqrt(H/heads), the additive mask [T_enc, n] when given; result
// out_w heads + out_b, [H, n].
ggml_tensor *mha_cross_cached(ggml_context *ctx, ggml_tensor *x, const EncDecKvCache &cache, ggml_tensor *q_w,
                              ggml_tensor *q_b, ggml_tensor *out_w, ggml_tensor *out_b, int heads, int H, int layer,
                              int T_enc, bool flash, ggml_tensor *mask = nullptr);

// The gated feed-forward of a decoder: h = fc1_w x (+ fc1_b), 2 G rows per column; the result is
// fc2_w (SiLU(rows G .. 2G - 1 of h) * rows 0 .. G - 1 of h) (+ fc2_b). Biases may be null.
ggml_tensor *ffn_decoder_swiglu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *fc1_w, ggml_tensor *fc1_b,
                                ggml_tensor *fc2_w, ggml_tensor *fc2_b, int64_t G);

// w x + b (b may be null); products with 16-bit weights accumulate in 32 bits.
ggml_tensor *encdec_linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x);

// Attention of per-head queries q [hd, n_q, heads, B] over keys and values [hd, n_kv, heads, B]:
// fused (F16 mask or none) or plain (soft-max with the mask, which is then F32 or F16). Result
// [hd * heads, n_q, B] with the heads joined.
ggml_tensor *encdec_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                              float scale, bool flash);

} // namespace transcribe
