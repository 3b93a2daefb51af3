// The granite_speech networks in double precision, written from the model's description, over the
// fixture's effective weight values: the encoder and projector stage by stage by their dump names, and
// the decoder through the shared causal-LM reference with the Granite multipliers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "causal_lm_reference.h"
#include "conformer_reference.h"
#include "model_fixture.h"

namespace tolva::test::granite_speech {

using Weights = std::map<std::string, TensorValues>;
using reference::Seq;
using reference::Vec;

// stacked: T frames of 2 x mels values. Stages "enc.input_linear.out", "enc.block.%d.out" for every
// block, "enc.out".
std::map<std::string, Seq> reference_encoder(const Weights &w, const Dims &d, const std::vector<float> &stacked);

// enc_out [prj_encoder_hidden, T]. Stages "proj.qformer.out" [P, Q x windows] and "proj.out".
std::map<std::string, Seq> reference_projector(const Weights &w, const Dims &d, const Seq &enc_out);

// The decoder with its multipliers: feed() takes input rows before the embedding multiplier.
class GraniteDecoderReference {
public:
    GraniteDecoderReference(const Weights &w, const Dims &d);
    // The embedding row of a token, before the multiplier.
    Vec embedding(int32_t id) const;
    // Feeds one input row at the next position; the hidden state before the final norm.
    Vec feed(const Vec &row);
    // Scaled logits of a hidden state.
    Vec logits(const Vec &h) const;

private:
    const Weights &w_;
    Dims d_;
    reference::DecoderReference dec_;
};

} // namespace tolva::test::granite_speech
