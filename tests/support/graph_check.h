// What the graph tests of the families share: a scheduler over a loaded model's backends, a no-alloc
// context for one graph, an input tensor's values written and a computed tensor's read, and the
// largest difference to a double-precision reference relative to its largest value.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "model_recipe.h"
#include "temp_dir.h"
#include "transcribe.h"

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

// A family's fixture model written to a scratch file and loaded through the family's hooks, with the
// values a reader of the file gets back and a scheduler over the model's backends.
template <class Model, class Recipe, class Ptr>
struct LoadedFixture {
    using Write = bool (*)(const std::string &, const Recipe &, std::map<std::string, TensorValues> *);
    using Load = int (*)(const std::string &, Ptr &, bool);

    decltype(Recipe::dims) dims;
    std::map<std::string, TensorValues> values;
    Ptr model;
    Scheduler sched;

    LoadedFixture(const Recipe &recipe, Write write, Load load) : dims(recipe.dims) {
        TempDir dir;
        const std::string path = dir.file("m.gguf");
        EXPECT_TRUE(write(path, recipe, &values));
        EXPECT_EQ(load(path, model, false), TRANSCRIBE_OK);
        if (model != nullptr) sched.make(m().plan.backends);
    }
    Model &m() { return static_cast<Model &>(*model); }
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

// Writes `v` into an input tensor whose elements are of type T.
template <class T> void put(ggml_tensor *t, const std::vector<T> &v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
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
