// The granite_speech_nar audio side: block geometry and its host inputs, the encoder with its
// mid-depth CTC and BPE window heads and the windowed query projector against the double-precision
// reference stage by stage in three weight types, the chunked window argmax, and the captures.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "arch/granite_speech_nar/encoder.h"
#include "blocks/shaw_attention.h"
#include "graph_check.h"
#include "graph_compute.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "reference.h"

namespace tolva::test::granite_speech_nar {
namespace {

namespace gn = transcribe::granite_nar;

struct Loaded : LoadedFixture<gn::GraniteNarModel, ModelRecipe, ModelPtr> {
    explicit Loaded(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}
};

using Stages = std::map<std::string, std::vector<float>>;

// Results of one encoder pass. Stages are keyed by tensor name; masses and ids come through the
// production readers, so tests can hold those against the raw tensors. chunks counts the argmax
// tensors that the ids were gathered from.
struct EncoderRun {
    Stages stages;
    std::vector<float> masses;
    std::vector<int32_t> ids;
    size_t chunks = 0;
};

// Runs the encoder on T frames of 2 * mels values each and collects all the dumped stages. A
// refused build records a failure and returns an empty run, on which a later stages.at() throws.
EncoderRun run_encoder(Loaded &f, const std::vector<float> &stacked, int T) {
    EncoderRun r;
    GraphCtx gc(size_t{64} << 20);
    const gn::EncoderBuild b = gn::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, T, false);
    EXPECT_NE(b.graph, nullptr);
    if (b.graph == nullptr) return r;
    std::vector<ggml_tensor *> keep;
    for (const auto &d : b.dumps) keep.push_back(d.second);
    // The mid-depth and BPE tensors are null when the model lacks those heads, so null entries are
    // left out. The others must be kept, since an intermediate tensor's memory may be reused
    // before it is read.
    for (ggml_tensor *t : {b.mid_blank_probs, b.bpe_window_mass, b.bpe_pooled, b.cat_out})
        if (t != nullptr) keep.push_back(t);
    compute_graph(f.sched, b.graph, keep, [&] { gn::upload_encoder_inputs(b, f.m().hp, stacked); });
    // The key is the name set on the tensor itself, not the name in the dump list, so the two must
    // agree for lookups by reference name to work.
    for (ggml_tensor *t : keep) r.stages[ggml_get_name(t)] = tensor_values(t);
    std::vector<float> layers;
    gn::read_encoder_layers(b, layers);
    // The reader must hand back exactly the values of the concatenated capture, since the
    // projector is fed from them.
    EXPECT_EQ(layers, r.stages.at("enc.cat_out"));
    // Both vectors stay empty for a model without window heads.
    gn::read_window_hypothesis(b, r.masses, r.ids);
    r.chunks = b.bpe_argmax.size();
    return r;
}

// Runs the projector on T frames of concatenated layer captures. The token count is returned
// through n_tokens only when the caller asks for it.
Stages run_projector(Loaded &f, const std::vector<float> &cat, int T, int32_t *n_tokens = nullptr) {
    Stages out;
    GraphCtx gc(size_t{32} << 20);
    const gn::ProjectorBuild b = gn::build_projector_graph(gc.ctx, f.m().w, f.m().hp, T);
    EXPECT_NE(b.graph, nullptr);
    if (b.graph == nullptr) return out;
    if (n_tokens != nullptr) *n_tokens = b.n_tokens;
    compute_graph(f.sched, b.graph, {b.qformer_out, b.out}, [&] { gn::upload_projector_inputs(b, cat); });
    out["proj.qformer.out"] = tensor_values(b.qformer_out);
    out["proj.out"] = tensor_values(b.out);
    // The run keeps a prefix of the embeddings.
    std::vector<float> first;
    // Asks for one token fewer than was built: the reader must return exactly that many rows,
    // equal to the start of the full output.
    gn::read_audio_embeddings(b, b.n_tokens - 1, first);
    EXPECT_EQ(first.size(), static_cast<size_t>((b.n_tokens - 1) * b.out->ne[0]));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), out["proj.out"].begin()));
    return out;
}

std::vector<float> features(size_t n, uint32_t seed) {
    std::vector<float> x = seeded_values(seed, n);
    for (float &v : x) v *= 2.0f;
    return x;
}

// Widths that let the encoder's matrices take a 32-value quantised block.
Dims quantisable() {
    Dims d;
    d.enc_hidden = 32;
    d.enc_head_dim = 16;
    d.enc_output = 32;
    // The encoder's input is 2 * mels wide, so 16 mels give rows of 32 values, one whole block.
    d.mels = 16;
    return d;
}

ModelRecipe recipe_for(ggml_type type) {
    ModelRecipe r;
    r.matrix_type = type;
    // Only Q8_0 needs rows in whole blocks; the other types keep the recipe's default widths.
    if (type == GGML_TYPE_Q8_0) r.dims = quantisable();
    return r;
}

// The projector's GELU reads a 16-bit table, so even F32 weights leave a few 1e-4 of the reference.
const struct {
    ggml_type type;
    double encoder, projector;
} kTypes[] = {{GGML_TYPE_F32, 1e-4, 1e-3}, {GGML_TYPE_F16, 2e-2, 2e-2}, {GGML_TYPE_Q8_0, 6e-2, 6e-2}};

TEST(GraniteNarEncoder, HostInputsNameTheTableRowsAndCloseThePaddingKeys) {
    // Three positions lie at most 2 apart, which leaves 2 * 3 - 1 = 5 offsets. Around the table's
    // centre row 4 they run from 4 + 2 = 6 down to 4 - 2 = 2.
    EXPECT_EQ(transcribe::granite_conformer::precompute_pos_rows(3, 4), (std::vector<int32_t>{6, 5, 4, 3, 2}));
    // One frame in blocks of 200: every row open on key 0 only.
    const std::vector<float> mask = transcribe::granite_conformer::precompute_last_block_mask(200, 1);
    ASSERT_EQ(mask.size(), 200u * 200u);
    // Row 0 is the real frame and row 199 is padding. Padding rows need an open key too: a softmax
    // over nothing but negative infinity yields NaN.
    for (size_t row : {size_t{0}, size_t{199}}) {
        EXPECT_EQ(mask[row * 200], 0.0f);
        for (size_t j = 1; j < 200; ++j) ASSERT_EQ(mask[row * 200 + j], -std::numeric_limits<float>::infinity());
    }
}

TEST(GraniteNarEncoder, GeometryOfBlocksWindowsAndChunks) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const struct {
        // All expected values follow from these three. Blocks are T / context rounded up, pad
        // fills the last block, and windows are T / pool rounded up. For T = 10, context 3 and
        // pool 4: 4 blocks, 1 frame in the last, 12 - 10 = 2 frames of padding, and 3 windows.
        int T, context, pool;
        int blocks, last, pad, windows;
        size_t chunks;
    } cases[] = {
        {1, 200, 2, 1, 1, 199, 1, 1},   // one frame: a 199-frame zero pad
        {6, 3, 2, 2, 3, 0, 3, 1},       // a whole number of blocks: no zero pad
        {7, 3, 2, 3, 1, 2, 4, 1},       // a partial last block and window
        {10, 3, 4, 4, 1, 2, 3, 1},      // three windows, the last with two zero-weight frames
        {514, 3, 2, 172, 1, 2, 257, 2}, // one window past a chunk
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("T=" + std::to_string(c.T));
        // The sizes are changed on a copy of the hyperparameters while the weights stay as loaded.
        // That is enough here because the graph is only built and its shapes read; nothing is
        // computed.
        gn::GraniteNarHParams hp = f.m().hp;
        hp.enc_context_size = c.context;
        hp.enc_bpe_pool_window = c.pool;
        GraphCtx gc(size_t{64} << 20);
        const gn::EncoderBuild b = gn::build_encoder_graph(gc.ctx, f.m().w, hp, c.T, false);
        ASSERT_NE(b.graph, nullptr);
        EXPECT_EQ(b.n_blocks, c.blocks);
        EXPECT_EQ(b.last_block_len, c.last);
        // The mask has one slice per block.
        EXPECT_EQ(b.last_block_mask->ne[2], c.blocks);
        // Without padding there is no tensor at all, so code that uploads inputs has to test for
        // null.
        ASSERT_EQ(b.zero_pad != nullptr, c.pad > 0);
        if (c.pad > 0) {
            EXPECT_EQ(b.zero_pad->ne[1], c.pad);
        }
        EXPECT_EQ(b.n_windows, c.windows);
        ASSERT_NE(b.bpe_window_mass, nullptr);
        EXPECT_EQ(b.bpe_window_mass->ne[0], c.windows);
        ASSERT_EQ(b.bpe_argmax.size(), c.chunks);
        // The chunk lengths must add up to the window count. For 257 windows that means a second
        // chunk holding the single window left over after 256.
        int64_t covered = 0;
        for (ggml_tensor *ids : b.bpe_argmax) covered += ids->ne[0];
        EXPECT_EQ(covered, c.windows);
        EXPECT_EQ(b.cat_out->ne[0], 2 * f.m().hp.enc_hidden);
        // The captures have T frames, not the padded length, so the block padding is gone by this
        // point.
        EXPECT_EQ(b.cat_out->ne[1], c.T);
        EXPECT_EQ(b.ctc_logits->ne[0], f.m().hp.enc_output_dim);
    }
}

TEST(GraniteNarEncoder, DumpListNamesBlockZeroAndTheBlocksAroundTheMidDepthHead) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    GraphCtx gc(size_t{32} << 20);
    const gn::EncoderBuild b = gn::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, 4, false);
    ASSERT_NE(b.graph, nullptr);
    std::vector<std::string> names;
    for (const auto &d : b.dumps) names.push_back(d.first);
    // The order is that of the graph: with four blocks the mid-depth logits are listed after block
    // 1, whose output they follow. Only block 0 is dumped in detail.
    EXPECT_EQ(names, (std::vector<std::string>{"enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.post_attn",
                                               "enc.block.0.post_conv", "enc.block.0.post_ff2", "enc.block.0.out",
                                               "enc.block.1.out", "enc.ctc_logits", "enc.block.2.out",
                                               "enc.block.3.out"}));
}

TEST(GraniteNarEncoder, EncoderMatchesTheReferenceStageByStage) {
    for (const auto &t : kTypes) {
        const ModelRecipe recipe = recipe_for(t.type);
        Loaded f(recipe);
        ASSERT_NE(f.model, nullptr);
        // A whole number of blocks and windows, and one frame past it: the last block's mask closes
        // its padding and the last window has a zero-weight frame.
        for (int T : {6, 7}) {
            SCOPED_TRACE(std::string(ggml_type_name(t.type)) + " T=" + std::to_string(T));
            const std::vector<float> x = features(static_cast<size_t>(T) * 2 * recipe.dims.mels, 21);
            const EncoderRun got = run_encoder(f, x, T);
            const auto want = reference_encoder(f.values, recipe.dims, x);
            for (const char *name :
                 {"enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
                  "enc.block.0.post_ff2", "enc.block.0.out", "enc.block.1.out", "enc.block.2.out", "enc.block.3.out",
                  "enc.ctc_logits", "enc.mid_blank_probs", "enc.bpe_window_mass", "enc.bpe_pooled", "enc.cat_out"}) {
                ASSERT_TRUE(got.stages.count(name)) << name;
                EXPECT_LT(rel_diff(got.stages.at(name), want.at(name).v), t.encoder) << name;
            }
            // The reader and the raw tensor must agree exactly, at each weight type.
            EXPECT_EQ(got.masses, got.stages.at("enc.bpe_window_mass"));
            // Ids are compared at F32 only. Rounded weights can swap two nearly equal logits and
            // change an id even though the values remain within tolerance.
            if (t.type == GGML_TYPE_F32) {
                EXPECT_EQ(got.ids, argmax_frames(want.at("enc.bpe_logits")));
            }
        }
    }
}

TEST(GraniteNarEncoder, ChunkedWindowArgmaxEqualsTheArgmaxOfAllLogits) {
    const ModelRecipe recipe;
    Loaded f(recipe);
    ASSERT_NE(f.model, nullptr);
    // 599 frames are one short of 300 pairs, so the last window of the short chunk is a partial
    // one too.
    const int T = 2 * 300 - 1; // 300 windows of 2 frames: a chunk of 256 and one of 44
    const std::vector<float> x = features(static_cast<size_t>(T) * 2 * recipe.dims.mels, 8);
    const EncoderRun got = run_encoder(f, x, T);
    EXPECT_EQ(got.chunks, 2u);
    const auto want = reference_encoder(f.values, recipe.dims, x);
    ASSERT_EQ(got.ids.size(), 300u);
    // The reference takes its argmax over all the window logits at once, so an error in joining
    // the chunks would show as shifted ids.
    EXPECT_EQ(got.ids, argmax_frames(want.at("enc.bpe_logits")));
    EXPECT_LT(rel_diff(got.masses, want.at("enc.bpe_window_mass").v), 1e-4);
}

TEST(GraniteNarEncoder, OneFrameInBlocksOfTwoHundredSeesOnlyItself) {
    ModelRecipe recipe;
    recipe.dims.context = 200;
    // The context is set in the recipe here, since this graph is computed and not just built.
    // Frames within a block of 200 are up to 199 apart, which a limit of 200 covers.
    recipe.dims.max_pos_emb = 200;
    Loaded f(recipe);
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> x = features(2 * static_cast<size_t>(recipe.dims.mels), 3);
    const EncoderRun got = run_encoder(f, x, 1);
    const auto want = reference_encoder(f.values, recipe.dims, x);
    // Attention is where padding frames could leak into the real one; the other two stages show
    // that nothing leaks in further on.
    for (const char *name : {"enc.block.0.post_attn", "enc.cat_out", "enc.bpe_window_mass"}) {
        ASSERT_TRUE(got.stages.count(name)) << name;
        EXPECT_LT(rel_diff(got.stages.at(name), want.at(name).v), 1e-4) << name;
    }
}

TEST(GraniteNarEncoder, LayerIndicesChooseTheCapturedBlocks) {
    // [0, 1] names block 0 twice; [-1] the last block.
    const struct {
        // Index 0 therefore does not mean the encoder's input: 0 and 1 both resolve to the output
        // of block 0, and negative indices count from the end.
        std::vector<int32_t> indices;
        std::vector<const char *> blocks;
    } cases[] = {{{0, 1}, {"enc.block.0.out", "enc.block.0.out"}}, {{-1}, {"enc.block.3.out"}}};
    for (const auto &c : cases) {
        ModelRecipe recipe;
        recipe.dims.layer_indices = c.indices;
        Loaded f(recipe);
        ASSERT_NE(f.model, nullptr);
        const int T = 5;
        const std::vector<float> x = features(static_cast<size_t>(T) * 2 * recipe.dims.mels, 13);
        const EncoderRun got = run_encoder(f, x, T);
        const auto want = reference_encoder(f.values, recipe.dims, x);
        const std::vector<float> &cat = got.stages.at("enc.cat_out");
        const int64_t H = recipe.dims.enc_hidden, L = static_cast<int64_t>(c.blocks.size());
        ASSERT_EQ(cat.size(), static_cast<size_t>(H * L * T));
        EXPECT_LT(rel_diff(cat, want.at("enc.cat_out").v), 1e-4);
        for (int64_t j = 0; j < L; ++j) {
            const std::vector<float> &block = got.stages.at(c.blocks[static_cast<size_t>(j)]);
            // Each frame holds its L captures side by side, H values each, so capture j of frame t
            // starts at (t * L + j) * H. With two captures, frame 1 of the second starts at 3 * H.
            // Equality is exact because concatenation only copies.
            for (int64_t t = 0; t < T; ++t)
                for (int64_t h = 0; h < H; ++h)
                    ASSERT_EQ(cat[static_cast<size_t>((t * L + j) * H + h)], block[static_cast<size_t>(t * H + h)])
                        << j << " " << t;
        }
    }
}

TEST(GraniteNarEncoder, WithoutAMidDepthHeadOrABpeHeadThereAreNoWindows) {
    ModelRecipe one;
    one.dims.enc_layers = 1;
    // An index of -1 resolves at any depth, so it still captures a block when there is only one.
    one.dims.layer_indices = {-1};
    ModelRecipe no_bpe;
    no_bpe.dims.bpe_output = 0;
    for (const ModelRecipe &recipe : {one, no_bpe}) {
        SCOPED_TRACE(recipe.dims.enc_layers);
        Loaded f(recipe);
        ASSERT_NE(f.model, nullptr);
        const int T = 4;
        const std::vector<float> x = features(static_cast<size_t>(T) * 2 * recipe.dims.mels, 17);
        GraphCtx gc(size_t{32} << 20);
        const gn::EncoderBuild b = gn::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, T, false);
        ASSERT_NE(b.graph, nullptr);
        // The two models lose their windows for different reasons. A single block leaves no place
        // for a mid-depth head, while the model without a BPE output keeps its CTC logits and
        // lacks only the window heads.
        EXPECT_EQ(b.ctc_logits != nullptr, recipe.dims.enc_layers > 1);
        EXPECT_EQ(b.bpe_window_mass, nullptr);
        EXPECT_TRUE(b.bpe_argmax.empty());
        EXPECT_EQ(b.n_windows, 0);
        // The model must still run without those heads: the hypothesis comes back empty and the
        // captures still match the reference.
        const EncoderRun got = run_encoder(f, x, T);
        EXPECT_TRUE(got.masses.empty());
        EXPECT_TRUE(got.ids.empty());
        const auto want = reference_encoder(f.values, recipe.dims, x);
        EXPECT_LT(rel_diff(got.stages.at("enc.cat_out"), want.at("enc.cat_out").v), 1e-4);
    }
}

TEST(GraniteNarEncoder, AnIndexThatCapturesNothingBuildsNoGraph) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    gn::GraniteNarHParams hp = f.m().hp;
    // Index 2 can be captured in a model of four blocks and 7 cannot. One unresolved index is
    // enough to refuse the whole graph, so the concatenated width never silently shrinks.
    hp.enc_layer_indices = {2, 7};
    GraphCtx gc(size_t{32} << 20);
    LogCapture log;
    EXPECT_EQ(gn::build_encoder_graph(gc.ctx, f.m().w, hp, 4, false).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index 7"));
}

TEST(GraniteNarProjector, ProjectorMatchesTheReferenceWithAndWithoutAPaddedWindow) {
    for (const auto &t : kTypes) {
        const ModelRecipe recipe = recipe_for(t.type);
        Loaded f(recipe);
        ASSERT_NE(f.model, nullptr);
        // A projector input row holds one encoder-width slice per captured layer, so its width
        // depends on how many indices the recipe lists.
        const int64_t width = int64_t{recipe.dims.enc_hidden} * static_cast<int64_t>(recipe.dims.layer_indices.size());
        for (int T : {7, 8}) { // two windows of 4, the first time with one frame of padding
            SCOPED_TRACE(std::string(ggml_type_name(t.type)) + " T=" + std::to_string(T));
            const std::vector<float> cat = features(static_cast<size_t>(T * width), 9);
            int32_t n_tokens = 0;
            const Stages got = run_projector(f, cat, T, &n_tokens);
            // Each window of 4 frames gives 2 tokens. A padded window gives the full 2 as well, so
            // 7 and 8 frames both yield 4.
            EXPECT_EQ(n_tokens, 4);
            const auto want = reference_projector(f.values, recipe.dims, Seq{width, T, 1, Vec(cat.begin(), cat.end())});
            for (const char *name : {"proj.qformer.out", "proj.out"}) {
                ASSERT_TRUE(got.count(name)) << name;
                EXPECT_LT(rel_diff(got.at(name), want.at(name).v), t.projector) << name;
            }
        }
    }
}

TEST(GraniteNarProjector, QueryAndPositionTablesMayBeSixteenBit) {
    ModelRecipe recipe;
    recipe.tensor_types = {{"prj.query", GGML_TYPE_BF16}, {"prj.window_positions", GGML_TYPE_F16}};
    Loaded f(recipe);
    ASSERT_NE(f.model, nullptr);
    // Confirms that the table is still BF16 after loading; had it been converted, the comparison
    // below would not exercise the 16-bit path.
    ASSERT_EQ(f.m().w.prj_query->type, GGML_TYPE_BF16);
    // Six frames fill one window of 4 and half of a second, so padding is in play here too.
    const int T = 6;
    const int64_t width = int64_t{recipe.dims.enc_hidden} * static_cast<int64_t>(recipe.dims.layer_indices.size());
    const std::vector<float> cat = features(static_cast<size_t>(T * width), 5);
    const Stages got = run_projector(f, cat, T);
    const auto want = reference_projector(f.values, recipe.dims, Seq{width, T, 1, Vec(cat.begin(), cat.end())});
    EXPECT_LT(rel_diff(got.at("proj.out"), want.at("proj.out").v), 1e-3);
}

TEST(GraniteNarProjector, PaddingInputOnlyForAPartialWindow) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const struct {
        // With windows of 4 frames and 2 tokens each, T = 9 needs 3 windows: 12 - 9 = 3 frames of
        // padding and 6 tokens. T = 4 fills its window and needs no padding input.
        int T, pad, tokens;
    } cases[] = {{1, 3, 2}, {4, 0, 2}, {9, 3, 6}};
    for (const auto &c : cases) {
        GraphCtx gc(size_t{8} << 20);
        const gn::ProjectorBuild b = gn::build_projector_graph(gc.ctx, f.m().w, f.m().hp, c.T);
        ASSERT_NE(b.graph, nullptr) << c.T;
        EXPECT_EQ(b.n_tokens, c.tokens) << c.T;
        EXPECT_EQ(b.out->ne[1], c.tokens) << c.T;
        ASSERT_EQ(b.t_pad_zero != nullptr, c.pad > 0) << c.T;
        if (c.pad > 0) {
            EXPECT_EQ(b.t_pad_zero->ne[1], c.pad) << c.T;
        }
    }
}

TEST(GraniteNarProjector, AHeadCountThatDoesNotDivideTheWidthBuildsNoGraph) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    gn::GraniteNarHParams hp = f.m().hp;
    // A width of 32 leaves a remainder of 2 over 3 heads, so the heads cannot be given equal whole
    // widths. The builder must refuse and report both numbers.
    hp.prj_n_heads = 3;
    GraphCtx gc(size_t{8} << 20);
    LogCapture log;
    EXPECT_EQ(gn::build_projector_graph(gc.ctx, f.m().w, hp, 6).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (32) % n_heads (3) != 0"));
}

TEST(GraniteNarEncoder, EncoderFeedsTheProjectorEndToEnd) {
    const ModelRecipe recipe;
    Loaded f(recipe);
    ASSERT_NE(f.model, nullptr);
    const int T = 9;
    const std::vector<float> x = features(static_cast<size_t>(T) * 2 * recipe.dims.mels, 30);
    const EncoderRun enc = run_encoder(f, x, T);
    const Stages got = run_projector(f, enc.stages.at("enc.cat_out"), T);
    const auto want_enc = reference_encoder(f.values, recipe.dims, x);
    // The reference projector takes the reference encoder's output, not the graph's, so the bound
    // below covers the error of both stages together.
    const auto want = reference_projector(f.values, recipe.dims, want_enc.at("enc.cat_out"));
    EXPECT_LT(rel_diff(got.at("proj.out"), want.at("proj.out").v), 1e-3);
}

} // namespace
} // namespace tolva::test::granite_speech_nar
