// A random-weight zuzu model written at test time: every key the loader reads (the threshold as
// float64), a real triangular mel filterbank and rotation frequencies, and the tensors of the mixer,
// the trunk and both heads. The effective value of every tensor is kept for the reference.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model_recipe.h"

namespace tolva::test::zuzu {

struct AttnDims {
    int heads = 2, kv_heads = 1, head_dim = 8, window = 3;
    bool xsa = false;
    float xsa_alpha = 1.0f;
    float rope_theta = 10000.0f;
};

// `Dims{}` is the small test model: width 16, a trunk of mamba, attention, mamba.
struct Dims {
    int mels = 8, n_fft = 400, hop = 160, frame = 640;
    int hidden = 16, ffn = 32;
    std::vector<std::string> layers = {"mamba", "attention", "mamba"};
    int expand = 2, mamba_head = 8, state = 4, groups = 2, kernel = 4;
    AttnDims trunk{2, 1, 8, 3, false, 1.0f};
    AttnDims vad{2, 1, 8, 4, true, 0.5f};
    AttnDims turn{2, 1, 8, 5, false, 1.0f};
    int vad_hidden = 16, vad_ffn = 24, turn_hidden = 16, turn_ffn = 24;
    std::vector<int32_t> horizons = {0, 5, 10};
    int embed = 4, lookahead = 2;
    float no_speech_logit = -30.0f;
    double threshold = 0.7;

    int step_features() const { return mels * (frame / hop) + 1; }
    int d_inner() const { return expand * hidden; }
    int ssm_heads() const { return d_inner() / mamba_head; }
    int conv_dim() const { return d_inner() + 2 * groups * state; }
};

// The default dimensions scaled to a real model (bench): hidden 512, 9 mamba and 3 attention layers.
Dims full_size_dims();

struct ModelRecipe : RecipeEdits {
    Dims dims;
};

// Writes the model; false on failure. `values` (may be null) receives every tensor's values.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

// The triangular mel filterbank the fixture stores: `mels` rows of n_fft / 2 + 1 values.
std::vector<float> mel_filterbank(int mels, int n_fft);

} // namespace tolva::test::zuzu
