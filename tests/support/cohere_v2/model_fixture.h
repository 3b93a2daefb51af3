// A tiny random-weight cohere_v2 model written at test time, with the effective (rounded or
// dequantised) values of every tensor kept for the reference implementation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "transcribe.h"
#include "model_recipe.h"
#include "tokenizer_fixture.h"

namespace tolva::test::cohere_v2 {

using tolva::test::KvValue;
using tolva::test::TensorValues;

struct ModelRecipe : RecipeEdits {
    bool mlp_bias = true;
    TokenizerRecipe tokenizer = default_tokenizer(false);
};

// The model's dimensions (fixed).
struct Dims {
    static constexpr int E = 32, He = 16, Ht = 2, Fe = 32, Kc = 3;
    static constexpr int C = 4, k = 3, stride = 2, factor = 4, M = 32;
    static constexpr int D = 32, Dh = 2, Dkv = 1, Dhd = 16, Fd = 32, dec_layers = 1;
    static constexpr int enc_layers = 2, N = 5, B = 4, Kb = 3, Km = 3;
    static constexpr int n_fft = 64, win = 64, hop = 32;
};

// Writes the model; returns false on failure. `values` (may be null) receives every tensor's values.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

struct ModelDeleter {
    void operator()(transcribe_model *m) const;
};
struct SessionDeleter {
    void operator()(transcribe_session *s) const;
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionDeleter>;

// Loads the file at `path` through the family's own readers: the header, then the weights unless
// `header_only`. Answers 0 or the status of the step that failed; `out` holds what was made.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);

// A session of `model` on `threads` threads; none when it cannot be made.
SessionPtr new_session(transcribe_model *model, int threads = 1);

} // namespace tolva::test::cohere_v2
