// The sortformer family: a streaming speaker diarizer. The FastConformer encoder of the parakeet
// family, a linear projection, a post-LN transformer and a small head give every encoder frame one
// sigmoid activity per speaker. Frames run chunk by chunk next to a speaker cache and a FIFO of
// earlier frames; the cache is compressed back to its length when it overflows. The family serves
// the diarization role only; a parakeet file may carry the same diarizer under a tensor-name prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "blocks/mel_frontend.h"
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

namespace transcribe::sortformer {

extern const Arch arch;
extern const DiarizeOps k_diarize_ops;

inline constexpr const char *k_default_variant = "diar_streaming_sortformer_4spk-v2.1";
// "SFDR" read as a little-endian u32.
inline constexpr uint32_t k_ext_kind = 0x52444653u;

struct SortformerHParams {
    int32_t max_speakers = 4;
    int32_t frame_hop = 0;
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t feat_in = 0;
    int32_t pos_emb_max_len = 0;
    std::string conv_norm_type;
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string tf_activation;
    bool pre_ln = false;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    int32_t chunk_len = 0;
    int32_t spkcache_len = 0;
    int32_t fifo_len = 0;
    int32_t spkcache_update_period = 0;
};

struct SortformerTfBlock {
    ggml_tensor *norm_1_w = nullptr, *norm_1_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr;
    ggml_tensor *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_2_w = nullptr, *norm_2_b = nullptr;
    ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr;
    ggml_tensor *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct SortformerWeights {
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
    std::vector<SortformerTfBlock> blocks;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
    ggml_tensor *single_spk_head_w = nullptr, *single_spk_head_b = nullptr;
    ggml_tensor *spk_head_w = nullptr, *spk_head_b = nullptr;
};

struct SortformerModel : transcribe_model {
    SortformerModel();
    ~SortformerModel() override;

    SortformerHParams hparams;
    parakeet::ParakeetHParams geometry;
    parakeet::ParakeetWeights enc;
    SortformerWeights diar;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context *bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    std::unique_ptr<MelFrontend> mel;
    std::string path;
};

// ---- model file ----

// 1 for a null context; 4 (logged) for a missing key or a refused value; else 0.
int read_sortformer_hparams(const gguf_context *ctx, SortformerHParams &hp);
// The FastConformer geometry the header describes.
void derive_geometry(const SortformerHParams &hp, parakeet::ParakeetHParams &geometry);
// The front end's configuration from the header.
MelConfig mel_config(const SortformerHParams &hp);
// 0, or 4 after "<tag>: ..." naming the keys: the front end's work a second of audio and the memory of
// a step with the file's stream parameters or a preset's, within `limits`.
int check_diarizer_costs(const char *tag, const SortformerHParams &hp, const CostLimits &limits);
// Binds the FastConformer tensors (prefix + name; null prefix: none): 0 or 4.
int load_conformer_weights(ggml_context *ctx, const parakeet::ParakeetHParams &geometry,
                           parakeet::ParakeetWeights &w, const char *prefix);
// Binds and checks the diarizer tensors: 0 or 4.
int build_sortformer_weights(ggml_context *ctx, const SortformerHParams &hp, SortformerWeights &w,
                             const char *prefix);
// Folds every block's batch norm into a scale and shift on `backend`: 0 or 7.
int fuse_conformer_bn_core(std::vector<parakeet::ParakeetBlock> &blocks, int64_t d_model, ggml_backend_t backend,
                           ggml_context *&ctx, ggml_backend_buffer_t &buffer);

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
bool accepts_ext_kind(const transcribe_model *model, transcribe_ext_slot slot, uint32_t kind);

} // namespace transcribe::sortformer
