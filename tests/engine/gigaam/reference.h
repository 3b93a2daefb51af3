// Double-precision references of the gigaam pieces, written from the model's description: the
// conformer encoder (rotary positions on the normed input for queries and keys) and a frame-by-frame
// RNN-T greedy decoder without look-ahead whose predictor stacks every LSTM layer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arch/gigaam/model.h"
#include "conformer_reference.h"
#include "model_fixture.h"

namespace tolva::test::gigaam {

// Encoder frames [d, Te] (frame-major) of one mel matrix (mels x T, mel-major). `stages`, when given,
// receives the subsampling output and then every block's output.
reference::Seq encoder_reference(const std::map<std::string, TensorValues> &w, const Dims &d,
                                 const std::vector<float> &mel, int64_t T,
                                 std::vector<reference::Seq> *stages = nullptr);

// The multi-rate encoder: frames [d, Te] of one mel matrix (mels x T, mel-major), with the language
// row `slot` of the embedding when the model has one. `stages`, when given, receives the front end's
// output and then every stage's output ([d e, Tp / e] for a stage of factor e).
reference::Seq zapformer_reference(const std::map<std::string, TensorValues> &w, const Dims &d, bool swish,
                                   const std::vector<float> &mel, int64_t T, int32_t slot,
                                   std::vector<reference::Seq> *stages = nullptr);

// Greedy RNN-T decoding frame by frame: at most max_symbols per frame.
void rnnt_reference(const transcribe::gigaam::HostDecoderWeights &w, const transcribe::gigaam::GigaamHParams &hp,
                    const std::vector<float> &enc, int32_t T, int32_t max_symbols, std::vector<int32_t> &ids,
                    std::vector<int32_t> &frames);

} // namespace tolva::test::gigaam
