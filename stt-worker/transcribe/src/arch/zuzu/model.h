// The zuzu family: a streaming voice-activity and end-of-turn model. Every 40 ms step of 16 kHz audio
// becomes one feature column (log-mel spectra and a log energy, computed on the host in double
// precision); a two-frame mixer, a trunk of Mamba-2 state-space and sliding-window attention layers and
// two heads turn each column into a speech logit, a look-ahead speech logit and end-of-turn logits.
// Recurrent state (carries, convolution and scan states, ring caches) lives per stream on the backend
// and is read and written inside the same graph evaluation.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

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

namespace transcribe::sava {

// The family's name at the head of its log lines and errors.
inline constexpr const char *kTag = "zuzu";

extern const Arch arch;

struct AttnHParams {
    int32_t num_heads = 0;
    int32_t num_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t sliding_window = 0;
    float rope_theta = 10000.0f;
    bool xsa = false;
    float xsa_alpha = 1.0f;
};

struct HParams {
    int32_t sample_rate = 16000;
    int32_t frame_samples = 640;
    int32_t n_fft = 400;
    int32_t hop_length = 160;
    int32_t num_mels = 128;
    int32_t context_samples = 240;
    float mel_floor = 1e-10f;
    float log_energy_floor = 1e-5f;
    int32_t hidden_size = 512;
    int32_t ffn_size = 2048;
    float rms_eps = 1e-6f;
    std::vector<bool> layer_is_mamba;
    int32_t mixer_context_frames = 2;
    int32_t mamba_expand = 2;
    int32_t mamba_head_dim = 64;
    int32_t mamba_state_size = 128;
    int32_t mamba_num_groups = 1;
    int32_t mamba_conv_kernel = 4;
    AttnHParams trunk_attention;
    int32_t vad_hidden_size = 512;
    int32_t vad_ffn_size = 1536;
    AttnHParams vad_attention;
    int32_t turn_hidden_size = 512;
    int32_t turn_ffn_size = 1536;
    AttnHParams turn_attention;
    int32_t n_turn_horizons = 4;
    int32_t vad_embed_size = 64;
    int32_t lookahead_frames = 3;
    float no_speech_logit = -30.0f;
    double threshold = 0.9;

    // Derived after the checks.
    int32_t frames_per_step = 0;
    int32_t n_bins = 0;
    int32_t mel_values_per_step = 0;
    int32_t step_features = 0;
    int32_t d_inner = 0;
    int32_t ssm_heads = 0;
    int32_t conv_dim = 0;
};

struct AttnWeights {
    ggml_tensor *norm = nullptr;
    ggml_tensor *qkv = nullptr;
    ggml_tensor *q_norm = nullptr;
    ggml_tensor *k_norm = nullptr;
    ggml_tensor *out = nullptr;
};

struct MlpWeights {
    ggml_tensor *norm = nullptr;
    ggml_tensor *gate = nullptr;
    ggml_tensor *up = nullptr;
    ggml_tensor *down = nullptr;
};

struct Block {
    bool is_mamba = false;
    ggml_tensor *norm_mix = nullptr;
    ggml_tensor *ssm_in = nullptr;
    ggml_tensor *conv_w = nullptr;
    ggml_tensor *conv_b = nullptr;
    ggml_tensor *dt_bias = nullptr;
    ggml_tensor *a = nullptr;
    ggml_tensor *d = nullptr;
    ggml_tensor *norm_gated = nullptr;
    ggml_tensor *ssm_out = nullptr;
    AttnWeights attn;
    MlpWeights mlp;
};

struct Weights {
    ggml_tensor *mixer_proj = nullptr;
    ggml_tensor *mixer_norm = nullptr;
    std::vector<Block> trunk;
    ggml_tensor *trunk_norm = nullptr;

    ggml_tensor *vad_norm_in = nullptr;
    ggml_tensor *vad_down = nullptr;
    AttnWeights vad_attn;
    MlpWeights vad_mlp;
    ggml_tensor *vad_norm_out = nullptr;
    ggml_tensor *vad_readout_w = nullptr;
    ggml_tensor *vad_readout_b = nullptr;
    ggml_tensor *vad_readout_la_w = nullptr;
    ggml_tensor *vad_readout_la_b = nullptr;

    ggml_tensor *turn_norm_in = nullptr;
    ggml_tensor *turn_embed_w = nullptr;
    ggml_tensor *turn_embed_b = nullptr;
    ggml_tensor *turn_down = nullptr;
    AttnWeights turn_attn;
    MlpWeights turn_mlp;
    ggml_tensor *turn_norm_out = nullptr;
    ggml_tensor *turn_readout_w = nullptr;
    ggml_tensor *turn_readout_b = nullptr;
};

struct Model : transcribe_model {
    Model();
    ~Model() override;

    HParams hp;
    Weights w;
    TurnInfo turn{};
    std::vector<float> rope_freqs;        // head_dim / 2
    std::vector<double> mel_filterbank;   // num_mels rows of n_bins
    std::vector<double> window;           // n_fft, periodic Hann
    std::vector<double> twiddle_cos;      // cos(2 pi i / n_fft)
    std::vector<double> twiddle_sin;      // -sin(2 pi i / n_fft)
    ggml_context *weight_ctx = nullptr;
    load_common::WeightStorage storage;
    BackendPlan plan;
    std::string path;

    // The attention sets in the streams' cache order: trunk attention layers, then VAD, then turn.
    std::vector<const AttnHParams *> attention_sets() const;
};

// ---- per-stream state ----

struct SsmState {
    ggml_tensor *conv_state = nullptr; // [K - 1, Cd]
    ggml_tensor *ssm_state = nullptr;  // [N, P, H, 1]
};

struct AttnState {
    ggml_tensor *k_cache = nullptr; // [k * a, capacity]
    ggml_tensor *v_cache = nullptr; // [capacity, k * a]
    int32_t capacity = 0;
    int32_t window = 0;
};

// Values recorded per step while tensor dumping is on, written out at the next reset.
struct DumpTrace {
    std::vector<float> features, log_energy, speech_logit, lookahead_logit, turn_logits;
    std::vector<float> mixer_out, trunk_norm_out, vad_hidden, turn_speech, turn_input, turn_embed, turn_hidden;
    std::vector<std::vector<float>> layer_mixer_out, layer_out, layer_scan;
    int64_t frames = 0;
    void clear();
};

struct GraphTensors {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *features = nullptr;
    ggml_tensor *log_energy = nullptr;
    ggml_tensor *scan_ids = nullptr;
    ggml_tensor *rope_cos = nullptr;
    ggml_tensor *rope_sin = nullptr;
    std::vector<std::vector<ggml_tensor *>> kv_rows; // [block][stream]
    std::vector<std::vector<ggml_tensor *>> kv_mask; // [block][stream]
    ggml_tensor *vad_logit = nullptr;
    ggml_tensor *vad_la_logit = nullptr;
    ggml_tensor *turn_logits = nullptr;
    // Dumped values, when dumping was on at build time.
    ggml_tensor *mixer_out = nullptr, *trunk_norm_out = nullptr, *vad_hidden = nullptr, *turn_speech = nullptr,
                *turn_input = nullptr, *turn_embed = nullptr, *turn_hidden = nullptr;
    std::vector<ggml_tensor *> layer_mixer_out, layer_out, layer_scan;
};

struct StepGraph {
    StepGraph() = default;
    ~StepGraph();
    StepGraph(const StepGraph &) = delete;
    StepGraph &operator=(const StepGraph &) = delete;

    ggml_context *ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    int64_t node_capacity = 0;
    std::vector<uint64_t> stream_uids;
    int32_t columns = 0;
    int32_t steps_per_stream = 0;
    int32_t built_frames = 0;
    GraphTensors g;
    // Host staging, reused between steps.
    std::vector<float> features, log_energy, rope, mask, speech, lookahead, turn;
    std::vector<int64_t> rows;
    int64_t builds = 0; // graphs built over this object's life

    void release();
};

struct Stream {
    Stream();
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    ggml_context *state_ctx = nullptr;
    ggml_backend_buffer_t state_buffer = nullptr;
    ggml_tensor *mixer_carry = nullptr;
    ggml_tensor *speech_carry = nullptr;
    std::vector<SsmState> ssm_states;
    std::vector<AttnState> attn_states;
    std::vector<float> context;
    int64_t position = 0;
    std::vector<float> work;
    std::vector<double> frame, spec_re, spec_im, fft_scratch, power;
    StepGraph graph;
    DumpTrace trace;
    uint64_t uid = 0;
};

extern std::atomic<uint64_t> g_stream_uid;

struct VadSession : transcribe_vad_session {
    ~VadSession() override = default;
    void on_scratch_released() override;
    Stream stream;
};

struct TurnSession : transcribe_turn_session {
    ~TurnSession() override = default;
    void on_scratch_released() override;
    Stream stream;
    StepGraph batch_graph;
};

// ---- model file and loading ----

int read_required_f64(const gguf_context *ctx, const char *key, double &out);
int read_attn(const gguf_context *ctx, const std::string &prefix, AttnHParams &a);
bool attn_ok(const AttnHParams &a);
int read_hparams(const gguf_context *ctx, HParams &hp);
int bind_attn(ggml_context *ctx, const std::string &prefix, int64_t width, const AttnHParams &a, AttnWeights &w);
int bind_mlp(ggml_context *ctx, const std::string &prefix, int64_t width, int64_t hidden, MlpWeights &w);
int bind_weights(ggml_context *ctx, const HParams &hp, Weights &w);
int load_header(Loader &loader, const transcribe_model_load_params *params, transcribe_model **out);
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model);

// ---- stream state and front end ----

int stream_reset(Stream &s, const Model &m);
int ensure_state(Stream &s, const Model &m);
// Forward DFT of n real values at `stride` with the model's twiddles for length N (n divides N).
// scratch holds 4n values.
void fft(const double *in, int n, int stride, const Model &m, int N, double *out_re, double *out_im, double *scratch);
// One step's features (mel_values_per_step values, sub-frame major) and log energy from
// frame_samples new samples; updates the stream's context.
void front_end(Stream &s, const Model &m, const float *x, float *features, float *log_energy);

// ---- graph and step ----

int64_t node_budget(const HParams &hp, int streams);
// Builds the network into g over the given streams; false when a tensor cannot be made.
bool build_graph(ggml_context *ctx, StepGraph &sg, const Model &m, Stream *const *streams, int S, int n_frames);
// The graph belongs to cores[0], the session whose backends compute it; the other cores (which
// receive the encode time) may be null.
int step(StepGraph &sg, const Model &m, Stream *const *streams, SessionCore *const *cores, int S, int n_frames,
         int n_threads, const float *const *pcm, float *turn_out, float *vad_out);
// The additive mask rows of one stream in one block: rows max(4, T) of `capacity` values.
void fill_mask(float *mask, int64_t position, int T, int capacity, int window);

// ---- role operations ----

int vad_frame_samples(const transcribe_model *model);
transcribe_vad_session *vad_new_session();
void vad_reset(transcribe_vad_session *session);
int vad_score(transcribe_vad_session *session, const float *pcm, int64_t n, float *probs);
int vad_lookahead_frames(const transcribe_model *model);
const TurnInfo *turn_info(const transcribe_model *model);
transcribe_turn_session *turn_new_session();
void turn_reset(transcribe_turn_session *session);
int turn_step(transcribe_turn_session *session, const float *pcm, int64_t n, float *turn, float *vad);
int turn_step_batch(transcribe_turn_session **sessions, int count, int n_threads, const float *const *pcm,
                    float *turn, float *vad);
int stream_step(SessionCore &core, Stream &s, const Model &m, const float *pcm, int64_t n, float *turn_out,
                float *vad_out);
void stream_dump(Stream &s, const Model &m);
// Sessions per batched evaluation for a trunk of `layers` layers.
int batch_group_size(int layers);

} // namespace transcribe::sava
