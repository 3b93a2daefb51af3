// The granite_speech5_ctc family: log-mel frames with first-order deltas stacked in pairs, a conformer
// whose attention works inside fixed blocks with learned relative positions, whose convolution halves
// the frame rate at chosen layers, and which feeds an intermediate CTC distribution back into its
// hidden stream once; a CTC head decoded greedily.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "blocks/mel_frontend.h"
#include "blocks/shaw_attention.h"
#include "blocks/shaw_conformer.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/session.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe {
struct Loader;
}

namespace transcribe::granite5_ctc {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "granite5_ctc";

// The encoder graph's node budget, which its scheduler is made for.
inline constexpr size_t kGraphNodes = 16384;

extern const Arch arch;

inline constexpr const char *k_default_variant = "granite-speech-5.0-470m-turboctc";

struct Granite5CtcHParams {
    std::string variant;
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    int32_t input_dim = 0;
    int32_t output_dim = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t context_size = 0;
    int32_t max_pos_emb = 0;
    int32_t self_cond_layer = 0;
    std::vector<int32_t> subsample_layers; // ascending
    int32_t blank_id = 0;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    float dither = 0.0f;
    bool deltas = true;
    int32_t delta_win_length = 0;
    float logmel_floor_db = 0.0f;
    int32_t stack_factor = 0;
};

using Granite5CtcEncBlock = granite_conformer::ShawConformerLayer;

struct Granite5CtcWeights {
    ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr;
    ggml_tensor *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
    ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
    std::vector<Granite5CtcEncBlock> blocks;
    ggml_tensor *mel_filterbank = nullptr;
    ggml_tensor *window = nullptr;
};

struct Granite5CtcModel : transcribe_model {
    ~Granite5CtcModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    Granite5CtcHParams hp;
    ggml_context *weight_ctx = nullptr;
    Granite5CtcWeights w;
    ggml_context *bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::unique_ptr<MelFrontend> mel;
    bool mel_built = false;
    std::string path;
};

struct Granite5CtcSession : transcribe_session {
    std::vector<float> features; // frame-major; a batch's utterances padded to the longest
    std::vector<float> logits;   // T_out x output_dim per utterance
};

// One sequence length inside the encoder and its graph inputs.
struct AttnStage {
    int32_t T = 0;
    int32_t n_blocks = 0;
    ggml_tensor *pad_mask = nullptr;
    ggml_tensor *zero_pad = nullptr;   // absent when T fills the blocks
    ggml_tensor *frame_mask = nullptr; // absent when every utterance has the full length
};

struct EncoderBuild {
    ggml_tensor *mel_in = nullptr;
    ggml_tensor *pos_rows = nullptr;
    std::vector<AttnStage> stages;
    std::vector<int32_t> layer_stage;
    ggml_tensor *enc_out = nullptr;
    ggml_tensor *ctc_logits = nullptr;
    ggml_cgraph *graph = nullptr;
    int32_t T_out = 0;
    int32_t B = 0;
    std::vector<int32_t> out_lengths;
    std::vector<std::pair<std::string, ggml_tensor *>> dumps;
};

struct CtcToken {
    int32_t id = 0;
    float p = 0.0f;
    int32_t frame = 0;
};

int read_granite5_ctc_hparams(const gguf_context *ctx, Granite5CtcHParams &hp);
int build_granite5_ctc_weights(ggml_context *ctx, const Granite5CtcHParams &hp, Granite5CtcWeights &w);
int fuse_batch_norm(Granite5CtcModel &model);
void apply_family_invariants(transcribe_model &model);

// Stacked features, frame-major: n_frames x input_dim. 0, 1, 4 or the front end's status.
int compute_encoder_input(const MelFrontend &mel, const Granite5CtcHParams &hp, const float *pcm, long long n_samples,
                          int n_threads, std::vector<float> &out, int &n_frames);

// Rows of attn.rel_pos_emb for the relative distances context - 1 down to -(context - 1).
using granite_conformer::precompute_pos_rows;
// Per utterance and block, context x context additive masks hiding the keys past the utterance.
std::vector<float> precompute_pad_mask(int context_size, int T, const std::vector<int32_t> &lengths);
// Per utterance, T weights: 1 for its frames, 0 after.
std::vector<float> precompute_frame_mask(int T, const std::vector<int32_t> &lengths);

// lengths: one stacked-frame count per utterance, or empty for one utterance of T_enc frames.
EncoderBuild build_encoder_graph(ggml_context *ctx, const Granite5CtcWeights &w, const Granite5CtcHParams &hp,
                                 int T_enc, const std::vector<int32_t> &lengths);

int encoder_frames_for(const Granite5CtcHParams &hp, long long n_samples);
double ms_per_encoder_frame(const Granite5CtcHParams &hp);

void ctc_greedy_collapse(const float *logits, int n_frames, int vocab, int blank_id, std::vector<CtcToken> &out);
void build_result(transcribe_session &session, const Tokenizer &tok, const Granite5CtcHParams &hp,
                  const std::vector<CtcToken> &tokens, long long duration_ms);
// Runs of tab, line feed, carriage return and space become one space; leading runs are dropped and
// trailing spaces removed.
std::string collapse_whitespace(const std::string &raw);

int run(transcribe_session *session, const float *pcm, int n_samples, const transcribe_run_params *params);
int run_batch(transcribe_session *session, const float *const *pcm, const int *n_samples, int count,
              const transcribe_run_params *params);
// Writes the features (frame-major, the utterances padded to T_enc), the position rows and every
// stage's masks and zero rows into an allocated encoder graph.
void upload_encoder_inputs(const EncoderBuild &build, const Granite5CtcHParams &hp, const std::vector<float> &features,
                           int T_enc, const std::vector<int32_t> &lengths);
int run_encoder(Granite5CtcSession *session, const Granite5CtcModel *model, int T_enc,
                const std::vector<int32_t> &lengths, EncoderBuild &out);

} // namespace transcribe::granite5_ctc
