// Kaldi-style log mel filterbank features with low-frame-rate stacking and optional CMVN, for the
// families whose encoders are built from SANM blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/load_cost.h"

namespace transcribe {

struct KaldiFbankParams {
    int32_t n_mels = 80;
    int32_t sample_rate = 16000;
    int32_t frame_length = 400;     // window length in samples
    int32_t frame_shift = 160;      // frame step in samples (0: a single frame)
    int32_t lfr_m = 1;              // consecutive frames stacked into one output frame
    int32_t lfr_n = 1;              // step in frames between output frames (0: no output)
    int32_t feature_dim = 80;       // n_mels * lfr_m; also the length of both CMVN vectors
    bool upscale_samples = false;   // [-1, 1] input brought to the 16-bit range first
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;  // added per dimension
    std::vector<float> cmvn_scale;  // multiplied per dimension after the addition
};

class KaldiFbankFrontend {
  public:
    // Why params cannot make a front end, or null when they can.
    static const char *invalid_reason(const KaldiFbankParams &p);

    // Throws std::invalid_argument when invalid_reason() names a problem.
    explicit KaldiFbankFrontend(KaldiFbankParams params);

    // Output frames, frame-major, feature_dim values each, into `features`. Returns their number;
    // 0 (features emptied) for null or too-short input.
    int32_t compute(const float *samples, uint64_t n_samples, std::vector<float> &features) const;

    const KaldiFbankParams &params() const { return p_; }
    int32_t fft_size() const { return fft_size_; }
    const std::vector<float> &filterbank() const { return filterbank_; }
    const std::vector<float> &hamming_window() const { return hamming_window_; }

  private:
    void log_energies(const float *frame_samples, std::vector<float> &v, std::vector<double> &re,
                      std::vector<double> &im, std::vector<float> &power, float *out) const;

    KaldiFbankParams p_;
    int32_t fft_size_ = 1;
    std::vector<float> filterbank_;     // n_mels rows of fft_size/2 + 1 weights
    std::vector<float> hamming_window_; // frame_length values
};

// The framing of a window of `frame_length` samples every `frame_shift` onto `n_mels` bands, for the
// load-time cost checks: the window is transformed padded to a power of two.
FrontEndShape kaldi_front_end_shape(int32_t frame_length, int32_t frame_shift, int32_t n_mels);

} // namespace transcribe
