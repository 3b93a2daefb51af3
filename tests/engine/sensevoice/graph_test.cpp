// The sensevoice encoder graph against the double-precision reference, stage by stage in three weight
// types; a padded batch with masks and an equal-length batch without them give each utterance's own
// log-probabilities; refused arguments.
#include <gtest/gtest.h>

#include <cmath>

#include "arch/sensevoice/model.h"
#include "blocks/sanm.h"
#include "core/threads.h"
#include "graph_check.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "reference.h"

namespace tolva::test::sensevoice {
namespace {

namespace sv = transcribe::sensevoice;

// Each test asserts that model is non-null before it touches m(), the front end or the scheduler,
// since a failed load leaves nothing to read.
struct Loaded : LoadedFixture<sv::SenseVoiceModel, ModelRecipe, ModelPtr> {
    explicit Loaded(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}
};

// frames counts stacked feature frames only. The four prefix rows are not in it, so code that
// sizes the encoder's sequence adds 4 itself.
struct Utterance {
    std::vector<float> feats;
    int frames = 0;
};

Utterance features(Loaded &f, const std::vector<float> &clip) {
    Utterance u;
    u.frames = f.m().frontend->compute(clip.data(), clip.size(), u.feats);
    return u;
}

// The taps are copied out to plain vectors because the tensors behind g live in the caller's
// GraphCtx and the shared scheduler, which the next compute() resets. Use taps after that, not g.
struct GraphRun {
    sv::SenseVoiceEncoderGraph g;
    std::map<std::string, std::vector<float>> taps;
};

// The graph over utterances padded to the longest; masks when `masks`.
GraphRun compute(Loaded &f, GraphCtx &gc, const std::vector<Utterance> &u, bool masks, int lid = kLangAuto,
                 int textnorm = kWithItn) {
    GraphRun r;
    const int B = static_cast<int>(u.size());
    int t_max = 0;
    for (const Utterance &x : u) t_max = std::max(t_max, x.frames);
    const int I = f.m().hp.d_input;
    r.g = sv::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, t_max, B, masks);
    EXPECT_NE(r.g.graph, nullptr);
    if (r.g.graph == nullptr) return r;
    // A mask exists only when it was asked for and the batch has more than one utterance; a single
    // utterance has no padding to hide, even with masks set.
    EXPECT_EQ(r.g.attn_mask != nullptr, masks && B > 1);
    // Marking must come before allocation: otherwise the allocator may reuse a tap's memory for a
    // later node, and its values would be gone by the time they are read.
    for (const auto &[name, t] : r.g.taps) ggml_set_output(t);
    // One scheduler serves each graph of the fixture, so the previous graph's allocation is
    // dropped first.
    ggml_backend_sched_reset(f.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(f.sched, r.g.graph));
    // Zeros fill the tail of the shorter utterances. With 6, 16 and 10 frames of width 64, t_max
    // is 16 and utterance 2 starts at 2 * 16 * 64 = 2048.
    std::vector<float> packed(static_cast<size_t>(B) * t_max * I, 0.0f);
    for (int b = 0; b < B; ++b) std::copy(u[b].feats.begin(), u[b].feats.end(), packed.begin() + static_cast<size_t>(b) * t_max * I);
    ggml_backend_tensor_set(r.g.features, packed.data(), 0, packed.size() * sizeof(float));
    // Laid out in prefix order, so each index tensor is fed from its own slice: the language row,
    // rows 1 and 2 as a pair, then the text normalisation row. One set serves the whole batch.
    const int32_t rows[4] = {lid, 1, 2, textnorm};
    ggml_backend_tensor_set(r.g.lid_idx, &rows[0], 0, sizeof(int32_t));
    ggml_backend_tensor_set(r.g.event_emo_idx, &rows[1], 0, 2 * sizeof(int32_t));
    ggml_backend_tensor_set(r.g.textnorm_idx, &rows[3], 0, sizeof(int32_t));
    std::vector<float> pe;
    // Positions cover the prefix as well as the features, hence t_max + 4.
    transcribe::sanm::build_sinusoidal_pe(pe, I, t_max + 4);
    ggml_backend_tensor_set(r.g.pe, pe.data(), 0, pe.size() * sizeof(float));
    if (r.g.attn_mask != nullptr) {
        std::vector<float> am, cm;
        // Utterances are appended in the order they were packed. The attention mask is added to
        // the scores, so -1e30 leaves a padded position no weight after the softmax; the
        // convolution mask multiplies. With 6 frames and t_max 16, positions 0 to 9 are real and
        // 10 to 19 are padding.
        for (const Utterance &x : u)
            for (int t = 0; t < t_max + 4; ++t) {
                am.push_back(t < x.frames + 4 ? 0.0f : -1e30f);
                cm.push_back(t < x.frames + 4 ? 1.0f : 0.0f);
            }
        ggml_backend_tensor_set(r.g.attn_mask, am.data(), 0, am.size() * sizeof(float));
        ggml_backend_tensor_set(r.g.conv_mask, cm.data(), 0, cm.size() * sizeof(float));
    }
    transcribe::configure_sched_n_threads(f.sched, 1);
    EXPECT_EQ(ggml_backend_sched_graph_compute(f.sched, r.g.graph), GGML_STATUS_SUCCESS);
    for (const auto &[name, t] : r.g.taps) r.taps[name] = tensor_values(t);
    return r;
}

TEST(SenseVoiceGraph, EncoderMatchesTheReferenceStageByStage) {
    // The tolerance is relative and grows as the weight type gets coarser.
    const struct {
        ggml_type type;
        double tolerance;
    } types[] = {{GGML_TYPE_F32, 1e-4}, {GGML_TYPE_F16, 2e-2}, {GGML_TYPE_Q8_0, 6e-2}};
    const std::vector<float> clip = noisy_sine(4000, 7);
    for (const auto &t : types) {
        ModelRecipe recipe;
        recipe.matrix_type = t.type;
        recipe.dims.n_blocks = 4; // three main blocks: first, middle and last taps differ
        Loaded f(recipe);
        ASSERT_NE(f.model, nullptr);
        // Neither value is the default of Prefix or compute(), so a graph that ignored the rows it
        // was fed would miss the reference.
        const Prefix prefix{static_cast<int>(kLangEn), static_cast<int>(kWoItn)};
        const auto want = reference_encoder(f.values, recipe.dims, clip, prefix);
        GraphCtx gc;
        const GraphRun r = compute(f, gc, {features(f, clip)}, false, prefix.lid, prefix.textnorm);
        for (const auto &[name, seq] : want) {
            // Fatal on purpose: at() below would throw on a missing name.
            ASSERT_TRUE(r.taps.count(name)) << name;
            // The features pass the front end in single precision.
            const double tol = name == "frontend.fbank.lfr.cmvn.out" ? 1e-3 : t.tolerance;
            EXPECT_LT(rel_diff(r.taps.at(name), seq.v), tol) << name << " " << ggml_type_name(t.type);
        }
        // Every tap has its reference stage; three main blocks tap 0, 1 and 2, one tp block once.
        EXPECT_EQ(r.taps.size(), want.size());
        EXPECT_TRUE(r.taps.count("enc.encoders.1.out"));
        EXPECT_TRUE(r.taps.count("enc.tp_encoders.0.out"));
    }
}

// Utterance i of a batch: its own rows of the batched log-probabilities.
std::vector<float> slice(const std::vector<float> &all, int i, int rows_max, int rows, int V) {
    // Utterances lie rows_max rows apart, but only the first rows of them are real; the padded
    // tail is left out.
    const auto begin = all.begin() + static_cast<ptrdiff_t>(i) * rows_max * V;
    return std::vector<float>(begin, begin + static_cast<ptrdiff_t>(rows) * V);
}

// Vectors of different sizes give infinity, which fails any tolerance instead of comparing a
// common part.
double max_diff(const std::vector<float> &a, const std::vector<float> &b) {
    if (a.size() != b.size()) return INFINITY;
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, static_cast<double>(std::fabs(a[i] - b[i])));
    return d;
}

TEST(SenseVoiceGraph, BatchedEqualsSingle) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const int V = f.m().hp.vocab_size;
    const struct {
        const char *name;
        std::vector<size_t> lengths;
        bool masks;
    } cases[] = {{"unequal, masked", {3200, 8000, 4800}, true}, {"equal, fused attention", {4800, 4800}, false}};
    for (const auto &c : cases) {
        std::vector<Utterance> u;
        std::vector<std::vector<float>> single;
        // The seed changes with i, so the two clips of equal length still differ and swapped
        // utterances would show.
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            u.push_back(features(f, noisy_sine(c.lengths[i], 20 + static_cast<uint32_t>(i))));
            GraphCtx gc;
            single.push_back(compute(f, gc, {u.back()}, false).taps.at("ctc.log_probs"));
        }
        GraphCtx gc;
        const GraphRun batch = compute(f, gc, u, c.masks);
        const std::vector<float> &all = batch.taps.at("ctc.log_probs");
        // Comes out as the longest utterance plus the four prefix rows: 16 + 4 = 20 in the masked
        // case.
        const int rows_max = static_cast<int>(all.size() / (u.size() * V));
        for (size_t i = 0; i < u.size(); ++i) {
            EXPECT_LT(max_diff(slice(all, static_cast<int>(i), rows_max, u[i].frames + 4, V), single[i]), 1e-4)
                << c.name << " " << i;
        }
    }
}

TEST(SenseVoiceGraph, RefusedArguments) {
    Loaded f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    GraphCtx gc;
    // The printed address of a real context varies, so the first two cases match only the text
    // after it; "(nil)" is how glibc prints a null pointer.
    const struct {
        ggml_context *ctx;
        int frames, batch;
        std::string message;
    } cases[] = {{gc.ctx, 0, 1, "n_lfr_frames=0, n_batch=1"}, {gc.ctx, 5, 0, "n_lfr_frames=5, n_batch=0"},
                 {nullptr, 5, 1, "ctx=(nil), n_lfr_frames=5, n_batch=1"}};
    for (const auto &c : cases) {
        // A fresh capture per case, so a count of one belongs to this call alone.
        LogCapture log;
        const sv::SenseVoiceEncoderGraph g = sv::build_encoder_graph(c.ctx, f.m().w, f.m().hp, c.frames, c.batch, false);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_EQ(g.output, nullptr);
        EXPECT_EQ(log.count_containing("sensevoice encoder: invalid arg (ctx="), 1u) << c.message;
        EXPECT_EQ(log.count_containing(c.message), 1u) << c.message;
    }
}

} // namespace
} // namespace tolva::test::sensevoice
