// The whisper encoder graph against the double-precision reference, stage by stage for F32, F16
// and Q8_0 weights, flash against plain attention, and its length checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "graph_support.h"
#include "log_capture.h"

namespace tolva::test::whisper {
namespace {

// Runs the encoder graph on seeded mel features and compares its named stages with
// reference_encoder, or one run with another. run_encoder does the shared work: it builds the
// graph, keeps the intermediate tensors readable, reorders the features, computes, and returns a
// map from tensor name to values. Features are band-major here, as the reference takes them, while
// the graph wants them frame by frame. Other tests look at the slice taken from the positional
// table and at lengths for which no graph may be built.
std::vector<float> mel_features(int mels, int frames, uint32_t seed) {
    std::vector<float> m = seeded_values(seed, static_cast<size_t>(mels) * static_cast<size_t>(frames));
    for (float &x : m) x *= 1.5f;
    return m;
}

// What the encoder graph took of the positional table.
struct PositionView {
    int64_t columns = 0;
    const ggml_tensor *source = nullptr;
    // Starts at 1, unlike the expected 0, so a view that was never filled in cannot pass the
    // offset check.
    size_t offset = 1;
};

// Every named stage of the encoder, computed.
std::map<std::string, std::vector<float>> run_encoder(GraphFixture &l, const std::vector<float> &mel, int frames,
                                                      bool flash, PositionView *pos = nullptr) {
    GraphCtx c;
    wh::WhisperEncoderGraph g = wh::build_encoder_graph(c.ctx, l.m().w, l.m().hp, frames, flash, "test");
    std::map<std::string, std::vector<float>> out;
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return out;
    std::vector<ggml_tensor *> points = {g.conv1, g.conv2, g.embed, g.final_out};
    points.insert(points.end(), g.blocks.begin(), g.blocks.end());
    // Intermediate results would otherwise lose their memory to later nodes during the
    // computation. Marking them as outputs before the graph is allocated keeps them all readable
    // afterwards.
    for (ggml_tensor *t : points) ggml_set_output(t);
    // Band-major features to the graph's frame columns.
    std::vector<float> cols(mel.size());
    // A transpose from mel[m * frames + t] to cols[t * M + m]. With 2 bands and 3 frames, a0 a1 a2
    // b0 b1 b2 becomes a0 b0 a1 b1 a2 b2.
    const int M = l.dims.mels;
    for (int m = 0; m < M; ++m)
        for (int t = 0; t < frames; ++t) cols[static_cast<size_t>(t * M + m)] = mel[static_cast<size_t>(m * frames + t)];
    l.compute(g.graph, [&] { set(g.mel_in, cols.data()); });
    for (ggml_tensor *t : points) out[ggml_get_name(t)] = tensor_values(t);
    EXPECT_EQ(g.output, g.final_out);
    EXPECT_EQ(g.block_first, g.blocks.front());
    EXPECT_EQ(g.block_last, g.blocks.back());
    if (pos != nullptr) *pos = PositionView{g.pos_emb->ne[1], g.pos_emb->view_src, g.pos_emb->view_offs};
    return out;
}

// One parameter set: the weight type, the attention path and the largest relative difference
// allowed at every stage. The bound widens from 1e-4 for plain F32 to 3e-2 for Q8_0.
struct EncoderCase {
    const char *name;
    ggml_type type;
    bool flash;
    double tol;
};

class EncoderStages : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(EncoderStages, MatchTheReference) {
    const EncoderCase &c = GetParam();
    ModelRecipe recipe;
    recipe.matrix_type = c.type;
    GraphFixture l(recipe);
    const int frames = 200;
    const std::vector<float> mel = mel_features(l.dims.mels, frames, 5);
    const auto got = run_encoder(l, mel, frames, c.flash);
    const auto want = reference_encoder(l.values, l.dims, mel, frames);
    const std::vector<std::string> names = {"enc.conv1.out", "enc.conv2.out", "enc.embed.out", "enc.block.0.out",
                                            "enc.block.1.out", "enc.final"};
    // The map is keyed by tensor name, so a missing, extra or doubly used name changes its size
    // and stops the test before the lookups.
    ASSERT_EQ(got.size(), names.size());
    for (const std::string &n : names) {
        ASSERT_TRUE(got.count(n)) << n;
        EXPECT_LT(rel_diff(got.at(n), want.at(n).v), c.tol) << n;
    }
    // The second convolution has stride 2, so 200 mel frames become 100 encoder positions.
    EXPECT_EQ(want.at("enc.final").T, 100);
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, EncoderStages,
                         ::testing::Values(EncoderCase{"f32", GGML_TYPE_F32, false, 1e-4},
                                           EncoderCase{"f32_flash", GGML_TYPE_F32, true, 5e-3},
                                           EncoderCase{"f16", GGML_TYPE_F16, true, 2e-2},
                                           EncoderCase{"q8_0", GGML_TYPE_Q8_0, true, 3e-2}),
                         [](const ::testing::TestParamInfo<EncoderCase> &i) { return std::string(i.param.name); });

TEST(WhisperEncoder, FlashEqualsPlainAttention) {
    GraphFixture l(ModelRecipe{});
    const std::vector<float> mel = mel_features(l.dims.mels, 120, 11);
    const auto plain = run_encoder(l, mel, 120, false), fused = run_encoder(l, mel, 120, true);
    EXPECT_LT(rel_diff(fused.at("enc.final"), as_vec(plain.at("enc.final"))), 5e-3);
}

// A whole window uses every column of the positional table; a shorter one its first columns.
TEST(WhisperEncoder, PositionalTableFollowsTheLength) {
    GraphFixture l(ModelRecipe{});
    // 3000 frames give 1500 positions, the whole table, and 200 give the first 100. Source and
    // offset show that the graph views the weight itself from its start.
    for (int frames : {3000, 200}) {
        const std::vector<float> mel = mel_features(l.dims.mels, frames, 3);
        PositionView pos;
        const auto got = run_encoder(l, mel, frames, true, &pos);
        EXPECT_EQ(pos.columns, frames / 2);
        EXPECT_EQ(pos.source, l.m().w.enc_pos_emb);
        EXPECT_EQ(pos.offset, 0u);
        EXPECT_EQ(got.at("enc.final").size(), static_cast<size_t>(frames / 2 * l.dims.d));
        if (frames == 3000) {
            const auto want = reference_encoder(l.values, l.dims, mel, frames);
            EXPECT_LT(rel_diff(got.at("enc.final"), want.at("enc.final").v), 5e-3);
        }
    }
}

TEST(WhisperEncoder, RefusesOddAndOverlongInputs) {
    GraphFixture l(ModelRecipe{});
    // 2999 is odd and cannot be halved; 3002 is even but gives 1501 positions, one over the limit.
    // A null message marks the case of 0 frames, where only part of the log text is matched.
    const struct {
        int frames;
        const char *message;
    } cases[] = {
        {2999, "whisper encoder: n_mel_frames=2999 must be even (stride-2 conv2 would produce fractional T_enc)"},
        {3002, "whisper encoder: T_enc=1501 exceeds max_source_positions=1500"},
        {0, nullptr},
    };
    for (const auto &c : cases) {
        GraphCtx ctx;
        // Created anew for each case, so the count of one below covers this build alone.
        LogCapture log;
        const wh::WhisperEncoderGraph g = wh::build_encoder_graph(ctx.ctx, l.m().w, l.m().hp, c.frames, true, "");
        EXPECT_EQ(g.graph, nullptr) << c.frames;
        EXPECT_EQ(g.mel_in, nullptr);
        if (c.message != nullptr) EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.frames;
        else EXPECT_EQ(log.count_containing("whisper encoder: invalid arg"), 1u);
    }
}

} // namespace
} // namespace tolva::test::whisper
