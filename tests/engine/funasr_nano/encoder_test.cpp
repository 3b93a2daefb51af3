// The funasr_nano audio graphs against the double-precision reference: the stacked front-end features
// on their own, then every kept stage of the encoder and the adaptor in three weight types; the
// stacks' kept names by their lengths, one-frame inputs, and refused arguments.
#include <gtest/gtest.h>

#include <cmath>

#include "arch/funasr_nano/encoder.h"
#include "blocks/sanm.h"
#include "core/threads.h"
#include "graph_check.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "reference.h"

namespace tolva::test::funasr_nano {
namespace {

namespace fn = transcribe::funasr_nano;

// Hands the writer and loader to the shared fixture. The tests check `model` for null before
// building any graph.
struct EncoderFixture : LoadedFixture<fn::FunAsrNanoModel, ModelRecipe, ModelPtr> {
    explicit EncoderFixture(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}
};

using Stages = std::map<std::string, std::vector<float>>;

// Copies the values out, so the result stays valid after the graph's context is gone and the
// scheduler has been reset for another graph.
Stages values_of(const fn::Taps &taps) {
    Stages out;
    for (const auto &[name, t] : taps) out[name] = tensor_values(t);
    return out;
}

// Only prepares the graph: it marks the taps, resets the shared scheduler and allocates. The
// callers then fill the inputs and start the computation themselves, since inputs have no memory
// before the allocation. The taps are marked first so that the allocator does not reuse their
// memory.
void compute(EncoderFixture &f, ggml_cgraph *graph, const fn::Taps &taps) {
    for (const auto &[name, t] : taps) ggml_set_output(t);
    ggml_backend_sched_reset(f.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(f.sched, graph));
}

// The encoder over T frames of features, every kept stage read back.
Stages run_encoder(EncoderFixture &f, const std::vector<float> &features, int T) {
    GraphCtx gc;
    const fn::EncoderGraph g = fn::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, T);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    compute(f, g.graph, g.taps);
    ggml_backend_tensor_set(g.features, features.data(), 0, features.size() * sizeof(float));
    std::vector<float> pe;
    // Position values are an input that the host computes for exactly T frames, so they have to be
    // rebuilt whenever the length changes.
    transcribe::sanm::build_sinusoidal_pe(pe, f.m().hp.enc_d_input, T);
    ggml_backend_tensor_set(g.positions, pe.data(), 0, pe.size() * sizeof(float));
    transcribe::configure_sched_n_threads(f.sched, 1);
    EXPECT_EQ(ggml_backend_sched_graph_compute(f.sched, g.graph), GGML_STATUS_SUCCESS);
    EXPECT_EQ(g.output->ne[1], T);
    // Has to happen before `gc` goes out of scope, because the tapped tensors are described in its
    // context.
    return values_of(g.taps);
}

Stages run_adaptor(EncoderFixture &f, const std::vector<float> &encoder_out, int T) {
    GraphCtx gc;
    const fn::AdaptorGraph g = fn::build_adaptor_graph(gc.ctx, f.m().w, f.m().hp, T);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    compute(f, g.graph, g.taps);
    ggml_backend_tensor_set(g.input, encoder_out.data(), 0, encoder_out.size() * sizeof(float));
    transcribe::configure_sched_n_threads(f.sched, 1);
    EXPECT_EQ(ggml_backend_sched_graph_compute(f.sched, g.graph), GGML_STATUS_SUCCESS);
    // No frames are merged or dropped.
    EXPECT_EQ(g.output->ne[1], T);
    return values_of(g.taps);
}

// The reference works in doubles, the graphs take floats; both get the same numbers up to this
// rounding.
std::vector<float> floats(const Seq &s) { return std::vector<float>(s.v.begin(), s.v.end()); }

TEST(FunAsrNanoGraph, FrontEndStacksFramesLikeTheReference) {
    EncoderFixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    for (size_t n : {size_t{400}, size_t{2400}, size_t{5000}}) {
        const std::vector<float> clip = noisy_sine(n, 3);
        std::vector<float> got;
        const int T = f.m().frontend->compute(clip.data(), clip.size(), got);
        const Seq want = reference_features(f.dims, clip);
        ASSERT_EQ(T, want.T) << n;
        EXPECT_EQ(want.C, 24);
        EXPECT_LT(rel_diff(got, want.v), 1e-3) << n;
    }
    std::vector<float> none;
    const std::vector<float> clip = noisy_sine(100, 3);
    // A clip too short for a single frame is reported as zero frames.
    EXPECT_EQ(f.m().frontend->compute(clip.data(), clip.size(), none), 0);
}

TEST(FunAsrNanoGraph, EncoderAndAdaptorMatchTheReferenceStageByStage) {
    const struct {
        ggml_type type;
        // The bounds widen with the precision lost in the stored matrices: 1e-4 for full floats,
        // 2e-2 for half precision and 6e-2 for eight-bit blocks.
        double tolerance;
    } types[] = {{GGML_TYPE_F32, 1e-4}, {GGML_TYPE_F16, 2e-2}, {GGML_TYPE_Q8_0, 6e-2}};
    const std::vector<float> clip = noisy_sine(5000, 7);
    for (const auto &t : types) {
        ModelRecipe recipe;
        recipe.matrix_type = t.type;
        EncoderFixture f(recipe);
        ASSERT_NE(f.model, nullptr);
        // Both sides start from the same features, so each stage's tolerance is the graph's own.
        const Seq features = reference_features(recipe.dims, clip);
        const int T = static_cast<int>(features.T);
        const auto want = reference_encoder(f.values, recipe.dims, features);
        const Stages got = run_encoder(f, floats(features), T);
        for (const auto &[name, seq] : want) {
            ASSERT_TRUE(got.count(name)) << name;
            EXPECT_LT(rel_diff(got.at(name), seq.v), t.tolerance) << name << " " << ggml_type_name(t.type);
        }
        // Two main blocks keep 0 and 1, one tp block once; nothing is kept that has no reference.
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got.count("enc.encoders.1.out"));
        EXPECT_TRUE(got.count("enc.tp_encoders.0.out"));

        // The adaptor starts from the reference's encoder output and not from the graph's, so
        // encoder error does not use up the adaptor's tolerance.
        const Seq &enc = want.at("enc.tp_norm.out");
        const auto want_a = reference_adaptor(f.values, recipe.dims, enc);
        const Stages got_a = run_adaptor(f, floats(enc), T);
        for (const auto &[name, seq] : want_a) {
            ASSERT_TRUE(got_a.count(name)) << name;
            EXPECT_LT(rel_diff(got_a.at(name), seq.v), t.tolerance) << name << " " << ggml_type_name(t.type);
        }
        EXPECT_EQ(got_a.size(), want_a.size());
    }
}

TEST(FunAsrNanoGraph, KeptStagesFollowTheStackLengths) {
    const struct {
        const char *name;
        // `n_blocks` is one more than the number of `enc.encoders` blocks: 2 gives one of them and
        // 6 gives five. The kept ones are the first, middle and last, which is 0, 2 and 4 of five,
        // and block 0 just once when it is alone.
        int n_blocks, tp_blocks, adaptor_blocks;
        std::vector<std::string> kept;
    } cases[] = {
        {"one main block, no tp stack", 2, 0, 1, {"enc.encoders.0.out"}},
        {"five main blocks, three tp blocks", 6, 3, 2,
         {"enc.encoders.0.out", "enc.encoders.2.out", "enc.encoders.4.out", "enc.tp_encoders.0.out",
          "enc.tp_encoders.1.out", "enc.tp_encoders.2.out"}},
    };
    for (const auto &c : cases) {
        ModelRecipe recipe;
        recipe.dims.n_blocks = c.n_blocks;
        recipe.dims.tp_blocks = c.tp_blocks;
        recipe.dims.adaptor_blocks = c.adaptor_blocks;
        EncoderFixture f(recipe);
        ASSERT_NE(f.model, nullptr) << c.name;
        // One frame: attention over itself returns the values' projection.
        const Seq features = reference_features(recipe.dims, noisy_sine(560, 5));
        ASSERT_EQ(features.T, 1);
        const auto want = reference_encoder(f.values, recipe.dims, features);
        const Stages got = run_encoder(f, floats(features), 1);
        std::vector<std::string> blocks;
        for (const auto &[name, v] : got) {
            // A prefix test that leaves out the other kept stages, such as `enc.tp_norm.out`. The
            // names come out of a map in string order, so `kept` must be listed that way; a block
            // 10 would sort before block 2.
            if (name.rfind("enc.encoders.", 0) == 0 || name.rfind("enc.tp_encoders.", 0) == 0) blocks.push_back(name);
        }
        EXPECT_EQ(blocks, c.kept) << c.name;
        for (const auto &[name, seq] : want) {
            ASSERT_TRUE(got.count(name)) << c.name << " " << name;
            EXPECT_LT(rel_diff(got.at(name), seq.v), 1e-4) << c.name << " " << name;
        }
        // This stage exists even in the case without tp blocks, so the adaptor's input is found
        // under the same name in both cases.
        const Seq &enc = want.at("enc.tp_norm.out");
        const auto want_a = reference_adaptor(f.values, recipe.dims, enc);
        const Stages got_a = run_adaptor(f, floats(enc), 1);
        EXPECT_LT(rel_diff(got_a.at("adaptor.out"), want_a.at("adaptor.out").v), 1e-4) << c.name;
    }
}

TEST(FunAsrNanoGraph, RefusedArguments) {
    EncoderFixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    GraphCtx gc;
    {
        LogCapture log;
        EXPECT_EQ(fn::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, 0).graph, nullptr);
        EXPECT_EQ(fn::build_encoder_graph(nullptr, f.m().w, f.m().hp, 4).graph, nullptr);
        // Both refusals log the same opening text, but only the first call passed zero frames, so
        // the second count tells them apart.
        EXPECT_EQ(log.count_containing("funasr_nano encoder: invalid arg (ctx="), 2u);
        EXPECT_EQ(log.count_containing("n_lfr_frames=0)"), 1u);
    }
    // The first capture ended with its scope, so this one sees only the adaptor's message.
    LogCapture log;
    EXPECT_EQ(fn::build_adaptor_graph(gc.ctx, f.m().w, f.m().hp, -1).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=-1)"));
}

} // namespace
} // namespace tolva::test::funasr_nano
