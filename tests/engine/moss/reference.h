// A double-precision reference of the moss family, written from the model description on the shared
// reference pieces: the adaptor, the audio embeddings of an utterance (chunked like the family) and
// the greedy decode of a prompt with the embeddings at its placeholder rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arch/moss/model.h"
#include "model_fixture.h"
#include "whisper_encoder_reference.h"

namespace tolva::test::moss {

using Weights = std::map<std::string, TensorValues>;

// Merge `merge` frames, SiLU MLP, layer norm with `eps`: [H, frames / merge].
reference::Seq reference_adaptor(const Weights &w, const reference::Seq &frames, int merge, double eps);

// The audio embeddings of `pcm` (token after token, H values each), chunked and padded as the family
// does, with the model's own front end.
std::vector<double> reference_embeddings(const Weights &w, const transcribe::moss::MossModel &m, const Dims &dims,
                                         const std::vector<float> &pcm);

// Greedy tokens after the prompt, up to the end token (kept) or `limit` tokens.
std::vector<int32_t> reference_greedy(const Weights &w, const Dims &dims, const std::vector<int32_t> &prompt,
                                      const std::vector<int64_t> &audio_positions, const std::vector<double> &embd,
                                      int32_t eos, int limit, double rms_eps, double rope_theta);

} // namespace tolva::test::moss
