// The language model of the test model in double precision: one unmasked pass over the audio rows and
// the embedded text ids, with the family's four multipliers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "causal_lm_reference.h"
#include "model_fixture.h"

namespace tolva::test::granite_speech_nar {

using Weights = std::map<std::string, TensorValues>;
using reference::Vec;

// The logits of the text positions, one row of the vocabulary per id, divided by the logits scaling
// when it is positive and not 1. `audio` holds n_audio rows of dec_hidden values.
std::vector<Vec> reference_text_logits(const Weights &w, const Dims &d, const std::vector<float> &audio,
                                       const std::vector<int32_t> &text_ids);

} // namespace tolva::test::granite_speech_nar
