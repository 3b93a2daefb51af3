// The single-utterance Granite run: front end, encoder, projector, prompt and greedy decoding.
#pragma once

#include "arch/granite_speech/model.h"
#include "transcribe.h"

namespace transcribe::granite {

// Encoder and projector over the session's stacked features into its audio embeddings; failures are
// logged under `who`. `timed`: the encode time and the debug dumps are kept.
int encode_utterance(GraniteSession &s, const GraniteModel &m, int32_t T, const char *who, bool timed);

int run(transcribe_session *session, const float *samples, int n_samples, const transcribe_run_params *params);

// Several utterances with the same parameters: decoded together when flash attention allows, else
// one by one. Results per utterance in the session's batch results.
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params);
// Every utterance through run, one by one.
int run_batch_serial(GraniteSession &s, const float *const *samples, const int *counts, int n,
                     const transcribe_run_params *params);

} // namespace transcribe::granite
