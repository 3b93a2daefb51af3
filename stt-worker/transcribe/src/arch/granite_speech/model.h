// The granite_speech family: stacked log-mel frames through a conformer whose attention stays inside
// fixed blocks with learned relative positions (an intermediate CTC distribution fed back once, chosen
// hidden states kept beside the output), a windowed Q-Former that turns each window of encoder frames
// into a few language-model embeddings, and a Granite decoder-only language model with its four scalar
// multipliers that writes the transcript.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/causal_lm_blocks.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/mel_frontend.h"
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

namespace transcribe::granite {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "granite";

extern const Arch arch;

inline constexpr const char *k_default_variant = "granite-speech";

struct GraniteHParams {
    std::string variant;
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_ff_mult = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0;
    int32_t enc_context_size = 0;
    std::vector<int32_t> enc_cat_hidden_layers; // layer numbers counted from 1
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_intermediate = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_hidden = 0;
    int32_t prj_cross_attn_frequency = 0;
    std::string prj_hidden_act;
    float prj_layer_norm_eps = 1e-12f;
    int32_t prj_max_pos_emb = 0;
    std::string prj_position_embedding_type;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 1e-5f;
    float dec_rope_theta = 10000.0f;
    int32_t dec_max_pos = 0;
    bool dec_tie_embeddings = false;
    int32_t dec_vocab_size = 0;
    float dec_embedding_multiplier = 1.0f;
    float dec_logits_scaling = 1.0f;
    float dec_attention_multiplier = 1.0f;
    float dec_residual_multiplier = 1.0f;
    int32_t audio_token_id = 0;
    int32_t downsample_rate = 0;
    int32_t window_size = 0;
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 0.0f;
    std::string fe_pad_mode = "reflect";
    bool fe_center = true;
    std::string fe_mel_norm = "htk";
};

struct ChatTokens {
    int32_t audio = -1;
    int32_t end_of_text = -1;
    int32_t pad = -1;
    int32_t start_of_role = -1; // optional
    int32_t end_of_role = -1;   // optional
};

using GraniteEncBlock = granite_conformer::ShawConformerLayer;

struct GraniteProjBlock {
    ggml_tensor *sa_q_w = nullptr, *sa_q_b = nullptr, *sa_k_w = nullptr, *sa_k_b = nullptr;
    ggml_tensor *sa_v_w = nullptr, *sa_v_b = nullptr, *sa_out_w = nullptr, *sa_out_b = nullptr;
    ggml_tensor *norm_sa_w = nullptr, *norm_sa_b = nullptr;
    ggml_tensor *ca_q_w = nullptr, *ca_q_b = nullptr, *ca_k_w = nullptr, *ca_k_b = nullptr;
    ggml_tensor *ca_v_w = nullptr, *ca_v_b = nullptr, *ca_out_w = nullptr, *ca_out_b = nullptr;
    ggml_tensor *norm_ca_w = nullptr, *norm_ca_b = nullptr;
    ggml_tensor *ffn_up_w = nullptr, *ffn_up_b = nullptr, *ffn_down_w = nullptr, *ffn_down_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
};

struct GraniteDecBlock {
    ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
    ggml_tensor *gate_up = nullptr; // packed at load
};

struct GraniteWeights {
    ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr;
    ggml_tensor *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
    ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
    std::vector<GraniteEncBlock> enc_blocks;
    ggml_tensor *proj_query = nullptr;
    ggml_tensor *proj_linear_w = nullptr, *proj_linear_b = nullptr;
    ggml_tensor *qformer_norm_w = nullptr, *qformer_norm_b = nullptr;
    std::vector<GraniteProjBlock> proj_blocks;
    ggml_tensor *token_embd = nullptr;
    std::vector<GraniteDecBlock> dec_blocks;
    ggml_tensor *output_norm = nullptr;
    ggml_tensor *output = nullptr; // null when the head is the token embedding
};

struct GraniteModel : transcribe_model {
    ~GraniteModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    GraniteHParams hp;
    GraniteWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<MelFrontend> mel;
    bool mel_built = false;
    std::string chat_template;
    ChatTokens chat;
    int32_t bos_id = -1, eos_id = -1, pad_id = -1;
    int32_t tokenizer_vocab = 0;
    ggml_context *bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    std::string path;
};

struct GraniteSession : transcribe_session {
    ~GraniteSession() override;

    std::vector<float> mel_stacked;
    std::vector<float> audio_embeddings; // dec_hidden per embedding
    int32_t n_audio = 0;
    bool encoder_flash = false;
    bool decoder_flash = true;
    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t batched_size = 0, batched_ctx = 0;
    // Test seam: when set, a single run reads this text as the model's answer in place of the decoded
    // tokens (a model with random weights never writes time or speaker tags).
    std::string answer_override;
};

int read_granite_hparams(const gguf_context *ctx, GraniteHParams &hp);
// The front end the hyper-parameters describe (dither, centring and the mel norm are not passed).
MelConfig granite_mel_config(const GraniteHParams &hp);
int build_granite_weights(ggml_context *ctx, const GraniteHParams &hp, GraniteWeights &w);
void apply_family_invariants(transcribe_model &model);
int resolve_chat_tokens(const Tokenizer &vocab, ChatTokens &chat);
// The longest clip whose embeddings fit the language model's context beside the reserved prompt and
// output tokens; 0 when unknown.
uint64_t granite_max_audio_ms(const GraniteHParams &hp);
int fuse_batch_norm(GraniteModel &model);
// The encoder layer sizes the shared conformer layer reads.
granite_conformer::ShawLayerDims encoder_dims(const GraniteHParams &hp);
// Queries per projector window, or 0 when the hyper-parameters give none.
int32_t queries_per_window(const GraniteHParams &hp);

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);

} // namespace transcribe::granite
