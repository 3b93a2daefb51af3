// The canary_qwen runs: one utterance (front end, encoder, prompt, prefill, greedy steps) and a batch
// of utterances decoded together.
#pragma once

#include <cstdint>

#include "arch/canary_qwen/model.h"
#include "transcribe.h"

namespace transcribe::canary_qwen {

int run(transcribe_session *session, const float *samples, int count, const transcribe_run_params *params);
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params);

// The tokens the decoder may write after a prompt of T_prompt positions holding T_audio audio vectors:
// twelve per second of audio, at least 256, within the context n_ctx (never negative).
int32_t generation_budget(const CanaryQwenHParams &hp, int64_t T_audio, int32_t n_ctx, int64_t T_prompt);

// The cache length for `need` positions: the first of 1024, 2048, 4096, ... that holds them, at most `cap`.
int32_t cache_length(int64_t need, int32_t cap);

// The session's context: its limit when it has one, at most the model's positions.
int32_t context_of(const CanaryQwenSession &s, const CanaryQwenHParams &hp);

} // namespace transcribe::canary_qwen
