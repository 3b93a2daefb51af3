// The single-utterance Granite run: front end, encoder, projector, prompt and greedy decoding.
#pragma once

#include "arch/granite/model.h"
#include "transcribe.h"

namespace transcribe::granite {

int run(transcribe_session *session, const float *samples, int n_samples, const transcribe_run_params *params);

} // namespace transcribe::granite
