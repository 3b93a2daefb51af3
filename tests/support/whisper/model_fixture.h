// A tiny random-weight whisper model written at test time, with the effective (rounded or dequantised)
// values of every tensor kept for the reference. Its front end is the real one (80 mels of a 400-point
// FFT, a periodic Hann window in the file); the network is small.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_recipe.h"
#include "transcribe.h"

namespace tolva::test::whisper {

// The model's sizes; `Dims{}` is the small test model.
struct Dims {
    int enc_layers = 2, d = 32, heads = 4, ffn = 64, positions = 1500;
    int dec_layers = 2, dec_heads = 4, dec_ffn = 64, dec_positions = 64;
    int mels = 80, n_fft = 400;
    // The full multilingual vocabulary of 51,865 pieces instead of the fixture's few.
    bool full_vocab = false;
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
};

// Ids of the special pieces in the small vocabulary ("<|en|>", "<|de|>" and "<|fr|>" are the
// languages).
struct SpecialIds {
    int32_t eot, sot, first_language, translate, transcribe, prev, no_timestamps, vocab;
};
SpecialIds special_ids(const Dims &dims);

// The vocabulary the recipe writes.
std::vector<std::string> pieces_of(const Dims &dims);

// A decoder that ignores its input: the final norm gives a constant vector that only the rows of
// `eot` and `word` in the head see, so each window reads `word` (when the end of text is barred from
// the first choice), then the end of text, sure enough to pass the fallback tests.
void make_decoder_confident(ModelRecipe &recipe, int32_t word);

// Writes the model; false on failure. `values` (may be null) receives every tensor's values.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

struct ModelDeleter {
    void operator()(transcribe_model *m) const;
};
struct SessionDeleter {
    void operator()(transcribe_session *s) const;
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionDeleter>;

// Loads through the family's own hooks: the header, then the weights unless `header_only`. Answers 0
// or the status of the failing step; `out` holds what was made.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);

// A session of `model`; none when it cannot be made.
// One thread by default: on a busy machine a second one spins at every graph node while it waits.
SessionPtr new_session(transcribe_model *model, int threads = 1, int32_t kv_type = 1);

} // namespace tolva::test::whisper
