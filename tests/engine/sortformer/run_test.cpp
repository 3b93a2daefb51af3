// The step graphs against the double-precision reference, the streaming core's windows against a
// host reference of their geometry, and the diarize operations through the engine's C interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/sortformer/embedded.h"
#include "core/debug_dump.h"
#include "arch/sortformer/stream.h"
#include "core/diarize.h"
#include "core/threads.h"
#include "core/backend.h"
#include "gguf.h"
#include "graph_check.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "speech_clips.h"
#include "temp_dir.h"

namespace tolva::test::sortformer {
namespace {

namespace sf = transcribe::sortformer;
namespace ref = tolva::test::reference;

// Owns a scheduler over the backends of a loaded model. The scheduler does not own those backends,
// so a Sched has to be declared after its model: destruction runs in reverse and frees the
// scheduler while the backends still exist.
struct Sched {
    ggml_backend_sched_t sched = nullptr;
    explicit Sched(sf::SortformerModel &m) {
        // A local copy, because the scheduler's constructor wants a pointer to mutable handles.
        // The null argument selects each backend's default buffer type, 8192 is the graph size to
        // reserve for, and the two flags turn parallel copies off and operation offload on.
        std::vector<ggml_backend_t> list = m.plan.backends;
        sched = ggml_backend_sched_new(list.data(), nullptr, int(list.size()), 8192, false, true);
        transcribe::configure_sched_n_threads(sched, 1);
    }
    ~Sched() { ggml_backend_sched_free(sched); }
};

// Bundles what a step needs from the model. The backend name is passed as a pointer into the
// model's own string, so the result must not outlive the model; the tests build it anew inside
// each call.
sf::DiarNet net_of(sf::SortformerModel &m, ggml_backend_sched_t sched) {
    return sf::DiarNet{m.hparams, m.geometry, m.enc, m.diar, m.backend_name.c_str(), sched, 1};
}

// Runs the model's own front end, so engine and reference start from identical features and a
// difference later on cannot come from the mel stage. The result is band-major: all frames of band
// 0, then all of band 1. EXPECT is used because ASSERT needs a function returning void.
std::vector<float> features(sf::SortformerModel &m, const std::vector<float> &audio, int32_t &frames) {
    std::vector<float> mel;
    int32_t n_mels = 0;
    EXPECT_EQ(m.mel->compute(audio.data(), audio.size(), mel, n_mels, frames, 1), TRANSCRIBE_OK);
    return mel;
}

std::vector<double> flat(const ref::Seq &s) { return s.v; }

// Pieces of a tenth of a second, each a tone of its own pitch and loudness over noise, so that
// encoder frames differ and attention has something to choose between.
std::vector<float> varied_audio(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> out(n);
    float freq = 0, amp = 0;
    for (size_t i = 0; i < n; ++i) {
        // At 16 kHz 1600 samples are a tenth of a second. The condition also holds at i = 0, so
        // pitch (100 to 3100 Hz) and loudness (0 to 1) are drawn before the first sample uses
        // them.
        if (i % 1600 == 0) freq = 100.0f + 3000.0f * u(rng), amp = u(rng);
        // The noise lies within 0.025 of zero, so a piece that draws a loudness close to zero
        // still is not digital silence.
        out[i] = amp * std::sin(6.2831853f * freq * float(i) / 16000.0f) + 0.05f * (u(rng) - 0.5f);
    }
    return out;
}

// One storage type for the weight matrices, with the largest relative difference from the
// double-precision reference that it may cause.
struct GraphCase {
    const char *name;
    ggml_type type;
    double tol;
};

// Parameterised tests are registered as Types/SortformerGraphs, so the plain tests further down
// that use the bare name form a suite of their own and need no parameter.
class SortformerGraphs : public ::testing::TestWithParam<GraphCase> {};

// One bounded step over a clip shorter than a chunk: empty cache and FIFO, no contexts, so the
// step's activities are the reference network's over the whole clip.
TEST_P(SortformerGraphs, StepMatchesTheReferenceStageByStage) {
    const GraphCase &c = GetParam();
    ModelRecipe r;
    r.matrix_type = c.type;
    // One second gives 100 mel frames and 13 encoder frames, well inside a chunk of 64, so the
    // stream needs a single step.
    r.dims.chunk_len = 64;
    // Q8_0 stores rows in blocks of 32 values. The default width of 16 could not be quantised, so
    // the widths go up to multiples of 32.
    if (c.type == GGML_TYPE_Q8_0) r.dims.d = 32, r.dims.d_ff = 64, r.dims.tf_d = 32, r.dims.tf_ff = 64;
    LoadedRecipe l(r);
    ASSERT_TRUE(l.model);
    sf::SortformerModel &m = l.m();
    Sched s(m);
    int32_t frames = 0;
    const std::vector<float> mel = features(m, varied_audio(16000, 3), frames);

    sf::DiarStreamScratch scratch;
    std::vector<float> sub;
    int Tc = 0;
    ASSERT_EQ(sf::run_pre_encode(scratch, net_of(m, s.sched), mel, frames, sub, Tc), 0);
    const ref::Seq front = reference_front(l.values, r.dims, mel, frames);
    // The lengths must agree before the values are compared. Here 100 mel frames halve, rounding
    // up, to 50, 25 and 13.
    ASSERT_EQ(Tc, front.T);
    EXPECT_LT(rel_diff(sub, flat(front)), c.tol) << "pre_encode";

    std::vector<float> probs;
    ASSERT_EQ(sf::run_step_graph(scratch, net_of(m, s.sched), sub, Tc, probs), 0);
    // The reference continues from its own front and the engine from its own sub, so the
    // differences of both stages add up in what is compared here.
    const auto want = reference_step(l.values, r.dims, front);
    EXPECT_LT(rel_diff(probs, flat(want.at("probs"))), c.tol) << "probs";
    for (const auto &[name, stage] : {std::pair{"enc.out", "enc.out"}, std::pair{"diar.tf.out", "tf.out"},
                                      std::pair{"diar.logits", "logits"}}) {
        // The graph's context stays in the scratch after the step, which lets the intermediate
        // stages be found by name. They are read before the core below runs again with the same
        // scratch and scheduler.
        const ggml_tensor *t = ggml_get_tensor(scratch.step_ctx, name);
        ASSERT_NE(t, nullptr) << name;
        std::vector<float> got(size_t(ggml_nelements(t)));
        ggml_backend_tensor_get(t, got.data(), 0, got.size() * sizeof(float));
        EXPECT_LT(rel_diff(got, flat(want.at(stage))), c.tol) << name;
    }

    // The whole-buffer core gives the same rows.
    sf::SortformerStreamParams p = sf::resolve_stream_params(m.hparams, 0);
    ASSERT_EQ(sf::run_diar_streaming_core(scratch, m.hparams, m.geometry, m.enc, m.diar, m.backend_name.c_str(),
                                          s.sched, 1, p, mel.data(), 128, frames, nullptr),
              0);
    // The default contexts make no difference in a single step: there is nothing before frame 0
    // and nothing after the end. The same graph then runs on the same input, so the rows are
    // compared for equality and not within a tolerance.
    EXPECT_EQ(scratch.step_count, 1);
    EXPECT_EQ(scratch.state.out_preds, probs);
}

// The tolerance grows as the weights lose precision. The case name becomes part of the test name,
// so it has to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, SortformerGraphs,
                         ::testing::Values(GraphCase{"F32", GGML_TYPE_F32, 5e-4}, GraphCase{"F16", GGML_TYPE_F16, 2e-2},
                                           GraphCase{"Q8_0", GGML_TYPE_Q8_0, 5e-2}),
                         [](const auto &info) { return std::string(info.param.name); });

// The projection, post-LN transformer and head over frames far apart, where attention matters.
TEST(SortformerGraphs, HeadMatchesTheReferenceOnVariedFrames) {
    LoadedRecipe l(ModelRecipe{});
    ASSERT_TRUE(l.model);
    sf::SortformerModel &m = l.m();
    Sched s(m);
    const int d = 16, T = 9;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> frames(size_t(d) * T);
    for (float &v : frames) v = u(rng);
    // No data is allocated in this context: its 16 MiB hold tensor and graph descriptions, and the
    // scheduler provides the memory for the values.
    ggml_init_params ip{16u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, T);
    // Marking the input keeps its memory from being handed to another tensor before the graph has
    // read it.
    ggml_set_input(x);
    ggml_tensor *tf = nullptr;
    ggml_tensor *y = sf::build_diar_head(ctx, m.hparams, m.diar, x, &tf);
    // The transformer output is an intermediate result. Without the output mark the allocator
    // could reuse its memory for a later node, and the read after the run would return other
    // values.
    ggml_set_output(tf);
    ggml_set_output(y);
    ggml_cgraph *gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    // The order is fixed: x has no memory until the graph is allocated, so its values can be set
    // from here on and not earlier.
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, gf));
    ggml_backend_tensor_set(x, frames.data(), 0, frames.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, gf), GGML_STATUS_SUCCESS);
    ref::Seq in = ref::zeros(d, T, 1);
    // Replaces the zeros with the same frames widened to double, so both sides start from exactly
    // the same numbers.
    in.v.assign(frames.begin(), frames.end());
    const auto want = reference_head(l.values, l.recipe.dims, in);
    std::vector<float> got_tf(size_t(ggml_nelements(tf))), got_y(size_t(ggml_nelements(y)));
    ggml_backend_tensor_get(tf, got_tf.data(), 0, got_tf.size() * sizeof(float));
    ggml_backend_tensor_get(y, got_y.data(), 0, got_y.size() * sizeof(float));
    // Far tighter than in the staged test: the weights are F32 and the conformer stack, with its
    // accumulated rounding, is not involved.
    EXPECT_LT(rel_diff(got_tf, flat(want.at("tf.out"))), 1e-5);
    EXPECT_LT(rel_diff(got_y, flat(want.at("probs"))), 1e-5);
    // The scheduler still refers to tensors of this context, so it is reset before the context is
    // freed.
    ggml_backend_sched_reset(s.sched);
    ggml_free(ctx);
}

TEST(SortformerGraphs, PositionTableAndUnusedHead) {
    // T = 1: one row of sin(0), cos(0) pairs.
    std::vector<float> inv, table;
    transcribe::encdec::fill_positional_table(1, 4, inv, table);
    EXPECT_EQ(table, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
    // Other values in "diar.spk_head.*" change no output.
    ModelRecipe a, b;
    b.edit_values = [](const std::string &name, std::vector<float> &v) {
        // rfind with position 0 can match just at the start, which makes this a test for the
        // prefix.
        if (name.rfind("diar.spk_head.", 0) == 0) std::fill(v.begin(), v.end(), 5.0f);
    };
    LoadedRecipe la(a), lb(b);
    ASSERT_TRUE(la.model && lb.model);
    Sched sa(la.m()), sb(lb.m());
    int32_t frames = 0;
    // Both models are fed the features of the first, so the edited weights are the one thing that
    // differs and the outputs can be compared exactly.
    const std::vector<float> mel = features(la.m(), noisy_sine(8000, 4), frames);
    sf::DiarStreamScratch xa, xb;
    const sf::SortformerStreamParams p = sf::resolve_stream_params(la.m().hparams, 0);
    ASSERT_EQ(sf::run_diar_streaming_core(xa, la.m().hparams, la.m().geometry, la.m().enc, la.m().diar, "CPU", sa.sched,
                                          1, p, mel.data(), 128, frames, nullptr), 0);
    ASSERT_EQ(sf::run_diar_streaming_core(xb, lb.m().hparams, lb.m().geometry, lb.m().enc, lb.m().diar, "CPU", sb.sched,
                                          1, p, mel.data(), 128, frames, nullptr), 0);
    EXPECT_EQ(xa.state.out_preds, xb.state.out_preds);
}

// ---- windows ----

int subsampled(int64_t x) {
    for (int i = 0; i < 3; ++i) x = (x - 1) / 2 + 1;
    return int(x);
}

// The number of model steps, and the encoder frames left after the context frames are cut from
// each window.
struct Expected {
    int steps = 0, emitted = 0;
};

// The window geometry of a bounded stream in normal mode, frame counts only.
Expected host_windows(int64_t end, int chunk, int left, int right) {
    // Chunk and contexts count encoder frames, everything else here mel frames, eight to one. For
    // chunk 6, contexts 1 and 1 and end 150 the windows hold 56, 64, 62 and 14 mel frames, which
    // become 7, 8, 8 and 2 encoder frames. Without their contexts they hand out 6, 6, 6 and 1: 19
    // in four steps, as many as 150 frames give in one piece.
    const int64_t l = 8, C = chunk * l, Lc = left * l, Rc = right * l;
    Expected e;
    for (int64_t F = 0; F < end;) {
        // Near the start there is less left context than asked for, and near the end less right
        // context, so both are limited to what exists.
        const int64_t lm = std::min(F, Lc), R = std::min(F + C, end), rm = std::min(end - R, Rc);
        const int Tc = subsampled(R + rm - (F - lm));
        // The left context rounds to the nearest encoder frame and the right one rounds up: a
        // right context of 6 mel frames still costs a whole encoder frame, while at the end of the
        // stream 0 costs none.
        int lc = int((lm + l / 2) / l), rc = int((rm + l - 1) / l);
        // Left is limited first and right gets what remains, so a short window cannot hand out a
        // negative number of frames.
        lc = std::min(lc, Tc), rc = std::min(rc, Tc - lc);
        e.emitted += Tc - lc - rc;
        e.steps += 1;
        // The next window starts at the end of the chunk and not at the end of the right context,
        // whose frames are read a second time as new input.
        F = R;
    }
    return e;
}

TEST(SortformerCore, BoundedWindowsFollowTheirGeometry) {
    LoadedRecipe l(ModelRecipe{});
    ASSERT_TRUE(l.model);
    sf::SortformerModel &m = l.m();
    Sched s(m);
    int32_t frames = 0;
    const std::vector<float> mel = features(m, noisy_sine(24000, 5), frames); // 150 frames
    struct Case {
        const char *name;
        int chunk, left, right;
        int64_t end;
    };
    // The first case takes one step, since 30 * 8 = 240 exceeds 150. The last one ends at 101
    // although the view holds 150 frames, so the stream has to stop at the end it is given and not
    // at the end of the data.
    const Case cases[] = {
        {"one chunk covers the stream", 30, 1, 1, 150},
        {"several chunks, last one short", 6, 1, 1, 150},
        {"wide contexts", 4, 3, 2, 150},
        {"no contexts", 5, 0, 0, 150},
        {"end inside a frame group", 6, 1, 1, 101},
    };
    for (const Case &c : cases) {
        sf::SortformerStreamParams p = sf::resolve_stream_params(m.hparams, 0);
        p.chunk_len = c.chunk, p.left_context = c.left, p.right_context = c.right;
        sf::DiarStreamScratch x;
        // Stepping by hand needs this start, which sets up the state for the encoder width;
        // run_diar_streaming_core needs no such call from the test.
        sf::diar_stream_start(x, m.hparams.enc_d_model);
        const sf::DiarMelView view{mel.data(), 128, 0, frames, false};
        // An end of zero or more declares the length of the stream, which allows the last chunk to
        // be short and its right context to be missing.
        ASSERT_EQ(sf::diar_stream_advance(x, net_of(m, s.sched), p, view, c.end, nullptr), 0) << c.name;
        const Expected e = host_windows(c.end, c.chunk, c.left, c.right);
        EXPECT_EQ(x.step_count, e.steps) << c.name;
        EXPECT_EQ(x.state.emitted_frames, e.emitted) << c.name;
        EXPECT_EQ(x.mel_cursor, c.end) << c.name;
        // Each frame handed out adds one activity for each of the four speakers.
        EXPECT_EQ(int64_t(x.state.out_preds.size()), int64_t(e.emitted) * 4) << c.name;
        // The cache is compressed back to its length once it overflows, and the FIFO never exceeds its.
        EXPECT_LE(x.state.spkcache_frames, p.spkcache_len + p.update_period) << c.name;
        EXPECT_LE(x.state.fifo_frames, std::max(p.fifo_len, 0)) << c.name;
    }
}

TEST(SortformerCore, UnboundedWaitsForChunkAndRightContext) {
    LoadedRecipe l(ModelRecipe{});
    ASSERT_TRUE(l.model);
    sf::SortformerModel &m = l.m();
    Sched s(m);
    int32_t frames = 0;
    const std::vector<float> mel = features(m, noisy_sine(16000, 6), frames);
    sf::SortformerStreamParams p = sf::resolve_stream_params(m.hparams, 0); // chunk 6: 48 + 8 mel frames a step
    sf::DiarStreamScratch x;
    sf::diar_stream_start(x, m.hparams.enc_d_model);
    sf::DiarMelView view{mel.data(), 128, 0, 55, false};
    // Band-major rows are `end - first` long: hand a view over a copy of the first 55 frames.
    std::vector<float> part(size_t(128) * 55);
    // Rows of the full matrix are `frames` apart and rows of the part 55, so every band is copied
    // separately to its new place.
    for (int b = 0; b < 128; ++b) std::copy_n(mel.begin() + b * frames, 55, part.begin() + b * 55);
    view.data = part.data();
    // An end of -1 means that the length is not known yet. A step then waits for the full 48 + 8 =
    // 56 mel frames; with 55 the call succeeds without doing anything.
    ASSERT_EQ(sf::diar_stream_advance(x, net_of(m, s.sched), p, view, -1, nullptr), 0);
    EXPECT_EQ(x.step_count, 0);
    std::vector<float> more(size_t(128) * 56);
    for (int b = 0; b < 128; ++b) std::copy_n(mel.begin() + b * frames, 56, more.begin() + b * 56);
    // Data and end change together, because the end also determines the row length. The scratch is
    // the same one, so the stream goes on from where it stood.
    view.data = more.data(), view.end_frame = 56;
    ASSERT_EQ(sf::diar_stream_advance(x, net_of(m, s.sched), p, view, -1, nullptr), 0);
    EXPECT_EQ(x.step_count, 1);
    // The 8 frames of right context were read but not consumed, so the cursor advances by the
    // chunk alone.
    EXPECT_EQ(x.mel_cursor, 48);
    // One encoder frame of left context is 8 mel frames, so frame 48 - 8 = 40 is the oldest one
    // the next step reads and anything before it may be discarded.
    EXPECT_EQ(sf::diar_stream_keep_from(x, p, 8), 40);
    // A view that no longer holds the left context is refused.
    view.first_frame = 41;
    EXPECT_EQ(sf::diar_stream_advance(x, net_of(m, s.sched), p, view, 200, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(x.step_count, 1);
}

TEST(SortformerCore, SynchronisedModeAndDrops) {
    LoadedRecipe l(ModelRecipe{});
    ASSERT_TRUE(l.model);
    sf::SortformerModel &m = l.m();
    Sched s(m);
    int32_t frames = 0;
    const std::vector<float> mel = features(m, noisy_sine(16000, 7), frames);
    sf::SortformerStreamParams p = sf::resolve_stream_params(m.hparams, 0);
    // Setting a first-window length switches to the synchronised mode, in which the window carries
    // no left or right context.
    p.sync_first_frames = 20;
    sf::DiarStreamScratch x;
    // Default contexts (1, 1) are refused at once.
    EXPECT_EQ(sf::run_diar_streaming_core(x, m.hparams, m.geometry, m.enc, m.diar, "CPU", s.sched, 1, p, mel.data(), 128,
                                          frames, nullptr),
              TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(x.step_count, 0);
    p.left_context = p.right_context = 0;
    // The lookback counts mel frames and the drop encoder frames: 16 re-read mel frames correspond
    // to the 2 encoder frames thrown away.
    p.sync_lookback_frames = 16;
    p.sync_drop_frames = 2;
    ASSERT_EQ(sf::run_diar_streaming_core(x, m.hparams, m.geometry, m.enc, m.diar, "CPU", s.sched, 1, p, mel.data(), 128,
                                          frames, nullptr),
              0);
    // First window [0, 20): 3 frames; then chunks of 48 with 16 frames re-read, 2 encoder frames dropped.
    int emitted = subsampled(20);
    int steps = 1;
    // With 100 mel frames the windows after the first are 64 and 48 long. They give 8 and 6
    // encoder frames, less the dropped 2 each, so 3 + 6 + 4 = 13 are handed out in three steps.
    for (int64_t F = 20; F < frames; F = std::min<int64_t>(F + 48, frames), ++steps) {
        const int64_t R = std::min<int64_t>(F + 48, frames);
        // The limit at zero matters for a window with fewer encoder frames than the drop, which
        // must not reduce the total.
        emitted += std::max(subsampled(R - (F - 16)) - 2, 0);
    }
    EXPECT_EQ(x.step_count, steps);
    EXPECT_EQ(x.state.emitted_frames, emitted);
    // A drop that takes the whole window skips the model and still advances.
    p.sync_drop_frames = 100;
    // The same scratch is used again: the core starts a new stream on each call, so the 13 frames
    // of the run before are not counted in.
    ASSERT_EQ(sf::run_diar_streaming_core(x, m.hparams, m.geometry, m.enc, m.diar, "CPU", s.sched, 1, p, mel.data(), 128,
                                          frames, nullptr),
              0);
    // The drop does not apply to the first window, which therefore still hands out its 3 frames;
    // the later ones contribute nothing.
    EXPECT_EQ(x.state.emitted_frames, subsampled(20));
    EXPECT_EQ(x.mel_cursor, frames);
}

// Lets the first poll pass and asks for an abort from the second one on. The counter belongs to
// the caller and must outlive the run that polls it.
bool abort_on_second_poll(void *user) { return ++*static_cast<int *>(user) >= 2; }

TEST(SortformerCore, FailingStepLeavesTheStateOfThePreviousStep) {
    LoadedRecipe l(ModelRecipe{});
    ASSERT_TRUE(l.model);
    sf::SortformerModel &m = l.m();
    Sched s(m);
    int32_t frames = 0;
    const std::vector<float> mel = features(m, noisy_sine(16000, 8), frames);
    sf::SortformerStreamParams p = sf::resolve_stream_params(m.hparams, 0);
    transcribe::SessionCore core;
    int polls = 0;
    core.abort_callback = abort_on_second_poll;
    core.abort_user_data = &polls;
    sf::DiarStreamScratch x;
    EXPECT_EQ(sf::run_diar_streaming_core(x, m.hparams, m.geometry, m.enc, m.diar, "CPU", s.sched, 1, p, mel.data(), 128,
                                          frames, &core),
              TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(core.aborted);
    // The first step is complete and its results are kept; the second left no trace in the count
    // or the cursor. That is what makes it possible to go on from here.
    EXPECT_EQ(x.step_count, 1);
    EXPECT_EQ(x.mel_cursor, 48);
    const Expected one = host_windows(48, 6, 1, 0); // the first step saw its right context
    EXPECT_GE(x.state.emitted_frames, one.emitted);
    // Retrying without the callback finishes as a clean run does.
    const std::vector<float> kept = x.state.out_preds;
    core.abort_callback = nullptr;
    const sf::DiarMelView view{mel.data(), 128, 0, frames, false};
    // Advances the existing stream from frame 48. Calling run_diar_streaming_core instead would
    // start over and prove nothing about the state left by the abort.
    ASSERT_EQ(sf::diar_stream_advance(x, net_of(m, s.sched), p, view, frames, &core), 0);
    sf::DiarStreamScratch clean;
    ASSERT_EQ(sf::run_diar_streaming_core(clean, m.hparams, m.geometry, m.enc, m.diar, "CPU", s.sched, 1, p, mel.data(),
                                          128, frames, nullptr),
              0);
    EXPECT_EQ(x.state.out_preds, clean.state.out_preds);
    // The rows handed out before the abort must be the beginning of the final result, so a caller
    // may use them at once.
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), clean.state.out_preds.begin()));
}

// ---- through the C interface ----

struct ModelFree {
    void operator()(transcribe_model *m) const { transcribe_model_free(m); }
};
struct DiarFree {
    void operator()(transcribe_diarize_session *s) const { transcribe_diarize_session_free(s); }
};
using CModel = std::unique_ptr<transcribe_model, ModelFree>;
using CDiar = std::unique_ptr<transcribe_diarize_session, DiarFree>;

// Writes a model file and loads it through the C interface. Members are destroyed in reverse
// order, so the model is freed before the directory holding its file is removed.
struct CFixture {
    TempDir dir;
    std::map<std::string, TensorValues> values;
    CModel model;
    explicit CFixture(const ModelRecipe &r = ModelRecipe{}) {
        const std::string path = dir.file("m.gguf");
        EXPECT_TRUE(write_model(path, r, &values));
        transcribe_model *m = nullptr;
        // A constructor cannot use ASSERT, so a failed load leaves the model null and each test
        // asserts on it before going further.
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &m), 0);
        model.reset(m);
    }
    // The session refers to the fixture's model, so it has to be destroyed before the fixture; the
    // tests declare it afterwards for that reason.
    CDiar session() const {
        transcribe_diarize_session_params sp;
        // Fills in the defaults first, so a single field can be changed without listing the rest.
        transcribe_diarize_session_params_init(&sp);
        sp.n_threads = 1;
        transcribe_diarize_session *s = nullptr;
        EXPECT_EQ(transcribe_diarize_session_init(model.get(), &sp, &s), 0);
        return CDiar(s);
    }
};

std::vector<transcribe::SpeakerSegmentEntry> segments_of(transcribe_diarize_session *s) {
    std::vector<transcribe::SpeakerSegmentEntry> out;
    for (int i = 0; i < transcribe_diarize_n_segments(s); ++i) {
        transcribe_speaker_segment seg;
        // The caller states the size of its record before each call; the other fields are filled
        // in by the library.
        seg.struct_size = sizeof seg;
        EXPECT_EQ(transcribe_diarize_get_segment(s, i, &seg), 0);
        out.push_back({seg.t0_ms, seg.t1_ms, seg.speaker, seg.confidence});
    }
    return out;
}

TEST(SortformerDiarize, WholeRunSegmentsAreTheReferenceSegments) {
    ModelRecipe r;
    r.dims.chunk_len = 64; // one step: the reference network over the whole clip
    CFixture f(r);
    ASSERT_TRUE(f.model);
    CDiar s = f.session();
    transcribe_diarize_info info;
    info.struct_size = sizeof info;
    ASSERT_EQ(transcribe_diarize_get_info(f.model.get(), &info), 0);
    EXPECT_EQ(info.max_speakers, 4);
    EXPECT_EQ(info.streaming, 1);
    const std::vector<float> audio = noisy_sine(24000, 11);
    ASSERT_EQ(transcribe_diarize_run(s.get(), audio.data(), int(audio.size()), nullptr), 0);

    // The C handle points to the engine's own model object. The cast gives access to its front
    // end, so the reference gets the same features as the run.
    const auto &m = static_cast<const sf::SortformerModel &>(*f.model);
    int32_t frames = 0;
    std::vector<float> mel;
    int32_t n_mels = 0;
    ASSERT_EQ(m.mel->compute(audio.data(), audio.size(), mel, n_mels, frames, 1), 0);
    const ref::Seq want = reference_step(f.values, r.dims, reference_front(f.values, r.dims, mel, frames)).at("probs");
    std::vector<float> probs(want.v.begin(), want.v.end());
    double margin = 1.0;
    // Finds how close any activity comes to 0.5. An activity just beside it could fall on
    // different sides in float and in double, which would move a segment boundary without the
    // network being wrong.
    for (double v : want.v) margin = std::min(margin, std::fabs(v - 0.5));
    ASSERT_GT(margin, 1e-3) << "the fixture should keep every activity clear of the threshold";
    std::vector<transcribe::SpeakerSegmentEntry> expected;
    // One encoder frame lasts 8 hops of 160 samples at 16 kHz, which is 80 ms.
    transcribe::probs_to_segments(probs.data(), int(want.T), 4, 80.0, expected);
    const auto got = segments_of(s.get());
    ASSERT_EQ(got.size(), expected.size());
    // Two empty lists would also agree, so the comparison needs at least one segment to mean
    // something.
    ASSERT_FALSE(got.empty());
    // Times and speaker come from thresholded frames and must match exactly. The confidence is not
    // compared, as it follows the activities themselves and carries their rounding.
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].t0_ms, expected[i].t0_ms);
        EXPECT_EQ(got[i].t1_ms, expected[i].t1_ms);
        EXPECT_EQ(got[i].speaker, expected[i].speaker);
    }
}

// Counts the frames a whole run and a stream hand out, through the family's operations.
// A clip of at most one hop is too short for the front end: the run refuses it, and a stream of it
// hands out nothing.
int run_frames(transcribe_diarize_session *s, const std::vector<float> &audio) {
    transcribe::DiarizeProbs out;
    const bool too_short = audio.size() <= 160;
    EXPECT_EQ(sf::k_diarize_ops.run(s, audio.data(), int(audio.size()), nullptr, out),
              too_short ? TRANSCRIBE_ERR_INVALID_ARG : TRANSCRIBE_OK);
    return too_short ? 0 : out.n_frames;
}

TEST(SortformerDiarize, FeedsOfRandomSizesHandOutAsManyFramesAsTheWholeRun) {
    CFixture f;
    ASSERT_TRUE(f.model);
    CDiar s = f.session();
    std::mt19937 rng(3);
    // 100 and 160 samples lie within one hop, 24000 is a whole number of hops, and 5000 and 41234
    // end inside one.
    for (size_t n : {size_t(100), size_t(160), size_t(5000), size_t(24000), size_t(41234)}) {
        const std::vector<float> audio = noisy_sine(n, uint32_t(n));
        const int whole = run_frames(s.get(), audio);
        ASSERT_EQ(sf::k_diarize_ops.stream_begin(s.get(), nullptr), 0);
        int streamed = 0;
        for (size_t at = 0; at < n;) {
            // The piece may be 0 samples long, so empty feeds occur in the middle of a stream too;
            // the position then stays put and the next draw goes on.
            const size_t piece = std::min(n - at, size_t(rng() % 3000));
            transcribe::DiarizeProbs out;
            ASSERT_EQ(sf::k_diarize_ops.stream_feed(s.get(), audio.data() + at, int(piece), out), 0);
            EXPECT_EQ(out.probs.size(), size_t(out.n_frames) * 4);
            streamed += out.n_frames;
            at += piece;
        }
        transcribe::DiarizeProbs zero;
        // A null pointer is accepted together with a count of 0. Nothing new has arrived, so
        // nothing may be handed out.
        ASSERT_EQ(sf::k_diarize_ops.stream_feed(s.get(), nullptr, 0, zero), 0);
        EXPECT_EQ(zero.n_frames, 0) << n;
        transcribe::DiarizeProbs last;
        // Frames that were waiting for a full chunk or its right context come out here, so the
        // total is complete only with this call.
        ASSERT_EQ(sf::k_diarize_ops.stream_flush(s.get(), last), 0);
        streamed += last.n_frames;
        const int64_t u = (int64_t(n) + 159) / 160;
        EXPECT_EQ(streamed, whole) << n;
        // An upper bound derived from the length alone: 5000 samples give 32 mel frames and at
        // most 4 encoder frames, 41234 give 258 and at most 33. Fewer than two mel frames give
        // none.
        EXPECT_LE(streamed, u < 2 ? 0 : (u + 7) / 8) << n;
        EXPECT_DOUBLE_EQ(last.frame_ms, 80.0);
    }
}

TEST(SortformerDiarize, ExtensionRecordsAndStreamRules) {
    CFixture f;
    ASSERT_TRUE(f.model);
    CDiar s = f.session();
    const std::vector<float> audio = noisy_sine(16000, 2);
    transcribe_sortformer_diarize_ext ext;
    transcribe_sortformer_diarize_ext_init(&ext);
    // Literal numbers pin the size and kind that callers compile into their programs; a change of
    // the record's layout fails here.
    EXPECT_EQ(ext.struct_size, 24u);
    EXPECT_EQ(ext.kind, 0x52444653u);
    // A null record must be tolerated; the call has nothing to report, so returning is the whole
    // check.
    transcribe_sortformer_diarize_ext_init(nullptr);
    transcribe_diarize_params dp;
    transcribe_diarize_params_init(&dp);
    // Holds the address of the record, so the edits made in the loop below reach the calls without
    // setting this again.
    dp.ext = &ext;
    struct Case {
        const char *name;
        std::function<void(transcribe_sortformer_diarize_ext &)> edit;
        int status;
    };
    const Case cases[] = {
        {"model defaults", [](auto &) {}, 0},
        {"low latency", [](auto &e) { e.preset = 3; }, 0},
        {"preset 4", [](auto &e) { e.preset = 4; }, TRANSCRIBE_ERR_INVALID_ARG},
        {"negative preset", [](auto &e) { e.preset = -1; }, TRANSCRIBE_ERR_INVALID_ARG},
        {"short record", [](auto &e) { e.struct_size = 20; }, TRANSCRIBE_ERR_STRUCT_SIZE},
        {"other kind", [](auto &e) { e.kind = TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D'); }, TRANSCRIBE_ERR_INVALID_ARG},
    };
    for (const Case &c : cases) {
        // Every case starts from a fresh record, otherwise a bad size or kind would carry over
        // into the next one.
        transcribe_sortformer_diarize_ext_init(&ext);
        c.edit(ext);
        EXPECT_EQ(transcribe_diarize_run(s.get(), audio.data(), int(audio.size()), &dp), c.status) << c.name;
        // Starting a stream applies the same rules as a run. The stream opened by one accepted
        // case is still open when the next case runs, so neither a run nor a new begin is refused
        // because of it.
        EXPECT_EQ(transcribe_diarize_stream_begin(s.get(), &dp), c.status) << c.name;
    }
    // After a reset a feed is refused until the next begin.
    ASSERT_EQ(transcribe_diarize_stream_begin(s.get(), nullptr), 0);
    ASSERT_EQ(transcribe_diarize_stream_feed(s.get(), audio.data(), 4000), 0);
    transcribe_diarize_stream_reset(s.get());
    EXPECT_EQ(transcribe_diarize_stream_feed(s.get(), audio.data(), 4000), TRANSCRIBE_ERR_INVALID_ARG);
    ASSERT_EQ(transcribe_diarize_stream_begin(s.get(), nullptr), 0);
    ASSERT_EQ(transcribe_diarize_stream_feed(s.get(), audio.data(), int(audio.size())), 0);
    EXPECT_EQ(transcribe_diarize_stream_flush(s.get()), 0);

    // A negative chunk from the environment refuses the next start.
    setenv("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "-5", 1);
    EXPECT_EQ(transcribe_diarize_stream_begin(s.get(), nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_diarize_run(s.get(), audio.data(), int(audio.size()), nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    // The environment belongs to the whole process; left in place, the value would make later
    // tests fail.
    unsetenv("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN");
}

TEST(SortformerDiarize, EmbeddedCoreEqualsTheStandaloneRun) {
    ModelRecipe host;
    host.prefix = "diarizer.";
    TempDir dir;
    const std::string path = dir.file("host.gguf");
    ASSERT_TRUE(write_model(path, host, nullptr));
    ggml_context *tensors = nullptr;
    gguf_init_params gp{false, &tensors}; // with data: the tensors live in host memory
    gguf_context *gguf = gguf_init_from_file(path.c_str(), gp);
    ASSERT_NE(gguf, nullptr);
    sf::SortformerEmbedded rec;
    ASSERT_EQ(sf::init_embedded_diarizer(gguf, tensors, "diarizer.", rec), 0);
    ggml_backend_t cpu = transcribe::new_cpu_backend();
    // This buffer wraps memory that belongs to the tensor context. Freeing it later does not free
    // the tensors, and the context has to outlive it.
    ggml_backend_buffer_t data = ggml_backend_cpu_buffer_from_ptr(ggml_get_mem_buffer(tensors), ggml_get_mem_size(tensors));
    ggml_context *bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buf = nullptr;
    // Tensors of a data context need a buffer for the scheduler; the CPU buffer over the context memory.
    for (ggml_tensor *t = ggml_get_first_tensor(tensors); t != nullptr; t = ggml_get_next_tensor(tensors, t)) t->buffer = data;
    // Folds the batch norms into tensors of their own, whose context and buffer are handed back
    // for the caller to free. It reads the stored weights, so it has to follow the loop that
    // attaches their buffer.
    ASSERT_EQ(sf::fuse_embedded_diar_bn(rec, cpu, bn_ctx, bn_buf), 0);

    CFixture f; // the same seeds, no prefix
    ASSERT_TRUE(f.model);
    auto &m = static_cast<sf::SortformerModel &>(*f.model);
    const std::vector<float> audio = noisy_sine(20000, 9);
    int32_t frames = 0;
    const std::vector<float> mel = features(m, audio, frames);
    std::vector<ggml_backend_t> list = {cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(list.data(), nullptr, 1, 8192, false, true);
    sf::DiarStreamScratch x;
    const sf::SortformerStreamParams p = sf::resolve_stream_params(rec.hparams, 0);
    ASSERT_EQ(sf::run_diar_streaming_core(x, rec.hparams, rec.geometry, rec.enc, rec.diar, "CPU", sched, 1, p, mel.data(),
                                          128, frames, nullptr),
              0);
    CDiar s = f.session();
    transcribe::DiarizeProbs out;
    ASSERT_EQ(sf::k_diarize_ops.run(s.get(), audio.data(), int(audio.size()), nullptr, out), 0);
    // 20000 samples are 125 mel frames, so at most (125 + 7) / 8 = 16 encoder frames are handed
    // out; any the core holds beyond that limit are cut off by the run.
    ASSERT_EQ(out.n_frames, std::min(x.state.emitted_frames, (frames + 7) / 8));
    EXPECT_TRUE(std::equal(out.probs.begin(), out.probs.end(), x.state.out_preds.begin()));
    // Users go before what they use: the scheduler before the backend, the buffers before the
    // backend, and the tensor context at the end, as the data buffer lies over its memory.
    ggml_backend_sched_free(sched);
    ggml_free(bn_ctx);
    ggml_backend_buffer_free(bn_buf);
    ggml_backend_buffer_free(data);
    ggml_backend_free(cpu);
    gguf_free(gguf);
    ggml_free(tensors);
}

TEST(SortformerDiarize, LibriVoxClipDiarizesEndToEnd) {
    const auto clips = librivox_clips();
    ASSERT_FALSE(clips.empty());
    std::vector<float> audio = read_wav(clips.front());
    // Three seconds at 16 kHz are enough for several steps and keep the test short.
    if (audio.size() > 48000) audio.resize(48000);
    CFixture f;
    ASSERT_TRUE(f.model);
    CDiar s = f.session();
    ASSERT_EQ(transcribe_diarize_run(s.get(), audio.data(), int(audio.size()), nullptr), 0);
    transcribe_diarize_result res;
    res.struct_size = sizeof res;
    ASSERT_EQ(transcribe_diarize_get_result(s.get(), &res), 0);
    // 16 samples make a millisecond, so a clip cut to 48000 samples lasts 3000 ms.
    EXPECT_EQ(res.duration_ms, int64_t(audio.size()) / 16);
    // The fixture's weights are not trained, so who speaks when cannot be checked. What must hold
    // for any weights is that speakers are numbered from 1 to 4 and that no segment is empty.
    for (const auto &seg : segments_of(s.get())) {
        EXPECT_GE(seg.speaker, 1);
        EXPECT_LE(seg.speaker, 4);
        EXPECT_LT(seg.t0_ms, seg.t1_ms);
    }
}

// With tensor dumps on, a whole run writes its probabilities, the compressions their four records,
// and the whole-utterance pass its stages once its switch is set, even to an empty text. Dumps are
// switched on once per process: the test needs a process of its own (ctest runs each test alone).
TEST(SortformerDiarize, DumpsOfTheRunTheCompressionAndTheWholeUtterancePass) {
    TempDir dumps;
    // The variables must be set before init, which is where the dump directory is picked up.
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    setenv("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", "", 1);
    setenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP", "1", 1);
    transcribe::debug::init();
    const bool on = transcribe::debug::enabled();
    if (on) {
        CFixture f; // cache 20, FIFO 4, chunks of 6: three seconds overflow the cache
        ASSERT_TRUE(f.model);
        CDiar s = f.session();
        const std::vector<float> audio = varied_audio(48000, 12);
        EXPECT_EQ(transcribe_diarize_run(s.get(), audio.data(), int(audio.size()), nullptr), 0);
    }
    // Cleared before the skip below, which leaves the function, so the variables are removed on
    // that path as well.
    unsetenv("TRANSCRIBE_DUMP_DIR");
    unsetenv("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP");
    unsetenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP");
    if (!on) GTEST_SKIP() << "dumps were switched off earlier in this process";
    for (const char *name : {"diar.probs", "enc.mel.in", "enc.fastconformer.out", "enc.encoder_proj.out",
                             "enc.transformer.out", "diar.preds_offline", "compress.000.input_preds",
                             "compress.000.frame_idx", "compress.000.is_disabled", "compress.000.spkcache_preds"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps.file(std::string(name) + ".f32"))) << name;
    }
    // 300 mel frames give 38 frames of four speakers.
    EXPECT_EQ(std::filesystem::file_size(dumps.file("diar.probs.f32")), 38u * 4 * sizeof(float));
    // One index for each place in the compressed cache of 20 frames, stored as floats: 80 bytes.
    EXPECT_EQ(std::filesystem::file_size(dumps.file("compress.000.frame_idx.f32")), 20u * sizeof(float));
}

// The model loader's fuzz seed is a small fixture (CPU, the first byte): it loads and diarizes, and
// copies with one byte of the key table damaged give statuses, not crashes.
TEST(SortformerDiarize, LoaderFuzzSeedReachesTheDiarizer) {
    const std::string seed_path = std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/sortformer_gguf";
    TempDir dir;
    // Setting this variable rewrites the seed in the source tree, which is needed when the file
    // format or the fixture changes. An ordinary run just reads the stored file.
    if (std::getenv("TOLVA_SORTFORMER_WRITE_SEEDS") != nullptr) {
        ModelRecipe r;
        // One block per stack and 64 mel bands instead of 128 keep the seed small, so that a
        // fuzzer can get through many variants of it.
        r.dims.layers = 1, r.dims.tf_layers = 1, r.dims.mels = 64;
        ASSERT_TRUE(write_model(dir.file("seed.gguf"), r, nullptr));
        ASSERT_TRUE(write_bytes(seed_path, std::string(1, '\x01') + read_bytes(dir.file("seed.gguf"))));
    }
    // The damaged copies make the loader log errors that are expected here; capturing them keeps
    // the test's output readable.
    LogCapture quiet;
    expect_diarizer_seed_reaches_the_run(seed_path, dir.file("m.gguf"));
}

} // namespace
} // namespace tolva::test::sortformer
