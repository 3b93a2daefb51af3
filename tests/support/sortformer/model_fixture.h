// A tiny random-weight sortformer diarizer written at test time (every key and tensor of the file),
// optionally carried inside a host file under a tensor-name prefix, with the effective values of
// every tensor kept for the double-precision reference of the step graph.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "family_model.h"
#include "model_recipe.h"

namespace transcribe::sortformer {
struct SortformerModel;
}

namespace tolva::test::sortformer {

struct Dims {
    int layers = 2, d = 16, heads = 2, d_ff = 32, kernel = 3, channels = 2, mels = 128;
    int tf_layers = 2, tf_d = 16, tf_heads = 2, tf_ff = 32, speakers = 4;
    // Stream defaults of the header, in encoder frames.
    int chunk_len = 6, spkcache_len = 20, fifo_len = 4, update_period = 4;
};

struct ModelRecipe : RecipeEdits {
    Dims dims;
    std::string prefix; // tensor-name prefix (a host file); empty for a standalone model
};

KvList default_keys(const ModelRecipe &recipe);
bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);
// The diarizer carried in a host file being written: its own keys ("stt.sortformer.*"; the host's
// front-end keys serve both) and its tensors under the recipe's prefix.
void add_embedded(GgufFixture &g, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values);
// Loads through the family's own hooks.
int load_model(const std::string &path, ModelPtr &out, bool header_only = false);
int load_recipe(const ModelRecipe &recipe, ModelPtr &out, std::map<std::string, TensorValues> *values = nullptr,
                bool header_only = false);

struct LoadedRecipe {
    ModelRecipe recipe;
    std::map<std::string, TensorValues> values;
    ModelPtr model;

    explicit LoadedRecipe(const ModelRecipe &r);
    transcribe::sortformer::SortformerModel &m() const;
};

// Reference stages of one step over encoder frames x [d, T] (already subsampled, before the input
// scaling): "enc.out" after the conformer blocks, "proj.out", "tf.out", "logits" and "probs" [S, T].
std::map<std::string, reference::Seq> reference_step(const std::map<std::string, TensorValues> &w, const Dims &dims,
                                                     const reference::Seq &x, const std::string &prefix = "");
// The projection, transformer and head over encoder frames [d, T]: "proj.out", "tf.out", "logits"
// and "probs".
std::map<std::string, reference::Seq> reference_head(const std::map<std::string, TensorValues> &w, const Dims &dims,
                                                     const reference::Seq &enc, const std::string &prefix = "");
// The subsampling front over band-major features (`mels` rows of `frames` values): [d, T].
reference::Seq reference_front(const std::map<std::string, TensorValues> &w, const Dims &dims,
                               const std::vector<float> &mel, int64_t frames);

} // namespace tolva::test::sortformer
