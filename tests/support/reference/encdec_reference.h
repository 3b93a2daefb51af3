// A double-precision reference of an attention encoder-decoder recogniser, written from the model
// description on the shared conformer references: the encoder stage by stage, the decoder's logits
// and greedy decoding. Families differ in the decoder's tensor names and head, given by `NetNames`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "model_recipe.h"

namespace tolva::test::reference {

using Weights = std::map<std::string, TensorValues>;

struct NetDims {
    int enc_layers = 0, d = 0, heads = 0, kernel = 0, channels = 0;
    int dec_layers = 0, H = 0, dec_heads = 0;
    Visible enc_visible; // which keys an encoder query sees; empty: all
};

struct NetNames {
    std::string projection;  // "<name>.weight" / ".bias" after the blocks; empty: none
    std::string output;      // encoder stage name of the output
    std::string dec_layer;   // "dec.blocks." ("<prefix><l>.")
    std::string norm_self, norm_cross, norm_ff; // layer norms inside a layer
    std::string attn_out;    // "out" ("self_attn.<attn_out>.weight")
    std::string ff_in, ff_out;
    std::string final_norm;
    std::string head_weight, head_bias;
};

// Encoder stages of band-major features (128 bands of `frames` values): "enc.pre_encode.out",
// "enc.block.<b>.out" for every block, "enc.final" (after the blocks) and the names' output, each
// [C, T, 1].
std::map<std::string, Seq> reference_encoder(const Weights &w, const NetDims &dims, const NetNames &names,
                                             const std::vector<float> &mel, int64_t frames);

// The stages one by one: the subsampling front over band-major features (128 bands of `frames`
// values), the relative-position rows of T frames, and conformer block `b` (batch norm with its
// running statistics).
Seq reference_pre_encode(const Weights &w, const NetDims &dims, const std::vector<float> &mel, int64_t frames);
Seq reference_positions(int64_t T, int64_t d);
Seq reference_conformer_block(const Weights &w, const NetDims &dims, int b, const Seq &x, const Seq &pos);

// Raw logits [V, n] of the tokens at positions 0 .. n - 1 over the encoder output [H, T].
Seq reference_logits(const Weights &w, const NetDims &dims, const NetNames &names, const Seq &enc,
                     const std::vector<int32_t> &tokens);

// Greedy decoding after the prompt: at most max_new tokens, stopping at eos (not kept).
struct Greedy {
    std::vector<int32_t> tokens;
    bool ended = false;
    double min_margin = 1e300; // smallest gap between the best and the runner-up logit
};
Greedy reference_greedy(const Weights &w, const NetDims &dims, const NetNames &names, const Seq &enc,
                        const std::vector<int32_t> &prompt, int32_t eos, int max_new);

} // namespace tolva::test::reference
