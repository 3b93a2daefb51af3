// A tiny random-weight sensevoice model written at test time (a small Kaldi filterbank stacked to low
// frame rate, a few SANM blocks, a piece vocabulary whose language, emotion and event tags are control
// tokens, plus one tag left untyped), with the values a reader of the file gets back for the reference.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "family_model.h"
#include "model_recipe.h"
#include "transcribe.h"

namespace tolva::test::sensevoice {

// The model's sizes; `Dims{}` is the small test model (widths of whole Q8_0 blocks).
struct Dims {
    int n_blocks = 3, tp_blocks = 1, d_model = 32, n_heads = 4, d_ff = 64, kernel = 5;
    int num_mels = 16, lfr_m = 4, lfr_n = 3;
    int win_length = 400, hop_length = 160;
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
};

// "<unk>" (the blank, 0), "<s>", "</s>", the tags, then word pieces.
const std::vector<std::string> &pieces();
int32_t piece_id(const std::string &piece);
// Prefix-table rows of the special keys.
inline constexpr uint32_t kLangAuto = 0, kLangZh = 3, kLangEn = 4, kLangYue = 7, kLangJa = 11, kLangKo = 12,
                          kLangNospeech = 13, kWithItn = 14, kWoItn = 15;

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

using tolva::test::ModelPtr;
using tolva::test::SessionPtr;

int load_model(const std::string &path, ModelPtr &out, bool header_only = false);
SessionPtr new_session(transcribe_model *model, int threads = 1);

} // namespace tolva::test::sensevoice
