/*
 * Recomputes the stages of a SANM encoder with plain loops that follow the formulas. Samples go
 * through kaldi_log_energies to log mel energies, and kaldi_lfr_cmvn calls it, stacks neighbouring
 * frames and normalises them. The position table and the block are separate steps that a caller
 * chains itself. Nothing is kept between calls, and the cost grows with the square of the
 * transform size and of the sequence length.
 */
#include "sanm_reference.h"

#include <algorithm>
#include <cmath>

namespace tolva::test::reference {

// The angles that `power` needs are whole multiples of 2 pi / n, so one turn sampled in n steps
// serves all bins.
NaiveDft::NaiveDft(int n) : n_(n), cos_(static_cast<size_t>(n)), sin_(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) {
        cos_[static_cast<size_t>(i)] = std::cos(2.0 * kPi * i / n);
        sin_[static_cast<size_t>(i)] = std::sin(2.0 * kPi * i / n);
    }
}

std::vector<double> NaiveDft::power(const std::vector<double> &x) const {
    // For real input the bins above n/2 mirror the lower ones, so n/2 + 1 values are enough. `x`
    // must hold at least n_ samples.
    std::vector<double> p(static_cast<size_t>(n_) / 2 + 1);
    for (int k = 0; k <= n_ / 2; ++k) {
        double re = 0.0, im = 0.0;
        for (int j = 0; j < n_; ++j) {
            // Whole turns do not change the angle, so the index wraps at n: for n = 512, j = 511
            // and k = 256 the product 130816 lands on entry 256. The product is taken in 64 bits
            // because j * k can pass the range of int for a large n.
            const size_t idx = static_cast<size_t>((static_cast<int64_t>(j) * k) % n_);
            re += x[static_cast<size_t>(j)] * cos_[idx];
            im -= x[static_cast<size_t>(j)] * sin_[idx];
        }
        p[static_cast<size_t>(k)] = re * re + im * im;
    }
    return p;
}

Vec kaldi_log_energies(const KaldiFbank &p, const std::vector<float> &x, int &T) {
    const int L = p.frame_length;
    // Smallest power of two that holds a frame: 400 samples give 512, and 512 stays 512.
    int fft = 1;
    while (fft < L) fft *= 2;
    const int nb = fft / 2 + 1;
    auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); };
    // The corners are evenly spaced in mel and then turned back to hertz. Filter m rises from
    // corner m to m + 1 and falls to m + 2, so 80 filters need 82 corners.
    std::vector<double> corner(static_cast<size_t>(p.n_mels) + 2);
    for (size_t j = 0; j < corner.size(); ++j)
        corner[j] = hz(mel(20.0) + static_cast<double>(j) * (mel(p.sample_rate / 2.0) - mel(20.0)) / (p.n_mels + 1));

    // Only whole frames count: 1000 samples with length 400 and shift 160 give 600 / 160 + 1 = 4
    // frames, and the last 120 samples are dropped. The length test comes first because the
    // unsigned subtraction would wrap on short input.
    T = x.size() < static_cast<size_t>(L) ? 0 : static_cast<int>((x.size() - static_cast<size_t>(L)) / static_cast<size_t>(p.frame_shift)) + 1;
    const NaiveDft dft(fft);
    Vec out(static_cast<size_t>(T) * static_cast<size_t>(p.n_mels));
    for (int t = 0; t < T; ++t) {
        std::vector<double> v(static_cast<size_t>(L));
        double mean = 0.0;
        for (int i = 0; i < L; ++i) {
            v[static_cast<size_t>(i)] = x[static_cast<size_t>(t) * static_cast<size_t>(p.frame_shift) + static_cast<size_t>(i)] * (p.upscale ? 32768.0 : 1.0);
            mean += v[static_cast<size_t>(i)] / L;
        }
        for (double &s : v) s -= mean;
        // The entries from L up to the transform size stay zero and pad the frame.
        std::vector<double> e(static_cast<size_t>(fft), 0.0);
        for (int i = 0; i < L; ++i) {
            // The first sample has no predecessor and stands in for its own. The filter reads `v`,
            // not `e`, so each step sees the unfiltered neighbour.
            const double pre = i == 0 ? v[0] * (1.0 - 0.97) : v[static_cast<size_t>(i)] - 0.97 * v[static_cast<size_t>(i) - 1];
            e[static_cast<size_t>(i)] = pre * (0.54 - 0.46 * std::cos(2.0 * kPi * i / (L - 1)));
        }
        const auto power = dft.power(e);
        for (int m = 0; m < p.n_mels; ++m) {
            double sum = 0.0;
            for (int k = 0; k < nb; ++k) {
                const double f = static_cast<double>(k) * p.sample_rate / fft;
                const double lo = corner[static_cast<size_t>(m)], c = corner[static_cast<size_t>(m) + 1], hi = corner[static_cast<size_t>(m) + 2];
                // The slopes are linear in hertz: with corners 100, 200 and 300, a bin at 150
                // weighs 0.5.
                if (f > lo && f < hi) sum += (f <= c ? (f - lo) / (c - lo) : (hi - f) / (hi - c)) * power[static_cast<size_t>(k)];
            }
            // A silent frame, or a filter that no bin falls into, ends at log(2^-23), about
            // -15.94, instead of minus infinity.
            out[static_cast<size_t>(t) * static_cast<size_t>(p.n_mels) + static_cast<size_t>(m)] = std::log(std::max(sum, std::ldexp(1.0, -23)));
        }
    }
    return out;
}

Seq kaldi_lfr_cmvn(const KaldiFbank &p, const std::vector<float> &x) {
    int T = 0;
    const Vec e = kaldi_log_energies(p, x, T);
    // Rounds up, so a partial last group still gives a column: T = 10 with lfr_n = 3 gives 4.
    const int n_out = T > 0 ? (T + p.lfr_n - 1) / p.lfr_n : 0;
    Seq out = zeros(static_cast<int64_t>(p.n_mels) * p.lfr_m, n_out, 1);
    for (int o = 0; o < n_out; ++o)
        for (int j = 0; j < p.lfr_m; ++j) {
            // With lfr_m = 7 and lfr_n = 6, column 0 asks for frames -3 to 3 and gets 0, 0, 0, 0,
            // 1, 2, 3; column 1 starts at frame 3.
            const int s = std::clamp(o * p.lfr_n - (p.lfr_m - 1) / 2 + j, 0, T - 1);
            for (int m = 0; m < p.n_mels; ++m) {
                const size_t d = static_cast<size_t>(j) * static_cast<size_t>(p.n_mels) + static_cast<size_t>(m);
                double v = e[static_cast<size_t>(s) * static_cast<size_t>(p.n_mels) + static_cast<size_t>(m)];
                // Only the shift pointer is tested, so the scale must be set along with it. Both
                // are indexed by the stacked row and need n_mels * lfr_m values.
                if (p.cmvn_shift != nullptr) v = (v + (*p.cmvn_shift)[d]) * (*p.cmvn_scale)[d];
                out.at(static_cast<int64_t>(d), o, 0) = v;
            }
        }
    return out;
}

Vec sinusoidal_table(int dim, int count) {
    Vec t(static_cast<size_t>(std::max(dim, 0)) * static_cast<size_t>(std::max(count, 0)), 0.0);
    // Widths 2 and 3 would make half - 1 zero and divide by it below.
    if (dim < 4) return t;
    const int half = dim / 2;
    for (int k = 0; k < count; ++k)
        for (int i = 0; i < half; ++i) {
            // The rate falls from 1 at i = 0 to 1/10000 at the last i. An odd width leaves its
            // last column zero.
            const double a = (k + 1) * std::exp(-std::log(10000.0) * i / (half - 1));
            t[static_cast<size_t>(k) * static_cast<size_t>(dim) + static_cast<size_t>(i)] = std::sin(a);
            t[static_cast<size_t>(k) * static_cast<size_t>(dim) + static_cast<size_t>(half + i)] = std::cos(a);
        }
    return t;
}

Seq sanm_block(const SanmBlock &w, int64_t heads, int K, const Seq &x, bool residual, const std::vector<int> &lens) {
    // The width comes from the output bias, not from x.C, because a block may take input of
    // another width. `heads` must divide it.
    const int64_t D = static_cast<int64_t>(w.out_b->size()), T = x.T, B = x.B, d = D / heads;
    Seq out = zeros(D, T, B);
    for (int64_t b = 0; b < B; ++b) {
        std::vector<Vec> q(static_cast<size_t>(T)), k(static_cast<size_t>(T)), v(static_cast<size_t>(T));
        for (int64_t t = 0; t < T; ++t) {
            const Vec p = linear(*w.qkv_w, w.qkv_b, layer_norm(frame(x, t, b), w.norm_attn_w, w.norm_attn_b, 1e-12));
            q[t].assign(p.begin(), p.begin() + D);
            k[t].assign(p.begin() + D, p.begin() + 2 * D);
            v[t].assign(p.begin() + 2 * D, p.end());
        }
        const int64_t len = lens[static_cast<size_t>(b)];
        for (int64_t t = 0; t < T; ++t) {
            Vec o(static_cast<size_t>(D), 0.0);
            for (int64_t h = 0; h < heads; ++h) {
                Vec s(static_cast<size_t>(T));
                double mx = -1e300;
                for (int64_t j = 0; j < T; ++j) {
                    double dot = 0;
                    for (int64_t i = 0; i < d; ++i) dot += q[t][h * d + i] * k[j][h * d + i];
                    // The closed keys' huge negative term survives the scaling and becomes a
                    // weight of zero after the softmax.
                    s[j] = (dot + (j < len ? 0.0 : -1e30)) / std::sqrt(static_cast<double>(d));
                    mx = std::max(mx, s[j]);
                }
                double z = 0;
                // Subtracting the maximum makes the largest exponential exactly 1, so nothing
                // overflows and `z` is at least 1.
                for (double &e : s) z += (e = std::exp(e - mx));
                for (int64_t j = 0; j < T; ++j)
                    for (int64_t i = 0; i < d; ++i) o[h * d + i] += s[j] / z * v[j][h * d + i];
            }
            Vec a = linear(*w.out_w, w.out_b, o);
            for (int64_t c = 0; c < D; ++c) {
                // The memory starts from the value itself, a shortcut that also holds for frames
                // past `len`.
                double m = v[t][c];
                for (int kk = 0; kk < K; ++kk) {
                    // For K = 5 the kernel covers t - 2 to t + 2.
                    const int64_t src = t + kk - (K - 1) / 2;
                    if (src >= 0 && src < T && src < len) m += (*w.fsmn_w)[static_cast<size_t>(c * K + kk)] * v[src][c];
                }
                a[c] += m;
            }
            // This shortcut needs x to be D wide; the one around the feed-forward below is added
            // in either case.
            if (residual)
                for (int64_t c = 0; c < D; ++c) a[c] += x.at(c, t, b);
            Vec f = linear(*w.fc1_w, w.fc1_b, layer_norm(a, w.norm_ffn_w, w.norm_ffn_b, 1e-12));
            for (double &e : f) e = std::max(e, 0.0);
            const Vec g = linear(*w.fc2_w, w.fc2_b, f);
            for (int64_t c = 0; c < D; ++c) out.at(c, t, b) = a[c] + g[c];
        }
    }
    return out;
}

} // namespace tolva::test::reference
