// A tiny random-weight nemotron3_diar diarizer written at test time (every key and tensor of the
// file), with the effective values of every tensor kept for the double-precision reference of the
// step graph.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "family_model.h"
#include "model_recipe.h"

namespace transcribe::nemotron3_diar {
struct Nemotron3DiarModel;
}

namespace tolva::test::nemotron3_diar {

struct Dims {
    int layers = 2, d = 16, heads = 2, d_ff = 32, mels = 32, sub = 8, up = 2, speakers = 4, head_d = 8;
    // Stream defaults of the file, in encoder frames.
    int chunk_len = 6, right_context = 2, fifo_len = 4, spkcache_len = 8, update_period = 4, sil_frames = 1;
    float head_scale = 3.0f; // spread of the speaker head: large values keep activities far from 0.5
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
};

KvList default_keys(const ModelRecipe &recipe);
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);
// Loads through the family's own hooks.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, std::map<std::string, TensorValues> *values = nullptr,
                bool header_only = false);

struct LoadedRecipe {
    ModelRecipe recipe;
    std::map<std::string, TensorValues> values;
    ModelPtr model;

    explicit LoadedRecipe(const ModelRecipe &r);
    transcribe::nemotron3_diar::Nemotron3DiarModel &m() const;
};

struct StepReference {
    reference::Seq new_embs;    // [D, T]
    reference::Seq frame_probs; // [S, U·N]
    reference::Seq pooled;      // [S, N]
};

// One step over T stacked frames (`stacked`: T rows of mels × sub values) behind P earlier embeddings
// (`prev`: P rows of D values).
StepReference reference_step(const std::map<std::string, TensorValues> &w, const Dims &dims,
                             const std::vector<float> &stacked, int64_t T, const std::vector<float> &prev, int64_t P);

} // namespace tolva::test::nemotron3_diar
