// The cohere_asr family: a conformer encoder with relative-position attention over 8x subsampled
// log-mel frames, and a transformer decoder with self-attention, cross-attention to the encoder output
// and a head tied to the token embedding, decoded greedily from a fixed prompt of special tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/encdec_cache.h"
#include "blocks/encdec_net.h"
#include "blocks/encdec_run.h"
#include "blocks/mel_frontend.h"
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

namespace transcribe::cohere {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "cohere";

extern const Arch arch;

// Prompt positions every decode starts with; a decoder context must hold them.
inline constexpr int32_t kPromptLength = 10;

struct CohereHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = true;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_inner = 0;
    int32_t dec_max_seq_len = 0;
    std::string dec_activation;
    int32_t decoder_start_token_id = 0;
    bool head_log_softmax = true;
    bool head_tied = true;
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
    std::string pad_mode;
    // From the tokenizer.
    int32_t vocab_size = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
};

using CohereBlock = encdec::ConformerLayer;
using CohereDecBlock = encdec::DecoderLayer;
// The head is the token embedding itself.
using CohereWeights = encdec::Weights;

using CohereKvCache = EncDecKvCache;

struct CohereModel : transcribe_model {
    ~CohereModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    CohereHParams hp;
    CohereWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context *bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context *bias_ctx = nullptr;
    ggml_backend_buffer_t bias_buffer = nullptr;
    ggml_context *promote_ctx = nullptr;
    ggml_backend_buffer_t promote_buffer = nullptr;
    std::unique_ptr<MelFrontend> mel;
    bool mel_built = false;
    std::string path;
};

// The session of the shared run: cached encoder output, key/value cache, features, positional table
// and the host copy of the encoder output.
struct CohereSession : encdec::NetSession {};

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);

int read_cohere_hparams(const gguf_context *ctx, CohereHParams &hp);
int build_cohere_weights(ggml_context *ctx, const CohereHParams &hp, CohereWeights &w);
uint64_t cohere_max_audio_ms(const CohereHParams &hp);
void apply_family_invariants(transcribe_model &model);

bool kv_cache_init(CohereKvCache &cache, ggml_backend_t backend, int n_ctx, int t_enc, int H, int n_layers,
                   ggml_type type);
bool kv_cache_init_batched(CohereKvCache &cache, ggml_backend_t backend, int n_ctx, int t_max, int H, int n_layers,
                           int n_batch, ggml_type type);

int fuse_batch_norm(CohereModel &model);
int fuse_encoder_q_bias(CohereModel &model);
int promote_conv_pw_to_f32_on_cpu(CohereModel &model);

} // namespace transcribe::cohere
