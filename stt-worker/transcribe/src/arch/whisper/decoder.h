// The whisper decoder as ggml graphs: a full pass without a cache, the cross projection into the
// cache, the cached decoder, the reusable one-token step and the batched cross and step graphs. Every
// builder only adds operations to a no-alloc context; a record without a graph is a failure. Masks are
// additive: 0 keeps a position, a large negative value hides it.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/whisper/model.h"

namespace transcribe::whisper {

inline constexpr int kDecoderNodes = 8192;
inline constexpr int kCrossNodes = 4096;
inline constexpr int kCrossBatchedNodes = 8192;
inline constexpr int kStepBatchedNodes = 16384;

struct WhisperDecoderGraph {
    ggml_tensor *token_ids = nullptr;   // "dec.token_ids" I32 [n]
    ggml_tensor *encoder_out = nullptr; // "dec.encoder_out" F32
    ggml_tensor *causal_mask = nullptr; // "dec.causal_mask" F32 [self length, n]
    ggml_tensor *cross_mask = nullptr;  // "dec.cross_mask" F32 [cross capacity, n]
    ggml_tensor *output = nullptr;
    ggml_tensor *token_emb = nullptr; // inspection points
    ggml_tensor *pos_emb = nullptr;
    ggml_tensor *embed_sum = nullptr;
    std::vector<ggml_tensor *> blocks; // "dec.block.%d.out"
    ggml_tensor *before_head = nullptr;
    ggml_tensor *logits_raw = nullptr;
    ggml_tensor *logits = nullptr; // log-probabilities
    ggml_cgraph *graph = nullptr;
};

struct WhisperStepGraph {
    ggml_tensor *token_id = nullptr;   // I32 [B or 1]
    ggml_tensor *pos_id = nullptr;     // I32 [B or 1]
    ggml_tensor *kv_idx = nullptr;     // I64 [1, B or 1]
    ggml_tensor *self_mask = nullptr;  // F16 [max_n_kv, 1(, 1, B)]
    ggml_tensor *cross_mask = nullptr; // F32 [capacity, 1] for one stream, F16 [T, 1, 1, B] for B; or none
    ggml_tensor *logits = nullptr;     // raw [V, B or 1]
    int32_t max_n_kv = 0;
    int32_t n_streams = 0; // B for the batched step, else 0
    ggml_cgraph *graph = nullptr;
};

// The decoder over seq_len tokens from position 0, attending straight to an encoder-output input
// [D, T_enc]; the output is the log-probabilities [V, seq_len].
WhisperDecoderGraph build_decoder_prefill_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                                int seq_len, int T_enc, bool flash);

// Every layer's cross keys and values of the first T_enc columns of `encoder_out` into the cache.
WhisperDecoderGraph build_cross_kv_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                         const WhisperKvCache &cache, ggml_tensor *encoder_out, int T_enc);

// n_tokens new tokens after n_past cached ones, writing their keys and values; self-attention reads
// a length padded to `self_pad` (see kv_pad_self_attn). Output: log-probabilities, or the raw logits
// when `raw_logits`. The positions input "dec.pos_ids" is found by name.
WhisperDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                           const WhisperKvCache &cache, int n_tokens, int n_past, int T_enc,
                                           int self_pad, bool raw_logits, bool flash);

// One token over a fixed self-attention capacity, its keys and values written at "step.kv_idx".
WhisperStepGraph build_step_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                  const WhisperKvCache &cache, int max_n_kv, int T_enc, bool flash);

// B encoder outputs [D, T, B] into a batched cache's cross halves.
WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const WhisperWeights &w,
                                                 const WhisperHParams &hp, const WhisperKvCache &cache, int T, int B);

// One token for each of B streams of a batched cache; fused attention only.
WhisperStepGraph build_step_graph_batched(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                          const WhisperKvCache &cache, int max_n_kv, int T, int B, bool flash);

} // namespace transcribe::whisper
