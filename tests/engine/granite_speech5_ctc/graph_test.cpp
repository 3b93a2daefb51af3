// The granite_speech5_ctc encoder graph against the double-precision reference, stage by stage, in
// three weight types, with and without a subsampling layer; the sequence that collapses; the
// self-conditioning step after the last block.
#include <gtest/gtest.h>

#include <algorithm>

#include "arch/granite_speech5_ctc/model.h"
#include "graph_check.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "reference.h"

namespace tolva::test::granite5_ctc {
namespace {

namespace g5 = transcribe::granite5_ctc;

// The base gets the recipe with the two functions that write and load it. A constructor can't
// return a failure, so each test checks model for null before it uses the fixture.
struct GraphFixture : LoadedFixture<g5::Granite5CtcModel, ModelRecipe, ModelPtr> {
    explicit GraphFixture(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}
};

// The encoder over `features` with every recorded stage kept: name -> values.
std::map<std::string, std::vector<float>> run_graph(GraphFixture &f, const std::vector<float> &features, int T,
                                                    std::vector<std::string> *names = nullptr) {
    // Stays empty when the graph can't be built, so a caller that then reads a stage with at()
    // gets an exception.
    std::map<std::string, std::vector<float>> stages;
    GraphCtx gc(size_t{16} << 20);
    const g5::EncoderBuild b = g5::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, T, {});
    EXPECT_NE(b.graph, nullptr);
    if (b.graph == nullptr) return stages;
    // Marking a stage as an output keeps the allocator from giving its memory to a later node. It
    // has to happen before allocation; otherwise the values read back after the compute could
    // belong to another tensor.
    for (const auto &[name, t] : b.dumps) ggml_set_output(t);
    ggml_backend_sched_reset(f.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(f.sched, b.graph));
    // The inputs have no memory until the scheduler has allocated the graph, so the upload comes
    // after that and before the compute.
    g5::upload_encoder_inputs(b, f.m().hp, features, T, {});
    EXPECT_EQ(ggml_backend_sched_graph_compute(f.sched, b.graph), GGML_STATUS_SUCCESS);
    for (const auto &[name, t] : b.dumps) {
        stages[name] = tensor_values(t);
        // The map sorts by name, so the order in which the graph recorded its stages survives only
        // in this list.
        if (names != nullptr) names->push_back(name);
    }
    return stages;
}

std::vector<float> stacked_features(int T, int width, uint32_t seed) {
    std::vector<float> x = seeded_values(seed, static_cast<size_t>(T * width));
    for (float &v : x) v *= 2.0f;
    return x;
}

ModelRecipe recipe_for(ggml_type type, std::vector<int32_t> subsample) {
    ModelRecipe r;
    r.matrix_type = type;
    r.dims.subsample = std::move(subsample);
    // Every quantized matrix needs a row length divisible by 32, including the bypass projection,
    // whose rows hold one value per output class. The extra pieces therefore fill the vocabulary
    // up to exactly 32.
    if (type == GGML_TYPE_Q8_0) { // rows of whole 32-value blocks
        r.dims.hidden = 32;
        r.dims.head_dim = 32;
        r.dims.intermediate = 32;
        r.dims.extra_pieces = 32 - static_cast<int>(base_pieces().size());
    }
    return r;
}

TEST(Granite5CtcGraph, EncoderMatchesTheReferenceStageByStage) {
    const struct {
        ggml_type type;
        double tolerance;
    } types[] = {{GGML_TYPE_F32, 1e-4}, {GGML_TYPE_F16, 2e-2}, {GGML_TYPE_Q8_0, 6e-2}};
    // 11 stacked frames: three blocks of 4 with one row of padding, then 5 frames in two blocks.
    constexpr int T = 11;
    // Each weight type runs at both frame rates. With layer 1 subsampling, 11 frames become 11 / 2
    // = 5 and the last one is dropped; without it, all 11 reach the logits.
    for (const auto &t : types) {
        for (const std::vector<int32_t> &sub : {std::vector<int32_t>{1}, std::vector<int32_t>{}}) {
            SCOPED_TRACE(std::string(ggml_type_name(t.type)) + (sub.empty() ? " without" : " with") + " subsampling");
            const ModelRecipe recipe = recipe_for(t.type, sub);
            GraphFixture f(recipe);
            ASSERT_NE(f.model, nullptr);
            const std::vector<float> x = stacked_features(T, recipe.dims.mels * 4, 21);
            std::vector<std::string> names;
            const auto got = run_graph(f, x, T, &names);
            const auto want = reference_encoder(f.values, recipe.dims, x);
            // The inner taps of layers 0..2 only with a subsampling layer (at 1); every block's output.
            std::vector<std::string> expected = {"mel.in", "enc.input_linear.out"};
            for (int l = 0; l < 3; ++l) {
                if (!sub.empty()) {
                    for (const char *tap : {"post_ff1", "post_attn", "post_conv", "post_ff2"})
                        expected.push_back("enc.block." + std::to_string(l) + "." + tap);
                }
                expected.push_back("enc.block." + std::to_string(l) + ".out");
                // The middle logits come from the finished second block, so both stages follow its
                // output and precede the third block.
                if (l == 1) {
                    expected.push_back("enc.ctc.mid_logits");
                    expected.push_back("enc.ctc.mid_injection");
                }
            }
            expected.push_back("enc.ctc_logits");
            EXPECT_EQ(names, expected);
            for (const std::string &name : names) {
                // This stage is the input itself, which the reference does not store.
                if (name == "mel.in") continue;
                ASSERT_TRUE(want.count(name)) << name;
                EXPECT_LT(rel_diff(got.at(name), want.at(name).v), t.tolerance) << name;
            }
            EXPECT_EQ(got.at("enc.ctc_logits").size(), (sub.empty() ? T : T / 2) * f.values.at("enc.ctc_proj.bias").values.size());
        }
    }
}

// Halving rounds down: 1 / 2 leaves no frame to encode, while 2 / 2 leaves one.
TEST(Granite5CtcGraph, OneStackedFrameCollapsesAtTheSubsamplingLayerAndTwoGiveOne) {
    GraphFixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    GraphCtx gc(size_t{16} << 20);
    // Capturing starts before the build because the refusal is logged while the graph is being
    // built, before anything is computed.
    LogCapture log;
    const g5::EncoderBuild none = g5::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, 1, {});
    EXPECT_EQ(none.graph, nullptr);
    EXPECT_EQ(none.ctc_logits, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "granite5_ctc encoder: audio too short — the sequence collapses to 0 "
                                                   "frames at subsampling block 1 (T_enc=1)"));
    const std::vector<float> x = stacked_features(2, 32, 5);
    const auto got = run_graph(f, x, 2);
    const auto want = reference_encoder(f.values, f.dims, x);
    EXPECT_EQ(want.at("enc.ctc_logits").T, 1);
    EXPECT_LT(rel_diff(got.at("enc.ctc_logits"), want.at("enc.ctc_logits").v), 1e-4);
}

TEST(Granite5CtcGraph, SelfConditioningAtTheLastBlockFiresBeforeTheOutputAndZeroNeverFires) {
    // The setting counts blocks from 1, so 3 means after block index 2, the last one. No block has
    // the number 0, which turns the step off.
    for (int at : {3, 0}) {
        ModelRecipe recipe;
        recipe.dims.self_cond = at;
        GraphFixture f(recipe);
        ASSERT_NE(f.model, nullptr);
        const std::vector<float> x = stacked_features(6, 32, 8);
        std::vector<std::string> names;
        const auto got = run_graph(f, x, 6, &names);
        const auto want = reference_encoder(f.values, recipe.dims, x);
        const auto mid = std::find(names.begin(), names.end(), "enc.ctc.mid_logits");
        if (at == 0) {
            EXPECT_EQ(mid, names.end());
        } else {
            ASSERT_NE(mid, names.end());
            // The step directly follows the last block's output, so its injection can only affect
            // the final logits. Those are compared below for both settings.
            EXPECT_EQ(*(mid - 1), "enc.block.2.out");
            EXPECT_LT(rel_diff(got.at("enc.ctc.mid_injection"), want.at("enc.ctc.mid_injection").v), 1e-4);
        }
        EXPECT_LT(rel_diff(got.at("enc.ctc_logits"), want.at("enc.ctc_logits").v), 1e-4) << at;
    }
}

} // namespace
} // namespace tolva::test::granite5_ctc
