// A CPU backend, random weights kept on the host for the double-precision references, and a small
// wrapper that builds, allocates and runs one graph on a scheduler.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "core/backend.h"
#include "core/threads.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace tolva::test {

// A reference's doubles as the floats a graph takes.
inline std::vector<float> to_f(const std::vector<double> &v) { return std::vector<float>(v.begin(), v.end()); }

// Order of use: make the weights with weight(), call upload(), then build graphs with Graph. The
// scheduler is shared by the graphs of one Harness, so one graph at a time can be allocated, and
// the Harness must outlive them.
class Harness {
public:
    // The seed fixes the weights and random() alike, so a failing test fails again with the same
    // numbers.
    explicit Harness(uint32_t seed = 1) : rng_(seed) {
        backend = transcribe::new_cpu_backend();
        transcribe::set_backend_n_threads(backend, 2);
        // The last field is no_alloc: the context has room for 512 tensor headers and no data. The
        // weights get their memory in upload().
        ggml_init_params ip{ggml_tensor_overhead() * 512, nullptr, true};
        wctx_ = ggml_init(ip);
        sched = ggml_backend_sched_new(&backend, nullptr, 1, 8192, false, false);
    }
    // The scheduler goes first because it refers to the backend, which is freed last. wbuf_ is
    // null when upload() was not called.
    ~Harness() {
        ggml_backend_sched_free(sched);
        if (wbuf_) ggml_backend_buffer_free(wbuf_);
        ggml_free(wctx_);
        ggml_backend_free(backend);
    }
    // A copy would free the same handles a second time.
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    // A weight with uniform random values in [-scale, scale] (rounded to f16 when the type is f16).
    ggml_tensor *weight(ggml_type type, std::vector<int64_t> ne, float scale = 0.5f, float offset = 0.0f) {
        ggml_tensor *t = ggml_new_tensor(wctx_, type, (int)ne.size(), ne.data());
        std::vector<float> v((size_t)ggml_nelements(t));
        std::uniform_real_distribution<float> u(-scale, scale);
        for (float &f : v) {
            // The offset shifts the range: scale 0.3 with offset 1 gives values from 0.7 to 1.3,
            // which suits norm weights that should stay near one.
            f = offset + u(rng_);
            // Rounding the host copy too gives the reference the very numbers the graph sees, so
            // f16 rounding of the weights does not count as an error of the blocks.
            if (type == GGML_TYPE_F16) f = ggml_fp16_to_fp32(ggml_fp32_to_fp16(f));
        }
        // Two copies with different lives: pending_ is emptied by upload(), host_ stays for the
        // references.
        pending_.push_back({t, v});
        host_.push_back({t, v});
        return t;
    }
    // The tensor's address is the key, and an unknown tensor gives an empty vector. The reference
    // points into host_, so a later weight() can invalidate it.
    const std::vector<float> &host(const ggml_tensor *t) const {
        for (const auto &h : host_)
            if (h.first == t) return h.second;
        static const std::vector<float> none;
        return none;
    }
    // Allocates every weight made so far and uploads its values.
    void upload() {
        // Call this once, after the last weight(): wbuf_ keeps a single buffer for the destructor
        // to free.
        wbuf_ = ggml_backend_alloc_ctx_tensors(wctx_, backend);
        for (auto &[t, v] : pending_) set(t, v);
        pending_.clear();
    }
    // Takes floats and converts them for f16 tensors. Other types are not written, which is why
    // callers fill integer inputs with ggml_backend_tensor_set.
    static void set(ggml_tensor *t, const std::vector<float> &v) {
        if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4);
        } else if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
            ggml_backend_tensor_set(t, h.data(), 0, h.size() * 2);
        }
    }
    // Whatever is not f32 is read as f16, so use it on these two types.
    static std::vector<float> get(ggml_tensor *t) {
        std::vector<float> v((size_t)ggml_nelements(t));
        if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_get(t, v.data(), 0, v.size() * 4);
        } else {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_backend_tensor_get(t, h.data(), 0, h.size() * 2);
            for (size_t i = 0; i < v.size(); ++i) v[i] = ggml_fp16_to_fp32(h[i]);
        }
        return v;
    }
    // Draws from the same generator as weight(), so adding or moving a call changes the numbers
    // that come after it.
    std::vector<float> random(size_t n, float scale = 1.0f) {
        std::uniform_real_distribution<float> u(-scale, scale);
        std::vector<float> v(n);
        for (float &f : v) f = u(rng_);
        return v;
    }

    ggml_backend_t backend = nullptr;
    ggml_backend_sched_t sched = nullptr;

private:
    std::mt19937 rng_;
    ggml_context *wctx_ = nullptr;
    ggml_backend_buffer_t wbuf_ = nullptr;
    std::vector<std::pair<ggml_tensor *, std::vector<float>>> pending_, host_;
};

// One graph: inputs made with input(), built by the caller, then run().
class Graph {
public:
    explicit Graph(Harness &h) : h_(h) {
        ggml_init_params ip{ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), nullptr, true};
        ctx = ggml_init(ip);
        gf = ggml_new_graph_custom(ctx, 16384, false);
    }
    // The reset comes before ggml_free because the scheduler's allocation refers to tensors that
    // live in this context.
    ~Graph() {
        ggml_backend_sched_reset(h_.sched);
        ggml_free(ctx);
    }
    ggml_tensor *input(ggml_type type, std::vector<int64_t> ne) {
        ggml_tensor *t = ggml_new_tensor(ctx, type, (int)ne.size(), ne.data());
        ggml_set_input(t);
        return t;
    }
    // Expands `out`, allocates the graph; then the caller sets inputs and calls compute().
    bool alloc(ggml_tensor *out) {
        // Marked as an output so that the allocator does not reuse its memory for a later node;
        // get() reads it after compute().
        ggml_set_output(out);
        ggml_build_forward_expand(gf, out);
        // Drops what an earlier graph left on the shared scheduler; without it the new graph could
        // not be allocated cleanly.
        ggml_backend_sched_reset(h_.sched);
        return ggml_backend_sched_alloc_graph(h_.sched, gf);
    }
    bool compute() { return ggml_backend_sched_graph_compute(h_.sched, gf) == GGML_STATUS_SUCCESS; }

    ggml_context *ctx = nullptr;
    ggml_cgraph *gf = nullptr;

private:
    Harness &h_;
};

inline std::vector<ggml_fp16_t> to_f16(const std::vector<float> &v) {
    std::vector<ggml_fp16_t> h(v.size());
    for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
    return h;
}

// Vectors of different length give infinity, which fails any tolerance; a plain loop over the
// common part would hide the missing values.
inline double max_abs_diff(const std::vector<float> &a, const std::vector<double> &b) {
    double m = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::fmax(m, std::fabs((double)a[i] - b[i]));
    return m;
}

// out[o] = sum_i w[o * in + i] * x[i] (ggml's mul_mat with weight [in, out]).
inline std::vector<double> ref_matvec(const std::vector<float> &w, const std::vector<double> &x, int64_t in,
                                      int64_t out) {
    // With in = 2, out = 2, w = {1, 2, 3, 4} and x = {1, 1} the result is {3, 7}: the weights of
    // one output lie side by side.
    std::vector<double> y((size_t)out, 0.0);
    for (int64_t o = 0; o < out; ++o) {
        double s = 0;
        for (int64_t i = 0; i < in; ++i) s += (double)w[(size_t)(o * in + i)] * x[(size_t)i];
        y[(size_t)o] = s;
    }
    return y;
}

} // namespace tolva::test
