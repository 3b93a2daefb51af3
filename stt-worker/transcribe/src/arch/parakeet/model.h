// The parakeet family: FastConformer speech models with a token-and-duration transducer head (TDT), a
// plain transducer head (RNN-T) or a CTC head, optionally with a language-prompt conditioner, a
// voice-activity head and speaker kernels. The hyper-parameters and the weight record are also the
// encoder description of the sortformer diarizer, so they live in this public header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/stream_state.h"
#include "blocks/encdec_net.h"
#include "blocks/mel_frontend.h"
#include "blocks/phrase_boost.h"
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

namespace transcribe::sortformer {
struct SortformerEmbedded;
struct DiarStreamScratch;
} // namespace transcribe::sortformer

namespace transcribe::parakeet {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "parakeet";

extern const Arch arch;

inline constexpr const char *k_default_variant = "tdt-0.6b-v2";

// Attention contexts and chunk choices are encoder-frame counts that size 32-bit tables and masks
// (L + R + block, positional rows); a file asking for more is refused.
inline constexpr int32_t kMaxAttentionFrames = 65536;

enum AttStyle : int32_t { STYLE_REGULAR = 0, STYLE_CHUNKED_LIMITED = 1, STYLE_CHUNKED_LIMITED_WITH_RC = 2 };
enum ConvNorm : int32_t { CONV_NORM_BATCH = 0, CONV_NORM_LAYER = 1 };

struct ParakeetHParams {
    int32_t head_kind = HEAD_TDT;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = STYLE_REGULAR;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = CONV_NORM_BATCH;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_num_extra_outputs = 0;
    std::string joint_activation;
    std::vector<int32_t> tdt_durations;
    int32_t tdt_max_symbols = 10;
    bool symbol_budget_global = false;
    bool length_masking = false;
    bool length_masking_transformers = false;
    bool has_vad = false;
    int32_t vad_hidden = 0;
    int32_t vad_context_kernel = 0;
    float vad_speech_threshold = 0.5f;
    float vad_min_speech_seconds = 0.1f;
    float vad_min_gap_seconds = 0.1f;
    float seg_max_segment_seconds = 30.0f;
    float seg_min_segment_seconds = 1.0f;
    float seg_min_pause_seconds = 0.2f;
    float seg_scan_block_seconds = 120.0f;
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
    int32_t ctc_classes = 0;
    bool has_prompt = false;
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;
    std::string prompt_activation;
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    int32_t prompt_auto_id = -1;
    bool has_spk_kernel = false;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    bool add_bg_spk_kernel = false;
};

// One conformer layer; the same record the other conformer families bind.
using ParakeetBlock = encdec::ConformerLayer;

struct ParakeetPredictor {
    struct LstmLayer {
        ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
    };
};

struct ParakeetSpkKernel {
    int32_t layer = 0;
    ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr;
    bool has_bg = false;
    ggml_tensor *bg_w0 = nullptr, *bg_b0 = nullptr, *bg_w3 = nullptr, *bg_b3 = nullptr;
};

struct ParakeetWeights {
    ggml_tensor *pre_conv0_w = nullptr, *pre_conv0_b = nullptr;
    ggml_tensor *pre_conv2_w = nullptr, *pre_conv2_b = nullptr;
    ggml_tensor *pre_conv3_w = nullptr, *pre_conv3_b = nullptr;
    ggml_tensor *pre_conv5_w = nullptr, *pre_conv5_b = nullptr;
    ggml_tensor *pre_conv6_w = nullptr, *pre_conv6_b = nullptr;
    ggml_tensor *pre_out_w = nullptr, *pre_out_b = nullptr;
    std::vector<ParakeetBlock> blocks;
    ggml_tensor *pred_embed = nullptr;
    std::vector<ParakeetPredictor::LstmLayer> pred_lstm;
    ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
    ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
    ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
    ggml_tensor *prompt_mlp0_w = nullptr, *prompt_mlp0_b = nullptr;
    ggml_tensor *prompt_mlp2_w = nullptr, *prompt_mlp2_b = nullptr;
    std::vector<ParakeetSpkKernel> spk_kernels;
    ggml_tensor *vad_proj_w = nullptr, *vad_proj_b = nullptr;
    ggml_tensor *vad_ctx_w = nullptr, *vad_ctx_b = nullptr;
    ggml_tensor *vad_out_w = nullptr, *vad_out_b = nullptr;
};

struct ParakeetModel : transcribe_model {
    ~ParakeetModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    ParakeetHParams hparams;
    // Present for chunked_limited_with_rc models without length masking: the offline run switches to
    // it beyond the full-attention limit.
    std::optional<ParakeetHParams> offline_windowed_hparams;
    ParakeetWeights weights;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context *bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context *pw_ctx = nullptr;
    ggml_backend_buffer_t pw_buffer = nullptr;
    std::unique_ptr<MelFrontend> mel;
    HostDecoderWeights host_decoder;
    // The speaker diarizer some files carry, with its folded batch norms and its own front end.
    std::unique_ptr<sortformer::SortformerEmbedded> diarizer;
    ggml_context *diar_bn_ctx = nullptr;
    ggml_backend_buffer_t diar_bn_buffer = nullptr;
    std::unique_ptr<MelFrontend> diar_mel;
    std::string path;
};

struct ParakeetSession : transcribe_session {
    ParakeetSession();
    ~ParakeetSession() override;

    void on_scratch_released() override {
        last_encoder_out = nullptr;
        chunk_graph.forget();
    }

    ggml_tensor *last_encoder_out = nullptr;
    std::vector<float> features;
    std::vector<float> pos_table;
    std::vector<float> pos_freqs;
    std::vector<float> encoder_out;
    std::vector<TdtToken> raw_tokens;
    std::vector<std::string> vocab_terms;
    PhraseBoost vocab_boost;

    // Streaming.
    ParakeetStreamingCaches streaming_caches;
    ParakeetStreamingDecoderState stream_decoder;
    ParakeetChunkGraph chunk_graph;
    ParakeetBufferedStream buffered;
    bool buffered_mode = false;
    std::vector<float> stream_pcm;
    // The stream's decoded tokens, apart from raw_tokens so that a run on the session between two
    // feeds leaves the stream's transcript alone.
    std::vector<TdtToken> stream_tokens;
    transcribe_run_params stream_params{};
    std::string stream_language; // the stream's own copy of the run's language
    int64_t stream_samples = 0;
    size_t stream_tokens_published = 0; // stream tokens in the session's result
    PendingFeeds pending_feeds;         // stream sample counts of the feeds an abort left unfinished

    // The embedded diarizer's stream state of a multi-speaker run.
    std::unique_ptr<sortformer::DiarStreamScratch> diar_scratch;
};

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);

void apply_family_invariants(transcribe_model &model);
int read_parakeet_hparams(const gguf_context *ctx, ParakeetHParams &hp);
// Also stores the CTC head's class count in hp.ctc_classes.
int build_parakeet_weights(ggml_context *ctx, ParakeetHParams &hp, ParakeetWeights &w);
int fuse_batch_norm(ParakeetModel &model);
int promote_conv_pw_to_f32_on_cpu(ParakeetModel &model);

// Frames (or mel bins) left after the front's three stride-2 steps for the model's attention style.
int64_t subsampled_length(const ParakeetHParams &hp, int64_t n);
int64_t subsampled_mel_bins(const ParakeetHParams &hp);

// Language prompts.
std::vector<std::string> prompt_language_aliases(const ParakeetHParams &hp, const transcribe_capabilities &caps);
int32_t resolve_prompt_id(const ParakeetHParams &hp, const char *language);
bool fill_prompt_one_hot(std::vector<float> &out, int32_t num_prompts, int32_t frames, int32_t batch,
                         const std::vector<int32_t> &ids);

} // namespace transcribe::parakeet
