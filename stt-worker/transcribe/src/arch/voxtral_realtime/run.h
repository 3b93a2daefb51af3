// The voxtral_realtime whole-clip run: the padded clip's spectrogram, the encoder, the prompt of the
// begin id and pad ids, prefill, then greedy steps or draft verification until the end id or the end
// of the audio; and the batch over several clips.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/model.h"
#include "transcribe.h"

namespace transcribe::voxtral_realtime {

struct StepBuildBatched;

int run(transcribe_session *session, const float *samples, int n_samples, const transcribe_run_params *params);
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params);
int run_batch_serial(transcribe_session *session, const float *const *samples, const int *counts, int n,
                     const transcribe_run_params *params);

// Transcribes one clip of 16 kHz samples with `delay` tokens of output delay; `drafts` (0..8) draft
// tokens are verified per decoder pass, 0 meaning plain one-token steps. On 0, `text` holds the
// transcript and the session its raw text and timings.
int forward_buffer(Session &s, const Model &m, const float *samples, int64_t n_samples, int32_t delay, bool dump,
                   int32_t drafts, std::string &text);

// The draft count of a run's parameters: 1 without them or from a record too short to hold the field;
// 0 stays off; anything else is clamped to 1..8.
int32_t draft_count(const transcribe_run_params *params);

// The non-control tokens decoded, surrounding white space trimmed.
std::string detok_generated(const Model &m, const std::vector<int32_t> &ids);

// Samples per audio token: audio_length_per_tok hops.
inline int64_t samples_per_token(const HParams &hp) { return int64_t{hp.audio_length_per_tok} * hp.hop_length; }

// The session's scheduler over the model's backends, made on first use; 8 when it cannot be.
int ensure_scheduler(Session &s, const Model &m);

// The smallest power of two from `from` up that exceeds `need`.
int64_t pow2_above(int64_t need, int64_t from);

// The decoder cache a clip of `need` = N + K positions runs on: the current one while it is longer,
// else the smallest power of two from 2048 that is.
int64_t decoder_cache_size(int32_t current, int64_t need);

// The decode loop of the batch: one token per unfinished clip per pass until every clip has met its
// end id or its last audio token.
int run_batch_step_loop(Session &s, const StepBuildBatched &g, int n_batch, int max_n_kv, int32_t eos_id,
                        int32_t hidden, const std::vector<std::vector<float>> &embd,
                        const std::vector<int32_t> &n_tokens, const std::vector<uint8_t> &ok,
                        std::vector<int32_t> &current, std::vector<int32_t> &positions,
                        std::vector<std::vector<int32_t>> &generated);

} // namespace transcribe::voxtral_realtime
