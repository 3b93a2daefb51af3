// A tiny random-weight gigaam model written at test time (a conformer encoder, a CTC or an RNN-T
// head, the front end's window and filterbank, a small piece vocabulary whose last piece is the
// blank), with the effective (rounded or dequantised) values of every tensor kept for the reference.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "family_model.h"
#include "model_recipe.h"
#include "transcribe.h"

namespace tolva::test::gigaam {

// One stage of the multi-rate encoder.
struct ZapStage {
    int layers, dim, heads, qdim, vdim, ff_mult, conv_kernel, downsampling;
};

struct Dims {
    bool rnnt = true;
    int layers = 2, d = 16, heads = 2, d_ff = 32, conv_kernel = 3, subs_kernel = 3;
    int mels = 16, n_fft = 64, win = 48, hop = 16;
    int pred_hidden = 8, pred_layers = 1, joint = 12;
    // The multi-rate encoder (d is its full-rate width; `layers` is then the stages' sum): three stages
    // at factors 1, 2, 2, the last without a convolution module.
    bool zapformer = false;
    std::vector<int32_t> frontend_channels = {2, 3, 4};
    std::vector<ZapStage> stages = {{1, 8, 2, 4, 4, 2, 3, 1}, {2, 8, 2, 4, 2, 2, 3, 2}, {1, 4, 1, 4, 4, 2, 0, 2}};
    // Language conditioning (RNN-T only): codes, embedding width, global FiLM layer indices, fusion width.
    std::vector<std::string> languages;
    int lang_dim = 4, fusion = 6;
    std::vector<int32_t> film_layers = {1, 3};
};

// The multi-rate fixture's scales: stage s takes its input times 1 - s / 4, and weighs the output of
// its layer j - 1 (j = 0: its input) by 1/2 + j / 8. The output norm has scale 0.2 and epsilon 0.1.
inline float zap_input_scale(size_t stage) { return 1.0f - 0.25f * static_cast<float>(stage); }
inline float zap_residual_scale(int j) { return 0.5f + 0.125f * static_cast<float>(j); }

// A zapformer recipe with the default stages, optionally conditioned on these languages.
inline Dims zapformer_dims(std::vector<std::string> languages = {}) {
    Dims d;
    d.zapformer = true;
    d.languages = std::move(languages);
    return d;
}

struct ModelRecipe : RecipeEdits {
    Dims dims;
};

// Word pieces, then "<blk>": the classes of either head.
const std::vector<std::string> &pieces();
inline int32_t n_classes() { return static_cast<int32_t>(pieces().size()); }

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

using tolva::test::ModelPtr;
using tolva::test::SessionPtr;

int load_model(const std::string &path, ModelPtr &out, bool header_only = false);
SessionPtr new_session(transcribe_model *model, int threads = 1);

} // namespace tolva::test::gigaam
