// The Kaldi filterbank front end against a double-precision reference (naive DFT), plus its framing,
// stacking and normalisation edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "blocks/kaldi_fbank.h"
#include "signals.h"

using transcribe::KaldiFbankFrontend;
using transcribe::KaldiFbankParams;
using namespace frontend_test;
namespace reference = tolva::test::reference;

namespace {

// A stacked output row joins lfr_m mel frames, so feature_dim is derived here instead of being
// passed in: 80 mels with lfr_m 7 give 560. Tests that need a mismatch overwrite the field
// afterwards.
KaldiFbankParams params(int n_mels, int lfr_m, int lfr_n, bool upscale) {
    KaldiFbankParams p;
    p.n_mels = n_mels;
    p.lfr_m = lfr_m;
    p.lfr_n = lfr_n;
    p.feature_dim = n_mels * lfr_m;
    p.upscale_samples = upscale;
    return p;
}

// The reference's description of the front end p.
reference::KaldiFbank reference_of(const KaldiFbankParams &p) {
    reference::KaldiFbank r;
    r.n_mels = p.n_mels;
    r.sample_rate = p.sample_rate;
    r.frame_length = p.frame_length;
    r.frame_shift = p.frame_shift;
    r.lfr_m = p.lfr_m;
    r.lfr_n = p.lfr_n;
    r.upscale = p.upscale_samples;
    // r borrows the vectors of p by address, so p must outlive the returned description. With
    // apply_cmvn off the pointers keep their defaults, even if p holds vectors.
    if (p.apply_cmvn) {
        r.cmvn_shift = &p.cmvn_shift;
        r.cmvn_scale = &p.cmvn_scale;
    }
    return r;
}

} // namespace

TEST(KaldiFbank, MatchesDoublePrecisionReference) {
    struct Case {
        int n_mels, lfr_m, lfr_n;
        bool upscale, cmvn;
    } cases[] = {{80, 7, 6, true, true}, {80, 1, 1, true, false}, {40, 5, 3, false, true}, {64, 3, 1, false, false}};
    for (const auto &c : cases) {
        KaldiFbankParams p = params(c.n_mels, c.lfr_m, c.lfr_n, c.upscale);
        p.apply_cmvn = c.cmvn;
        // The vectors are filled even for the cases without CMVN, where apply_cmvn alone must
        // decide that they have no effect. Their values differ per dimension, so a shift or scale
        // applied at the wrong index shows up in the comparison.
        for (int d = 0; d < p.feature_dim; ++d) {
            p.cmvn_shift.push_back(-1.0f - 0.01f * d);
            p.cmvn_scale.push_back(0.5f + 0.001f * d);
        }
        const KaldiFbankFrontend fe(p);
        for (const char *kind : {"sine", "chirp", "noise", "silence"}) {
            SCOPED_TRACE(std::string(kind) + " mels=" + std::to_string(c.n_mels) + " lfr=" + std::to_string(c.lfr_m) + "/" +
                         std::to_string(c.lfr_n) + (c.upscale ? " upscaled" : "") + (c.cmvn ? " cmvn" : ""));
            const auto x = make_signal(kind, 6400);
            std::vector<float> out;
            const int32_t n_out = fe.compute(x.data(), x.size(), out);
            // Only whole windows count: (6400 - 400) / 160 truncates to 37, so T is 38.
            const int T = (int)((x.size() - 400) / 160) + 1;
            const reference::Seq want = reference::kaldi_lfr_cmvn(reference_of(p), x);
            // Rounds up, because a last group with fewer than lfr_n frames still yields a row: 38
            // frames give 7 rows at step 6, 13 at step 3 and 38 at step 1.
            const int expect_out = (T + c.lfr_n - 1) / c.lfr_n;
            ASSERT_EQ(n_out, expect_out);
            ASSERT_EQ(want.T, expect_out);
            ASSERT_EQ(out.size(), (size_t)expect_out * p.feature_dim);
            double worst = 0.0;
            for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - want.v[i]));
            EXPECT_LE(worst, 2e-3);
        }
    }
}

TEST(KaldiFbank, FrameCountsAndStacking) {
    const KaldiFbankFrontend single(params(80, 1, 1, true));
    // The buffer starts with a stale value; a size of 80 and not 81 afterwards shows that compute
    // replaces the contents instead of appending.
    std::vector<float> out{1.0f};
    auto x = make_signal("noise", 400);
    EXPECT_EQ(single.compute(x.data(), 400, out), 1);
    EXPECT_EQ(out.size(), 80u);
    // One sample short of a window gives no frame, and the 80 values of the previous call must not
    // survive as if they belonged to this one.
    EXPECT_EQ(single.compute(x.data(), 399, out), 0);
    EXPECT_TRUE(out.empty());
    out.assign(3, 1.0f);
    EXPECT_EQ(single.compute(nullptr, 400, out), 0);
    EXPECT_TRUE(out.empty());

    // One second at shift 160 with lfr 7/6: 98 frames, 17 stacked frames of 7 x 80.
    const KaldiFbankFrontend stacked(params(80, 7, 6, true));
    x = make_signal("chirp", 16000);
    ASSERT_EQ(stacked.compute(x.data(), x.size(), out), 17);
    ASSERT_EQ(out.size(), 17u * 560u);
    std::vector<float> frames;
    ASSERT_EQ(single.compute(x.data(), x.size(), frames), 98);
    // Row o spans input frames 6o - 3 to 6o + 3, the 3 being (7 - 1) / 2 frames of left context.
    // Row 0 would start at -3, and indices below 0 are clamped to frame 0, hence the four zeros.
    const int firsts[] = {0, 0, 0, 0, 1, 2, 3};
    for (int j = 0; j < 7; ++j)
        for (int m = 0; m < 80; ++m) ASSERT_EQ(out[(size_t)j * 80 + m], frames[(size_t)firsts[j] * 80 + m]) << j;
    // The last stacked frame (o = 16) repeats the last input frame past the end.
    const int lasts[] = {93, 94, 95, 96, 97, 97, 97};
    // Row 16 spans frames 93 to 99, but the last of the 98 input frames is 97, so 98 and 99 are
    // clamped to it.
    for (int j = 0; j < 7; ++j)
        for (int m = 0; m < 80; ++m) ASSERT_EQ(out[16u * 560u + (size_t)j * 80 + m], frames[(size_t)lasts[j] * 80 + m]) << j;

    // A step of 0 leaves feature_dim correct and passes the constructor, so compute itself has to
    // answer it with no frames and an emptied buffer.
    const KaldiFbankFrontend no_step(params(80, 7, 0, true));
    out.assign(3, 1.0f);
    EXPECT_EQ(no_step.compute(x.data(), x.size(), out), 0);
    EXPECT_TRUE(out.empty());

    KaldiFbankParams still = params(80, 1, 1, true);
    // A zero shift cannot advance the window, so 16000 samples are expected to give a single
    // frame.
    still.frame_shift = 0;
    EXPECT_EQ(KaldiFbankFrontend(still).compute(x.data(), x.size(), out), 1);
}

TEST(KaldiFbank, SilenceAndUpscaling) {
    const KaldiFbankFrontend up(params(80, 1, 1, true));
    const KaldiFbankFrontend plain(params(80, 1, 1, false));
    std::vector<float> a, b;
    const auto silence = make_signal("silence", 800);
    ASSERT_EQ(up.compute(silence.data(), silence.size(), a), 3);
    for (float v : a) ASSERT_NEAR(v, -15.942385f, 1e-5); // ln(2^-23)

    const auto noise = make_signal("noise", 800);
    ASSERT_EQ(up.compute(noise.data(), noise.size(), a), 3);
    ASSERT_EQ(plain.compute(noise.data(), noise.size(), b), 3);
    // Scaling the samples by 32768 scales their power by its square, which adds 2 ln(32768), about
    // 20.79, to a log energy. The relation holds only where the energy lies above the log floor,
    // so noise is used here and not silence.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i] - b[i], 2.0 * std::log(32768.0), 1e-3) << i;
}

TEST(KaldiFbank, RefusesParamsThatDoNotFitTheFeatureWidth) {
    KaldiFbankParams wrong_dim = params(80, 7, 6, true);
    // Seven stacked frames of 80 mels need a width of 560.
    wrong_dim.feature_dim = 80;
    KaldiFbankParams short_cmvn = params(80, 7, 6, true);
    short_cmvn.apply_cmvn = true;
    short_cmvn.cmvn_shift.assign(560, 0.0f);
    // The shift has the right 560 entries and the scale is one short, so the two lengths must be
    // checked separately.
    short_cmvn.cmvn_scale.assign(559, 1.0f);
    KaldiFbankParams no_frame = params(80, 1, 1, true);
    no_frame.frame_length = 0;
    // The query and the constructor must agree: a config with a reason is also one that throws.
    for (const KaldiFbankParams *p : {&wrong_dim, &short_cmvn, &no_frame}) {
        EXPECT_NE(KaldiFbankFrontend::invalid_reason(*p), nullptr);
        EXPECT_THROW(KaldiFbankFrontend{*p}, std::invalid_argument);
    }
    // Without CMVN the vectors are not read, so their absence is fine.
    EXPECT_EQ(KaldiFbankFrontend::invalid_reason(params(80, 7, 6, true)), nullptr);
}

TEST(KaldiFbank, DerivedTables) {
    const KaldiFbankFrontend fe(params(80, 1, 1, true));
    // A 400-sample window is padded to the next power of two, 512, which leaves 512 / 2 + 1 = 257
    // bins per mel row.
    EXPECT_EQ(fe.fft_size(), 512);
    EXPECT_EQ(fe.filterbank().size(), 80u * 257u);
    ASSERT_EQ(fe.hamming_window().size(), 400u);
    // Both ends equal 0.54 - 0.46 = 0.08, which pins the symmetric window with divisor N - 1. A
    // periodic window would be about 6e-5 higher at index 399, far outside the tolerance.
    EXPECT_NEAR(fe.hamming_window()[0], 0.08f, 1e-7);
    EXPECT_NEAR(fe.hamming_window()[399], 0.08f, 1e-7);
    KaldiFbankParams one = params(80, 1, 1, true);
    // With one sample the symmetric formula would divide by N - 1 = 0, so the window is expected
    // to be a plain 1.
    one.frame_length = 1;
    const KaldiFbankFrontend tiny(one);
    EXPECT_EQ(tiny.fft_size(), 1);
    ASSERT_EQ(tiny.hamming_window().size(), 1u);
    EXPECT_EQ(tiny.hamming_window()[0], 1.0f);
}
