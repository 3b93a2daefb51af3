// The granite_speech5_ctc encoder in double precision, written from the model's description, over the
// fixture's effective weight values: every stage by its dump name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "model_fixture.h"

namespace tolva::test::granite5_ctc {

using Weights = std::map<std::string, TensorValues>;
using reference::Seq;

// features: stacked frames [input_dim, T, 1], frame-major. Stages: "enc.input_linear.out",
// "enc.block.%d.post_ff1" ... "enc.block.%d.out", "enc.ctc.mid_logits", "enc.ctc.mid_injection",
// "enc.ctc_logits".
std::map<std::string, Seq> reference_encoder(const Weights &w, const Dims &d, const std::vector<float> &features);

// Greedy CTC ids of the reference logits (argmax per frame, repeats and the blank dropped).
std::vector<int32_t> greedy_ids(const Seq &logits, int32_t blank);

} // namespace tolva::test::granite5_ctc
