// A random-weight smart_turn model written at test time: the whisper encoder's tensors with a real
// front end (a slaney filterbank and a periodic Hann window in the file) and the pooling head. The
// effective value of every tensor is kept for the reference.
#pragma once

#include <map>
#include <string>

#include "model_recipe.h"

namespace tolva::test::smart_turn {

// `Dims{}` is the small test model: 2 layers of width 16, 8 mels, 20 positions at hop 160, so
// max_audio_samples is 6,400.
struct Dims {
    int layers = 2, d = 16, heads = 2, ffn = 32, mels = 8, positions = 20;
    int n_fft = 400, hop = 160;
    int pool = 8, cls1 = 8, cls2 = 4;
    int max_audio_samples() const { return 2 * positions * hop; }
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
    float threshold = 0.5f;
};

// Writes the model; false on failure. `values` (may be null) receives every tensor's values.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

} // namespace tolva::test::smart_turn
