// A tiny random-weight qwen3_asr model written at test time, with the effective (rounded or
// dequantised) values of every tensor kept for the reference.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "byte_bpe_vocab.h"
#include "family_model.h"
#include "model_recipe.h"
#include "transcribe.h"

namespace tolva::test::qwen3_asr {

// The model's sizes; `Dims{}` is the small test model. Every matrix's first extent is a multiple of
// 32 so that the matrices can be stored as Q8_0; a chunk of 2 * n_window frames gives 2 positions.
struct Dims {
    int enc_layers = 2, d = 32, enc_heads = 4, enc_ffn = 64, mels = 16, conv_channels = 16, n_window = 8;
    int dec_layers = 2, hidden = 32, intermediate = 64, heads = 4, kv_heads = 2, head_dim = 8;
    int sections[3] = {2, 1, 1};
    int max_positions = 4096;
    int n_fft = 128, win_length = 100, hop_length = 160;
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
    // Ordinary pieces after the merges; a test may drop one the family needs.
    std::vector<std::string> words;
    // Special pieces (control) after the words.
    std::vector<std::string> specials;
    ModelRecipe();
};

// The vocabulary the recipe writes.
ByteBpeVocab vocab_of(const ModelRecipe &recipe);

// Writes the model; false on failure. `values` (may be null) receives every tensor's values.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

using tolva::test::ModelPtr;
using tolva::test::SessionPtr;

// Loads through the family's own hooks: the header, then the weights unless `header_only`.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);

// A session of `model`; none when it cannot be made.
SessionPtr new_session(transcribe_model *model, int threads = 1, int32_t kv_type = 1);

} // namespace tolva::test::qwen3_asr
