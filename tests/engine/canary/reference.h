// The shared encoder-decoder reference with canary's names: the optional projection "enc.proj", the
// decoder's "dec.layer.<l>.*" and its own head "dec.head".
#pragma once

#include "encdec_reference.h"
#include "model_fixture.h"

namespace tolva::test::canary {

using Weights = reference::Weights;

inline reference::NetDims net_dims(const Dims &d) {
    return {d.enc_layers, d.d, d.heads, d.kernel, d.channels, d.dec_layers, d.D, d.dec_heads};
}

inline reference::NetNames net_names(const Dims &d) {
    return {d.proj ? "enc.proj" : "", "enc.final", "dec.layer.", "norm1", "norm2", "norm3", "o", "ffn.up",
            "ffn.down", "dec.norm", "dec.head.weight", "dec.head.bias"};
}

} // namespace tolva::test::canary
