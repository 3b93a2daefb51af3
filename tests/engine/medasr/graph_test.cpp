// The medasr encoder graph against the double-precision reference stage by stage for F32, F16 and
// Q8_0 weights, its frame counts, the residual forms of weights of 1 and 0.5, and fused against plain
// attention.
#include <gtest/gtest.h>

#include <cmath>

#include "arch/medasr/encoder.h"
#include "graph_check.h"
#include "log_capture.h"
#include "reference.h"

namespace tolva::test::medasr {
namespace {

namespace md = transcribe::medasr;
namespace ref = tolva::test::reference;

// Joins the recipe writer and the loader: the constructor writes the model file and loads it. Each
// test asserts that model is not null before it reaches the weights through m().
struct Loaded : LoadedFixture<md::MedAsrModel, ModelRecipe, ModelPtr> {
    explicit Loaded(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}
};

// Frame-major features shaped like log-mels.
std::vector<float> mel_features(int frames, int mels, uint32_t seed) {
    // Values are stored one frame after another, so bin b of frame t sits at t * mels + b. The
    // cast to size_t comes before the multiplication, so the product is not computed in int.
    std::vector<float> v = seeded_values(seed, static_cast<size_t>(frames) * mels);
    for (float &x : v) x = 2.0f * x - 3.0f;
    return v;
}

using Taps = std::map<std::string, std::vector<float>>;

// Builds the graph for one utterance, computes it on the fixture's scheduler and returns each
// tapped tensor's values under the tensor's name. A graph that was not built gives an empty map,
// so a later at() on the result throws instead of comparing nothing.
Taps run_encoder(Loaded &l, const std::vector<float> &mel, int frames, bool flash) {
    GraphCtx c;
    md::EncoderBuild g = md::build_encoder_graph(c.ctx, l.m().w, l.m().hp, frames, l.m().backend_name.c_str(), 1,
                                                 false, flash);
    EXPECT_NE(g.graph, nullptr);
    Taps out;
    if (g.graph == nullptr) return out;
    std::vector<ggml_tensor *> taps = {g.subsampling_out, g.post_ff1, g.post_attn, g.post_conv, g.post_ff2,
                                       g.out_norm, g.logits_raw, g.logits};
    taps.insert(taps.end(), g.block_out.begin(), g.block_out.end());
    // The output flag has to be set before allocation. Without it the allocator may give an
    // intermediate tensor's memory to a later node, and the values read back after the compute
    // would belong to something else.
    for (ggml_tensor *t : taps) ggml_set_output(t);
    // Drops the allocation of an earlier graph, which matters when one fixture runs the encoder
    // twice, as the fused and plain comparison does.
    ggml_backend_sched_reset(l.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(l.sched, g.graph));
    // Inputs can be written only now, because the tensors have no backing memory until the
    // scheduler has allocated the graph.
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    // Positions are simply 0 to t_enc - 1, counted in encoder frames and not in mel frames: 40 mel
    // frames give 9 encoder frames and the positions 0 to 8.
    std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
    for (int32_t i = 0; i < g.t_enc; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    // The folded batch-norm factors are graph inputs, filled here from the vectors the loader
    // computed. The byte count comes from the graph tensor, so each vector must hold at least that
    // many bytes.
    for (size_t i = 0; i < g.bn_scale.size(); ++i) {
        ggml_backend_tensor_set(g.bn_scale[i], l.m().w.bn_scale[i].data(), 0, ggml_nbytes(g.bn_scale[i]));
        ggml_backend_tensor_set(g.bn_shift[i], l.m().w.bn_shift[i].data(), 0, ggml_nbytes(g.bn_shift[i]));
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(l.sched, g.graph), GGML_STATUS_SUCCESS);
    for (ggml_tensor *t : taps) out[ggml_get_name(t)] = tensor_values(t);
    return out;
}

TEST(MedAsrEncoder, MatchesTheReferenceStageByStage) {
    // The bound grows as the weight type gets coarser, from 1e-5 for F32 to 3e-2 for Q8_0, and the
    // same bound holds for each stage of a case.
    const struct {
        const char *name;
        ggml_type type;
        double tol;
    } cases[] = {{"f32", GGML_TYPE_F32, 1e-5}, {"f16", GGML_TYPE_F16, 3e-3}, {"q8_0", GGML_TYPE_Q8_0, 3e-2}};
    for (const auto &c : cases) {
        ModelRecipe recipe;
        recipe.matrix_type = c.type;
        Loaded l(recipe);
        ASSERT_NE(l.model, nullptr) << c.name;
        const int frames = 40;
        const std::vector<float> mel = mel_features(frames, l.dims.num_mels, 3);
        const Taps got = run_encoder(l, mel, frames, true);
        const ReferenceStages want = reference_encoder(l.values, l.dims, mel, frames);
        // Each convolution of kernel 3 and stride 2 without padding maps n frames to (n - 3) / 2 +
        // 1, so 40 becomes 19 and then 9.
        ASSERT_EQ(want.subsampling.T, 9);
        std::vector<std::pair<std::string, const Seq *>> stages = {
            {"enc.subsampling.out", &want.subsampling}, {"enc.block.0.post_ff1", &want.post_ff1},
            {"enc.block.0.post_attn", &want.post_attn}, {"enc.block.0.post_conv", &want.post_conv},
            {"enc.block.0.post_ff2", &want.post_ff2},   {"enc.out_norm.out", &want.out_norm},
            {"enc.ctc_logits.raw", &want.logits}};
        for (size_t b = 0; b < want.blocks.size(); ++b) {
            stages.push_back({"enc.block." + std::to_string(b) + ".out", &want.blocks[b]});
        }
        for (const auto &[name, seq] : stages) {
            // Stops at a name the graph did not produce, so a renamed tensor is reported by name
            // and at() below cannot throw.
            ASSERT_TRUE(got.count(name)) << c.name << " " << name;
            EXPECT_LT(rel_diff(got.at(name), seq->v), c.tol) << c.name << " " << name;
        }
        // The transposed copy holds the same logits time-major.
        const std::vector<float> &raw = got.at("enc.ctc_logits.raw"), &tr = got.at("enc.ctc_logits");
        const size_t V = pieces().size(), T = raw.size() / V;
        // Exact equality is right here because transposing only moves values. With V = 12 and T =
        // 9, frame 1 and id 2 sit at 14 in the raw logits and at 19 in the transposed copy.
        for (size_t t = 0; t < T; ++t)
            for (size_t v = 0; v < V; ++v) ASSERT_EQ(tr[v * T + t], raw[t * V + v]) << c.name;
    }
}

// Weights 1, 1, 1 and 0.5 give the macaron half-step feed-forward and a plain residual around the
// convolution module.
TEST(MedAsrEncoder, ResidualWeightsOfOneAndAHalf) {
    ModelRecipe recipe;
    recipe.dims.conv_w0 = recipe.dims.conv_w1 = recipe.dims.ff_w0 = 1.0f;
    recipe.dims.ff_w1 = 0.5f;
    Loaded l(recipe);
    ASSERT_NE(l.model, nullptr);
    const std::vector<float> mel = mel_features(40, l.dims.num_mels, 5);
    const Taps got = run_encoder(l, mel, 40, true);
    // Wraps flat engine output as a Seq of C channels. The length must be a multiple of C, and the
    // straight index copy relies on both sides keeping a frame's channels next to each other.
    const auto seq = [](const std::vector<float> &v, int64_t C) {
        Seq s = ref::zeros(C, static_cast<int64_t>(v.size()) / C, 1);
        for (size_t i = 0; i < v.size(); ++i) s.v[i] = v[i];
        return s;
    };
    const ref::Lookup<std::map<std::string, TensorValues>> w{l.values};
    const int64_t H = l.dims.hidden;
    // The input below is the engine's own subsampling output, so the comparison covers this one
    // module and carries no error from earlier stages.
    ref::FeedForward ff;
    ff.norm_w = &w.at("enc.blocks.0.norm_ff1.weight");
    ff.w1 = &w.at("enc.blocks.0.ff1_up.weight");
    ff.w2 = &w.at("enc.blocks.0.ff1_down.weight");
    const Seq macaron = ref::macaron_ff(seq(got.at("enc.subsampling.out"), H), ff);
    EXPECT_LT(rel_diff(got.at("enc.block.0.post_ff1"), macaron.v), 1e-4);

    const Seq x = seq(got.at("enc.block.0.post_attn"), H);
    // The convolution module works on the normalised stream, while the residual added below is the
    // unnormalised x.
    const Seq normed = ref::map_frames(
        x, H, [&](const ref::Vec &f) { return ref::layer_norm(f, &w.at("enc.blocks.0.norm_conv.weight"), nullptr); });
    ref::Convolution conv;
    conv.pw1_w = &w.at("enc.blocks.0.conv_pointwise1.weight");
    conv.dw_w = &w.at("enc.blocks.0.conv_depthwise.weight");
    conv.pw2_w = &w.at("enc.blocks.0.conv_pointwise2.weight");
    // These are the factors the loader has already folded, so this check depends on the folding as
    // well as on the graph.
    conv.bn_scale = &l.m().w.bn_scale[0];
    conv.bn_shift = &l.m().w.bn_shift[0];
    const int K = l.dims.conv_kernel;
    const Seq plain = ref::add(x, ref::conv_module(conv, K, normed, (K - 1) / 2, nullptr, false, nullptr));
    EXPECT_LT(rel_diff(got.at("enc.block.0.post_conv"), plain.v), 1e-4);
}

TEST(MedAsrEncoder, FusedAndPlainAttentionAgree) {
    Loaded l(ModelRecipe{});
    ASSERT_NE(l.model, nullptr);
    const std::vector<float> mel = mel_features(60, l.dims.num_mels, 9);
    // Both runs share the weights, the features and the scheduler; only the last argument differs,
    // so a difference in the logits comes from the attention path.
    const Taps fused = run_encoder(l, mel, 60, true), plain = run_encoder(l, mel, 60, false);
    const std::vector<float> &a = fused.at("enc.ctc_logits.raw");
    EXPECT_LT(rel_diff(plain.at("enc.ctc_logits.raw"), std::vector<double>(a.begin(), a.end())), 1e-3);
}

TEST(MedAsrEncoder, FrameCountsAndRefusedInputs) {
    Loaded l(ModelRecipe{});
    ASSERT_NE(l.model, nullptr);
    GraphCtx c;
    // The graph is built but never computed, so the shapes can be checked without allocating or
    // filling inputs. The frame counts follow from 1000 -> 499 -> 249.
    md::EncoderBuild g = md::build_encoder_graph(c.ctx, l.m().w, l.m().hp, 1000, "CPU", 1, false);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.sub_conv_0->ne[0], 499);
    EXPECT_EQ(g.sub_conv_1->ne[0], 249);
    EXPECT_EQ(g.logits_raw->ne[1], 249);
    EXPECT_EQ(g.attn_pad_mask, nullptr);

    // The mask is sized in encoder frames, 100 -> 49 -> 24, with the batch in its last dimension.
    // The single build above, with the flag false, has no attention mask.
    md::EncoderBuild batch = md::build_encoder_graph(c.ctx, l.m().w, l.m().hp, 100, "CPU", 3, true);
    ASSERT_NE(batch.attn_pad_mask, nullptr);
    EXPECT_EQ(batch.attn_pad_mask->ne[0], 24);
    EXPECT_EQ(batch.attn_pad_mask->ne[3], 3);
    EXPECT_EQ(batch.conv_pad_mask->ne[2], 3);
    EXPECT_EQ(batch.logits_raw->ne[2], 3);

    // Capturing starts after the valid builds, so the counts below belong to the refused call with
    // zero mel frames.
    LogCapture log;
    EXPECT_EQ(md::build_encoder_graph(c.ctx, l.m().w, l.m().hp, 0, "CPU", 1, false).graph, nullptr);
    EXPECT_GE(log.count_containing("medasr encoder: invalid arg ("), 1u);
    EXPECT_GE(log.count_containing("n_mel_frames=0)"), 1u);
}

} // namespace
} // namespace tolva::test::medasr
