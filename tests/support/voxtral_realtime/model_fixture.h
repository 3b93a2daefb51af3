// A tiny random-weight voxtral_realtime model written at test time, with the effective (rounded or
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

namespace tolva::test::voxtral_realtime {

// The model's sizes; `Dims{}` is the small test model. Every matrix's first extent is a multiple of
// 32 so that the matrices can be stored as Q8_0. One audio token is 8 hops: two mel frames per encoder
// frame and 4 encoder frames per token.
struct Dims {
    int enc_layers = 2, d = 32, enc_heads = 4, enc_head_dim = 8, enc_ffn = 64, mels = 16, enc_window = 6;
    int downsample = 4;
    int dec_layers = 2, hidden = 32, intermediate = 64, heads = 4, kv_heads = 2, head_dim = 8, ada_hidden = 32;
    int dec_window = 64, max_positions = 4096, audio_length_per_tok = 8;
    int n_fft = 128, win_length = 100, hop_length = 160;
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
    ModelRecipe();
};

// The vocabulary the recipe writes: the 256 byte pieces, a few merges, then "<s>", "</s>" and the
// streaming pad, all three control.
ByteBpeVocab vocab_of(const ModelRecipe &recipe);

// Writes the model; false on failure. `values` (may be null) receives every tensor's values.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

using tolva::test::ModelPtr;
using tolva::test::SessionPtr;

int load_model(const std::string &path, ModelPtr &out, bool header_only = false);
SessionPtr new_session(transcribe_model *model, int threads = 1, int32_t kv_type = 1);

} // namespace tolva::test::voxtral_realtime
