// A double-precision zuzu written from the model's description, one frame at a time: a textbook DFT
// front end, the two-frame mixer, Mamba-2 layers (causal convolution, selective scan, gated group RMS
// norm), sliding-window attention with per-head norms, rotation and the optional own-value removal,
// the two heads and the speech carry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model_recipe.h"
#include "zuzu_fixture.h"

namespace tolva::test::zuzu {

using Weights = std::map<std::string, TensorValues>;

// The DFT of n real values by its definition: re, im of bins 0 .. n - 1.
void textbook_dft(const std::vector<double> &x, std::vector<double> &re, std::vector<double> &im);

struct FrameOut {
    std::vector<double> features; // mel values then the log energy
    double speech_logit = 0.0, lookahead_logit = 0.0;
    std::vector<double> turn_logits;
};

class Reference {
public:
    Reference(const Weights &w, const Dims &d);
    // Advances by one frame of frame_samples samples.
    FrameOut step(const float *samples);

private:
    struct Attn {
        std::vector<std::vector<double>> keys, values; // per position since reset, k * a values each
    };
    std::vector<double> attention(const std::string &prefix, const std::vector<double> &x, const AttnDims &a, Attn &cache);
    std::vector<double> mlp(const std::string &prefix, const std::vector<double> &x, int64_t hidden);
    std::vector<double> mamba(const std::string &prefix, const std::vector<double> &x, size_t layer);
    std::vector<double> linear(const std::string &name, const std::vector<double> &x) const;
    std::vector<double> norm(const std::string &name, const std::vector<double> &x) const;

    const Weights &w_;
    Dims d_;
    int64_t position_ = 0;
    std::vector<double> context_, prev_features_;
    double prev_speech_ = 0.0;
    std::vector<std::vector<double>> conv_state_; // per layer: (K - 1) rows of Cd
    std::vector<std::vector<double>> ssm_state_;  // per layer: H * P * N
    std::vector<Attn> attn_;                      // trunk attention layers, then VAD, then turn
};

} // namespace tolva::test::zuzu
