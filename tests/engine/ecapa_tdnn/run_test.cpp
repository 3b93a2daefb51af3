// The ecapa_tdnn run: host-side input preparation, and whole runs through the engine's C interface
// on a tiny random-weight model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/run.h"
#include "family_model.h"
#include "fixture.h"
#include "loader_seed.h"
#include "log_capture.h"
#include "speech_clips.h"
#include "temp_dir.h"
#include "transcribe.h"

namespace {

using tolva::test::LogCapture;
using tolva::test::TempDir;
using tolva::test::ecapa::EcapaRecipe;
namespace et = transcribe::ecapa_tdnn;

// Lets unique_ptr release handles that the C interface created. A session points at its model, so
// each test declares the Model before its Langid; locals are destroyed in reverse order, and the
// session goes first.
struct ModelFree {
    void operator()(transcribe_model *m) const { transcribe_model_free(m); }
};
struct LangidFree {
    void operator()(transcribe_langid_session *s) const { transcribe_langid_session_free(s); }
};
using Model = std::unique_ptr<transcribe_model, ModelFree>;
using Langid = std::unique_ptr<transcribe_langid_session, LangidFree>;

// Returns null when the file cannot be written, so callers check the result before using it. The
// temporary directory goes out of scope on return while the model lives on, so no later run may
// count on finding the file.
Model load(const EcapaRecipe &recipe) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!tolva::test::ecapa::write_model(path, recipe)) return nullptr;
    transcribe_model *m = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &m), 0);
    return Model(m);
}

// Every session opened here uses one thread. The tests below compare logits for exact equality, so
// the sessions they compare should not differ in setup.
Langid open(transcribe_model *m) {
    transcribe_langid_session_params p;
    transcribe_langid_session_params_init(&p);
    p.n_threads = 1;
    transcribe_langid_session *s = nullptr;
    EXPECT_EQ(transcribe_langid_session_init(m, &p, &s), 0);
    return Langid(s);
}

// The logits in label order, read back from the ranked candidates.
std::vector<float> logits_of(transcribe_langid_session *s, int labels) {
    transcribe_langid_result r;
    transcribe_langid_result_init(&r);
    EXPECT_EQ(transcribe_langid_get_result(s, &r), 0);
    EXPECT_EQ(r.n_candidates, labels);
    // Starting from NaN exposes a label that no candidate names. If one label were listed twice,
    // another would keep its NaN, which fails both the isfinite checks and any equality
    // comparison.
    std::vector<float> out(size_t(labels), std::nanf(""));
    float previous = INFINITY;
    for (int i = 0; i < r.n_candidates; ++i) {
        transcribe_langid_candidate c;
        transcribe_langid_candidate_init(&c);
        EXPECT_EQ(transcribe_langid_get_candidate(s, i, &c), 0);
        // Ties are allowed, and the first candidate passes because `previous` starts at infinity.
        // Candidates (label 3, 2.0) and (label 0, 1.0) put 2.0 in out[3] and 1.0 in out[0].
        EXPECT_LE(c.logit, previous) << "candidates rank by logit";
        previous = c.logit;
        out[size_t(c.label)] = c.logit;
    }
    return out;
}

// The default of five labels matches what the default recipe's model reports in the first EcapaRun
// test. A recipe with another label count has to pass its own.
std::vector<float> run(transcribe_langid_session *s, const std::vector<float> &audio, int labels = 5) {
    EXPECT_EQ(transcribe_langid_run(s, audio.data(), int(audio.size()), nullptr), 0);
    return logits_of(s, labels);
}

TEST(EcapaHost, ReflectTableAndUnfoldedInput) {
    std::vector<int32_t> idx;
    et::build_reflect_index(5, 2, idx);
    // The table has T + 2 * padding = 9 entries: two mirrored frames, the five real ones, then two
    // mirrored again. The edge frames 0 and 4 are not repeated.
    EXPECT_EQ(idx, (std::vector<int32_t>{2, 1, 0, 1, 2, 3, 4, 3, 2}));

    et::HParams hp;
    hp.num_mels = 3;
    hp.kernel_sizes = {5, 3, 3, 3, 1};
    hp.dilations = {1, 1, 1, 1, 1};
    const int64_t T = 5, M = 3, W = et::unfolded_width(hp);
    // Five taps of three bands fill only 15 of the 32 columns; the rest of each row is padding.
    ASSERT_EQ(W, 32);
    std::vector<float> frames(size_t(T * M));
    // Each value names its source, the tens giving the frame and the units the band, so a wrong
    // tap shows up directly: 42 is frame 4, band 2.
    for (int64_t t = 0; t < T; ++t)
        for (int64_t m = 0; m < M; ++m) frames[size_t(t * M + m)] = float(10 * t + m);
    std::vector<float> u;
    et::build_blk0_im2col(hp, frames.data(), T, u);
    ASSERT_EQ(u.size(), size_t(T * W));
    // Only the first and last rows are checked, where the reflection acts on both sides. Row 0,
    // tap 0, band 1 is u[1] and must be 21; row 4, tap 4, band 0 is u[140] and must be 20.
    const std::map<int64_t, std::vector<int64_t>> taps = {{0, {2, 1, 0, 1, 2}}, {4, {2, 3, 4, 3, 2}}};
    for (const auto &[row, source] : taps) {
        for (int64_t j = 0; j < 5; ++j)
            for (int64_t m = 0; m < M; ++m) EXPECT_EQ(u[size_t(row * W + j * M + m)], float(10 * source[size_t(j)] + m));
        // The padding columns must be written as zeros, since they are part of the row that the
        // weights multiply.
        for (int64_t p = 5 * M; p < W; ++p) EXPECT_EQ(u[size_t(row * W + p)], 0.0f);
    }
}

TEST(EcapaRun, LogitsAreFiniteRankedAndIndependentOfTheSessionsHistory) {
    Model m = load(EcapaRecipe{});
    ASSERT_NE(m, nullptr);
    transcribe_langid_info info;
    transcribe_langid_info_init(&info);
    ASSERT_EQ(transcribe_langid_get_info(m.get(), &info), 0);
    EXPECT_EQ(info.n_labels, 5);
    EXPECT_STREQ(transcribe_langid_label_code(m.get(), 2), "fr");
    EXPECT_EQ(transcribe_langid_label_index(m.get(), "deu"), 1);

    const std::vector<float> short_clip = tolva::test::noisy_sine(8000, 3);
    const std::vector<float> long_clip = tolva::test::noisy_sine(20000, 4);
    Langid a = open(m.get()), b = open(m.get());
    const std::vector<float> first = run(a.get(), short_clip);
    for (float v : first) EXPECT_TRUE(std::isfinite(v));
    // Finite values alone would also pass for a network that gives every label the same logit.
    EXPECT_NE(*std::max_element(first.begin(), first.end()), *std::min_element(first.begin(), first.end()));
    // A second, longer run on the same session, then the first length again: each equals a fresh run.
    const std::vector<float> second = run(a.get(), long_clip);
    // Session `b` has run nothing before, so exact equality shows that the earlier short clip left
    // no trace in `a`. The next line covers the opposite direction, from long back to short, where
    // stale data from the larger run could remain.
    EXPECT_EQ(second, run(b.get(), long_clip));
    EXPECT_EQ(run(a.get(), short_clip), first);
}

TEST(EcapaRun, ShortClipsAndPaddingsBeyondTheFramesAreRefused) {
    Model m = load(EcapaRecipe{});
    ASSERT_NE(m, nullptr);
    Langid s = open(m.get());
    const std::vector<float> audio = tolva::test::noisy_sine(8000, 5);
    // One sample below the accepted minimum; the same buffer at its full 8,000 samples is accepted
    // further down.
    EXPECT_EQ(transcribe_langid_run(s.get(), audio.data(), 7999, nullptr), TRANSCRIBE_ERR_AUDIO_TOO_SHORT);

    // 8,000 samples at hop 160 give 51 frames: a padding of 50 fits, 51 does not.
    EcapaRecipe fits, too_wide;
    // Reflection reaches at most T - 1 frames back, so with 51 frames a padding of 50 is the
    // limit. At 51, frame 0 would need frame 51, one past the last. The two recipes change
    // different stages, so the check cannot cover just one of them.
    fits.overrides["stt.ecapa_tdnn.dilations"] = std::vector<int32_t>{1, 50, 3, 4, 1};
    too_wide.overrides["stt.ecapa_tdnn.dilations"] = std::vector<int32_t>{1, 2, 3, 51, 1};
    // Both models load, because the limit depends on the clip's frame count, which is known only
    // at the run.
    Model ok = load(fits), wide = load(too_wide);
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(wide, nullptr);
    Langid so = open(ok.get()), sw = open(wide.get());
    EXPECT_EQ(transcribe_langid_run(so.get(), audio.data(), 8000, nullptr), 0);
    LogCapture log;
    EXPECT_EQ(transcribe_langid_run(sw.get(), audio.data(), 8000, nullptr), TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "ecapa_tdnn run: T=51 is too short for reflect padding 51"));
}

TEST(EcapaRun, OnlyTheFirst480000SamplesCount) {
    Model m = load(EcapaRecipe{});
    ASSERT_NE(m, nullptr);
    const std::vector<float> audio = tolva::test::noisy_sine(600000, 6);
    Langid a = open(m.get()), b = open(m.get());
    // The 120,000 samples past the limit must have no influence at all, so the cut has to come
    // before anything computed over the whole clip.
    const std::vector<float> all = run(a.get(), audio);
    const std::vector<float> head(audio.begin(), audio.begin() + 480000);
    EXPECT_EQ(all, run(b.get(), head));
}

TEST(EcapaRun, AttentionBiasChangesNoLogit) {
    EcapaRecipe shifted;
    // Only the attention bias is altered, by the same amount in every channel. The softmax runs
    // over frames, and exp(x + 3) divided by the sum of exp(x + 3) is the same weight as without
    // the 3.
    shifted.edit_values = [](const std::string &name, std::vector<float> &v) {
        if (name == "asp.attn.bias")
            for (float &x : v) x += 3.0f;
    };
    Model base = load(EcapaRecipe{}), other = load(shifted);
    ASSERT_NE(base, nullptr);
    ASSERT_NE(other, nullptr);
    const std::vector<float> audio = tolva::test::noisy_sine(9000, 7);
    Langid a = open(base.get()), b = open(other.get());
    // Exact equality is stricter than the algebra: adding the bias and letting it cancel could
    // still change the rounding.
    EXPECT_EQ(run(a.get(), audio), run(b.get(), audio));
}

// Counts its calls through `data`: the first returns false and lets the run go on, the second and
// later ones return true.
bool abort_after_first_poll(void *data) { return ++*static_cast<int *>(data) > 1; }

TEST(EcapaRun, AbortAfterTheFrontEndLeavesTheLogitsUntouched) {
    Model m = load(EcapaRecipe{});
    ASSERT_NE(m, nullptr);
    // Uses the engine's function directly, because the test needs to see the output vector and the
    // session's fields.
    std::unique_ptr<transcribe_langid_session> s(et::langid_new_session());
    s->model = m.get();
    s->n_threads = 1;
    int polls = 0;
    s->abort_callback = abort_after_first_poll;
    s->abort_user_data = &polls;
    const std::vector<float> audio = tolva::test::noisy_sine(8000, 8);
    // A marker value: a run that cleared or resized the vector before noticing the abort would be
    // caught below.
    std::vector<float> logits = {42.0f};
    EXPECT_EQ(et::langid_run(s.get(), audio.data(), int(audio.size()), logits), TRANSCRIBE_ERR_ABORTED);
    // Exactly two polls: the run got past the first and did not ask again once it was told to
    // stop.
    EXPECT_EQ(polls, 2);
    EXPECT_TRUE(s->aborted);
    EXPECT_EQ(logits, std::vector<float>{42.0f});
}

// Real speech: one finite logit per label, ranked candidates with probabilities summing to one.
TEST(EcapaRun, LibriVoxClipGivesOneFiniteLogitPerLabel) {
    const auto clips = tolva::test::librivox_clips();
    ASSERT_FALSE(clips.empty());
    std::vector<float> audio = tolva::test::read_wav(clips.front());
    ASSERT_GE(audio.size(), 8000u);
    if (audio.size() > 48000) audio.resize(48000); // three seconds are enough and keep the test fast
    Model m = load(EcapaRecipe{});
    ASSERT_NE(m, nullptr);
    Langid s = open(m.get());
    const std::vector<float> logits = run(s.get(), audio);
    for (float v : logits) EXPECT_TRUE(std::isfinite(v));
    // `run` has already checked the ranking and that there are five candidates, so this loop only
    // sums their probabilities. The sum is the same in any order.
    double mass = 0;
    for (int i = 0; i < 5; ++i) {
        transcribe_langid_candidate c;
        transcribe_langid_candidate_init(&c);
        ASSERT_EQ(transcribe_langid_get_candidate(s.get(), i, &c), 0);
        mass += c.p;
    }
    EXPECT_NEAR(mass, 1.0, 1e-5);
}

// The model loader's fuzz seed is this fixture (CPU, the first byte); it loads and identifies, and
// copies with one byte of the key table damaged give statuses, not crashes.
TEST(EcapaRun, LoaderFuzzSeedReachesTheRun) {
    const std::string seed_path = std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/ecapa_tdnn_gguf";
    TempDir dir;
    // With this variable set, the test rewrites the seed in the source tree before reading it, so
    // the checks below run on the new file. Needed when the fixture's format changes.
    if (std::getenv("TOLVA_ECAPA_WRITE_SEEDS") != nullptr) {
        ASSERT_TRUE(tolva::test::ecapa::write_model(dir.file("seed.gguf"), EcapaRecipe{}));
        ASSERT_TRUE(tolva::test::write_bytes(seed_path, std::string(1, '\x01') + tolva::test::read_bytes(dir.file("seed.gguf"))));
    }
    const std::string seed = tolva::test::read_bytes(seed_path);
    ASSERT_GT(seed.size(), 4096u);
    transcribe_log_set(nullptr, nullptr);
    auto load_and_identify = [&](const std::string &input) {
        // Drops the leading byte, which is not part of the model file. The backend is fixed to the
        // CPU below whatever that byte says.
        tolva::test::write_bytes(dir.file("m.gguf"), input.substr(1));
        transcribe_model_load_params p;
        transcribe_model_load_params_init(&p);
        p.backend = TRANSCRIBE_BACKEND_CPU;
        transcribe_model *raw = nullptr;
        int st = transcribe_model_load_file(dir.file("m.gguf").c_str(), &p, &raw);
        // Takes ownership before the status is looked at, so the early return cannot leak a model.
        Model m(raw);
        if (st != 0) return st;
        Langid s = open(m.get());
        // A marker of this test's own: it is negative, so the EXPECT_GE in the loop below tells it
        // apart from the statuses that are accepted.
        if (s == nullptr) return -1;
        const std::vector<float> audio(8000, 0.5f);
        return transcribe_langid_run(s.get(), audio.data(), int(audio.size()), nullptr);
    };
    EXPECT_EQ(load_and_identify(seed), 0);
    // The first 60 values choose positions and the last 60 the replacement bytes, so the same
    // copies are tried on every run.
    const std::vector<float> noise = tolva::test::seeded_values(91, 120);
    for (size_t i = 0; i < 60; ++i) {
        std::string damaged = seed;
        // Maps a value from [-1, 1] to an offset from 1 to 1401, so the leading byte stays intact
        // and the size check above keeps the index in range. A value of 0 gives offset 701, and as
        // a replacement byte 127.
        const size_t at = 1 + static_cast<size_t>((noise[i] * 0.5f + 0.5f) * 1400.0f);
        damaged[at] = static_cast<char>(static_cast<uint8_t>((noise[i + 60] * 0.5f + 0.5f) * 255.0f));
        const int st = load_and_identify(damaged);
        // Zero is accepted too, as a changed byte need not make the file unusable.
        EXPECT_GE(st, 0) << i;
    }
}

} // namespace
