// In-process voice-activity detection: a model file that serves the voice-activity role, its
// sessions, and frame scoring. C++ only; the C interface has no voice-activity entry.
#pragma once

#include <cstdint>

#include "transcribe.h"

struct transcribe_vad_session;

namespace transcribe::vad {

// Loads a model file and keeps it only when it serves the voice-activity role. 0; the loader's status;
// 20 when the model serves no voice-activity role (nothing is handed out). Free it with
// transcribe_model_free.
int load_model(const char *path, const transcribe_model_load_params *params, transcribe_model **out);

// Samples per scored frame (16 kHz mono), or 0 when the model serves no voice-activity role.
int frame_samples(const transcribe_model *model);

// A session on the model, reset and ready to score. n_threads < 1 picks a default. 0; 1 for a bad
// argument or a metadata-only model; 20 when the model serves no voice-activity role; 7.
// The model must outlive the session. A session scores on one thread at a time; sessions of one model
// may score at once on different threads.
int session_new(transcribe_model *model, int32_t n_threads, transcribe_vad_session **out);
void session_free(transcribe_vad_session *session);

// Polled before each block of frames; a true answer stops the score with 13.
void set_abort_callback(transcribe_vad_session *session, transcribe_abort_callback callback, void *user_data);

// Back to the start: zero context and state, as after session_new.
void reset(transcribe_vad_session *session);

// Scores n frames of frame_samples samples each and writes one speech probability per frame; state
// carries over from call to call. 0; 1 bad argument or a non-finite sample; 7 out of memory; 8 backend
// failure; 13 aborted. After 13 the frames scored before the stop have their probabilities written
// and the rest of `probs` is untouched; the stream stands after the last scored frame, so scoring on
// from the first frame without a probability gives what one call would have given. Every other
// failure ends the stream: the session is back at its start, as after reset.
int score(transcribe_vad_session *session, const float *pcm, int64_t n, float *probs);

} // namespace transcribe::vad
