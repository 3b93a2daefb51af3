// A tiny random-weight moonshine_streaming model written at test time (framed raw samples, a small
// sliding-window encoder, the adapter's position table, a decoder with its own head, a small piece
// vocabulary), with the effective (rounded or dequantised) values of every tensor kept for the
// reference.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "family_model.h"
#include "model_recipe.h"
#include "transcribe.h"

namespace tolva::test::moonshine_streaming {

// The model's sizes; `Dims{}` is the small test model.
struct Dims {
    int enc_layers = 2, enc_d = 16, enc_heads = 2, enc_head_dim = 8, enc_ffn = 32;
    int frame_len = 20;
    // (left, right) per encoder layer: 2 + 1 frames of left context, 1 + 2 of right context.
    std::vector<int32_t> windows = {3, 2, 2, 3};
    int dec_layers = 2, dec_d = 16, dec_heads = 2, dec_ffn = 16, max_position = 64;
    bool adapter_proj = false; // an adapter projection (needed when the widths differ)
    int extra_pieces = 0;      // further ordinary pieces after the fixture's own ("<w0>", "<w1>", ...)
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
};

// "<unk>" (pad), "<s>" (begin and decoder start), "</s>" (end), then word pieces.
const std::vector<std::string> &base_pieces();
inline constexpr int32_t kPadId = 0, kStartId = 1, kEosId = 2;

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

using tolva::test::ModelPtr;
using tolva::test::SessionPtr;

// Loads through the family's own hooks: the header, then the weights unless `header_only`.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);

// A session of `model`; none when it cannot be made. kv_type 2 asks for an F16 cache.
SessionPtr new_session(transcribe_model *model, int threads = 1, int32_t kv_type = 1);

} // namespace tolva::test::moonshine_streaming
