// A tiny random-weight cohere_asr model written at test time, with the effective (rounded or
// dequantised) values of every tensor kept for the reference.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "family_model.h"
#include "model_recipe.h"
#include "transcribe.h"

namespace tolva::test::cohere_asr {

// The model's sizes; `Dims{}` is the small test model.
struct Dims {
    int enc_layers = 4, d = 16, heads = 2, d_ff = 16, kernel = 3, channels = 2;
    int dec_layers = 2, H = 16, dec_heads = 2, inner = 16, max_seq_len = 128;
    int extra_pieces = 0;   // further ordinary pieces after the fixture's own ("<w0>", "<w1>", ...)
    int embedding_rows = 0; // rows of the token embedding and the head bias; 0: one per piece
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
};

// The fixture's vocabulary: "<unk>", "<|endoftext|>" (eos), the ten prompt pieces (with "<|en|>" and
// "<|de|>"), then word pieces.
const std::vector<std::string> &base_pieces();
int32_t piece_id(const std::string &piece);
inline constexpr int32_t kEosId = 1;

// Writes the model; false on failure. `values` (may be null) receives every tensor's values.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

using tolva::test::ModelPtr;
using tolva::test::SessionPtr;

// Loads through the family's own hooks: the header, then the weights unless `header_only`. Answers 0
// or the status of the failing step; `out` holds what was made.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);

// A session of `model`; none when it cannot be made.
SessionPtr new_session(transcribe_model *model, int threads = 1, int32_t n_ctx = 0, int32_t kv_type = 1);

} // namespace tolva::test::cohere_asr
