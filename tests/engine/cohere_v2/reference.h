// An independent double-precision implementation of the cohere_v2 encoder with its two heads and of the
// decoder, written from the model's description, for checking the ggml graphs stage by stage and the
// greedy transcript end to end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model_fixture.h"

namespace tolva::test::cohere_v2 {

// A matrix of `rows` values per column, column-major: m[col * rows + row] (ggml's [rows, cols]).
struct Mat {
    int rows = 0, cols = 0;
    std::vector<double> v;
    double &at(int r, int c) { return v[static_cast<size_t>(c) * rows + r]; }
    double at(int r, int c) const { return v[static_cast<size_t>(c) * rows + r]; }
};

struct ReferenceConfig {
    int T0 = 0, V0 = 0;
    float ffn_scale = 0.5f, rms_eps = 1e-5f, bn_eps = 1e-5f, rope_theta = 10000.0f, gn_eps = 1e-5f;
    int ctc_layer = 0, boundary_layer = 1;
    std::vector<int> dilations{1, 2};
    bool mlp_bias = true;
};

// Every stage by its dump name (without prefix), as [features, frames] matrices.
std::map<std::string, Mat> reference_encoder(const std::map<std::string, TensorValues> &w, const Mat &mel,
                                             const ReferenceConfig &cfg);

// Valid encoder frames for V0 valid mel frames.
int reference_valid_length(int V0);

// Teacher-forced decoder logits [V, tokens] over the memory `enc` ([decoder d_model, Tc]).
Mat reference_decoder(const std::map<std::string, TensorValues> &w, const Mat &enc,
                      const std::vector<int32_t> &tokens);

struct ReferenceGreedy {
    std::vector<int32_t> generated; // without the prompt and end-of-text
    bool ended = false;             // end-of-text came before the cap
    double min_margin = 0.0;        // smallest gap between the best and the second-best logit
};

// Greedy decoding with the engine's stop rule: prompt plus generated tokens never exceed n_ctx.
ReferenceGreedy reference_greedy(const std::map<std::string, TensorValues> &w, const Mat &enc,
                                 const std::vector<int32_t> &prompt, int32_t eos, int n_ctx);

// The decoder memory of a mel piece (V0 valid frames out of mel.rows): the first Tv columns of the
// encoder's projection to the decoder width.
Mat reference_memory(const std::map<std::string, TensorValues> &w, const Mat &mel, int V0);

} // namespace tolva::test::cohere_v2
