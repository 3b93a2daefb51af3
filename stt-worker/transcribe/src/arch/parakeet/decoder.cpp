// The host decoders. The prediction network and the joint are tiny graphs on a CPU backend of their
// own, built once per call and evaluated once per step; the encoder half of the joint is one product
// over all frames up front. Argmax, confidences and the decoding control run on the host.
#include "arch/parakeet/decoder.h"

#include <cblas.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/backend.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace transcribe::parakeet {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sized for tensor descriptors and one graph, not for data: no_alloc leaves the data to a backend
// buffer allocated later. The count passed in must be at least the number of tensors the graph
// creates, views and intermediate results included.
ggml_context *new_graph_ctx(size_t tensors) {
    ggml_init_params ip{};
    ip.mem_size = tensors * ggml_tensor_overhead() + ggml_graph_overhead() + 1024;
    ip.no_alloc = true;
    return ggml_init(ip);
}

// A CPU backend with `threads` threads and, where the registry offers one, a threadpool of its own.
struct CpuBackend {
    // The backend and the pool are owned here and freed once, which is why copying is deleted.
    ggml_backend_t backend = nullptr;
    ggml_threadpool_t pool = nullptr;
    void (*pool_free)(ggml_threadpool_t) = nullptr;

    CpuBackend() = default;
    CpuBackend(const CpuBackend &) = delete;
    CpuBackend &operator=(const CpuBackend &) = delete;
    ~CpuBackend() {
        // The backend goes first because it may still refer to the pool that was set on it.
        safe_backend_free(backend);
        if (pool != nullptr && pool_free != nullptr) pool_free(pool);
    }

    bool init(int threads) {
        // Through the engine, which loads the CPU module first when the kernels are run-time modules.
        backend = new_cpu_backend();
        if (backend == nullptr) return false;
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        // A thread count below 1 asks for the default, computed with a limit argument of 8.
        const int n = threads < 1 ? default_n_threads(8) : threads;
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        set_backend_n_threads(backend, n);
        using PoolNew = ggml_threadpool_t (*)(ggml_threadpool_params *);
        using PoolSet = void (*)(ggml_backend_t, ggml_threadpool_t);
        // The threadpool functions are looked up by name in the backend's registry because a CPU
        // backend loaded as a module cannot be linked against directly. A name that is not found
        // gives null.
        auto pool_new = reinterpret_cast<PoolNew>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
        auto pool_set = reinterpret_cast<PoolSet>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_threadpool"));
        pool_free = reinterpret_cast<void (*)(ggml_threadpool_t)>(
            ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
        // All three functions are required together: a pool that could not be attached would be
        // useless, and one without its free function would leak. Without them the backend still
        // works with the thread count set above, so init succeeds either way.
        if (pool_new != nullptr && pool_set != nullptr && pool_free != nullptr) {
            ggml_threadpool_params params = ggml_threadpool_params_default(n);
            pool = pool_new(&params);
            if (pool != nullptr) pool_set(backend, pool);
        }
        return true;
    }
};

// One step of the stacked LSTM as a graph that is reused for each token: the inputs are
// overwritten, the graph is computed and the outputs are read back. ready turns true as the last
// act of build_pred_graph, so a half-built graph is not mistaken for a usable one.
struct PredGraph {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph *graph = nullptr;
    ggml_tensor *x = nullptr;
    std::vector<ggml_tensor *> h_in, c_in, h_out, c_out;
    int layers = 0, H = 0;
    bool ready = false;

    PredGraph() = default;
    PredGraph(const PredGraph &) = delete;
    PredGraph &operator=(const PredGraph &) = delete;
    ~PredGraph() {
        // The buffer holds the data of tensors described in the context, so it is released before
        // the context.
        safe_buffer_free(buffer);
        if (ctx != nullptr) ggml_free(ctx);
    }
};

// One joint step, reused for each frame and prediction pair. Its enc input is the projected frame
// from precompute_enc_proj_ggml, not the raw encoder output.
struct JointGraph {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph *graph = nullptr;
    ggml_tensor *pred = nullptr, *enc = nullptr, *logits = nullptr;
    bool ready = false;

    JointGraph() = default;
    JointGraph(const JointGraph &) = delete;
    JointGraph &operator=(const JointGraph &) = delete;
    ~JointGraph() {
        safe_buffer_free(buffer);
        if (ctx != nullptr) ggml_free(ctx);
    }
};

// A view of the k-th block of H floats in the stacked gate vector, with no copy. For H of 640 and
// k of 2, the byte offset is 2 * 640 * 4 = 5120.
ggml_tensor *gate(ggml_context *ctx, ggml_tensor *gates, int H, int k) {
    return ggml_view_1d(ctx, gates, H, static_cast<size_t>(k) * H * sizeof(float));
}

void build_pred_graph(PredGraph &g, const HostPredictor &p, ggml_backend_t backend) {
    // Failures are not returned: the function leaves ready false, and Transducer::open tests that
    // flag.
    if (!p.ready || p.hidden <= 0 || p.layers.empty() || backend == nullptr) return;
    const int H = p.hidden, L = static_cast<int>(p.layers.size());
    g.ctx = new_graph_ctx(32 * static_cast<size_t>(L) + 16);
    if (g.ctx == nullptr) return;
    g.layers = L;
    g.H = H;
    g.x = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, H);
    ggml_set_input(g.x);
    for (int l = 0; l < L; ++l) {
        g.h_in.push_back(ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, H));
        g.c_in.push_back(ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, H));
        ggml_set_input(g.h_in.back());
        ggml_set_input(g.c_in.back());
    }
    ggml_tensor *x = g.x;
    for (int l = 0; l < L; ++l) {
        const HostLstmLayer &layer = p.layers[static_cast<size_t>(l)];
        // A single product yields all four gates of the layer stacked in one vector of 4 * H
        // values, which saves three separate products per input.
        ggml_tensor *gates = ggml_add(g.ctx, ggml_add(g.ctx, ggml_mul_mat(g.ctx, layer.wx_t, x),
                                                      ggml_mul_mat(g.ctx, layer.wh_t, g.h_in[static_cast<size_t>(l)])),
                                      layer.bias_t);
        // The block order, input gate, forget gate, candidate and output gate, must match the row
        // order of the weights. Swapping two indices would still compute, but with wrong results.
        ggml_tensor *i = ggml_sigmoid(g.ctx, gate(g.ctx, gates, H, 0));
        ggml_tensor *f = ggml_sigmoid(g.ctx, gate(g.ctx, gates, H, 1));
        ggml_tensor *cand = ggml_tanh(g.ctx, gate(g.ctx, gates, H, 2));
        ggml_tensor *o = ggml_sigmoid(g.ctx, gate(g.ctx, gates, H, 3));
        // The standard LSTM update: the forget gate scales the old cell state, the input gate
        // scales the candidate, and the output gate scales the tanh of the new cell state to give
        // h.
        ggml_tensor *c = ggml_add(g.ctx, ggml_mul(g.ctx, f, g.c_in[static_cast<size_t>(l)]), ggml_mul(g.ctx, i, cand));
        ggml_tensor *h = ggml_mul(g.ctx, o, ggml_tanh(g.ctx, c));
        ggml_set_output(h);
        ggml_set_output(c);
        g.h_out.push_back(h);
        g.c_out.push_back(c);
        // The new h of this layer is the input of the next one, so the last layer's h is the
        // prediction the joint uses.
        x = h;
    }
    // This call gives memory to the tensors that exist in the context at that moment, so the
    // inputs and operations must be created before it.
    g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
    if (g.buffer == nullptr) return;
    g.graph = ggml_new_graph(g.ctx);
    for (int l = 0; l < L; ++l) {
        ggml_build_forward_expand(g.graph, g.h_out[static_cast<size_t>(l)]);
        ggml_build_forward_expand(g.graph, g.c_out[static_cast<size_t>(l)]);
    }
    g.ready = true;
}

// Names other than relu and sigmoid, an empty one included, fall back to tanh.
ggml_tensor *activation(ggml_context *ctx, ggml_tensor *z, const std::string &name) {
    if (name == "relu") return ggml_relu(ctx, z);
    if (name == "sigmoid") return ggml_sigmoid(ctx, z);
    return ggml_tanh(ctx, z);
}

void build_joint_graph(JointGraph &g, const HostJoint &j, ggml_backend_t backend) {
    if (backend == nullptr || !j.ready || j.pred_w == nullptr || j.pred_b == nullptr || j.out_w == nullptr ||
        j.out_b == nullptr) {
        return;
    }
    g.ctx = new_graph_ctx(16);
    if (g.ctx == nullptr) return;
    g.pred = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, j.pred_dim);
    g.enc = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, j.hidden);
    ggml_set_input(g.pred);
    ggml_set_input(g.enc);
    // enc already contains the encoder weight and bias, so only the prediction side is projected
    // here. The sum of both passes through the activation and the output layer to give the logits.
    ggml_tensor *z = ggml_add(g.ctx, g.enc, ggml_add(g.ctx, ggml_mul_mat(g.ctx, j.pred_w, g.pred), j.pred_b));
    g.logits = ggml_add(g.ctx, ggml_mul_mat(g.ctx, j.out_w, activation(g.ctx, z, j.activation)), j.out_b);
    ggml_set_output(g.logits);
    g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
    if (g.buffer == nullptr) return;
    g.graph = ggml_new_graph(g.ctx);
    ggml_build_forward_expand(g.graph, g.logits);
    g.ready = true;
}

// The encoder half of the joint for every frame: J floats per frame, frame-major.
bool precompute_enc_proj_ggml(const HostJoint &j, ggml_backend_t backend, const float *enc, int T, int D,
                              std::vector<float> &out) {
    // A false return leaves out unchanged. The encoder weights are tested here because
    // build_joint_graph does not look at them.
    if (backend == nullptr || j.enc_w == nullptr || j.enc_b == nullptr) return false;
    ggml_context *ctx = new_graph_ctx(6);
    if (ctx == nullptr) return false;
    ggml_tensor *frames = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T);
    // Multiplying the whole D by T matrix at once replaces one product per decoding step. It also
    // pays off when several tokens come from one frame, since the projected row is simply read
    // again.
    ggml_tensor *proj = ggml_add(ctx, ggml_mul_mat(ctx, j.enc_w, frames), j.enc_b);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    bool ok = buffer != nullptr;
    if (ok) {
        ggml_cgraph *graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, proj);
        ggml_backend_tensor_set(frames, enc, 0, ggml_nbytes(frames));
        ok = transcribe::compute_graph(backend, graph) == GGML_STATUS_SUCCESS;
        if (ok) {
            out.resize(static_cast<size_t>(j.hidden) * static_cast<size_t>(T));
            ggml_backend_tensor_get(proj, out.data(), 0, out.size() * sizeof(float));
        }
    }
    // Reached on success and on failure alike, so the temporary buffer and context do not outlive
    // the call.
    safe_buffer_free(buffer);
    ggml_free(ctx);
    return ok;
}

// One prediction step for `token` (-1: the start, a zero input) from `in` into `out`; the new
// top-layer h, or null.
const float *predictor_step_ggml(const HostPredictor &p, PredGraph &g, ggml_backend_t backend, int32_t token,
                                 const LstmState &in, LstmState &out, std::vector<float> &x) {
    const size_t H = static_cast<size_t>(g.H);
    // The zero vector stands for the start of the text. A token outside the vocabulary also keeps
    // it, so the embedding table is not read out of range; token 3 with H of 640 takes the floats
    // from 1920 up to 2560.
    x.assign(H, 0.0f);
    if (token >= 0 && token < p.vocab) x.assign(p.embed.begin() + token * H, p.embed.begin() + (token + 1) * H);
    ggml_backend_tensor_set(g.x, x.data(), 0, H * sizeof(float));
    // The graph keeps no state between steps, so h and c of every layer are uploaded before the
    // computation and read back after it. in is not modified, which lets a caller discard the
    // step.
    for (int l = 0; l < g.layers; ++l) {
        ggml_backend_tensor_set(g.h_in[static_cast<size_t>(l)], in.h[static_cast<size_t>(l)].data(), 0, H * sizeof(float));
        ggml_backend_tensor_set(g.c_in[static_cast<size_t>(l)], in.c[static_cast<size_t>(l)].data(), 0, H * sizeof(float));
    }
    const int st = transcribe::compute_graph(backend, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: predictor compute failed (%d)", st);
        return nullptr;
    }
    for (int l = 0; l < g.layers; ++l) {
        ggml_backend_tensor_get(g.h_out[static_cast<size_t>(l)], out.h[static_cast<size_t>(l)].data(), 0, H * sizeof(float));
        ggml_backend_tensor_get(g.c_out[static_cast<size_t>(l)], out.c[static_cast<size_t>(l)].data(), 0, H * sizeof(float));
    }
    // The pointer refers to storage inside out and becomes invalid when that vector is
    // reallocated. joint_step reads it on the next call.
    return out.h.back().data();
}

// Needs at least one value. Subtracting the maximum first makes the largest exponent exp(0) = 1,
// so large logits cannot overflow. For the row {0, 0} the sum is 2, the shift is ln 2 = 0.693, and
// both entries become -0.693.
void log_softmax_row(float *row, int64_t n) {
    float m = row[0];
    for (int64_t i = 1; i < n; ++i) m = std::max(m, row[i]);
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(row[i] - m));
    const float shift = m + static_cast<float>(std::log(sum));
    for (int64_t i = 0; i < n; ++i) row[i] -= shift;
}

bool joint_step(const HostJoint &j, JointGraph &g, ggml_backend_t backend, const float *enc_row, const float *pred,
                std::vector<float> &logits) {
    ggml_backend_tensor_set(g.enc, enc_row, 0, static_cast<size_t>(j.hidden) * sizeof(float));
    ggml_backend_tensor_set(g.pred, pred, 0, static_cast<size_t>(j.pred_dim) * sizeof(float));
    const int st = transcribe::compute_graph(backend, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint compute failed (%d)", st);
        return false;
    }
    logits.resize(static_cast<size_t>(j.n_out));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    // Dumps show log-probabilities. The normalisation subtracts one constant from the whole row,
    // so the plain argmax and the softmax-based confidence stay the same apart from rounding.
    if (debug::enabled()) log_softmax_row(logits.data(), j.n_out);
    return true;
}

// The first maximum wins: a later value must be strictly greater.
int32_t argmax(const float *v, int64_t n) {
    // Starts from index 0, so an n of 0 or 1 returns 0 without comparing anything.
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i) {
        if (v[i] > v[best]) best = i;
    }
    return static_cast<int32_t>(best);
}

// Transducer::open compares its variant with this text to decide how to label a projection error,
// so the streaming caller must pass this constant.
constexpr const char *kStreamVariant = " (rnnt-stream)";

// The transducers' shared set-up: the two graphs on one backend, the states and the projection.
struct Transducer {
    CpuBackend cpu;
    PredGraph pred;
    JointGraph joint;
    LstmState current, next;
    std::vector<float> enc_proj, logits, boosted, x;
    const float *prediction = nullptr;
    double pred_ms = 0, joint_ms = 0, conf_ms = 0, proj_ms = 0;

    // 0; 1 for bad input or a width other than the joint's ("parakeet decoder<variant>: ..."); 8
    // (logged) when a graph or the projection fails.
    int open(const HostDecoderWeights &w, const float *enc, int T, int D, int threads, const char *variant) {
        // Rejected before any backend is created. The width test below matters because the
        // projection copies T * D floats from enc.
        if (enc == nullptr || T < 1 || D < 1) return TRANSCRIBE_ERR_INVALID_ARG;
        if (D != w.joint.enc_dim) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder%s: enc d_model mismatch (got %d, expected %d)", variant, D,
                    w.joint.enc_dim);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        // A failed backend skips both builds, which leaves the ready flags false, so one test
        // below covers the backend and both graphs.
        if (cpu.init(threads)) {
            build_pred_graph(pred, w.predictor, cpu.backend);
            build_joint_graph(joint, w.joint, cpu.backend);
        }
        if (!pred.ready || !joint.ready) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
            return TRANSCRIBE_ERR_BACKEND;
        }
        // Both states need their full shape before the first step, because predictor_step_ggml
        // copies H floats into vectors it does not resize.
        current.reset(pred.layers, pred.H);
        next.reset(pred.layers, pred.H);
        const auto t0 = Clock::now();
        if (!precompute_enc_proj_ggml(w.joint, cpu.backend, enc, T, D, enc_proj)) {
            const bool stream = std::strcmp(variant, kStreamVariant) == 0;
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder%s: enc_proj graph failed", stream ? variant : "");
            return TRANSCRIBE_ERR_BACKEND;
        }
        proj_ms = ms_since(t0);
        return TRANSCRIBE_OK;
    }

    // Reads current and writes next. The step takes effect when the loop swaps the two after
    // emitting a token; on a blank there is no swap and current stays as it was.
    bool predict(const HostDecoderWeights &w, int32_t token) {
        const auto t0 = Clock::now();
        prediction = predictor_step_ggml(w.predictor, pred, cpu.backend, token, current, next, x);
        pred_ms += ms_since(t0);
        return prediction != nullptr;
    }

    // Frame t begins at t * hidden in the projection: frame 3 with a hidden width of 640 starts at
    // float 1920. predict must have run first, because the joint reads prediction.
    bool joint_at(const HostDecoderWeights &w, int t) {
        const auto t0 = Clock::now();
        const bool ok = joint_step(w.joint, joint, cpu.backend, enc_proj.data() + static_cast<size_t>(t) * w.joint.hidden,
                                   prediction, logits);
        joint_ms += ms_since(t0);
        return ok;
    }

    // The step's token: the plain argmax over the V token logits, or, when it is not the blank, the
    // boosted argmax with the blank excluded.
    int32_t choose(int V, int32_t blank, const PhraseBoost *boost, int32_t boost_state) {
        const int32_t plain = argmax(logits.data(), V);
        // The blank decision is made on the unboosted logits, so phrase boosting can change which
        // token is emitted but cannot turn a blank into a token. A phrase set with at most one
        // node is treated as having nothing to boost.
        if (boost == nullptr || boost->nodes.size() <= 1 || plain == blank) return plain;
        // Boosting works on a copy, so the confidence and the duration choice still see the
        // model's own logits.
        boosted.assign(logits.begin(), logits.begin() + V);
        boost->apply(boost_state, boosted.data(), V, blank);
        // Since the plain choice was not the blank, the boosted choice must not become one either;
        // minus infinity rules that out.
        if (blank >= 0 && blank < V) boosted[static_cast<size_t>(blank)] = -std::numeric_limits<float>::infinity();
        return argmax(boosted.data(), V);
    }

    // Covers the V token logits and leaves out any duration logits that follow them.
    float confidence(int V) {
        const auto t0 = Clock::now();
        const float c = transducer_confidence(logits.data(), V);
        conf_ms += ms_since(t0);
        return c;
    }

    // Has to be called before the swap that follows an emission, because it reads the new state
    // from next.
    void dump_first_step(const HostDecoderWeights &w) {
        if (!debug::enabled()) return;
        const int64_t H = pred.H;
        debug::dump_host_f32("dec.embed.0", x.data(), H, &H, 1, "decoder.embed");
        for (int l = 0; l < pred.layers; ++l) {
            char name[48];
            std::snprintf(name, sizeof(name), "dec.lstm.%d.h.0", l);
            debug::dump_host_f32(name, next.h[static_cast<size_t>(l)].data(), H, &H, 1, "decoder.lstm");
            std::snprintf(name, sizeof(name), "dec.lstm.%d.c.0", l);
            debug::dump_host_f32(name, next.c[static_cast<size_t>(l)].data(), H, &H, 1, "decoder.lstm");
        }
        const int64_t n = w.joint.n_out;
        debug::dump_host_f32("dec.joint.0", logits.data(), n, &n, 1, "decoder.joint");
    }
};

} // namespace

// Negative sizes are treated as 0. The result is all zeros, the state in which an utterance
// starts.
void LstmState::reset(int layers, int width) {
    const size_t L = static_cast<size_t>(std::max(layers, 0)), H = static_cast<size_t>(std::max(width, 0));
    h.assign(L, std::vector<float>(H, 0.0f));
    c.assign(L, std::vector<float>(H, 0.0f));
}

// One minus the entropy of the softmax, divided by its maximum ln V. A uniform row gives about 0
// and a single dominant token about 1. For probabilities 0.9 and 0.1 the entropy is 0.325, and 1 -
// 0.325 / 0.693 is 0.531.
float transducer_confidence(const float *logits, int V) {
    const double ln_v = std::log(static_cast<double>(V));
    // With a single class the maximum entropy is 0 and the division would fail, so the result is
    // set to full confidence.
    if (V < 1 || ln_v <= 0.0) return 1.0f;
    float m = logits[0];
    for (int i = 1; i < V; ++i) m = std::max(m, logits[i]);
    std::vector<float> e(static_cast<size_t>(V));
    double sum = 0.0;
    for (int i = 0; i < V; ++i) {
        e[static_cast<size_t>(i)] = std::exp(logits[i] - m);
        sum += e[static_cast<size_t>(i)];
    }
    const float inv = static_cast<float>(1.0 / sum);
    double entropy = 0.0;
    for (int i = 0; i < V; ++i) {
        const double p = static_cast<double>(e[static_cast<size_t>(i)] * inv);
        // The small constant keeps the logarithm finite when a probability has underflowed to 0.
        entropy -= p * std::log(p + 1e-10);
    }
    return static_cast<float>(1.0 - entropy / ln_v);
}

// Each iteration picks a token and a duration from the same joint output, and the duration says
// how many frames to move ahead. Long steps skip frames, while a duration of 0 allows another
// token on the same frame.
int decode_tdt_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                      std::vector<TdtToken> &out, const PhraseBoost *boost) {
    const auto t_start = Clock::now();
    Transducer td;
    if (int st = td.open(w, enc, T, D, n_threads, "")) return st;
    const int V = w.predictor.vocab;
    const int32_t blank = w.blank_id;
    const int n_durations = static_cast<int>(w.durations.size());
    // 64 bits: both products grow with the file's max_symbols and the audio length.
    const int64_t cap = int64_t{16} * T + 1024;
    // With budget_global, this allowance of max_symbols per frame on average is shared by the
    // whole utterance. Without it, max_symbols limits the steps spent on one frame, counted in s.
    int64_t budget = static_cast<int64_t>(w.max_symbols) * T;
    const int64_t U = w.max_symbols;
    int64_t t = 0, s = 0, n = 0;
    int32_t boost_state = 0, token_in = -1;
    bool need_pred = true;
    while (t < T) {
        if (n >= cap || (w.budget_global && budget < 1)) break;
        // The predictor runs again only after an emitted token. A blank changes neither current
        // nor token_in, so the same step would give the same result.
        if (need_pred && !td.predict(w, token_in)) return TRANSCRIBE_ERR_BACKEND;
        // After a blank, next still holds the result of the last predictor step, and its top layer
        // is the prediction to use again.
        if (!need_pred) td.prediction = td.next.h.back().data();
        if (!td.joint_at(w, static_cast<int>(t))) return TRANSCRIBE_ERR_BACKEND;
        const int32_t token = td.choose(V, blank, boost, boost_state);
        // The duration logits lie directly behind the V token logits in the same row. One duration
        // needs no search, and with none the duration is 0.
        const int index = n_durations >= 2 ? argmax(td.logits.data() + V, n_durations) : 0;
        const int64_t duration = n_durations > 0 ? w.durations[static_cast<size_t>(index)] : 0;
        if (n == 0) td.dump_first_step(w);
        const bool is_blank = token == blank;
        if (!is_blank) {
            out.push_back({token, td.confidence(V), static_cast<int32_t>(t), static_cast<int32_t>(duration)});
            // Makes the step that led to this token the committed state. The token itself is fed
            // in by the next predict call.
            std::swap(td.current, td.next);
            if (boost != nullptr) boost_state = boost->next(boost_state, token);
            token_in = token;
        }
        int64_t steps = 1;
        // In this mode each iteration costs one unit, blank or not. A blank with duration 0 still
        // moves one frame, whereas a token with duration 0 stays and leaves the shared budget to
        // end a run of them.
        if (w.budget_global) {
            budget -= 1;
            t += is_blank && duration == 0 ? 1 : duration;
        } else {
            t += duration;
            if (duration != 0) {
                s = 0;
            } else if (U >= 1 && s + 1 >= U) {
                // The forced move after U steps without progress: with U of 10, the tenth step of
                // duration 0 on a frame goes on to the next one. If U is below 1 there is no such
                // move, and the iteration cap is what stops the loop.
                t += 1;
                s = 0;
            } else if (is_blank && U >= 1 && n + U - s < cap) {
                // The same frame with the same prediction would give the same blank until the forced
                // advance: take it at once, counting the iterations it stands for.
                t += 1;
                // With U of 10 and s of 3, the repeated blanks would run for s = 3 to 9, which is
                // 7 iterations, the same as U - s. Counting them keeps n comparable with the cap;
                // if they would reach the cap, the loop takes single steps instead.
                steps = U - s;
                s = 0;
            } else {
                s += 1;
            }
        }
        need_pred = !is_blank;
        n += steps;
    }
    const double total = ms_since(t_start);
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
            "total=%.1f ms  per_iter=%.0f us",
            static_cast<int>(n), static_cast<int>(out.size()), T, td.proj_ms, td.pred_ms, td.joint_ms, td.conf_ms, total,
            n > 0 ? (td.pred_ms + td.joint_ms) * 1000.0 / static_cast<double>(n) : 0.0);
    // Using up the shared budget is a normal end, and so is the cap in that mode. Otherwise
    // reaching the cap is an error, and the tokens found so far remain in out.
    if (n < cap || w.budget_global) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug",
            static_cast<int>(cap));
    return TRANSCRIBE_ERR_BACKEND;
}

namespace {

// The RNN-T greedy loop from the state in td.current with `token_in` still to be consumed; tokens
// are stamped with frame_offset plus their frame. On return td.current and token_in are the state
// and pending token after the last emission; `n` counts the iterations.
int rnnt_loop(Transducer &td, const HostDecoderWeights &w, int T, int64_t frame_offset, const PhraseBoost *boost,
              bool dump, int32_t &token_in, int64_t &n, std::vector<TdtToken> &out) {
    const int V = w.predictor.vocab;
    const int32_t blank = w.blank_id;
    const int64_t cap = int64_t{16} * T + 1024;
    int64_t t = 0, s = 0;
    int32_t boost_state = 0;
    // Even a continued stream starts with a predictor step, because only the committed state and
    // the pending token are carried over, not the prediction itself.
    bool need_pred = true;
    n = 0;
    // Reaching the cap also ends in TRANSCRIBE_OK here. The callers detect it by comparing n with
    // the same formula, so the expressions must stay identical; for 100 frames it is 16 * 100 +
    // 1024 = 2624.
    while (t < T && n < cap) {
        if (need_pred && !td.predict(w, token_in)) return TRANSCRIBE_ERR_BACKEND;
        if (!need_pred) td.prediction = td.next.h.back().data();
        if (!td.joint_at(w, static_cast<int>(t))) return TRANSCRIBE_ERR_BACKEND;
        const int32_t token = td.choose(V, blank, boost, boost_state);
        if (n == 0 && dump) td.dump_first_step(w);
        if (token == blank) {
            // A blank means nothing more on this frame. The prediction stays valid for the next
            // frame, which saves a predictor run.
            t += 1;
            s = 0;
            need_pred = false;
        } else {
            // This head predicts no durations, so each token gets a length of 1 frame. The offset
            // turns the window's frame index into one for the whole stream.
            out.push_back({token, td.confidence(V), static_cast<int32_t>(frame_offset + t), 1});
            std::swap(td.current, td.next);
            if (boost != nullptr) boost_state = boost->next(boost_state, token);
            token_in = token;
            need_pred = true;
            s += 1;
            // Forces the next frame after max_symbols tokens, so one frame cannot hold the loop. A
            // limit of 0 or less turns this off and leaves the cap as the bound.
            if (w.max_symbols > 0 && s >= w.max_symbols) {
                t += 1;
                s = 0;
            }
        }
        n += 1;
    }
    return TRANSCRIBE_OK;
}

} // namespace

int decode_rnnt_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                       std::vector<TdtToken> &out, const PhraseBoost *boost) {
    const auto t_start = Clock::now();
    Transducer td;
    if (int st = td.open(w, enc, T, D, n_threads, " (rnnt)")) return st;
    // With -1 and the zeroed state from open, the first prediction is the start-of-text step.
    int32_t token_in = -1;
    int64_t n = 0;
    if (int st = rnnt_loop(td, w, T, 0, boost, true, token_in, n, out)) return st;
    const int64_t cap = int64_t{16} * T + 1024;
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f "
            "ms  total=%.1f ms",
            static_cast<int>(n), static_cast<int>(out.size()), T, td.proj_ms, td.pred_ms, td.joint_ms, td.conf_ms,
            ms_since(t_start));
    if (n < cap) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
            static_cast<int>(cap));
    return TRANSCRIBE_ERR_BACKEND;
}

// Runs the same loop as the whole-utterance decoder but takes the LSTM state and the pending token
// from the caller and hands them back, so the next call goes on where this one stopped. The graphs
// are rebuilt on each call; nothing else is kept between windows.
int decode_rnnt_greedy_streaming(const HostDecoderWeights &w, const float *enc, int T, int D, LstmState &state,
                                 int32_t &last_token, int64_t frame_offset, int n_threads, std::vector<TdtToken> &out) {
    if (enc == nullptr || T < 1 || D < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    if (w.head_kind != HEAD_RNNT) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this "
                                      "model's head is not RNN-T");
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    Transducer td;
    if (int st = td.open(w, enc, T, D, n_threads, kStreamVariant)) return st;
    const auto layers = static_cast<size_t>(td.pred.layers), H = static_cast<size_t>(td.pred.H);
    // A new stream's empty state fails this test, as does one shaped for a different predictor. It
    // is then zeroed and the pending token set to -1, since a token without its matching state
    // would have no meaning.
    bool shaped = state.h.size() == layers && state.c.size() == layers;
    for (size_t l = 0; shaped && l < layers; ++l) shaped = state.h[l].size() == H && state.c[l].size() == H;
    if (!shaped) {
        state.reset(td.pred.layers, td.pred.H);
        last_token = -1;
    }
    // A copy, so a failed decode leaves the caller's state and token as they were before the loop.
    td.current = state;
    int32_t token_in = last_token;
    int64_t n = 0;
    if (int st = rnnt_loop(td, w, T, frame_offset, nullptr, false, token_in, n, out)) return st;
    const int64_t cap = int64_t{16} * T + 1024;
    if (n >= cap) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", static_cast<int>(cap));
        return TRANSCRIBE_ERR_BACKEND;
    }
    // State and token are stored together: the token has been emitted but not yet fed to the
    // predictor, and the next call does that as its first step.
    state = td.current;
    last_token = token_in;
    return TRANSCRIBE_OK;
}

int decode_ctc_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int, std::vector<TdtToken> &out) {
    if (enc == nullptr || T < 1 || D < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    if (D != static_cast<int>(w.enc_dim)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", D,
                static_cast<int>(w.enc_dim));
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const int n = static_cast<int>(w.ctc_classes);
    // The weight matrix must hold n rows of D values and the bias n values, since the product
    // below reads exactly that much from raw pointers.
    if (n < 1 || w.ctc_weight.size() != static_cast<size_t>(n) * D || w.ctc_bias.size() != static_cast<size_t>(n)) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const auto t0 = Clock::now();
    std::vector<float> lp(static_cast<size_t>(T) * static_cast<size_t>(n));
    // Multiplies the T by D frames with the transposed weights to get one row of n scores per
    // frame. The zero factor for the old contents means that lp is only written.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, n, D, 1.0f, enc, D, w.ctc_weight.data(), D, 0.0f,
                lp.data(), n);
    for (int j = 0; j < T; ++j) {
        float *row = lp.data() + static_cast<size_t>(j) * n;
        for (int k = 0; k < n; ++k) row[k] += w.ctc_bias[static_cast<size_t>(k)];
        // Normalising is needed for the confidence: the exponential of an entry is a probability
        // only after this step.
        log_softmax_row(row, n);
    }
    const double proj_ms = ms_since(t0);
    if (debug::enabled()) {
        debug::dump_host_rows("dec.ctc.logprobs.0", lp.data(), 1, n, "decoder.ctc.logprobs.0");
        debug::dump_host_rows("dec.ctc.logprobs", lp.data(), T, n, "decoder.ctc.logprobs");
    }
    // No class has the index -1, so a token on the first frame counts as new.
    int32_t previous = -1;
    for (int j = 0; j < T; ++j) {
        const float *row = lp.data() + static_cast<size_t>(j) * n;
        const int32_t k = n < 2 ? 0 : argmax(row, n);
        // Repeats collapse to the first frame of the run, which also supplies the time stamp and
        // the confidence. The frames a, a, blank, a give two tokens, at frames 0 and 3.
        if (k != previous && k != w.ctc_blank) out.push_back({k, std::exp(row[k]), j, 1});
        // Updated on blanks as well; that is what lets the same token count again after a blank.
        previous = k;
    }
    log_msg(TRANSCRIBE_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, proj_ms,
            static_cast<int>(out.size()));
    return TRANSCRIBE_OK;
}

} // namespace transcribe::parakeet
