// A tiny random-weight voxtral model written at test time, with the effective (rounded or dequantised)
// values of every tensor kept for the reference.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "byte_bpe_vocab.h"
#include "family_model.h"
#include "model_recipe.h"
#include "transcribe.h"

namespace transcribe {
struct Arch;
}
namespace transcribe::voxtral {
struct VoxtralModel;
struct VoxtralSession;
}

namespace tolva::test::voxtral {

// The model's sizes; `Dims{}` is the small test model. Every matrix's first extent is a multiple of
// 32 so that the matrices can be stored as Q8_0. A window of `window_samples` gives `window_frames`
// mel frames, half as many encoder frames and a quarter as many audio tokens, so a clip of a few
// thousand samples spans several windows.
struct Dims {
    int enc_layers = 2, d = 32, enc_heads = 4, enc_ffn = 64, mels = 16, max_source_positions = 8;
    int downsample = 2;
    int dec_layers = 2, hidden = 32, intermediate = 64, heads = 4, kv_heads = 2, head_dim = 8;
    int max_positions = 4096;
    int n_fft = 128, win_length = 128, hop_length = 40, window_frames = 16, window_samples = 640;
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
    std::vector<std::string> words;    // ordinary pieces after the merges
    std::vector<std::string> specials; // control pieces after the words
    ModelRecipe();
};

ByteBpeVocab vocab_of(const ModelRecipe &recipe);

// Writes the model; false on failure. `values` (may be null) receives every tensor's values.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

using tolva::test::ModelPtr;
using tolva::test::SessionPtr;

// Loads through the family's own hooks: the header, then the weights unless `header_only`.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);

// A session of `model`; none when it cannot be made.
SessionPtr new_session(transcribe_model *model, int threads = 1, int32_t kv_type = 1, int32_t n_ctx = 0);

// A fixture model written to a scratch file and loaded whole, with one session on one thread whose
// scheduler is made; `values` holds every tensor's values.
struct LoadedSession {
    std::map<std::string, TensorValues> values;
    ModelPtr model;
    SessionPtr session;
    explicit LoadedSession(const ModelRecipe &recipe = ModelRecipe{});
    const transcribe::voxtral::VoxtralModel &m() const;
    transcribe::voxtral::VoxtralSession &s();
};

// The family's hooks.
const transcribe::Arch &family_hooks();

} // namespace tolva::test::voxtral
