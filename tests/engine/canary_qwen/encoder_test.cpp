// The canary_qwen encoder against the double-precision reference, stage by stage (subsampler, first,
// middle and last layer, the state after the layers, the projection) at each weight type, with the
// batch norm folded at load from the file's statistics; the relative-position table; the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "arch/canary_qwen/encoder.h"
#include "encdec_reference.h"
#include "graph_check.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::canary_qwen {
namespace {

namespace cq = transcribe::canary_qwen;
namespace ref = tolva::test::reference;

using Loaded = LoadedFixture<cq::CanaryQwenModel, ModelRecipe, ModelPtr>;

// The layer counts keep the first, middle and last layer distinct: 3 layers give indices 0, 1 and
// 2, and 4 layers give 0, 2 and 3.
struct EncoderCase {
    const char *name;
    ggml_type type;
    bool half; // F16 convolutions and BF16 linears, computed from their F32 copies
    int layers;
    double tol;
};

class CanaryQwenEncoder : public ::testing::TestWithParam<EncoderCase> {};

// Graph and reference receive the same mel from the model's own front end, so a difference between
// them arises in the encoder and not in the features.
TEST_P(CanaryQwenEncoder, StagesMatchTheReference) {
    const EncoderCase &c = GetParam();
    ModelRecipe recipe;
    if (c.type == GGML_TYPE_Q8_0) recipe.dims = Dims::q8();
    recipe.matrix_type = c.type;
    recipe.half_weights = c.half;
    // Must come after the Q8_0 dimensions are assigned, since that assignment replaces the whole
    // struct and would discard the layer count.
    recipe.dims.enc_layers = c.layers;
    Loaded l(recipe, write_model, load_model);
    cq::CanaryQwenModel &m = l.m();
    const std::vector<float> samples = seeded_values(5, 16000);
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    ASSERT_EQ(m.mel->compute(samples.data(), samples.size(), mel, n_mels, frames), TRANSCRIBE_OK);
    // The count left after the drop sizes both the graph and the reference, so it is pinned to 100
    // before either is built.
    frames = m.mel->drop_nemo_padding_frame(mel, frames, samples.size());
    ASSERT_EQ(frames, 100);

    GraphCtx x;
    cq::EncoderBuild g = cq::build_encoder_graph(x.ctx, m.w, m.hp, frames, GGML_TYPE_COUNT, false,
                                                 m.backend_name.c_str());
    ASSERT_NE(g.graph, nullptr);
    // The stages are intermediate results. Marking them as outputs before allocation keeps their
    // memory from being reused, so they can still be read after the compute.
    for (ggml_tensor *t : {g.pre_encode, g.block0, g.block_mid, g.block_last, g.final_state, g.projection})
        ggml_set_output(t);
    ggml_backend_sched_reset(l.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(l.sched, g.graph));
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    // The time length is read from the graph because the position table depends on it. The
    // expected 13 is 100 / 8 rounded up.
    const int T = static_cast<int>(g.output->ne[1]);
    EXPECT_EQ(T, 13);
    std::vector<float> table, scratch;
    cq::build_relpos_emb_host(table, scratch, m.hp.enc_d_model, T);
    // One row per relative offset, from T - 1 down to -(T - 1): 25 rows for T = 13. The host fills
    // this table, so it must be uploaded before the compute.
    ASSERT_EQ(g.pos_emb_in->ne[1], 2 * T - 1);
    ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_sched_graph_compute(l.sched, g.graph), GGML_STATUS_SUCCESS);

    const Dims &d = l.dims;
    const ref::NetDims dims{d.enc_layers, d.d, d.enc_heads, d.kernel, d.channels, d.dec_layers, d.hidden, d.heads};
    // These names tell the reference which weights form the projection and under which key its
    // result is stored; that key is looked up below.
    ref::NetNames names;
    names.projection = "enc.proj";
    names.output = "perception.proj.out";
    const auto want = ref::reference_encoder(l.values, dims, names, mel, frames);
    // With 3 layers these are blocks 1 and 2, with 4 layers blocks 2 and 3.
    const std::string mid = "enc.block." + std::to_string(c.layers / 2) + ".out";
    const std::string last = "enc.block." + std::to_string(c.layers - 1) + ".out";
    // Each name serves twice: as the key into the reference's results and as the name the graph
    // tensor must carry.
    const std::pair<std::string, ggml_tensor *> points[] = {{"enc.pre_encode.out", g.pre_encode},
                                                            {"enc.block.0.out", g.block0},
                                                            {mid, g.block_mid},
                                                            {last, g.block_last},
                                                            {"perception.proj.out", g.projection}};
    for (const auto &[name, t] : points) {
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(name, ggml_get_name(t));
        EXPECT_LT(rel_diff(tensor_values(t), want.at(name).v), c.tol) << name;
    }
    // The state after the blocks is dumped transposed: [T, d], one row of T values per channel.
    const ref::Seq &state = want.at("enc.final");
    ASSERT_NE(g.final_state, nullptr);
    EXPECT_STREQ(ggml_get_name(g.final_state), "enc.final");
    ASSERT_EQ(g.final_state->ne[0], state.T);
    ASSERT_EQ(g.final_state->ne[1], state.C);
    // Time is the inner loop because ne[0], the dimension contiguous in memory, holds T: all the
    // frames of channel 0 come first, then those of channel 1.
    ref::Vec transposed;
    for (int64_t ch = 0; ch < state.C; ++ch)
        for (int64_t t = 0; t < state.T; ++t) transposed.push_back(state.at(ch, t, 0));
    EXPECT_LT(rel_diff(tensor_values(g.final_state), transposed), c.tol) << "enc.final";
    EXPECT_EQ(g.output->ne[0], d.hidden);
}

// Q8_0 runs with 4 layers and the others with 3, so the middle layer is tested at both an odd and
// an even count.
INSTANTIATE_TEST_SUITE_P(
    WeightTypes, CanaryQwenEncoder,
    ::testing::Values(EncoderCase{"f32", GGML_TYPE_F32, false, 3, 5e-3},
                      EncoderCase{"f16", GGML_TYPE_F16, false, 3, 2e-2},
                      EncoderCase{"f16_conv_bf16_linear", GGML_TYPE_F32, true, 3, 3e-2},
                      EncoderCase{"q8_0", GGML_TYPE_Q8_0, false, 4, 3e-2}),
    [](const ::testing::TestParamInfo<EncoderCase> &i) { return std::string(i.param.name); });

// Width 4 and T = 2 give three rows, for offsets 1, 0 and -1. Each row holds sine and cosine pairs
// at rates 1 and 10000^(-2/4) = 0.01, so offset 0 gives 0, 1, 0, 1 and offset -1 flips only the
// sines.
TEST(CanaryQwenGraphs, RelativePositionTableRunsFromPlusToMinus) {
    std::vector<float> table, scratch;
    cq::build_relpos_emb_host(table, scratch, 4, 2);
    const float s1 = std::sin(1.0f), c1 = std::cos(1.0f), s01 = std::sin(0.01f), c01 = std::cos(0.01f);
    const std::vector<float> want = {s1, c1, s01, c01, 0, 1, 0, 1, -s1, c1, -s01, c01};
    ASSERT_EQ(table.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(table[i], want[i], 1e-6f) << i;
    // A width below 2 leaves the rows zero; an odd width leaves its last column zero.
    cq::build_relpos_emb_host(table, scratch, 1, 3);
    // T = 3 gives 5 rows of width 1. The vector still held 12 values from the call before, so this
    // also shows that a reused table is resized and cleared.
    EXPECT_EQ(table, std::vector<float>(5, 0.0f));
    cq::build_relpos_emb_host(table, scratch, 3, 2);
    ASSERT_EQ(table.size(), 9u);
    // Three rows of width 3: columns 0 and 1 hold the one complete pair, and column 2 has no
    // partner and stays zero.
    for (int row = 0; row < 3; ++row) EXPECT_EQ(table[row * 3 + 2], 0.0f);
    EXPECT_NEAR(table[0], s1, 1e-6f);
}

// Two refusals, each with one bad argument: zero frames with a valid context, then a null context
// with 10 frames. Both must return a null graph.
TEST(CanaryQwenGraphs, EncoderRefusesNoFrames) {
    ModelPtr model;
    TempDir dir;
    ASSERT_TRUE(write_model(dir.file("m.gguf"), ModelRecipe{}, nullptr));
    ASSERT_EQ(load_model(dir.file("m.gguf"), model), TRANSCRIBE_OK);
    auto &m = static_cast<cq::CanaryQwenModel &>(*model);
    GraphCtx x;
    LogCapture log;
    EXPECT_EQ(cq::build_encoder_graph(x.ctx, m.w, m.hp, 0, GGML_TYPE_COUNT, false, "CPU").graph, nullptr);
    EXPECT_EQ(log.count_containing("canary_qwen encoder: invalid arg"), 1u);
    EXPECT_EQ(cq::build_encoder_graph(nullptr, m.w, m.hp, 10, GGML_TYPE_COUNT, false, "CPU").graph, nullptr);
    // The log is not cleared between the calls, so the count is cumulative and 2 means the second
    // call logged its own line.
    EXPECT_EQ(log.count_containing("canary_qwen encoder: invalid arg"), 2u);
}

} // namespace
} // namespace tolva::test::canary_qwen
