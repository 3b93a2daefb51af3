// A double-precision reference of the medasr encoder, written from the model's description and the
// shared reference pieces: stage by stage from frame-major mel features to the CTC logits.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "model_fixture.h"

namespace tolva::test::medasr {

using reference::Seq;

struct ReferenceStages {
    Seq subsampling;                  // "enc.subsampling.out"
    Seq post_ff1, post_attn, post_conv, post_ff2; // block 0
    std::vector<Seq> blocks;          // "enc.block.%d.out"
    Seq out_norm;                     // "enc.out_norm.out"
    Seq logits;                       // "enc.ctc_logits.raw" [vocab, T2]
};

// The encoder over n_frames frame-major mel rows of dims.num_mels values.
ReferenceStages reference_encoder(const std::map<std::string, TensorValues> &w, const Dims &dims,
                                  const std::vector<float> &mel, int n_frames);


} // namespace tolva::test::medasr
