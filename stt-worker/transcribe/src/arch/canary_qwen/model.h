// The canary_qwen family: a FastConformer encoder over 128-band log-mel frames (one vector per eight
// frames), a linear projection into the embedding space of a Qwen-style decoder-only language model,
// and that model, which reads a fixed chat prompt holding the projected audio in place of a run of
// placeholder tokens and writes the transcript greedily.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/causal_lm_blocks.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/encdec_net.h"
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

namespace transcribe::canary_qwen {

extern const Arch arch;

inline constexpr const char *k_default_variant = "canary-qwen-2.5b";

struct CanaryQwenHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    int32_t output_dim = 0;
    int32_t audio_locator_id = -1;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate_size = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_max_position = 0;
    int32_t vocab_size = 0;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    bool tie_word_embeddings = true; // read, but the head is always the token embedding
    int32_t tokenizer_vocab = 0;
    int32_t eos_id = -1;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    std::string normalize;
};

// An encoder layer is the conformer layer the shared encoder graph computes with.
using EncBlockSlots = encdec::ConformerLayer;

struct DecBlockSlots {
    ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
    ggml_tensor *q_norm = nullptr, *k_norm = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr;
    ggml_tensor *gate_up = nullptr; // packed at load, gate rows first
    ggml_tensor *down = nullptr;
};

struct CanaryQwenWeights {
    // The subsampler, the encoder layers and the projector ("enc.proj"); the decoder parts of this
    // record stay empty.
    encdec::Weights enc;
    ggml_tensor *token_embd = nullptr; // also the output head
    std::vector<DecBlockSlots> dec_blocks;
    ggml_tensor *output_norm = nullptr;
};

struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

struct CanaryQwenModel : transcribe_model {
    ~CanaryQwenModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    CanaryQwenHParams hp;
    CanaryQwenWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context *bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context *conv_f32_ctx = nullptr;
    ggml_backend_buffer_t conv_f32_buffer = nullptr;
    ggml_context *linear_f32_ctx = nullptr;
    ggml_backend_buffer_t linear_f32_buffer = nullptr;
    causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<MelFrontend> mel; // present once the weights are loaded
    std::vector<int32_t> prefix_ids;
    std::vector<int32_t> suffix_ids;
    ChatTokens chat;
    std::string path;
};

struct CanaryQwenSession : transcribe_session {
    ~CanaryQwenSession() override;

    causal_lm::KvCache kv_cache;
    causal_lm::KvCache kv_cache_batched;
    int32_t batched_n_seq = 0;
    int32_t batched_n_ctx = 0;
    std::vector<float> mel;
    std::vector<float> pos_emb;
    std::vector<float> pos_freq;
    std::vector<float> audio;
    bool enc_flash = false;
    bool dec_flash = true;
};

// Prompt and answer positions the decoder's context keeps beside the audio.
inline constexpr int32_t k_prompt_reserve = 32;
inline constexpr int32_t k_output_reserve = 256;
inline constexpr int32_t k_session_kv_positions = 2048;

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);

void apply_family_invariants(transcribe_model &model);
int read_canary_qwen_hparams(const gguf_context *ctx, CanaryQwenHParams &hp);
int build_canary_qwen_weights(ggml_context *ctx, const CanaryQwenHParams &hp, CanaryQwenWeights &w);
uint64_t canary_qwen_max_audio_ms(const CanaryQwenHParams &hp);
// Milliseconds of audio per encoder vector (0 when the sizes give none).
double ms_per_encoder_vector(const CanaryQwenHParams &hp);
int resolve_chat_tokens(const Tokenizer &vocab, ChatTokens &chat);
int build_static_prompt_segments(CanaryQwenModel &model);

// The load-time rewrites of the weights, in the order load_weights runs them.
int fuse_batch_norm(CanaryQwenModel &model);
int promote_conv_pw_to_f32_on_cpu(CanaryQwenModel &model);
int promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel &model);
int pack_gate_up(CanaryQwenModel &model);

} // namespace transcribe::canary_qwen
