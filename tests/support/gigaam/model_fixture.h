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

struct Dims {
    bool rnnt = true;
    int layers = 2, d = 16, heads = 2, d_ff = 32, conv_kernel = 3, subs_kernel = 3;
    int mels = 16, n_fft = 64, win = 48, hop = 16;
    int pred_hidden = 8, pred_layers = 1, joint = 12;
};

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
