// The canary_qwen decoder graphs: the prefill over the chat prompt with the projected audio in place
// of the locator rows, the one-token step, and both for a batch of utterances; all end in the head
// tied to the token embedding.
#pragma once

#include "arch/canary_qwen/model.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/causal_lm_graphs.h"
#include "ggml.h"

namespace transcribe::canary_qwen {

// Audio input "dec.audio_in" F32 [dec_hidden, T_audio] (none when T_audio is 0); logits
// "dec.logits_raw.gen0".
using PrefillBuild = causal_lm::PrefillGraph;
using StepBuild = causal_lm::StepGraph;
using PrefillBuildBatched = causal_lm::BatchedPrefillGraph;
using StepBuildBatched = causal_lm::BatchedStepGraph;

// The decoder's weights and layer settings as the shared graphs take them.
causal_lm::LmWeights decoder_weights(const CanaryQwenWeights &w, const CanaryQwenHParams &hp);

PrefillBuild build_prefill_graph(ggml_context *ctx, const CanaryQwenWeights &w, const CanaryQwenHParams &hp,
                                 causal_lm::KvCache &kv, int T_prompt, int T_audio, int prefix_len, int suffix_len,
                                 bool flash, bool last_only);
StepBuild build_step_graph(ggml_context *ctx, const CanaryQwenWeights &w, const CanaryQwenHParams &hp,
                           causal_lm::KvCache &kv, int max_n_kv, bool flash);
PrefillBuildBatched build_prefill_graph_batched(ggml_context *ctx, const CanaryQwenWeights &w,
                                                const CanaryQwenHParams &hp, causal_lm::KvCache &kv, int T,
                                                int audio_len, int B, bool flash);
StepBuildBatched build_step_graph_batched(ggml_context *ctx, const CanaryQwenWeights &w, const CanaryQwenHParams &hp,
                                          causal_lm::KvCache &kv, int max_n_kv, int B, bool flash);

} // namespace transcribe::canary_qwen
