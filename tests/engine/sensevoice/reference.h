// A double-precision reference of the sensevoice encoder, written from its description on the shared
// filterbank and SANM references: prefix rows, scaled input with sinusoidal positions, the blocks and
// norms, the CTC head's log-probabilities; and greedy CTC over them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "sanm_reference.h"

namespace tolva::test::sensevoice {

using reference::Seq;
using Weights = std::map<std::string, TensorValues>;

struct Prefix {
    int lid = kLangAuto, textnorm = kWithItn;
};

// The features of the clip and every tapped stage by the graph's tap names.
std::map<std::string, Seq> reference_encoder(const Weights &w, const Dims &dims, const std::vector<float> &clip,
                                             const Prefix &prefix = {});

struct Greedy {
    std::vector<int32_t> ids;  // after collapsing repeats and dropping blanks
    double min_margin = 1e300; // smallest gap between a row's best and runner-up
};
Greedy reference_greedy(const Seq &log_probs);

} // namespace tolva::test::sensevoice
