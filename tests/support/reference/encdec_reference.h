// A double-precision reference of the cohere_asr network, written from the model description on the
// shared conformer references: the encoder stage by stage and the decoder's logits.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "model_fixture.h"

namespace tolva::test::cohere_asr {

using Weights = std::map<std::string, TensorValues>;

// Encoder stages of band-major features (128 bands of `frames` values): "enc.pre_encode.out",
// "enc.block.<b>.out" for every block, "enc.final" and "enc_dec_proj.out", each [C, T, 1].
std::map<std::string, reference::Seq> reference_encoder(const Weights &w, const Dims &dims,
                                                        const std::vector<float> &mel, int64_t frames);

// Raw logits [V, n] of the tokens at positions 0 .. n - 1 over the projected encoder output [H, T].
reference::Seq reference_logits(const Weights &w, const Dims &dims, const reference::Seq &enc,
                                const std::vector<int32_t> &tokens);

// Greedy decoding after the prompt: at most max_new tokens, stopping at eos (not kept).
struct Greedy {
    std::vector<int32_t> tokens;
    bool ended = false;
    double min_margin = 1e300; // smallest gap between the best and the runner-up logit
};
Greedy reference_greedy(const Weights &w, const Dims &dims, const reference::Seq &enc,
                        const std::vector<int32_t> &prompt, int32_t eos, int max_new);

} // namespace tolva::test::cohere_asr
