// The smart_turn family: scores whether a clip ends a speaker's turn. The clip, right-aligned in a
// window of fixed length, goes through the whisper encoder (log-mel front end, two convolutions,
// learned positions, pre-norm blocks); an attention-pooling head weighs the encoder frames, classifies
// their weighted sum and gives one probability.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/whisper/encoder.h"
#include "blocks/mel_frontend.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/session.h"
#include "core/weights.h"
#include "ggml.h"

namespace transcribe {
struct Loader;
}

namespace transcribe::smart_turn {

extern const Arch arch;

// The head's tensors, in the file's table order. A linear layer's weight is [in, out].
struct HeadWeights {
    ggml_tensor *pool0_w = nullptr, *pool0_b = nullptr; // frame scorer: [D, P], [P]
    ggml_tensor *pool2_w = nullptr, *pool2_b = nullptr; // [P, 1], [1]
    ggml_tensor *cls0_w = nullptr, *cls0_b = nullptr;   // [D, C1], [C1]
    ggml_tensor *cls1_w = nullptr, *cls1_b = nullptr;   // layer norm gain and bias [C1]
    ggml_tensor *cls4_w = nullptr, *cls4_b = nullptr;   // [C1, C2], [C2]
    ggml_tensor *cls6_w = nullptr, *cls6_b = nullptr;   // [C2, 1], [1]
};

struct Model : transcribe_model {
    Model();
    ~Model() override;

    whisper::WhisperHParams hp;
    int32_t max_audio_samples = 0;
    float threshold = 0.5f;
    bool waveform_normalize = true;
    float waveform_normalize_eps = 1e-7f;
    int32_t head_p = 0, head_c1 = 0, head_c2 = 0;
    float head_norm_eps = 1e-5f;
    whisper::WhisperWeights w; // the encoder half only
    HeadWeights head;
    TurnInfo info{};
    ggml_context *weight_ctx = nullptr;
    load_common::WeightStorage storage;
    BackendPlan plan;
    std::unique_ptr<MelFrontend> mel;
    bool flash = false; // fixed at load
    std::string path;
};

struct Session : transcribe_turn_session {
    ~Session() override;

    std::vector<float> window;       // the clip at the end of max_audio_samples values
    std::vector<float> mel_bands;    // features as the front end gives them: one row per mel bin
    std::vector<float> mel_frames;   // the same, one row per frame
};

// What the head hands out for the debug dumps.
struct HeadDumps {
    ggml_tensor *pool_weights = nullptr; // [T]
    ggml_tensor *pooled = nullptr;       // [D]
    ggml_tensor *logit = nullptr;        // [1]
};

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);

const TurnInfo *turn_info(const transcribe_model *model);
transcribe_turn_session *turn_new_session();
// One end-of-turn probability for `n` samples (1 .. max_audio_samples); the threshold is the caller's.
int score_clip(transcribe_turn_session *session, const float *samples, int64_t n, float *out);

// The probability [1] of the encoder output x [D, T].
ggml_tensor *build_head(ggml_context *ctx, const Model &model, ggml_tensor *x, HeadDumps &dumps);

} // namespace transcribe::smart_turn
