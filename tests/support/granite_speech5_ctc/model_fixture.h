// A tiny random-weight granite_speech5_ctc model written at test time, with the effective (rounded or
// dequantised) values of every tensor kept for the reference.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "family_model.h"
#include "model_recipe.h"
#include "transcribe.h"

namespace tolva::test::granite5_ctc {

// The model's sizes; `Dims{}` is the small test model. The output classes are the vocabulary.
struct Dims {
    int layers = 3, hidden = 16, heads = 2, head_dim = 4, intermediate = 24, kernel = 3, expansion = 2;
    int context = 4, max_pos_emb = 4, self_cond = 2, mels = 8;
    std::vector<int32_t> subsample = {1};
    int extra_pieces = 0; // further ordinary pieces after the fixture's own ("<w0>", "<w1>", ...)
    int n_fft = 512, win = 400, hop = 160;
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
};

// "<blank>" (the CTC blank, id 0), "<unk>", then word pieces.
const std::vector<std::string> &base_pieces();
int32_t piece_id(const std::string &piece);
inline constexpr int32_t kBlankId = 0;
int vocab_size(const Dims &dims);

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

using tolva::test::ModelPtr;
using tolva::test::SessionPtr;

// Loads through the family's own hooks: the header, then the weights unless `header_only`.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);

// A session of `model`; none when it cannot be made.
SessionPtr new_session(transcribe_model *model, int threads = 1);

} // namespace tolva::test::granite5_ctc
