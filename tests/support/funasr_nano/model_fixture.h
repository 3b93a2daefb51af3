// A tiny random-weight funasr_nano model written at test time, with the effective (rounded or
// dequantised) values of every tensor kept for the reference.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "byte_bpe_vocab.h"
#include "family_model.h"
#include "model_recipe.h"
#include "transcribe.h"

namespace tolva::test::funasr_nano {

// The model's sizes; `Dims{}` is the small test model: eight mel bins stacked three at a time every
// second frame, three main SANM blocks and one tp block with a five-tap memory, one adaptor block and
// a two-layer decoder whose two query heads share one key/value head.
struct Dims {
    int mels = 8, lfr_m = 3, lfr_n = 2;
    int n_blocks = 3, tp_blocks = 1, d_model = 32, enc_heads = 4, d_ff = 64, kernel = 5;
    int adaptor_blocks = 1, pre_ffn = 64, block_ffn = 64, adaptor_heads = 2, adaptor_d_head = 16;
    int dec_layers = 2, hidden = 32, intermediate = 64, heads = 2, kv_heads = 1, head_dim = 16;
    int max_positions = 2048;
    int win_length = 400, hop_length = 160;
    int d_input() const { return mels * lfr_m; }
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
    // Ordinary pieces after the merges; a test may drop one the family needs.
    std::vector<std::string> words;
    // Special pieces (control) after the words.
    std::vector<std::string> specials;
    // Applied to the vocabulary last (a test may rename a byte piece).
    std::function<void(ByteBpeVocab &)> edit_vocab;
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
SessionPtr new_session(transcribe_model *model, int threads = 1, int32_t kv_type = 1, int32_t n_ctx = 0);

} // namespace tolva::test::funasr_nano
