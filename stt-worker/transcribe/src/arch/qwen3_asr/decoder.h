// The qwen3_asr decoder graphs: the prefill over the whole prompt with the audio embeddings in place
// of the placeholder rows, and the one-token step over the cache; both end in the tied head.
#pragma once

#include <cstdint>

#include "arch/qwen3_asr/model.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/causal_lm_graphs.h"
#include "ggml.h"

namespace transcribe::qwen3_asr {

// The audio input of the prefill is "dec.enc_out" F32 [enc_output_dim, T_enc]; its logits "dec.logits_raw".
using PrefillGraph = causal_lm::PrefillGraph;
using StepGraph = causal_lm::StepGraph;
using BatchedPrefillGraph = causal_lm::BatchedPrefillGraph;
using BatchedStepGraph = causal_lm::BatchedStepGraph;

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
