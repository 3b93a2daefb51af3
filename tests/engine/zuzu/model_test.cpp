// zuzu: malformed files, the front end and its transform, the network against a double-precision
// reference, the step's cache of graphs, masks and warm-up, the VAD and turn tables with their
// invariants, and a real clip end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arch/zuzu/model.h"
#include "core/model.h"
#include "family_model.h"
#include "gguf_fixture.h"
#include "loader_seed.h"
#include "loader_table.h"
#include "log_capture.h"
#include "reference.h"
#include "child_process.h"
#include "speech_clips.h"
#include "temp_dir.h"
#include "transcribe.h"
#include "zuzu_fixture.h"

namespace {

namespace sava = transcribe::sava;
namespace zz = tolva::test::zuzu;
using tolva::test::LoadCase;
using tolva::test::LogCapture;
using tolva::test::ModelPtr;
using tolva::test::TempDir;
using zz::ModelRecipe;

// Writes small synthetic zuzu models to a temporary directory, loads them, and drives the network
// at three levels: the bare step over streams, the VAD and turn tables over sessions, and the
// public loading calls. Outputs are held against a reference built from the same weights, or
// against another run of the same audio that was chunked, batched or reset differently. A stream
// carries its state, frame position and cached graph from call to call, so many tests check those
// fields next to the probabilities. Sessions hold a plain pointer to their model, which is why the
// model is declared first and destroyed last.
struct VadFree {
    void operator()(transcribe_vad_session *s) const { delete s; }
};
struct TurnFree {
    void operator()(transcribe_turn_session *s) const { delete s; }
};
// For models from transcribe_model_load_file, which are given back through the public free call.
// Models loaded through the family fixture use ModelPtr instead.
struct ModelFree {
    void operator()(transcribe_model *m) const { transcribe_model_free(m); }
};
using VadPtr = std::unique_ptr<transcribe_vad_session, VadFree>;
using TurnPtr = std::unique_ptr<transcribe_turn_session, TurnFree>;
using LoadedModel = std::unique_ptr<transcribe_model, ModelFree>;

// The sigmoid of -30, about 9.4e-14, which the VAD output carries for the first two frames after a
// reset. Tests compare it with exact equality, so it has to be computed in float just as written
// here.
const float kWarmUp = 1.0f / (1.0f + std::exp(30.0f));

class Zuzu : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each test gets its own directory. Within one
    // test, a second write under the same name replaces the first file.
    TempDir dir;

    // A non-null values receives the weights that went into the file; tests hand them to
    // zz::Reference so that both sides compute from the same numbers. A failed write is recorded
    // with EXPECT, since ASSERT cannot be used in a function that returns a string.
    std::string write(const ModelRecipe &r, zz::Weights *values = nullptr, const char *name = "m.gguf") {
        const std::string path = (dir.path() / name).string();
        EXPECT_TRUE(zz::write_model(path, r, values));
        return path;
    }

    // Returns the loader's status instead of checking it, so the same helper serves the tests that
    // expect a refusal and those that expect 0.
    int load(const ModelRecipe &r, ModelPtr &out, zz::Weights *values = nullptr, const char *name = "m.gguf") {
        return tolva::test::load_family_model(sava::arch, write(r, values, name), out, false);
    }

    // Sessions on one thread, attached as the engine attaches them.
    static VadPtr vad_of(transcribe_model *m) {
        // new_session leaves the session unattached: the model and thread count are set here,
        // before the first score or step. No stream state exists yet at this point; the state
        // buffer appears with the first call on the session.
        VadPtr s(sava::arch.vad_ops->new_session());
        s->model = m;
        s->n_threads = 1;
        return s;
    }
    static TurnPtr turn_of(transcribe_model *m) {
        TurnPtr s(sava::arch.turn_ops->new_session());
        s->model = m;
        s->n_threads = 1;
        return s;
    }
    // The downcast holds because these sessions were created by sava's own tables, which makes the
    // derived type known.
    static sava::Stream &stream_of(transcribe_turn_session *s) { return static_cast<sava::TurnSession *>(s)->stream; }
    static sava::Stream &stream_of(transcribe_vad_session *s) { return static_cast<sava::VadSession *>(s)->stream; }
};

// One step frame is 640 samples, 40 ms at 16 kHz, so audio(20, 7) yields 12,800 samples. The seed
// tells the signals of different tests apart.
std::vector<float> audio(size_t frames, uint32_t seed) { return tolva::test::noisy_sine(frames * 640, seed); }

// ---- malformed files ----

auto set_key(const std::string &key, tolva::test::KvValue v) {
    // Wraps the generic key setter in a callable that takes a ModelRecipe. The setter is held by
    // value because the case list runs it long after the arguments of this call are gone.
    return [f = tolva::test::set_key(key, v)](ModelRecipe &r) { f(r); };
}
auto drop_tensor(const std::string &name) {
    return [name](ModelRecipe &r) { r.removed_tensors.push_back(name); };
}
std::string invalid(const char *phrase) { return std::string("zuzu: invalid hparams: ") + phrase; }

// Each case makes one change to a recipe that otherwise loads, so the expected line can be traced
// to that change. Entries that end in true give just a key or tensor name instead of the whole
// line.
TEST_F(Zuzu, MalformedFilesAreRefusedWithTheirLine) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Two cases share this line. The default front end has n_fft 400 and a hop of 160, so a step
    // of 640 samples is 4 hops and the context is 400 - 160 = 240. A frame of 650 leaves 10
    // samples over, and a context of 200 does not match 240.
    const std::string widths = invalid("frame_samples must be a multiple of hop_length; context_samples = n_fft - hop_length");
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"rate 8000", set_key("stt.frontend.sample_rate", uint32_t{8000}), invalid("stt.frontend.sample_rate must be 16000")},
        {"n_fft 0", set_key("stt.frontend.n_fft", uint32_t{0}), invalid("front end sizes")},
        {"1025 mels", set_key("stt.frontend.num_mels", uint32_t{1025}), invalid("front end sizes")},
        {"frame 650", set_key("stt.zuzu.frame_samples", uint32_t{650}), widths},
        {"context not n_fft - hop", set_key("stt.zuzu.context_samples", uint32_t{200}), widths},
        {"mel floor 0", set_key("stt.zuzu.mel_floor", 0.0f), invalid("floors and rms_eps must be positive")},
        {"rms eps NaN", set_key("stt.zuzu.rms_eps", nan), invalid("floors and rms_eps must be positive")},
        {"hidden 0", set_key("stt.zuzu.hidden_size", uint32_t{0}), invalid("hidden_size / ffn_size")},
        {"hidden beyond int32", set_key("stt.zuzu.hidden_size", uint32_t{0x80000000u}), invalid("hidden_size / ffn_size")},
        {"mixer context 3", set_key("stt.zuzu.mixer_context_frames", uint32_t{3}), invalid("mixer_context_frames must be 2")},
        {"conv kernel 1", set_key("stt.zuzu.mamba.conv_kernel", uint32_t{1}), invalid("mamba sizes")},
        {"inner width too wide",
         [](ModelRecipe &r) {
             // Both factors pass their own range checks, and it is their product that is refused:
             // 2048 * 64 = 131,072. Setting just one of them would not reach the check on the
             // inner width.
             r.overrides["stt.zuzu.hidden_size"] = uint32_t{2048};
             r.overrides["stt.zuzu.mamba.expand"] = uint32_t{64};
         },
         invalid("mamba inner / conv widths")},
        {"conv width too wide", set_key("stt.zuzu.mamba.state_size", uint32_t{65536}), invalid("mamba inner / conv widths")},
        {"head dim not dividing", set_key("stt.zuzu.mamba.head_dim", uint32_t{5}),
         invalid("expand * hidden must divide by mamba head_dim")},
        {"groups not dividing heads", set_key("stt.zuzu.mamba.num_groups", uint32_t{3}),
         invalid("mamba heads must divide by num_groups")},
        {"head_dim 63", set_key("stt.zuzu.turn_branch.attention.head_dim", uint32_t{63}), invalid("attention sizes")},
        {"kv heads not dividing", set_key("stt.zuzu.attention.num_kv_heads", uint32_t{3}), invalid("attention sizes")},
        {"window 0", set_key("stt.zuzu.vad_branch.attention.sliding_window", uint32_t{0}), invalid("attention sizes")},
        {"xsa alpha infinite",
         set_key("stt.zuzu.vad_branch.attention.xsa_alpha", std::numeric_limits<float>::infinity()),
         invalid("attention sizes")},
        {"rope theta 10000.5 in one set", set_key("stt.zuzu.vad_branch.attention.rope_theta", 10000.5f),
         invalid("every attention layer must share head_dim and rope_theta")},
        {"embed 0", set_key("stt.zuzu.vad_embed_size", uint32_t{0}), invalid("branch sizes")},
        {"look-ahead 65", set_key("stt.zuzu.lookahead_frames", uint32_t{65}), invalid("lookahead_frames")},
        {"threshold 1.5", set_key("stt.zuzu.threshold", 1.5), invalid("stt.zuzu.threshold must be 0 to 1")},
        {"threshold NaN", set_key("stt.zuzu.threshold", std::nan("")), invalid("stt.zuzu.threshold must be 0 to 1")},
        {"threshold as float32", set_key("stt.zuzu.threshold", 0.5f),
         "zuzu: KV \"stt.zuzu.threshold\" missing or not float64"},
        {"conv layer", set_key("stt.zuzu.layers", std::vector<std::string>{"mamba", "conv", "mamba"}),
         "zuzu: unknown trunk layer kind \"conv\""},
        {"65 layers", set_key("stt.zuzu.layers", std::vector<std::string>(65, "mamba")),
         "zuzu: KV \"stt.zuzu.layers\" missing or invalid"},
        {"no layers", set_key("stt.zuzu.layers", std::vector<std::string>{}),
         "zuzu: KV \"stt.zuzu.layers\" missing or invalid"},
        {"horizons without 0", set_key("stt.zuzu.turn_horizons", std::vector<int32_t>{5, 10}),
         "zuzu: KV \"stt.zuzu.turn_horizons\" missing or invalid"},
        {"xsa missing", [](ModelRecipe &r) { r.removed.push_back("stt.zuzu.attention.xsa"); },
         "zuzu: KV \"stt.zuzu.attention.xsa\" missing or not a bool"},
        {"ffn size missing", [](ModelRecipe &r) { r.removed.push_back("stt.zuzu.ffn_size"); }, "\"stt.zuzu.ffn_size\"",
         true},
        {"rope table missing", drop_tensor("rope.freqs"), "zuzu: rope.freqs missing or not [4] F32"},
        {"filterbank missing", drop_tensor("frontend.mel_filterbank"),
         "zuzu: frontend.mel_filterbank missing or not [8, 201] F32"},
        {"attention layer tensor missing", drop_tensor("trunk.1.attn.qkv.weight"), "trunk.1.attn.qkv.weight", true},
        {"scan decay missing", drop_tensor("trunk.2.ssm.a"), "trunk.2.ssm.a", true},
        {"turn readout missing", drop_tensor("head.turn.readout.bias"), "head.turn.readout.bias", true},
        {"mixer stored as F16 where F32 is required", [](ModelRecipe &r) { r.tensor_types["mixer.norm_out.weight"] = GGML_TYPE_F16; },
         "mixer.norm_out.weight", true},
    };
    // The model pointer is local to the callback, so nothing carries over from one case to the
    // next; the file itself is rewritten under the same name each time.
    tolva::test::expect_each_load_fails(cases, [&](const ModelRecipe &r) {
        ModelPtr m;
        return load(r, m);
    });
}

TEST_F(Zuzu, HeaderFillsTheTurnRecordRolesAndSizes) {
    ModelRecipe r;
    // 0.625 is 5/8 and has an exact binary form, so the double read back from the file can be
    // compared without a rounding margin.
    r.dims.threshold = 0.625;
    ModelPtr m;
    ASSERT_EQ(load(r, m), 0);
    const auto &model = static_cast<const sava::Model &>(*m);
    const transcribe::TurnInfo *info = sava::arch.turn_ops->info(m.get());
    EXPECT_EQ(info->max_audio_samples, 0);
    EXPECT_EQ(info->step_samples, 640);
    EXPECT_EQ(info->flag, 1);
    EXPECT_EQ(info->lookahead_frames, 2);
    EXPECT_DOUBLE_EQ(info->threshold, 0.625);
    EXPECT_EQ(m->roles, 24u);
    EXPECT_EQ(m->features & 8u, 8u);
    EXPECT_EQ(m->variant, "zuzu");
    // Follows from the recipe's sizes: 640 samples at a hop of 160 are 4 mel frames per step, and
    // 4 frames of 8 mel bands plus one log energy make the 33 step features checked below.
    EXPECT_EQ(model.hp.frames_per_step, 4);
    EXPECT_EQ(model.hp.n_turn_horizons, 3);
    EXPECT_EQ(model.w.turn_readout_w->ne[1], 3);
    EXPECT_EQ(model.hp.step_features, 33);
    EXPECT_EQ(model.hp.conv_dim, 48);
    // The default trunk is mamba, attention, mamba. Other tests lean on that order, for example
    // when they expect no scan data from layer 1.
    EXPECT_EQ((std::vector<bool>{true, false, true}), model.hp.layer_is_mamba);
    EXPECT_EQ(sava::arch.vad_ops->frame_samples(m.get()), 640);
    EXPECT_EQ(sava::arch.vad_ops->lookahead_frames(m.get()), 2);
    EXPECT_EQ(transcribe::resolve_roles(m.get()), 0);
    // The sine table holds minus the sine.
    EXPECT_NEAR(model.twiddle_sin[100], -1.0, 1e-15);
    // A peak of exactly 1 on sample 200 of 400 fits the periodic form of the window. A symmetric
    // window would peak between samples 199 and 200 and miss this tolerance.
    EXPECT_NEAR(model.window[200], 1.0, 1e-15);
}

TEST_F(Zuzu, LoadsThroughTheEngineOnTheCpuWithTheStreamingTurnTable) {
    const std::string path = write(ModelRecipe{});
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    // AUTO leaves the choice of backend to the engine, and the test requires that it settles on
    // the CPU for this family.
    p.backend = TRANSCRIBE_BACKEND_AUTO;
    transcribe_model *raw = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), &p, &raw), 0);
    LoadedModel m(raw);
    EXPECT_EQ(m->backend_name, "CPU");
    EXPECT_EQ(m->roles, 24u);
    const transcribe::TurnOps *ops = m->arch->turn_ops;
    // The turn table works by steps: there is no function for scoring a whole clip, while step,
    // reset and step_batch are present. The arch likewise has no transcription entry points, so
    // init_context and run are null.
    EXPECT_EQ(ops->score_clip, nullptr);
    EXPECT_NE(ops->step, nullptr);
    EXPECT_NE(ops->reset, nullptr);
    EXPECT_NE(ops->step_batch, nullptr);
    EXPECT_EQ(m->arch->init_context, nullptr);
    EXPECT_EQ(m->arch->run, nullptr);
}

// ---- front end ----

TEST(ZuzuFft, RecursiveTransformEqualsTheTextbookDft) {
    // The sizes cover different factorings: 400 is 16 * 25, powers of two times an odd part; 25 is
    // odd from the start; 16 is a pure power of two.
    for (int n : {400, 25, 16}) {
        sava::Model m;
        m.twiddle_cos.resize(static_cast<size_t>(n));
        m.twiddle_sin.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            // The model is not loaded here; just its two twiddle tables are filled, n entries
            // each. The sine is negated to give the forward transform e^(-2πik/n), the same
            // convention that a loaded model's table follows.
            m.twiddle_cos[static_cast<size_t>(i)] = std::cos(2.0 * M_PI * i / n);
            m.twiddle_sin[static_cast<size_t>(i)] = -std::sin(2.0 * M_PI * i / n);
        }
        const std::vector<float> noise = tolva::test::seeded_values(static_cast<uint32_t>(n), static_cast<size_t>(n));
        // Input, output and scratch are doubles, without which the 1e-11 tolerance would be out of
        // reach. The scratch belongs to the caller and is given 4n values, 1600 for n = 400.
        std::vector<double> x(noise.begin(), noise.end()), re(static_cast<size_t>(n)), im(static_cast<size_t>(n)),
            scratch(4 * static_cast<size_t>(n)), want_re, want_im;
        sava::fft(x.data(), n, 1, m, n, re.data(), im.data(), scratch.data());
        zz::textbook_dft(x, want_re, want_im);
        for (size_t k = 0; k < x.size(); ++k) {
            EXPECT_NEAR(re[k], want_re[k], 1e-11) << n << " bin " << k;
            EXPECT_NEAR(im[k], want_im[k], 1e-11) << n << " bin " << k;
        }
    }
}

TEST_F(Zuzu, SilenceGivesTheFloorsAndAResetWindowsContextZeros) {
    ModelPtr m;
    zz::Weights w;
    ASSERT_EQ(load(ModelRecipe{}, m, &w), 0);
    const auto &model = static_cast<const sava::Model &>(*m);
    sava::Stream s;
    ASSERT_EQ(sava::stream_reset(s, model), 0);
    std::vector<float> feats(32), zeros(640, 0.0f);
    float energy = 0.0f;
    // With all samples zero the band energies are zero too, and a bare logarithm would give minus
    // infinity. The floors turn that into finite values: -1.5 for each feature and log(1e-5),
    // about -11.5, for the energy.
    sava::front_end(s, model, zeros.data(), feats.data(), &energy);
    for (float v : feats) EXPECT_FLOAT_EQ(v, -1.5f);
    EXPECT_FLOAT_EQ(energy, std::log(1e-5f));

    // After other audio and a reset, the first step sees zeros before its samples: as the reference's
    // first frame does.
    const std::vector<float> x = audio(2, 21);
    sava::front_end(s, model, x.data(), feats.data(), &energy);
    ggml_backend_buffer_t buffer = s.state_buffer;
    const uint64_t uid = s.uid;
    // The second reset must change nothing further. Buffer and uid survive both, so a reset clears
    // the state in place and a graph that was built for this stream still finds it.
    ASSERT_EQ(sava::stream_reset(s, model), 0);
    ASSERT_EQ(sava::stream_reset(s, model), 0);
    EXPECT_EQ(s.state_buffer, buffer);
    EXPECT_EQ(s.uid, uid);
    // Feeds the second frame as if it were the first. Had the reset left the tail of the earlier
    // audio in place, the first mel frames would mix it in and differ from the reference, which
    // starts with zeros. The energy is the reference's last feature, index 32.
    sava::front_end(s, model, x.data() + 640, feats.data(), &energy);
    zz::Reference ref(w, zz::Dims{});
    const zz::FrameOut want = ref.step(x.data() + 640);
    for (size_t i = 0; i < feats.size(); ++i) EXPECT_NEAR(feats[i], want.features[i], 1e-5) << i;
    EXPECT_NEAR(energy, want.features.back(), 1e-5);
}

// A cached graph records its streams by uid. The second stream may well occupy the memory that the
// first one left, so an address could not tell them apart, and a repeated uid would let a graph
// pass as built for the new stream.
TEST(ZuzuStream, UidsDifferEvenAfterTheFirstStreamIsGone) {
    uint64_t first = 0;
    {
        sava::Stream a;
        first = a.uid;
    }
    sava::Stream b;
    EXPECT_NE(b.uid, first);
}

// ---- the network against the reference ----

struct TypeCase {
    ggml_type type;
    // Absolute tolerance, used for logits and probabilities alike. The front-end features keep
    // their own fixed tolerances in the test, the same at each weight type.
    double tol;
};

TEST_F(Zuzu, TwentyFramesMatchTheReferenceAtEachWeightType) {
    const std::vector<float> pcm = audio(20, 7);
    // Half precision rounds the activations that meet F16 weights, Q8_0 quantises them to 8 bits per
    // block of 32 (about sixteen times coarser), and the errors travel through the carried states.
    for (const TypeCase &c : {TypeCase{GGML_TYPE_F32, 1e-4}, TypeCase{GGML_TYPE_F16, 1.5e-2}, TypeCase{GGML_TYPE_Q8_0, 0.2}}) {
        SCOPED_TRACE(ggml_type_name(c.type));
        ModelRecipe r;
        r.matrix_type = c.type;
        zz::Weights w;
        ModelPtr m;
        ASSERT_EQ(load(r, m, &w), 0);
        const auto &model = static_cast<const sava::Model &>(*m);
        transcribe::SessionCore owner; // the graph computes on its backends, so it outlives the stream
        sava::Stream s;
        ASSERT_EQ(sava::stream_reset(s, model), 0);
        // step takes one stream, one core and one input pointer per batch entry, hence the arrays
        // of length one. The twenty frames go through in a single call, and the results stay
        // readable in s.graph afterwards, laid out frame by frame.
        sava::Stream *streams[1] = {&s};
        transcribe::SessionCore *cores[1] = {&owner};
        const float *in = pcm.data();
        std::vector<float> turn(20), vad(20);
        ASSERT_EQ(sava::step(s.graph, model, streams, cores, 1, 20, 1, &in, turn.data(), vad.data()), 0);
        zz::Reference ref(w, r.dims);
        for (int t = 0; t < 20; ++t) {
            const zz::FrameOut want = ref.step(pcm.data() + t * 640);
            for (size_t i = 0; i < 32; ++i) {
                // ASSERT stops the test here, since the network outputs mean little once their
                // inputs already differ from the reference.
                ASSERT_NEAR(s.graph.features[static_cast<size_t>(t) * 32 + i], want.features[i], 1e-4) << t;
            }
            ASSERT_NEAR(s.graph.log_energy[static_cast<size_t>(t)], want.features[32], 1e-5) << t;
            EXPECT_NEAR(s.graph.speech[static_cast<size_t>(t)], want.speech_logit, c.tol) << "frame " << t;
            for (size_t k = 0; k < 3; ++k) {
                EXPECT_NEAR(s.graph.turn[static_cast<size_t>(t) * 3 + k], want.turn_logits[k], c.tol) << "frame " << t;
            }
            // The turn output is the sigmoid of the first of the three horizon logits, so a logit
            // of 0 would read 0.5; the other two logits are visible just in the graph.
            EXPECT_NEAR(turn[static_cast<size_t>(t)], 1.0 / (1.0 + std::exp(-want.turn_logits[0])), c.tol) << t;
            // With a look-ahead of two frames, outputs 0 and 1 carry the warm-up constant exactly,
            // and frame 2 is the first one compared with the reference.
            if (t < 2) {
                EXPECT_EQ(vad[static_cast<size_t>(t)], kWarmUp);
            } else {
                EXPECT_NEAR(s.graph.lookahead[static_cast<size_t>(t)], want.lookahead_logit, c.tol) << t;
                EXPECT_NEAR(vad[static_cast<size_t>(t)], 1.0 / (1.0 + std::exp(-want.lookahead_logit)), c.tol) << t;
            }
        }
        EXPECT_EQ(s.position, 20);
    }
}

// ---- step: masks, graphs, warm-up ----

TEST(ZuzuMask, AFrameSeesItsWindowSinceTheReset) {
    // Frames live in a ring, so a frame's slot is its position modulo the capacity. At position 66
    // with 67 slots, row 0 sees 64, 65 and 66, while row 1 is frame 67, stored in slot 0, and sees
    // 65, 66 and 0. Near a reset the window is cut short: at position 1 just slots 0 and 1 are
    // open, not stale ones before them.
    struct Case {
        int64_t position;
        int T, window, capacity;
        std::vector<std::vector<int>> open; // per row, the open slots
    };
    const std::vector<Case> cases = {
        {10, 1, 3, 67, {{8, 9, 10}, {8, 9, 10}, {8, 9, 10}, {8, 9, 10}}},
        {1, 1, 3, 67, {{0, 1}, {0, 1}, {0, 1}, {0, 1}}},
        {0, 5, 3, 67, {{0}, {0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3, 4}}},
        {66, 2, 3, 67, {{64, 65, 66}, {65, 66, 0}, {65, 66, 0}, {65, 66, 0}}},
    };
    for (const Case &c : cases) {
        // The mask has at least four rows even for a single frame. Rows past the last real frame
        // repeat that frame's window, as the first two cases show with four equal rows.
        const int rows = std::max(4, c.T);
        // Filled with 1, which is neither open (0) nor closed (minus infinity), so a slot that
        // fill_mask skips fails the check below.
        std::vector<float> mask(static_cast<size_t>(rows * c.capacity), 1.0f);
        sava::fill_mask(mask.data(), c.position, c.T, c.capacity, c.window);
        for (int r = 0; r < rows; ++r) {
            std::vector<int> open;
            for (int k = 0; k < c.capacity; ++k) {
                const float v = mask[static_cast<size_t>(r * c.capacity + k)];
                if (v == 0.0f) open.push_back(k);
                else EXPECT_TRUE(std::isinf(v) && v < 0) << v;
            }
            std::vector<int> want = c.open[static_cast<size_t>(r)];
            // The table lists a wrapped window in time order, such as 65, 66, 0, whereas the scan
            // above collects slots in ascending order.
            std::sort(want.begin(), want.end());
            EXPECT_EQ(open, want) << "position " << c.position << " row " << r;
        }
    }
}

// builds counts constructions, which shows whether a step reused the cached graph. A graph keeps
// one shape at a time: going from 1 frame to 5 and back to 1 costs three builds. Columns have a
// minimum of 4, so one frame gives 4 columns and five frames give 5.
TEST_F(Zuzu, GraphsAreRebuiltOnlyWhenStreamsOrFrameCountsChange) {
    ModelPtr m;
    ASSERT_EQ(load(ModelRecipe{}, m), 0);
    const auto &model = static_cast<const sava::Model &>(*m);
    transcribe::SessionCore owner; // the graphs compute on its backends, so it outlives them
    sava::Stream a, b;
    ASSERT_EQ(sava::stream_reset(a, model), 0);
    ASSERT_EQ(sava::stream_reset(b, model), 0);
    const std::vector<float> pcm = audio(5, 3);
    // The batch of two runs with a null second core, because the graphs compute on the backends of
    // the first.
    transcribe::SessionCore *cores[2] = {&owner, nullptr};
    const float *in[2] = {pcm.data(), pcm.data()};
    sava::Stream *one[1] = {&a};
    sava::StepGraph &g = a.graph;
    ASSERT_EQ(sava::step(g, model, one, cores, 1, 1, 1, in, nullptr, nullptr), 0);
    ASSERT_EQ(sava::step(g, model, one, cores, 1, 1, 1, in, nullptr, nullptr), 0);
    EXPECT_EQ(g.builds, 1);
    EXPECT_EQ(g.columns, 4);
    ASSERT_EQ(sava::step(g, model, one, cores, 1, 5, 1, in, nullptr, nullptr), 0);
    EXPECT_EQ(g.builds, 2);
    EXPECT_EQ(g.columns, 5);
    ASSERT_EQ(sava::step(g, model, one, cores, 1, 1, 1, in, nullptr, nullptr), 0);
    EXPECT_EQ(g.builds, 3);

    // A separate graph for the pair; a's own graph plays no part from here on. It is declared
    // after the streams and the owner, so it is destroyed before the things it refers to.
    sava::StepGraph batch;
    sava::Stream *ab[2] = {&a, &b}, *ba[2] = {&b, &a};
    ASSERT_EQ(sava::step(batch, model, ab, cores, 2, 1, 1, in, nullptr, nullptr), 0);
    ASSERT_EQ(sava::step(batch, model, ab, cores, 2, 1, 1, in, nullptr, nullptr), 0);
    EXPECT_EQ(batch.builds, 1);
    EXPECT_EQ(batch.columns, 4);
    EXPECT_EQ(batch.steps_per_stream, 1);
    // The same two streams in another order count as a change, since the graph is tied to its
    // streams position by position. Reusing it would apply one stream's state to the other's
    // audio.
    ASSERT_EQ(sava::step(batch, model, ba, cores, 2, 1, 1, in, nullptr, nullptr), 0);
    EXPECT_EQ(batch.builds, 2);

    // Released scratch is rebuilt by the next step.
    batch.release();
    EXPECT_EQ(batch.built_frames, 0);
    EXPECT_EQ(batch.ctx, nullptr);
    ASSERT_EQ(sava::step(batch, model, ba, cores, 2, 1, 1, in, nullptr, nullptr), 0);
    EXPECT_EQ(batch.builds, 3);
}

// ---- the tables and their invariants ----

TEST_F(Zuzu, ChunkSizesGiveTheSameOutputs) {
    ModelPtr m;
    ASSERT_EQ(load(ModelRecipe{}, m), 0);
    // 130 frames are two full chunks of 64 and a remainder of 2, so the run crosses two chunk
    // boundaries and ends on a short one.
    const std::vector<float> pcm = audio(130, 11);
    VadPtr whole = vad_of(m.get());
    // -1 lies outside the range of a probability, so an entry that was never written cannot pass
    // for a result.
    std::vector<float> probs(130, -1.0f);
    ASSERT_EQ(sava::vad_score(whole.get(), pcm.data(), 130, probs.data()), 0);
    EXPECT_EQ(stream_of(whole.get()).position, 130);
    for (int t = 0; t < 2; ++t) EXPECT_EQ(probs[static_cast<size_t>(t)], kWarmUp);
    // Sizes 1, 5 and 64 reach graphs below the four-column minimum, just above it and at a full
    // chunk. Their shapes differ and floating-point sums may round differently, hence a tolerance
    // of 2e-5 for the VAD values.
    for (int chunk : {1, 5, 64}) {
        TurnPtr s = turn_of(m.get());
        std::vector<float> turn(130, -1.0f), vad(130, -1.0f), turn_once(130, -1.0f);
        for (int off = 0; off < 130; off += chunk) {
            const int n = std::min(chunk, 130 - off);
            ASSERT_EQ(sava::turn_step(s.get(), pcm.data() + off * 640, n, turn.data() + off, vad.data() + off), 0);
        }
        for (size_t t = 0; t < 130; ++t) {
            EXPECT_NEAR(vad[t], probs[t], 2e-5) << "chunk " << chunk << " frame " << t;
        }
        // One call with 130 frames should be divided into the same 64, 64 and 2 frames as the loop
        // above, so here the results must be equal to the bit. This call also leaves out the VAD
        // output, which must not affect the turn values.
        if (chunk == 64) {
            TurnPtr once = turn_of(m.get());
            ASSERT_EQ(sava::turn_step(once.get(), pcm.data(), 130, turn_once.data(), nullptr), 0);
            for (size_t t = 0; t < 130; ++t) EXPECT_EQ(turn_once[t], turn[t]) << t;
        }
    }
}

TEST_F(Zuzu, ResetGivesAFreshSessionsOutputs) {
    ModelPtr m;
    ASSERT_EQ(load(ModelRecipe{}, m), 0);
    const std::vector<float> before = audio(30, 5), after = audio(20, 6);
    // The used session first hears 30 unrelated frames. After its reset both sessions process the
    // same 20 frames in one call, which allows exact comparison: any state left behind would show
    // up as a difference.
    TurnPtr used = turn_of(m.get()), fresh = turn_of(m.get());
    std::vector<float> t1(30), v1(30), t2(20), v2(20), t3(20), v3(20);
    ASSERT_EQ(sava::turn_step(used.get(), before.data(), 30, t1.data(), v1.data()), 0);
    sava::turn_reset(used.get());
    EXPECT_EQ(stream_of(used.get()).position, 0);
    ASSERT_EQ(sava::turn_step(used.get(), after.data(), 20, t2.data(), v2.data()), 0);
    ASSERT_EQ(sava::turn_step(fresh.get(), after.data(), 20, t3.data(), v3.data()), 0);
    EXPECT_EQ(t2, t3);
    EXPECT_EQ(v2, v3);
    EXPECT_EQ(v2[0], kWarmUp);
    EXPECT_EQ(v2[1], kWarmUp);
    // The warm-up count starts again at a reset and ends after two frames, so the third output
    // must already be a real one.
    EXPECT_NE(v2[2], kWarmUp);
}

// One batch to evaluate. The group sizes add up to the number of sessions, as in 24 + 16 = 40,
// where a deep trunk makes the batch split into two evaluations.
struct BatchCase {
    int layers;
    int sessions;
    std::vector<int> groups; // sessions per evaluation
};

TEST_F(Zuzu, BatchedStepsEqualEachSessionAlone) {
    // The widest graph, 64 sessions over one attention layer, stays within the node budget.
    for (const BatchCase &c : {BatchCase{14, 40, {24, 16}}, BatchCase{4, 40, {40}}, BatchCase{1, 64, {64}}}) {
        SCOPED_TRACE(c.layers);
        ModelRecipe r;
        r.dims.layers.assign(static_cast<size_t>(c.layers), "mamba");
        // A deep trunk with attention layers among its mamba layers; the four-layer one has none.
        if (c.layers > 4) r.dims.layers[3] = r.dims.layers[9] = "attention";
        if (c.layers == 1) r.dims.layers[0] = "attention";
        ModelPtr m;
        ASSERT_EQ(load(r, m), 0);
        std::vector<TurnPtr> batch, alone;
        std::vector<transcribe_turn_session *> raw;
        for (int i = 0; i < c.sessions; ++i) {
            batch.push_back(turn_of(m.get()));
            alone.push_back(turn_of(m.get()));
            raw.push_back(batch.back().get());
        }
        // Each session gets its own three consecutive frames, so a mix-up between sessions changes
        // the outputs. Session 2 at step 1 reads frame 2 * 3 + 1 = 7, which starts at sample 4480.
        const std::vector<float> pcm = audio(static_cast<size_t>(c.sessions) * 3, 13);
        for (int f = 0; f < 3; ++f) {
            std::vector<const float *> frames;
            for (int i = 0; i < c.sessions; ++i) frames.push_back(pcm.data() + (i * 3 + f) * 640);
            std::vector<float> turn(static_cast<size_t>(c.sessions)), vad(static_cast<size_t>(c.sessions));
            ASSERT_EQ(sava::turn_step_batch(raw.data(), c.sessions, 1, frames.data(), turn.data(), vad.data()), 0);
            for (int i = 0; i < c.sessions; ++i) {
                float t = 0.0f, v = 0.0f;
                // The twin session takes the same frame by itself. Running three steps also
                // compares the state that each session carried over from the steps before.
                ASSERT_EQ(sava::turn_step(alone[static_cast<size_t>(i)].get(), frames[static_cast<size_t>(i)], 1, &t, &v), 0);
                EXPECT_NEAR(turn[static_cast<size_t>(i)], t, 2e-5) << "session " << i << " frame " << f;
                EXPECT_NEAR(vad[static_cast<size_t>(i)], v, 2e-5) << "session " << i << " frame " << f;
            }
        }
        // The first session of each group holds the graph for that group. With groups of 24 and 16
        // the leaders are sessions 0 and 24, and each graph lists as many stream uids as its group
        // has members.
        int leader = 0;
        for (int g : c.groups) {
            EXPECT_EQ(static_cast<sava::TurnSession *>(raw[static_cast<size_t>(leader)])->batch_graph.stream_uids.size(),
                      static_cast<size_t>(g));
            leader += g;
        }
        EXPECT_EQ(stream_of(raw.back()).position, 3);
    }
}

TEST_F(Zuzu, AbortStopsBeforeTheChunkOrTheBatch) {
    ModelPtr m;
    ASSERT_EQ(load(ModelRecipe{}, m), 0);
    const std::vector<float> pcm = audio(130, 17);
    VadPtr s = vad_of(m.get());
    int polls = 0;
    // The callback is asked before each chunk and says yes on the third poll. By then two chunks
    // of 64 are done, so the position is 128, probs[127] is written and probs[128] still holds its
    // -1.
    s->abort_callback = [](void *u) { return ++*static_cast<int *>(u) == 3; };
    s->abort_user_data = &polls;
    std::vector<float> probs(130, -1.0f);
    EXPECT_EQ(sava::vad_score(s.get(), pcm.data(), 130, probs.data()), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(stream_of(s.get()).position, 128);
    EXPECT_NE(probs[127], -1.0f);
    EXPECT_EQ(probs[128], -1.0f);

    std::vector<TurnPtr> sessions;
    std::vector<transcribe_turn_session *> raw;
    for (int i = 0; i < 5; ++i) {
        sessions.push_back(turn_of(m.get()));
        raw.push_back(sessions.back().get());
    }
    // One session's abort stops the whole batch before anything is computed. Just that session is
    // marked as aborted, but none of the five advances and no output is written, so the same
    // frames can be offered again.
    raw[2]->abort_callback = [](void *) { return true; };
    std::vector<const float *> frames(5, pcm.data());
    std::vector<float> turn(5, -1.0f);
    EXPECT_EQ(sava::turn_step_batch(raw.data(), 5, 1, frames.data(), turn.data(), nullptr), TRANSCRIBE_ERR_ABORTED);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(raw[static_cast<size_t>(i)]->aborted, i == 2) << i;
        EXPECT_EQ(stream_of(raw[static_cast<size_t>(i)]).position, 0) << i;
    }
    EXPECT_EQ(turn, std::vector<float>(5, -1.0f));
}

TEST_F(Zuzu, BatchRefusesForeignRepeatedOrUnwritableSessions) {
    ModelPtr m, other;
    ASSERT_EQ(load(ModelRecipe{}, m), 0);
    // The second model comes from an identical recipe, so sizes and shapes agree and the refusal
    // has to rest on the identity of the model. It gets its own file name because the first model
    // is still loaded.
    ASSERT_EQ(load(ModelRecipe{}, other, nullptr, "other.gguf"), 0);
    TurnPtr a = turn_of(m.get()), b = turn_of(m.get()), foreign = turn_of(other.get());
    const std::vector<float> pcm = audio(1, 2);
    const float *frames[3] = {pcm.data(), pcm.data(), pcm.data()};
    float turn[3] = {-1.0f, -1.0f, -1.0f};
    struct Case {
        const char *name;
        std::vector<transcribe_turn_session *> sessions;
        // The batch call insists on a turn output, while turn_step accepts a null one.
        bool null_turn;
    };
    const std::vector<Case> cases = {
        {"another model's session", {a.get(), foreign.get()}, false},
        {"a repeated session", {a.get(), b.get(), a.get()}, false},
        {"no turn output", {a.get(), b.get()}, true},
    };
    for (const Case &c : cases) {
        std::vector<transcribe_turn_session *> list = c.sessions;
        EXPECT_EQ(sava::turn_step_batch(list.data(), static_cast<int>(list.size()), 1, frames,
                                        c.null_turn ? nullptr : turn, nullptr),
                  TRANSCRIBE_ERR_INVALID_ARG)
            << c.name;
    }
    // The arguments are checked before anything is allocated or advanced: even the valid sessions
    // in a refused list have no state buffer afterwards.
    for (transcribe_turn_session *s : {a.get(), b.get(), foreign.get()}) {
        EXPECT_EQ(stream_of(s).position, 0);
        EXPECT_EQ(stream_of(s).state_buffer, nullptr);
    }
    EXPECT_EQ(turn[0], -1.0f);
    // An empty batch succeeds, and with a count of zero the null pointers are accepted.
    EXPECT_EQ(sava::turn_step_batch(nullptr, 0, 1, nullptr, nullptr, nullptr), 0);
}

TEST_F(Zuzu, EmptyScoreAllocatesAndWritesNothing) {
    ModelPtr m;
    ASSERT_EQ(load(ModelRecipe{}, m), 0);
    VadPtr s = vad_of(m.get());
    float sentinel = -1.0f;
    EXPECT_EQ(stream_of(s.get()).state_buffer, nullptr);
    // A score of zero frames accepts null audio. It still allocates the stream's state, but leaves
    // the output untouched and the position at 0.
    EXPECT_EQ(sava::vad_score(s.get(), nullptr, 0, &sentinel), 0);
    EXPECT_NE(stream_of(s.get()).state_buffer, nullptr);
    EXPECT_EQ(sentinel, -1.0f);
    EXPECT_EQ(stream_of(s.get()).position, 0);

    // Released scratch drops the cached graph; the next score builds it again.
    const std::vector<float> pcm = audio(2, 4);
    float probs[2];
    ASSERT_EQ(sava::vad_score(s.get(), pcm.data(), 2, probs), 0);
    EXPECT_EQ(stream_of(s.get()).graph.builds, 1);
    // Drops the graph but not the carried state: the next score continues at position 2 and ends
    // at 4. The build counter survives as well and goes from 1 to 2.
    s->release_scratch();
    EXPECT_EQ(stream_of(s.get()).graph.built_frames, 0);
    ASSERT_EQ(sava::vad_score(s.get(), pcm.data(), 2, probs), 0);
    EXPECT_EQ(stream_of(s.get()).graph.builds, 2);
    EXPECT_EQ(stream_of(s.get()).position, 4);
}

TEST_F(Zuzu, TurnStepWritesOnlyTheOutputsAsked) {
    ModelPtr m;
    ASSERT_EQ(load(ModelRecipe{}, m), 0);
    TurnPtr s = turn_of(m.get());
    const std::vector<float> pcm = audio(4, 8);
    std::vector<float> turn(4, -1.0f);
    ASSERT_EQ(sava::turn_step(s.get(), pcm.data(), 4, turn.data(), nullptr), 0);
    for (float p : turn) EXPECT_TRUE(p > 0.0f && p < 1.0f) << p;
    // With both outputs left out the audio still passes through the network, so the state and the
    // position move on from 4 to 8.
    ASSERT_EQ(sava::turn_step(s.get(), pcm.data(), 4, nullptr, nullptr), 0);
    EXPECT_EQ(stream_of(s.get()).position, 8);
}

TEST_F(Zuzu, ScoresARealClipThroughTheVadTable) {
    const auto clips = tolva::test::librivox_clips();
    ASSERT_FALSE(clips.empty());
    const std::vector<float> clip = tolva::test::read_wav(clips.front());
    const std::string path = write(ModelRecipe{});
    transcribe_model *raw = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), 0);
    LoadedModel m(raw);
    const transcribe::VadOps *ops = m->arch->vad_ops;
    const int frame = ops->frame_samples(m.get());
    // Whole division drops a tail shorter than one frame. Requiring more than 64 frames makes the
    // score cross a chunk boundary.
    const int64_t n = static_cast<int64_t>(clip.size()) / frame;
    ASSERT_GT(n, 64);
    VadPtr s(ops->new_session());
    s->model = m.get();
    s->n_threads = 1;
    ops->reset(s.get());
    std::vector<float> probs(static_cast<size_t>(n), -1.0f);
    ASSERT_EQ(ops->score(s.get(), clip.data(), n, probs.data()), 0);
    // The weights are synthetic, so the values say nothing about speech in the clip. What can be
    // checked is that they are finite, within 0 to 1 and repeatable after a reset.
    for (int64_t t = 0; t < n; ++t) {
        ASSERT_TRUE(std::isfinite(probs[static_cast<size_t>(t)]) && probs[static_cast<size_t>(t)] >= 0.0f &&
                    probs[static_cast<size_t>(t)] <= 1.0f)
            << t;
    }
    EXPECT_EQ(probs[0], kWarmUp);
    // The same clip after a reset gives the same probabilities.
    ops->reset(s.get());
    std::vector<float> again(static_cast<size_t>(n));
    ASSERT_EQ(ops->score(s.get(), clip.data(), n, again.data()), 0);
    EXPECT_EQ(again, probs);
}

// ---- the model-loader fuzz seed ----

// Loads `input` as the fuzz target does and steps both tables: the load's status or the first failure.
int load_and_step(const std::string &input, const std::string &path) {
    // The first byte of the input selects the load options and the rest is the model file, so the
    // input must hold at least one byte.
    tolva::test::write_bytes(path, input.substr(1));
    const transcribe_model_load_params params = tolva::test::seed_load_params(static_cast<uint8_t>(input[0]));
    transcribe_model *raw = nullptr;
    if (int st = transcribe_model_load_file(path.c_str(), &params, &raw)) return st;
    LoadedModel m(raw);
    const transcribe::VadOps *vad = m->arch->vad_ops;
    const transcribe::TurnOps *turn = m->arch->turn_ops;
    // A damaged file may still load but without both tables; -1 then reports that there is nothing
    // to step.
    if (vad == nullptr || turn == nullptr) return -1;
    // The length comes from the loaded model's own frame size, not from a constant, so the buffer
    // holds three frames for whatever the header declared.
    const std::vector<float> pcm(static_cast<size_t>(vad->frame_samples(m.get())) * 3, 0.25f);
    VadPtr v(vad->new_session());
    v->model = m.get();
    v->n_threads = 1;
    float probs[3];
    if (int st = vad->score(v.get(), pcm.data(), 3, probs)) return st;
    TurnPtr t(turn->new_session());
    t->model = m.get();
    t->n_threads = 1;
    transcribe_turn_session *list[1] = {t.get()};
    const float *frames[1] = {pcm.data()};
    // Takes the batch path with a single session and one frame. probs is reused as the turn
    // output, its VAD values being no longer needed.
    return turn->step_batch(list, 1, 1, frames, probs, nullptr);
}

TEST_F(Zuzu, FuzzSeedStepsAndDamagedCopiesGiveStatuses) {
    const std::string seed =
        tolva::test::read_bytes(std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/zuzu_gguf");
    ASSERT_GT(seed.size(), 1024u);
    const std::string scratch = (dir.path() / "seed.gguf").string();
    EXPECT_EQ(load_and_step(seed, scratch), 0);
    std::string metadata = seed;
    // Changes the option byte alone. The model bytes stay intact, so the different status comes
    // from how the file is loaded.
    metadata[0] = static_cast<char>(metadata[0] | 4);
    EXPECT_EQ(load_and_step(metadata, scratch), TRANSCRIBE_ERR_INVALID_ARG);
    // 96 values serve 48 rounds: the first half picks the places and the second half the new
    // bytes.
    const std::vector<float> noise = tolva::test::seeded_values(83, 96);
    transcribe_log_set(nullptr, nullptr);
    for (size_t i = 0; i < 48; ++i) {
        std::string damaged = seed;
        // Maps noise from -1 to 1 onto an offset near the start of the file; a value of 0 gives
        // 701. Counting from 1 spares the option byte, so the damage falls on the model file
        // alone.
        const size_t at = 1 + static_cast<size_t>((noise[i] * 0.5f + 0.5f) * 1400.0f);
        damaged[at] = static_cast<char>(static_cast<uint8_t>((noise[i + 48] * 0.5f + 0.5f) * 255.0f));
        load_and_step(damaged, scratch); // any status; a crash fails the binary
    }
}

} // namespace

namespace {

// Tensor dumping is switched on once per process, so this test runs the binary again with
// TRANSCRIBE_DUMP_DIR set and only the child body below.
TEST(ZuzuDump, ResetWritesTheTraceAndBatchesStepOneByOne) {
    // Only the child process has this variable set, so it runs the checks in this branch and
    // returns. Without the return it would start the binary again, and that child another.
    if (std::getenv("TRANSCRIBE_DUMP_DIR") != nullptr) {
        TempDir dir;
        const std::string path = (dir.path() / "m.gguf").string();
        ASSERT_TRUE(zz::write_model(path, ModelRecipe{}, nullptr));
        ModelPtr m;
        ASSERT_EQ(tolva::test::load_family_model(sava::arch, path, m, false), 0);
        TurnPtr a(sava::turn_new_session()), b(sava::turn_new_session());
        for (transcribe_turn_session *s : {a.get(), b.get()}) {
            s->model = m.get();
            s->n_threads = 1;
        }
        const std::vector<float> pcm = audio(3, 12);
        std::vector<float> turn(3), vad(3);
        ASSERT_EQ(sava::turn_step(a.get(), pcm.data(), 3, turn.data(), vad.data()), 0);
        transcribe_turn_session *both[2] = {a.get(), b.get()};
        const float *frames[2] = {pcm.data(), pcm.data() + 640};
        // While tensors are dumped, a batch steps its sessions one by one: no batch graph is
        // built, and this frame joins the three already in a's trace, which makes four. The frame
        // of b goes to its own stream and does not count here.
        ASSERT_EQ(sava::turn_step_batch(both, 2, 1, frames, turn.data(), nullptr), 0);
        auto &sa = static_cast<sava::TurnSession &>(*a);
        EXPECT_EQ(sa.batch_graph.builds, 0);
        EXPECT_EQ(sa.stream.trace.frames, 4);
        EXPECT_EQ(sa.stream.trace.features.size(), 4u * 32u);
        EXPECT_EQ(sa.stream.trace.layer_scan.size(), 3u);
        EXPECT_EQ(sa.stream.trace.layer_scan[0].size(), 4u * 32u);
        // Layer 1 is the attention layer and has no scan state, so its slot in the trace exists
        // but stays empty.
        EXPECT_TRUE(sa.stream.trace.layer_scan[1].empty());
        // The reset is what writes the trace to files and then clears it. The parent looks for
        // those files, so this call has to come after the steps.
        sava::turn_reset(a.get());
        EXPECT_EQ(sa.stream.trace.frames, 0);
        EXPECT_TRUE(sa.stream.trace.features.empty());
        return;
    }
    TempDir dumps;
    // Starts this same binary through /proc/self/exe, limited by the filter to this test. The
    // directory belongs to the parent and outlives the child, so the files can be examined once it
    // has exited.
    const tolva::test::ProcessResult r =
        tolva::test::run_process("/proc/self/exe", {"--gtest_filter=ZuzuDump.*"}, "",
                                 {{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}, {"OMP_THREAD_LIMIT", "1"}}, 120);
    // Failed checks in the child reach the parent through the exit status, so its output is
    // attached to the message.
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    for (const char *name : {"fe.mel.f32", "trunk.0.ssm_state.f32", "trunk.2.out.f32", "zuzu.speech.f32",
                             "head.turn.speech.json"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps.path() / name)) << name;
    }
    // Four frames of 32 mel values, as float32.
    EXPECT_EQ(std::filesystem::file_size(dumps.path() / "fe.mel.f32"), 4u * 32u * 4u);
    // The attention layer has no scan state to dump, whereas the mamba layer 0 must have written
    // its file.
    EXPECT_FALSE(std::filesystem::exists(dumps.path() / "trunk.1.ssm_state.f32"));
}

} // namespace
