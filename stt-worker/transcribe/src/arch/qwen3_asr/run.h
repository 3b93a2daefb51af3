// The qwen3_asr single run: front end, encoder, prompt, prefill and the greedy step loop.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/model.h"
#include "transcribe.h"

namespace transcribe::qwen3_asr {

int run(transcribe_session *session, const float *pcm, int n_samples, const transcribe_run_params *params);
int run_batch(transcribe_session *session, const float *const *pcm, const int *n_samples, int n,
              const transcribe_run_params *params);

// Runs the subsampler over n_chunks packed chunks in groups of up to 512 chunks per graph; `out`
// receives n_chunks x per_chunk_aftercnn x d floats.
int run_subsample(QwenAsrSession &s, const QwenAsrModel &m, const float *packed, int n_chunks, std::vector<float> &out);

// The causal mask of a prompt of T positions, F16: row r open on keys 0..r.
std::vector<ggml_fp16_t> causal_prompt_mask(int T);

} // namespace transcribe::qwen3_asr
