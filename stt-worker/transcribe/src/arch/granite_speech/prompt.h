// The Granite prompt: the instruction each task asks for, vocabulary terms fitted into it, the chat
// or plain form around the audio, and the run-parameter combinations the family refuses.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite_speech/model.h"
#include "transcribe.h"

namespace transcribe::granite {

// The ids before and after the audio positions. `budget` is the token room for vocabulary terms;
// `term_tokens` (may be null) receives the tokens the fitted terms use. 0, 1 for a task the model
// cannot serve, or the status of fitting or encoding.
int build_granite_affixes(const GraniteModel &model, const transcribe_run_params *params, int64_t budget,
                          std::vector<int32_t> &prefix, std::vector<int32_t> &suffix, int64_t *term_tokens = nullptr);

// 0, 1 (a transcript prefix outside plain transcription, speaker turns with translation) or 12
// (speaker turns with segment or finer timestamps).
int run_validate(const transcribe_session *session, const transcribe_run_params *params);

} // namespace transcribe::granite
