// Log-mel spectrogram front end shared by most model families.
//
// Built once per model from a MelConfig and read-only afterwards: any number of sessions may call
// compute() at once. Features leave band-major: value (m, t) is at m * frames + t.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/load_cost.h"
#include "transcribe.h"

struct gguf_context;

namespace transcribe {

struct MelConfig {
    int32_t sample_rate = 16000;         // Hz; places the FFT bins on the frequency axis
    int32_t n_mels = 128;
    int32_t n_fft = 512;                 // >= 1 and >= win_length
    int32_t win_length = 400;
    int32_t hop_length = 160;            // >= 1
    float pre_emphasis = 0.97f;          // 0 switches it off
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";    // "none", "constant", anything else reflects
    std::string window = "hann_symmetric"; // "hann_periodic", "hamming_periodic", else symmetric Hann
    std::string normalize = "per_feature"; // "none", "per_utterance", "global", "sentence_mean", else per feature
    float global_log_mel_max = 1.5f;
    std::vector<float> mel_filterbank;   // when not empty: n_mels rows of n_fft/2+1 weights
    float log_clamp_min = 0.0f;          // when positive: floor of the logarithm
    float top_db = 0.0f;                 // when positive: dynamic range kept by "sentence_mean"
    std::vector<float> window_values;    // when not empty: the analysis window (normally win_length values)
    bool ceil_frames = false;            // centred modes: ceil(n / hop) frames instead of n / hop + 1
};

// The front end of the conformer families: a symmetric Hann window and per-feature normalisation,
// the rest from the family's hyper-parameters (any record with these fields; the mel count is passed
// because the families name it differently).
// The sizes, pre-emphasis and band of a family's hyper-parameters over a symmetric Hann window; the
// pad mode and normalisation stay at their defaults.
template <class HParams>
MelConfig mel_config_from_sizes(const HParams &hp, int32_t n_mels) {
    MelConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.n_mels = n_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = hp.pre_emphasis;
    cfg.f_min = hp.f_min;
    cfg.f_max = hp.f_max;
    cfg.window = "hann_symmetric";
    return cfg;
}

template <class HParams>
MelConfig per_feature_mel_config(const HParams &hp, int32_t n_mels) {
    MelConfig cfg = mel_config_from_sizes(hp, n_mels);
    cfg.pad_mode = hp.pad_mode;
    cfg.normalize = "per_feature";
    return cfg;
}

class MelFrontend {
  public:
    // Why a config cannot make a front end, or null when it can. Families check before constructing
    // so that a malformed model file gives a status rather than an exception.
    static const char *invalid_reason(const MelConfig &cfg);

    // Throws std::invalid_argument when invalid_reason() names a problem.
    explicit MelFrontend(const MelConfig &cfg);
    ~MelFrontend();
    MelFrontend(MelFrontend &&) noexcept;
    MelFrontend &operator=(MelFrontend &&) noexcept;
    MelFrontend(const MelFrontend &) = delete;
    MelFrontend &operator=(const MelFrontend &) = delete;

    // Features of n_samples values, band-major, into `features` (old contents discarded).
    // n_threads <= 0: the default (hardware threads, at most 8). max_frames is read only by the
    // "per_utterance" and "global" normalisations (<= 0: all frames but the last).
    // Returns TRANSCRIBE_OK, or TRANSCRIBE_ERR_INVALID_ARG leaving every output unchanged.
    transcribe_status compute(const float *samples, uint64_t n_samples, std::vector<float> &features,
                              int32_t &n_mels_out, int32_t &n_frames_out, int32_t n_threads = 0,
                              int32_t max_frames = 0) const;

    // Frames the framing step gives for n_samples samples.
    int32_t n_frames_for(uint64_t n_samples) const;

    // Drops the surplus last frame(s) of centred framing: keeps n_samples / hop_length frames when
    // that is fewer than n_frames, re-packing every band row. Returns the frame count now held.
    int32_t drop_nemo_padding_frame(std::vector<float> &features, int32_t n_frames, uint64_t n_samples) const;

    const MelConfig &config() const { return cfg_; }
    int32_t n_bins() const { return n_bins_; }
    const std::vector<double> &analysis_window() const { return analysis_window_; }
    const std::vector<float> &filterbank() const { return filterbank_; }
    const std::vector<int32_t> &band_start() const { return band_start_; }
    const std::vector<int32_t> &band_end() const { return band_end_; }

  private:
    struct FftPlan;

    void build_window();
    void build_filterbank();
    void build_band_ranges();
    std::vector<float> frame_source(const float *samples, uint64_t n, uint64_t n_frames) const;
    void power_of_two_frames(const std::vector<float> &src, int32_t n_frames, int32_t n_threads, float *energy) const;
    void mixed_radix_frames(const std::vector<float> &src, int32_t n_frames, int32_t n_threads, float *log_mel) const;
    float log_of(float e) const;
    void window_frame(const std::vector<float> &src, int32_t t, double *frame) const;
    void normalise(float *mel, int32_t n_frames, int32_t kept, uint64_t n_samples) const;

    MelConfig cfg_;
    int32_t n_bins_ = 0;
    bool pow2_ = false;
    uint8_t norm_ = 0;     // the normalisation, resolved once from its name
    std::vector<double> analysis_window_;
    std::vector<float> filterbank_;
    std::vector<int32_t> band_start_;
    std::vector<int32_t> band_end_;
    std::vector<float> twiddle_cos_;
    std::vector<float> twiddle_sin_;
    std::unique_ptr<FftPlan> plan_;
};

// The configuration of a family whose hyper-parameter record uses the common front-end names
// (frontend_sample_rate, frontend_num_mels, frontend_n_fft, frontend_win_length, frontend_hop_length,
// frontend_pre_emphasis, frontend_f_min, frontend_f_max, frontend_pad_mode, frontend_window,
// frontend_normalize); everything else keeps its default.
template <class HParams> MelConfig mel_config_of(const HParams &hp) {
    MelConfig cfg;
    cfg.sample_rate = hp.frontend_sample_rate;
    cfg.n_mels = hp.frontend_num_mels;
    cfg.n_fft = hp.frontend_n_fft;
    cfg.win_length = hp.frontend_win_length;
    cfg.hop_length = hp.frontend_hop_length;
    cfg.pre_emphasis = hp.frontend_pre_emphasis;
    cfg.f_min = hp.frontend_f_min;
    cfg.f_max = hp.frontend_f_max;
    cfg.pad_mode = hp.frontend_pad_mode;
    cfg.window = hp.frontend_window;
    cfg.normalize = hp.frontend_normalize;
    return cfg;
}

// The framing of a configuration, for the load-time cost checks (core/load_cost.h).
FrontEndShape front_end_shape(const MelConfig &cfg);
// 0, or 4 after the shared front-end cost message: what the configuration spends a second of audio.
int check_mel_cost(const char *tag, const MelConfig &cfg);

// A model's front end from its file: the optional "frontend.mel_filterbank" (n_mels rows of n_fft/2+1)
// and "frontend.window" (win_length values) tensors into cfg (absent ones keep the defaults unless
// `tables_required`), the config checked, then built into `out`. 0, or 4 after one line under `tag`.
int load_mel_frontend(const gguf_context *gguf, const std::string &path, MelConfig cfg, bool tables_required,
                      const char *tag, std::unique_ptr<MelFrontend> &out);

// The front end's mel frames in pairs: stacked frame t holds frame 2t band by band, then frame 2t + 1.
// An odd last frame is dropped. 1 for no samples or fewer than 2 frames, 4 after one line under `tag`
// for a short buffer, or the front end's status.
int stack_mel_pairs(const MelFrontend &mel, const float *samples, int64_t n_samples, int n_threads, const char *tag,
                    std::vector<float> &out, int32_t &n_frames);
// 0 when an encoder input of `input_dim` values per step holds exactly the pairs stack_mel_pairs makes
// of `num_mels` bands; else 4 after "<tag>: stt.frontend.num_mels (..) is not half the encoder
// input_dim (..)".
int check_stacked_pair_width(const char *tag, int32_t num_mels, int32_t input_dim);


// Forward DFT of n real values by radix-2 splits down to direct transforms of the odd factor.
// Twiddle j is (cos_table[j mod table_size], sin_table[j mod table_size]) with the tables holding
// cos/sin(2*pi*i/table_size); table_size must be a multiple of n. x needs room for 2n floats (the
// upper half is scratch), out for 8n floats; the result is out[0 .. 2n-1], interleaved (re, im).
void mixed_radix_fft_f32(float *x, int n, const float *cos_table, const float *sin_table, int table_size, float *out);

} // namespace transcribe
