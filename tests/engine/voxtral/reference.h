// A double-precision reference of the voxtral family on the shared reference pieces: the projector,
// the audio embeddings of a clip (padded to whole windows like the family) and the decoder with its
// own output head.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arch/voxtral/model.h"
#include "arch/voxtral/prompt.h"
#include "causal_lm_reference.h"
#include "lm_greedy.h"
#include "model_fixture.h"
#include "whisper_encoder_reference.h"

namespace tolva::test::voxtral {

using Values = std::map<std::string, TensorValues>;

// Tokens of `factor` consecutive frames laid end to end, through GELU(linear_1) and linear_2.
reference::Seq reference_projector(const Values &values, const reference::Seq &frames, int factor);

// The audio embeddings of `pcm` (token after token, hidden values each): the clip padded to whole
// windows, the model's own front end, the reference encoder and projector of each window.
std::vector<double> reference_embeddings(const Values &values, const transcribe::voxtral::VoxtralModel &m,
                                         const Dims &dims, const std::vector<float> &pcm);

// The decoder with the model's separate output head.
reference::DecoderReference reference_decoder(const Values &values, const Dims &dims,
                                              const transcribe::voxtral::VoxtralHParams &hp);

// The last hidden state after the prompt, with the audio rows in place of the placeholders.
reference::Vec feed_prompt(reference::DecoderReference &dec, const transcribe::voxtral::Prompt &prompt,
                           const std::vector<double> &audio, int hidden);

} // namespace tolva::test::voxtral
