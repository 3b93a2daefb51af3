// The voxtral_realtime family: a causal convolution stem and a sliding-window transformer encoder
// turn log-mel frames into one audio embedding per audio token, and a decoder-only language model
// reads audio embedding p added to the embedding of the token at p, so the text never runs ahead of
// the audio. The chosen output delay conditions the decoder's feed-forward norms (the ada scales).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/causal_lm_blocks.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/pending_feeds.h"
#include "core/session.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe {
struct Loader;
}

namespace transcribe::voxtral_realtime {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "voxtral_realtime";

extern const Arch arch;

inline constexpr const char *k_default_variant = "voxtral-mini-4b-realtime-2602";

struct HParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t enc_max_position_embeddings = 0;
    int32_t enc_sliding_window = 0;
    float enc_rope_theta = 0.0f;
    float enc_rms_norm_eps = 0.0f;
    std::string enc_hidden_act;
    int32_t downsample_factor = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t audio_length_per_tok = 0;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate_size = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_sliding_window = 0;
    int32_t dec_max_position = 0;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;
    int32_t default_num_delay_tokens = 0;
    float time_embed_theta = 0.0f;
    int32_t time_embed_dim = 0;
    int32_t ada_hidden = 0;
    int32_t streaming_pad_token_id = 32;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t tokenizer_vocab = 0;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float global_log_mel_max = 1.5f;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";
    bool center = true;
    std::string mel_norm = "slaney";
};

// The key projection has no bias.
struct EncBlock {
    ggml_tensor *norm_attn = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr;
    ggml_tensor *k_w = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ffn = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr, *down_b = nullptr;
};

struct DecBlock {
    ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
    ggml_tensor *gate_up = nullptr; // packed at load, gate rows first
    ggml_tensor *ada_1 = nullptr, *ada_2 = nullptr;
};

struct Weights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor *enc_final_norm = nullptr;
    std::vector<EncBlock> enc_blocks;
    ggml_tensor *proj_1 = nullptr, *proj_2 = nullptr;
    ggml_tensor *token_embd = nullptr; // also the output head (tied)
    std::vector<DecBlock> dec_blocks;
    ggml_tensor *output_norm = nullptr;
    ggml_tensor *time_inv_freq = nullptr;
};

struct RealtimeSpecials {
    int32_t bos = -1;
    int32_t streaming_pad = -1;
    int32_t eos = -1;
    int32_t left_pad_tokens = 32; // silent audio tokens before the clip, and pad ids in the prompt
};

// Fixed ids the decoding looks up in the embedding whatever the file's specials are: the draft of a
// token with no earlier occurrence, and the filler of the teacher-forced dump pass.
inline constexpr int32_t k_draft_fallback_id = 32;
inline constexpr int32_t k_dump_pad_id = 11;
inline constexpr int32_t k_session_kv_positions = 2048;
inline constexpr int32_t k_right_pad_extra = 11; // silent tokens after the delay
inline constexpr int32_t k_offline_delay = 30;
inline constexpr int32_t k_max_drafts = 8;

struct Model : transcribe_model {
    ~Model() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    HParams hp;
    Weights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<MelFrontend> mel;
    RealtimeSpecials specials;
    std::string path;
};

struct Session : transcribe_session {
    ~Session() override;

    causal_lm::KvCache kv_cache;
    causal_lm::KvCache kv_cache_batched;
    int32_t batched_n_seq = 0;
    int32_t batched_n_ctx = 0;
    std::vector<float> mel;        // the last log-mel spectrogram, band-major
    std::vector<float> audio_embd; // the last clip's audio embeddings, dec_hidden floats per token
    ggml_context *ada_ctx = nullptr;
    ggml_backend_buffer_t ada_buffer = nullptr;
    ggml_tensor *ada_scales = nullptr; // "ada.scale_all" F32 [dec_hidden, dec_n_layers]
    int32_t ada_delay = -1;
    bool flash_enc = true;
    bool flash_dec = true;
    // Streaming state, created idle here and filled by the stream hooks.
    std::vector<float> pcm;        // received samples not yet dropped
    int32_t delay_tokens = -1;     // -1 while no stream runs
    int32_t process_interval_ms = 0;
    int64_t received_at_last_pass = 0; // samples received when the last processing pass ran
    int64_t pcm_dropped = 0;
    causal_lm::KvCache enc_ring;
    int32_t enc_write_slot = 0;
    int32_t enc_ring_base = 0; // absolute encoder position of ring slot 0
    int32_t enc_frames = 0;
    std::vector<float> conv0_cache; // the last two mel frames embedded, bins innermost
    std::vector<float> conv1_cache; // the last conv0 output frame
    int32_t mel_consumed = 0;
    int32_t emb_first = 0; // absolute position of audio_embeds' first row
    std::vector<float> audio_embeds;
    int32_t emb_count = 0;
    bool prefilled = false;
    int32_t dec_pos = 0;
    int32_t last_token = 0;
    bool done = false;
    std::vector<int32_t> generated;
    int32_t final_limit = -1;
    std::vector<float> stem;    // stem frames embedded but not yet encoded (a pass the callback stopped)
    PendingFeeds pending_feeds; // received-sample counts of the passes an abort left unfinished
    int64_t stream_mel_us = 0, stream_conv_us = 0, stream_enc_us = 0, stream_enc_compute_us = 0, stream_dec_us = 0;
};

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);

void apply_family_invariants(transcribe_model &model);
int read_hparams(const gguf_context *ctx, HParams &hp);
int build_weights(ggml_context *ctx, const HParams &hp, Weights &w);
MelConfig mel_config(const HParams &hp);

// The delay-conditioned feed-forward norm weights of every decoder layer, kept on the session and
// rebuilt only when the delay changes.
int compute_ada_scales(Session &s, const Model &m, int32_t delay);

} // namespace transcribe::voxtral_realtime
