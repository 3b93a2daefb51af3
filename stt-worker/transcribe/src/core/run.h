// The model-independent checks of a run, shared by single, batch and streaming runs.
#pragma once

#include "core/session.h"
#include "transcribe.h"

namespace transcribe {

// Range checks, timestamp granularity, language, translation target and pair, prompt validation.
int validate_run_params_common(const transcribe_model *model, const transcribe_run_params &p);
// Logs the advisory warnings for switches the model does not honour; never fails.
void warn_unsupported_advisory(const transcribe_model *model, const transcribe_run_params &p);
// Adjusts the run's private copy of the parameters (vocabulary, prompt, prefix); 0 or the check's status.
int prepare_prompting(const transcribe_model *model, transcribe_run_params &p);

// The single-utterance run without its own scratch release; sets scratch_used once the family is
// about to be called.
int run_one_inner(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params,
                  bool &scratch_used);

} // namespace transcribe
