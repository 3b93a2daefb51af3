/*
 * Prepares models whose decoding of a clip stops at a known token. The recipe is written once so
 * that the reference can decode with its weights and no end token, one of the tokens found becomes
 * the end id, and the model is written again with that id. This relies on both writes giving the
 * same weights.
 */
#include "run_model.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "family_model.h"
#include "reference.h"

namespace tolva::test::moonshine_streaming {

reference::RotaryGreedy free_decoding(const ModelRecipe &recipe, const std::vector<float> &clip, const TempDir &dir) {
    std::map<std::string, TensorValues> values;
    EXPECT_TRUE(write_model(dir.file("probe.gguf"), recipe, &values));
    const RefShape shape{recipe.dims};
    const std::vector<float> padded = [&] {
        std::vector<float> x = clip;
        const size_t L = static_cast<size_t>(recipe.dims.frame_len);
        // Rounds up to whole frames with zeros: at 20 samples a frame, 1501 become 1520.
        x.resize((x.size() + L - 1) / L * L, 0.0f);
        return x;
    }();
    const Seq enc = reference_encoder(values, shape, padded).at("enc.final");
    // An end id of -1 matches no token, so decoding goes on to the limit of 8.
    return reference_greedy(values, shape, reference_adapter(values, shape, enc), 8, -1);
}

RunModel run_model(const TempDir &dir, int n_tokens, size_t clip_len, uint32_t seed, ModelRecipe recipe) {
    RunModel r;
    r.clip = noisy_sine(clip_len, seed);
    r.recipe = std::move(recipe);
    r.recipe.dims.extra_pieces = 10;
    const reference::RotaryGreedy free = free_decoding(r.recipe, r.clip, dir);
    // A near tie could make the engine's floats choose another token than the reference.
    EXPECT_GT(free.min_margin, 1e-2);
    const int last = static_cast<int>(free.tokens.size()) - 1;
    int k = n_tokens;
    // The end id must not occur earlier: for 5, 7, 5 the third token would already stop the
    // decoding at the first.
    while (k < last && std::find(free.tokens.begin(), free.tokens.begin() + k, free.tokens[static_cast<size_t>(k)]) !=
                        free.tokens.begin() + k) {
        ++k;
    }
    k = std::min(k, last);
    EXPECT_EQ(std::find(free.tokens.begin(), free.tokens.begin() + k, free.tokens[static_cast<size_t>(k)]),
              free.tokens.begin() + k)
        << "no new token ends the decoding";
    const auto end = static_cast<uint32_t>(free.tokens[static_cast<size_t>(k)]);
    EXPECT_NE(end, static_cast<uint32_t>(kStartId));
    r.recipe.overrides["stt.moonshine_streaming.eos_token_id"] = end;
    r.tokens.assign(free.tokens.begin(), free.tokens.begin() + k);
    r.path = dir.file("run.gguf");
    EXPECT_TRUE(write_model(r.path, r.recipe, nullptr));
    return r;
}

} // namespace tolva::test::moonshine_streaming
