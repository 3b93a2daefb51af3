/*
 * Builds the expected side of the run tests by mixing engine and reference parts. The engine's
 * model file is loaded for its mel front end and its text decoding, while encoder and decoder
 * results come from the double-precision reference, fed with the tensor values in `w`. Samples
 * thus pass through mel, decoder memory and greedy ids before `decode_ids` turns ids into text.
 * `w` must hold the values written to `model_path`, or the two sides describe different models.
 */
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

// The header must be read first, because it creates the model that the weights are then loaded
// into. A failure at either stage throws, so callers never test for null.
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

Mat reference_audio_memory(const std::string &model_path, const std::map<std::string, TensorValues> &w,
                           const std::vector<float> &samples) {
    const auto m = load(model_path);
    std::vector<float> features;
    int32_t rows = 0, frames = 0;
    if (m->mel->compute(samples.data(), samples.size(), features, rows, frames) != TRANSCRIBE_OK) {
        throw std::runtime_error("mel front end failed");
    }
    Mat mel;
    // `Mat` keeps `rows` values per column, so each band becomes one column: band 2, frame 5 lies
    // at 2 * frames + 5, which is at(5, 2).
    mel.rows = frames; // band-major: value (band, frame) at band * frames + frame
    mel.cols = rows;
    mel.v.assign(features.begin(), features.end());
    // The integer division drops an unfinished last hop, so the count of valid frames is passed
    // apart from mel.rows.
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
