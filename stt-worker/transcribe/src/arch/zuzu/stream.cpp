// A zuzu stream: its recurrent state on the backend, its host context, and the host front end that turns
// one step of samples into the step's feature column.
#include <algorithm>
#include <cmath>

#include "arch/zuzu/model.h"
#include "core/log.h"
#include "core/scratch.h"

namespace transcribe::sava {

// Source of stream identities. Numbers are handed out once and not returned, which lets
// same_streams tell a new stream from a destroyed one.
std::atomic<uint64_t> g_stream_uid{0};

void DumpTrace::clear() { *this = DumpTrace{}; }

Stream::Stream() : uid(g_stream_uid.fetch_add(1, std::memory_order_seq_cst)) {}

Stream::~Stream() {
    // The graph was built for this stream's state, so it goes before the buffer and context that
    // hold that state.
    graph.release();
    release_buffer(state_buffer);
    release_context(state_ctx);
}

// Must be repeatable: when a Stream is destroyed it runs from ~Stream and again from ~StepGraph.
// Clearing the frame count and uids also makes same_streams fail, so the next step rebuilds.
void StepGraph::release() {
    safe_sched_free(sched);
    sched = nullptr;
    release_context(ctx);
    node_capacity = 0;
    built_frames = 0;
    columns = 0;
    steps_per_stream = 0;
    stream_uids.clear();
    g = GraphTensors{};
}

StepGraph::~StepGraph() { release(); }

// Allocates on the first call and afterwards only zeroes. Keeping the same tensors and uid means a
// graph already built for the stream can still be used after a reset.
int stream_reset(Stream &s, const Model &m) {
    const HParams &hp = m.hp;
    if (s.state_buffer == nullptr) {
        const std::vector<const AttnHParams *> sets = m.attention_sets();
        // Clears what an earlier attempt left if its context was created but the buffer allocation
        // failed.
        release_context(s.state_ctx);
        // An upper bound on the tensors created below: two per layer, two per attention set and
        // the two carries, with one to spare. Four layers and two sets reserve 15, and layers that
        // are not mamba leave theirs unused.
        const size_t n_tensors = (hp.layer_is_mamba.size() + sets.size()) * 2 + 3;
        s.state_ctx = ggml_init(ggml_init_params{n_tensors * ggml_tensor_overhead(), nullptr, true});
        if (s.state_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        ggml_context *ctx = s.state_ctx;
        s.mixer_carry = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.step_features);
        s.speech_carry = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        s.ssm_states.assign(hp.layer_is_mamba.size(), SsmState{});
        for (size_t i = 0; i < hp.layer_is_mamba.size(); ++i) {
            // Other layers keep a default entry, so the index into ssm_states stays the layer
            // number.
            if (!hp.layer_is_mamba[i]) continue;
            // A convolution of width k needs the k - 1 inputs before the current one: width 4
            // keeps 3.
            s.ssm_states[i].conv_state = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.mamba_conv_kernel - 1, hp.conv_dim);
            s.ssm_states[i].ssm_state = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.mamba_state_size, hp.mamba_head_dim,
                                                           hp.ssm_heads, 1);
        }
        s.attn_states.clear();
        for (const AttnHParams *a : sets) {
            AttnState st;
            st.window = a->sliding_window;
            // The window plus one full chunk. With a window of 128 the ring has 192 slots; the
            // first frame of a 64-frame chunk looks back 127 slots while the chunk fills 64, so
            // 191 are in use and none collide.
            st.capacity = a->sliding_window + 64;
            const int64_t kv = int64_t(a->num_kv_heads) * a->head_dim;
            st.k_cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kv, st.capacity);
            // Laid out the other way round from the keys: a slot's values lie capacity floats
            // apart here, but side by side in k_cache.
            st.v_cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, st.capacity, kv);
            s.attn_states.push_back(st);
        }
        s.state_buffer = ggml_backend_alloc_ctx_tensors(ctx, m.plan.primary);
        if (s.state_buffer == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: stream state allocation failed", "zuzu");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    // One clear covers carries, mamba states and caches, as they all live in this buffer.
    ggml_backend_buffer_clear(s.state_buffer, 0);
    s.context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
    s.position = 0;
    return TRANSCRIBE_OK;
}

int ensure_state(Stream &s, const Model &m) { return s.state_buffer != nullptr ? TRANSCRIBE_OK : stream_reset(s, m); }

// Halves even lengths recursively and sums directly once the length is odd: 400 goes through 200,
// 100 and 50 to 25. The twiddle tables are made for N, so a level of length n steps through them
// by N / n, which is 16 at length 25. scratch needs 2 * n doubles.
void fft(const double *in, int n, int stride, const Model &m, int N, double *out_re, double *out_im, double *scratch) {
    const double *tc = m.twiddle_cos.data();
    const double *ts = m.twiddle_sin.data();
    const int g = N / n;
    if (n % 2 == 1) {
        for (int k = 0; k < n; ++k) {
            double re = 0.0, im = 0.0;
            for (int j = 0; j < n; ++j) {
                // Reducing j * k modulo n first keeps the index below N, and the 64-bit product
                // cannot overflow on the way.
                const int64_t idx = int64_t(g) * ((int64_t(j) * k) % n);
                const double x = in[int64_t(j) * stride];
                re = std::fma(x, tc[idx], re);
                im = std::fma(x, ts[idx], im);
            }
            out_re[k] = re;
            out_im[k] = im;
        }
        return;
    }
    const int h = n / 2;
    double *e_re = scratch, *e_im = scratch + h, *o_re = scratch + n, *o_im = scratch + n + h;
    // The half transforms use the caller's output as their scratch; this level's scratch holds their results.
    fft(in, h, stride * 2, m, N, e_re, e_im, out_re);
    fft(in + stride, h, stride * 2, m, N, o_re, o_im, out_re);
    // Joins the halves: the odd half is multiplied by the twiddle, then added for bin i and
    // subtracted for bin i + h.
    for (int i = 0; i < h; ++i) {
        const double c = tc[int64_t(g) * i], s = ts[int64_t(g) * i];
        const double t_re = std::fma(c, o_re[i], -s * o_im[i]);
        const double t_im = std::fma(c, o_im[i], s * o_re[i]);
        out_re[i] = e_re[i] + t_re;
        out_im[i] = e_im[i] + t_im;
        out_re[i + h] = e_re[i] - t_re;
        out_im[i + h] = e_im[i] - t_im;
    }
}

// Joins the saved context and the new frame, then takes frames_per_step overlapping windows from
// them. The last window must end inside that span: with 240 context and 320 new samples, a hop of
// 160 and a length of 400, two windows cover 0 to 399 and 160 to 559.
void front_end(Stream &s, const Model &m, const float *x, float *features, float *log_energy) {
    const HParams &hp = m.hp;
    const size_t ctx_n = static_cast<size_t>(hp.context_samples), frame_n = static_cast<size_t>(hp.frame_samples);
    const size_t n_fft = static_cast<size_t>(hp.n_fft), n_bins = static_cast<size_t>(hp.n_bins);
    s.work.resize(ctx_n + frame_n);
    s.frame.resize(n_fft);
    s.spec_re.resize(n_fft);
    s.spec_im.resize(n_fft);
    s.fft_scratch.resize(4 * n_fft);
    s.power.resize(n_bins);
    if (s.context.size() != ctx_n) s.context.assign(ctx_n, 0.0f);
    std::copy(s.context.begin(), s.context.end(), s.work.begin());
    std::copy(x, x + frame_n, s.work.begin() + static_cast<std::ptrdiff_t>(ctx_n));
    for (int j = 0; j < hp.frames_per_step; ++j) {
        const float *src = s.work.data() + static_cast<size_t>(j) * static_cast<size_t>(hp.hop_length);
        for (size_t i = 0; i < n_fft; ++i) s.frame[i] = m.window[i] * static_cast<double>(src[i]);
        fft(s.frame.data(), hp.n_fft, 1, m, hp.n_fft, s.spec_re.data(), s.spec_im.data(), s.fft_scratch.data());
        for (size_t b = 0; b < n_bins; ++b) s.power[b] = s.spec_re[b] * s.spec_re[b] + s.spec_im[b] * s.spec_im[b];
        for (int mel = 0; mel < hp.num_mels; ++mel) {
            const double *row = m.mel_filterbank.data() + static_cast<size_t>(mel) * n_bins;
            double e = 0.0;
            for (size_t b = 0; b < n_bins; ++b) e += row[b] * s.power[b];
            // The floor keeps the logarithm finite on silence. An energy of 1 maps to 1.0 and
            // 0.0001 maps to 0.
            const double v = (std::log10(std::max(e, static_cast<double>(hp.mel_floor))) + 4.0) * 0.25;
            features[static_cast<size_t>(j) * static_cast<size_t>(hp.num_mels) + static_cast<size_t>(mel)] =
                static_cast<float>(v);
        }
    }
    // Taken from the joined buffer, so it also works when a frame is shorter than the context and
    // some older samples must be kept.
    std::copy(s.work.end() - static_cast<std::ptrdiff_t>(ctx_n), s.work.end(), s.context.begin());
    double sum = 0.0;
    for (size_t i = 0; i < frame_n; ++i) sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    // Covers only the new samples, without window or context. The floor below stops digital
    // silence from giving minus infinity.
    const float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(frame_n)));
    *log_energy = std::log(std::max(hp.log_energy_floor, rms));
}

} // namespace transcribe::sava
