// What every family's model fixture shares: key edits on a default key list (overrides, removed keys),
// removed tensors, value edits, and tensors written in the recipe's weight type with the values a
// reader of the file gets back (rounded or dequantised) kept for the references.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ggml.h"
#include "gguf_fixture.h"

namespace tolva::test {

using KvValue = std::variant<uint32_t, int32_t, float, bool, std::string, std::vector<int32_t>,
                             std::vector<std::string>, std::vector<float>, double>;
using KvList = std::vector<std::pair<std::string, KvValue>>;

// The edits a test makes to a family's default model.
struct RecipeEdits {
    ggml_type matrix_type = GGML_TYPE_F32; // weight type of the matrices (F32, F16 or a quantised type)
    // Key edits: a value replaces (or adds) a key; `removed` keys are left out.
    std::map<std::string, KvValue> overrides;
    std::vector<std::string> removed;
    // Tensor names left out of the file.
    std::vector<std::string> removed_tensors;
    // Tensors stored in another type than their kind's.
    std::map<std::string, ggml_type> tensor_types;
    // Called last, for extra keys or tensors.
    std::function<void(GgufFixture &)> extra;
    // First seed of the tensor values; each tensor takes the next one.
    uint32_t seed = 100;
    // Called with each tensor's values before they are stored.
    std::function<void(const std::string &name, std::vector<float> &values)> edit_values;
};

struct TensorValues {
    std::vector<int64_t> ne;
    std::vector<float> values; // what a reader of the file gets back
};

// The defaults with the recipe's overrides applied (replacing in place, else appended) and its
// removed keys dropped.
KvList edited_keys(KvList defaults, const RecipeEdits &edits);

void put_key(GgufFixture &g, const std::string &key, const KvValue &value);

// Writes seeded tensors in order, honouring the recipe's removed tensors and value edits.
class TensorWriter {
public:
    TensorWriter(GgufFixture &g, const RecipeEdits &edits, std::map<std::string, TensorValues> *values)
        : g_(g), edits_(edits), values_(values), seed_(edits.seed) {}

    // kind: 'm' matrix (the recipe's type), 'c' convolution (F16 when the recipe's type is F16, else
    // F32), 'f' F32. Values are seeded values times `scale` plus `offset`.
    void add(const std::string &name, const std::vector<int64_t> &ne, char kind, float scale = 0.3f,
             float offset = 0.0f);
    // A tensor of exactly these values and type.
    void add_values(const std::string &name, const std::vector<int64_t> &ne, ggml_type type, std::vector<float> v);

    // Put before every stored name (a model carried inside another model's file).
    std::string name_prefix;

private:
    bool removed(const std::string &name) const;
    void store(const std::string &name, const std::vector<int64_t> &ne, ggml_type type, std::vector<float> v);

    GgufFixture &g_;
    const RecipeEdits &edits_;
    std::map<std::string, TensorValues> *values_;
    uint32_t seed_;
};

// The tensors of a conformer encoder with an 8x subsampling front over 128 mel bins, in the order
// the families bind them: "enc.pre_encode.*", then "enc.blocks.%d.*" layer by layer.
struct ConformerEncoderDims {
    int layers = 0, d = 0, heads = 0, d_ff = 0, kernel = 0, channels = 0;
    int freq_bins = 16;          // mel bins left after the front (16 for 128 mels)
    bool biases = true;          // linear and convolution biases
    bool running_stats = true;   // batch-norm running mean and variance
    bool flat_pointwise = false; // pointwise convolutions stored as two-dimensional matrices
};
void add_conformer_encoder(TensorWriter &t, const ConformerEncoderDims &d);

// The tensors of a decoder-only language model with per-head q/k norms, a SwiGLU feed-forward and a
// tied head under "dec.": the token embedding [H, V], `layers` blocks "dec.blocks.<i>." and the
// output norm. A model without q/k norms, or with its own head "dec.output.weight" [H, V], says so.
struct CausalLmDims {
    int layers, hidden, intermediate, heads, kv_heads, head_dim;
    bool qk_norms = true;
    bool output_head = false;
};
void add_causal_lm_decoder(TensorWriter &t, const CausalLmDims &d, int64_t vocab);

} // namespace tolva::test
