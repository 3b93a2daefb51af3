// The offline run of a parakeet session: one utterance through the front end, the encoder graph and
// the head's host decoder, and the decoded tokens turned into the session's result.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/model.h"
#include "blocks/phrase_boost.h"
#include "transcribe.h"

namespace transcribe::parakeet {

int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params);

// Several utterances: one padded encoder pass decoded utterance by utterance, or single passes when
// an utterance needs one of its own or cannot be featurised. One stored result per utterance.
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params);

// The batched pass over featurised utterances (mel-major, `frames` each) of `samples` samples each.
int run_batch_encode(ParakeetSession &s, const ParakeetModel &m, const std::vector<std::vector<float>> &feats,
                     const std::vector<int> &frames, const std::vector<int> &samples, int32_t n_mels, int32_t max_frames,
                     int64_t mel_us, const transcribe_run_params *params);

// The session's scheduler over the model's backends, made on first use, reset for a new graph.
int session_scheduler(ParakeetSession &s, const ParakeetModel &m, const char *what);

struct MultitalkerPass;

// One complete pass; leaves the result in the session. A multi-speaker run passes one speaker's
// activity in `pass`.
int run_one_shot_inner(ParakeetSession &s, const ParakeetModel &m, const float *samples, int n,
                       const transcribe_run_params *params, const MultitalkerPass *pass = nullptr);

// Decodes host encoder output (T frames of D floats) and builds the result. With tensor dumps on,
// the encoder output is dumped first as `dump_base` (or "dec.enc_out"), suffixed ".b<index>" for a
// batch utterance (`block_index` >= 0).
int decode_and_populate(ParakeetSession &s, const ParakeetModel &m, const transcribe_run_params *params,
                        const float *enc, int T, int D, int block_index = -1, const char *dump_base = nullptr);

int build_result_from_raw_tokens(ParakeetSession &s, const ParakeetModel &m, const transcribe_run_params *params);

// The session's cached boost for the run's vocabulary terms; null for no boost (no terms, a CTC head,
// or a tokenizer that cannot encode).
// The encoder's attention element type for a session's KV-type setting: 1 f32, 2 f16, else automatic.
ggml_type run_attention_type(int32_t request);
// Uploads the one-hot rows of the run's language to b.prompt_in; 10 or 4 (logged under `what`).
int upload_prompt(const EncoderBuild &b, const ParakeetHParams &hp, const transcribe_run_params *params, int batch,
                  const char *what);
// Replaces the session's compute context with an empty one of 4 MiB; false when it cannot be made.
bool fresh_compute_context(ParakeetSession &s);
// Allocates a build on the session's scheduler, made on first use; 8 or 7 (logged under `what`).
int allocate_encoder(ParakeetSession &s, const ParakeetModel &m, const EncoderBuild &b, const char *what);

// The encoder's named stages after a computed pass (tensor dumps on; the graph kept them as outputs).
void dump_encoder_stages(const EncoderBuild &b, bool length_masking);

const PhraseBoost *vocabulary_boost(ParakeetSession &s, const ParakeetModel &m, const transcribe_run_params *params);

} // namespace transcribe::parakeet
