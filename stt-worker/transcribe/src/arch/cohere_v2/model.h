// The cohere_v2 family: hyper-parameters, tensor handles, the model and session objects and the
// loading hooks. A conformer encoder with rotary attention, a transformer decoder, and CTC and
// word-boundary heads on inner encoder layers for word timestamps.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/cohere_v2/text_processor.h"
#include "core/backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "blocks/mel_frontend.h"
#include "core/model.h"
#include "core/session.h"
#include "core/weights.h"

struct gguf_context;

namespace transcribe {
struct Loader;
}

namespace transcribe::cohere_v2 {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "cohere_v2";

extern const Arch arch;

struct HParams {
    // encoder
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_d_ff = 0;
    bool enc_mlp_bias = true;
    float enc_ffn_residual_scale = 0.0f;
    float enc_rms_norm_eps = 0.0f;
    bool enc_attention_output_bias = true;
    float enc_rope_theta = 0.0f;
    int32_t enc_max_position_embeddings = 0;
    int32_t enc_conv_kernel = 0;
    bool enc_conv_bias = true;
    float enc_conv_bn_eps = 0.0f;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t subsampling_kernel = 0;
    int32_t subsampling_stride = 0;
    int32_t subsampling_stages = 0;
    int32_t num_mel_bins = 0;
    // decoder
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_d_ff = 0;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0;
    int32_t vocab_size = 0;
    int32_t decoder_start_token_id = 0;
    int32_t max_length = 0;
    int32_t eos_token_id = 0;
    int32_t bos_token_id = 0;
    int32_t pad_token_id = 0;
    int32_t unk_token_id = 0;
    // prompt
    std::vector<int32_t> prefix_token_ids;
    std::vector<std::string> languages;
    std::vector<int32_t> language_token_ids;
    int32_t auto_language_token_id = 0;
    std::vector<std::string> transcript_styles;
    std::vector<int32_t> transcript_style_token_ids;
    std::string default_transcript_style;
    std::vector<std::string> no_space_languages;
    // chunker
    float max_audio_clip_s = 0.0f;
    float overlap_s = 0.0f;
    int32_t energy_window_samples = 0;
    // word-timestamp heads
    int32_t ctc_layer = 0;
    int32_t ctc_n_classes = 0;
    int32_t ctc_blank_id = 0;
    int32_t boundary_layer = 0;
    int32_t boundary_hidden_size = 0;
    int32_t boundary_kernel_size = 0;
    std::vector<int32_t> boundary_dilations;
    int32_t boundary_mel_proj_kernel = 0;
    float boundary_group_norm_eps = 0.0f;
    int32_t ts_subsampling_factor = 0;
    int32_t ts_window_frames = 0;
    double ts_penalty = 0.0;
    int32_t ts_min_duration_frames = 0;
    // front end
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    float dither = 0.0f;
    std::string pad_mode;
    std::string normalize;
};

// Slots of an encoder block.
enum EncSlot : int {
    E_NORM_FF1 = 0,
    E_FF1_GATE, E_FF1_GATE_B, E_FF1_UP, E_FF1_UP_B, E_FF1_DOWN, E_FF1_DOWN_B,
    E_NORM_ATTN = 7,
    E_Q, E_K, E_V, E_OUT,
    E_OUT_B = 12,
    E_Q_NORM = 13,
    E_K_NORM = 14,
    E_NORM_CONV = 15,
    E_PW1 = 16, E_PW1_B = 17,
    E_DW = 18, E_DW_B = 19,
    E_BN_W = 20, E_BN_B, E_BN_MEAN, E_BN_VAR,
    E_PW2 = 24, E_PW2_B = 25,
    E_BN_SCALE = 26, E_BN_SHIFT = 27,
    E_NORM_FF2 = 28,
    E_FF2_GATE, E_FF2_GATE_B, E_FF2_UP, E_FF2_UP_B, E_FF2_DOWN, E_FF2_DOWN_B,
    E_QKV = 35,
    E_FF1_GATE_UP = 36, E_FF1_GATE_UP_B = 37,
    E_FF2_GATE_UP = 38, E_FF2_GATE_UP_B = 39,
    E_SLOTS = 40,
};

// Slots of a decoder block.
enum DecSlot : int {
    D_NORM_SELF = 0,
    D_SELF_Q, D_SELF_K, D_SELF_V, D_SELF_OUT,
    D_SELF_Q_NORM = 5, D_SELF_K_NORM = 6,
    D_NORM_CROSS = 7,
    D_CROSS_Q, D_CROSS_K, D_CROSS_V, D_CROSS_OUT,
    D_CROSS_Q_NORM = 12, D_CROSS_K_NORM = 13,
    D_NORM_FF = 14,
    D_GATE, D_UP, D_DOWN,
    D_SELF_QKV = 18,
    D_GATE_UP = 19,
    D_SLOTS = 20,
};

// Slots of a boundary block.
enum BoundarySlot : int { B_NORM_W = 0, B_NORM_B, B_CONV_W, B_CONV_B, B_PW_W, B_PW_B, B_SLOTS };

struct Weights {
    ggml_tensor *pre_conv0_w = nullptr;
    ggml_tensor *pre_conv0_b = nullptr;
    std::vector<ggml_tensor *> pre_dw_w, pre_dw_b, pre_pw_w, pre_pw_b;
    ggml_tensor *pre_out_w = nullptr;
    ggml_tensor *pre_out_b = nullptr;
    std::vector<std::array<ggml_tensor *, E_SLOTS>> enc_blocks;
    ggml_tensor *enc_final_norm = nullptr;
    ggml_tensor *enc_dec_proj = nullptr;
    ggml_tensor *token_embedding = nullptr;
    std::vector<std::array<ggml_tensor *, D_SLOTS>> dec_blocks;
    ggml_tensor *dec_final_norm = nullptr;
    ggml_tensor *ctc_w = nullptr;
    ggml_tensor *ctc_b = nullptr;
    ggml_tensor *bnd_enc_proj_w = nullptr;
    ggml_tensor *bnd_enc_proj_b = nullptr;
    ggml_tensor *bnd_subframe_emb = nullptr;
    ggml_tensor *bnd_mel_proj_w = nullptr;
    ggml_tensor *bnd_mel_proj_b = nullptr;
    std::vector<std::array<ggml_tensor *, B_SLOTS>> bnd_blocks;
    ggml_tensor *bnd_classifier_w = nullptr;
    ggml_tensor *bnd_classifier_b = nullptr;

    // The addresses of every non-null loaded slot (not the batch-norm inputs, not the prepared slots).
    std::vector<ggml_tensor **> all_slots();
};

struct CohereV2Model : transcribe_model {
    ~CohereV2Model() override;

    // The run's control-token guard reads the vocabulary through this.
    const Tokenizer *tokenizer() const override { return &text.vocab; }

    HParams hp;
    Weights w;
    TextProcessor text;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context *promote_ctx = nullptr;
    ggml_backend_buffer_t promote_buffer = nullptr;
    ggml_context *bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context *pack_ctx = nullptr;
    bool direct_dw = false; // pre-encode depthwise convolutions use the direct operation
    std::unique_ptr<MelFrontend> mel;
    bool mel_built = false;
    std::string path;
};

struct KvCache;

struct CohereV2Session : transcribe_session {
    ~CohereV2Session() override;

    std::vector<float> mel; // host mel features of the piece being run
    std::vector<std::unique_ptr<KvCache>> kv_caches; // one per decode stream
};

// 0, 1 (null context) or 4 (one error line).
int read_hparams(const gguf_context *ctx, HParams &hp);
void apply_family_invariants(transcribe_model &model);
// The shortest decimal that round-trips the float, read as a double: 0.1f becomes 0.1.
double python_float_from_f32(float x);

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);

// Weights and their preparation.
int build_weights(ggml_context *ctx, const HParams &hp, Weights &w);
bool weights_are_quantized(const std::vector<std::array<ggml_tensor *, E_SLOTS>> &blocks);
int promote_weights_to_f32(CohereV2Model &model);
int prepare_batch_norm(CohereV2Model &model);
int pack_weights(CohereV2Model &model);
ggml_tensor *alias_concat(ggml_context *ctx, const std::vector<ggml_tensor *> &parts);

} // namespace transcribe::cohere_v2
