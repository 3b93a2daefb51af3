/*
 * Supplies the inputs of a worker run: a recipe that reshapes the default fixture model,
 * repeatable audio, and the request that carries it. The recipe changes weights through a hook and
 * keys through overrides, both of which write_model takes up later.
 */
#include "run_model.h"

#include <cmath>

#include "gguf_fixture.h"

namespace tolva::test::cohere_v2 {

ModelRecipe run_model_recipe(uint32_t seed, float eos_scale) {
    ModelRecipe recipe;
    recipe.seed = seed;
    // The scale is captured by value because the hook runs in write_model, after this function has
    // returned.
    recipe.edit_values = [eos_scale](const std::string &name, std::vector<float> &v) {
        // Larger logits: the same argmax with wider margins.
        if (name == "dec.final_norm.weight") {
            // This weight multiplies the state just before the tied head, so all logits grow
            // eightfold: a margin of 0.25 becomes 2.
            for (float &x : v) x *= 8.0f;
        }
        if (name != "dec.embed.token.weight") return;
        // Row 1 is end-of-text, so this scales elements 32 to 63.
        for (int i = 0; i < Dims::D; ++i) v[Dims::D * 1 + static_cast<size_t>(i)] *= eos_scale;
    };
    recipe.overrides["stt.cohere_v2.prompt.transcript_styles"] = std::vector<std::string>{"clean", "verbatim"};
    recipe.overrides["stt.cohere_v2.prompt.transcript_style_token_ids"] = std::vector<int32_t>{6, 7};
    recipe.overrides["stt.cohere_v2.prompt.default_transcript_style"] = std::string("clean");
    recipe.overrides["stt.cohere_v2.prompt.languages"] = std::vector<std::string>{"en", "de", "ja"};
    recipe.overrides["stt.cohere_v2.prompt.language_token_ids"] = std::vector<int32_t>{3, 4, 8};
    recipe.overrides["stt.cohere_v2.generation.max_length"] = uint32_t{kRunMaxLength};
    // At 16000 Hz this is 8000 samples, and 6400 without the overlap; kRunClipSamples and
    // kRunSinglePassSamples in the header must follow any change.
    recipe.overrides["stt.cohere_v2.chunk.max_audio_clip_s"] = 0.5f;
    recipe.overrides["stt.cohere_v2.chunk.overlap_s"] = 0.1f;
    recipe.overrides["stt.cohere_v2.chunk.energy_window_samples"] = uint32_t{kRunEnergyWindow};
    return recipe;
}

std::vector<float> test_audio(size_t n, uint32_t seed) {
    const auto noise = seeded_values(seed, n);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double env = 0.6 + 0.4 * std::sin(2.0 * M_PI * 3.0 * t);
        // The last tone is a sweep: its frequency is 400 + 1800 * t Hz, because the factor inside
        // the sine is multiplied by t again.
        const double tones = 0.3 * std::sin(2.0 * M_PI * 220.0 * t) + 0.2 * std::sin(2.0 * M_PI * 1250.0 * t + 0.5) +
                             0.1 * std::sin(2.0 * M_PI * (400.0 + 900.0 * t) * t);
        x[i] = static_cast<float>(env * tones + 0.05 * noise[i]);
    }
    return x;
}

std::string transcribe_line(const std::vector<float> &x) {
    // The count is in samples, not bytes: 6000 samples are followed by 24000 raw bytes in the
    // machine's byte order.
    return "{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(x.size()) + "}\n" +
           std::string(reinterpret_cast<const char *>(x.data()), x.size() * sizeof(float));
}

} // namespace tolva::test::cohere_v2
