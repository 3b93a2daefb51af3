#include "run_fixture.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "arch/cohere_v2/model.h"
#include "gguf_fixture.h"
#include "core/loader.h"

namespace tolva::test::cohere_v2 {

namespace cv2 = transcribe::cohere_v2;

namespace {

std::unique_ptr<cv2::CohereV2Model> load(const std::string &path) {
    transcribe::Loader loader;
    transcribe_model_load_params params{};
    params.struct_size = sizeof(params);
    transcribe_model *raw = nullptr;
    if (loader.open(path.c_str()) != 0 || cv2::load_header(loader, &params, &raw) != 0) {
        throw std::runtime_error("cannot load " + path);
    }
    std::unique_ptr<cv2::CohereV2Model> m(static_cast<cv2::CohereV2Model *>(raw));
    if (cv2::load_weights(loader, &params, raw) != 0) throw std::runtime_error("cannot load weights of " + path);
    return m;
}

} // namespace

ModelRecipe run_model_recipe(uint32_t seed, float eos_scale) {
    ModelRecipe recipe;
    recipe.seed = seed;
    recipe.edit_values = [eos_scale](const std::string &name, std::vector<float> &v) {
        // Larger logits: the same argmax with wider margins.
        if (name == "dec.final_norm.weight") {
            for (float &x : v) x *= 8.0f;
        }
        if (name != "dec.embed.token.weight") return;
        for (int i = 0; i < Dims::D; ++i) v[Dims::D * 1 + static_cast<size_t>(i)] *= eos_scale;
    };
    recipe.overrides["stt.cohere_v2.prompt.transcript_styles"] = std::vector<std::string>{"clean", "verbatim"};
    recipe.overrides["stt.cohere_v2.prompt.transcript_style_token_ids"] = std::vector<int32_t>{6, 7};
    recipe.overrides["stt.cohere_v2.prompt.default_transcript_style"] = std::string("clean");
    recipe.overrides["stt.cohere_v2.prompt.languages"] = std::vector<std::string>{"en", "de", "ja"};
    recipe.overrides["stt.cohere_v2.prompt.language_token_ids"] = std::vector<int32_t>{3, 4, 8};
    recipe.overrides["stt.cohere_v2.generation.max_length"] = uint32_t{kRunMaxLength};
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
        const double tones = 0.3 * std::sin(2.0 * M_PI * 220.0 * t) + 0.2 * std::sin(2.0 * M_PI * 1250.0 * t + 0.5) +
                             0.1 * std::sin(2.0 * M_PI * (400.0 + 900.0 * t) * t);
        x[i] = static_cast<float>(env * tones + 0.05 * noise[i]);
    }
    return x;
}

Mat reference_audio_memory(const std::string &model_path, const std::map<std::string, TensorValues> &w,
                           const std::vector<float> &samples) {
    const auto m = load(model_path);
    std::vector<float> features;
    int32_t rows = 0, frames = 0;
    if (m->mel->compute(samples.data(), samples.size(), features, rows, frames) != TRANSCRIBE_OK) {
        throw std::runtime_error("mel front end failed");
    }
    Mat mel;
    mel.rows = frames; // band-major: value (band, frame) at band * frames + frame
    mel.cols = rows;
    mel.v.assign(features.begin(), features.end());
    return reference_memory(w, mel, static_cast<int>(samples.size() / Dims::hop));
}

ReferenceGreedy reference_transcript(const std::string &model_path, const std::map<std::string, TensorValues> &w,
                                     const std::vector<float> &samples, const std::vector<int32_t> &prompt,
                                     int n_ctx) {
    const int32_t eos = 1; // tokenizer.ggml.eos_token_id of the fixture
    return reference_greedy(w, reference_audio_memory(model_path, w, samples), prompt, eos, n_ctx);
}

std::string decode_ids(const std::string &model_path, const std::vector<int32_t> &ids) {
    const auto m = load(model_path);
    return m->text.decode(ids.data(), ids.size());
}

} // namespace tolva::test::cohere_v2
