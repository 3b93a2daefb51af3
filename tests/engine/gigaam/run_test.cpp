// The gigaam run: the encoder against the double-precision reference per weight type, the window
// plan and the stitched windowed encoding, timed tokens and texts through the C interface and the
// worker, the batch run against single runs, and the keep-warm thread through the GPU seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "arch/gigaam/encoder.h"
#include "arch/gigaam/model.h"
#include "arch/gigaam/run.h"
#include "core/backend.h"
#include "core/threads.h"
#include "ggml-backend.h"
#include "child_process.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "protocol.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::gigaam {
namespace {

namespace gg = transcribe::gigaam;

// Writes a model file from a recipe, loads it and opens a session, and keeps the written weights
// for the references. Members are destroyed in reverse order, so the session goes before the model
// and both before the directory.
struct Loaded {
    TempDir dir;
    std::string path;
    std::map<std::string, TensorValues> values;
    ModelPtr model;
    SessionPtr session;
    Dims dims;

    // GoogleTest's fatal assertions cannot be used in a constructor. A failed load is recorded and
    // leaves session empty, so tests assert on session or model before they use m() or s().
    explicit Loaded(const ModelRecipe &r) : dims(r.dims) {
        path = dir.file("m.gguf");
        EXPECT_TRUE(write_model(path, r, &values));
        EXPECT_EQ(load_model(path, model), TRANSCRIBE_OK);
        if (model) session = new_session(model.get());
    }
    // Unchecked downcasts: the recipe has to be of the gigaam family, and the pointer must be set.
    gg::GigaamModel &m() { return static_cast<gg::GigaamModel &>(*model); }
    gg::GigaamSession &s() { return static_cast<gg::GigaamSession &>(*session); }
};

// Samples that give `mel_frames` frames with the fixture's window and hop.
std::vector<float> clip(const Dims &d, int mel_frames, uint32_t seed) {
    // The first frame needs a whole window and each further one a hop: win = 400, hop = 160 and
    // 120 frames give 400 + 160 * 119 = 19440 samples.
    return noisy_sine(static_cast<size_t>(d.win + d.hop * (mel_frames - 1)), seed);
}

// Runs the loaded model's own front end, so reference and engine start from identical mel values
// and a mismatch points at the encoder or later. The frame count comes back through frames.
std::vector<float> mel_of(Loaded &l, const std::vector<float> &x, int32_t &frames) {
    std::vector<float> mel;
    EXPECT_EQ(l.m().mel.compute(x.data(), static_cast<int64_t>(x.size()), mel, frames, 1), TRANSCRIBE_OK);
    return mel;
}

// Largest absolute difference over the common length. Unequal sizes fail the test by themselves,
// so the loop's bound only keeps the reads in range.
double max_error(const std::vector<float> &got, const reference::Seq &want) {
    EXPECT_EQ(got.size(), want.v.size());
    double worst = 0;
    for (size_t i = 0; i < std::min(got.size(), want.v.size()); ++i) worst = std::max(worst, std::fabs(got[i] - want.v[i]));
    return worst;
}

// A stage's output [d, Te] read back after the compute.
std::vector<float> read_stage(ggml_tensor *t) {
    // Sized as floats, so the tensor must be F32; the backend call copies from wherever the
    // scheduler placed it.
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Checks the encoder twice per weight type: the final output through the runner, then each
// intermediate output in a hand-built graph, which shows the first block that drifts.
TEST(GigaamEncoder, MatchesTheReferenceStageByStagePerWeightType) {
    const struct {
        ggml_type type;
        // The bound widens with the weight type's rounding, as the reference computes with the
        // weights in values at double precision.
        double tolerance;
    } cases[] = {{GGML_TYPE_F32, 2e-3}, {GGML_TYPE_F16, 2e-2}, {GGML_TYPE_Q8_0, 6e-2}};
    for (const auto &c : cases) {
        ModelRecipe r;
        r.matrix_type = c.type;
        r.dims.d = 32; // quantised rows hold 32 values
        r.dims.d_ff = 64;
        r.dims.heads = 4;
        // An odd kernel gives the reference the symmetric padding (5 - 1) / 2 = 2.
        r.dims.conv_kernel = 5;
        r.dims.rnnt = false; // the head's matrices are not part of the encoder
        Loaded l(r);
        ASSERT_TRUE(l.session);
        int32_t n_mel = 0;
        // 37 mel frames become 19 and then 10 encoder frames, an odd length on the way through
        // both strides.
        const std::vector<float> mel = mel_of(l, clip(l.dims, 37, 4), n_mel);
        std::vector<reference::Seq> stages;
        // One reference call yields the final frames and the list that the tapped tensors are
        // compared with further down.
        const reference::Seq want = encoder_reference(l.values, l.dims, mel, n_mel, &stages);
        // The whole encode through the runner's own path.
        std::vector<float> out;
        int32_t frames = 0, width = 0;
        ASSERT_EQ(gg::encode_mel_slice(l.s(), l.m(), mel.data(), n_mel, 0, false, out, frames, width), TRANSCRIBE_OK);
        EXPECT_EQ(frames, gg::encoder_frames(n_mel));
        EXPECT_EQ(width, 32);
        EXPECT_LT(max_error(out, want), c.tolerance) << ggml_type_name(c.type);
        // Each stage of the same graph, kept as outputs, on a fresh session: a scheduler reuses the
        // placement of an earlier graph of the same shape, which did not keep them.
        SessionPtr fresh = new_session(l.model.get());
        ASSERT_TRUE(fresh);
        auto &fs = static_cast<gg::GigaamSession &>(*fresh);
        // The true is ggml's no_alloc: the context holds tensor descriptions only, and the
        // scheduler provides the data buffers.
        ggml_init_params ip{size_t{4} << 20, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        gg::EncoderBuild g = gg::build_encoder_graph(ctx, l.m().w, l.m().hp, n_mel, "CPU", 1, false);
        ASSERT_TRUE(g.ok());
        // The taps follow the order in which encoder_reference fills stages, since they are
        // compared by index.
        std::vector<ggml_tensor *> taps = {g.subsample_out};
        taps.insert(taps.end(), g.block_outs.begin(), g.block_outs.end());
        // Must come before allocation. The allocator reuses the memory of intermediate tensors,
        // and a tensor not marked as output could be overwritten before it is read back.
        for (ggml_tensor *t : taps) ggml_set_output(t);
        ASSERT_EQ(gg::alloc_encoder_graph(fs, l.m(), g.graph), TRANSCRIBE_OK);
        // Inputs have no memory until the graph is allocated, so they are filled between
        // allocation and compute.
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
        // The graph takes frame positions as an input tensor; here they simply count 0 to frames -
        // 1, as t does in the reference.
        std::vector<int32_t> pos(static_cast<size_t>(frames));
        for (int32_t i = 0; i < frames; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ASSERT_EQ(ggml_backend_sched_graph_compute(fs.sched, g.graph), GGML_STATUS_SUCCESS);
        // Guards the indexing below: one entry for the subsampling and one for each block on both
        // sides.
        ASSERT_EQ(taps.size(), stages.size());
        for (size_t i = 0; i < taps.size(); ++i) {
            EXPECT_LT(max_error(read_stage(taps[i]), stages[i]), c.tolerance)
                << ggml_type_name(c.type) << " stage " << i << " (0: subsampling, then the blocks)";
        }
        // The session, whose scheduler was given this graph, goes before the context that holds
        // the graph's tensors.
        fresh.reset();
        ggml_free(ctx);
    }
}

// A multi-rate model whose matrices all have rows of 32 values, so every weight type applies.
ModelRecipe zap_recipe(ggml_type type, std::vector<std::string> languages) {
    ModelRecipe r;
    r.dims = zapformer_dims(std::move(languages));
    r.matrix_type = type;
    r.dims.d = 32;
    r.dims.mels = 20; // ((20 - 1) / 2 - 1) / 2 = 4 mel positions of 8 channels after the front end
    r.dims.frontend_channels = {4, 4, 8};
    // Three stages with factors 1, 2 and 1 and five layers in all. Heads times value width is 32
    // in each, as 2 * 16 or 1 * 32, which keeps the attention output's rows at 32 values.
    r.dims.stages = {{1, 32, 2, 4, 16, 2, 3, 1}, {2, 32, 2, 4, 16, 2, 3, 2}, {1, 32, 1, 4, 32, 2, 0, 2}};
    r.dims.lang_dim = 32;
    r.dims.fusion = 32;
    // Indices over all stages: layer 1 and layer 3 are modulated when the recipe has languages.
    r.dims.film_layers = {1, 3};
    r.dims.pred_hidden = 32;
    r.dims.joint = 32;
    return r;
}

// The same two-way check for the multi-rate encoder, repeated without languages and with a chosen
// one, so the language paths are covered for every weight type.
TEST(GigaamZapformer, MatchesTheReferenceStageByStagePerWeightTypeAndLanguage) {
    const struct {
        ggml_type type;
        double tolerance;
    } types[] = {{GGML_TYPE_F32, 2e-3}, {GGML_TYPE_F16, 2e-2}, {GGML_TYPE_Q8_0, 6e-2}};
    const struct {
        std::vector<std::string> languages;
        // Slot 2 is the row for the second code; slot 0 goes with the model that has no codes.
        int32_t slot;
    } conditions[] = {{{}, 0}, {{"ru", "en"}, 2}};
    for (const auto &c : types) {
        for (const auto &cond : conditions) {
            const std::string what = std::string(ggml_type_name(c.type)) + (cond.slot ? " with a language" : "");
            Loaded l(zap_recipe(c.type, cond.languages));
            ASSERT_TRUE(l.session) << what;
            int32_t n_mel = 0;
            const std::vector<float> mel = mel_of(l, clip(l.dims, 41, 6), n_mel);
            // The frame counts below rest on this: 41 mel frames give 21 and then 11 encoder
            // frames.
            ASSERT_EQ(n_mel, 41);
            std::vector<reference::Seq> stages;
            const reference::Seq want =
                zapformer_reference(l.values, l.dims, false, mel, n_mel, cond.slot, &stages);
            std::vector<float> out;
            int32_t frames = 0, width = 0;
            ASSERT_EQ(gg::encode_mel_slice(l.s(), l.m(), mel.data(), n_mel, cond.slot, false, out, frames, width),
                      TRANSCRIBE_OK);
            EXPECT_EQ(frames, 11) << what; // padded to 12 for the factor-2 stages
            EXPECT_EQ(width, 32);
            EXPECT_LT(max_error(out, want), c.tolerance) << what;

            // A new session again, so that the graph with kept outputs gets a placement of its
            // own.
            SessionPtr fresh = new_session(l.model.get());
            ASSERT_TRUE(fresh);
            auto &fs = static_cast<gg::GigaamSession &>(*fresh);
            ggml_init_params ip{size_t{8} << 20, nullptr, true};
            ggml_context *ctx = ggml_init(ip);
            gg::EncoderBuild g = gg::build_encoder_graph(ctx, l.m().w, l.m().hp, n_mel, "CPU", 1, false);
            ASSERT_TRUE(g.ok());
            std::vector<ggml_tensor *> taps = {g.subsample_out};
            // The front end and then each stage, matching the reference's list. Stage outputs are
            // compared in their stacked form, before the frames are split again.
            taps.insert(taps.end(), g.stage_outs.begin(), g.stage_outs.end());
            for (ggml_tensor *t : taps) ggml_set_output(t);
            ASSERT_EQ(gg::alloc_encoder_graph(fs, l.m(), g.graph), TRANSCRIBE_OK);
            ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
            // Fills the graph's inputs besides the mel, the language row among them; it needs
            // allocated tensors, so it follows the allocation.
            gg::set_encoder_inputs(g, l.m().hp, cond.slot);
            ASSERT_EQ(ggml_backend_sched_graph_compute(fs.sched, g.graph), GGML_STATUS_SUCCESS);
            ASSERT_EQ(taps.size(), stages.size());
            // Stage outputs carry their input past the residual sum and grow; a quantised product's error
            // grows with them, so the tolerance scales with the stage's largest value.
            for (size_t i = 0; i < taps.size(); ++i) {
                // Starting at 1 keeps the plain tolerance for small outputs. A peak of 5 with F32
                // weights allows 5 * 2e-3 = 1e-2.
                double peak = 1.0;
                for (double v : stages[i].v) peak = std::max(peak, std::fabs(v));
                EXPECT_LT(max_error(read_stage(taps[i]), stages[i]), c.tolerance * peak)
                    << what << " stage " << i << " (0: front end, then the stages), peak " << peak;
            }
            fresh.reset();
            ggml_free(ctx);
        }
    }
}

// On a backend whose name lacks "CPU" the attention runs as flash attention with an f16 mask (and the
// front end's convolutions take the direct kernels); the CPU computes the same graph here.
TEST(GigaamZapformer, TheAcceleratorFormMatchesTheReference) {
    ModelRecipe r = zap_recipe(GGML_TYPE_F32, {"ru", "en"});
    // Flash attention wants queries and values of one width.
    r.dims.stages = {{1, 32, 2, 16, 16, 2, 3, 1}, {2, 32, 2, 16, 16, 2, 3, 2}, {1, 32, 2, 16, 16, 2, 0, 2}};
    Loaded l(r);
    ASSERT_TRUE(l.session);
    int32_t n_mel = 0;
    const std::vector<float> mel = mel_of(l, clip(l.dims, 41, 6), n_mel);
    // Slot 1 is used here and in set_encoder_inputs; both must name the same row or the outputs
    // would differ.
    const reference::Seq want = zapformer_reference(l.values, l.dims, false, mel, n_mel, 1);
    ggml_init_params ip{size_t{8} << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    // The name alone selects the form. No such device is needed, as the session's scheduler still
    // computes on the CPU.
    gg::EncoderBuild g = gg::build_encoder_graph(ctx, l.m().w, l.m().hp, n_mel, "Accel0", 1, false);
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(gg::alloc_encoder_graph(l.s(), l.m(), g.graph), TRANSCRIBE_OK);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    gg::set_encoder_inputs(g, l.m().hp, 1);
    ASSERT_EQ(ggml_backend_sched_graph_compute(l.s().sched, g.graph), GGML_STATUS_SUCCESS);
    EXPECT_LT(max_error(read_stage(g.encoded), want), 2e-2);
    ggml_free(ctx);
}

// Builds graphs without computing them and checks shapes: masks exist only when padding was added,
// so an utterance that already fits carries none.
TEST(GigaamZapformer, FramesArePaddedToTheLargestFactorOnlyWhenNeeded) {
    Loaded l(zap_recipe(GGML_TYPE_F32, {}));
    ASSERT_TRUE(l.model);
    const struct {
        int32_t n_mel, frames, padded;
    } cases[] = {{401, 101, 102}, {405, 102, 102}};
    for (const auto &c : cases) {
        ggml_init_params ip{size_t{8} << 20, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        gg::EncoderBuild g = gg::build_encoder_graph(ctx, l.m().w, l.m().hp, c.n_mel, "CPU", 1, false);
        ASSERT_TRUE(g.ok());
        // The output has the real frame count even when the stages ran on the padded one.
        EXPECT_EQ(g.encoded->ne[1], c.frames) << c.n_mel;
        EXPECT_EQ(g.valid_frames, c.frames);
        // The rotation tables cover the padded length, since stages at full rate also run over the
        // padding.
        EXPECT_EQ(g.rope->ne[2], c.padded);
        const bool masks = c.padded > c.frames;
        EXPECT_EQ(g.valid_mask != nullptr, masks) << c.n_mel;
        EXPECT_EQ(g.attn_mask != nullptr, masks) << c.n_mel;
        if (masks) { EXPECT_EQ(g.valid_mask->ne[1], c.padded); }
        // The recipe has no languages, so the graph has no slot input to fill.
        EXPECT_EQ(g.language_slot, nullptr);
        ggml_free(ctx);
    }
    // One graph encodes one utterance.
    LogCapture log;
    ggml_init_params ip{size_t{8} << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    // A batch of two must be refused when the graph is built, with a message that names the path
    // batches take instead.
    EXPECT_FALSE(gg::build_encoder_graph(ctx, l.m().w, l.m().hp, 41, "CPU", 2, true).ok());
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "gigaam encoder: the Zapformer graph encodes one utterance "
                                                   "(n_batch=2); batches go through run_batch_per_utterance"));
    ggml_free(ctx);
}

// Compares the graph's activation with its formula written out, and checks that the offsets cancel
// at zero.
TEST(GigaamZapformer, BothSwishFormsAreZeroAtZeroAndFollowTheirFormulas) {
    const std::vector<float> xs = {0.0f, -3.0f, -0.5f, 0.25f, 1.0f, 4.0f};
    const struct {
        // A reference to the engine's own constants, while the doubles beside it repeat them
        // independently, so a changed constant fails the test.
        const float (&k)[4];
        double a, b, c, d;
    } forms[] = {{gg::kSwishA, 0.68320286, 0.31602, 0.0128980065, 0.13324858},
                 {gg::kSwishB, 0.6395216, 2.0870407, 0.021007253, 0.23033164}};
    for (const auto &f : forms) {
        // no_alloc is false here: tensor data lives in the context, which is why x->data can be
        // written directly and y->data read after the backend is gone.
        ggml_init_params ip{size_t{1} << 20, nullptr, false};
        ggml_context *ctx = ggml_init(ip);
        ggml_tensor *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(xs.size()));
        std::copy(xs.begin(), xs.end(), static_cast<float *>(x->data));
        ggml_tensor *y = gg::zapformer_swish(ctx, x, f.k);
        ggml_cgraph *gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        ggml_backend_t cpu = transcribe::new_cpu_backend();
        ASSERT_NE(cpu, nullptr);
        transcribe::set_backend_n_threads(cpu, 1);
        const ggml_status computed = ggml_backend_graph_compute(cpu, gf);
        // Freed before the status is asserted, so a failed compute does not leave the backend
        // behind.
        ggml_backend_free(cpu);
        ASSERT_EQ(computed, GGML_STATUS_SUCCESS);
        for (size_t i = 0; i < xs.size(); ++i) {
            // SiLU of the shifted input z, plus the linear term and the offset. At v = 0 in form
            // A, z is -0.31602 and the first term -0.13325, which f.d cancels.
            const double v = xs[i], z = f.a * v - f.b;
            const double want = z / (1.0 + std::exp(-z)) - f.c * v + f.d;
            EXPECT_NEAR(static_cast<float *>(y->data)[i], want, 1e-5) << v;
        }
        // A tighter bound than for the other points, because xs[0] is 0 and the curve has to pass
        // through the origin.
        EXPECT_NEAR(static_cast<float *>(y->data)[0], 0.0, 2e-6);
        ggml_free(ctx);
    }
}

// Checks the table entry by entry: one 4 x 4 matrix per position, with a 2 x 2 rotation for each
// pair on its diagonal.
TEST(GigaamZapformer, RotationTablesTurnAdjacentPairsByF16RoundedAngles) {
    gg::GigaamHParams hp;
    hp.stages.resize(1);
    hp.stages[0].qdim = 4;
    hp.rope_base = 100.0f;
    std::vector<float> table;
    gg::zapformer_rope_table(hp, 3, table);
    // Three positions times 4 * 4 entries.
    ASSERT_EQ(table.size(), 48u);
    const auto at = [&](int t, int row, int col) { return table[static_cast<size_t>(t * 16 + row * 4 + col)]; };
    // The expected values take the same trip through half precision as the table, which allows
    // exact equality below.
    const auto f16 = [](double v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(v))); };
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < 2; ++i) {
            // With base 100, pair 0 turns by t and pair 1 by t / 10, so position 2 gives 2 and 0.2
            // radians.
            const double theta = t / std::pow(100.0, i / 2.0); // 1 / base^(2i / 4)
            const float c = f16(std::cos(theta)), s = f16(std::sin(theta));
            EXPECT_EQ(at(t, 2 * i, 2 * i), c) << t << " " << i;
            EXPECT_EQ(at(t, 2 * i, 2 * i + 1), -s) << t << " " << i;
            EXPECT_EQ(at(t, 2 * i + 1, 2 * i), s) << t << " " << i;
            EXPECT_EQ(at(t, 2 * i + 1, 2 * i + 1), c) << t << " " << i;
        }
        // Nothing couples the two pairs.
        for (int row = 0; row < 2; ++row) {
            for (int col = 2; col < 4; ++col) {
                // The upper right block; the next check with swapped indices covers the lower left
                // one.
                EXPECT_EQ(at(t, row, col), 0.0f);
                EXPECT_EQ(at(t, col, row), 0.0f);
            }
        }
    }
    // Position 0 has angle 0, so its matrix is the identity.
    EXPECT_EQ(at(0, 0, 0), 1.0f);
    EXPECT_EQ(at(0, 0, 1), 0.0f);
}

// Windows are needed from 626 encoder frames on. The boundaries are even cuts rounded down: 1051
// in three gives 350.33 and 700.67, hence 350 and 700.
TEST(GigaamWindows, PlanAndSpans) {
    EXPECT_TRUE(gg::plan_windows(625, 1).empty());
    EXPECT_EQ(gg::plan_windows(626, 1), (std::vector<int32_t>{0, 313, 626}));
    // A core of 525 frames plus 50 of context on both sides makes 625, and 1051 is one more than
    // two such cores hold.
    EXPECT_EQ(gg::plan_windows(1051, 1), (std::vector<int32_t>{0, 350, 700, 1051}));
    EXPECT_EQ(gg::encoder_frames(2500), 625);
    // 2501 mel frames give 1251 and then 626, so this is the shortest clip that is split.
    EXPECT_EQ(gg::encoder_frames(2501), 626);
}

// Runs the session's abort callback count down: true from the given call on.
struct AbortAfter {
    // calls counts the callbacks so far and at is the call that first returns true; later calls
    // keep returning true, so the abort cannot be withdrawn.
    int calls = 0, at = 0;
    static bool cb(void *u) {
        auto *a = static_cast<AbortAfter *>(u);
        return ++a->calls >= a->at;
    }
};

// Encodes the same windows with the reference and compares their cores with the stitched output.
// It then aborts a second run between two windows.
TEST(GigaamWindows, TheStitchedEncodingEqualsTheReferenceOnTheSameWindows) {
    ModelRecipe r;
    // One layer keeps the double-precision reference affordable on clips this long.
    r.dims.layers = 1;
    Loaded l(r);
    ASSERT_TRUE(l.session);
    // 2501 mel frames: T = 626, two windows [0, 313) and [313, 626) with 50 frames of context.
    const std::vector<float> x = clip(l.dims, 2501, 8);
    int32_t n_mel = 0;
    const std::vector<float> mel = mel_of(l, x, n_mel);
    ASSERT_EQ(n_mel, 2501);
    ASSERT_EQ(gg::run(l.session.get(), x.data(), static_cast<int>(x.size()), nullptr), TRANSCRIBE_OK);
    // A copy, because the aborted run further down uses the same session.
    const std::vector<float> got = l.s().encoder_out;
    ASSERT_EQ(got.size(), 626u * 16u);
    // Window 0 spans encoder frames [0, 363) from mel frames [0, 1452); window 1 spans [263, 626)
    // from mel frame 1052 to the end. Each keeps its core.
    const struct {
        int v, from, length, core_begin, core_end;
    } windows[] = {{0, 0, 1452, 0, 313}, {263, 1052, 2501 - 1052, 313, 626}};
    for (const auto &w : windows) {
        std::vector<float> part(static_cast<size_t>(16 * w.length));
        for (int b = 0; b < 16; ++b) {
            // The mel is stored band by band, so a time window is not contiguous and is cut out of
            // each band's row.
            std::copy_n(mel.begin() + b * n_mel + w.from, w.length, part.begin() + b * w.length);
        }
        const reference::Seq want = encoder_reference(l.values, l.dims, part, w.length);
        // Both windows give 363 frames: 1452 mel frames halve to 726 and 363, and the remaining
        // 1449 to 725 and 363.
        ASSERT_EQ(want.T, 363);
        double worst = 0;
        // Context frames are left out, since they saw a cut edge and are not part of the stitched
        // result. t - w.v turns a clip frame into one of the window.
        for (int t = w.core_begin; t < w.core_end; ++t)
            for (int c = 0; c < 16; ++c)
                worst = std::max(worst, std::fabs(got[static_cast<size_t>(t * 16 + c)] - want.at(c, t - w.v, 0)));
        EXPECT_LT(worst, 2e-3) << "window from " << w.v;
    }
    // An abort between the windows stops the run.
    AbortAfter abort{0, 3}; // the run's own check, window 0, then window 1
    l.s().abort_callback = AbortAfter::cb;
    l.s().abort_user_data = &abort;
    EXPECT_EQ(gg::run(l.session.get(), x.data(), static_cast<int>(x.size()), nullptr), TRANSCRIBE_ERR_ABORTED);
    // Exactly three calls: the run stops at the first true and does not ask again.
    EXPECT_EQ(abort.calls, 3);
    EXPECT_TRUE(l.s().aborted);
}


// A stage of factor 2 stacks neighbouring frames, so a window that began on an odd frame would
// pair them differently from the whole clip. Window starts must therefore be multiples of the
// largest factor.
TEST(GigaamWindows, MultiRateWindowsStartOnTheLargestFactor) {
    // 1000 encoder frames at factor 2: two windows of 524 frames at most, [0, 500) and [500, 1000);
    // window 1's context would start at 450, which is a multiple of 2.
    EXPECT_EQ(gg::plan_windows(1000, 2), (std::vector<int32_t>{0, 500, 1000}));
    // 525 rounds down to 524 at factor 2, and 1049 is one more than two cores of 524, so a third
    // window appears; at factor 1 the same length would still fit in two.
    EXPECT_EQ(gg::plan_windows(1049, 2), (std::vector<int32_t>{0, 349, 699, 1049}));
    ModelRecipe r;
    r.dims = zapformer_dims();
    Loaded l(r);
    ASSERT_TRUE(l.session);
    const std::vector<float> x = clip(l.dims, 4000, 9);
    int32_t n_mel = 0;
    const std::vector<float> mel = mel_of(l, x, n_mel);
    ASSERT_EQ(n_mel, 4000);
    ASSERT_EQ(gg::run(l.session.get(), x.data(), static_cast<int>(x.size()), nullptr), TRANSCRIBE_OK);
    const std::vector<float> got = l.s().encoder_out;
    const int D = l.dims.d, M = l.dims.mels;
    // 4000 mel frames give 2000 and then 1000 encoder frames.
    ASSERT_EQ(got.size(), 1000u * static_cast<size_t>(D));
    // Window 0: encoder frames [0, 550) from mel frames [0, 2200); window 1: [450, 1000) from mel
    // frame 1800 to the end. Each keeps its core.
    const struct {
        int v, from, length, core_begin, core_end;
    } windows[] = {{0, 0, 2200, 0, 500}, {450, 1800, 2200, 500, 1000}};
    for (const auto &w : windows) {
        std::vector<float> part(static_cast<size_t>(M * w.length));
        for (int b = 0; b < M; ++b) {
            std::copy_n(mel.begin() + b * n_mel + w.from, w.length, part.begin() + b * w.length);
        }
        const reference::Seq want = zapformer_reference(l.values, l.dims, false, part, w.length, 0);
        ASSERT_EQ(want.T, 550);
        double worst = 0;
        // Only the cores meet the stitched output; the 50 frames of context on the inner side are
        // discarded in both windows.
        for (int t = w.core_begin; t < w.core_end; ++t)
            for (int c = 0; c < D; ++c)
                worst = std::max(worst, std::fabs(got[static_cast<size_t>(t * D + c)] - want.at(c, t - w.v, 0)));
        EXPECT_LT(worst, 2e-3) << "window from " << w.v;
    }
}

// The reference transcript of a clip: the model's front end, the reference encoder and decoder.
struct Expected {
    // Parallel lists: frames[i] is the encoder frame on which ids[i] was emitted.
    std::vector<int32_t> ids, frames;
    std::string raw;
};
// Chains the reference encoder and decoder on the model's own mel. The slot matters only for a
// multi-rate model and is ignored by the conformer.
Expected expected(Loaded &l, const std::vector<float> &x, int32_t slot = 0) {
    int32_t n_mel = 0;
    const std::vector<float> mel = mel_of(l, x, n_mel);
    const reference::Seq enc = l.dims.zapformer ? zapformer_reference(l.values, l.dims, false, mel, n_mel, slot)
                                                : encoder_reference(l.values, l.dims, mel, n_mel);
    // The decoder reads flat frame-major floats, and Seq stores its values in that order, so
    // narrowing them is enough.
    const std::vector<float> encf(enc.v.begin(), enc.v.end());
    Expected e;
    // Uses the decoder weights and the symbol limit of the loaded model, so this transcript
    // follows the same limit as the run.
    rnnt_reference(l.m().host, l.m().hp, encf, static_cast<int32_t>(enc.T), l.m().hp.max_symbols, e.ids, e.frames);
    e.raw = joined_pieces(pieces(), e.ids);
    return e;
}

// Transcribes through the public interface and compares text, token ids and times with the
// reference, for two hops.
TEST(GigaamRun, TheCInterfaceGivesTheReferenceTextAndTimedTokens) {
    // A token's encoder frame counts 40 ms, at the usual hop of 160 samples as at a hop of 16.
    for (const auto &[hop, frame_ms] : {std::pair{160, 40}, std::pair{16, 40}}) {
    ModelRecipe r;
    r.dims.hop = hop;
    // The transform must be at least as long as the window: 512 for 400 and 64 for 48.
    r.dims.n_fft = hop == 160 ? 512 : 64;
    r.dims.win = hop == 160 ? 400 : 48;
    Loaded l(r);
    const std::vector<float> x = clip(l.dims, 120, 21);
    const Expected want = expected(l, x);
    // With an empty transcript the token loop below would check nothing.
    ASSERT_FALSE(want.ids.empty());
    CSession s = open_c_session(l.path);
    ASSERT_TRUE(s);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // Token timestamps have to be requested for the per-token times read below.
    p.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    ASSERT_EQ(transcribe_run(s.get(), x.data(), static_cast<int>(x.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_raw_text(s.get())), want.raw);
    // The full text drops one leading space from the raw text and nothing else.
    const std::string full = want.raw.size() > 0 && want.raw[0] == ' ' ? want.raw.substr(1) : want.raw;
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), full);
    ASSERT_EQ(transcribe_n_tokens(s.get()), static_cast<int>(want.ids.size()));
    for (int i = 0; i < transcribe_n_tokens(s.get()); ++i) {
        transcribe_token t;
        // The caller states the size of its struct before the call, as the interface requires for
        // a struct it fills.
        t.struct_size = sizeof(t);
        ASSERT_EQ(transcribe_get_token(s.get(), i, &t), TRANSCRIBE_OK);
        EXPECT_EQ(t.id, want.ids[static_cast<size_t>(i)]);
        // A token emitted on encoder frame 7 runs from 280 ms to 320 ms.
        EXPECT_EQ(t.t0_ms, frame_ms * want.frames[static_cast<size_t>(i)]);
        EXPECT_EQ(t.t1_ms, t.t0_ms + frame_ms);
        EXPECT_EQ(t.word, -1);
    }
    }
}

// Sends load, transcribe and quit to a worker process and compares its whole output with the
// expected replies.
TEST(GigaamRun, TheWorkerRepliesWithTheReferenceText) {
    ModelRecipe r;
    Loaded l(r);
    const std::vector<float> x = clip(l.dims, 90, 33);
    const Expected want = expected(l, x);
    ASSERT_FALSE(want.ids.empty());
    // The samples travel as raw bytes in native float layout, with the length given explicitly
    // because they may contain zeros.
    const std::string pcm(reinterpret_cast<const char *>(x.data()), x.size() * sizeof(float));
    // The PCM follows the transcribe line directly and has no newline of its own. The sample count
    // tells the worker where the next command starts.
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + l.path + "\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(x.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    const auto res = run_process(TOLVA_WORKER_PATH, {}, input,
                                 {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}}, 300);
    const std::string full = want.raw.size() > 0 && want.raw[0] == ' ' ? want.raw.substr(1) : want.raw;
    // One reply per command, in order: load, the text, quit. An exact match also catches stray
    // output.
    EXPECT_EQ(res.out, worker::reply_ok() + "\n" + worker::reply_text(full) + "\n" + worker::reply_ok() + "\n");
    EXPECT_EQ(res.exit_status, 0);
}

// Encodes three clips of unequal length one by one and then as one batch, for both heads. Tokens
// must agree exactly and encoder values closely.
TEST(GigaamBatch, ARaggedBatchEqualsSingleRuns) {
    for (bool rnnt : {true, false}) {
        ModelRecipe r;
        r.dims.rnnt = rnnt;
        Loaded l(r);
        ASSERT_TRUE(l.session);
        const std::vector<std::vector<float>> xs = {clip(l.dims, 61, 1), clip(l.dims, 40, 2), clip(l.dims, 73, 3)};
        std::vector<std::vector<float>> single_enc;
        std::vector<std::vector<int32_t>> single_ids;
        for (const auto &x : xs) {
            // Clears what the previous clip left in the session, so tokens belongs to this run
            // alone.
            l.s().clear_result();
            ASSERT_EQ(gg::run(l.session.get(), x.data(), static_cast<int>(x.size()), nullptr), TRANSCRIBE_OK);
            single_enc.push_back(l.s().encoder_out);
            std::vector<int32_t> ids;
            for (const auto &t : l.s().tokens) ids.push_back(t.id);
            single_ids.push_back(ids);
        }
        const float *ptrs[3] = {xs[0].data(), xs[1].data(), xs[2].data()};
        const int counts[3] = {static_cast<int>(xs[0].size()), static_cast<int>(xs[1].size()), static_cast<int>(xs[2].size())};
        l.s().batch_results.clear();
        ASSERT_EQ(gg::run_batch(l.session.get(), ptrs, counts, 3, nullptr), TRANSCRIBE_OK);
        ASSERT_EQ(l.s().batch_results.size(), 3u);
        // The longest clip sets the row length: 73 mel frames give 37 and then 19 encoder frames.
        const size_t Te = gg::encoder_frames(73), W = 16;
        for (size_t i = 0; i < 3; ++i) {
            const auto &res = l.s().batch_results[i];
            EXPECT_EQ(res.status, TRANSCRIBE_OK);
            std::vector<int32_t> ids;
            for (const auto &t : res.tokens) ids.push_back(t.id);
            EXPECT_EQ(ids, single_ids[i]) << i;
            double worst = 0;
            for (size_t k = 0; k < single_enc[i].size(); ++k) {
                // Utterance i starts at i * 19 * 16 in the batch output. The loop stops at the
                // single run's size, so padding behind a short clip is not compared.
                worst = std::max(worst, double(std::fabs(single_enc[i][k] - l.s().encoder_out[i * Te * W + k])));
            }
            EXPECT_LT(worst, 1e-4) << "utterance " << i << (rnnt ? " rnnt" : " ctc");
        }
    }
}

// Maps language settings to embedding rows: none and "auto" use row 0, listed codes count from 1
// in the recipe's order.
TEST(GigaamZapformer, TheLanguageChoosesTheEmbeddingRow) {
    Loaded l(zap_recipe(GGML_TYPE_F32, {"ru", "en"}));
    ASSERT_TRUE(l.session);
    const std::vector<float> x = clip(l.dims, 90, 12);
    int32_t n_mel = 0;
    const std::vector<float> mel = mel_of(l, x, n_mel);
    const struct {
        const char *language;
        int32_t slot;
    } cases[] = {{nullptr, 0}, {"auto", 0}, {"ru", 1}, {"en", 2}};
    for (const auto &c : cases) {
        const reference::Seq want = zapformer_reference(l.values, l.dims, false, mel, n_mel, c.slot);
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = c.language;
        l.s().clear_result();
        ASSERT_EQ(gg::run(l.session.get(), x.data(), static_cast<int>(x.size()), &p), TRANSCRIBE_OK);
        EXPECT_LT(max_error(l.s().encoder_out, want), 2e-3) << (c.language ? c.language : "none");
    }
    // The rows differ, so the slot is seen in the output.
    const reference::Seq ru = zapformer_reference(l.values, l.dims, false, mel, n_mel, 1);
    const reference::Seq en = zapformer_reference(l.values, l.dims, false, mel, n_mel, 2);
    // max_error takes floats on its left side, hence the narrowed copy.
    const std::vector<float> ruf(ru.v.begin(), ru.v.end());
    EXPECT_GT(max_error(ruf, en), 1e-2);

    // An unknown code stops before the front end.
    SessionPtr fresh = new_session(l.model.get());
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "de";
    EXPECT_EQ(gg::run(fresh.get(), x.data(), static_cast<int>(x.size()), &p), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(static_cast<gg::GigaamSession &>(*fresh).mel.empty());

    // A model without codes ignores the language.
    Loaded plain(zap_recipe(GGML_TYPE_F32, {}));
    ASSERT_TRUE(plain.session);
    EXPECT_EQ(gg::run(plain.session.get(), x.data(), static_cast<int>(x.size()), &p), TRANSCRIBE_OK);
}

// Selects the language through the public parameters; "en" is the second listed code, hence slot 2
// for the reference.
TEST(GigaamZapformer, TheCInterfaceGivesTheReferenceTextForAListedLanguage) {
    Loaded l(zap_recipe(GGML_TYPE_F32, {"ru", "en"}));
    const std::vector<float> x = clip(l.dims, 120, 21);
    const Expected want = expected(l, x, 2);
    ASSERT_FALSE(want.ids.empty());
    CSession s = open_c_session(l.path);
    ASSERT_TRUE(s);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    ASSERT_EQ(transcribe_run(s.get(), x.data(), static_cast<int>(x.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_raw_text(s.get())), want.raw);
}

// Here the language is given once, with the load command, and applies to the transcription that
// follows.
TEST(GigaamZapformer, TheWorkerRepliesWithTheReferenceTextForAListedLanguageAndForAuto) {
    Loaded l(zap_recipe(GGML_TYPE_F32, {"ru", "en"}));
    const std::vector<float> x = clip(l.dims, 90, 33);
    const std::string pcm(reinterpret_cast<const char *>(x.data()), x.size() * sizeof(float));
    for (const auto &[language, slot] : {std::pair{"en", 2}, std::pair{"auto", 0}}) {
        // The reference is recomputed for each setting, because the slot can change the
        // transcript.
        const Expected want = expected(l, x, slot);
        ASSERT_FALSE(want.ids.empty()) << language;
        const std::string input = "{\"cmd\":\"load\",\"model\":\"" + l.path + "\",\"language\":\"" + language +
                                  "\"}\n{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(x.size()) + "}\n" +
                                  pcm + "{\"cmd\":\"quit\"}\n";
        const auto res = run_process(TOLVA_WORKER_PATH, {}, input,
                                     {{"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}}, 300);
        const std::string full = want.raw.size() > 0 && want.raw[0] == ' ' ? want.raw.substr(1) : want.raw;
        EXPECT_EQ(res.out, worker::reply_ok() + "\n" + worker::reply_text(full) + "\n" + worker::reply_ok() + "\n")
            << language;
        EXPECT_EQ(res.exit_status, 0);
    }
}

// With TRANSCRIBE_DUMP_DIR the graph's root is the transposed "enc.out"; the text does not change.
TEST(GigaamZapformer, DumpsTheStagesAndTheTransposedOutputWithoutChangingTheText) {
    Loaded l(zap_recipe(GGML_TYPE_F32, {"ru", "en"}));
    const std::vector<float> x = clip(l.dims, 90, 33);
    int32_t n_mel = 0;
    const std::vector<float> mel = mel_of(l, x, n_mel);
    const reference::Seq enc = zapformer_reference(l.values, l.dims, false, mel, n_mel, 1);
    // Both references use slot 1, the row of "ru" named in the load command below.
    const Expected want = expected(l, x, 1);
    ASSERT_FALSE(want.ids.empty());
    TempDir dumps;
    const std::string pcm(reinterpret_cast<const char *>(x.data()), x.size() * sizeof(float));
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + l.path +
                              "\",\"language\":\"ru\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(x.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    const auto res = run_process(TOLVA_WORKER_PATH, {}, input,
                                 {{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}, {"OMP_THREAD_LIMIT", "1"},
                                  {"OPENBLAS_NUM_THREADS", "1"}},
                                 300);
    // Asserted first and printed with the worker's error output, because the files below exist
    // only if the run got through.
    ASSERT_EQ(res.exit_status, 0) << res.err;
    const std::string full = want.raw.size() > 0 && want.raw[0] == ' ' ? want.raw.substr(1) : want.raw;
    EXPECT_EQ(res.out, worker::reply_ok() + "\n" + worker::reply_text(full) + "\n" + worker::reply_ok() + "\n");
    // The front end and the recipe's three stages each leave a description file.
    for (const char *name : {"enc.subsample.out", "enc.stage.0.out", "enc.stage.1.out", "enc.stage.2.out"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps.file(std::string(name) + ".json"))) << name;
    }
    // "enc.out" holds [Te, d] with the frames innermost.
    const std::string raw = read_bytes(dumps.file("enc.out.f32"));
    // Must hold before the copy, which takes its length from raw and its room from enc.
    ASSERT_EQ(raw.size(), enc.v.size() * sizeof(float));
    std::vector<float> got(enc.v.size());
    std::memcpy(got.data(), raw.data(), raw.size());
    double worst = 0;
    for (int64_t t = 0; t < enc.T; ++t)
        for (int64_t c = 0; c < enc.C; ++c)
            worst = std::max(worst, std::fabs(got[static_cast<size_t>(t + enc.T * c)] - enc.at(c, t, 0)));
    EXPECT_LT(worst, 2e-3);
}

// The multi-rate graph takes a single utterance, so a batch goes through separate runs. Each
// result must hold the tokens of its own single run.
TEST(GigaamZapformer, ABatchRunsOneUtteranceAtATime) {
    Loaded l(zap_recipe(GGML_TYPE_F32, {}));
    ASSERT_TRUE(l.session);
    const std::vector<std::vector<float>> xs = {clip(l.dims, 61, 1), clip(l.dims, 40, 2)};
    std::vector<std::vector<int32_t>> single_ids;
    for (const auto &x : xs) {
        l.s().clear_result();
        ASSERT_EQ(gg::run(l.session.get(), x.data(), static_cast<int>(x.size()), nullptr), TRANSCRIBE_OK);
        std::vector<int32_t> ids;
        for (const auto &t : l.s().tokens) ids.push_back(t.id);
        single_ids.push_back(ids);
    }
    const float *ptrs[2] = {xs[0].data(), xs[1].data()};
    const int counts[2] = {static_cast<int>(xs[0].size()), static_cast<int>(xs[1].size())};
    // One empty transcript is tolerated, but if both were empty the comparison would prove
    // nothing.
    ASSERT_FALSE(single_ids[0].empty() && single_ids[1].empty());
    l.s().batch_results.clear();
    ASSERT_EQ(gg::run_batch(l.session.get(), ptrs, counts, 2, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        std::vector<int32_t> ids;
        for (const auto &t : l.s().batch_results[i].tokens) ids.push_back(t.id);
        EXPECT_EQ(ids, single_ids[i]) << i;
    }
}

// Two reasons for leaving the joint graph: a null entry, which must fail alone, and a clip that
// needs windows.
TEST(GigaamBatch, ANullEntryOrALongUtteranceRunsOneAtATime) {
    ModelRecipe r;
    r.dims.layers = 1;
    Loaded l(r);
    ASSERT_TRUE(l.session);
    const std::vector<float> a = clip(l.dims, 50, 4), longer = clip(l.dims, 2501, 5);
    {
        const float *ptrs[3] = {a.data(), nullptr, a.data()};
        // The null entry has a plausible count, so the refusal comes from the pointer.
        const int counts[3] = {static_cast<int>(a.size()), 100, static_cast<int>(a.size())};
        ASSERT_EQ(gg::run_batch(l.session.get(), ptrs, counts, 3, nullptr), TRANSCRIBE_OK);
        ASSERT_EQ(l.s().batch_results.size(), 3u);
        EXPECT_EQ(l.s().batch_results[0].status, TRANSCRIBE_OK);
        EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_FALSE(l.s().batch_results[1].has_result);
        EXPECT_EQ(l.s().batch_results[2].status, TRANSCRIBE_OK);
        // Entries 0 and 2 are the same clip, so equal texts show that the refused entry between
        // them left nothing behind.
        EXPECT_EQ(l.s().batch_results[0].raw_text, l.s().batch_results[2].raw_text);
    }
    l.s().batch_results.clear();
    {
        // The long clip comes last, because encoder_out keeps the output of the last utterance
        // run.
        const float *ptrs[2] = {a.data(), longer.data()};
        const int counts[2] = {static_cast<int>(a.size()), static_cast<int>(longer.size())};
        ASSERT_EQ(gg::run_batch(l.session.get(), ptrs, counts, 2, nullptr), TRANSCRIBE_OK);
        ASSERT_EQ(l.s().batch_results.size(), 2u);
        // The long one went through the windows: its encoder output is the full stitched clip.
        EXPECT_EQ(l.s().encoder_out.size(), 626u * 16u);
        EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_OK);
    }
}

// Shows that the helper thread starts for a GPU plan only, is joined by the end of the run, does
// not alter the result and can be switched off.
TEST(GigaamRun, TheKeepWarmThreadRunsBesideAnAcceleratorCompute) {
    Loaded l(ModelRecipe{});
    ASSERT_TRUE(l.session);
    const std::vector<float> x = clip(l.dims, 80, 6);
    const auto run_once = [&] {
        l.s().clear_result();
        EXPECT_EQ(gg::run(l.session.get(), x.data(), static_cast<int>(x.size()), nullptr), TRANSCRIBE_OK);
    };
    // The counters belong to the process, not to the session, so the checks compare against a
    // starting value.
    const int64_t before = gg::keep_warm_threads_started();
    run_once(); // on the CPU: no thread
    EXPECT_EQ(gg::keep_warm_threads_started(), before);
    // Copies of the CPU results, since the next run replaces them in the session.
    const std::string on_cpu = l.s().raw_text;
    const std::vector<float> enc_cpu = l.s().encoder_out;
    l.m().plan.primary_kind = transcribe::BACKEND_GPU; // the seam: the CPU computes, the kind decides
    run_once();
    EXPECT_EQ(gg::keep_warm_threads_started(), before + 1);
    // Equal counts after the run mean that no helper thread is still running.
    EXPECT_EQ(gg::keep_warm_threads_joined(), gg::keep_warm_threads_started());
    EXPECT_EQ(l.s().raw_text, on_cpu);
    // Exact equality is possible because the same CPU computes both runs and only the plan's kind
    // differs.
    EXPECT_EQ(l.s().encoder_out, enc_cpu);
    // The environment switch turns it off.
    setenv("TRANSCRIBE_GIGAAM_NO_KEEP_WARM", "1", 1);
    run_once();
    // Removed right after the run, so the checks below depend on the backend kind alone and later
    // tests see a clean environment.
    unsetenv("TRANSCRIBE_GIGAAM_NO_KEEP_WARM");
    // Still one more than at the start: the switched-off run added no thread although the plan
    // says GPU.
    EXPECT_EQ(gg::keep_warm_threads_started(), before + 1);
    for (transcribe::BackendKind kind : {transcribe::BACKEND_ACCEL, transcribe::BACKEND_UNKNOWN, transcribe::BACKEND_CPU}) {
        l.m().plan.primary_kind = kind;
        EXPECT_FALSE(gg::keep_warm_enabled(l.m())) << kind;
    }
}

// The loader's fuzz seeds are tiny fixtures of this family, one per head and two multi-rate ones: each reaches the run (the
// metadata-only one is refused there), and damaged copies give statuses, not crashes.
TEST(GigaamFuzzSeeds, ReachTheRunAndSurviveDamage) {
    TempDir dir;
    expect_family_seeds_reach_the_run("gigaam", dir.file("m.gguf"), 53, 24);
    expect_family_seeds_reach_the_run("gigaam_ctc", dir.file("m.gguf"), 54, 24);
    // Multi-rate models, with and without language conditioning.
    expect_family_seeds_reach_the_run("gigaam_zap", dir.file("m.gguf"), 55, 24);
    expect_family_seeds_reach_the_run("gigaam_zap_lang", dir.file("m.gguf"), 56, 24);
}

} // namespace
} // namespace tolva::test::gigaam
