// The gigaam log-mel front end. Frames are dealt round-robin to worker threads, each with its own
// scratch; the power spectra land in one frame-major matrix so the filterbank is a single product.
#include "arch/gigaam/frontend.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/gigaam/model.h"
#include "blocks/frontend_threads.h"
#include "core/threads.h"

namespace transcribe::gigaam {

// Turns samples into a mel-major matrix of log filterbank energies. init must run first; after
// that compute only reads the members, so its workers share them without locking, and a tensor
// that is not bound leaves zeros in its place. Each worker windows a frame, runs mixed_radix_fft
// on it and writes one row of the power matrix, and all rows must be done before the filterbank
// product.
void GigaamMelFrontend::init(const GigaamHParams &hp, const GigaamWeights &w) {
    n_bins = hp.n_fft / 2 + 1;
    n_mels = hp.num_mels;
    n_fft = hp.n_fft;
    win_length = hp.win_length;
    hop_length = hp.hop_length;
    window.assign(static_cast<size_t>(std::max(win_length, 0)), 0.0f);
    filterbank.assign(static_cast<size_t>(std::max(n_mels, 0)) * static_cast<size_t>(std::max(n_bins, 0)), 0.0f);
    if (w.window != nullptr) readback_f32(w.window, window);
    if (w.mel_filterbank != nullptr) readback_f32(w.mel_filterbank, filterbank);
}

int32_t GigaamMelFrontend::n_frames_for(int64_t count) const {
    if (count < win_length) return 0;
    if (hop_length <= 0) return 1;
    // Only whole windows count: 16000 samples with a window of 320 and a hop of 160 give 15680 /
    // 160 + 1 = 99 frames.
    return static_cast<int32_t>((count - win_length) / hop_length + 1);
}

void mixed_radix_fft(float *x, int n, float *out) {
    if (n == 1) {
        out[0] = x[0];
        out[1] = 0.0f;
        return;
    }
    if (n % 2 == 1) {
        for (int k = 0; k < n; ++k) {
            double re = 0.0, im = 0.0;
            for (int j = 0; j < n; ++j) {
                // Reducing k * j modulo n keeps the angle within one turn, and the 64-bit product
                // cannot overflow.
                const double theta = -2.0 * M_PI * static_cast<double>((static_cast<int64_t>(k) * j) % n) / n;
                re += x[j] * std::cos(theta);
                im += x[j] * std::sin(theta);
            }
            out[2 * k] = static_cast<float>(re);
            out[2 * k + 1] = static_cast<float>(im);
        }
        return;
    }
    const int half = n / 2;
    float *sub = x + n;
    for (int i = 0; i < half; ++i) sub[i] = x[2 * i];
    // The even half must go first. Its result fills out[2n, 3n) and its scratch lies above that,
    // where the odd half then writes; in the reverse order the odd result would be overwritten.
    mixed_radix_fft(sub, half, out + 2 * n);
    for (int i = 0; i < half; ++i) sub[i] = x[2 * i + 1];
    mixed_radix_fft(sub, half, out + 3 * n);
    const float *E = out + 2 * n;
    const float *O = out + 3 * n;
    for (int k = 0; k < half; ++k) {
        const double theta = -2.0 * M_PI * k / n;
        const double c = std::cos(theta), s = std::sin(theta);
        const double tr = O[2 * k] * c - O[2 * k + 1] * s;
        const double ti = O[2 * k] * s + O[2 * k + 1] * c;
        out[2 * k] = static_cast<float>(E[2 * k] + tr);
        out[2 * k + 1] = static_cast<float>(E[2 * k + 1] + ti);
        out[2 * (k + half)] = static_cast<float>(E[2 * k] - tr);
        out[2 * (k + half) + 1] = static_cast<float>(E[2 * k + 1] - ti);
    }
}

int GigaamMelFrontend::compute(const float *samples, int64_t count, std::vector<float> &out, int32_t &n_frames_out,
                               int32_t threads) const {
    if (samples == nullptr || count < win_length || n_fft < 1 || win_length < 1 || win_length > n_fft) return TRANSCRIBE_ERR_INVALID_ARG;
    const int64_t frames = hop_length > 0 ? (count - win_length) / hop_length + 1 : 1;
    // Checked in 64 bits before the cast below can truncate the count.
    if (frames >= std::numeric_limits<int32_t>::max()) return TRANSCRIBE_ERR_INVALID_ARG;
    const int32_t T = static_cast<int32_t>(frames);
    n_frames_out = T;
    const size_t B = static_cast<size_t>(n_bins), N = static_cast<size_t>(n_fft);
    out.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(T), 0.0f);
    std::vector<float> power(static_cast<size_t>(T) * B);

    int32_t workers = threads >= 1 ? threads : default_n_threads(8);
    workers = std::max(1, std::min(workers, T));
    run_workers(workers, [&](int32_t w) {
        std::vector<float> in(2 * N), spectrum(8 * N);
        // With 3 workers and 8 frames, worker 1 takes frames 1, 4 and 7, so no two workers write
        // the same row.
        for (int64_t t = w; t < T; t += workers) {
            // Entries from win_length to n_fft stay zero and pad the window; the upper N floats
            // are the transform's scratch.
            std::fill(in.begin(), in.begin() + static_cast<ptrdiff_t>(N), 0.0f);
            const float *src = samples + t * hop_length;
            for (int32_t i = 0; i < win_length; ++i) in[static_cast<size_t>(i)] = src[i] * window[static_cast<size_t>(i)];
            mixed_radix_fft(in.data(), n_fft, spectrum.data());
            float *row = power.data() + static_cast<size_t>(t) * B;
            for (size_t k = 0; k < B; ++k) row[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
        }
    });
    // (n_mels x n_bins) times the transposed (T x n_bins) power gives n_mels rows of T values.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n_mels, T, n_bins, 1.0f, filterbank.data(), n_bins,
                power.data(), n_bins, 0.0f, out.data(), T);
    // The floor keeps silence finite, at about -20.7.
    for (float &v : out) v = std::log(std::min(std::max(v, 1e-9f), 1e9f));
    return TRANSCRIBE_OK;
}

} // namespace transcribe::gigaam
