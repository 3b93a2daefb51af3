// A tiny random-weight granite_speech model written at test time, with the effective (rounded or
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

namespace tolva::test::granite_speech {

// The model's sizes; `Dims{}` is the small test model: encoder blocks of 4 frames with a position table
// of 5, the first block's state kept beside the output, Q-Former windows of 6 frames giving 3 queries,
// a decoder with 4 query heads over 2 key/value heads and multipliers away from 1.
struct Dims {
    int enc_layers = 3, enc_hidden = 16, enc_heads = 2, enc_head_dim = 8, enc_output = 12, ff_mult = 2;
    int kernel = 3, expansion = 2, context = 4, max_pos_emb = 5, mels = 8;
    std::vector<int32_t> cat_layers = {1};
    int prj_layers = 2, prj_hidden = 32, prj_intermediate = 64, prj_heads = 2, window = 6, downsample = 2;
    int dec_layers = 2, dec_hidden = 32, dec_intermediate = 64, dec_heads = 4, dec_kv_heads = 2, dec_head_dim = 8;
    int max_pos = 4096;
    bool tied = false;
    float emb_mult = 1.7f, logits_scaling = 2.5f, attn_mult = 0.3f, residual_mult = 0.6f;
    int n_fft = 512, win = 400, hop = 160;

    // Every matrix's first extent a multiple of 32, so that the matrices can be stored as Q8_0.
    static Dims quantisable();
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
    // Special pieces (control) after the words; a test may drop one the family needs.
    std::vector<std::string> specials = {"<|end_of_text|>", "<|pad|>", "<|audio|>", "<|start_of_role|>",
                                         "<|end_of_role|>"};
};

ByteBpeVocab vocab_of(const ModelRecipe &recipe);

// Writes the model; false on failure. `values` (may be null) receives every tensor's values.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

using tolva::test::ModelPtr;
using tolva::test::SessionPtr;

// Loads through the family's own hooks: the header, then the weights unless `header_only`.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);

// Writes the recipe to a scratch file and loads it: the loader's status (-1 when the file could not be
// written). `values` (may be null) receives every tensor's values.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, bool header_only = false,
                std::map<std::string, TensorValues> *values = nullptr);

// A session of `model`; none when it cannot be made.
SessionPtr new_session(transcribe_model *model, int threads = 1, int32_t kv_type = 1);

} // namespace tolva::test::granite_speech
