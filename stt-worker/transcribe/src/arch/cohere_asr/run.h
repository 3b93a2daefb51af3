// The cohere_asr run: features, encoder, the cross keys and values once, the ten-token prompt and
// greedy decoding over the key/value cache; the batch run decodes all utterances together on GPU
// backends and runs them one by one elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/cohere_asr/model.h"

namespace transcribe::cohere {

int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params);
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params);

// The ten prompt ids for a language code ("en" when null or empty); 1 (logged naming the missing
// piece when `log_missing`) when a piece is not in the vocabulary.
int build_prompt(const Tokenizer &vocab, const char *language, bool log_missing, std::vector<int32_t> &ids);

// The decode budget in tokens for T encoder frames: twelve a second of audio, at least 512.
int64_t token_budget(double ms_per_position, int32_t T);

} // namespace transcribe::cohere
