// The canary run and batch run on the shared encoder-decoder run: the run's languages, task and
// punctuation choose the prompt in the model's format, a "canary2" prompt may end with the caller's
// transcript prefix, and special tokens leave the text unless the caller keeps them.
#pragma once

#include "arch/canary/model.h"

namespace transcribe::canary {

int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params);
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params);
// Every utterance through `run` with the same parameters.
int run_batch_serial(transcribe_session *session, const float *const *samples, const int *counts, int n,
                     const transcribe_run_params *params);

} // namespace transcribe::canary
