// The nemotron3_diar family: a streaming speaker diarizer. Stacked log-mel frames are projected into
// encoder frames and run, behind a speaker cache and a FIFO of earlier frame embeddings, through a
// pre-norm transformer with rotary positions; a small head upsamples the encoder frames and gives one
// sigmoid activity per speaker and output frame. The family serves the diarization role only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/mel_frontend.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/session.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe {
struct Loader;
}

namespace transcribe::nemotron3_diar {

extern const Arch arch;
extern const DiarizeOps k_diarize_ops;

inline constexpr const char *k_default_variant = "Nemotron-3-Diarization";
// "N3DD" read as a little-endian u32.
inline constexpr uint32_t k_ext_kind = 0x4444334Eu;

struct Nemotron3DiarHParams {
    int32_t max_speakers = 0;
    int32_t frame_hop = 0;
    int32_t output_hop = 0;
    int32_t upsample_factor = 0;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t feat_in = 0;
    int32_t subsampling_factor = 0;
    std::string subsampling;
    float rope_base = 0.0f;
    float rotary_fraction = 0.0f;
    float layer_norm_eps = 0.0f;
    std::string activation;
    int32_t head_d_model = 0;
    int32_t spkcache_sil_frames_per_spk = 0;
    float pred_score_threshold = 0.0f;
    float scores_boost_latest = 0.0f;
    float sil_threshold = 0.0f;
    float strong_boost_rate = 0.0f;
    float weak_boost_rate = 0.0f;
    float min_pos_scores_rate = 0.0f;
    int32_t max_index = 0;
    int32_t spkcache_len = 0;
    int32_t fifo_len = 0;
    int32_t chunk_len = 0;
    int32_t chunk_right_context = 0;
    int32_t spkcache_update_period = 0;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
};

struct Nemotron3DiarBlock {
    ggml_tensor *norm_1_w = nullptr, *norm_1_b = nullptr;
    ggml_tensor *qkv_w = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_2_w = nullptr, *norm_2_b = nullptr;
    ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr;
    ggml_tensor *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct Nemotron3DiarWeights {
    ggml_tensor *window = nullptr, *mel_filterbank = nullptr;
    ggml_tensor *pre_proj_w = nullptr;
    ggml_tensor *embed_norm_w = nullptr, *embed_norm_b = nullptr;
    std::vector<Nemotron3DiarBlock> blocks;
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
    ggml_tensor *upsample_w = nullptr, *upsample_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
    ggml_tensor *head_w = nullptr, *head_b = nullptr;
    ggml_tensor *sil_emb = nullptr;
};

struct Nemotron3DiarModel : transcribe_model {
    Nemotron3DiarModel();
    ~Nemotron3DiarModel() override;

    Nemotron3DiarHParams hparams;
    Nemotron3DiarWeights weights;
    std::string path;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    ggml_backend_buffer_t weight_buffer = nullptr;
    ggml_context *promoted_ctx = nullptr;
    ggml_backend_buffer_t promoted_buffer = nullptr;
    std::vector<float> sil_emb; // d_model host floats
    bool use_flash = false;
    std::unique_ptr<MelFrontend> mel;
};

// 1 for a null context; 4 (logged) for a missing key or a refused value; else 0.
int read_hparams(const gguf_context *ctx, Nemotron3DiarHParams &hp);
// Binds and checks every tensor: 0 or 4.
int build_weights(ggml_context *ctx, const Nemotron3DiarHParams &hp, Nemotron3DiarWeights &w);
MelConfig mel_config(const Nemotron3DiarHParams &hp);
// The weight slots that become F32 copies on a backend of this kind, in the order they are converted.
std::vector<ggml_tensor **> promotion_slots(Nemotron3DiarWeights &w, BackendKind primary_kind);

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
bool accepts_ext_kind(const transcribe_model *model, transcribe_ext_slot slot, uint32_t kind);

// Set, not empty and not exactly "0".
bool env_set(const char *name);

} // namespace transcribe::nemotron3_diar
