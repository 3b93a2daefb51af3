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

PrefillGraph build_prefill_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                 causal_lm::KvCache &cache, int T_prompt, bool flash, bool last_only);
PrefillChunkGraph build_prefill_chunk_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                            causal_lm::KvCache &cache, int len, int n_kv, bool flash,
                                            bool want_logits);
StepGraph build_step_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, causal_lm::KvCache &cache,
                           int n_kv, bool flash);

} // namespace transcribe::moss
