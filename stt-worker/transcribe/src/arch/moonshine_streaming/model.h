// The moonshine_streaming family: raw 16 kHz samples cut into frames of `frame_len`, each frame
// normalised on its own, compressed, embedded and subsampled by two causal convolutions; an encoder
// whose self-attention sees a window of neighbouring frames per layer; a learned position table in a
// small adapter; and the moonshine decoder (partial rotary self-attention, cross-attention, gated
// feed-forward) with its own output head, decoding greedily over a key/value cache. Because each
// encoder layer sees a bounded number of later frames, a frame's encoding is final once that much
// audio has arrived, which is what streaming builds on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/moonshine/model.h"
#include "blocks/encdec_cache.h"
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

namespace transcribe::moonshine_streaming {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "moonshine_streaming";

extern const Arch arch;

// Fields named after their keys (below "stt.moonshine_streaming." unless they say otherwise).
struct MoonshineStreamingHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0; // read; keys and values use every head
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    float enc_frame_ms = 0.0f; // read, not used
    int32_t frame_len = 0;     // samples per input frame
    std::vector<int32_t> sliding_windows; // (left, right) per encoder layer, in frames
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position = 0; // decoder.max_position_embeddings: the frame limit
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = false;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t pad_id = -1;
    int32_t decoder_start_id = -1;
    float partial_rotary_factor = 0.8f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to = 0; // heads zero-padded to a multiple of this inside attention; below 1: none
    std::string frontend_type;
    int32_t sample_rate = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    bool lang_detect = false;
    bool translate = false;
    bool timestamps = false;
    bool streaming = true;
};

// Ten handles: attention norm, q, k, v, out, feed-forward norm, fc1 weight and bias, fc2 weight and bias.
struct MoonshineStreamingEncBlock {
    ggml_tensor *norm_attn_w = nullptr;
    ggml_tensor *q_w = nullptr, *k_w = nullptr, *v_w = nullptr, *out_w = nullptr;
    ggml_tensor *norm_ffn_w = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// The decoder layer is the moonshine one.
using MoonshineStreamingDecBlock = moonshine::MoonshineDecBlock;

struct MoonshineStreamingWeights {
    ggml_tensor *comp_log_k = nullptr;
    ggml_tensor *embed_linear_w = nullptr;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
    ggml_tensor *enc_final_norm_w = nullptr;
    std::vector<MoonshineStreamingEncBlock> enc_blocks;
    ggml_tensor *pos_emb = nullptr;
    ggml_tensor *adapter_proj_w = nullptr; // only with adapter_has_proj
    ggml_tensor *token_embedding = nullptr;
    ggml_tensor *dec_final_norm_w = nullptr;
    ggml_tensor *lm_head = nullptr;
    std::vector<MoonshineStreamingDecBlock> dec_blocks;
};

using MoonshineStreamingKvCache = EncDecKvCache;

struct MoonshineStreamingModel : transcribe_model {
    ~MoonshineStreamingModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    MoonshineStreamingHParams hp;
    MoonshineStreamingWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::string path;
};

// What the encoder keeps between the steps of a stream: how far the front end and each layer have
// computed, and for each layer the input rows its later queries can still attend to.
struct StreamEncoderState {
    int32_t embedded = 0;                 // front-end frames computed
    std::vector<int32_t> ready;           // per layer: output frames computed
    std::vector<int32_t> held_first;      // per layer: frame of the first kept input row
    std::vector<std::vector<float>> held; // per layer: kept input rows, encoder d_model floats each
};

struct MoonshineStreamingSession : transcribe_session {
    ~MoonshineStreamingSession() override;

    MoonshineStreamingKvCache kv;
    // Frames from one layer's cross rows to the next's in `kv` (0: the cross length). A stream lays
    // its rows out at the store's capacity, so the rows of frames already committed stay in place and
    // each partial decode uploads only the frames committed since the last one.
    int32_t cross_stride = 0;
    int32_t cross_in_cache = 0; // the stream's first frames whose rows are in `kv` at that stride
    bool encoder_flash = true;
    bool decoder_flash = true;
    // What a stream keeps; a session that never streams leaves these empty.
    std::vector<float> pcm_buffer;
    int64_t pcm_start = 0; // absolute index of pcm_buffer's first sample
    std::vector<std::vector<float>> cross_k_rows, cross_v_rows;
    int32_t committed_frames = 0;
    int32_t decoded_frames = 0;
    bool input_capped = false;
    std::vector<std::vector<int32_t>> hypothesis_history;
    int32_t left_context_frames = 0;
    int32_t right_context_frames = 0;
    int32_t conv_context_frames = 4;
    int32_t samples_per_frame = 0;
    int32_t partial_interval_frames = 0;
    StreamEncoderState encoder_state;
    PendingFeeds pending_feeds; // absolute sample ends of the feeds an abort left unfinished
};

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);
int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params);
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params);

void apply_family_invariants(transcribe_model &model);
// 1 without a context, 4 (logged) at the first missing, mistyped or invalid key, else 0.
int read_moonshine_streaming_hparams(const gguf_context *ctx, MoonshineStreamingHParams &hp);
int build_moonshine_streaming_weights(ggml_context *ctx, const MoonshineStreamingHParams &hp,
                                      MoonshineStreamingWeights &w);

// The largest number of encoder frames of one utterance or stream: the position table's rows.
int adapter_max_frames(const MoonshineStreamingHParams &hp);
// min(P * frame_len / 4, P * 250) ms; 0 when either is not positive.
int64_t moonshine_streaming_max_audio_ms(const MoonshineStreamingHParams &hp);

// Frames of context the encoder's windows need around a frame: Σ max(left - 1, 0) before it and
// Σ max(right - 1, 0) after it. The loader bounds every value, so the sums fit.
int32_t left_context_frames(const MoonshineStreamingHParams &hp);
int32_t right_context_frames(const MoonshineStreamingHParams &hp);

bool kv_cache_init(MoonshineStreamingKvCache &cache, ggml_backend_t backend, int n_ctx, int cross_len, int d_model,
                   int n_layers, ggml_type type);
bool kv_cache_init_batched(MoonshineStreamingKvCache &cache, ggml_backend_t backend, int n_ctx, int cross_len,
                           int d_model, int n_layers, int n_streams, ggml_type type);

// The cache's element type for a session: F16 for the caller's KV type 2, else F32.
ggml_type session_cache_type(const MoonshineStreamingSession &session);

} // namespace transcribe::moonshine_streaming
