// A double-precision reference of the moonshine_streaming model, written from its description on the
// shared reference pieces: the framed front end (per-frame normalisation, asinh compression, linear
// and SiLU, two causal stride-2 convolutions), encoder layers whose attention sees a window of
// frames, the adapter's position table, and the shared moonshine decoder with its own head. Head
// padding does not appear: it must not change any result.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "model_fixture.h"
#include "moonshine_reference.h"

namespace tolva::test::moonshine_streaming {

using reference::Seq;
using Weights = std::map<std::string, TensorValues>;

struct RefShape {
    Dims dims;
    float rotary_factor = 0.8f;
    double cmvn_eps = 1e-6;
};

// Stages by dump name, each frame-major [C, frames]: "enc.embedder.cmvn.out", "enc.embedder.comp.out"
// ([frame_len, F]), "enc.embedder.linear.out", "enc.embedder.conv1.out", "enc.embedder.conv2.out",
// "enc.block.<l>.out", "enc.final". The sample count is a multiple of frame_len.
std::map<std::string, Seq> reference_encoder(const Weights &w, const RefShape &shape, const std::vector<float> &pcm);

// The adapter over encoder frames at positions first, first + 1, ...: [D, T].
Seq reference_adapter(const Weights &w, const RefShape &shape, const Seq &enc, int first = 0);

// Raw logits [V, n] of tokens at positions 0 .. n - 1 over the adapted frames.
Seq reference_logits(const Weights &w, const RefShape &shape, const Seq &adapted, const std::vector<int32_t> &tokens);

// Greedy decoding from the start token, at most `limit` tokens, stopping at `eos` (not kept).
reference::RotaryGreedy reference_greedy(const Weights &w, const RefShape &shape, const Seq &adapted, int limit,
                                         int32_t eos = kEosId);

} // namespace tolva::test::moonshine_streaming
