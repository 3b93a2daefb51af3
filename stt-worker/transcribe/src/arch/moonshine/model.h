// The moonshine family: short utterances from raw 16 kHz samples. A three-layer convolution stem
// with one GroupNorm replaces a mel front end; a pre-norm transformer encoder with partial rotary
// position embeddings follows, and a pre-norm decoder with rotary self-attention, cross-attention to
// the encoder and a gated (SwiGLU) feed-forward decodes greedily over a key/value cache until the
// end token or the decoder's position limit.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "blocks/encdec_cache.h"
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

namespace transcribe::moonshine {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "moonshine";

extern const Arch arch;

struct MoonshineHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0; // read and kept; keys and values use every head
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t pad_id = -1;
    int32_t decoder_start_id = -1;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to = 0; // a multiple the head width is padded to; below 1: none
    std::vector<int32_t> stem_channels;
    std::vector<int32_t> stem_kernels;
    std::vector<int32_t> stem_strides;
    int32_t groupnorm_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool lang_detect = false;
    bool translate = false;
    bool timestamps = false;
};

struct MoonshineEncBlock {
    ggml_tensor *norm_attn_w = nullptr;
    ggml_tensor *q_w = nullptr, *k_w = nullptr, *v_w = nullptr, *out_w = nullptr;
    ggml_tensor *norm_ffn_w = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct MoonshineDecBlock {
    ggml_tensor *norm_self_w = nullptr;
    ggml_tensor *self_q_w = nullptr, *self_k_w = nullptr, *self_v_w = nullptr, *self_out_w = nullptr;
    ggml_tensor *norm_cross_w = nullptr;
    ggml_tensor *cross_q_w = nullptr, *cross_k_w = nullptr, *cross_v_w = nullptr, *cross_out_w = nullptr;
    ggml_tensor *norm_ffn_w = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct MoonshineWeights {
    ggml_tensor *conv0_w = nullptr;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
    ggml_tensor *groupnorm_w = nullptr, *groupnorm_b = nullptr;
    ggml_tensor *enc_final_norm_w = nullptr;
    std::vector<MoonshineEncBlock> enc_blocks;
    ggml_tensor *token_embedding = nullptr; // also the head
    ggml_tensor *dec_final_norm_w = nullptr;
    std::vector<MoonshineDecBlock> dec_blocks;
};

using MoonshineKvCache = EncDecKvCache;

struct MoonshineModel : transcribe_model {
    ~MoonshineModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    MoonshineHParams hp;
    MoonshineWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::string path;
};

struct MoonshineSession : transcribe_session {
    ~MoonshineSession() override;

    std::vector<float> encoder_copy; // [D, T_enc] of the last encoded utterance
    int32_t t_enc = 0;
    MoonshineKvCache kv;
    bool encoder_flash = true;
    bool decoder_flash = true;
};

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);
int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params);
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params);

void apply_family_invariants(transcribe_model &model);
int read_moonshine_hparams(const gguf_context *ctx, MoonshineHParams &hp);

// The key readers of both moonshine families, logging under `tag`. Optional: absent gives the
// default; a UINT32 (FLOAT32) value is taken; any other type is "<tag>: KV <key> has wrong type", 4.
int read_optional_u32_kv(const gguf_context *ctx, const char *key, const char *tag, int32_t def, int32_t &out);
int read_optional_f32_kv(const gguf_context *ctx, const char *key, const char *tag, float def, float &out);
// A required array of UINT32 or INT32 elements, any length: missing, not an array or another element
// type each log their line and give 4; otherwise `out` holds the elements.
int read_required_u32_array_kv(const gguf_context *ctx, const char *key, const char *tag, std::vector<int32_t> &out);
// What both moonshine families need of their rotary and padding keys beyond the checks of their key
// tables (`ns` is the keys' namespace, "stt.moonshine"): every rotated head turns at least one pair of
// dimensions, since ggml's rotary embedding spins for ever on none; and heads are padded to a
// multiple of at most 256, the widest head a flash-attention kernel takes, since a wider pad costs
// its width in every attention of every frame. 0, or 4 with a message naming the key.
int check_rotary_and_padding(const char *tag, const char *ns, float rotary_factor, int32_t pad_to,
                             std::initializer_list<int32_t> head_widths);
int build_moonshine_weights(ggml_context *ctx, const MoonshineHParams &hp, MoonshineWeights &w);

// 250 ms a decoder position; 0 without a position limit.
int64_t moonshine_max_audio_ms(const MoonshineHParams &hp);

// Encoder frames the stem leaves of n samples (no padding); 0 when the input is too short.
int32_t encoder_t_enc(const MoonshineHParams &hp, int64_t n_samples);

// The cache of n_ctx self positions and t_enc cross frames (F32 or F16), or of `n_batch` such slabs;
// false (logged) leaves it empty.
bool kv_cache_init(MoonshineKvCache &cache, ggml_backend_t backend, int n_ctx, int t_enc, int width, int layers,
                   ggml_type type);
bool kv_cache_init_batched(MoonshineKvCache &cache, ggml_backend_t backend, int n_ctx, int t_max, int width,
                           int layers, int n_batch, ggml_type type);

// The cache's element type for a session: F16 for the caller's KV type 2, else F32.
ggml_type session_cache_type(const MoonshineSession &session);

} // namespace transcribe::moonshine
