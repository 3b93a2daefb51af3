// A double-precision qwen3_asr audio encoder written from the model's description: the spectrogram
// cut into zero-padded chunks, three stride-2 3x3 convolutions with GELU per chunk, the flattened
// channel-major features projected, a sinusoid table restarting in each chunk, the padding of the last
// chunk cut, pre-norm transformer blocks over all positions, post-norm and the projector.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "model_fixture.h"

namespace tolva::test::qwen3_asr {

using reference::Seq;

struct EncoderStages {
    int chunks = 0, per_chunk = 0, valid = 0;
    Seq subsample; // [d, per_chunk * chunks], chunk after chunk
    Seq pos_add;   // [d, valid]
    std::vector<Seq> blocks;
    Seq ln_post, proj;
};

// mel: n_mels rows of `frames` values (band-major).
EncoderStages reference_encoder(const std::map<std::string, TensorValues> &weights, const Dims &dims,
                                const std::vector<float> &mel, int frames);

} // namespace tolva::test::qwen3_asr
