// A tiny random-weight canary model written at test time, with the effective (rounded or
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

namespace tolva::test::canary {

// The model's sizes; `Dims{}` is the small test model.
struct Dims {
    int enc_layers = 2, d = 16, heads = 2, d_ff = 16, kernel = 3, channels = 2;
    int dec_layers = 2, D = 16, dec_heads = 2, d_ff_dec = 16, max_position = 64;
    bool proj = false;    // writes enc.proj.* and sets encoder_decoder_proj
    int extra_pieces = 0; // further ordinary pieces after the fixture's own ("<w0>", "<w1>", ...)
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
};

// The fixture's vocabulary: "<unk>", "<|endoftext|>" (eos), "▁", the special pieces, the language
// pieces "<|en|>", "<|de|>", "<|fr|>", then the English sub-tokenizer's pieces ("▁c", "▁ca", "▁cat",
// "▁the", "s", ".") and the German one's ("▁h", "▁hu", "▁hun", "▁hund", ".").
const std::vector<std::string> &base_pieces();
int32_t piece_id(const std::string &piece);
inline constexpr int32_t kEosId = 1;
inline constexpr int32_t kEnFirst = 17, kEnSize = 6, kDeFirst = 23, kDeSize = 5;

// Default keys: format "canary2", single_sp off, sub-tokenizers en and de, languages en, de, fr
// with token ids, the one translation pair "en>de". Edit them through the recipe.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

using tolva::test::ModelPtr;
using tolva::test::SessionPtr;

// Loads through the family's own hooks: the header, then the weights unless `header_only`.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);

// A session of `model`; none when it cannot be made.
SessionPtr new_session(transcribe_model *model, int threads = 1, int32_t n_ctx = 0, int32_t kv_type = 1);

} // namespace tolva::test::canary
