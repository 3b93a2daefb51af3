// The moss runs: one utterance (encode, prompt with hot words, prefill, greedy steps, transcript) and
// a batch.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moss/model.h"
#include "transcribe.h"

namespace transcribe::moss {

int run(transcribe_session *session, const float *pcm, int n_samples, const transcribe_run_params *params);
int run_batch(transcribe_session *session, const float *const *pcm, const int *n_samples, int n,
              const transcribe_run_params *params);

// The context a run may use: the session's request when it is positive and below the model's.
int32_t effective_context(const MossSession &s, const MossHParams &hp);

// Tokens a run may generate, the prefill's included: twice the audio tokens (at least 128) plus 128,
// at most what the context leaves after the prompt.
int32_t generation_budget(int32_t T_enc, int32_t n_ctx_eff, int32_t T_prompt);

// Positions a step graph attends: the smallest power of two from 1024 not below `need`, at most `cap`.
int32_t step_cache_length(int64_t need, int32_t cap);

// The suffix carrying the run's hot words (the default one without any, or when none fits `budget`)
// and the hot-word tokens kept.
int moss_prompt_suffix(const MossModel &m, const transcribe_run_params *params, int64_t budget,
                       std::vector<int32_t> &suffix, int64_t &fitted);

} // namespace transcribe::moss
