// "tolva_test": a tiny model family that exists only in test builds. It goes through the engine's
// real loading, backend, weight placement, session and result paths, so tests can drive them end to
// end through the C interface and the worker without a real speech model.
//
// The model cuts audio into frames of `frame_samples`, takes the mean of each of 8 equal parts of a
// frame as its features, and scores every word of its list with one matrix product on the model's
// backend (proj.weight, ne [8, n_words], F32 or F16, optional proj.bias). Word 0 means silence.
// Consecutive frames of the same word give one word; silence separates segments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/model.h"
#include "core/session.h"
#include "blocks/tokenizer.h"
#include "core/weights.h"

namespace tolva::test {

inline constexpr const char *kTestFamily = "tolva_test";
inline constexpr int kTestFeatures = 8;

struct TestModel : transcribe_model {
    ~TestModel() override;
    const transcribe::Tokenizer *tokenizer() const override { return tok.get(); }

    std::unique_ptr<transcribe::Tokenizer> tok; // none unless a test gives one
    std::string path;
    uint32_t frame_samples = 0;
    std::vector<std::string> words;
    gguf_context *gguf = nullptr;
    ggml_context *ctx = nullptr; // weight tensors
    ggml_tensor *proj = nullptr;
    ggml_tensor *bias = nullptr;
    transcribe::BackendPlan plan;
    transcribe::load_common::WeightStorage storage;
    transcribe::TurnInfo turn{}; // what the turn descriptors report
};

struct TestSession : transcribe_session {
    int scratch_releases = 0; // counts on_scratch_released calls
    void on_scratch_released() override { ++scratch_releases; }
};

// The family's descriptor, and its registration with the engine (idempotent).
const transcribe::Arch &test_family_arch();
void register_test_family();

// Two turn-role descriptors of the same family, for the load-time checks of turn tables: a clip table
// (info, new_session, score_clip) and a streaming one (info, new_session, reset, step). Both report the
// sizes of the file's stt.tolva_test.turn.* keys. Registers both (idempotent).
inline constexpr const char *kTestTurnClipFamily = "tolva_test_turn_clip";
inline constexpr const char *kTestTurnStreamFamily = "tolva_test_turn_stream";
void register_test_turn_families();

struct TestModelRecipe {
    bool f16 = false;          // store proj.weight as F16
    bool with_bias = false;    // add proj.bias (zeros)
    uint32_t frame_samples = 1600;
    int32_t timestamps = 3;    // the model's finest timestamp kind (WORD)
    int64_t roles = -1;        // stt.tolva_test.roles when >= 0
    uint32_t features = 0;     // stt.tolva_test.features
    std::vector<std::string> languages;
    std::vector<std::string> targets;
    std::vector<std::string> pairs;
    bool translate = false;
    bool streaming = false;
    // Extra seeded F32 tensors (name, ne, seed), written after the projection.
    struct Extra {
        std::string name;
        std::vector<int64_t> ne;
        uint32_t seed;
    };
    std::vector<Extra> extras;
    std::string architecture = kTestFamily;
    // stt.tolva_test.turn.max_audio_samples, .step_samples, .lookahead_frames, written when set.
    bool turn = false;
    int32_t turn_max_audio_samples = 0;
    int32_t turn_step_samples = 0;
    int32_t turn_lookahead_frames = 0;
};

// Writes a model whose words are "", "hello", "world": a frame of positive samples reads "hello", a
// frame of negative samples reads "world", a quiet frame is silence. Returns the path.
std::string write_test_model(const std::string &path, const TestModelRecipe &recipe = {});

// Audio for write_test_model: `frames` frames of the given level (+ hello, - world, 0 silence).
void append_frames(std::vector<float> &audio, int frames, float level, uint32_t frame_samples = 1600);

} // namespace tolva::test
