// What the whisper graph tests share: a loaded fixture with its effective weights and a scheduler,
// and tensor writes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "graph_check.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::whisper {

namespace wh = transcribe::whisper;
namespace ref = tolva::test::reference;

// A loaded fixture with its effective weights, and a scheduler over its backends.
struct GraphFixture : LoadedFixture<wh::WhisperModel, ModelRecipe, ModelPtr> {
    explicit GraphFixture(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}

    void compute(ggml_cgraph *gf, const std::function<void()> &inputs) {
        ASSERT_NE(gf, nullptr);
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
        inputs();
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    }
};

inline void set(ggml_tensor *t, const void *data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); }

inline ref::Vec as_vec(const std::vector<float> &v) { return ref::Vec(v.begin(), v.end()); }

} // namespace tolva::test::whisper
