// The mel front end against a double-precision reference written from the description of the
// features (naive DFT, explicit padding), plus the framing and normalisation edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "blocks/frontend_threads.h"
#include "blocks/mel_frontend.h"
#include "signals.h"

using transcribe::MelConfig;
using transcribe::MelFrontend;
using namespace frontend_test;

namespace {

// The scale is linear below 1000 Hz, at 200/3 Hz per mel, and logarithmic above, at 27 mels per
// factor of 6.4. Both branches meet at 15 mels for 1000 Hz; 6400 Hz gives 15 + 27 = 42.
double slaney_mel(double f) { return f < 1000.0 ? f * 3.0 / 200.0 : 1000.0 / (200.0 / 3.0) + std::log(f / 1000.0) * 27.0 / std::log(6.4); }
// Inverse of slaney_mel, switching branch at the same point, 15 mels: 42 mels go back to 6400 Hz.
double slaney_hz(double m) {
    const double brk = 1000.0 / (200.0 / 3.0);
    return m < brk ? m * 200.0 / 3.0 : 1000.0 * std::exp((m - brk) * std::log(6.4) / 27.0);
}

// Returns n_mels rows of n_fft / 2 + 1 weights, row after row. A filterbank supplied in the config
// replaces the computed triangles completely and must have exactly that many entries, since the
// copy loop runs over the full size.
std::vector<double> reference_filterbank(const MelConfig &c) {
    const int nb = c.n_fft / 2 + 1;
    std::vector<double> fb((size_t)c.n_mels * nb, 0.0);
    if (!c.mel_filterbank.empty()) {
        for (size_t i = 0; i < fb.size(); ++i) fb[i] = c.mel_filterbank[i];
        return fb;
    }
    const double lo = slaney_mel(c.f_min), hi = slaney_mel(c.f_max);
    std::vector<double> edge((size_t)c.n_mels + 2);
    // The n_mels + 2 edges are evenly spaced in mels, not in Hz. Filter m rises from edge m to m +
    // 1 and falls to m + 2, so it overlaps its neighbours by half and the last filter still has an
    // upper edge.
    for (size_t i = 0; i < edge.size(); ++i) edge[i] = slaney_hz(lo + (hi - lo) * (double)i / (c.n_mels + 1));
    for (int m = 0; m < c.n_mels; ++m) {
        for (int k = 0; k < nb; ++k) {
            // Centre frequency of bin k: at 16 kHz and n_fft 512 the bins are 31.25 Hz apart. The
            // weight is taken at this one frequency, so a very narrow triangle may fall between
            // bins and stay all zero.
            const double f = (double)k * c.sample_rate / c.n_fft;
            double w = 0.0;
            if (f > edge[m] && f < edge[m + 2]) // inside the triangle
                w = f <= edge[m + 1] ? (f - edge[m]) / (edge[m + 1] - edge[m]) : (edge[m + 2] - f) / (edge[m + 2] - edge[m + 1]);
            // Dividing by half the width gives the triangle an area of 1 over Hz, so the wide
            // upper bands do not gain energy merely from covering more bins.
            fb[(size_t)m * nb + k] = w * 2.0 / (edge[m + 2] - edge[m]);
        }
    }
    return fb;
}

// Builds a window of n_fft values that is zero outside the analysis span, so that it can be
// multiplied onto a whole DFT frame.
std::vector<double> reference_window(const MelConfig &c) {
    std::vector<double> w((size_t)c.n_fft, 0.0);
    const bool centred = c.pad_mode != "none";
    if (!c.window_values.empty()) {
        // A supplied window is centred only in the padded modes; without padding it starts at
        // sample 0. For n_fft 512 and win_length 400 the offset is 56 or 0.
        const int off = centred ? (c.n_fft - c.win_length) / 2 : 0;
        // The offset comes from win_length, not from the tensor's own size. Values beyond
        // win_length are ignored, and a shorter tensor leaves the remaining positions at 0.
        for (int i = 0; i < c.win_length && i < (int)c.window_values.size(); ++i) w[(size_t)(off + i)] = c.window_values[(size_t)i];
        return w;
    }
    // Unlike a supplied tensor, a generated window is centred in the unpadded mode too.
    const int N = c.win_length, off = (c.n_fft - N) / 2;
    for (int i = 0; i < N; ++i) {
        // Periodic windows divide by N, so the value that would repeat the first one is left out.
        // The symmetric Hann in the last branch divides by N - 1 and ends on 0 again; a window
        // name that matches neither periodic kind lands there.
        const double periodic = 2.0 * kPi * i / N;
        if (c.window == "hamming_periodic") w[(size_t)(off + i)] = 0.54 - 0.46 * std::cos(periodic);
        else if (c.window == "hann_periodic") w[(size_t)(off + i)] = 0.5 * (1.0 - std::cos(periodic));
        else w[(size_t)(off + i)] = 0.5 * (1.0 - std::cos(2.0 * kPi * i / (N - 1)));
    }
    return w;
}

// Normalisation changes the unit of the output, so raw differences cannot be held against one
// tolerance. Multiplying an error in values by the band's band_scale turns it back into log units.
struct Reference {
    int frames = 0;
    std::vector<double> values;     // band-major, `frames` per band
    std::vector<double> band_scale; // per band: the log-domain size of one output unit
};

// Runs pre-emphasis, padding, framing, windowing, power spectrum, mel sum, logarithm and
// normalisation, in that order and in double precision. max_frames matters only to the
// per_utterance and global modes. The input must be long enough for the pad mode, because nothing
// here checks it.
Reference reference_mel(const MelConfig &c, const std::vector<float> &x, int max_frames) {
    const size_t n = x.size();
    const bool centred = c.pad_mode != "none";
    // A pad mode other than none and constant is treated as reflection.
    const bool reflect = centred && c.pad_mode != "constant";
    std::vector<double> y(n);
    // The first sample has no predecessor and passes through unchanged. Pre-emphasis comes before
    // padding, so reflected samples are copies of filtered ones.
    for (size_t i = 0; i < n; ++i) y[i] = i == 0 ? x[0] : (double)x[i] - (double)c.pre_emphasis * x[i - 1];
    const long P = c.n_fft / 2;
    // Maps a position in the padded signal to a sample without building the padded array. In the
    // centred modes the signal starts at position P.
    auto padded_at = [&](long pos) -> double {
        // The frame count is based on win_length while a frame reads n_fft samples, so the last
        // frames can run past the end. With 8000 samples, frame 47 starts at 7520 and reads to
        // 8031; the last 32 values are 0.
        if (!centred) return pos < (long)n ? y[(size_t)pos] : 0.0;
        // Reflection does not repeat the edge sample: position P - 1 reads y[1] and position 0
        // reads y[P]. That is why at least P + 1 samples are needed, 257 for n_fft 512.
        if (pos < P) return reflect ? y[(size_t)(P - pos)] : 0.0;
        if (pos < P + (long)n) return y[(size_t)(pos - P)];
        // i counts positions past the signal: i = 0 reads y[n - 2], and the largest, P - 1, reads
        // y[n - 1 - P]. Beyond the padding the value is 0.
        const long i = pos - P - (long)n;
        return reflect && i < P ? y[(size_t)((long)n - 2 - i)] : 0.0;
    };
    int F;
    // n must be at least win_length, or the unsigned subtraction wraps. For 8000 samples, window
    // 400 and hop 160 the three rules give 48 frames here, 50 when rounding up and 51 otherwise.
    if (!centred) F = (int)((n - (size_t)c.win_length) / (size_t)c.hop_length) + 1;
    else if (c.ceil_frames) F = (int)((n + (size_t)c.hop_length - 1) / (size_t)c.hop_length);
    else F = (int)(n / (size_t)c.hop_length) + 1;

    const auto window = reference_window(c);
    const auto fb = reference_filterbank(c);
    const NaiveDft dft(c.n_fft);
    const int nb = c.n_fft / 2 + 1, M = c.n_mels;
    // Log energies are band-major with a stride of F. The stride stays F even where fewer frames
    // are kept below.
    std::vector<double> L((size_t)M * F);
    for (int t = 0; t < F; ++t) {
        std::vector<double> frame((size_t)c.n_fft);
        for (int i = 0; i < c.n_fft; ++i) frame[(size_t)i] = padded_at((long)t * c.hop_length + i) * window[(size_t)i];
        const auto p = dft.power(frame);
        for (int m = 0; m < M; ++m) {
            double e = 0.0;
            for (int k = 0; k < nb; ++k) e += fb[(size_t)m * nb + k] * p[(size_t)k];
            double v;
            // The mode selects both the logarithm and its floor: dB for sentence_mean, log10 for
            // per_utterance and global, natural log otherwise. Three branches clamp the energy
            // from below; the last one adds 2^-24 instead, so it shifts small energies slightly
            // even above the floor.
            if (c.normalize == "sentence_mean") v = 10.0 * std::log10(std::max(e, c.log_clamp_min > 0 ? (double)c.log_clamp_min : 1e-10));
            else if (c.normalize == "per_utterance" || c.normalize == "global") v = std::log10(std::max(e, 1e-10));
            else if (c.log_clamp_min > 0) v = std::log(std::max(e, (double)c.log_clamp_min));
            else v = std::log(e + std::ldexp(1.0, -24));
            L[(size_t)m * F + t] = v;
        }
    }

    Reference r;
    r.frames = F;
    r.band_scale.assign((size_t)M, 1.0);
    if (c.normalize == "sentence_mean") {
        // The limit is relative to the loudest value over all bands and frames, and it is applied
        // before the means are taken, since raising quiet values changes those means.
        if (c.top_db > 0) {
            const double top = *std::max_element(L.begin(), L.end());
            for (double &v : L) v = std::max(v, top - c.top_db);
        }
        for (int m = 0; m < M; ++m) {
            double mean = 0.0;
            for (int t = 0; t < F; ++t) mean += L[(size_t)m * F + t] / F;
            for (int t = 0; t < F; ++t) L[(size_t)m * F + t] -= mean;
        }
        r.values = L;
    } else if (c.normalize == "none") {
        // Centred framing yields one frame more than n / hop, and that frame is zeroed, not
        // removed. For 8000 samples and hop 160 this is frame 50 of 51. With ceil_frames the count
        // is already 50 and the loop does nothing.
        if (centred)
            for (int m = 0; m < M; ++m)
                for (int t = (int)(n / (size_t)c.hop_length); t < F; ++t) L[(size_t)m * F + t] = 0.0;
        r.values = L;
    } else if (c.normalize == "per_utterance" || c.normalize == "global") {
        // Without an explicit count the last frame is dropped. An explicit count must not exceed
        // F, or the reads with stride F would run into the next band.
        const int K = max_frames > 0 ? max_frames : F - 1;
        // The maximum is taken over the K kept frames alone, so a loud frame that is cut off does
        // not raise the floor.
        double top = -1e300;
        for (int m = 0; m < M; ++m)
            for (int t = 0; t < K; ++t) top = std::max(top, L[(size_t)m * F + t]);
        // Values are limited to 8 log10 units below the top. The global mode uses a fixed maximum
        // from the config, which makes the result independent of how loud this signal is.
        const double floor = c.normalize == "global" ? c.global_log_mel_max - 8.0 : top - 8.0;
        r.frames = K;
        r.values.resize((size_t)M * K);
        for (int m = 0; m < M; ++m)
            for (int t = 0; t < K; ++t) r.values[(size_t)m * K + t] = (std::max(L[(size_t)m * F + t], floor) + 4.0) / 4.0;
        // The output is divided by 4, so an error of one output unit is four log10 units.
        r.band_scale.assign((size_t)M, 4.0);
    } else {
        // With constant padding the last frame is left out of the statistics and keeps the 0 from
        // the assign above; other pad modes use the full F frames.
        const int N = c.pad_mode == "constant" ? F - 1 : F;
        r.values.assign((size_t)M * F, 0.0);
        for (int m = 0; m < M; ++m) {
            double mean = 0.0, var = 0.0;
            for (int t = 0; t < N; ++t) mean += L[(size_t)m * F + t] / N;
            for (int t = 0; t < N; ++t) var += std::pow(L[(size_t)m * F + t] - mean, 2);
            // The variance uses N - 1. A single frame would divide 0 by 0, so its variance is set
            // to 0 and its value becomes 0 / 1e-5 = 0.
            var = N > 1 ? var / (N - 1) : 0.0;
            const double sd = std::sqrt(var) + 1e-5;
            for (int t = 0; t < N; ++t) r.values[(size_t)m * F + t] = (L[(size_t)m * F + t] - mean) / sd;
            // In a silent band sd is about 1e-5, so a tiny rounding error in the log energy is
            // magnified some 100000 times in the output. Scaling by sd undoes that before the
            // tolerance is applied.
            r.band_scale[(size_t)m] = sd;
        }
    }
    return r;
}

// The window is capped at n_fft because a longer one is refused by the front end; n_fft 320 gets a
// window of 320. Fields not set here keep the defaults of MelConfig.
MelConfig base(int n_mels, int n_fft, const char *pad, const char *window, const char *norm, float pre) {
    MelConfig c;
    c.n_mels = n_mels;
    c.n_fft = n_fft;
    c.win_length = std::min(400, n_fft);
    c.pad_mode = pad;
    c.window = window;
    c.normalize = norm;
    c.pre_emphasis = pre;
    return c;
}

// tol applies after scaling by band_scale, so the sentence_mean case can allow 1e-2 dB while the
// log10 cases allow 5e-4.
struct MelCase {
    const char *name;
    MelConfig cfg;
    double tol; // largest allowed error in log units (natural, log10 or dB as the mode computes)
};

// Each case pairs a pad mode, window, normalisation and FFT size. The sizes include 512, a power
// of two, as well as 400 and 320, which are not.
std::vector<MelCase> family_cases() {
    std::vector<MelCase> cases;
    {
        // Default dictation model: reflection, symmetric Hann, per-feature, with both override tensors.
        MelConfig c = base(128, 512, "reflect", "hann_symmetric", "per_feature", 0.97f);
        const auto fb = reference_filterbank(c);
        // The weights are bent by up to 25 percent, so a front end that ignored the tensor and
        // used its own triangles would miss the reference.
        for (size_t i = 0; i < fb.size(); ++i) c.mel_filterbank.push_back((float)(fb[i] * (1.0 + 0.25 * std::sin((double)i))));
        // These are the values of the symmetric Hann over 400 points, so this case checks where
        // the supplied tensor is placed more than its shape.
        for (int i = 0; i < 400; ++i) c.window_values.push_back((float)(0.5 - 0.5 * std::cos(2.0 * kPi * i / 399.0)));
        cases.push_back({"override_tensors_reflect_per_feature", c, 1e-3});
    }
    cases.push_back({"constant_per_feature_80", base(80, 512, "constant", "hann_symmetric", "per_feature", 0.97f), 1e-3});
    cases.push_back({"reflect_per_utterance_mixed_radix", base(80, 400, "reflect", "hann_periodic", "per_utterance", 0.0f), 5e-4});
    {
        MelConfig c = base(128, 400, "reflect", "hann_periodic", "global", 0.0f);
        cases.push_back({"global_mixed_radix_128", c, 5e-4});
    }
    {
        MelConfig c = base(64, 512, "none", "hamming_periodic", "sentence_mean", 0.97f);
        c.top_db = 80.0f;
        // A floor of 1e-9 is -90 dB, so both the absolute floor and the 80 dB range below the top
        // can take effect, depending on the signal.
        c.log_clamp_min = 1e-9f;
        c.f_min = 20.0f;
        c.f_max = 7600.0f;
        cases.push_back({"none_hamming_sentence_mean_top_db", c, 1e-2});
    }
    {
        MelConfig c = base(40, 320, "constant", "hann_symmetric", "none", 0.0f);
        c.win_length = 320;
        // Rounding up gives exactly 50 frames for 8000 samples at hop 160, so this case of the
        // none mode has no trailing frame to blank.
        c.ceil_frames = true;
        c.log_clamp_min = 1e-5f;
        cases.push_back({"constant_ceil_clamped_none_320", c, 1e-3});
    }
    cases.push_back({"reflect_per_feature_mixed_radix", base(80, 400, "reflect", "hann_symmetric", "per_feature", 0.97f), 1e-3});
    {
        MelConfig c = base(80, 512, "none", "hann_symmetric", "none", 0.97f);
        c.window_values.assign(300, 0.8f); // shorter than win_length: the rest of the window stays 0
        cases.push_back({"none_short_window_tensor", c, 1e-3});
    }
    return cases;
}

} // namespace

TEST(MelFrontend, MatchesDoublePrecisionReferenceForEveryFamilyConfiguration) {
    for (const auto &mc : family_cases()) {
        const MelFrontend fe(mc.cfg);
        for (const char *kind : {"sine", "chirp", "noise", "silence"}) {
            SCOPED_TRACE(std::string(mc.name) + " / " + kind);
            const auto x = make_signal(kind, 8000);
            std::vector<float> out;
            int32_t mels = -1, frames = -1;
            // Three workers are used here on purpose: the comparison then also covers the seams
            // between the blocks of frames.
            ASSERT_EQ(fe.compute(x.data(), x.size(), out, mels, frames, 3), TRANSCRIBE_OK);
            const Reference ref = reference_mel(mc.cfg, x, 0);
            ASSERT_EQ(mels, mc.cfg.n_mels);
            ASSERT_EQ(frames, ref.frames);
            ASSERT_EQ(out.size(), ref.values.size());
            double worst = 0.0;
            for (int m = 0; m < mels; ++m)
                for (int t = 0; t < frames; ++t) {
                    const size_t i = (size_t)m * frames + t;
                    // Scaling by band_scale puts the errors of differently normalised bands into
                    // the same log unit.
                    worst = std::max(worst, std::fabs(out[i] - ref.values[i]) * ref.band_scale[(size_t)m]);
                }
            EXPECT_LE(worst, mc.tol);
        }
    }
}

TEST(MelFrontend, ThreadCountDoesNotChangeTheResult) {
    // One size is a power of two and the other is not, so both kinds of transform are covered.
    for (int n_fft : {512, 400}) {
        const MelFrontend fe(base(80, n_fft, "reflect", "hann_symmetric", "per_feature", 0.97f));
        const auto x = make_signal("noise", 16000);
        std::vector<float> one, many, dflt;
        int32_t m, f;
        ASSERT_EQ(fe.compute(x.data(), x.size(), one, m, f, 1), TRANSCRIBE_OK);
        ASSERT_EQ(fe.compute(x.data(), x.size(), many, m, f, 7), TRANSCRIBE_OK);
        ASSERT_EQ(fe.compute(x.data(), x.size(), dflt, m, f, 0), TRANSCRIBE_OK);
        // The vectors are compared exactly, not within a tolerance. Splitting the work must
        // therefore not change the order of any floating-point sum, including those behind the
        // per-band mean and deviation.
        EXPECT_EQ(one, many) << n_fft;
        EXPECT_EQ(one, dflt) << n_fft;
    }
}

TEST(MelFrontend, FrameCountsFollowTheFraming) {
    struct Case {
        const char *pad;
        bool ceil;
        uint64_t n;
        int32_t frames;
    } cases[] = {
        {"reflect", false, 320, 3}, {"reflect", true, 320, 2},   {"constant", false, 16000, 101},
        {"constant", true, 16001, 101}, {"none", false, 400, 1}, {"none", false, 399, 0},
        {"none", false, 16000, 98},  {"reflect", false, 0, 1},  {"reflect", true, 0, 0},
    };
    for (const auto &c : cases) {
        MelConfig cfg;
        cfg.pad_mode = c.pad;
        cfg.ceil_frames = c.ceil;
        // The count follows from the framing formula alone: reflect with 0 samples gives 0 / 160 +
        // 1 = 1, although compute refuses such an input. For 16001 samples, rounding up gives 101;
        // for none, 399 samples hold no window and give 0.
        EXPECT_EQ(MelFrontend(cfg).n_frames_for(c.n), c.frames) << c.pad << " ceil=" << c.ceil << " n=" << c.n;
    }
}

TEST(MelFrontend, RefusesInputsTooShortForThePadMode) {
    struct Case {
        const char *pad;
        size_t n;
        bool ok;
    } cases[] = {
        {"reflect", 257, true}, {"reflect", 256, false}, // reflection needs n_fft/2 + 1 samples
        {"constant", 160, true}, {"constant", 159, false}, // two frames at least
        {"none", 400, true},     {"none", 399, false},
    };
    for (const auto &c : cases) {
        MelConfig cfg;
        cfg.pad_mode = c.pad;
        const MelFrontend fe(cfg);
        const auto x = make_signal("noise", c.n);
        // The buffer and both counts start with marker values, because a refused call must leave
        // its outputs untouched.
        std::vector<float> out{42.0f};
        int32_t m = -7, f = -7;
        const auto st = fe.compute(x.data(), x.size(), out, m, f);
        EXPECT_EQ(st, c.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_INVALID_ARG) << c.pad << " n=" << c.n;
        if (!c.ok) {
            EXPECT_EQ(out, std::vector<float>{42.0f});
            EXPECT_EQ(m, -7);
            EXPECT_EQ(f, -7);
        }
    }
    std::vector<float> out;
    int32_t m, f;
    // A null pointer with a non-zero sample count is refused, not treated as empty input.
    EXPECT_EQ(MelFrontend(MelConfig{}).compute(nullptr, 16000, out, m, f), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(MelFrontend, PerUtteranceKeepsFramesAndRefusesTooMany) {
    MelConfig cfg = base(80, 400, "reflect", "hann_periodic", "per_utterance", 0.0f);
    cfg.hop_length = 160;
    const MelFrontend fe(cfg);
    const auto x = make_signal("chirp", 4800); // 31 frames
    std::vector<float> out;
    int32_t m, f;
    // A maximum of 0 selects the default, which drops the last of the 31 frames.
    ASSERT_EQ(fe.compute(x.data(), x.size(), out, m, f, 0, 0), TRANSCRIBE_OK);
    EXPECT_EQ(f, 30);
    EXPECT_EQ(out.size(), 80u * 30u);
    // Asking for 31 keeps the frame that the default drops, since the explicit count replaces the
    // F - 1 rule.
    ASSERT_EQ(fe.compute(x.data(), x.size(), out, m, f, 0, 31), TRANSCRIBE_OK);
    EXPECT_EQ(f, 31);
    // The kept frames are the leading frames of the full result, re-packed with the smaller stride.
    std::vector<float> ten;
    ASSERT_EQ(fe.compute(x.data(), x.size(), ten, m, f, 0, 10), TRANSCRIBE_OK);
    ASSERT_EQ(f, 10);
    // The reference gets the same limit, so its maximum also comes from the ten kept frames, and
    // both buffers have a stride of 10.
    const Reference ref = reference_mel(cfg, x, 10);
    for (size_t i = 0; i < ten.size(); ++i) ASSERT_NEAR(ten[i], ref.values[i], 2e-4) << i;

    std::vector<float> untouched{1.0f, 2.0f};
    int32_t m2 = 5, f2 = 6;
    // One more than the 31 available frames is an error, not a request that gets clamped or
    // padded.
    EXPECT_EQ(fe.compute(x.data(), x.size(), untouched, m2, f2, 0, 32), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(untouched, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(m2, 5);
    EXPECT_EQ(f2, 6);
}

TEST(MelFrontend, SilenceGivesTheLogFloorOfEachMode) {
    const auto x = make_signal("silence", 3200);
    std::vector<float> out;
    int32_t m, f;
    {
        const MelFrontend fe(base(80, 512, "reflect", "hann_symmetric", "none", 0.97f));
        ASSERT_EQ(fe.compute(x.data(), x.size(), out, m, f), TRANSCRIBE_OK);
        ASSERT_EQ(f, 21);
        for (int b = 0; b < m; ++b) {
            for (int t = 0; t < 20; ++t) ASSERT_NEAR(out[(size_t)b * f + t], -16.635532f, 1e-5); // ln(2^-24)
            EXPECT_EQ(out[(size_t)b * f + 20], 0.0f); // frame past n / hop is blanked
        }
    }
    {
        const MelFrontend fe(base(80, 400, "reflect", "hann_periodic", "per_utterance", 0.0f));
        ASSERT_EQ(fe.compute(x.data(), x.size(), out, m, f), TRANSCRIBE_OK);
        // With silence the top is -10 and the floor -18, so the floor never applies and the result
        // is -1.5 throughout.
        for (float v : out) ASSERT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f); // log10(1e-10) is also the top
    }
}

TEST(MelFrontend, ConstantPaddingBlanksTheLastFrameAndDropRemovesIt) {
    const MelFrontend fe(base(80, 512, "constant", "hann_symmetric", "per_feature", 0.97f));
    const auto x = make_signal("noise", 4000);
    std::vector<float> out;
    int32_t m, f;
    ASSERT_EQ(fe.compute(x.data(), x.size(), out, m, f), TRANSCRIBE_OK);
    // 4000 / 160 + 1 = 26, of which the last lies past n / hop = 25.
    ASSERT_EQ(f, 26);
    for (int b = 0; b < m; ++b) {
        EXPECT_EQ(out[(size_t)b * f + f - 1], 0.0f) << b;
        // The statistics cover the first F - 1 frames: they have mean 0 and unit spread.
        double mean = 0.0, sq = 0.0;
        for (int t = 0; t < f - 1; ++t) mean += out[(size_t)b * f + t] / (f - 1);
        for (int t = 0; t < f - 1; ++t) sq += std::pow(out[(size_t)b * f + t] - mean, 2);
        EXPECT_NEAR(mean, 0.0, 1e-5);
        // The mean is over N = f - 1 frames, so the sample variance divides by N - 1 = f - 2. The
        // tolerance leaves room for the small constant added to the deviation.
        EXPECT_NEAR(std::sqrt(sq / (f - 2)), 1.0, 1e-3);
    }
    const std::vector<float> full = out;
    // Removing a frame from band-major data moves every band after the first: band b starts at 25b
    // instead of 26b. The function returns the new count, which the caller must use as the stride
    // from then on.
    const int32_t kept = fe.drop_nemo_padding_frame(out, f, x.size());
    ASSERT_EQ(kept, 25);
    ASSERT_EQ(out.size(), 80u * 25u);
    for (int b = 0; b < m; ++b)
        for (int t = 0; t < kept; ++t) ASSERT_EQ(out[(size_t)b * kept + t], full[(size_t)b * f + t]);
    // Already trimmed: nothing changes.
    EXPECT_EQ(fe.drop_nemo_padding_frame(out, kept, x.size()), kept);
    EXPECT_EQ(out.size(), 80u * 25u);
}

TEST(MelFrontend, SingleFramePerFeatureGivesZerosNotNan) {
    MelConfig cfg = base(40, 512, "none", "hann_symmetric", "per_feature", 0.97f);
    const MelFrontend fe(cfg);
    const auto x = make_signal("noise", 400);
    std::vector<float> out;
    int32_t m, f;
    ASSERT_EQ(fe.compute(x.data(), x.size(), out, m, f), TRANSCRIBE_OK);
    ASSERT_EQ(f, 1);
    // One frame equals its own mean, and the zero variance must not be divided by N - 1 = 0.
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(MelFrontend, ShortWindowTensorFillsOnlyItsOwnLength) {
    MelConfig cfg;
    cfg.window_values.assign(100, 1.0f);
    const auto w = MelFrontend(cfg).analysis_window();
    ASSERT_EQ(w.size(), 512u);
    // The offset is (512 - 400) / 2 = 56, from win_length; centring the 100 values by their own
    // length would put them at 206.
    for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i], (i >= 56 && i < 156) ? 1.0 : 0.0) << i;
}

TEST(MelFrontend, ConstructorRefusesConfigsThatWouldReadOutOfBounds) {
    MelConfig short_fb;
    // The default shape is 128 rows of 257 bins. One entry fewer and one whole row more are both
    // refused, so the size must match exactly.
    short_fb.mel_filterbank.assign(128 * 257 - 1, 0.1f);
    MelConfig long_fb;
    long_fb.mel_filterbank.assign(128 * 257 + 257, 0.1f);
    MelConfig big_window;
    // A window of 513 cannot fit into a 512-point frame.
    big_window.win_length = 513;
    MelConfig zero_hop;
    zero_hop.hop_length = 0;
    MelConfig zero_fft;
    zero_fft.n_fft = 0;
    for (const MelConfig *c : {&short_fb, &long_fb, &big_window, &zero_hop, &zero_fft}) {
        EXPECT_NE(MelFrontend::invalid_reason(*c), nullptr);
        EXPECT_THROW(MelFrontend{*c}, std::invalid_argument);
    }
    MelConfig exact;
    exact.mel_filterbank.assign(128 * 257, 0.1f);
    EXPECT_EQ(MelFrontend::invalid_reason(exact), nullptr);
}

TEST(MelFrontend, BandRangesCoverEveryNonZeroWeight) {
    const MelFrontend fe(MelConfig{});
    const int nb = fe.n_bins();
    ASSERT_EQ(nb, 257);
    for (int m = 0; m < 128; ++m) {
        // The range is half-open, from s up to but not including e. The start is a multiple of 4,
        // so it may lie below the first non-zero weight, while e must sit directly after the last
        // one.
        const int s = fe.band_start()[(size_t)m], e = fe.band_end()[(size_t)m];
        EXPECT_EQ(s % 4, 0);
        for (int k = 0; k < nb; ++k)
            if (fe.filterbank()[(size_t)m * nb + k] != 0.0f) {
                EXPECT_TRUE(k >= s && k < e) << m << " " << k;
            }
        // Checked with ASSERT because the next line reads index e - 1.
        ASSERT_GT(e, 0);
        EXPECT_NE(fe.filterbank()[(size_t)m * nb + e - 1], 0.0f);
    }
}

TEST(MixedRadixFft, MatchesNaiveDft) {
    // The lengths cover the trivial 1, small primes, and products with factors such as 3, 5 and 7:
    // 56 is 8 x 7 and 400 is 16 x 25.
    for (int n : {1, 2, 3, 5, 12, 25, 56, 320, 400}) {
        std::vector<float> table_c((size_t)n), table_s((size_t)n);
        for (int i = 0; i < n; ++i) {
            // The sine table holds positive angles; the minus sign of the forward transform is
            // left to the function and appears in the reference below as im -=.
            table_c[(size_t)i] = (float)std::cos(2.0 * kPi * i / n);
            table_s[(size_t)i] = (float)std::sin(2.0 * kPi * i / n);
        }
        const auto sig = make_signal("noise", (size_t)n);
        // Both buffers are larger than the data: the signal fills the first n entries of x, and
        // the spectrum is read from the first 2n of out as real and imaginary pairs.
        std::vector<float> x(2 * (size_t)n), out(8 * (size_t)n);
        std::copy(sig.begin(), sig.end(), x.begin());
        transcribe::mixed_radix_fft_f32(x.data(), n, table_c.data(), table_s.data(), n, out.data());
        for (int k = 0; k < n; ++k) {
            double re = 0.0, im = 0.0;
            for (int j = 0; j < n; ++j) {
                re += sig[(size_t)j] * std::cos(2.0 * kPi * j * k / n);
                im -= sig[(size_t)j] * std::sin(2.0 * kPi * j * k / n);
            }
            // The allowed error grows with the square root of the length: 1e-4 for n = 1 and 2e-3
            // for n = 400.
            ASSERT_NEAR(out[2 * (size_t)k], re, 1e-4 * std::sqrt((double)n)) << "n=" << n << " k=" << k;
            ASSERT_NEAR(out[2 * (size_t)k + 1], im, 1e-4 * std::sqrt((double)n)) << "n=" << n << " k=" << k;
        }
    }
}

TEST(MelFrontend, ConcurrentCallersOnOneFrontEndAgree) {
    const auto x = make_signal("chirp", 16000);
    std::vector<std::unique_ptr<MelFrontend>> built(4);
    {
        // Front ends of several models may be built at once (the FFT planner is shared).
        std::vector<std::thread> makers;
        // Each thread fills its own slot of a vector that is already at full size, so the slots
        // need no lock. i is captured by value because the loop goes on changing it.
        for (size_t i = 0; i < built.size(); ++i) makers.emplace_back([&built, i] { built[i] = std::make_unique<MelFrontend>(MelConfig{}); });
        for (auto &t : makers) t.join();
    }
    std::vector<float> want;
    int32_t m, f;
    // A single-threaded result serves as the baseline for the concurrent calls.
    ASSERT_EQ(built[0]->compute(x.data(), x.size(), want, m, f, 1), TRANSCRIBE_OK);
    std::vector<std::vector<float>> got(6);
    std::vector<std::thread> callers;
    // Six callers share four front ends: callers 0 and 4 use the first, 1 and 5 the second. Each
    // writes only its own output vector. The status is dropped because a failed call would leave
    // that vector different from the baseline.
    for (size_t i = 0; i < got.size(); ++i)
        callers.emplace_back([&, i] {
            int32_t mm, ff;
            (void)built[i % built.size()]->compute(x.data(), x.size(), got[i], mm, ff, 2);
        });
    for (auto &t : callers) t.join();
    for (const auto &g : got) EXPECT_EQ(g, want);
}

TEST(FrontendWorkers, EveryStartedWorkerIsJoinedAndTheFirstErrorWins) {
    std::atomic<int> ran{0};
    try {
        // Workers 2 and 3 both throw, in an order that varies between runs. The expected message
        // is nevertheless fixed, so the choice must go by worker number and not by time.
        transcribe::run_workers(4, [&](int32_t w) {
            ++ran;
            if (w == 3) throw std::runtime_error("three");
            if (w == 2) throw std::runtime_error("two");
        });
        FAIL() << "no error raised";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "two");
    }
    // A count of 4 after the exception shows that the other workers were still run to their end.
    EXPECT_EQ(ran.load(), 4);
    try {
        transcribe::run_workers(3, [&](int32_t w) {
            // Worker 0 runs on the calling thread. Its error has a different type, and since
            // runtime_error is not a logic_error, a worker's error winning would slip past the
            // catch and fail the test.
            if (w != 0) throw std::runtime_error("worker");
            throw std::logic_error("caller");
        });
        FAIL() << "no error raised";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "caller"); // the calling thread's own error comes first
    }
}
