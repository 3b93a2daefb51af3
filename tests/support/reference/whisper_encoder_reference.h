// A double-precision reference of the Whisper-style audio encoder that several families share: two
// GELU convolutions (the second of stride 2), learned positions, pre-norm blocks whose key projection
// has no bias, and a final layer norm; with its norm, attention and feed-forward pieces, which the
// families' decoders reuse.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "model_recipe.h"

namespace tolva::test::reference {

using NamedWeights = std::map<std::string, TensorValues>;

// Layer norm of every frame with "<n>.weight" and "<n>.bias".
Seq whisper_norm(const NamedWeights &w, const Seq &s, const std::string &n);
// Attention with the projections "<p>q", "<p>k" (no bias), "<p>v" and "<p>out".
Seq whisper_attend(const NamedWeights &w, const std::string &p, int heads, const Seq &xq, const Seq &xkv, bool causal);
// x + fc2 GELU(fc1 LN(x)) with "<p>norm_ffn", "<p>ffn.fc1" and "<p>ffn.fc2".
Seq whisper_feed_forward(const NamedWeights &w, const std::string &p, const Seq &x);

// Stages of band-major features (mels rows of `frames` values) under the tensor names "enc.conv.0",
// "enc.conv.1", "enc.pos_emb", "enc.blocks.<b>." and "enc.final_norm": "enc.conv1.out",
// "enc.conv2.out", "enc.embed.out", "enc.block.<b>.out" and "enc.final", each [d, frames / 2, 1].
std::map<std::string, Seq> whisper_encoder(const NamedWeights &w, int64_t d, int heads, int layers, int64_t mels,
                                           const std::vector<float> &mel, int64_t frames);

} // namespace tolva::test::reference
