// The moss decoder graphs: the prefill over the whole prompt (audio embeddings injected at the
// placeholder rows), the same prefill chunk by chunk for prompts longer than one graph should hold,
// and the one-token step over the cache; all end in the tied head.
#pragma once

#include <cstdint>

#include "arch/moss/model.h"
#include "blocks/causal_lm_cache.h"
#include "ggml.h"

namespace transcribe::moss {

struct PrefillGraph {
    ggml_tensor *input_ids = nullptr;   // "dec.input_ids" I32 [T]
    ggml_tensor *audio_dense = nullptr; // "dec.audio_dense" F32 [H, T]
    ggml_tensor *keep_mask = nullptr;   // "dec.keep_mask" F32 [1, T]
    ggml_tensor *positions = nullptr;   // "dec.positions" I32 [T]
    ggml_tensor *mask = nullptr;        // "dec.attn_mask" F16 [T, T]
    ggml_tensor *logits = nullptr;      // "dec.logits_raw" [V]
    ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *block_first = nullptr, *block_last = nullptr,
                *out_before_head = nullptr;
    ggml_cgraph *graph = nullptr;
};

struct PrefillChunkGraph {
    ggml_tensor *input_ids = nullptr;   // "dec.chunk.input_ids" I32 [len]
    ggml_tensor *audio_dense = nullptr; // "dec.chunk.audio_dense" F32 [H, len]
    ggml_tensor *keep_mask = nullptr;   // "dec.chunk.keep_mask" F32 [1, len]
    ggml_tensor *positions = nullptr;   // "dec.chunk.positions" I32 [len]
    ggml_tensor *kv_idx = nullptr;      // "dec.chunk.kv_idx" I64 [len]
    ggml_tensor *mask = nullptr;        // "dec.chunk.attn_mask" F16 [n_kv, len]
    ggml_tensor *logits = nullptr;      // "dec.logits_raw" [V], with want-logits only
    ggml_cgraph *graph = nullptr;
};

struct StepGraph {
    ggml_tensor *input_id = nullptr; // "step.input_id" I32 [1]
    ggml_tensor *position = nullptr; // "step.position" I32 [1]
    ggml_tensor *kv_idx = nullptr;   // "step.kv_idx" I64 [1]
    ggml_tensor *mask = nullptr;     // "step.mask" F16 [n_kv, 1]
    ggml_tensor *logits = nullptr;   // "step.logits" [V]
    ggml_tensor *argmax = nullptr;   // "step.argmax" I32 [1]
    ggml_cgraph *graph = nullptr;
};

struct BatchedPrefillGraph {
    ggml_tensor *input_ids = nullptr;   // "prefill.input_ids" I32 [P x B]
    ggml_tensor *audio_dense = nullptr; // "prefill.audio_dense" F32 [H, P x B]
    ggml_tensor *keep_mask = nullptr;   // "prefill.keep_mask" F32 [1, P x B]
    ggml_tensor *positions = nullptr;   // "prefill.positions" I32 [P x B], 0..P-1 per sequence (the batched block rotates every row)
    ggml_tensor *mask = nullptr;        // "prefill.mask" F16 [P, P]
    ggml_tensor *kv_idx = nullptr;      // "prefill.kv_idx" I64 [P, B]
    ggml_tensor *last_idx = nullptr;    // "prefill.last_idx" I32 [1, B]
    ggml_tensor *logits = nullptr;      // "prefill.logits" [V, B]
    ggml_tensor *argmax = nullptr;      // "prefill.argmax" I32 [B]
    ggml_cgraph *graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor *input_ids = nullptr; // "step.input_ids" I32 [B]
    ggml_tensor *positions = nullptr; // "step.position" I32 [B]
    ggml_tensor *kv_idx = nullptr;    // "step.kv_idx" I64 [1, B]
    ggml_tensor *mask = nullptr;      // "step.mask" F16 [n_kv, 1, 1, B]
    ggml_tensor *logits = nullptr;    // "step.logits" [V, B]
    ggml_tensor *argmax = nullptr;    // "step.argmax" I32 [B]
    ggml_cgraph *graph = nullptr;
};

// Both need flash attention and a batched cache of B sequences.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                                causal_lm::KvCache &cache, int P, int B, bool flash);
BatchedStepGraph build_step_graph_batched(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                          causal_lm::KvCache &cache, int n_kv, int B, bool flash);

PrefillGraph build_prefill_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                 causal_lm::KvCache &cache, int T_prompt, bool flash, bool last_only);
PrefillChunkGraph build_prefill_chunk_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                            causal_lm::KvCache &cache, int len, int n_kv, bool flash,
                                            bool want_logits);
StepGraph build_step_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, causal_lm::KvCache &cache,
                           int n_kv, bool flash);

} // namespace transcribe::moss
