// A tiny random-weight canary_qwen model written at test time, with the effective (rounded or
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

namespace tolva::test::canary_qwen {

// The model's sizes. The 128 mel bands and the factor 8 are fixed by the family; `Dims{}` is the
// small test model, `Dims::q8()` one whose matrices all have a first extent of 32 (Q8_0 blocks).
struct Dims {
    int enc_layers = 2, d = 16, enc_heads = 2, d_ff = 32, kernel = 3, channels = 4;
    int dec_layers = 2, hidden = 16, intermediate = 32, heads = 2, kv_heads = 1, head_dim = 8;
    int max_positions = 2048;
    static Dims q8() {
        Dims d;
        d.d = 32, d.d_ff = 64, d.hidden = 32, d.intermediate = 64, d.head_dim = 16, d.channels = 2;
        return d;
    }
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
    // Ordinary pieces after the merges; a test may drop one the family needs.
    std::vector<std::string> words;
    // Special pieces (control) after the words.
    std::vector<std::string> specials;
    // Convolution-module weights stored as F16 and the linear weights as BF16.
    bool half_weights = false;
    ModelRecipe();
};

ByteBpeVocab vocab_of(const ModelRecipe &recipe);

// Writes the model; false on failure. `values` (may be null) receives every tensor's values.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

using tolva::test::ModelPtr;
using tolva::test::SessionPtr;

// Loads through the family's own hooks: the header, then the weights unless `header_only`.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);

// A session of `model`; none when it cannot be made.
SessionPtr new_session(transcribe_model *model, int threads = 1, int32_t n_ctx = 0, int32_t kv_type = 1);

} // namespace tolva::test::canary_qwen
