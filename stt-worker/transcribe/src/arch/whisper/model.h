// The whisper family: a two-convolution audio stem under pre-norm transformer blocks with learned
// positions, and a decoder with self- and cross-attention whose head is its token embedding. The
// model and session objects, the key/value cache and encoder-output buffer the decoding drives, and
// the load hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/whisper/encoder.h"
#include "blocks/encdec_cache.h"
#include "blocks/tokenizer.h"
#include "core/bin_loader.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/session.h"
#include "core/weights.h"
#include "ggml-backend.h"

namespace transcribe {
struct Loader;
}

namespace transcribe::whisper {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "whisper";

extern const Arch arch;

// The shared encoder-decoder store; a single stream rounds its cross capacity up to a multiple of 256.
struct WhisperKvCache : EncDecKvCache {
    // Releases the store and forgets its sizes but n_ctx.
    void free();
};

struct WhisperEncOut {
    ggml_tensor *tensor = nullptr; // "enc_out" F32 [d_model, T]
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t d_model = 0;
    int32_t T = 0;

    void free();
};

struct WhisperModel : transcribe_model {
    ~WhisperModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    WhisperHParams hp;
    WhisperWeights w;
    ggml_context *weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::string path;
    std::vector<std::string> languages;     // codes in the file's order
    std::vector<int32_t> language_token_ids; // "<|code|>" per code; empty without language detection
    std::unique_ptr<MelFrontend> mel;
    // Legacy files between the header and the weights: where each tensor's bytes lie, and the file's
    // filterbank.
    std::vector<bin_loader::BinStreamSlot> bin_slots;
    std::vector<float> bin_mel_filters;
};

struct WhisperSession : transcribe_session {
    ~WhisperSession() override;
    // The next graph gets a fresh compute context.
    void on_scratch_released() override { compute_ctx_size = 0; }

    int32_t kv_type = 0;
    size_t compute_ctx_size = 0; // bytes of the current compute context; 0: none
    WhisperEncOut enc_out;
    WhisperKvCache kv;
    bool encoder_flash = true;
    bool decoder_flash = true;
    std::vector<transcribe_whisper_chunk_trace> traces; // the last run's windows in decode order
    std::vector<float> mel;  // the last run's frame-major mel
    int step_path_override = -1; // tests: 0 rebuilds every step, 1 reuses one step graph; -1 by backend
};

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out);

void apply_family_invariants(transcribe_model &model);

// Binds every tensor of the catalogue, the encoder's first: 1 null context, 4 at the first fault.
int build_whisper_weights(ggml_context *ctx, const WhisperHParams &hp, WhisperWeights &w);

// The non-speech pieces of a legacy vocabulary, then its start-of-transcript, task, start-of-language-
// model, previous-text and no-speech ids.
std::vector<int32_t> synthesize_bin_suppress_tokens(bool multilingual, int32_t n_vocab);

// A zeroed store of n_ctx self positions and the encoder length rounded up to 256 cross positions.
bool kv_cache_init(WhisperKvCache &cache, ggml_backend_t backend, int n_ctx, int t_enc, int d_model, int n_layers,
                   ggml_type type);
// B streams of T_enc cross positions each ("_b" names); B <= 1 is kv_cache_init.
bool kv_cache_init_batched(WhisperKvCache &cache, ggml_backend_t backend, int n_ctx, int t_enc, int d_model,
                           int n_layers, int n_streams, ggml_type type);

int whisper_run(transcribe_session *session, const float *samples, int n_samples, const transcribe_run_params *params);
// Several utterances: those that fit one window decode together through one batched step graph on GPU
// backends, the others (and every input elsewhere) one by one; one result set per input, in order.
int whisper_run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
                      const transcribe_run_params *params);
// Each input through whisper_run in turn, its result (or its status) captured.
int whisper_run_batch_serial(WhisperSession &session, const float *const *samples, const int *counts, int n,
                             const transcribe_run_params *params);
bool accepts_ext_kind(const transcribe_model *model, transcribe_ext_slot slot, uint32_t kind);
// The run's extension, prefix and prompting checks before anything is cleared.
int run_validate(const transcribe_session *session, const transcribe_run_params *params);

// Self-attention lengths are padded to this for the fused kernel on Metal.
int kv_pad_self_attn(BackendKind kind, bool flash);

// A fresh F32 [d_model, T] buffer "enc_out" on `backend`; false (logged) leaves the record empty.
bool enc_out_init(WhisperEncOut &out, ggml_backend_t backend, int d_model, int T);

} // namespace transcribe::whisper
