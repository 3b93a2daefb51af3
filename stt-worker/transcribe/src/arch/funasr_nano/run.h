// The funasr_nano runs: one utterance through the front end, the encoder and adaptor, the chat prompt
// and a greedy decode; and a batch decoded together over one batched cache.
#pragma once

#include "transcribe.h"

namespace transcribe::funasr_nano {

int run(transcribe_session *session, const float *samples, int n_samples, const transcribe_run_params *params);

int run_batch(transcribe_session *session, const float *const *samples, const int *n_samples, int n,
              const transcribe_run_params *params);

// The batch as single runs one after the other.
int run_batch_serial(transcribe_session *session, const float *const *samples, const int *n_samples, int n,
                     const transcribe_run_params *params);

} // namespace transcribe::funasr_nano
