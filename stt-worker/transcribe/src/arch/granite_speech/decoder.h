// The Granite language-model graphs: prefill and step for one sequence, and their batched forms. The
// blocks are the shared causal-LM blocks with the family's attention scale and residual multiplier;
// the embedding multiplier and the logits scaling wrap them.
#pragma once

#include <cstdint>

#include "arch/granite_speech/model.h"
#include "blocks/causal_lm_cache.h"
#include "ggml.h"

namespace transcribe::granite {

struct PrefillBuild {
    ggml_tensor *input_ids = nullptr;      // "dec.input_ids" I32 {T_prompt}
    ggml_tensor *audio_features = nullptr; // "dec.audio_features" F32 {dec_hidden, n_audio}
    ggml_tensor *positions = nullptr;      // "dec.positions" I32 {T_prompt}
    ggml_tensor *attn_mask = nullptr;      // "dec.attn_mask" F16 {T_prompt, T_prompt}
    ggml_tensor *logits = nullptr;         // "dec.logits_raw" {dec_vocab_size}: the last position
    ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *block_first = nullptr, *block_middle = nullptr,
                *block_last = nullptr, *out_before_head = nullptr, *logits_raw = nullptr;
    ggml_cgraph *graph = nullptr;
    int32_t T_prompt = 0, n_audio = 0, prefix_len = 0, suffix_len = 0;
};

struct StepBuild {
    ggml_tensor *input_id = nullptr; // "step.input_id" I32 {1}
    ggml_tensor *position = nullptr; // "step.position" I32 {1}
    ggml_tensor *kv_idx = nullptr;   // "step.kv_idx" I64 {1}
    ggml_tensor *mask = nullptr;     // "step.mask" F16 {max_n_kv, 1}
    ggml_tensor *argmax = nullptr;   // "step.argmax" I32 {1}
    ggml_tensor *logits = nullptr;   // "step.logits" {dec_vocab_size}
    ggml_cgraph *graph = nullptr;
    int32_t max_n_kv = 0;
};

struct PrefillBuildBatched {
    ggml_tensor *input_ids = nullptr; // I32 {T, B}
    ggml_tensor *audio_rows = nullptr; // F32 {dec_hidden, T B}: audio embeddings at audio positions, else 0
    ggml_tensor *keep = nullptr;      // F32 {1, T B}: 0 at audio positions, else 1
    ggml_tensor *positions = nullptr; // I32 {T B}: 0 .. T - 1 for every sequence
    ggml_tensor *mask = nullptr;      // F16 {T, T}, causal, shared
    ggml_tensor *kv_idx = nullptr;    // I64 {T, B}: rows within each sequence's region
    ggml_tensor *last_idx = nullptr;  // I32 {1, B}: each sequence's last prompt position
    ggml_tensor *logits = nullptr;    // {dec_vocab_size, B}
    ggml_tensor *argmax = nullptr;    // I32 {B}
    ggml_cgraph *graph = nullptr;
    int32_t T = 0, n_audio = 0, batch = 0;
};

struct StepBuildBatched {
    ggml_tensor *input_ids = nullptr; // I32 {B}
    ggml_tensor *positions = nullptr; // I32 {B}
    ggml_tensor *kv_idx = nullptr;    // I64 {1, B}
    ggml_tensor *mask = nullptr;      // F16 {max_n_kv, 1, 1, B}
    ggml_tensor *logits = nullptr;    // {dec_vocab_size, B}
    ggml_tensor *argmax = nullptr;    // I32 {B}
    ggml_cgraph *graph = nullptr;
    int32_t max_n_kv = 0, batch = 0;
};

PrefillBuild build_prefill_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                                 const causal_lm::KvCache &cache, int32_t T_prompt, int32_t n_audio,
                                 int32_t prefix_len, int32_t suffix_len, bool flash);

StepBuild build_step_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                           const causal_lm::KvCache &cache, int32_t max_n_kv, bool flash);

PrefillBuildBatched build_prefill_graph_batched(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                                                const causal_lm::KvCache &cache, int32_t T, int32_t n_audio,
                                                int32_t batch, bool flash);

StepBuildBatched build_step_graph_batched(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                                          const causal_lm::KvCache &cache, int32_t max_n_kv, int32_t batch,
                                          bool flash);

} // namespace transcribe::granite
