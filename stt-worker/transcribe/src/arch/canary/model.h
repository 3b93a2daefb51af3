// The canary family: the conformer encoder and cached transformer decoder of the shared
// encoder-decoder graphs, with a prompt of special tokens that the file lists one key at a time, in
// one of two formats ("canary", "canary2"), language tokens of its own, advertised translation pairs
// and, with "canary2", a caller's transcript prefix encoded by a per-language sub-tokenizer.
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

namespace transcribe::canary {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "canary";

extern const Arch arch;

// Positions of a "canary2" prompt before the prefix (one more with a single tokenizer).
inline constexpr int32_t kCanary2PromptLength = 9;

// The special-token ids in the order they are stored; pnc and nopnc side by side.
struct SpecialIds {
    int32_t startoftranscript = -1;
    int32_t startofcontext = -1;
    int32_t endoftext = -1;
    int32_t pad = -1;
    int32_t nospeech = -1;
    int32_t pnc[2] = {-1, -1}; // [0] nopnc, [1] pnc: indexed by the flag
    int32_t itn = -1;
    int32_t noitn = -1;
    int32_t timestamp = -1;
    int32_t notimestamp = -1;
    int32_t diarize = -1;
    int32_t nodiarize = -1;
    int32_t spkchange = -1;
    int32_t audioseparator = -1;
    int32_t transcribe = -1;
    int32_t translate = -1;
};

struct CanaryHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_d_ff = 0;
    int32_t max_position = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool pre_ln = true;
    bool learn_positional_encodings = false;
    bool encoder_decoder_proj = false;
    bool single_sp = false;
    // The per-language sub-tokenizers: code, first id and id count of each.
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_offsets;
    std::vector<int32_t> lang_sizes;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    std::string prompt_format;
    SpecialIds special;
    // Languages that have a token, with their ids.
    std::vector<std::string> languages;
    std::vector<int32_t> language_ids;
    std::vector<std::string> translation_pairs; // "src>tgt"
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
};

using CanaryBlock = encdec::ConformerLayer;
using CanaryDecBlock = encdec::DecoderLayer;
// The head has its own matrix ("dec.head.weight"); the projection is bound only when the file has it.
using CanaryWeights = encdec::Weights;
using CanaryKvCache = EncDecKvCache;

struct CanaryModel : transcribe_model {
    ~CanaryModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    CanaryHParams hp;
    CanaryWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context *bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context *promote_ctx = nullptr;
    ggml_backend_buffer_t promote_buffer = nullptr;
    std::unique_ptr<MelFrontend> mel;
    bool mel_built = false;
    std::string path;
};

struct CanarySession : encdec::NetSession {};

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);
int run_validate(const transcribe_session *session, const transcribe_run_params *params);

void apply_family_invariants(transcribe_model &model);
int read_canary_hparams(const gguf_context *ctx, CanaryHParams &hp);
int build_canary_weights(ggml_context *ctx, const CanaryHParams &hp, CanaryWeights &w);
int fuse_batch_norm(CanaryModel &model);
int promote_conv_pw_to_f32_on_cpu(CanaryModel &model);
uint64_t canary_max_audio_ms(const CanaryHParams &hp);

bool kv_cache_init(CanaryKvCache &cache, ggml_backend_t backend, int n_ctx, int t_enc, int d_model, int n_layers,
                   ggml_type type);
bool kv_cache_init_batched(CanaryKvCache &cache, ggml_backend_t backend, int n_ctx, int t_max, int d_model,
                           int n_layers, int n_batch, ggml_type type);

// The shape of the shared graphs for this model.
encdec::NetShape net_shape(const CanaryHParams &hp);

// The decoder context of a session: its n_ctx when 1 <= n_ctx < max_position, else max_position
// (1024 when the file gives none).
int32_t decoder_context(int32_t session_n_ctx, const CanaryHParams &hp);

// Prompts.
int32_t find_language_id(const CanaryHParams &hp, const char *code);
bool translation_pair_allowed(const CanaryHParams &hp, const char *src, const char *tgt);
std::vector<int32_t> build_prompt_canary(const CanaryHParams &hp, int32_t src_id, int32_t tgt_id, const char *task,
                                         bool pnc);
int encode_canary2_prefix(const CanaryModel &model, const char *prefix, const char *lang, std::vector<int32_t> &out);
std::vector<int32_t> build_prompt_canary2(const CanaryModel &model, const CanaryHParams &hp, int32_t src_id,
                                          int32_t tgt_id, const char *task, bool pnc,
                                          const std::vector<int32_t> &prefix);

} // namespace transcribe::canary
