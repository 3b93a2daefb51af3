// A double-precision reference of the whisper network, written from the model description on the
// shared reference pieces: the encoder stage by stage and the decoder's raw logits.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "whisper_encoder_reference.h"
#include "model_fixture.h"

namespace tolva::test::whisper {

using Weights = std::map<std::string, TensorValues>;

// Encoder stages of band-major features (mels rows of `frames` values): "enc.conv1.out",
// "enc.conv2.out", "enc.embed.out", "enc.block.<b>.out" and "enc.final", each [d, T, 1].
std::map<std::string, reference::Seq> reference_encoder(const Weights &w, const Dims &dims,
                                                        const std::vector<float> &mel, int64_t frames);

// Raw logits [V, n] of the tokens at positions 0 .. n - 1 over the encoder output [D, T].
reference::Seq reference_logits(const Weights &w, const Dims &dims, const reference::Seq &enc,
                                const std::vector<int32_t> &tokens);

// Greedy decoding of one window written straight from the rules: the suppress lists (the begin list
// on the first choice), then with timestamps the no-timestamps ban, the pairing rules, the first
// timestamp limit and the timestamp-mass rule, and the first maximum. Stops at eot, at `n_ctx`
// positions or after 256 steps; returns the kept tokens.
struct GreedyRules {
    std::vector<int32_t> suppress, begin_suppress;
    bool want_ts = false;
    int32_t eot = 0, no_timestamps = 0, max_initial = 50;
    int64_t vocab = 0;
    int64_t n_ctx = 0;
};
std::vector<int32_t> reference_greedy(const Weights &w, const Dims &dims, const reference::Seq &enc,
                                      const std::vector<int32_t> &prompt, const GreedyRules &rules);

} // namespace tolva::test::whisper
