// The voxtral decoder graphs: the prefill over the whole prompt with the audio embeddings spliced in
// place of the placeholder rows, and the one-token step over the cache; both end in the model's own
// output head.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral/model.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/causal_lm_graphs.h"
#include "ggml.h"

namespace transcribe::voxtral {

struct VoxtralPrefillGraph {
    ggml_tensor *input_ids = nullptr; // "dec.input_ids" I32 [T]
    ggml_tensor *enc_out = nullptr;   // "dec.enc_out" F32 [hidden, N]
    ggml_tensor *positions = nullptr; // "dec.positions" I32 [T]
    ggml_tensor *mask = nullptr;      // "dec.attn_mask" F16 [T, T]
    ggml_tensor *logits = nullptr;    // "dec.logits_raw" [V]
    ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *block_first = nullptr, *block_mid = nullptr,
                *block_last = nullptr, *out_before_head = nullptr;
    ggml_cgraph *graph = nullptr;
    int32_t T = 0, N = 0, prefix = 0, suffix = 0;
};

struct VoxtralStepGraph {
    ggml_tensor *input_id = nullptr; // "step.input_id" I32 [1]
    ggml_tensor *position = nullptr; // "step.position" I32 [1]
    ggml_tensor *kv_idx = nullptr;   // "step.kv_idx" I64 [1]
    ggml_tensor *mask = nullptr;     // "step.mask" F16 [K, 1]
    ggml_tensor *argmax = nullptr;   // "step.argmax" I32
    ggml_tensor *logits = nullptr;   // "step.logits" [V]
    ggml_cgraph *graph = nullptr;
    int32_t K = 0;
};

struct VoxtralChunkGraph {
    ggml_tensor *input_ids = nullptr; // "dec.chunk.input_ids" I32 [C], when the chunk holds prompt tokens
    ggml_tensor *enc_out = nullptr;   // "dec.chunk.enc_out" F32 [hidden, audio rows], when it holds audio
    ggml_tensor *positions = nullptr; // "dec.chunk.positions" I32 [C]
    ggml_tensor *kv_idx = nullptr;    // "dec.chunk.kv_idx" I64 [C]
    ggml_tensor *mask = nullptr;      // "dec.chunk.attn_mask" F16 [K, C]
    ggml_tensor *logits = nullptr;    // "dec.logits_raw" [V], the last chunk only
    ggml_cgraph *graph = nullptr;
    int32_t C = 0, K = 0;
};

// T = prefix + N + suffix rows written to cache rows 0..T-1; an empty record after a logged line.
VoxtralPrefillGraph build_prefill_graph(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                        causal_lm::KvCache &cache, int T, int N, int prefix, int suffix, bool flash,
                                        bool last_only);

// A chunk of C = before + audio + after rows (prompt rows, audio rows, prompt rows) written at the
// rows kv_idx, attending to cache rows 0..K-1.
VoxtralChunkGraph build_prefill_chunk_graph(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                            causal_lm::KvCache &cache, int C, int K, int before, int audio, int after,
                                            bool flash, bool last);

// The prompt `ids` (placeholders at prefix .. prefix + N - 1, their rows taken from the session's
// audio embeddings) into the session's cache in chunks of `chunk`; the last row's logits into `logits`.
int prefill_chunked(VoxtralSession &s, const VoxtralModel &m, const std::vector<int32_t> &ids, int prefix, int N,
                    int chunk, std::vector<float> &logits);

// One token at cache row kv_idx, attending to rows 0..K-1.
VoxtralStepGraph build_step_graph(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                  causal_lm::KvCache &cache, int K, bool flash);

// The batch's graphs over a cache of B sequences, flash attention only. The prefill takes B prompts
// right-padded to T rows (audio rows injected where the row multiplier is 0) and gives each sequence's
// argmax at its last-row index; the step takes one token per sequence and attends to rows 0..K-1 of
// its own slot.
using VoxtralBatchedPrefillGraph = causal_lm::BatchedPrefillGraph;
using VoxtralBatchedStepGraph = causal_lm::BatchedStepGraph;

VoxtralBatchedPrefillGraph build_prefill_graph_batched(ggml_context *ctx, const VoxtralWeights &w,
                                                       const VoxtralHParams &hp, causal_lm::KvCache &cache, int T,
                                                       int N_max, int B, bool flash);
VoxtralBatchedStepGraph build_step_graph_batched(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                                 causal_lm::KvCache &cache, int K, int B, bool flash);

} // namespace transcribe::voxtral
