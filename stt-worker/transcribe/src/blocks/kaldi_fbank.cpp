/*
 * Turns samples into stacked log mel features. The constructor checks the parameters and derives
 * the FFT size, the Hamming window and the triangle weights, which compute only reads. Each frame
 * passes through log_energies; compute then joins neighbouring frames into output rows and applies
 * the optional CMVN. Scratch buffers belong to one compute call and are reused from frame to
 * frame.
 */
#include "blocks/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

namespace transcribe {

namespace {

constexpr float kPreEmphasis = 0.97f;
constexpr float kLogFloor = 1.1920929e-07f; // 2^-23

// Natural-log form of the HTK scale, on which 1000 Hz is about 1000 mel; htk_hz is its exact
// inverse.
double htk_mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double htk_hz(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

// In-place iterative radix-2 complex FFT: bit-reversal, then butterflies of span 2, 4, ... n with
// twiddles from a running product of exp(-2*pi*i/span).
void radix2_fft(std::vector<double> &re, std::vector<double> &im) {
    // The length must be a power of two, which the constructor's doubling ensures. Length 1 passes
    // through both loops unchanged.
    const size_t n = re.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        // j counts in bit-reversed order by carrying from the top bit down: for n = 8 it runs 4,
        // 2, 6, 1, 5, 3, 7 as i goes from 1 to 7. Swapping only when i < j exchanges each pair
        // once.
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (size_t span = 2; span <= n; span <<= 1) {
        const double angle = -2.0 * std::numbers::pi / (double)span;
        const double step_re = std::cos(angle), step_im = std::sin(angle);
        const size_t half = span / 2;
        for (size_t start = 0; start < n; start += span) {
            double w_re = 1.0, w_im = 0.0;
            for (size_t k = 0; k < half; ++k) {
                const size_t a = start + k, b = a + half;
                const double t_re = re[b] * w_re - im[b] * w_im;
                const double t_im = re[b] * w_im + im[b] * w_re;
                re[b] = re[a] - t_re;
                im[b] = im[a] - t_im;
                re[a] += t_re;
                im[a] += t_im;
                // The new real part waits in a temporary because the imaginary part still needs
                // the old one.
                const double next_re = w_re * step_re - w_im * step_im;
                w_im = w_re * step_im + w_im * step_re;
                w_re = next_re;
            }
        }
    }
}

} // namespace

const char *KaldiFbankFrontend::invalid_reason(const KaldiFbankParams &p) {
    if (p.n_mels < 1) return "n_mels must be at least 1";
    if (p.sample_rate < 1) return "sample_rate must be positive";
    // The upper bound lets fft_size_ double up to 2^30 without overflowing 32 bits.
    if (p.frame_length < 1 || p.frame_length > (1 << 30)) return "frame_length out of range";
    if (p.frame_shift < 0) return "frame_shift must not be negative";
    if (p.lfr_m < 1) return "lfr_m must be at least 1";
    if (p.lfr_n < 0) return "lfr_n must not be negative";
    if ((int64_t)p.feature_dim != (int64_t)p.n_mels * p.lfr_m) return "feature_dim is not n_mels x lfr_m";
    // The vectors are read only when CMVN is on, so their length matters only then.
    if (p.apply_cmvn && (p.cmvn_shift.size() < (size_t)p.feature_dim || p.cmvn_scale.size() < (size_t)p.feature_dim))
        return "CMVN vectors are shorter than feature_dim";
    return nullptr;
}

KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankParams params) : p_(std::move(params)) {
    // The doubling and the allocations below rely on these checks. A frame_length of 400 gives an
    // FFT size of 512.
    if (const char *why = invalid_reason(p_)) throw std::invalid_argument(std::string("kaldi fbank: ") + why);
    while (fft_size_ < p_.frame_length) fft_size_ <<= 1;

    const int32_t L = p_.frame_length;
    hamming_window_.resize((size_t)L);
    // The general formula would divide by L - 1 = 0.
    if (L == 1) {
        hamming_window_[0] = 1.0f;
    } else {
        for (int32_t i = 0; i < L; ++i)
            hamming_window_[(size_t)i] = (float)(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (L - 1)));
    }

    // Triangles linear in Hz between corners evenly spaced on the HTK mel scale, 20 Hz to Nyquist.
    const size_t n_bins = (size_t)fft_size_ / 2 + 1;
    const double mel_lo = htk_mel(20.0);
    const double mel_hi = htk_mel(p_.sample_rate / 2.0);
    // Band m rises from corner m to m+1 and falls to m+2, so n_mels bands need n_mels + 2 corners
    // and neighbours overlap.
    std::vector<double> corner((size_t)p_.n_mels + 2);
    for (size_t j = 0; j < corner.size(); ++j) corner[j] = htk_hz(mel_lo + (double)j * (mel_hi - mel_lo) / (p_.n_mels + 1));
    filterbank_.assign((size_t)p_.n_mels * n_bins, 0.0f);
    for (size_t m = 0; m < (size_t)p_.n_mels; ++m) {
        const double lo = corner[m], centre = corner[m + 1], hi = corner[m + 2];
        for (size_t k = 0; k < n_bins; ++k) {
            const double f = (double)k * p_.sample_rate / fft_size_;
            // The strict test also keeps both divisions below away from zero: a bin that passes
            // lies strictly inside the side it is weighted on.
            if (!(lo < f && f < hi)) continue;
            const double w = f <= centre ? (f - lo) / (centre - lo) : (hi - f) / (hi - centre);
            filterbank_[m * n_bins + k] = (float)std::max(0.0, w);
        }
    }
}

// One frame's n_mels log energies into out.
void KaldiFbankFrontend::log_energies(const float *frame_samples, std::vector<float> &v, std::vector<double> &re,
                                      std::vector<double> &im, std::vector<float> &power, float *out) const {
    const size_t L = (size_t)p_.frame_length;
    const float scale = p_.upscale_samples ? 32768.0f : 1.0f;
    double sum = 0.0;
    for (size_t i = 0; i < L; ++i) {
        v[i] = frame_samples[i] * scale;
        sum += v[i];
    }
    const float mean = (float)(sum / (double)L);
    for (size_t i = 0; i < L; ++i) v[i] -= mean;
    // Runs from the end so that v[i - 1] still holds its value from before pre-emphasis.
    for (size_t i = L - 1; i > 0; --i) v[i] -= kPreEmphasis * v[i - 1];
    // The first sample has no predecessor and is treated as its own.
    v[0] *= 1.0f - kPreEmphasis;
    for (size_t i = 0; i < L; ++i) v[i] *= hamming_window_[i];

    // The buffers still hold the previous frame's spectrum, and the part beyond frame_length must
    // be zero padding.
    std::fill(re.begin(), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
    for (size_t i = 0; i < L; ++i) re[i] = v[i];
    radix2_fft(re, im);
    const size_t n_bins = (size_t)fft_size_ / 2 + 1;
    for (size_t k = 0; k < n_bins; ++k) power[k] = (float)(re[k] * re[k] + im[k] * im[k]);

    for (size_t m = 0; m < (size_t)p_.n_mels; ++m) {
        const float *row = filterbank_.data() + m * n_bins;
        float e = 0.0f;
        for (size_t k = 0; k < n_bins; ++k) e = std::fma(row[k], power[k], e);
        out[m] = std::log(std::max(e, kLogFloor));
    }
}

int32_t KaldiFbankFrontend::compute(const float *samples, uint64_t n_samples, std::vector<float> &features) const {
    features.clear();
    const uint64_t L = (uint64_t)p_.frame_length;
    if (!samples || n_samples < L || p_.lfr_n == 0) return 0;
    // A shift of 0 means one frame and avoids the division. 16000 samples with length 400 and
    // shift 160 give 15600 / 160 + 1 = 98 frames; a partial frame at the end is dropped.
    const uint64_t T64 = p_.frame_shift == 0 ? 1 : (n_samples - L) / (uint64_t)p_.frame_shift + 1;
    if (T64 > (uint64_t)INT32_MAX) return 0;
    const size_t T = (size_t)T64;
    const size_t M = (size_t)p_.n_mels;

    std::vector<float> logmel(T * M);
    {
        std::vector<float> v(L), power((size_t)fft_size_ / 2 + 1);
        std::vector<double> re((size_t)fft_size_), im((size_t)fft_size_);
        for (size_t t = 0; t < T; ++t)
            log_energies(samples + t * (size_t)p_.frame_shift, v, re, im, power, logmel.data() + t * M);
    }

    // Low frame rate: lfr_m frames around every lfr_n-th frame, edges padded with the first/last frame.
    const size_t step = (size_t)p_.lfr_n;
    // Rounds T / step up: 98 frames with a step of 6 give 17 rows.
    const size_t outs = (T - 1 + step) / step;
    const size_t D = (size_t)p_.feature_dim;
    const int64_t back = (p_.lfr_m - 1) / 2;
    features.resize(outs * D);
    for (size_t o = 0; o < outs; ++o) {
        float *dst = features.data() + o * D;
        for (int32_t j = 0; j < p_.lfr_m; ++j) {
            // With lfr_m = 7, back is 3, so row 0 wants frames -3 to 3 and gets 0, 0, 0, 0, 1, 2,
            // 3 after clamping.
            const int64_t s = std::clamp<int64_t>((int64_t)(o * step) - back + j, 0, (int64_t)T - 1);
            std::copy_n(logmel.data() + (size_t)s * M, M, dst + (size_t)j * M);
        }
        if (p_.apply_cmvn)
            for (size_t d = 0; d < D; ++d) dst[d] = (dst[d] + p_.cmvn_shift[d]) * p_.cmvn_scale[d];
    }
    return (int32_t)outs;
}

// Repeats the constructor's doubling, so the cost check sees the transform size that is really
// used: 512 for a frame_length of 400.
FrontEndShape kaldi_front_end_shape(int32_t frame_length, int32_t frame_shift, int32_t n_mels) {
    FrontEndShape s{1, frame_shift, n_mels, "stt.frontend.win_length, stt.frontend.hop_length and stt.frontend.num_mels"};
    while (s.n_fft < frame_length) s.n_fft <<= 1;
    return s;
}

} // namespace transcribe
