// The granite_speech_nar encoder and projector in double precision, written from the model's
// description over the fixture's effective weight values, stage by stage by their dump names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "model_fixture.h"

namespace tolva::test::granite_speech_nar {

using Weights = std::map<std::string, TensorValues>;
using reference::Seq;
using reference::Vec;

// stacked: T frames of 2 x mels values. Stages, each [channels, frames, 1]: "enc.input_linear.out",
// "enc.block.0.post_ff1", ".post_attn", ".post_conv", ".post_ff2", "enc.block.%d.out" for every block
// (before the mid-depth bypass where it follows), "enc.ctc_logits", "enc.mid_blank_probs" [1, T],
// "enc.bpe_window_mass" [1, windows], "enc.bpe_pooled", "enc.bpe_logits" [classes, windows] and
// "enc.cat_out". The heads' stages are absent where the model has no such head.
std::map<std::string, Seq> reference_encoder(const Weights &w, const Dims &d, const std::vector<float> &stacked);

// The first largest value of every frame of s.
std::vector<int32_t> argmax_frames(const Seq &s);

// cat [encoder width x fed layers, T]. Stages "proj.qformer.out" [Hp, queries x windows] and "proj.out".
std::map<std::string, Seq> reference_projector(const Weights &w, const Dims &d, const Seq &cat);

} // namespace tolva::test::granite_speech_nar
