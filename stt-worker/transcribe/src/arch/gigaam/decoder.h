// Greedy decoding of the gigaam heads on the host, over encoder frames (frame-major, d_model floats
// each): CTC collapse, and an RNN-T decoder that evaluates the joint for several frames at once while
// the prediction network's state does not change.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/model.h"

namespace transcribe::gigaam {

// What an RNN-T decode did, for callers that watch its work (tests, benchmarks).
struct RnntTrace {
    int64_t lstm_steps = 0;                // prediction-network steps (each runs every layer)
    std::vector<int32_t> lookahead_widths; // frames per joint product of the look-ahead
};

// 0, or 1 for bad input or a head whose host copies do not have their shapes.
int decode_ctc_greedy(const HostDecoderWeights &w, const GigaamHParams &hp, const float *enc, int32_t T,
                      std::vector<int32_t> &ids, std::vector<int32_t> &frames);

// One LSTM cell step; Wx and Wh are 4H rows of H, gates i, f, g, o in that order. `gates` holds 4H.
void lstm_step(const float *x, const float *h, const float *c, const float *wx, const float *wh, const float *bias,
               int32_t H, float *h_out, float *c_out, float *gates);

// 0, or 1 for bad input or a head whose host copies do not have their shapes. The predictor runs
// every bound LSTM layer in order, each layer's output feeding the next.
int decode_rnnt_greedy(const HostDecoderWeights &w, const GigaamHParams &hp, const float *enc, int32_t T,
                       int32_t max_symbols, std::vector<int32_t> &ids, std::vector<int32_t> &frames,
                       RnntTrace *trace = nullptr);

} // namespace transcribe::gigaam
