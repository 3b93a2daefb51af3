// The voxtral family: a Whisper-style audio encoder over fixed windows of log-mel spectrogram whose
// frames are stacked a few at a time and projected into the embedding space of a decoder-only language
// model, which reads a chat prompt and transcribes, translates or follows an instruction about the audio.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/causal_lm_blocks.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"
#include "blocks/whisper_encoder.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/session.h"
#include "core/weights.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe {
struct Loader;
}

namespace transcribe::voxtral {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "voxtral";

extern const Arch arch;

inline constexpr const char *k_default_variant = "voxtral-mini-3b-2507";
// Positions kept free of audio: the prompt around it and the longest transcript.
inline constexpr int32_t k_prompt_reserve = 16;
inline constexpr int32_t k_generation_reserve = 448;
inline constexpr int32_t k_session_kv_positions = 4096;

struct VoxtralHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t proj_downsample_factor = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = false;
    int32_t dec_vocab_size = 0;
    int32_t audio_token_id = 0;
    // Copied from the tokenizer at load.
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
    int64_t frontend_chunk_length = 0; // seconds per window; 0: unset (the file's u32, kept whole)
    int64_t frontend_n_samples = 0;    // samples per window; 0: unset
    int64_t frontend_nb_max_frames = 0; // mel frames per window; 0: unset
};

using VoxtralEncBlock = WhisperEncBlock;

struct VoxtralDecBlock {
    ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
    ggml_tensor *q_norm = nullptr, *k_norm = nullptr; // never set: the queries and keys are not normed
    ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
    ggml_tensor *gate_up = nullptr; // packed at load, gate rows first
};

struct VoxtralWeights {
    WhisperEncStem enc; // final norm "enc.ln_post"
    std::vector<VoxtralEncBlock> enc_blocks;
    ggml_tensor *proj_1 = nullptr; // [input_dim, hidden]
    ggml_tensor *proj_2 = nullptr; // [hidden, hidden]
    ggml_tensor *token_embd = nullptr;
    ggml_tensor *output = nullptr; // the head, never tied to the embedding here
    std::vector<VoxtralDecBlock> dec_blocks;
    ggml_tensor *output_norm = nullptr;
};

// The prompt's control ids, in the order the prompt needs them.
struct PromptSpecials {
    int32_t bos = -1, inst = -1, begin_audio = -1, inst_end = -1, transcribe = -1, eos = -1;
};

struct VoxtralModel : transcribe_model {
    ~VoxtralModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    VoxtralHParams hp;
    VoxtralWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<MelFrontend> mel; // present once the weights are loaded
    PromptSpecials specials;
    std::string path;
};

struct VoxtralSession : transcribe_session {
    ~VoxtralSession() override;

    causal_lm::KvCache kv_cache;
    causal_lm::KvCache kv_cache_batched;
    int32_t batched_n_seq = 0;
    int32_t batched_n_ctx = 0;
    std::vector<float> mel;        // the last log-mel spectrogram
    std::vector<float> audio_embd; // the last run's audio embeddings, token after token
    bool flash_enc = true;
    bool flash_dec = true;
};

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);

void apply_family_invariants(transcribe_model &model);
int read_voxtral_hparams(const gguf_context *ctx, VoxtralHParams &hp);
int build_voxtral_weights(ggml_context *ctx, const VoxtralHParams &hp, VoxtralWeights &w);
int resolve_specials(const Tokenizer &tok, const VoxtralHParams &hp, PromptSpecials &out);

// The longest audio whose tokens fit the context beside the prompt and generation reserves; 0 when
// the sizes cannot give it.
int64_t voxtral_max_audio_ms(const VoxtralHParams &hp);

} // namespace transcribe::voxtral
