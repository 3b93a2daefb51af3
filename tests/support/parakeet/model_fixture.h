// A tiny random-weight parakeet model written at test time: the three heads, the three attention
// styles, and the bias, layer-norm convolution, prompt, voice-activity and speaker-kernel variants,
// with the effective (rounded or dequantised) values of every tensor kept for the references.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "family_model.h"
#include "ggml.h"
#include "model_recipe.h"
#include "sortformer/model_fixture.h"
#include "transcribe.h"

namespace transcribe::parakeet {
struct ParakeetModel;
}

namespace tolva::test::parakeet {

// The model's sizes and variants; `Dims{}` is the small TDT test model with regular attention.
struct Dims {
    int layers = 2, d = 16, heads = 2, d_ff = 32, kernel = 3, channels = 2, mels = 128;
    std::string head = "tdt";      // "tdt", "rnnt" or "ctc"
    std::string style = "regular"; // "regular", "chunked_limited" or "chunked_limited_with_rc"
    int pred_hidden = 8, pred_layers = 1, joint_hidden = 8;
    std::vector<int32_t> durations = {0, 1, 2, 3, 4};
    bool use_bias = true;
    bool layer_norm_conv = false;  // conv_norm_type "layer_norm": no running statistics
    bool flat_pointwise = false;   // pointwise convolutions stored as two-dimensional matrices
    int prompts = 0;               // > 0: a language prompt of this width
    bool vad = false;              // a voice-activity head
    std::vector<int32_t> spk_layers; // speaker kernels at these layers
    bool bg_spk = false;
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
};

// "<unk>", "▁", "▁the", "▁cat", "s", "▁sat", ".", "<en-US>", "<EN-us>", "<eng-Latn>", "<|en|>" (a
// control piece); the blank is the id after the last piece.
const std::vector<std::string> &pieces();
int32_t piece_id(const std::string &piece);
int32_t blank_id();

// With a prompt: locales en-US, en-GB, de-DE with the indices 0, 0, 1, auto id 1, and model
// languages en-US and de-DE.
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);

// Loads through the family's own hooks: the header, then the weights unless `header_only`.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);

// Writes the recipe into a temporary folder and loads it.
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, std::map<std::string, TensorValues> *values = nullptr,
                bool header_only = false);

SessionPtr new_session(transcribe_model *model, int threads = 1);

// Stretches of tones at changing pitch and near silence, so that encoder frames differ: stretches of
// `stretch` samples, the pitch stepping by `step` through `pitches` values, every `quiet_every`-th
// stretch near silence.
struct ToneClip {
    size_t stretch;
    uint32_t step, pitches, quiet_every;
};
std::vector<float> tone_clip(size_t n, uint32_t seed, const ToneClip &shape);
inline std::vector<float> speechlike(size_t n, uint32_t seed) { return tone_clip(n, seed, {3000, 5, 7, 4}); }
inline std::vector<float> varied_clip(size_t n, uint32_t seed) { return tone_clip(n, seed, {4000, 7, 5, 3}); }

// Streaming models whose RNN-T head (or another `head`) emits several different tokens, with no
// feature normalisation (a stream sees only part of the audio at a time). Cache-aware: causal
// convolution context, a first chunk of one mel frame and a menu of right contexts. Buffered: menus of
// left, chunk and right contexts.
ModelRecipe cache_aware_recipe(const char *head = "rnnt");
ModelRecipe buffered_recipe(const char *head = "rnnt");

// The recipe with a speaker diarizer embedded under its prefix (none given: the default
// "sortformer."); earlier `extra` edits still run.
ModelRecipe with_diarizer(ModelRecipe recipe, sortformer::ModelRecipe diarizer = {});

// A recipe written and loaded, with the values every tensor holds in the file.
struct LoadedRecipe {
    ModelRecipe recipe;
    std::map<std::string, TensorValues> values;
    ModelPtr model;

    explicit LoadedRecipe(const ModelRecipe &r);
    transcribe::parakeet::ParakeetModel &m() const;
};

} // namespace tolva::test::parakeet
