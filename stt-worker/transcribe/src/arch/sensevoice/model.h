// The sensevoice family: a Kaldi log mel filterbank stacked to low frame rate and normalised, four
// learned prefix rows (language, event, emotion, text normalisation) in front of the frames, a SANM
// encoder and a CTC head decoded greedily on the host into a tagged transcript.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/kaldi_fbank.h"
#include "blocks/sanm.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/session.h"
#include "core/weights.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe {
struct Loader;
}

namespace transcribe::sensevoice {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "sensevoice";

extern const Arch arch;

inline constexpr const char *k_default_variant = "sensevoice-small";
// Rows of the prefix table enc.embed.weight.
inline constexpr int32_t kPrefixRows = 16;
// Language, event, emotion and text-normalisation rows in front of the frames.
inline constexpr int32_t kPrefixFrames = 4;

struct SenseVoiceHParams {
    int32_t n_blocks = 0;
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;
    int32_t sanm_shift = 0; // read; the encoder runs without shift
    std::string attention_type;
    bool normalize_before = true; // read; blocks always normalise first
    int32_t vocab_size = 0;       // tokens of the loaded tokenizer
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f; // read; no dither is applied
    bool upscale_samples = true;
    bool snip_edges = true; // read; framing always snips edges
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    int32_t woitn = 0;
};

// The 13 tensors of a SANM block, handed to the SANM builders as they are.
using SenseVoiceBlock = sanm::SanmBlockView;

struct SenseVoiceWeights {
    ggml_tensor *cmvn_shift = nullptr;
    ggml_tensor *cmvn_scale = nullptr;
    ggml_tensor *embed = nullptr; // [d_input, 16]: the prefix rows
    SenseVoiceBlock encoders0;
    std::vector<SenseVoiceBlock> encoders;
    ggml_tensor *after_norm_w = nullptr;
    ggml_tensor *after_norm_b = nullptr;
    std::vector<SenseVoiceBlock> tp_encoders;
    ggml_tensor *tp_norm_w = nullptr;
    ggml_tensor *tp_norm_b = nullptr;
    ggml_tensor *ctc_w = nullptr;
    ggml_tensor *ctc_b = nullptr;
};

struct SenseVoiceModel : transcribe_model {
    ~SenseVoiceModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    SenseVoiceHParams hp;
    ggml_context *weight_ctx = nullptr;
    SenseVoiceWeights w;
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::unique_ptr<KaldiFbankFrontend> frontend;
    std::string path;
};

struct SenseVoiceSession : transcribe_session {
    ~SenseVoiceSession() override;

    std::vector<float> features;  // frames x d_input, frame-major
    std::vector<float> pe;        // (frames + 4) x d_input
    std::vector<float> log_probs; // (frames + 4) x vocab_size
    std::vector<int32_t> ids;     // greedy ids of the last utterance
};

struct SenseVoiceEncoderGraph {
    ggml_tensor *features = nullptr;
    ggml_tensor *lid_idx = nullptr;
    ggml_tensor *event_emo_idx = nullptr;
    ggml_tensor *textnorm_idx = nullptr;
    ggml_tensor *pe = nullptr;
    ggml_tensor *attn_mask = nullptr; // batches of unequal lengths only
    ggml_tensor *conv_mask = nullptr;
    ggml_tensor *output = nullptr; // ctc.log_probs [vocab, T + 4, B]
    ggml_cgraph *graph = nullptr;
    // Debug taps by dump name, in graph order.
    std::vector<std::pair<std::string, ggml_tensor *>> taps;
};

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);
int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params);
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params);

void apply_family_invariants(transcribe_model &model);
int read_sensevoice_hparams(const gguf_context *ctx, SenseVoiceHParams &hp);
int build_sensevoice_weights(ggml_context *ctx, const SenseVoiceHParams &hp, SenseVoiceWeights &w);

SenseVoiceEncoderGraph build_encoder_graph(ggml_context *ctx, const SenseVoiceWeights &w, const SenseVoiceHParams &hp,
                                           int n_lfr_frames, int n_batch, bool batch_masks);

// The prefix row of a run's language: exact, case-sensitive names; anything unknown is "auto".
int resolve_lid_idx(const SenseVoiceHParams &hp, const char *language);
// woitn for itn 1 (off), withitn otherwise.
int resolve_textnorm_idx(const SenseVoiceHParams &hp, int32_t itn);

// Greedy CTC over n_frames rows of vocab_size log-probabilities (blank 0) into the session's result.
void decode_and_populate(SenseVoiceSession *session, const SenseVoiceModel *model, const transcribe_run_params *params,
                         const float *log_probs, int n_frames, int vocab_size, const char *language, int n_samples);

} // namespace transcribe::sensevoice
