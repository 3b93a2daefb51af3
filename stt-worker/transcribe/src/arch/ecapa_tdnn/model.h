// The ecapa_tdnn family: spoken-language identification with an ECAPA-TDNN. A dilated convolution
// over log-mel features, three squeeze-excitation Res2Net blocks, multi-layer feature aggregation,
// attentive statistics pooling and an embedding feed a two-layer classifier with one logit per
// language label. The family serves the language-identification role only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/mel_frontend.h"
#include "core/backend.h"
#include "core/families.h"
#include "core/model.h"
#include "core/session.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe {
struct Loader;
}

namespace transcribe::ecapa_tdnn {

inline constexpr int kStages = 5;
inline constexpr int kBlocks = 3;
inline constexpr int kGroups = 8;
inline constexpr const char *k_default_variant = "lang-id-voxlingua107-ecapa";

struct HParams {
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t hop_length = 0;
    int32_t win_length = 0;
    int32_t num_mels = 0;
    std::string window;
    std::string pad_mode;
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::string normalize;
    std::array<int32_t, kStages> channels{};
    std::array<int32_t, kStages> kernel_sizes{};
    std::array<int32_t, kStages> dilations{};
    int32_t res2net_scale = 0;
    int32_t se_channels = 0;
    int32_t attention_channels = 0;
    float asp_eps = 0.0f;
    int32_t embedding_dim = 0;
    int32_t classifier_hidden = 0;
    float classifier_leaky_slope = 0.0f;
    int32_t n_labels = 0;
};

// Sizes derived from the hyper-parameters, all in 64 bits: a dilation from the file can be large
// enough that the padding overflows 32 bits before a run compares it with the frame count.
inline int64_t stage_padding(const HParams &hp, int stage) {
    return int64_t(hp.dilations[stage]) * (int64_t(hp.kernel_sizes[stage]) - 1) / 2;
}
// Width of one unfolded stage-0 row: M·k₀ rounded up to a multiple of 32.
inline int64_t unfolded_width(const HParams &hp) {
    return (int64_t(hp.num_mels) * hp.kernel_sizes[0] + 31) / 32 * 32;
}

struct TdnnLayer {
    ggml_tensor *weight = nullptr;
    ggml_tensor *bias = nullptr;
    ggml_tensor *bn_scale = nullptr;
    ggml_tensor *bn_shift = nullptr;
};

struct GroupConv {
    ggml_tensor *weight = nullptr;
    ggml_tensor *bias = nullptr;
    ggml_tensor *bn_scale = nullptr;
    ggml_tensor *bn_shift = nullptr;
};

struct Block {
    TdnnLayer tdnn1;
    std::array<GroupConv, kGroups - 1> res2{};
    TdnnLayer tdnn2;
    ggml_tensor *se_c1_weight = nullptr;
    ggml_tensor *se_c1_bias = nullptr;
    ggml_tensor *se_c2_weight = nullptr;
    ggml_tensor *se_c2_bias = nullptr;
};

struct Weights {
    ggml_tensor *mel_filterbank = nullptr;
    ggml_tensor *blk0_conv_weight = nullptr;
    ggml_tensor *blk0_conv_weight_im2col = nullptr; // derived at load
    ggml_tensor *blk0_conv_bias = nullptr;
    ggml_tensor *blk0_bn_scale = nullptr;
    ggml_tensor *blk0_bn_shift = nullptr;
    std::array<Block, kBlocks> blocks{};
    std::array<ggml_tensor *, kBlocks> mfa_w{};
    ggml_tensor *mfa_bias = nullptr;
    ggml_tensor *mfa_bn_scale = nullptr;
    ggml_tensor *mfa_bn_shift = nullptr;
    ggml_tensor *asp_x_weight = nullptr;
    ggml_tensor *asp_mean_weight = nullptr;
    ggml_tensor *asp_std_weight = nullptr;
    ggml_tensor *asp_bias = nullptr;
    ggml_tensor *asp_bn_scale = nullptr;
    ggml_tensor *asp_bn_shift = nullptr;
    ggml_tensor *asp_attn_weight = nullptr;
    ggml_tensor *asp_attn_bias = nullptr;
    ggml_tensor *fc_weight = nullptr;
    ggml_tensor *fc_bias = nullptr;
    ggml_tensor *cls_l1_weight = nullptr;
    ggml_tensor *cls_l1_bias = nullptr;
    ggml_tensor *cls_out_weight = nullptr;
    ggml_tensor *cls_out_bias = nullptr;
};

struct Model : transcribe_model {
    Model();
    ~Model() override;

    HParams hp;
    Weights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context *derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    LangidLabels labels;
    std::unique_ptr<MelFrontend> frontend;
    std::string path;
    int widened_count = 0; // Q8_0 tensors held as F16
};

// Frees a GGUF context when dropped.
struct GgufGuard {
    gguf_context *ctx = nullptr;
    GgufGuard() = default;
    GgufGuard(const GgufGuard &) = delete;
    GgufGuard &operator=(const GgufGuard &) = delete;
    ~GgufGuard();
};

// ---- model file and loading ----

int read_required_i32_array_kv(const gguf_context *ctx, const char *key, size_t expected, std::vector<int> &out);
// 1 for a null context, 4 (logged) for a missing key or a failed check, else 0.
int read_hparams(const gguf_context *ctx, HParams &hp);
int load_tdnn(ggml_context *ctx, const std::string &prefix, int64_t in, int64_t out, TdnnLayer &layer);
// 1 for a null context, 4 on the first tensor the finder rejects, else 0.
int build_weights(ggml_context *ctx, const HParams &hp, Weights &w);
// Retypes every Q8_0 tensor of the context to F16 (before any memory is placed); answers the count.
int widen_q8_0_tensors(ggml_context *ctx);
// Threads converting a widened tensor of n_blocks Q8_0 blocks.
int widening_threads(int64_t n_blocks);
// Q8_0 blocks to F16 values, split over widening_threads(n_blocks) threads.
void widen_q8_0(const void *q8, int64_t n_values, ggml_fp16_t *out);
int stream_weights(const std::string &path, const gguf_context *gguf, ggml_context *ctx,
                   const load_common::WeightStorage &storage);
// The stage-0 kernel [M, C, k₀] as rows of W values (source type elements of `elem` bytes).
void unfold_blk0_weight(const HParams &hp, const uint8_t *src, size_t elem, uint8_t *dst);
int build_derived_weights(Model &model);

extern const LangidOps k_langid_ops;

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);

} // namespace transcribe::ecapa_tdnn
