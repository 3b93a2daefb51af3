// The medasr family: a log-mel front end with the file's own filterbank and window, a subsampling
// stack of a dense projection and two stride-2 convolutions over time, conformer blocks with rotary
// attention and weighted residual branches, and a CTC head decoded greedily with token times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/mel_frontend.h"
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

namespace transcribe::medasr {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "medasr";

extern const Arch arch;

inline constexpr const char *k_default_variant = "medasr";

struct MedAsrHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0; // read; keys and values use every head
    int32_t head_dim = 0;   // read; the head width is hidden / n_heads
    int32_t intermediate = 0;
    std::string hidden_act; // read; the feed-forward always uses SiLU
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 1.0f;
    float conv_residual_w1 = 1.0f;
    float ff_residual_w0 = 1.0f;
    float ff_residual_w1 = 1.0f;
    float layer_norm_eps = 1e-5f;
    int32_t max_pos_emb = 0;
    float batch_norm_momentum = 0.0f; // read; not used
    float rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0;
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;
    int32_t sub_channels = 0;
    int32_t sub_n_layers = 0;
    int32_t vocab_size = 0;
    int32_t blank_id = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    float log_clamp_min = 0.0f;
    float mel_lower_hz = 0.0f;
    float mel_upper_hz = 0.0f;
};

// One conformer block; no norm and no projection has a bias.
struct MedAsrBlock {
    ggml_tensor *norm_ff1 = nullptr, *ff1_up = nullptr, *ff1_down = nullptr;
    ggml_tensor *norm_attn = nullptr, *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_o = nullptr;
    ggml_tensor *norm_conv = nullptr, *conv_pointwise1 = nullptr, *conv_depthwise = nullptr,
                *conv_pointwise2 = nullptr;
    ggml_tensor *norm_ff2 = nullptr, *ff2_up = nullptr, *ff2_down = nullptr;
    ggml_tensor *norm_post = nullptr;
};

struct MedAsrWeights {
    ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
    ggml_tensor *dense_0_w = nullptr, *dense_0_b = nullptr;
    ggml_tensor *conv_0_w = nullptr, *conv_0_b = nullptr;
    ggml_tensor *conv_1_w = nullptr, *conv_1_b = nullptr;
    ggml_tensor *dense_1_w = nullptr, *dense_1_b = nullptr;
    std::vector<MedAsrBlock> blocks;
    ggml_tensor *out_norm = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
    // The batch norm of every block folded on the host: hidden values each.
    std::vector<std::vector<float>> bn_scale, bn_shift;
};

// The four batch-norm tensors of one block, kept only between binding and folding. The list belongs
// to the one load that fills it, so loads on several threads never share it.
struct RawBnTensors {
    ggml_tensor *weight = nullptr, *bias = nullptr, *running_mean = nullptr, *running_var = nullptr;
};

struct MedAsrModel : transcribe_model {
    ~MedAsrModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    MedAsrHParams hp;
    MedAsrWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::unique_ptr<MelFrontend> mel;
    std::string path;
};

struct MedAsrSession : transcribe_session {
    ~MedAsrSession() override;
    void on_scratch_released() override { output = nullptr; }

    ggml_tensor *output = nullptr; // the last run's logits; lives in the compute context
    std::vector<float> features;   // frame-major: frames x num_mels (a batch: count x T_max x num_mels)
    std::vector<float> enc_copy;   // host copy of the encoder output, for dumps only
    std::vector<float> logits;     // host copy of the CTC logits
    bool encoder_flash = true;
    bool decoder_flash = true; // unused; the session helper sets both
};

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);
int run(transcribe_session *session, const float *pcm, int n_samples, const transcribe_run_params *params);
int run_batch(transcribe_session *session, const float *const *pcm, const int *n_samples, int count,
              const transcribe_run_params *params);

void apply_family_invariants(transcribe_model &model);
int read_medasr_hparams(const gguf_context *ctx, MedAsrHParams &hp);
// Binds the tensors in table order; the batch-norm tensors go into `raw_bn`, one record per block.
int build_medasr_weights(ggml_context *ctx, const MedAsrHParams &hp, MedAsrWeights &w,
                         std::vector<RawBnTensors> &raw_bn);
// Folds the loaded batch-norm tensors into the host scale and shift lists, then empties `raw_bn`.
int fuse_batch_norm(const MedAsrHParams &hp, MedAsrWeights &w, std::vector<RawBnTensors> &raw_bn);

// Milliseconds of audio per encoder frame (40 for hop 160 at 16 kHz); 0 without a hop or rate.
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams &hp);
// The audio the trained rotary range covers; 0 when unknown.
int64_t medasr_max_audio_ms(const MedAsrHParams &hp);
// Encoder frames of n_mel_frames mel frames after the two convolutions; 0 when too short.
int32_t encoder_frames(const MedAsrHParams &hp, int32_t n_mel_frames);

// Greedy CTC: the first maximum of each frame; a blank resets the previous id; ids 1, 2 and 3 are
// never emitted. `frames` gets the frame of each emitted id.
void decode_ctc_greedy(const float *logits, int vocab, int n_frames, int blank_id, std::vector<int> &ids,
                       std::vector<int> &frames);

} // namespace transcribe::medasr
