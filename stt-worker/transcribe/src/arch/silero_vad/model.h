// The silero_vad family: a small voice-activity model. Each frame of 16 kHz audio, with a short context
// carried over from the previous frame, goes through an STFT-magnitude front end, four 1-D convolutions
// with ReLU and one LSTM cell; a one-unit head gives the probability that the frame holds speech.
// Models come from GGUF files or from Silero .bin files; both end in the same Model.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "core/model.h"
#include "core/session.h"
#include "core/weights.h"

struct gguf_context;

namespace transcribe {
struct Loader;
}

namespace transcribe::silero_vad {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "silero_vad";

extern const Arch arch;

inline constexpr int kLayers = 4;

struct HParams {
    int32_t sample_rate = 16000;
    int32_t n_fft = 256;
    int32_t hop_length = 128;
    int32_t frame_samples = 512;
    int32_t context_samples = 64;
    int32_t reflect_pad = 64;
    std::array<int32_t, kLayers + 1> encoder_channels{};
    std::array<int32_t, kLayers> encoder_strides{};
    int32_t lstm_hidden = 128;

    // Derived.
    int32_t n_bins = 0;
    int32_t n_bins_padded = 0;
    int32_t window_samples = 0;
    int32_t padded_samples = 0;
    int32_t n_stft_frames = 0;
    std::array<int32_t, kLayers> enc_steps{};
};

struct Weights {
    ggml_tensor *stft_basis = nullptr;
    std::array<ggml_tensor *, kLayers> conv_w{};
    std::array<ggml_tensor *, kLayers> conv_b{};
    ggml_tensor *lstm_w_ih = nullptr;
    ggml_tensor *lstm_w_hh = nullptr;
    ggml_tensor *lstm_b_ih = nullptr;
    ggml_tensor *lstm_b_hh = nullptr;
    ggml_tensor *head_w = nullptr;
    ggml_tensor *head_b = nullptr;
};

// Where one tensor of a Silero .bin file lies, between the header pass and the weight pass.
struct BinRecord {
    int64_t data_offset = 0;
    int64_t n_elements = 1;
    int32_t type = 0; // 0 F32, 1 F16
    bool present = false;
};

struct Model : transcribe_model {
    Model();
    ~Model() override;

    HParams hp;
    Weights w;
    ggml_context *weight_ctx = nullptr;
    load_common::WeightStorage storage;
    BackendPlan plan;

    // Derived weights: on the primary backend.
    ggml_context *derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    ggml_tensor *stft_basis_padded = nullptr;
    std::array<ggml_tensor *, kLayers> layer_matrix{};
    std::array<ggml_tensor *, kLayers> layer_bias{};
    // Where layer l's kernel lies whole in its matrix: the rows of an output step whose three taps all
    // fall inside the window, over those taps' columns (a byte offset into the matrix), or -1 when no
    // step has all three inside. Every output step multiplies the same numbers, so scoring reads this
    // band once for all steps instead of the whole matrix with its zeros.
    std::array<int64_t, kLayers> kernel_band{-1, -1, -1, -1};
    ggml_tensor *lstm_bias = nullptr;
    // Derived weights: on the host, for the LSTM step.
    std::vector<float> w_hh_t; // H x 4H: row k holds hidden unit k's weight to every gate row
    std::vector<float> head_w;
    float head_b = 0.0f;

    std::string path;
    std::vector<BinRecord> bin_records; // .bin models between the two load passes
};

// The traces written while tensor dumping is on, flushed by reset.
struct DumpTrace {
    std::vector<float> stft_mag;
    std::array<std::vector<float>, kLayers> enc_out;
    std::vector<float> lstm_h;
    std::vector<float> lstm_c;
    std::vector<float> probs;
    int64_t frames = 0;
};

struct GraphCache {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *windows = nullptr;
    ggml_tensor *stft_mag = nullptr;
    std::array<ggml_tensor *, kLayers> enc_out{};
    ggml_tensor *gates = nullptr;
    int32_t n_windows = 0; // 0: none built
};

struct Session : transcribe_vad_session {
    ~Session() override;
    // The cached graph lived in the released compute context.
    void on_scratch_released() override;

    std::vector<float> h;
    std::vector<float> c;
    std::vector<float> context;
    std::vector<float> window;      // one padded window
    std::vector<float> window_batch; // n_stft_frames * n_fft per window of the block
    std::vector<float> gate_batch;  // 4H per window of the block
    std::vector<float> gates;       // 4H: the current frame
    GraphCache cache;
    DumpTrace trace;
};

// ---- model file and loading ----

// 0 or 4 (logged).
int read_hparams(const gguf_context *ctx, HParams &hp);
int read_i32_array(const gguf_context *ctx, const char *key, int32_t *dst, size_t n);
// The fifteen tensors by name, F32 with the extents the hyper-parameters give: 0 or 4.
int bind_weights(ggml_context *ctx, const HParams &hp, Weights &w);
// Backends and weight placement; `gguf` null places copies (the .bin path).
int init_storage(Model &model, const transcribe_model_load_params *params, const gguf_context *gguf);
// Sets the roles, the feature bit and the file-independent fields both load paths share.
void apply_family_invariants(Model &model);

int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);

// Silero .bin files, called by the engine's loader.
int load_from_bin_header(const char *path, transcribe_model **out);
int load_from_bin_weights(const transcribe_model_load_params *params, transcribe_model *model);

// ---- derived weights ----

// Derived weights above this many bytes are refused as out of memory: hyper-parameters within their
// ranges can still ask for many gigabytes of unrolled convolutions.
inline constexpr int64_t kDerivedBytesCeiling = int64_t(1) << 30;

// Time steps entering layer l (the STFT frames for layer 0) and the width of one of its steps.
inline int64_t steps_in(const HParams &hp, int l) { return l == 0 ? hp.n_stft_frames : hp.enc_steps[l - 1]; }
inline int64_t width_in(const HParams &hp, int l) { return l == 0 ? hp.n_bins_padded : hp.encoder_channels[l]; }

// Byte offset of layer l's kernel band in its matrix, or -1 (see Model::kernel_band).
int64_t kernel_band_offset(const HParams &hp, int l);

// Bytes of the ten derived tensors for these hyper-parameters, computed in 64 bits.
int64_t derived_weight_bytes(const HParams &hp);
// 0 or 7.
int build_derived_weights(Model &model);

// ---- scoring ----

inline constexpr int kBlockFrames = 256;
inline constexpr int kMinGraphWindows = 4;

int vad_frame_samples(const transcribe_model *model);
transcribe_vad_session *vad_new_session();
void vad_reset(transcribe_vad_session *session);
int vad_score(transcribe_vad_session *session, const float *pcm, int64_t n, float *probs);

void build_windows(Session &s, const HParams &hp, const float *pcm, int frames, float *window_batch);
int encode_block(Session &s, const Model &model, const float *window_batch, int n_windows, int frames,
                 float *gate_batch);
void decode_block(Session &s, const Model &model, const float *gate_batch, int frames, float *probs);

// The single-precision exponential the LSTM step uses, and the two activations built on it.
float fast_exp(float x);
float fast_sigmoid(float x);
float fast_tanh(float x);

} // namespace transcribe::silero_vad
