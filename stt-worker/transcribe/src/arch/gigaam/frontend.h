// The family's own log-mel front end: frames cut from the signal start without padding, the file's
// window at the start of each FFT frame, a small mixed-radix FFT of any length, the file's filterbank,
// and a natural log clamped to [1e-9, 1e9].
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe::gigaam {

struct GigaamHParams;
struct GigaamWeights;

struct GigaamMelFrontend {
    int32_t n_bins = 0;
    int32_t n_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::vector<float> window;     // win_length values
    std::vector<float> filterbank; // n_mels rows of n_bins

    // Sizes from the hyper-parameters; the window and filterbank from their tensors when bound.
    void init(const GigaamHParams &hp, const GigaamWeights &w);
    // Frames of a signal of `count` samples: 0 below win_length.
    int32_t n_frames_for(int64_t count) const;
    // out: n_mels x n_frames, mel-major. 0, or 1 for null samples, too few samples or a frame count
    // that does not fit 31 bits. threads < 1: the default count (up to 8).
    int compute(const float *samples, int64_t count, std::vector<float> &out, int32_t &n_frames,
                int32_t threads) const;
};

// The complex spectrum of the n real values at x (n bins, interleaved re/im into out). x needs room
// for 2n floats and out for 8n: both serve as scratch. Odd lengths take a direct transform in
// double precision; even lengths split in halves.
void mixed_radix_fft(float *x, int n, float *out);

} // namespace transcribe::gigaam
