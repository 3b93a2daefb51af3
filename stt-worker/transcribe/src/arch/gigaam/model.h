// The gigaam family: GigaAM recognisers. Audio passes the family's own log-mel front end (window and
// filterbank from the file), then one of two encoders the file names: a conformer with rotary
// positions behind two strided 1-D convolutions, or the multi-rate zapformer (a causal 2-D front end
// and stages at reduced frame rates, optionally conditioned on a language); then a CTC or RNN-T head
// decoded greedily on the host. Long audio is encoded in overlapping windows whose cores are stitched
// back together; a conformer batch that fits one pass is encoded in one padded graph, a zapformer
// batch one utterance at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/gigaam/frontend.h"
#include "blocks/conformer_block.h"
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

namespace transcribe::gigaam {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "gigaam";

// The encoder graph's node budget, which its scheduler is made for.
inline constexpr int kGraphSize = 8192;

extern const Arch arch;

inline constexpr const char *kDefaultVariant = "gigaam-v3-e2e-rnnt";

// One stage of the multi-rate encoder, running at 1/downsampling of the front end's frame rate.
struct ZapformerStageHParams {
    int32_t layers = 0, dim = 0, heads = 0, qdim = 0, vdim = 0, ff_mult = 0, conv_kernel = 0, downsampling = 1;
    float input_scale = 1.0f;
    std::vector<float> residual_scales;
};

struct GigaamHParams {
    std::string head_kind;
    std::string encoder_type;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subs_kernel_size = 0;
    int32_t pos_emb_max_len = 0;
    int32_t feat_in = 0;
    std::string self_attention_model;
    std::string conv_norm_type;
    bool causal_frontend = true;
    bool swish = false;
    std::vector<int32_t> frontend_channels = {16, 32, 64};
    std::vector<ZapformerStageHParams> stages;
    float out_norm_scale = 0.2f;
    float out_norm_eps = 0.1f;
    float rope_base = 10000.0f;
    int32_t max_downsampling = 1;
    std::vector<std::string> language_codes;
    int32_t language_embedding_dim = 0;
    std::vector<int32_t> film_layers;
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_num_classes = 0;
    std::string joint_activation;
    int32_t max_symbols = 10;
    int32_t ctc_feat_in = 0;
    int32_t ctc_num_classes = 0;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    bool center = false;
    std::string mel_norm;
    float log_clamp_min = 1e-9f;
    float log_clamp_max = 1e9f;

    bool rnnt() const { return head_kind == "rnnt"; }
    bool zapformer() const { return encoder_type == "zapformer"; }
};

// One conformer block: the shared block's view (its position and batch-norm handles stay empty).
using GigaamBlock = conformer::BlockView;

struct LstmLayer {
    ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

// One layer of a multi-rate stage. The convolution module and the second feed-forward are absent in a
// stage without convolution; the FiLM pair only on the layers that the language conditions.
struct ZapformerLayerWeights {
    ggml_tensor *ff1_in_w = nullptr, *ff1_in_b = nullptr, *ff1_out_w = nullptr, *ff1_out_b = nullptr;
    ggml_tensor *attn_in_norm_w = nullptr;
    ggml_tensor *qk_in_w = nullptr, *qk_in_b = nullptr, *vg_in_w = nullptr, *vg_in_b = nullptr;
    ggml_tensor *attn_out_w = nullptr, *attn_out_b = nullptr;
    ggml_tensor *conv_in_w = nullptr, *conv_in_b = nullptr, *conv_dw_w = nullptr, *conv_dw_b = nullptr;
    ggml_tensor *conv_mean_w = nullptr, *conv_out_w = nullptr, *conv_out_b = nullptr;
    ggml_tensor *ff2_in_w = nullptr, *ff2_in_b = nullptr, *ff2_out_w = nullptr, *ff2_out_b = nullptr;
    ggml_tensor *out_norm_w = nullptr;
    ggml_tensor *film_w = nullptr, *film_b = nullptr;
};

struct ZapformerStageWeights {
    ggml_tensor *proj_w = nullptr, *proj_out_w = nullptr;
    std::vector<ZapformerLayerWeights> layers;
};

struct GigaamWeights {
    ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
    ggml_tensor *sub_conv0_w = nullptr, *sub_conv0_b = nullptr, *sub_conv2_w = nullptr, *sub_conv2_b = nullptr;
    std::vector<GigaamBlock> blocks;
    ggml_tensor *fe_conv_w[3] = {}, *fe_conv_b[3] = {};
    ggml_tensor *fe_dw_w = nullptr, *fe_dw_b = nullptr;
    ggml_tensor *fe_pw1_w = nullptr, *fe_pw1_b = nullptr, *fe_pw2_w = nullptr, *fe_pw2_b = nullptr;
    ggml_tensor *fe_out_w = nullptr, *fe_out_b = nullptr;
    std::vector<ZapformerStageWeights> stages;
    ggml_tensor *lang_embed = nullptr, *fusion0_w = nullptr, *fusion0_emb_w = nullptr, *fusion0_b = nullptr;
    ggml_tensor *fusion1_w = nullptr, *fusion1_b = nullptr;
    ggml_tensor *pred_embed = nullptr;
    std::vector<LstmLayer> lstm;
    ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
    ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
    ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// f32 host copies of the head, row-major as stored (rows along the outer extent).
struct HostDecoderWeights {
    std::vector<float> pred_embed; // V rows of H
    std::vector<std::vector<float>> lstm_wx, lstm_wh, lstm_bias;
    std::vector<float> joint_enc_w, joint_enc_b;
    std::vector<float> joint_pred_w, joint_pred_b;
    std::vector<float> joint_out_w, joint_out_b;
    std::vector<float> ctc_w, ctc_b;
};

struct GigaamModel : transcribe_model {
    ~GigaamModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    GigaamHParams hp;
    GigaamWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    GigaamMelFrontend mel;
    HostDecoderWeights host;
    std::string path;
};

struct GigaamSession : transcribe_session {
    ~GigaamSession() override;
    void on_scratch_released() override;

    std::vector<float> mel;         // one utterance (mel-major) or a packed batch
    std::vector<float> window_mel;  // the mel rows of one long-audio window
    std::vector<float> encoder_out; // frames x width, frame-major
};

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);
int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params);
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params);

void apply_family_invariants(transcribe_model &model);
int read_gigaam_hparams(const gguf_context *ctx, GigaamHParams &hp);
int build_gigaam_weights(ggml_context *ctx, const GigaamHParams &hp, GigaamWeights &w);
int build_host_decoder_weights(const GigaamWeights &w, const GigaamHParams &hp, HostDecoderWeights &host);
// A host copy of one tensor in f32 (any type with a to-float conversion); empty when absent.
void readback_f32(const ggml_tensor *t, std::vector<float> &out);

} // namespace transcribe::gigaam
