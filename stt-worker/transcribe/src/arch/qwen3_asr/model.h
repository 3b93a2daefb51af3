// The qwen3_asr family: a log-mel front end, an audio encoder that subsamples fixed chunks of the
// spectrogram with three stride-2 convolutions and runs transformer blocks over the whole utterance,
// and a Qwen3 decoder-only language model that writes the transcript after a chat prompt holding the
// audio embeddings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/causal_lm_blocks.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/chat_pieces.h"
#include "blocks/mel_frontend.h"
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

namespace transcribe::qwen3_asr {

extern const Arch arch;

inline constexpr const char *k_default_variant = "qwen3-asr";

struct QwenAsrHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_downsample_hidden = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_max_source_positions = 0;
    int32_t enc_n_window = 0;
    int32_t enc_n_window_infer = 0;
    int32_t enc_conv_chunksize = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 1e-6f;
    float dec_rope_theta = 10000.0f;
    int32_t dec_rope_mrope_section_t = 0;
    int32_t dec_rope_mrope_section_h = 0;
    int32_t dec_rope_mrope_section_w = 0;
    bool dec_rope_mrope_interleaved = true;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = true;
    int32_t dec_vocab_size = 0;
    int32_t audio_token_id = 0;
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;
    // Set at load from the tokenizer.
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t tokenizer_vocab = 0;
    std::string frontend_type;
    int32_t frontend_num_mels = 0;
    int32_t frontend_sample_rate = 0;
    int32_t frontend_n_fft = 0;
    int32_t frontend_win_length = 0;
    int32_t frontend_hop_length = 0;
    std::string frontend_window;
    std::string frontend_normalize;
    float frontend_dither = 0.0f;
    float frontend_pre_emphasis = 0.0f;
    float frontend_f_min = 0.0f;
    float frontend_f_max = 0.0f;
    std::string frontend_pad_mode = "reflect";
    bool frontend_center = true;
    std::string frontend_mel_norm = "slaney";
    int32_t frontend_chunk_length = 0;
    int32_t frontend_n_samples = 0;
    int32_t frontend_nb_max_frames = 0;
};

struct QwenAsrEncBlock {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr;
    ggml_tensor *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr, *fc2_b = nullptr;
};

// No decoder tensor has a bias.
using QwenAsrDecBlock = causal_lm::LayerTensors;

struct QwenAsrWeights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
    ggml_tensor *conv_out_w = nullptr;
    std::vector<QwenAsrEncBlock> enc_blocks;
    ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
    ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr;
    ggml_tensor *proj2_w = nullptr, *proj2_b = nullptr;
    ggml_tensor *token_embd = nullptr; // also the output head (tied)
    std::vector<QwenAsrDecBlock> dec_blocks;
    ggml_tensor *output_norm = nullptr;
};

// The chat pieces of the prompt, looked up in the vocabulary at load.
using ChatTokens = causal_lm::ChatPieces;

struct QwenAsrModel : transcribe_model {
    ~QwenAsrModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    QwenAsrHParams hp;
    QwenAsrWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<MelFrontend> mel; // present once the weights are loaded
    std::string chat_template;
    ChatTokens chat;
    std::string path;
};

struct QwenAsrSession : transcribe_session {
    ~QwenAsrSession() override;

    causal_lm::KvCache kv_cache;
    causal_lm::KvCache kv_cache_batched;
    int32_t batched_n_seq = 1;
    int32_t batched_n_ctx = 0;
    std::vector<float> mel;        // the last log-mel spectrogram, band-major
    std::vector<float> audio_embd; // the last single run's audio embeddings
    bool flash_enc = true;
    bool flash_dec = true;
};

// Positions the decoder's context keeps for the prompt text around the audio and for the answer.
inline constexpr int32_t k_prompt_reserve = 48;
inline constexpr int32_t k_output_reserve = 256;
inline constexpr int32_t k_session_kv_positions = 2048;

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);

void apply_family_invariants(transcribe_model &model);
int read_qwen3_asr_hparams(const gguf_context *ctx, QwenAsrHParams &hp);
int build_qwen3_asr_weights(ggml_context *ctx, const QwenAsrHParams &hp, QwenAsrWeights &w);

// The longest audio the decoder's positions can hold after the prompt; 0 when the sizes give none.
uint64_t max_audio_ms(const QwenAsrHParams &hp);

} // namespace transcribe::qwen3_asr
