// Scoring: per block of up to 256 frames the windows are cut on the host, the front end and the
// encoder run as one graph on the model's backends, and the LSTM cell and the head run on the CPU,
// frame after frame, carrying the context and the LSTM state across frames and calls.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/silero_vad/model.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::silero_vad {

namespace {

constexpr int kGraphSize = 64;
constexpr int kGateTile = 32;

const Model &model_of(const Session &s) { return static_cast<const Model &>(*s.model); }

// The state that reset sets; also taken by a score on a session that was never reset.
void size_state(Session &s, const HParams &hp) {
    const size_t H = static_cast<size_t>(hp.lstm_hidden);
    s.h.assign(H, 0.0f);
    s.c.assign(H, 0.0f);
    s.context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
    s.window.assign(static_cast<size_t>(hp.padded_samples), 0.0f);
    s.gates.assign(4 * H, 0.0f);
}

void flush_trace(Session &s, const HParams &hp) {
    DumpTrace &t = s.trace;
    if (t.frames > 0) {
        const int64_t frames = t.frames;
        const int64_t mag_shape[3] = {frames, hp.n_stft_frames, hp.n_bins};
        debug::dump_host_f32("fe.stft_mag", t.stft_mag.data(), static_cast<int64_t>(t.stft_mag.size()), mag_shape, 3,
                             "encoder");
        for (int l = 0; l < kLayers; ++l) {
            const std::string name = "enc." + std::to_string(l) + ".out";
            const int64_t shape[3] = {frames, hp.enc_steps[l], hp.encoder_channels[l + 1]};
            debug::dump_host_f32(name.c_str(), t.enc_out[l].data(), static_cast<int64_t>(t.enc_out[l].size()), shape,
                                 3, "encoder");
        }
        const int64_t state_shape[2] = {frames, hp.lstm_hidden};
        debug::dump_host_f32("dec.lstm_h", t.lstm_h.data(), static_cast<int64_t>(t.lstm_h.size()), state_shape, 2,
                             "decoder");
        debug::dump_host_f32("dec.lstm_c", t.lstm_c.data(), static_cast<int64_t>(t.lstm_c.size()), state_shape, 2,
                             "decoder");
        debug::dump_host_f32("vad.probs", t.probs.data(), static_cast<int64_t>(t.probs.size()), &frames, 1,
                             "decoder");
    }
    t = DumpTrace{};
}

// Appends the block's magnitudes (the real bins of every STFT frame) and layer outputs of its first
// `frames` windows.
void trace_encoder(Session &s, const HParams &hp, int frames) {
    const GraphCache &g = s.cache;
    const int64_t Bp = hp.n_bins_padded;
    std::vector<float> mag(static_cast<size_t>(ggml_nelements(g.stft_mag)));
    ggml_backend_tensor_get(g.stft_mag, mag.data(), 0, mag.size() * sizeof(float));
    for (int64_t f = 0; f < int64_t(frames) * hp.n_stft_frames; ++f) {
        const float *bins = mag.data() + f * Bp;
        s.trace.stft_mag.insert(s.trace.stft_mag.end(), bins, bins + hp.n_bins);
    }
    for (int l = 0; l < kLayers; ++l) {
        const size_t per_window = static_cast<size_t>(g.enc_out[l]->ne[0]);
        std::vector<float> out(per_window * static_cast<size_t>(frames));
        ggml_backend_tensor_get(g.enc_out[l], out.data(), 0, out.size() * sizeof(float));
        s.trace.enc_out[l].insert(s.trace.enc_out[l].end(), out.begin(), out.end());
    }
}

// Layer l's convolution over the windows of x ([W * T_in, windows], step-major): [C_out * T_out, windows].
// With a kernel band, each output step's three input steps are set side by side (a zero step on each
// side of the window stands for the convolution's padding) and multiplied with the band in one
// product; otherwise the whole matrix is.
ggml_tensor *conv_layer(ggml_context *ctx, const Model &m, int l, ggml_tensor *x, int n_windows) {
    ggml_tensor *matrix = m.layer_matrix[l];
    if (m.kernel_band[l] < 0) return ggml_mul_mat(ctx, matrix, x);
    const HParams &hp = m.hp;
    const int64_t W = width_in(hp, l);
    const int64_t T_out = hp.enc_steps[l];
    const int64_t C_out = hp.encoder_channels[l + 1];
    const size_t step_bytes = static_cast<size_t>(W) * sizeof(float);
    ggml_tensor *padded = ggml_pad_ext(ctx, x, static_cast<int>(W), static_cast<int>(W), 0, 0, 0, 0, 0, 0);
    ggml_tensor *taps = ggml_view_3d(ctx, padded, 3 * W, T_out, n_windows, step_bytes * hp.encoder_strides[l],
                                     padded->nb[1], 0);
    taps = ggml_reshape_2d(ctx, ggml_cont(ctx, taps), 3 * W, T_out * n_windows);
    ggml_tensor *kernel = ggml_view_2d(ctx, matrix, 3 * W, C_out, matrix->nb[1], static_cast<size_t>(m.kernel_band[l]));
    return ggml_reshape_2d(ctx, ggml_mul_mat(ctx, kernel, taps), C_out * T_out, n_windows);
}

int build_graph(Session &s, const Model &m, int n_windows) {
    const HParams &hp = m.hp;
    s.cache = GraphCache{};
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    ggml_init_params ip{};
    ip.mem_size = 64 * ggml_tensor_overhead() + ggml_graph_overhead_custom(kGraphSize, false);
    ip.no_alloc = true;
    s.compute_ctx = ggml_init(ip);
    if (s.compute_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: graph allocation failed (%d frames)", kTag, n_windows);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_context *ctx = s.compute_ctx;
    GraphCache g;
    const int64_t Bp = hp.n_bins_padded;
    const int64_t stft_frames = int64_t(hp.n_stft_frames) * n_windows;

    g.windows = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, stft_frames);
    ggml_set_name(g.windows, "fe.windows");
    ggml_set_input(g.windows);

    ggml_tensor *spectrum = ggml_mul_mat(ctx, m.stft_basis_padded, g.windows); // [2*Bp, frames]
    ggml_tensor *re = ggml_view_2d(ctx, spectrum, Bp, stft_frames, spectrum->nb[1], 0);
    ggml_tensor *im = ggml_view_2d(ctx, spectrum, Bp, stft_frames, spectrum->nb[1], Bp * sizeof(float));
    g.stft_mag = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im)));
    ggml_set_name(g.stft_mag, "fe.stft_mag");
    debug::mark_tensor_for_dump(g.stft_mag);

    ggml_tensor *x = ggml_reshape_2d(ctx, g.stft_mag, Bp * hp.n_stft_frames, n_windows);
    for (int l = 0; l < kLayers; ++l) {
        x = ggml_relu(ctx, ggml_add(ctx, conv_layer(ctx, m, l, x, n_windows), m.layer_bias[l]));
        ggml_format_name(x, "enc.%d.out", l);
        debug::mark_tensor_for_dump(x);
        g.enc_out[l] = x;
    }
    g.gates = ggml_add(ctx, ggml_mul_mat(ctx, m.w.lstm_w_ih, x), m.lstm_bias); // [4H, windows]
    ggml_set_name(g.gates, "dec.gates_in");
    ggml_set_output(g.gates);

    g.graph = ggml_new_graph_custom(ctx, kGraphSize, false);
    ggml_build_forward_expand(g.graph, g.gates);

    if (s.sched == nullptr) {
        s.sched = new_session_sched(s, m.plan.backends, kGraphSize);
        if (s.sched == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: scheduler allocation failed", kTag);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, kTag, 1, n_windows)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: graph allocation failed (%d frames)", kTag, n_windows);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    g.n_windows = n_windows;
    s.cache = g;
    return TRANSCRIBE_OK;
}

// The single-precision exponential of the LSTM step: a range reduction by ln 2 in two parts, a
// degree-5 polynomial, and the power of two formed in the exponent bits.
[[gnu::always_inline]] inline float exp_poly(float x) {
    x = std::min(88.0f, std::max(-87.0f, x));
    const float n = std::nearbyint(x * 1.442695f);
    const float r = x - n * 0.693359375f + n * 2.12194440e-4f;
    float p = 1.9875691e-4f;
    p = p * r + 1.3981999e-3f;
    p = p * r + 8.3334519e-3f;
    p = p * r + 4.1665796e-2f;
    p = p * r + 1.6666665e-1f;
    p = p * r + 0.5f;
    const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
    float scale = 0.0f;
    std::memcpy(&scale, &bits, sizeof scale);
    return (r + r * r * p + 1.0f) * scale;
}

[[gnu::always_inline]] inline float sigmoid_poly(float x) { return 1.0f / (1.0f + exp_poly(-x)); }

[[gnu::always_inline]] inline float tanh_poly(float x) {
    const float e = exp_poly(-2.0f * std::fabs(x));
    const float t = (1.0f - e) / (1.0f + e);
    return x < 0.0f ? -t : t;
}

// Eight floats in one value; the tile of 32 gate rows is four of them, kept in registers over all k.
// The helpers are always inlined, so no call passes such a value across the baseline ABI.
using f32x8 = float __attribute__((vector_size(32)));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

[[gnu::always_inline]] inline f32x8 load8(const float *p) {
    f32x8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void lstm_gates(const Model &m, const float *pre, const std::vector<float> &h, float *g) {
    const int64_t H = m.hp.lstm_hidden;
    const int64_t rows = 4 * H;
    const float *w = m.w_hh_t.data();
    for (int64_t j0 = 0; j0 < rows; j0 += kGateTile) {
        f32x8 a0 = load8(pre + j0), a1 = load8(pre + j0 + 8), a2 = load8(pre + j0 + 16), a3 = load8(pre + j0 + 24);
        for (int64_t k = 0; k < H; ++k) {
            const float hk = h[static_cast<size_t>(k)];
            const float *wk = w + k * rows + j0;
            a0 += hk * load8(wk);
            a1 += hk * load8(wk + 8);
            a2 += hk * load8(wk + 16);
            a3 += hk * load8(wk + 24);
        }
        std::memcpy(g + j0, &a0, sizeof a0);
        std::memcpy(g + j0 + 8, &a1, sizeof a1);
        std::memcpy(g + j0 + 16, &a2, sizeof a2);
        std::memcpy(g + j0 + 24, &a3, sizeof a3);
    }
}
#pragma GCC diagnostic pop

} // namespace

float fast_exp(float x) { return exp_poly(x); }
float fast_sigmoid(float x) { return sigmoid_poly(x); }
float fast_tanh(float x) { return tanh_poly(x); }

Session::~Session() = default;

void Session::on_scratch_released() { cache = GraphCache{}; }

int vad_frame_samples(const transcribe_model *model) {
    return model != nullptr ? static_cast<const Model *>(model)->hp.frame_samples : 0;
}

transcribe_vad_session *vad_new_session() { return new Session(); }

void vad_reset(transcribe_vad_session *session) {
    if (session == nullptr || session->model == nullptr) return;
    auto &s = static_cast<Session &>(*session);
    const HParams &hp = model_of(s).hp;
    flush_trace(s, hp);
    size_state(s, hp);
}

void build_windows(Session &s, const HParams &hp, const float *pcm, int frames, float *window_batch) {
    const int64_t C = hp.context_samples;
    const int64_t F = hp.frame_samples;
    const int64_t W = hp.window_samples;
    const int64_t R = hp.reflect_pad;
    const int64_t n_fft = hp.n_fft;
    float *win = s.window.data();
    for (int64_t f = 0; f < frames; ++f) {
        const float *frame = pcm + f * F;
        std::copy(s.context.begin(), s.context.end(), win);
        std::copy(frame, frame + F, win + C);
        for (int64_t k = 0; k < R; ++k) win[W + k] = win[W - 2 - k];
        float *out = window_batch + f * hp.n_stft_frames * n_fft;
        for (int64_t j = 0; j < hp.n_stft_frames; ++j) std::copy(win + j * hp.hop_length, win + j * hp.hop_length + n_fft, out + j * n_fft);
        std::copy(frame + F - C, frame + F, s.context.begin());
    }
}

int encode_block(Session &s, const Model &m, const float *window_batch, int n_windows, int frames,
                 float *gate_batch) {
    const HParams &hp = m.hp;
    if (s.cache.graph == nullptr || s.cache.n_windows != n_windows) {
        if (int st = build_graph(s, m, n_windows)) return st;
    }
    configure_sched_n_threads(s.sched, n_windows <= 15 ? 1 : s.n_threads);
    const GraphCache &g = s.cache;
    ggml_backend_tensor_set(g.windows, window_batch, 0, ggml_nbytes(g.windows));
    const int status = transcribe::compute_graph(s.sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: graph compute failed (%d)", kTag, status);
        return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_tensor_get(g.gates, gate_batch, 0, size_t(frames) * 4 * size_t(hp.lstm_hidden) * sizeof(float));
    if (debug::enabled()) trace_encoder(s, hp, frames);
    return TRANSCRIBE_OK;
}

// Built twice, for AVX2 with FMA and for any x86-64, and chosen when the program starts: the engine's
// own code is compiled for the baseline, and the step runs once per frame on the caller's thread.
// The choice runs while the program is still being relocated, before ThreadSanitizer's runtime is
// up, so a ThreadSanitizer build keeps the baseline version only.
#if defined(__SANITIZE_THREAD__)
#define SILERO_STEP_CLONES
#else
#define SILERO_STEP_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
SILERO_STEP_CLONES
void decode_block(Session &s, const Model &m, const float *gate_batch, int frames, float *probs) {
    const int64_t H = m.hp.lstm_hidden;
    float *g = s.gates.data();
    for (int64_t t = 0; t < frames; ++t) {
        lstm_gates(m, gate_batch + t * 4 * H, s.h, g);
        float sum = 0.0f;
        for (int64_t k = 0; k < H; ++k) {
            const float i = sigmoid_poly(g[k]);
            const float f = sigmoid_poly(g[H + k]);
            const float cell = tanh_poly(g[2 * H + k]);
            const float o = sigmoid_poly(g[3 * H + k]);
            const float c = f * s.c[k] + i * cell;
            const float h = o * tanh_poly(c);
            s.c[k] = c;
            s.h[k] = h;
            sum += m.head_w[k] * std::max(h, 0.0f);
        }
        probs[t] = sigmoid_poly(sum + m.head_b);
        if (debug::enabled()) {
            s.trace.lstm_h.insert(s.trace.lstm_h.end(), s.h.begin(), s.h.end());
            s.trace.lstm_c.insert(s.trace.lstm_c.end(), s.c.begin(), s.c.end());
            s.trace.probs.push_back(probs[t]);
        }
    }
}

int vad_score(transcribe_vad_session *session, const float *pcm, int64_t n, float *probs) {
    debug::init();
    if (session == nullptr || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<Session &>(*session);
    const Model &m = model_of(s);
    const HParams &hp = m.hp;
    if (s.n_threads < 1) s.n_threads = std::min(8, hardware_threads());
    if (n <= 0) return TRANSCRIBE_OK;
    if (pcm == nullptr || probs == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // A session scored before its first reset starts from the reset state instead of reading
    // unsized state.
    if (s.h.size() != static_cast<size_t>(hp.lstm_hidden)) size_state(s, hp);
    const size_t window_floats = size_t(hp.n_stft_frames) * size_t(hp.n_fft);
    const size_t gate_floats = 4 * size_t(hp.lstm_hidden);
    for (int64_t first = 0; first < n; first += kBlockFrames) {
        if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
            s.aborted = true;
            return TRANSCRIBE_ERR_ABORTED;
        }
        const int frames = static_cast<int>(std::min<int64_t>(kBlockFrames, n - first));
        const int n_windows = std::max(frames, kMinGraphWindows);
        const int64_t t0 = ggml_time_us();
        s.window_batch.assign(window_floats * size_t(n_windows), 0.0f);
        s.gate_batch.assign(gate_floats * size_t(n_windows), 0.0f);
        build_windows(s, hp, pcm + first * hp.frame_samples, frames, s.window_batch.data());
        if (int st = encode_block(s, m, s.window_batch.data(), n_windows, frames, s.gate_batch.data())) return st;
        const int64_t t1 = ggml_time_us();
        decode_block(s, m, s.gate_batch.data(), frames, probs + first);
        s.encode_us += t1 - t0;
        s.decode_us += ggml_time_us() - t1;
        if (debug::enabled()) s.trace.frames += frames;
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::silero_vad
