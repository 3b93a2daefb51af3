// The voxtral_realtime decoder graphs: prefill over a prompt, one step, a verify pass over several
// positions (the draft check), and batched prefill and step. Every position adds its audio embedding
// to its token embedding; layer l's feed-forward norm is column l of the delay-conditioned scales
// when they are given; the head is the token embedding.
#pragma once

#include <cstdint>

#include "arch/voxtral_realtime/model.h"
#include "blocks/causal_lm_cache.h"
#include "ggml.h"

namespace transcribe::voxtral_realtime {

struct PrefillBuild {
    ggml_tensor *input_ids = nullptr; // "dec.input_ids" I32 [T]
    ggml_tensor *audio_in = nullptr;  // "dec.audio_in" F32 [dec_hidden, T]
    ggml_tensor *positions = nullptr; // "dec.positions" I32 [T]
    ggml_tensor *mask = nullptr;      // "dec.attn_mask" F16 [T, T]
    ggml_tensor *logits = nullptr;    // "dec.logits_raw" [V] or "dec.logits_all" [V, T]
    ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *block_first = nullptr, *block_mid = nullptr,
                *block_last = nullptr, *out_before_head = nullptr;
    ggml_cgraph *graph = nullptr;
    int32_t T = 0;
};

struct StepBuild {
    ggml_tensor *input_id = nullptr; // "step.input_id" I32 [1]
    ggml_tensor *audio_in = nullptr; // "step.audio_in" F32 [dec_hidden, 1]
    ggml_tensor *position = nullptr; // "step.position" I32 [1]
    ggml_tensor *kv_idx = nullptr;   // "step.kv_idx" I64 [1]
    ggml_tensor *mask = nullptr;     // "step.mask" F16 [max_n_kv, 1]
    ggml_tensor *logits = nullptr;   // "step.logits" [V]
    ggml_tensor *argmax = nullptr;   // "step.argmax" I32 [1]
    ggml_cgraph *graph = nullptr;
    int32_t max_n_kv = 0;
};

struct VerifyBuild {
    ggml_tensor *input_ids = nullptr; // "verify.input_ids" I32 [T_verify]
    ggml_tensor *audio = nullptr;     // "verify.audio" F32 [dec_hidden, T_verify]
    ggml_tensor *positions = nullptr; // "verify.positions" I32 [T_verify]
    ggml_tensor *kv_idx = nullptr;    // "verify.kv_idx" I64 [T_verify]
    ggml_tensor *mask = nullptr;      // "verify.mask" F16 [max_n_kv, T_verify]
    ggml_tensor *logits = nullptr;    // "verify.logits" [V, T_verify]
    ggml_tensor *argmax = nullptr;    // "verify.argmax" I32 [T_verify]
    ggml_cgraph *graph = nullptr;
    int32_t T_verify = 0, max_n_kv = 0;
};

struct PrefillBuildBatched {
    ggml_tensor *input_ids = nullptr;   // "dec.batched.input_ids" I32 [T_prompt, n_batch]
    ggml_tensor *audio_dense = nullptr; // "dec.batched.audio_dense" F32 [dec_hidden, T_prompt * n_batch]
    ggml_tensor *positions = nullptr;   // "dec.batched.positions" I32 [T_prompt * n_batch]: 0..T_prompt-1 per clip
    ggml_tensor *mask = nullptr;        // "dec.batched.mask" F16 [T_prompt, T_prompt]
    ggml_tensor *kv_idx = nullptr;      // "dec.batched.kv_idx" I64 [T_prompt, n_batch]
    ggml_tensor *last_idx = nullptr;    // "dec.batched.last_idx" I32 [1, n_batch]
    ggml_tensor *logits = nullptr;      // [V, n_batch]
    ggml_tensor *argmax = nullptr;      // "dec.batched.argmax" I32 [n_batch]
    ggml_cgraph *graph = nullptr;
    int32_t T_prompt = 0, n_batch = 0;
};

struct StepBuildBatched {
    ggml_tensor *input_ids = nullptr; // "step.batched.input_ids" I32 [n_batch]
    ggml_tensor *audio_in = nullptr;  // "step.batched.audio_in" F32 [dec_hidden, n_batch]
    ggml_tensor *positions = nullptr; // "step.batched.position" I32 [n_batch]
    ggml_tensor *kv_idx = nullptr;    // "step.batched.kv_idx" I64 [1, n_batch]
    ggml_tensor *mask = nullptr;      // "step.batched.mask" F16 [max_n_kv, 1, 1, n_batch]
    ggml_tensor *logits = nullptr;    // [V, n_batch]
    ggml_tensor *argmax = nullptr;    // "step.batched.argmax" I32 [n_batch]
    ggml_cgraph *graph = nullptr;
    int32_t max_n_kv = 0, n_batch = 0;
};

// `ada` (may be null): the session's "ada.scale_all" [dec_hidden, dec_n_layers].
PrefillBuild build_prefill_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                                 const causal_lm::KvCache &cache, ggml_tensor *ada, int T, bool use_flash,
                                 bool all_logits);

StepBuild build_step_graph(ggml_context *ctx, const Weights &w, const HParams &hp, const causal_lm::KvCache &cache,
                           ggml_tensor *ada, int max_n_kv, bool use_flash);

VerifyBuild build_verify_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                               const causal_lm::KvCache &cache, ggml_tensor *ada, int T_verify, int max_n_kv,
                               bool use_flash);

PrefillBuildBatched build_prefill_graph_batched(ggml_context *ctx, const Weights &w, const HParams &hp,
                                                const causal_lm::KvCache &cache, ggml_tensor *ada, int T_prompt,
                                                int n_batch, bool use_flash);

StepBuildBatched build_step_graph_batched(ggml_context *ctx, const Weights &w, const HParams &hp,
                                          const causal_lm::KvCache &cache, ggml_tensor *ada, int max_n_kv,
                                          int n_batch, bool use_flash);

} // namespace transcribe::voxtral_realtime
