// What the graph tests of the families share: a scheduler over a loaded model's backends, a no-alloc
// context for one graph, a computed tensor's values and the largest difference to a double-precision
// reference relative to its largest value.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace tolva::test {

// A scheduler over a model's backends, usable where ggml takes one. Declare it after the model so that
// it is freed first.
class Scheduler {
public:
    Scheduler() = default;
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;
    ~Scheduler() { ggml_backend_sched_free(sched_); }

    void make(std::vector<ggml_backend_t> backends) {
        sched_ = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false,
                                        true);
    }
    operator ggml_backend_sched_t() const { return sched_; }

private:
    ggml_backend_sched_t sched_ = nullptr;
};

struct GraphCtx {
    ggml_context *ctx;
    explicit GraphCtx(size_t bytes = size_t{64} << 20) {
        ggml_init_params ip{bytes, nullptr, true};
        ctx = ggml_init(ip);
    }
    ~GraphCtx() { ggml_free(ctx); }
    GraphCtx(const GraphCtx &) = delete;
    GraphCtx &operator=(const GraphCtx &) = delete;
};

// The F32 values of a computed tensor.
inline std::vector<float> tensor_values(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Infinite when the sizes differ.
inline double rel_diff(const std::vector<float> &got, const std::vector<double> &want) {
    if (got.size() != want.size()) return INFINITY;
    double d = 0, m = 1e-12;
    for (size_t i = 0; i < got.size(); ++i) {
        d = std::max(d, std::fabs(got[i] - want[i]));
        m = std::max(m, std::fabs(want[i]));
    }
    return d / m;
}

} // namespace tolva::test
