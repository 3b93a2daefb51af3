// smart_turn: malformed files, scoring against a double-precision reference, the clip rules, the
// turn role's checks and a real clip end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/smart_turn/model.h"
#include "conformer_reference.h"
#include "core/model.h"
#include "family_model.h"
#include "loader_table.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "smart_turn_fixture.h"
#include "reference.h"
#include "speech_clips.h"
#include "temp_dir.h"
#include "transcribe.h"

namespace {

namespace st = transcribe::smart_turn;
namespace ref = tolva::test::reference;
using tolva::test::LoadCase;
using tolva::test::LogCapture;
using tolva::test::ModelPtr;
using tolva::test::TempDir;
using tolva::test::TensorValues;
using tolva::test::smart_turn::Dims;
using tolva::test::smart_turn::ModelRecipe;
using Weights = std::map<std::string, TensorValues>;

// Deletes the sessions that the turn table's new_session hands out as raw pointers.
struct SessionFree {
    void operator()(transcribe_turn_session *s) const { delete s; }
};
using TurnSession = std::unique_ptr<transcribe_turn_session, SessionFree>;

// For models loaded through the C interface, which must be given back with transcribe_model_free.
struct ModelFree {
    void operator()(transcribe_model *m) const { transcribe_model_free(m); }
};

// Gives each test its own directory and the steps from a recipe to a model file, a loaded model
// and a session.
class SmartTurn : public ::testing::Test {
protected:
    TempDir dir;

    // When `values` is given it receives the weights written to the file, which the reference
    // needs to compute the same model in double precision. With the default name each call
    // overwrites the last file, so a test that wants two files at once must name them.
    std::string write(const ModelRecipe &r, Weights *values = nullptr, const char *name = "m.gguf") {
        const std::string path = (dir.path() / name).string();
        EXPECT_TRUE(tolva::test::smart_turn::write_model(path, r, values));
        return path;
    }

    // Returns the load status instead of asserting on it, because the malformed-file cases expect
    // it to be non-zero.
    int load(const ModelRecipe &r, ModelPtr &out) {
        return tolva::test::load_family_model(st::arch, write(r), out, false);
    }

    // A session on one thread, attached as the engine attaches it.
    static TurnSession session_of(transcribe_model *m) {
        // The session keeps a plain pointer to the model and does not own it. The tests declare
        // the model before the session, so the session is destroyed first.
        TurnSession s(st::arch.turn_ops->new_session());
        s->model = m;
        s->n_threads = 1;
        return s;
    }
};

// ---- the double-precision reference of the family's own stages ----

std::vector<float> reference_window(const std::vector<float> &clip, int64_t M, double eps) {
    // Builds the normalised window the model should see. The clip must not be longer than M, or
    // the unsigned offset below wraps around.
    std::vector<double> x(static_cast<size_t>(M), 0.0);
    // Right-aligns the clip behind zeros: 3200 samples in a window of 6400 fill positions 3200 to
    // 6399, and 0 to 3199 stay zero.
    for (size_t i = 0; i < clip.size(); ++i) x[static_cast<size_t>(M) - clip.size() + i] = clip[i];
    double mean = 0.0, var = 0.0;
    // Mean and variance run over the whole window, padding included, and the variance divides by
    // M, not M - 1. A short clip is therefore scaled differently than it would be on its own.
    for (double v : x) mean += v;
    mean /= static_cast<double>(M);
    for (double v : x) var += (v - mean) * (v - mean);
    var /= static_cast<double>(M);
    std::vector<float> out(x.size());
    // eps is added inside the root, so a silent window gives 0 / sqrt(eps) = 0 instead of 0 / 0.
    for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>((x[i] - mean) / std::sqrt(var + eps));
    return out;
}

// The head's intermediate values next to its result, so that a mismatch can be traced to the
// pooling, the classifier or the sigmoid.
struct HeadRef {
    ref::Vec pool_weights, pooled;
    double logit = 0.0, prob = 0.0;
};

// Attention pooling and a classifier in double precision. Each frame gets one score from linear,
// tanh, linear; a softmax over time turns the scores into weights, and the weighted sum of the
// frames goes through the classifier and a sigmoid.
HeadRef reference_head(const Weights &w, const ref::Seq &x) {
    const ref::Lookup<Weights> v{w};
    HeadRef r;
    ref::Vec scores(static_cast<size_t>(x.T));
    for (int64_t t = 0; t < x.T; ++t) {
        ref::Vec h = ref::linear(v.at("head.pool.0.weight"), v("head.pool.0.bias"), ref::frame(x, t, 0));
        for (double &e : h) e = std::tanh(e);
        scores[static_cast<size_t>(t)] = ref::linear(v.at("head.pool.2.weight"), v("head.pool.2.bias"), h)[0];
    }
    // Subtracting the largest score makes the largest exponential exp(0) = 1, so none can
    // overflow. The quotient is unchanged because the common factor cancels.
    double top = scores[0], sum = 0.0;
    for (double s : scores) top = std::max(top, s);
    r.pool_weights.resize(scores.size());
    // Stores each unnormalised weight and adds it to the sum in one expression; the next loop
    // divides by the sum so that the weights add up to 1.
    for (size_t t = 0; t < scores.size(); ++t) sum += (r.pool_weights[t] = std::exp(scores[t] - top));
    for (double &p : r.pool_weights) p /= sum;
    r.pooled.assign(static_cast<size_t>(x.C), 0.0);
    // Sums over time for each channel, leaving one vector of x.C values whatever the number of
    // frames.
    for (int64_t t = 0; t < x.T; ++t)
        for (int64_t c = 0; c < x.C; ++c) r.pooled[static_cast<size_t>(c)] += r.pool_weights[static_cast<size_t>(t)] * x.at(c, t, 0);
    ref::Vec z = ref::linear(v.at("head.cls.0.weight"), v("head.cls.0.bias"), r.pooled);
    // Layer norm follows the first classifier layer only; the second goes straight to its GELU and
    // the last one stays linear to give the logit.
    z = ref::layer_norm(z, v("head.cls.1.weight"), v("head.cls.1.bias"), 1e-5);
    for (double &e : z) e = ref::gelu(e);
    z = ref::linear(v.at("head.cls.4.weight"), v("head.cls.4.bias"), z);
    for (double &e : z) e = ref::gelu(e);
    r.logit = ref::linear(v.at("head.cls.6.weight"), v("head.cls.6.bias"), z)[0];
    r.prob = 1.0 / (1.0 + std::exp(-r.logit));
    return r;
}

// Carries over the sizes that the shared encoder reference needs. The head's pool and classifier
// widths are left out because the encoder does not use them.
tolva::test::whisper::Dims whisper_dims(const Dims &d) {
    tolva::test::whisper::Dims w;
    w.enc_layers = d.layers, w.d = d.d, w.heads = d.heads, w.ffn = d.ffn, w.positions = d.positions;
    w.mels = d.mels, w.n_fft = d.n_fft;
    return w;
}

// The whole score: window and normalisation here, features from the model's own front end (tested
// with the whisper family), the shared encoder reference, the head above.
double reference_score(const st::Model &m, const Weights &w, const Dims &d, const std::vector<float> &clip) {
    // The eps comes from the loaded model, so the reference normalises with the value that was
    // read from the file.
    const std::vector<float> window = reference_window(clip, d.max_audio_samples(), m.waveform_normalize_eps);
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    // The model's own front end runs on the reference window, not on the session's, so a wrong
    // window in the session still shows up as a different probability.
    EXPECT_EQ(m.mel->compute(window.data(), window.size(), mel, mels, frames, 1, 0), 0);
    const auto enc = tolva::test::whisper::reference_encoder(w, whisper_dims(d), mel, frames);
    return reference_head(w, enc.at("enc.final")).prob;
}

// ---- malformed files ----

auto set_key(const std::string &key, tolva::test::KvValue v) {
    // Wraps the shared key setter in a lambda that takes a ModelRecipe, the type the case table
    // edits.
    return [f = tolva::test::set_key(key, v)](ModelRecipe &r) { f(r); };
}
// Leaves the named tensor out of the written file, while the metadata still describes a complete
// model.
auto drop_tensor(const std::string &name) {
    return [name](ModelRecipe &r) { r.removed_tensors.push_back(name); };
}

TEST_F(SmartTurn, MalformedFilesAreRefusedWithTheirLine) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::string eps_line = "smart_turn: invalid threshold or normalisation eps";
    // Each case holds a name, one edit to a valid recipe and the log text expected for it. The
    // cases ending in `true` give only a fragment of the message. Since the rest of the recipe
    // stays valid, the refusal can be put down to that edit.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"samples not giving twice the positions",
         [](ModelRecipe &r) {
             // 400 positions need 800 mel frames. At the 160-sample hop, 128160 samples are 801
             // frames: a whole number of hops but one too many, which a check for divisibility
             // alone would let through. The next case, 6401, is not a multiple of 160 at all.
             r.overrides["stt.smart_turn.encoder.max_source_positions"] = uint32_t{400};
             r.overrides["stt.smart_turn.max_audio_samples"] = uint32_t{128160};
         },
         "smart_turn: max_audio_samples 128160 does not give 800 mel frames"},
        {"samples not a multiple of the hop", set_key("stt.smart_turn.max_audio_samples", uint32_t{6401}),
         "smart_turn: max_audio_samples 6401 does not give 40 mel frames"},
        {"threshold above 1", set_key("stt.smart_turn.threshold", 1.5f), eps_line},
        {"threshold below 0", set_key("stt.smart_turn.threshold", -0.1f), eps_line},
        {"threshold NaN", set_key("stt.smart_turn.threshold", nan), eps_line},
        {"eps 0", set_key("stt.smart_turn.waveform_normalize_eps", 0.0f), eps_line},
        {"eps NaN", set_key("stt.smart_turn.waveform_normalize_eps", nan), eps_line},
        {"eps infinite", set_key("stt.smart_turn.waveform_normalize_eps", inf), eps_line},
        {"no window tensor", drop_tensor("frontend.window"),
         "smart_turn: frontend.mel_filterbank / frontend.window missing or unreadable"},
        {"no filterbank tensor", drop_tensor("frontend.mel_filterbank"),
         "smart_turn: frontend.mel_filterbank / frontend.window missing or unreadable"},
        {"unsupported front end", set_key("stt.frontend.type", std::string("stft")),
         "smart_turn: Whisper front-end metadata rejected"},
        {"front-end mel count differs", set_key("stt.frontend.num_mels", uint32_t{10}),
         "smart_turn: front end does not match the encoder (10 mels, 16000 Hz)"},
        {"front-end rate not 16 kHz", set_key("stt.frontend.sample_rate", uint32_t{8000}),
         "smart_turn: front end does not match the encoder (8 mels, 8000 Hz)"},
        {"heads not dividing the width", set_key("stt.smart_turn.encoder.n_heads", uint32_t{3}),
         "smart_turn: invalid encoder hparams"},
        {"no layers", set_key("stt.smart_turn.encoder.n_layers", uint32_t{0}), "smart_turn: invalid encoder hparams"},
        {"width beyond int32", set_key("stt.smart_turn.encoder.d_model", uint32_t{0x80000000u}),
         "smart_turn: invalid encoder hparams"},
        {"other activation", set_key("stt.smart_turn.encoder.activation", std::string("relu")),
         "smart_turn: unsupported encoder activation \"relu\""},
        {"threshold missing", [](ModelRecipe &r) { r.removed.push_back("stt.smart_turn.threshold"); },
         "\"stt.smart_turn.threshold\"", true},
        {"layer count beyond the file", set_key("stt.smart_turn.encoder.n_layers", uint32_t{2000000000}),
         "encoder layers but the file holds", true},
        {"missing head scorer", drop_tensor("head.pool.0.weight"), "smart_turn: missing head tensors"},
        {"missing classifier", drop_tensor("head.cls.4.weight"), "smart_turn: missing head tensors"},
        {"missing head bias", drop_tensor("head.cls.6.bias"), "head.cls.6.bias", true},
        {"missing encoder block tensor", drop_tensor("enc.blocks.1.ffn.fc2.bias"), "enc.blocks.1.ffn.fc2.bias", true},
    };
    // Every case gets a fresh ModelPtr and goes through write and load, so one refused model
    // cannot affect the next.
    tolva::test::expect_each_load_fails(cases, [&](const ModelRecipe &r) {
        ModelPtr m;
        return load(r, m);
    });
}

TEST_F(SmartTurn, HeaderFillsTheTurnRecordAndRole) {
    ModelRecipe r;
    // 0.625 is 5/8, which a float holds exactly, so the double in the record can be compared
    // without a tolerance.
    r.threshold = 0.625f;
    ModelPtr m;
    ASSERT_EQ(load(r, m), 0);
    const auto &model = static_cast<const st::Model &>(*m);
    const transcribe::TurnInfo *info = st::arch.turn_ops->info(m.get());
    ASSERT_NE(info, nullptr);
    // 40 mel frames of 160 samples, twice the 20 encoder positions of the default recipe.
    EXPECT_EQ(info->max_audio_samples, 6400);
    // The step, flag and lookahead fields stay zero: this model scores whole clips, and its table
    // has no step function either.
    EXPECT_EQ(info->step_samples, 0);
    EXPECT_EQ(info->flag, 0);
    EXPECT_EQ(info->lookahead_frames, 0);
    EXPECT_DOUBLE_EQ(info->threshold, 0.625);
    EXPECT_EQ(m->roles, static_cast<uint32_t>(TRANSCRIBE_ROLE_TURN));
    EXPECT_EQ(m->features & 8u, 8u);
    EXPECT_EQ(m->variant, "smart-turn-v3.2");
    EXPECT_EQ(model.head_p, 8);
    EXPECT_EQ(model.head_c1, 8);
    EXPECT_EQ(model.head_c2, 4);
    EXPECT_EQ(transcribe::resolve_roles(m.get()), 0);
}

TEST_F(SmartTurn, LoadsThroughTheEngineOnTheCpuWithoutParameters) {
    const std::string path = write(ModelRecipe{});
    transcribe_model *raw = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), 0);
    std::unique_ptr<transcribe_model, ModelFree> m(raw);
    EXPECT_EQ(m->backend_name, "CPU");
    EXPECT_FALSE(static_cast<const st::Model &>(*m).flash);
    const transcribe::TurnOps *ops = m->arch->turn_ops;
    ASSERT_NE(ops, nullptr);
    EXPECT_NE(ops->score_clip, nullptr);
    // Only whole-clip scoring is offered. The streaming entries are null, so code that uses the
    // table must test them before a call.
    EXPECT_EQ(ops->step, nullptr);
    EXPECT_EQ(ops->reset, nullptr);
    EXPECT_EQ(ops->step_batch, nullptr);
    TurnSession s = session_of(m.get());
    const std::vector<float> clip = tolva::test::noisy_sine(3000, 5);
    // -1 lies outside the range of a probability, so a call that returned 0 without writing a
    // result would fail the range check.
    float p = -1.0f;
    ASSERT_EQ(ops->score_clip(s.get(), clip.data(), static_cast<int64_t>(clip.size()), &p), 0);
    EXPECT_TRUE(p > 0.0f && p < 1.0f) << p;
}

// ---- scoring against the reference ----

TEST_F(SmartTurn, HeadMatchesTheReference) {
    ModelRecipe r;
    // Filled by write() while the model file is made, so the reference and the loaded model share
    // the same weights.
    Weights w;
    ModelPtr m;
    ASSERT_EQ(tolva::test::load_family_model(st::arch, write(r, &w), m, false), 0);
    const auto &model = static_cast<const st::Model &>(*m);
    const int64_t D = r.dims.d, T = 7;
    const std::vector<float> x = tolva::test::noisy_sine(static_cast<size_t>(D * T), 11);
    ref::Seq xs = ref::zeros(D, T, 1);
    // Copied flat: both sides keep the D values of one frame next to each other, so no transpose
    // is needed.
    for (size_t i = 0; i < x.size(); ++i) xs.v[i] = x[i];
    const HeadRef want = reference_head(w, xs);

    TurnSession s = session_of(m.get());
    // The last argument turns off allocation: the context holds only tensor and graph
    // descriptions, and the scheduler provides the data buffers later.
    ggml_context *ctx = ggml_init(ggml_init_params{1u << 20, nullptr, true});
    ASSERT_NE(ctx, nullptr);
    ggml_tensor *in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T);
    ggml_set_input(in);
    st::HeadDumps dumps;
    ggml_tensor *prob = st::build_head(ctx, model, in, dumps);
    ggml_cgraph *g = ggml_new_graph(ctx);
    // Marking the intermediate tensors as outputs keeps the allocator from reusing their memory
    // for later nodes; without it the values read back after the run could already be overwritten.
    for (ggml_tensor *t : {dumps.pool_weights, dumps.pooled, dumps.logit, prob}) {
        ggml_set_output(t);
        ggml_build_forward_expand(g, t);
    }
    // A copy, because the model is const here and the scheduler takes a pointer to non-const
    // backend handles.
    std::vector<ggml_backend_t> backends = model.plan.backends;
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                                        256, false, true);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
    // The input can be filled only after the graph is allocated; before that the tensor has no
    // memory behind it.
    ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_SUCCESS);
    const std::vector<float> pw = tolva::test::read_back(dumps.pool_weights), pooled = tolva::test::read_back(dumps.pooled);
    // The sizes are checked first because the loops below index the reference vectors by them.
    ASSERT_EQ(pw.size(), static_cast<size_t>(T));
    ASSERT_EQ(pooled.size(), static_cast<size_t>(D));
    for (size_t t = 0; t < pw.size(); ++t) EXPECT_NEAR(pw[t], want.pool_weights[t], 1e-5) << t;
    for (size_t c = 0; c < pooled.size(); ++c) EXPECT_NEAR(pooled[c], want.pooled[c], 1e-5) << c;
    // The logit is unbounded and gets a wider tolerance than the probability, where the sigmoid
    // shrinks an error to at most a quarter.
    EXPECT_NEAR(tolva::test::read_back(dumps.logit)[0], want.logit, 1e-4);
    EXPECT_NEAR(tolva::test::read_back(prob)[0], want.prob, 1e-5);
    // The scheduler goes before the context, whose memory holds the graph and tensor descriptions
    // it worked on.
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
}

// Runs window, front end, encoder and head together against the reference. The tolerance grows as
// the matrix type gets coarser, from 2e-4 for F32 to 2e-2 for Q8_0.
TEST_F(SmartTurn, ScoreMatchesTheReferenceAtEachWeightType) {
    struct Case {
        ggml_type type;
        Dims dims;
        double tol;
    };
    Dims wide; // quantised rows hold whole blocks of 32
    // Each of these widths is a multiple of 32, so the rows of the matrices built from them divide
    // into whole blocks.
    wide.d = 32, wide.ffn = 64, wide.heads = 4, wide.pool = 32, wide.cls1 = 32, wide.cls2 = 32;
    const Case cases[] = {{GGML_TYPE_F32, Dims{}, 2e-4}, {GGML_TYPE_F16, Dims{}, 3e-3}, {GGML_TYPE_Q8_0, wide, 2e-2}};
    // Shorter than the window, so the padding with 2400 zeros is part of what is compared.
    const std::vector<float> clip = tolva::test::noisy_sine(4000, 3);
    for (const Case &c : cases) {
        ModelRecipe r;
        r.matrix_type = c.type;
        r.dims = c.dims;
        Weights w;
        ModelPtr m;
        ASSERT_EQ(tolva::test::load_family_model(st::arch, write(r, &w), m, false), 0) << ggml_type_name(c.type);
        const auto &model = static_cast<const st::Model &>(*m);
        TurnSession s = session_of(m.get());
        float p = -1.0f;
        ASSERT_EQ(st::score_clip(s.get(), clip.data(), static_cast<int64_t>(clip.size()), &p), 0);
        const double want = reference_score(model, w, r.dims, clip);
        // Near 0 or 1 the sigmoid is flat and would hide errors. Its slope is p * (1 - p): 0.25 at
        // p = 0.5 but only about 0.02 at p = 0.02.
        EXPECT_GT(want, 0.02) << "the fixture's probability should not saturate";
        EXPECT_LT(want, 0.98) << "the fixture's probability should not saturate";
        EXPECT_NEAR(p, want, c.tol) << ggml_type_name(c.type);
    }
}

TEST_F(SmartTurn, FlashForcedAtLoadGivesTheSameProbability) {
    const std::string path = write(ModelRecipe{});
    const std::vector<float> clip = tolva::test::noisy_sine(6400, 9);
    float plain = -1.0f, flash = -1.0f;
    for (bool force : {false, true}) {
        // The variable must be set before the load, because that is when the model decides on its
        // flash flag.
        if (force) setenv("TRANSCRIBE_FORCE_FLASH", "1", 1);
        ModelPtr m;
        const int st_load = tolva::test::load_family_model(st::arch, path, m, false);
        // Cleared before the status is checked, so that a failed load cannot leave the variable
        // set for the tests that follow.
        unsetenv("TRANSCRIBE_FORCE_FLASH");
        ASSERT_EQ(st_load, 0);
        EXPECT_EQ(static_cast<const st::Model &>(*m).flash, force);
        TurnSession s = session_of(m.get());
        ASSERT_EQ(st::score_clip(s.get(), clip.data(), 6400, force ? &flash : &plain), 0);
    }
    // The two attention paths compute in a different order, so the results are close but need not
    // have equal bits.
    EXPECT_NEAR(flash, plain, 2e-3);
}

// ---- clips ----

TEST_F(SmartTurn, ClipsArePlacedAtTheEndOfTheWindow) {
    ModelPtr m;
    ASSERT_EQ(load(ModelRecipe{}, m), 0);
    TurnSession s = session_of(m.get());
    auto &session = static_cast<st::Session &>(*s);
    // M and eps repeat the values of the default recipe and must be changed together with it.
    const int64_t M = 6400;
    const double eps = 1e-7;
    struct Case {
        const char *name;
        std::vector<float> clip;
    };
    // All the clips go through one session, the full window first, so samples left over from a
    // longer clip would show up in the padding of a shorter one.
    const Case cases[] = {
        {"whole window", tolva::test::noisy_sine(M, 21)},
        {"one sample", {0.5f}},
        {"half window", tolva::test::noisy_sine(M / 2, 22)},
    };
    for (const Case &c : cases) {
        float p = -1.0f;
        ASSERT_EQ(st::score_clip(s.get(), c.clip.data(), static_cast<int64_t>(c.clip.size()), &p), 0) << c.name;
        EXPECT_TRUE(std::isfinite(p)) << c.name;
        const std::vector<float> want = reference_window(c.clip, M, eps);
        // session.window is the normalised input kept from the last score, which lets the test
        // check placement and scaling apart from the network.
        ASSERT_EQ(session.window.size(), want.size()) << c.name;
        // ASSERT stops at the first wrong sample instead of reporting up to 6400 of them.
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(session.window[i], want[i], 1e-5) << c.name << " at " << i;
    }
    // One sample: every value before it is the same (the zeros, shifted by the mean) and differs from it.
    std::vector<float> one = {0.5f};
    float p = 0.0f;
    ASSERT_EQ(st::score_clip(s.get(), one.data(), 1, &p), 0);
    EXPECT_EQ(session.window.front(), session.window[M - 2]);
    // With a single 0.5 the mean is 0.5 / 6400, about 7.8e-5, and the root of variance plus eps
    // about 0.00626. The last sample becomes about 79.9 and the others about -0.0125.
    EXPECT_GT(session.window[M - 1], 1.0f);
}

TEST_F(SmartTurn, SilenceStaysZeroAndScoresFinitely) {
    ModelPtr m;
    ASSERT_EQ(load(ModelRecipe{}, m), 0);
    TurnSession s = session_of(m.get());
    const std::vector<float> zeros(6400, 0.0f);
    float p = -1.0f;
    ASSERT_EQ(st::score_clip(s.get(), zeros.data(), 6400, &p), 0);
    // Exact zero is expected: mean and variance are both 0, and 0 / sqrt(eps) is 0 with no
    // rounding.
    for (float v : static_cast<st::Session &>(*s).window) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(std::isfinite(p) && p >= 0.0f && p <= 1.0f) << p;
}

TEST_F(SmartTurn, CountsOutsideTheWindowAreRefused) {
    ModelPtr m;
    ASSERT_EQ(load(ModelRecipe{}, m), 0);
    TurnSession s = session_of(m.get());
    // One sample more than the window holds. The buffer is far smaller than the largest count
    // below, so the count has to be refused before any sample is read.
    const std::vector<float> clip(6401, 0.1f);
    const struct {
        int64_t n;
        const char *line;
    } cases[] = {
        {0, "smart_turn: clip of 0 samples outside 1..6400"},
        {6401, "smart_turn: clip of 6401 samples outside 1..6400"},
        {-5, "smart_turn: clip of -5 samples outside 1..6400"},
        {int64_t{1} << 33, "smart_turn: clip of 8589934592 samples outside 1..6400"},
    };
    for (const auto &c : cases) {
        // A new capture for each case, so a line logged by an earlier one cannot satisfy the
        // check.
        LogCapture log;
        float p = -7.0f;
        EXPECT_EQ(st::score_clip(s.get(), clip.data(), c.n, &p), TRANSCRIBE_ERR_INVALID_ARG) << c.n;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.line)) << c.line;
        // A refused call leaves the caller's result untouched.
        EXPECT_EQ(p, -7.0f);
    }
}

TEST_F(SmartTurn, AbortBeforeTheGraphStopsTheClip) {
    ModelPtr m;
    ASSERT_EQ(load(ModelRecipe{}, m), 0);
    TurnSession s = session_of(m.get());
    int asked = 0;
    // Counts how often it is asked and always says stop.
    s->abort_callback = [](void *u) {
        ++*static_cast<int *>(u);
        return true;
    };
    s->abort_user_data = &asked;
    const std::vector<float> clip = tolva::test::noisy_sine(1000, 4);
    float p = -7.0f;
    EXPECT_EQ(st::score_clip(s.get(), clip.data(), 1000, &p), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(p, -7.0f);
    // No scheduler exists yet, so the abort came before any graph was set up. The single call
    // counted above agrees with that.
    EXPECT_EQ(s->sched, nullptr);
}

TEST_F(SmartTurn, ScoresARealClipEndToEnd) {
    const auto clips = tolva::test::librivox_clips();
    ASSERT_FALSE(clips.empty());
    const std::vector<float> audio = tolva::test::read_wav(clips.front());
    // The score below starts M samples before the end of the audio; a shorter recording would make
    // that offset wrap around.
    ASSERT_GE(audio.size(), 6400u);
    const std::string path = write(ModelRecipe{});
    transcribe_model *raw = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), 0);
    std::unique_ptr<transcribe_model, ModelFree> m(raw);
    const transcribe::TurnOps *ops = m->arch->turn_ops;
    const int32_t M = ops->info(m.get())->max_audio_samples;
    TurnSession s = session_of(m.get());
    float p = -1.0f;
    // Takes the last M samples, the stretch that ends where the recording ends.
    ASSERT_EQ(ops->score_clip(s.get(), audio.data() + audio.size() - M, M, &p), 0);
    EXPECT_TRUE(std::isfinite(p) && p > 0.0f && p < 1.0f) << p;
    // The same clip again on the kept scheduler gives the same answer.
    float again = -1.0f;
    ASSERT_EQ(ops->score_clip(s.get(), audio.data() + audio.size() - M, M, &again), 0);
    // Equal bits, not merely close: the first run must leave nothing in the session that changes
    // the second.
    EXPECT_EQ(again, p);
}

} // namespace

namespace {

// Loads `input` as the model-loader fuzz target does (first byte: load parameters) and scores one
// clip through the turn table: the load's status, or the score's.
int load_and_score(const std::string &input, const std::string &path, float *p) {
    // Byte 0 selects the load parameters and the rest is the model file, so `input` must hold at
    // least one byte; substr(1) throws on an empty string.
    tolva::test::write_bytes(path, input.substr(1));
    const transcribe_model_load_params params = tolva::test::seed_load_params(static_cast<uint8_t>(input[0]));
    transcribe_model *raw = nullptr;
    if (int st = transcribe_model_load_file(path.c_str(), &params, &raw)) return st;
    std::unique_ptr<transcribe_model, ModelFree> m(raw);
    const transcribe::TurnOps *ops = m->arch->turn_ops;
    // A damaged file may load as a model without a turn table; -1 reports that instead of calling
    // through a null pointer.
    if (ops == nullptr) return -1;
    // Declared after the model, so it is destroyed before it on every return.
    TurnSession s(ops->new_session());
    s->model = m.get();
    s->n_threads = 1;
    // A full window of one constant value. Its variance is 0, so eps alone keeps the normalisation
    // from dividing by zero.
    const std::vector<float> clip(static_cast<size_t>(ops->info(m.get())->max_audio_samples), 0.5f);
    return ops->score_clip(s.get(), clip.data(), static_cast<int64_t>(clip.size()), p);
}

TEST_F(SmartTurn, FuzzSeedScoresAndDamagedCopiesGiveStatuses) {
    const std::string seeds = std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/";
    const std::string scratch = (dir.path() / "seed.gguf").string();
    float p = -1.0f;
    const std::string seed = tolva::test::read_bytes(seeds + "smart_turn_gguf");
    ASSERT_GT(seed.size(), 1024u);
    EXPECT_EQ(load_and_score(seed, scratch, &p), 0);
    EXPECT_TRUE(std::isfinite(p) && p >= 0.0f && p <= 1.0f) << p;
    // Loaded without weights, the model refuses to score.
    std::string metadata = seed;
    // Sets one more bit of the parameter byte and leaves the model bytes alone, so the result
    // differs only by how the file is loaded.
    metadata[0] = static_cast<char>(metadata[0] | 4);
    EXPECT_EQ(load_and_score(metadata, scratch, &p), TRANSCRIBE_ERR_INVALID_ARG);
    const std::vector<float> noise = tolva::test::seeded_values(71, 96);
    // The first 48 noise values choose the positions and the last 48 the new bytes. The fixed seed
    // damages the same places on every run.
    for (size_t i = 0; i < 48; ++i) {
        std::string damaged = seed;
        // Maps noise from -1..1 to an offset near the start of the file; 0 gives 1 + 700 = 701.
        // The added 1 skips the parameter byte, so every copy loads with the seed's own
        // parameters.
        const size_t at = 1 + static_cast<size_t>((noise[i] * 0.5f + 0.5f) * 1400.0f);
        damaged[at] = static_cast<char>(static_cast<uint8_t>((noise[i + 48] * 0.5f + 0.5f) * 255.0f));
        // Any status; a crash fails the test binary.
        load_and_score(damaged, scratch, &p);
    }
    transcribe_log_set(nullptr, nullptr);
}

} // namespace
