// silero_vad scoring through the in-process interface: blocks and calls of any size give the same
// probabilities, sessions keep their own state, reset, abort, released scratch, and the activations.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/silero_vad/model.h"
#include "core/session.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "silero_vad_fixture.h"
#include "temp_dir.h"
#include "test_family.h"
#include "transcribe.h"
#include "transcribe_vad.hpp"

namespace {

using tolva::test::SileroShape;
using tolva::test::TempDir;
namespace sv = transcribe::silero_vad;
namespace vad = transcribe::vad;

// Blocks of different sizes run graphs of different widths, whose products may sum in another order.
constexpr float kBlockTolerance = 2e-6f;

// Speech-like test audio: a few tones with a slow envelope and seeded noise.
std::vector<float> test_audio(int frames, int frame_samples, uint32_t seed) {
    const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(frame_samples);
    // The noise goes into the buffer first and the loop then rescales it in place, so audio[i] on
    // the right-hand side below is still the raw noise value. One seed gives one signal.
    std::vector<float> audio = tolva::test::seeded_values(seed, n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // The envelope swings between 0 and 1 about 1.3 times a second, so the tones fade out
        // completely and come back, and the probabilities have something to follow.
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 1.3 * t);
        audio[i] = static_cast<float>(0.05 * audio[i] + envelope * (0.3 * std::sin(2.0 * M_PI * 220.0 * t) +
                                                                     0.2 * std::sin(2.0 * M_PI * 1375.0 * t)));
    }
    return audio;
}

// Holds one loaded standard-shape model per test and the sessions made on it. Tests take sessions
// from new_session and do not free them; TearDown does, before it frees the model those sessions
// point to.
class SileroVadSession : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("m.gguf");
        ASSERT_TRUE(tolva::test::write_silero_gguf(path, SileroShape::standard(), 11));
        ASSERT_EQ(vad::load_model(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
        F = vad::frame_samples(model);
    }
    void TearDown() override {
        for (transcribe_vad_session *s : sessions) vad::session_free(s);
        transcribe_model_free(model);
    }
    // Registers the session for TearDown, so a test that stops early at an ASSERT does not leak
    // it.
    transcribe_vad_session *new_session(int threads = 2) {
        transcribe_vad_session *s = nullptr;
        EXPECT_EQ(vad::session_new(model, threads, &s), TRANSCRIBE_OK);
        sessions.push_back(s);
        return s;
    }
    // Scores `audio` in calls of the given sizes (repeated), starting from the session's state.
    std::vector<float> score_in_calls(transcribe_vad_session *s, const std::vector<float> &audio,
                                      const std::vector<int> &calls) {
        // Counts whole frames; samples after the last whole frame are not scored.
        const int64_t frames = static_cast<int64_t>(audio.size()) / F;
        // Prefilled with -1, which no probability can be, so a frame that was not written stands
        // out.
        std::vector<float> probs(static_cast<size_t>(frames), -1.0f);
        int64_t done = 0;
        // Walks `calls` cyclically until the audio is used up. With {7} and 300 frames that is 42
        // calls of 7 and a last one cut to 6; {3, 256, 1, 40} adds up to exactly 300 in one pass.
        for (size_t c = 0; done < frames; ++c) {
            const int64_t n = std::min<int64_t>(calls[c % calls.size()], frames - done);
            // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
            // cannot be used in a function that returns one.
            EXPECT_EQ(vad::score(s, audio.data() + done * F, n, probs.data() + done), TRANSCRIBE_OK);
            done += n;
        }
        return probs;
    }
    // The downcast holds because the fixture's model is a silero_vad one. It lets a test read the
    // cached graph behind the public session type.
    static sv::Session &inner(transcribe_vad_session *s) { return static_cast<sv::Session &>(*s); }

    TempDir dir;
    std::string path;
    transcribe_model *model = nullptr;
    // Samples per frame, read from the model in SetUp; frame f of a signal starts at sample f * F.
    int F = 0;
    std::vector<transcribe_vad_session *> sessions;
};

// Compares by the largest absolute difference, so a failure prints one number instead of one line
// per frame. The size check comes first because the loop indexes b by a's length; its ASSERT
// leaves this helper but not the calling test.
void expect_close(const std::vector<float> &a, const std::vector<float> &b, float tolerance, const std::string &what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    float worst = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    EXPECT_LE(worst, tolerance) << what;
}

TEST_F(SileroVadSession, CallSizesDoNotChangeTheProbabilities) {
    const std::vector<float> audio = test_audio(300, F, 1);
    transcribe_vad_session *s = new_session();
    const std::vector<float> whole = score_in_calls(s, audio, {300});
    EXPECT_EQ(inner(s).cache.n_windows, 44) << "300 frames: a 256-window block, then a 44-window one";
    float lo = 1.0f, hi = 0.0f;
    for (float p : whole) {
        // The open interval also rejects NaN, since both comparisons are then false.
        ASSERT_TRUE(p > 0.0f && p < 1.0f);
        lo = std::min(lo, p);
        hi = std::max(hi, p);
    }
    // If the output hardly moved, every way of cutting the calls would agree and the comparisons
    // below would prove nothing.
    EXPECT_GT(hi - lo, 0.01f) << "the fixture's probabilities move with the audio";

    const struct {
        const char *name;
        std::vector<int> calls;
        // Window count of the graph left by the last block. 7 per call ends on 300 - 42 * 7 = 6
        // frames and 37 per call on 300 - 8 * 37 = 4. A single frame is expected to leave a graph
        // of 4 windows, wider than the call itself.
        int last_graph;
    } cases[] = {{"one frame per call", {1}, 4}, {"7 per call", {7}, 6}, {"256 per call", {256}, 44},
                 {"37 per call", {37}, 4}, {"mixed", {3, 256, 1, 40}, 40}};
    for (const auto &c : cases) {
        // Without the reset each case would go on from the state at the end of the previous one
        // and could not match `whole`.
        vad::reset(s);
        expect_close(score_in_calls(s, audio, c.calls), whole, kBlockTolerance, c.name);
        EXPECT_EQ(inner(s).cache.n_windows, c.last_graph) << c.name;
    }
    vad::reset(s);
    // Exact equality is fair here because the same cut into blocks runs graphs of the same widths;
    // the tolerance above is for different widths.
    EXPECT_EQ(score_in_calls(s, audio, {300}), whole) << "the same blocks give the same bits";
}

TEST_F(SileroVadSession, SessionsKeepTheirOwnStateAndResetReturnsToTheStart) {
    const std::vector<float> a = test_audio(40, F, 2);
    const std::vector<float> b = test_audio(40, F, 3);
    transcribe_vad_session *alone = new_session();
    // The wanted values come from a session that scores each signal in one piece, with a reset
    // between the two.
    const std::vector<float> want_a = score_in_calls(alone, a, {40});
    vad::reset(alone);
    const std::vector<float> want_b = score_in_calls(alone, b, {40});

    transcribe_vad_session *sa = new_session();
    transcribe_vad_session *sb = new_session();
    std::vector<float> got_a(40), got_b(40);
    // Eight rounds of 5 frames, alternating between the sessions, so state shared by the two would
    // leak from one signal into the other.
    for (int f = 0; f < 40; f += 5) {
        ASSERT_EQ(vad::score(sa, a.data() + f * F, 5, got_a.data() + f), TRANSCRIBE_OK);
        ASSERT_EQ(vad::score(sb, b.data() + f * F, 5, got_b.data() + f), TRANSCRIBE_OK);
        // By now sb has scored frames 20 to 24, so the reset takes effect from frame 25 on.
        if (f == 20) vad::reset(sb); // resetting one leaves the other alone
    }
    expect_close(got_a, want_a, kBlockTolerance, "interleaved session a");
    // After its reset at frame 25, b scored frames 25.. from the start state.
    transcribe_vad_session *fresh = new_session();
    // Frames 25 to 39, the 15 that sb scored after its reset.
    std::vector<float> tail(15);
    ASSERT_EQ(vad::score(fresh, b.data() + 25 * F, 15, tail.data()), TRANSCRIBE_OK);
    expect_close(std::vector<float>(got_b.begin() + 25, got_b.end()), tail, kBlockTolerance, "b after its reset");

    // The first frame after a reset sees zero context: a session that scored other audio first, then
    // was reset, gives the same first probabilities as a new one.
    vad::reset(sa);
    // sa has scored all 40 frames of signal a by now, so leftover context or state would show in
    // these five values.
    std::vector<float> again(5);
    ASSERT_EQ(vad::score(sa, b.data(), 5, again.data()), TRANSCRIBE_OK);
    expect_close(again, std::vector<float>(want_b.begin(), want_b.begin() + 5), kBlockTolerance, "after reset");
}

// A refused score ends the stream like any failed one: the next call starts from the start state, so
// no NaN is carried into the state and no audio is spliced around the refused piece.
TEST_F(SileroVadSession, ARefusedScoreEndsTheStream) {
    const std::vector<float> audio = test_audio(20, F, 5);
    transcribe_vad_session *fresh = new_session();
    std::vector<float> want(10);
    // Frames 10 to 19 from the start state: what the session must give after each refusal if
    // nothing of the first ten frames is kept.
    ASSERT_EQ(vad::score(fresh, audio.data() + 10 * F, 10, want.data()), TRANSCRIBE_OK);
    std::vector<float> with_nan(audio.begin(), audio.begin() + 2 * F);
    // The bad sample sits in the second of two frames, so the call is refused although its first
    // frame is fine.
    with_nan[F + 7] = NAN;
    std::vector<float> with_inf = with_nan;
    with_inf[F + 7] = -INFINITY;
    std::vector<float> probs(10);
    const struct {
        const char *name;
        const float *pcm;
        int64_t n;
    } refused[] = {
        {"a NaN sample", with_nan.data(), 2},
        {"an infinite sample", with_inf.data(), 2},
        {"null samples with a count", nullptr, 2},
        {"a negative count", audio.data(), -1},
    };
    transcribe_vad_session *s = new_session();
    for (const auto &c : refused) {
        // Moves the session away from the start state first; otherwise the check after the refusal
        // would pass even if the state had been kept.
        ASSERT_EQ(vad::score(s, audio.data(), 10, probs.data()), TRANSCRIBE_OK) << c.name;
        EXPECT_EQ(vad::score(s, c.pcm, c.n, probs.data()), TRANSCRIBE_ERR_INVALID_ARG) << c.name;
        ASSERT_EQ(vad::score(s, audio.data() + 10 * F, 10, probs.data()), TRANSCRIBE_OK) << c.name;
        expect_close(probs, want, kBlockTolerance, c.name);
    }
}

TEST_F(SileroVadSession, AbortZeroFramesAndBadArguments) {
    const std::vector<float> audio = test_audio(600, F, 4);
    transcribe_vad_session *s = new_session();
    std::vector<float> probs(600, -1.0f);

    EXPECT_EQ(vad::score(s, audio.data(), 0, probs.data()), TRANSCRIBE_OK);
    // Null pointers are accepted when the count is zero; the same null samples with a count of 3
    // are refused further down.
    EXPECT_EQ(vad::score(s, nullptr, 0, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(probs, std::vector<float>(600, -1.0f)) << "n = 0 writes nothing";

    int calls = 0;
    struct Stop {
        int *calls;
        int after;
    } stop{&calls, 0};
    // Captures nothing, so it converts to a plain function pointer, and its state travels through
    // `user`. It asks to stop once it has been called more than `after` times: with after = 0 on
    // the first call (1 > 0), with after = 1 on the second (2 > 1).
    auto callback = [](void *user) {
        auto *st = static_cast<Stop *>(user);
        return ++*st->calls > st->after;
    };
    vad::set_abort_callback(s, callback, &stop);
    EXPECT_EQ(vad::score(s, audio.data(), 600, probs.data()), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_EQ(probs, std::vector<float>(600, -1.0f)) << "an abort at once writes nothing";

    // Stopping before the second block keeps the first block's 256 probabilities.
    s->aborted = false;
    calls = 0;
    stop.after = 1;
    EXPECT_EQ(vad::score(s, audio.data(), 600, probs.data()), TRANSCRIBE_ERR_ABORTED);
    // Two calls for one finished block: the callback is asked once before each block, and the
    // second answer stops the run.
    EXPECT_EQ(calls, 2);
    for (int f = 0; f < 600; ++f) EXPECT_EQ(probs[static_cast<size_t>(f)] >= 0.0f, f < 256) << f;

    // The callback is still installed and would stop the next block (3 > 1), so getting
    // INVALID_ARG here shows that the arguments are checked before it is asked.
    EXPECT_EQ(vad::score(s, nullptr, 3, probs.data()), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(vad::score(s, audio.data(), 3, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(vad::score(s, audio.data(), -1, probs.data()), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(vad::score(nullptr, audio.data(), 3, probs.data()), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST_F(SileroVadSession, AReleasedScratchIsRebuiltByTheNextScore) {
    const std::vector<float> audio = test_audio(20, F, 5);
    transcribe_vad_session *s = new_session();
    const std::vector<float> want = score_in_calls(s, audio, {10});
    vad::reset(s);
    std::vector<float> got(20);
    ASSERT_EQ(vad::score(s, audio.data(), 10, got.data()), TRANSCRIBE_OK);
    // Released in the middle of the stream, between frames 9 and 10, where the second call depends
    // on the state left by the first.
    s->release_scratch();
    EXPECT_EQ(inner(s).cache.n_windows, 0);
    EXPECT_EQ(inner(s).cache.graph, nullptr);
    ASSERT_EQ(vad::score(s, audio.data() + 10 * F, 10, got.data() + 10), TRANSCRIBE_OK);
    EXPECT_EQ(inner(s).cache.n_windows, 10);
    // Both runs use two blocks of 10, so equal bits can be asked for.
    EXPECT_EQ(got, want) << "the context and the LSTM state survive the released scratch";
}

// A session scored before any reset starts from the reset state instead of reading unsized state.
TEST_F(SileroVadSession, AScoreBeforeTheFirstResetStartsFromTheResetState) {
    const std::vector<float> audio = test_audio(9, F, 6);
    transcribe_vad_session *ready = new_session();
    const std::vector<float> want = score_in_calls(ready, audio, {9});

    // Made straight from the family's table instead of through vad::session_new, so the test
    // attaches the model and thread count itself and calls no reset before scoring.
    transcribe_vad_session *raw = model->arch->vad_ops->new_session();
    raw->model = model;
    raw->n_threads = 2;
    sessions.push_back(raw);
    std::vector<float> got(9);
    ASSERT_EQ(model->arch->vad_ops->score(raw, audio.data(), 9, got.data()), TRANSCRIBE_OK);
    EXPECT_EQ(got, want);
}

TEST(SileroVadInterface, SessionsNeedAVoiceActivityModelWithWeights) {
    TempDir dir;
    tolva::test::register_test_family();
    // Starts as a made-up non-null address, so the null check after the failed load shows that
    // load_model cleared the pointer. It is not dereferenced. The session pointer below is set up
    // the same way.
    transcribe_model *model = reinterpret_cast<transcribe_model *>(0x1);
    EXPECT_EQ(vad::load_model(tolva::test::write_test_model(dir.file("asr.gguf")).c_str(), nullptr, &model),
              TRANSCRIBE_ERR_ROLE_UNSUPPORTED);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(vad::load_model(dir.file("missing.gguf").c_str(), nullptr, &model), TRANSCRIBE_ERR_FILE_NOT_FOUND);

    // An ASR model loaded through the C interface has no voice-activity sessions.
    ASSERT_EQ(transcribe_model_load_file(dir.file("asr.gguf").c_str(), nullptr, &model), TRANSCRIBE_OK);
    transcribe_vad_session *s = reinterpret_cast<transcribe_vad_session *>(0x1);
    EXPECT_EQ(vad::session_new(model, 1, &s), TRANSCRIBE_ERR_ROLE_UNSUPPORTED);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(vad::frame_samples(model), 0);
    transcribe_model_free(model);

    ASSERT_TRUE(tolva::test::write_silero_gguf(dir.file("v.gguf"), SileroShape::small(), 1));
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    // With the metadata alone the frame size is still known, 32 samples for the small shape, but
    // opening a session is refused.
    p.metadata_only = 1;
    ASSERT_EQ(vad::load_model(dir.file("v.gguf").c_str(), &p, &model), TRANSCRIBE_OK);
    EXPECT_EQ(vad::frame_samples(model), 32);
    EXPECT_EQ(vad::session_new(model, 1, &s), TRANSCRIBE_ERR_INVALID_ARG) << "no weights to score with";
    EXPECT_EQ(vad::session_new(nullptr, 1, &s), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(vad::session_new(model, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    transcribe_model_free(model);
}

// The exponential the LSTM step uses, and the two activations on it, against the library's.
TEST(SileroVadActivations, PolynomialExponential) {
    float worst_exp = 0.0f, worst_sigmoid = 0.0f, worst_tanh = 0.0f;
    // The range stays where exp is a normal float: exp(-87) is about 1.6e-38 and exp(88) about
    // 1.7e38. The error is relative because the values span that whole range; the sigmoid and tanh
    // below are bounded by 1 and use absolute error.
    for (float x = -87.0f; x <= 88.0f; x += 0.0137f) {
        worst_exp = std::max(worst_exp, std::fabs(sv::fast_exp(x) / std::exp(x) - 1.0f));
    }
    for (float x = -20.0f; x <= 20.0f; x += 0.00731f) {
        worst_sigmoid = std::max(worst_sigmoid, std::fabs(sv::fast_sigmoid(x) - 1.0f / (1.0f + std::exp(-x))));
        worst_tanh = std::max(worst_tanh, std::fabs(sv::fast_tanh(x) - std::tanh(x)));
    }
    EXPECT_LT(worst_exp, 4e-7f);
    EXPECT_LT(worst_sigmoid, 2e-7f);
    EXPECT_LT(worst_tanh, 4e-7f);
    EXPECT_EQ(sv::fast_exp(0.0f), 1.0f);
    // Equal results at 200 and 88 mean that the upper clamp lies no higher than 88.
    EXPECT_EQ(sv::fast_exp(200.0f), sv::fast_exp(88.0f)) << "clamped";
    EXPECT_GT(sv::fast_exp(-200.0f), 0.0f) << "clamped, still a normal number";
    EXPECT_EQ(sv::fast_tanh(-0.5f), -sv::fast_tanh(0.5f));
}

} // namespace
