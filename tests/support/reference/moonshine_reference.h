// A double-precision reference of the decoder both moonshine families share, written from its
// description: token embeddings, pre-norm layers of rotary causal self-attention (the first part of
// each head rotated in adjacent pairs), cross-attention to the encoder and the gated feed-forward, a
// final norm and the output head; and greedy decoding with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "model_recipe.h"

namespace tolva::test::reference {

using Weights = std::map<std::string, TensorValues>;

struct RotaryDecoder {
    int layers = 0, heads = 0;
    int64_t d = 0, ffn = 0;
    float rotary_factor = 0.9f;
    double theta = 10000.0;
    std::string head = "dec.token_embd.weight"; // the output head's tensor
};

// Rotates, per head of s.C / heads values, the first trunc(head size * factor) rounded down to even
// values in adjacent pairs (2i, 2i + 1) by position t times theta^(-2i / n_rot).
Rotate partial_rotary(int64_t heads, float factor, double theta);

// Raw logits [V, n] of tokens at positions 0 .. n - 1 over the encoder output [d, T].
Seq rotary_decoder_logits(const Weights &w, const RotaryDecoder &dec, const Seq &enc,
                          const std::vector<int32_t> &tokens);

struct RotaryGreedy {
    std::vector<int32_t> tokens;
    bool ended = false;
    double min_margin = 1e300; // smallest gap between the best and the runner-up logit
};
// Greedy decoding from `start`: at most `limit` tokens (positions), stopping at `eos` (not kept).
RotaryGreedy rotary_greedy(const Weights &w, const RotaryDecoder &dec, const Seq &enc, int32_t start, int32_t eos,
                           int limit);

} // namespace tolva::test::reference
