// The qwen3_asr decoder graphs: the prefill over the whole prompt with the audio embeddings in place
// of the placeholder rows, and the one-token step over the cache; both end in the tied head.
#pragma once

#include <cstdint>

#include "arch/qwen3_asr/model.h"
#include "blocks/causal_lm_cache.h"
#include "ggml.h"

namespace transcribe::qwen3_asr {

struct PrefillGraph {
    ggml_tensor *input_ids = nullptr; // "dec.input_ids" I32 [T]
    ggml_tensor *enc_out = nullptr;   // "dec.enc_out" F32 [enc_output_dim, T_enc]
    ggml_tensor *positions = nullptr; // "dec.positions" I32 [T]
    ggml_tensor *mask = nullptr;      // "dec.attn_mask" F16 [T, T]
    ggml_tensor *logits = nullptr;    // "dec.logits_raw" [V]
    ggml_cgraph *graph = nullptr;
    ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *block_first = nullptr, *block_last = nullptr,
                *out_before_head = nullptr;
    int32_t T_prompt = 0, T_enc = 0, prefix_len = 0, suffix_len = 0;
};

struct StepGraph {
    ggml_tensor *input_id = nullptr; // "step.input_id" I32 [1]
    ggml_tensor *position = nullptr; // "step.position" I32 [1]
    ggml_tensor *kv_idx = nullptr;   // "step.kv_idx" I64 [1]
    ggml_tensor *mask = nullptr;     // "step.mask" F16 [n_kv, 1]
    ggml_tensor *logits = nullptr;   // "step.logits" [V]
    ggml_tensor *argmax = nullptr;   // "step.argmax" I32 [1]
    ggml_cgraph *graph = nullptr;
    int32_t n_kv = 0;
};

struct BatchedPrefillGraph {
    ggml_tensor *input_ids = nullptr;   // "prefill.input_ids" I32 [T_max x n]
    ggml_tensor *audio_dense = nullptr; // "prefill.audio_dense" F32 [H, T_max x n]
    ggml_tensor *keep_mask = nullptr;   // "prefill.keep_mask" F32 [1, T_max x n]
    ggml_tensor *positions = nullptr;   // "prefill.positions" I32 [T_max x n], 0..T_max-1 per sequence
    ggml_tensor *mask = nullptr;        // "prefill.mask" F16 [T_max, T_max]
    ggml_tensor *kv_idx = nullptr;      // "prefill.kv_idx" I64 [T_max, n]
    ggml_tensor *last_idx = nullptr;    // "prefill.last_idx" I32 [1, n]: each sequence's last prompt row
    ggml_tensor *logits = nullptr;      // "prefill.logits" [V, n]
    ggml_tensor *argmax = nullptr;      // "prefill.argmax" I32 [n]
    ggml_cgraph *graph = nullptr;
    int32_t T_prompt_max = 0, T_enc_max = 0, n_batch = 0;
};

struct BatchedStepGraph {
    ggml_tensor *input_ids = nullptr; // "step.input_ids" I32 [n]
    ggml_tensor *positions = nullptr; // "step.position" I32 [n]
    ggml_tensor *kv_idx = nullptr;    // "step.kv_idx" I64 [1, n]
    ggml_tensor *mask = nullptr;      // "step.mask" F16 [n_kv, 1, 1, n]
    ggml_tensor *logits = nullptr;    // "step.logits" [V, n]
    ggml_tensor *argmax = nullptr;    // "step.argmax" I32 [n]
    ggml_cgraph *graph = nullptr;
    int32_t n_kv = 0, n_batch = 0;
};

BatchedPrefillGraph build_prefill_graph_batched(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                                causal_lm::KvCache &cache, int T_prompt_max, int T_enc_max,
                                                int n_batch, bool use_flash);

BatchedStepGraph build_step_graph_batched(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                          causal_lm::KvCache &cache, int n_kv, int n_batch, bool use_flash);

PrefillGraph build_prefill_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                 causal_lm::KvCache &cache, int T_prompt, int T_enc, int prefix_len, int suffix_len,
                                 bool use_flash, bool last_only, int sequence_slot, int n_sequences);

StepGraph build_step_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                           causal_lm::KvCache &cache, int n_kv, bool use_flash);

} // namespace transcribe::qwen3_asr
