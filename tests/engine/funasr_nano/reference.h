// A double-precision reference of the funasr_nano audio path, written from its description on the
// shared filterbank, SANM and attention references: stacked features, the scaled input with
// sinusoidal positions, the projection block, the main and tp stacks with their norms, then the
// adaptor's two projections and its pre-norm blocks.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "sanm_reference.h"

namespace tolva::test::funasr_nano {

using reference::Seq;
using Weights = std::map<std::string, TensorValues>;

// The stacked low-frame-rate features of a clip, [d_input, T, 1].
Seq reference_features(const Dims &dims, const std::vector<float> &clip);

// Every kept encoder stage by its graph name, from the features on.
std::map<std::string, Seq> reference_encoder(const Weights &w, const Dims &dims, const Seq &features);

// Every kept adaptor stage by its graph name, from the encoder output on.
std::map<std::string, Seq> reference_adaptor(const Weights &w, const Dims &dims, const Seq &encoder_out);

} // namespace tolva::test::funasr_nano
