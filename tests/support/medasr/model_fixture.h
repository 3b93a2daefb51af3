// A tiny random-weight medasr model written at test time, with the effective (rounded or
// dequantised) values of every tensor kept for the reference.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "family_model.h"
#include "model_recipe.h"
#include "transcribe.h"

namespace tolva::test::medasr {

// The model's sizes; `Dims{}` is the small test model. Every matrix width is a multiple of 32 so
// that the matrices can be stored as Q8_0.
struct Dims {
    int layers = 2, hidden = 32, heads = 4, intermediate = 64, conv_kernel = 4;
    int sub_kernel = 3, sub_channels = 32, num_mels = 32, n_fft = 64, win_length = 48, hop_length = 160;
    // Residual weights of the stream and of the branch.
    float conv_w0 = 0.75f, conv_w1 = 1.25f, ff_w0 = 1.0f, ff_w1 = 0.5f;
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
};

// "<blank>" (the blank, id 0), "<s>", "</s>", "<unk>" (ids 1 to 3, never emitted), then word pieces.
const std::vector<std::string> &pieces();
inline constexpr int32_t kBlankId = 0;

// Writes the model; false on failure. `values` (may be null) receives every tensor's values.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

using tolva::test::ModelPtr;
using tolva::test::SessionPtr;

// Loads through the family's own hooks: the header, then the weights unless `header_only`.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);

// A session of `model`; none when it cannot be made.
SessionPtr new_session(transcribe_model *model, int threads = 1);

} // namespace tolva::test::medasr
