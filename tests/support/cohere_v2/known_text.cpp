#include "known_text.h"

#include <algorithm>

#include "run_model.h"

namespace tolva::test::cohere_v2 {

namespace {

// Only embedding dimensions 0 and 1 reach the logits, with head weights +1 and -1 (times kHeadGain),
// so a token v scores v0 * s0 - v1 * s1 after a state s. Ordinary tokens are (a, a), the word (2a, 0)
// and end-of-text (3a, 3a): after an ordinary token the word scores 2a against 0 for all others;
// after the word end-of-text scores 6a against 4a for the word and 2a for ordinary tokens.
constexpr float kSignal = 4.0f;    // a: the pattern's unit
constexpr float kHeadGain = 1.0f;

void set_pattern(std::vector<float> &embedding, int32_t token, float d0, float d1) {
    const auto row = static_cast<size_t>(token) * Dims::D;
    embedding[row] = d0;
    embedding[row + 1] = d1;
}

} // namespace

ModelRecipe known_text_recipe() {
    ModelRecipe recipe = run_model_recipe(kRunSeed, kRunEosScale);
    // The run model cuts audio into 0.5 s pieces; here every segment must be one piece, one word.
    recipe.overrides.erase("stt.cohere_v2.chunk.max_audio_clip_s");
    recipe.overrides.erase("stt.cohere_v2.chunk.overlap_s");
    recipe.overrides.erase("stt.cohere_v2.chunk.energy_window_samples");
    recipe.tokenizer.tokens.push_back("\xE2\x96\x81" + std::string(kKnownWord));
    recipe.tokenizer.types.push_back(1);
    recipe.tokenizer.labels.push_back(-1);
    const int32_t word = id_of(recipe.tokenizer, recipe.tokenizer.tokens.back());
    const auto vocab = static_cast<int32_t>(recipe.tokenizer.tokens.size());
    const int32_t eos = 1; // tokenizer.ggml.eos_token_id of the fixture
    recipe.edit_values = [word, vocab, eos](const std::string &name, std::vector<float> &v) {
        const bool block_output = name.ends_with("self_attn.out.weight") || name.ends_with("cross_attn.out.weight") ||
                                  name.ends_with("ffn.down_proj.weight");
        if (name.starts_with("dec.blocks.") && block_output) {
            std::fill(v.begin(), v.end(), 0.0f);
        } else if (name == "dec.final_norm.weight") {
            std::fill(v.begin(), v.end(), 0.0f);
            v[0] = kHeadGain;
            v[1] = -kHeadGain;
        } else if (name == "dec.embed.token.weight") {
            for (int32_t t = 0; t < vocab; ++t) set_pattern(v, t, kSignal, kSignal);
            set_pattern(v, word, 2 * kSignal, 0.0f);
            set_pattern(v, eos, 3 * kSignal, 3 * kSignal);
        }
    };
    return recipe;
}

std::string write_known_text_model(const std::string &path, std::map<std::string, TensorValues> *values) {
    if (!write_model(path, known_text_recipe(), values)) return {};
    return kKnownWord;
}

} // namespace tolva::test::cohere_v2
