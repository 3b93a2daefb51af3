// A double-precision reference of the moonshine model, written from its description on the shared
// reference pieces: the stem (three convolutions, GroupNorm of one group), encoder layers with partial
// rotary embeddings of adjacent pairs, and the decoder with rotary self-attention, cross-attention and
// the gated feed-forward. Head padding does not appear: it must not change any result.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "model_fixture.h"

namespace tolva::test::moonshine {

using reference::Seq;
using Weights = std::map<std::string, TensorValues>;

struct RefShape {
    Dims dims;
    float rotary_factor = 0.9f;
    double theta = 10000.0;
};

// Stages by graph name: "enc.conv1.out", "enc.groupnorm.out", "enc.conv2.out" ([channels, frames]),
// "enc.conv3.out", "enc.block.<l>.out", "enc.final" ([d, frames]).
std::map<std::string, Seq> reference_encoder(const Weights &w, const RefShape &shape, const std::vector<float> &samples);

// Raw logits [V, n] of tokens at positions 0 .. n - 1 over the encoder output.
Seq reference_logits(const Weights &w, const RefShape &shape, const Seq &enc, const std::vector<int32_t> &tokens);

// Greedy decoding from the start token: at most `limit` positions, stopping at the end id (not kept).
struct Greedy {
    std::vector<int32_t> tokens;
    bool ended = false;
    double min_margin = 1e300;
};
Greedy reference_greedy(const Weights &w, const RefShape &shape, const Seq &enc, int limit, int32_t eos = kEosId);

} // namespace tolva::test::moonshine
