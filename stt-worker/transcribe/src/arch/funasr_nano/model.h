// The funasr_nano family: a Kaldi-style filterbank with low-frame-rate stacking, a SANM audio encoder,
// an adaptor that carries encoder frames into the language model's width, and a decoder-only language
// model with per-head query and key norms and a tied head, prompted in a chat layout with optional
// hot words.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/causal_lm_blocks.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/chat_pieces.h"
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

namespace transcribe::funasr_nano {

extern const Arch arch;

inline constexpr const char *k_default_variant = "fun-asr-nano-2512";
inline constexpr const char *k_mlt_variant = "fun-asr-mlt-nano-2512";

struct FunAsrNanoHParams {
    int32_t enc_n_blocks = 0;
    int32_t enc_tp_blocks = 0;
    int32_t enc_d_model = 0;
    int32_t enc_d_input = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_kernel_size = 0;
    int32_t enc_sanm_shift = 0;
    std::string enc_attention_type;
    bool enc_normalize_before = true;
    int32_t adaptor_n_blocks = 0;
    int32_t adaptor_encoder_dim = 0;
    int32_t adaptor_llm_dim = 0;
    int32_t adaptor_pre_ffn_dim = 0;
    int32_t adaptor_block_ffn_dim = 0;
    int32_t adaptor_n_heads = 0;
    int32_t adaptor_d_head = 0;
    float adaptor_layer_norm_eps = 1e-5f;
    std::string adaptor_activation;
    int32_t adaptor_downsample_rate = 0;
    bool adaptor_use_low_frame_rate = true;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_vocab_size = 0;
    int32_t dec_max_position_embeddings = 0;
    float dec_rms_norm_eps = 1e-6f;
    float dec_rope_theta = 10000.0f;
    bool dec_tie_word_embeddings = true;
    std::string dec_activation;
    std::string frontend_type;
    int32_t frontend_num_mels = 0;
    int32_t frontend_sample_rate = 0;
    int32_t frontend_n_fft = 0;
    int32_t frontend_win_length = 0;
    int32_t frontend_hop_length = 0;
    std::string frontend_window;
    std::string frontend_normalize;
    std::string frontend_fbank_style;
    float frontend_dither = 0.0f;
    bool frontend_upscale_samples = true;
    bool frontend_snip_edges = true;
    int32_t frontend_lfr_m = 0;
    int32_t frontend_lfr_n = 0;
    bool frontend_apply_cmvn = false;
    // Set at load from the tokenizer.
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t tokenizer_vocab = 0;
};

// One SANM block: the same thirteen tensors the shared block reads.
using EncBlock = sanm::SanmBlockView;

struct AdaptorBlock {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr;
    ggml_tensor *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr, *fc2_b = nullptr;
};

using DecBlock = causal_lm::LayerTensors;

struct FunAsrNanoWeights {
    EncBlock encoders0;
    std::vector<EncBlock> encoders;
    ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr;
    std::vector<EncBlock> tp_encoders;
    ggml_tensor *tp_norm_w = nullptr, *tp_norm_b = nullptr;
    ggml_tensor *linear1_w = nullptr, *linear1_b = nullptr;
    ggml_tensor *linear2_w = nullptr, *linear2_b = nullptr;
    std::vector<AdaptorBlock> adaptor_blocks;
    ggml_tensor *token_embd = nullptr; // also the output head (tied)
    std::vector<DecBlock> dec_blocks;
    ggml_tensor *output_norm = nullptr;
};

using ChatTokens = causal_lm::ChatPieces;

struct FunAsrNanoModel : transcribe_model {
    ~FunAsrNanoModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    FunAsrNanoHParams hp;
    FunAsrNanoWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<KaldiFbankFrontend> frontend; // present once the weights are loaded
    std::string chat_template;
    ChatTokens chat;
    std::string path;
};

struct FunAsrNanoSession : transcribe_session {
    ~FunAsrNanoSession() override;

    causal_lm::KvCache kv_cache;
    causal_lm::KvCache kv_cache_batched;
    int32_t batched_n_seq = 0;
    int32_t batched_n_ctx = 0;
    std::vector<float> features;    // T x d_input, frame-major
    std::vector<float> positions;   // T x d_input
    std::vector<float> encoder_out; // T x d_model
    std::vector<float> adaptor_out; // T x llm_dim
    bool flash_enc = true;
    bool flash_dec = true; // the only one this family consults
};

// Context positions the core keeps for the prompt text around the audio and for the answer.
inline constexpr int32_t k_prompt_reserve = 48;
inline constexpr int32_t k_output_reserve = 256;
inline constexpr int32_t k_session_kv_positions = 2048;

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);

void apply_family_invariants(transcribe_model &model);
int read_funasr_nano_hparams(const gguf_context *ctx, FunAsrNanoHParams &hp);
int build_funasr_nano_weights(ggml_context *ctx, const FunAsrNanoHParams &hp, FunAsrNanoWeights &w);
// One encoder block's thirteen tensors below `prefix`; 4 at the first that is missing or malformed.
int load_enc_block(ggml_context *ctx, const std::string &prefix, int64_t in, int64_t d_model, int64_t d_ff,
                   int64_t kernel_size, EncBlock &block);

// The longest audio the decoder's positions hold after the reserves; 0 when the sizes give none.
uint64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams &hp);

// The front end's parameters as the file gives them.
KaldiFbankParams frontend_params(const FunAsrNanoHParams &hp);

} // namespace transcribe::funasr_nano
