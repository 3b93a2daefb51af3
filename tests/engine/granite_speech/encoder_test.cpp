// The granite_speech audio side: the stacked mel input, the block geometry and its host inputs, and the
// encoder and projector graphs against the double-precision reference stage by stage in three weight
// types.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arch/granite_speech/encoder.h"
#include "core/threads.h"
#include "graph_check.h"
#include "graph_compute.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "reference.h"

namespace tolva::test::granite_speech {
namespace {

namespace gr = transcribe::granite;

// A null model is how a failed load shows, so each test asserts on model before it calls m(). The
// tests also use sched to run graphs and values, the tensor contents of the written file, as input
// to the reference.
struct Loaded : LoadedFixture<gr::GraniteModel, ModelRecipe, ModelPtr> {
    explicit Loaded(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}
};

using Stages = std::map<std::string, std::vector<float>>;

// stacked holds T encoder frames of two mel frames each, so T * 2 * mels floats. If no graph is
// built the map comes back empty, and a later at() on it would throw.
Stages run_encoder(Loaded &f, const std::vector<float> &stacked, int T) {
    Stages out;
    GraphCtx gc(size_t{32} << 20);
    const gr::EncoderBuild b = gr::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, T, false);
    EXPECT_NE(b.graph, nullptr);
    if (b.graph == nullptr) return out;
    const std::vector<ggml_tensor *> taps = {b.input_linear_out, b.block_first, b.block_middle, b.block_last, b.out};
    // The upload goes in as a callback because a graph's input tensors have storage only once the
    // scheduler has allocated the graph.
    compute_graph(f.sched, b.graph, taps, [&] { gr::upload_encoder_inputs(b, f.m().hp, stacked); });
    // The keys are the tensors' own names from the graph builder. The tests look them up as
    // literals and use the same names for the reference stages, so renaming a tensor breaks both
    // lookups.
    for (ggml_tensor *t : taps) out[ggml_get_name(t)] = tensor_values(t);
    return out;
}

Stages run_projector(Loaded &f, const std::vector<float> &enc_out, int T, gr::ProjectorBuild *geometry = nullptr) {
    Stages out;
    GraphCtx gc(size_t{32} << 20);
    const gr::ProjectorBuild b = gr::build_projector_graph(gc.ctx, f.m().w, f.m().hp, T);
    EXPECT_NE(b.graph, nullptr);
    if (b.graph == nullptr) return out;
    // The copy outlives gc, which owns the tensors. After the return a caller may read the counts
    // and compare pointers with null, but must not follow a tensor pointer.
    if (geometry != nullptr) *geometry = b;
    compute_graph(f.sched, b.graph, {b.qformer_out, b.out}, [&] { gr::upload_projector_inputs(b, f.m().hp, enc_out); });
    out["proj.qformer.out"] = tensor_values(b.qformer_out);
    out["proj.out"] = tensor_values(b.out);
    return out;
}

std::vector<float> features(size_t n, uint32_t seed) {
    std::vector<float> x = seeded_values(seed, n);
    for (float &v : x) v *= 2.0f;
    return x;
}

// Q8_0 packs values in blocks of 32 along a row, so a row length has to be a multiple of 32. The
// default encoder width of 16 would not fill one block, hence the other dimensions for that type.
ModelRecipe recipe_for(ggml_type type) {
    ModelRecipe r;
    r.matrix_type = type;
    if (type == GGML_TYPE_Q8_0) r.dims = Dims::quantisable();
    return r;
}

// The tolerance bounds rel_diff and widens as the weight type gets coarser: F16 keeps 11
// significant bits, and Q8_0 stores 8-bit integers under one scale per block.
const struct {
    ggml_type type;
    double tolerance;
} kTypes[] = {{GGML_TYPE_F32, 1e-4}, {GGML_TYPE_F16, 2e-2}, {GGML_TYPE_Q8_0, 6e-2}};

TEST(GraniteSpeechEncoder, HostInputsNameTheTableRowsAndCloseThePaddingKeys) {
    // A context of 4 has 2 * 4 - 1 = 7 relative offsets, 3 down to -3. Adding the table's centre 5
    // gives rows 8 down to 2.
    EXPECT_EQ(gr::precompute_pos_rows(4, 5), (std::vector<int32_t>{8, 7, 6, 5, 4, 3, 2}));
    EXPECT_EQ(gr::precompute_pos_rows(1, 0), (std::vector<int32_t>{0}));
    const float inf = std::numeric_limits<float>::infinity();
    // Three query rows by three keys, with one real frame: key 0 stays open and keys 1 and 2 get
    // minus infinity, which softmax turns into weight 0. The rows of padded queries keep key 0
    // open too, since a row of nothing but minus infinity would come out as NaN.
    EXPECT_EQ(gr::precompute_last_block_mask(3, 1), (std::vector<float>{0, -inf, -inf, 0, -inf, -inf, 0, -inf, -inf}));
    EXPECT_EQ(gr::precompute_last_block_mask(2, 2), (std::vector<float>{0, 0, 0, 0}));
}

TEST(GraniteSpeechEncoder, BlocksCoverTheFramesWithPaddingOnlyInAPartialLastBlock) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    // With a context of 4, blocks is T / 4 rounded up and last is what remains for the final
    // block: T = 5 gives 2 blocks, the last holding 5 - 4 = 1 frame.
    const struct {
        int T, blocks, last;
        bool pad;
    } cases[] = {{8, 2, 4, false}, {4, 1, 4, false}, {5, 2, 1, true}, {3, 1, 3, true}};
    for (const auto &c : cases) {
        GraphCtx gc(size_t{32} << 20);
        const gr::EncoderBuild b = gr::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, c.T, false);
        ASSERT_NE(b.graph, nullptr) << c.T;
        EXPECT_EQ(b.n_blocks, c.blocks) << c.T;
        EXPECT_EQ(b.last_block_len, c.last) << c.T;
        EXPECT_EQ(b.zero_pad != nullptr, c.pad) << c.T;
        if (c.pad) {
            // The padding fills the last block: 2 * 4 - 5 = 3 frames for T = 5, and 4 - 3 = 1 for
            // T = 3.
            EXPECT_EQ(b.zero_pad->ne[1], c.blocks * 4 - c.T);
        }
        // The mask exists for whole blocks as well, with one slice per block.
        EXPECT_EQ(b.last_block_mask->ne[2], c.blocks);
        EXPECT_EQ(b.out->ne[0], 32); // one kept state beside the output
        // Padding must not reach the output: T = 5 is processed as 8 frames and still comes out as
        // 5.
        EXPECT_EQ(b.out->ne[1], c.T);
    }
}

TEST(GraniteSpeechEncoder, EncoderMatchesTheReferenceStageByStage) {
    for (const auto &t : kTypes) {
        const ModelRecipe recipe = recipe_for(t.type);
        Loaded f(recipe);
        ASSERT_NE(f.model, nullptr);
        // A whole number of blocks, and one frame past it: the last block's mask closes its padding.
        for (int T : {8, 5}) {
            SCOPED_TRACE(std::string(ggml_type_name(t.type)) + " T=" + std::to_string(T));
            const std::vector<float> x = features(static_cast<size_t>(T) * 2 * recipe.dims.mels, 21);
            const Stages got = run_encoder(f, x, T);
            const auto want = reference_encoder(f.values, recipe.dims, x);
            // The stages are listed in the order the data passes through them, and EXPECT_LT does
            // not stop the loop, so the first name reported shows where the graph leaves the
            // reference.
            for (const char *name : {"enc.input_linear.out", "enc.block.0.out", "enc.block.1.out", "enc.block.2.out",
                                     "enc.out"}) {
                ASSERT_TRUE(got.count(name)) << name;
                EXPECT_LT(rel_diff(got.at(name), want.at(name).v), t.tolerance) << name;
            }
        }
    }
}

TEST(GraniteSpeechEncoder, TwoKeptStatesComeFirstInBlockOrder) {
    ModelRecipe recipe;
    // The layers are listed in reverse on purpose: the output must follow block order, not the
    // order of the list.
    recipe.dims.cat_layers = {2, 1};
    Loaded f(recipe);
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> x = features(6 * 2 * recipe.dims.mels, 5);
    const Stages got = run_encoder(f, x, 6);
    const auto want = reference_encoder(f.values, recipe.dims, x);
    // Two kept states and the final output, each enc_hidden wide.
    EXPECT_EQ(want.at("enc.out").C, 3 * recipe.dims.enc_hidden);
    EXPECT_LT(rel_diff(got.at("enc.out"), want.at("enc.out").v), 1e-4);
    // Layer 1 (block 0) is kept before the bypass after it adds to the stream; layer 2 as block 1 leaves it.
    const int64_t H = recipe.dims.enc_hidden;
    const auto &out = got.at("enc.out"), &b1 = got.at("enc.block.1.out");
    EXPECT_NE(out[0], got.at("enc.block.0.out")[0]);
    // Channels are the fastest axis, so in frame 0 layer 1 fills entries 0 to H - 1 and layer 2
    // entries H to 2H - 1.
    for (int64_t c = 0; c < H; ++c) EXPECT_NEAR(out[static_cast<size_t>(H + c)], b1[static_cast<size_t>(c)], 1e-5);
}

TEST(GraniteSpeechEncoder, MelFramesAreStackedInPairsAndAnOddLastFrameDropped) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const transcribe::MelFrontend &mel = *f.m().mel;
    bool odd_seen = false;
    // These are 2, 3, 10 and 11 hops of 160 samples, chosen so that N changes parity.
    for (int n : {320, 480, 1600, 1760}) {
        const std::vector<float> pcm = noisy_sine(static_cast<size_t>(n), 3);
        std::vector<float> feats;
        int32_t M = 0, N = 0;
        ASSERT_EQ(mel.compute(pcm.data(), pcm.size(), feats, M, N, 1, 0), TRANSCRIBE_OK);
        std::vector<float> stacked;
        int32_t T = -1;
        ASSERT_EQ(gr::compute_mel_encoder_input(mel, pcm.data(), n, 1, stacked, T), TRANSCRIBE_OK);
        EXPECT_EQ(T, N / 2) << n;
        odd_seen = odd_seen || N % 2 == 1;
        ASSERT_EQ(stacked.size(), static_cast<size_t>(T) * 2 * M);
        for (int t = 0; t < T; ++t) {
            for (int m = 0; m < M; ++m) {
                // feats runs mel by mel, N frames each, while stacked runs frame by frame with the
                // mels of frames 2t and 2t + 1 side by side. With M = 80 and N = 5, T is 2, and t
                // = 1, m = 3 reads feats[17] into stacked[163] and feats[18] into stacked[243].
                EXPECT_EQ(stacked[static_cast<size_t>((2 * t) * M + m)], feats[static_cast<size_t>(m * N + 2 * t)]);
                EXPECT_EQ(stacked[static_cast<size_t>((2 * t + 1) * M + m)],
                          feats[static_cast<size_t>(m * N + 2 * t + 1)]);
            }
        }
    }
    EXPECT_TRUE(odd_seen); // an odd last frame was dropped at least once
    std::vector<float> out;
    // A start value other than 0 lets the last check show that a refused call clears T.
    int32_t T = 7;
    const float one = 0.5f;
    EXPECT_EQ(gr::compute_mel_encoder_input(mel, nullptr, 100, 1, out, T), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(gr::compute_mel_encoder_input(mel, &one, 0, 1, out, T), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(T, 0);
}

TEST(GraniteSpeechProjector, ProjectorMatchesTheReferenceWithAPaddedLastWindow) {
    for (const auto &t : kTypes) {
        SCOPED_TRACE(ggml_type_name(t.type));
        const ModelRecipe recipe = recipe_for(t.type);
        Loaded f(recipe);
        ASSERT_NE(f.model, nullptr);
        const int T = 7; // two windows of 6, the second with 5 frames of padding
        const int64_t EH = f.m().hp.prj_encoder_hidden;
        const std::vector<float> enc = features(static_cast<size_t>(T * EH), 9);
        gr::ProjectorBuild b;
        const Stages got = run_projector(f, enc, T, &b);
        // 7 frames need two windows of 6, so 2 * 6 - 7 = 5 are padding, and each window gives 6 /
        // 2 = 3 embeddings, 6 in all.
        EXPECT_EQ(b.n_windows, 2);
        EXPECT_EQ(b.n_padding, 5);
        EXPECT_EQ(b.n_audio, 6);
        const auto want = reference_projector(f.values, recipe.dims, Seq{EH, T, 1, Vec(enc.begin(), enc.end())});
        for (const char *name : {"proj.qformer.out", "proj.out"}) {
            ASSERT_TRUE(got.count(name)) << name;
            EXPECT_LT(rel_diff(got.at(name), want.at(name).v), t.tolerance) << name;
        }
    }
}

TEST(GraniteSpeechProjector, WindowsOfFifteenAtRateFiveGiveThreeEmbeddingsEach) {
    ModelRecipe recipe;
    recipe.dims.window = 15;
    recipe.dims.downsample = 5;
    Loaded f(recipe);
    ASSERT_NE(f.model, nullptr);
    const int T = 31;
    const int64_t EH = f.m().hp.prj_encoder_hidden;
    const std::vector<float> enc = features(static_cast<size_t>(T * EH), 4);
    gr::ProjectorBuild b;
    const Stages got = run_projector(f, enc, T, &b);
    // 31 frames fill two windows of 15 and start a third: 45 - 31 = 14 frames of padding and 3 *
    // (15 / 5) = 9 embeddings.
    EXPECT_EQ(b.n_windows, 3);
    EXPECT_EQ(b.n_padding, 14);
    EXPECT_EQ(b.n_audio, 9);
    ASSERT_NE(b.enc_pad, nullptr);
    const auto want = reference_projector(f.values, recipe.dims, Seq{EH, T, 1, Vec(enc.begin(), enc.end())});
    EXPECT_LT(rel_diff(got.at("proj.out"), want.at("proj.out").v), 1e-4);

    // A whole number of windows needs no padding input.
    GraphCtx gc(size_t{8} << 20);
    const gr::ProjectorBuild whole = gr::build_projector_graph(gc.ctx, f.m().w, f.m().hp, 30);
    ASSERT_NE(whole.graph, nullptr);
    EXPECT_EQ(whole.enc_pad, nullptr);
    EXPECT_EQ(whole.n_audio, 6);
}

TEST(GraniteSpeechProjector, AHeadCountThatDoesNotDivideTheWidthBuildsNoGraph) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    gr::GraniteHParams hp = f.m().hp;
    // The loader refuses this split itself, so the head count is changed on a copy of the hparams
    // after loading, to reach the builder's own check.
    hp.prj_n_heads = 3;
    GraphCtx gc(size_t{8} << 20);
    LogCapture log;
    EXPECT_EQ(gr::build_projector_graph(gc.ctx, f.m().w, hp, 6).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "granite projector: prj_hidden (32) not divisible by n_heads (3)"));
}

} // namespace
} // namespace tolva::test::granite_speech
