// A tiny random-weight granite_speech_nar model written at test time, with the effective (rounded or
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

namespace tolva::test::granite_speech_nar {

// The model's sizes; `Dims{}` is the small test model: four encoder blocks (so the mid-depth CTC sits
// after the second), attention blocks of 3 frames over a position table of 4, the second and the last
// block fed to the projector, a BPE head with blank 0 over windows of 2 frames, projector windows of 4
// frames giving 2 queries, and a bidirectional language model with 2 query heads over 1 key/value head.
struct Dims {
    int enc_layers = 4, enc_hidden = 16, enc_heads = 2, enc_head_dim = 8, enc_output = 12, ff_mult = 2;
    int kernel = 3, expansion = 2, context = 3, max_pos_emb = 4, mels = 8;
    int bpe_output = 20, bpe_pool = 2, bpe_blank = 0;
    std::vector<int32_t> layer_indices = {2, -1};
    int prj_layers = 2, prj_hidden = 32, mlp_ratio = 2, prj_heads = 2, block = 4, downsample = 2;
    int dec_layers = 2, dec_hidden = 32, dec_intermediate = 64, dec_heads = 2, dec_kv_heads = 1, dec_head_dim = 16;
    int max_pos = 4096;
    float emb_mult = 1.7f, logits_scaling = 2.5f, attn_mult = 0.3f, residual_mult = 0.6f;
    int n_fft = 512, win = 400, hop = 160;
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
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
SessionPtr new_session(transcribe_model *model, int threads = 1);

} // namespace tolva::test::granite_speech_nar
