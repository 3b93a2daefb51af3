// An independent double-precision implementation of the cohere_v2 encoder and its two heads, written
// from the model's description, for checking the ggml graph stage by stage.
#pragma once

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

} // namespace tolva::test::cohere_v2
