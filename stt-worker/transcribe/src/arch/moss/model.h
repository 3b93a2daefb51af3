// The moss family: a Whisper-style audio encoder over fixed chunks of log-mel spectrogram, an adaptor
// that merges groups of encoder frames into the embedding space of a decoder-only language model, and
// that model, which writes a transcript where time markers and speaker tags delimit speaker turns.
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

namespace transcribe::moss {

extern const Arch arch;

inline constexpr const char *k_default_variant = "moss-transcribe-diarize";
inline constexpr int32_t k_generation_reserve = 256;
inline constexpr int32_t k_session_kv_positions = 2048;

struct MossHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t adaptor_input_dim = 0;
    int32_t audio_merge_size = 0;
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
    bool dec_tie_word_embeddings = true;
    int32_t dec_vocab_size = 0;
    int32_t audio_token_id = 0;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prompt_prefix_tokens;
    std::vector<int32_t> prompt_suffix_tokens;
    std::vector<int32_t> digit_tokens;
    std::string prompt_instruction;
    std::vector<int32_t> instruction_head_tokens;
    std::vector<int32_t> instruction_tail_tokens;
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
    std::string frontend_mel_norm = "slaney";
    bool frontend_center = true;
    int32_t frontend_chunk_length = 0;
    int64_t frontend_n_samples = 0; // the file's u32, kept whole: the chunk length is checked before use
    int32_t frontend_nb_max_frames = 0;
    // Set at load from the tokenizer.
    int32_t eos_token_id = -1;
    int32_t tokenizer_vocab = 0;
};

using MossEncBlock = WhisperEncBlock;

struct MossDecBlock {
    ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
    ggml_tensor *q_norm = nullptr, *k_norm = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
    ggml_tensor *gate_up = nullptr; // packed at load, gate rows first
};

struct MossWeights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor *pos_emb = nullptr; // [d, max_source_positions]
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
    std::vector<MossEncBlock> enc_blocks;
    ggml_tensor *ada_fc1_w = nullptr, *ada_fc1_b = nullptr;
    ggml_tensor *ada_fc2_w = nullptr, *ada_fc2_b = nullptr;
    ggml_tensor *ada_norm_w = nullptr, *ada_norm_b = nullptr;
    ggml_tensor *token_embd = nullptr; // also the output head (tied)
    std::vector<MossDecBlock> dec_blocks;
    ggml_tensor *output_norm = nullptr;
};

struct MossModel : transcribe_model {
    ~MossModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    MossHParams hp;
    MossWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<MelFrontend> mel; // present once the weights are loaded
    std::string path;
};

struct MossSession : transcribe_session {
    ~MossSession() override;

    std::vector<float> mel; // the chunk being encoded, band after band
    causal_lm::KvCache kv_cache;
    causal_lm::KvCache kv_cache_batched;
    int32_t batched_n_seq = 0;
    int32_t batched_n_ctx = 0;
    std::vector<float> audio_embd; // the last single run's audio embeddings, token after token
    bool flash_enc = true;
    bool flash_dec = true;
};

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);

void apply_family_invariants(transcribe_model &model);
int read_moss_hparams(const gguf_context *ctx, MossHParams &hp);
int build_moss_weights(ggml_context *ctx, const MossHParams &hp, MossWeights &w);

// Hot words need an instruction whose head + encoding + tail is the default suffix: only then can a
// run rewrite the suffix without changing what the model was trained to read.
bool moss_supports_hotwords(const MossModel &model);
// The longest audio whose prompt leaves the generation reserve free; 0 when the sizes give none.
int64_t moss_max_audio_ms(const MossHParams &hp);

// Samples per encoder chunk: "stt.frontend.n_samples" when positive, else 30 seconds.
int64_t chunk_samples(const MossHParams &hp);

} // namespace transcribe::moss
