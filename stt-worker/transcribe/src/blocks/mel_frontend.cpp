/*
 * Turns samples into a band-major log mel spectrogram. The constructor prepares what depends on
 * the config alone: window, filterbank, band ranges and either an FFTW plan or sine and cosine
 * tables. compute lays out the padded signal, transforms frames on worker threads, takes logs and
 * normalises inside the caller's vector. A power-of-two n_fft uses FFTW and one matrix product,
 * while other sizes use a recursive transform and per-band sums. Helpers around it load the tables
 * from a model file, drop the padding frame or stack frames in pairs.
 */
#include "blocks/mel_frontend.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <cstring>
#include <memory>
#include <fftw3.h>
#include <limits>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include "blocks/frontend_threads.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/weights.h"

namespace transcribe {

namespace {


// FFTW's planner is not thread-safe by default; models may be loaded and freed from several threads,
// so the planner is made safe once for the whole process (which also covers other FFTW users).
void make_fftw_planner_thread_safe() {
    static std::once_flag once;
    std::call_once(once, [] { fftw_make_planner_thread_safe(); });
}

bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Any pad_mode but "none" centres the frames, and any name other than "none" and "constant" means
// reflection, unknown names included.
bool centred(const MelConfig &cfg) { return cfg.pad_mode != "none"; }
bool reflects(const MelConfig &cfg) { return cfg.pad_mode != "none" && cfg.pad_mode != "constant"; }

enum class Norm { none, per_utterance, global, sentence_mean, per_feature };

Norm norm_of(const std::string &name) {
    if (name == "none") return Norm::none;
    if (name == "per_utterance") return Norm::per_utterance;
    if (name == "global") return Norm::global;
    if (name == "sentence_mean") return Norm::sentence_mean;
    // Unknown names also end up here, as per-feature normalisation.
    return Norm::per_feature;
}

// Slaney's mel scale: linear below 1 kHz, logarithmic above. The break is 1000 / (200/3) in double
// (14.999999999999998), and the inverse tests against that same value.
constexpr double kSlaneyFsp = 200.0 / 3.0;
constexpr double kSlaneyMinLogHz = 1000.0;
constexpr double kSlaneyMinLogMel = kSlaneyMinLogHz / kSlaneyFsp;

double slaney_hz_to_mel(double f) {
    if (f < kSlaneyMinLogHz) return f / kSlaneyFsp;
    // 27 logarithmic steps span a factor of 6.4, so 1000 Hz is 15 mel and 6400 Hz is 42.
    return kSlaneyMinLogMel + std::log(f / kSlaneyMinLogHz) / (std::log(6.4) / 27.0);
}

double slaney_mel_to_hz(double m) {
    if (m < kSlaneyMinLogMel) return m * kSlaneyFsp;
    return kSlaneyMinLogHz * std::exp((m - kSlaneyMinLogMel) * (std::log(6.4) / 27.0));
}

uint64_t frames_for(const MelConfig &cfg, uint64_t n) {
    const uint64_t hop = (uint64_t)cfg.hop_length;
    // Only whole windows count without padding. The length test comes first because the unsigned
    // subtraction would wrap.
    if (!centred(cfg)) return n < (uint64_t)cfg.win_length ? 0 : (n - (uint64_t)cfg.win_length) / hop + 1;
    // With hop 160, 16000 samples give 100 frames here and 101 by the rule below; 16001 samples
    // give 101 by both.
    if (cfg.ceil_frames) return (n + hop - 1) / hop;
    return n / hop + 1;
}

} // namespace

// Owns the FFTW plan. The pointer is null while the plan has not been made, so a constructor that
// throws early still cleans up.
struct MelFrontend::FftPlan {
    fftw_plan plan = nullptr;
    ~FftPlan() {
        if (plan) fftw_destroy_plan(plan);
    }
};

const char *MelFrontend::invalid_reason(const MelConfig &cfg) {
    if (cfg.n_fft < 1) return "n_fft must be at least 1";
    if (cfg.win_length < 1) return "win_length must be at least 1";
    // A longer window would make the centring offset (n_fft - win_length) / 2 negative and write
    // outside the frame.
    if (cfg.win_length > cfg.n_fft) return "win_length exceeds n_fft";
    if (cfg.hop_length < 1) return "hop_length must be at least 1";
    if (cfg.n_mels < 1) return "n_mels must be at least 1";
    const uint64_t n_bins = (uint64_t)(cfg.n_fft / 2 + 1);
    if (!cfg.mel_filterbank.empty()) {
        // A filterbank of any other size would be read out of bounds by the projection.
        if (cfg.mel_filterbank.size() != (uint64_t)cfg.n_mels * n_bins) return "mel filterbank size is not n_mels x (n_fft/2+1)";
    } else {
        // Sample rate and frequency limits are used only to compute a filterbank, so a supplied
        // one skips these tests.
        if (cfg.sample_rate < 1) return "sample_rate must be positive";
        if (!(std::isfinite(cfg.f_min) && std::isfinite(cfg.f_max) && cfg.f_min >= 0.0f && cfg.f_max > cfg.f_min))
            return "f_min and f_max must satisfy 0 <= f_min < f_max";
    }
    return nullptr;
}

MelFrontend::MelFrontend(const MelConfig &cfg) : cfg_(cfg) {
    if (const char *why = invalid_reason(cfg_)) throw std::invalid_argument(std::string("mel front end: ") + why);
    // The bin count must be set before the builders run, since they size their rows by it, and the
    // band ranges are scanned from the finished filterbank.
    n_bins_ = cfg_.n_fft / 2 + 1;
    pow2_ = is_power_of_two(cfg_.n_fft);
    norm_ = (uint8_t)norm_of(cfg_.normalize);
    build_window();
    build_filterbank();
    build_band_ranges();
    if (pow2_) {
        // One plan per model; new-array execution lets every worker use it with its own buffers.
        plan_ = std::make_unique<FftPlan>();
        // Scratch for planning only, freed right after. FFTW runs a plan on other arrays only if
        // their alignment matches, so the workers allocate theirs with the same functions.
        double *in = fftw_alloc_real((size_t)cfg_.n_fft);
        fftw_complex *out = fftw_alloc_complex((size_t)n_bins_);
        if (!in || !out) {
            fftw_free(in);
            fftw_free(out);
            throw std::bad_alloc();
        }
        make_fftw_planner_thread_safe();
        plan_->plan = fftw_plan_dft_r2c_1d(cfg_.n_fft, in, out, FFTW_ESTIMATE);
        fftw_free(in);
        fftw_free(out);
        if (!plan_->plan) throw std::runtime_error("mel front end: FFT plan could not be made");
    } else {
        // One full turn in n_fft steps; the smaller transforms of the recursion read the same
        // tables with a larger stride.
        twiddle_cos_.resize((size_t)cfg_.n_fft);
        twiddle_sin_.resize((size_t)cfg_.n_fft);
        for (int32_t i = 0; i < cfg_.n_fft; ++i) {
            const double a = 2.0 * std::numbers::pi * i / cfg_.n_fft;
            twiddle_cos_[(size_t)i] = (float)std::cos(a);
            twiddle_sin_[(size_t)i] = (float)std::sin(a);
        }
    }
}

// Destructor and moves are defined here because FftPlan is a complete type only in this source,
// and unique_ptr needs that to delete it.
MelFrontend::~MelFrontend() = default;
MelFrontend::MelFrontend(MelFrontend &&) noexcept = default;
MelFrontend &MelFrontend::operator=(MelFrontend &&) noexcept = default;

void MelFrontend::build_window() {
    const int32_t N = cfg_.win_length;
    // The window is n_fft long with zeros around the analysis part, so window_frame can multiply a
    // whole frame without special cases.
    analysis_window_.assign((size_t)cfg_.n_fft, 0.0);
    if (!cfg_.window_values.empty()) {
        // Supplied values sit in the middle of a centred frame (n_fft 512 and win_length 400 leave
        // 56 zeros in front) and at the start of any other.
        const size_t offset = centred(cfg_) ? (size_t)((cfg_.n_fft - N) / 2) : 0;
        // A shorter table leaves the rest of the window zero, and a longer one is cut at
        // win_length.
        const size_t count = std::min((size_t)N, cfg_.window_values.size());
        for (size_t i = 0; i < count; ++i) analysis_window_[offset + i] = cfg_.window_values[i];
        return;
    }
    const size_t offset = (size_t)((cfg_.n_fft - N) / 2);
    for (int32_t i = 0; i < N; ++i) {
        // The periodic windows divide by N, the symmetric one by N - 1. Any name other than the
        // two periodic ones gives the symmetric Hann window.
        double w;
        if (cfg_.window == "hamming_periodic") {
            w = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / N);
        } else if (cfg_.window == "hann_periodic") {
            w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / N);
        } else {
            // A one-sample symmetric window is the single value 1 rather than 0/0.
            w = N == 1 ? 1.0 : 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (N - 1));
        }
        analysis_window_[offset + (size_t)i] = w;
    }
}

void MelFrontend::build_filterbank() {
    if (!cfg_.mel_filterbank.empty()) {
        filterbank_ = cfg_.mel_filterbank;
        return;
    }
    const int32_t M = cfg_.n_mels;
    const double lo = slaney_hz_to_mel(cfg_.f_min);
    const double hi = slaney_hz_to_mel(cfg_.f_max);
    // M bands need M + 2 corners, evenly spaced in mel, because each triangle starts at the centre
    // of the band before it and ends at the centre of the next.
    std::vector<double> h((size_t)M + 2);
    for (int32_t i = 0; i < M + 2; ++i) h[(size_t)i] = slaney_mel_to_hz(lo + (hi - lo) * i / (M + 1));
    filterbank_.assign((size_t)M * (size_t)n_bins_, 0.0f);
    for (int32_t m = 0; m < M; ++m) {
        const double h0 = h[(size_t)m], h1 = h[(size_t)m + 1], h2 = h[(size_t)m + 2];
        // A triangle of base h2 - h0 and height 2 / (h2 - h0) has area 1, so wide high bands do
        // not outweigh narrow low ones.
        const double area = 2.0 / (h2 - h0);
        for (int32_t k = 0; k < n_bins_; ++k) {
            const double f = (double)cfg_.sample_rate * k / cfg_.n_fft;
            const double rise = (f - h0) / (h1 - h0);
            const double fall = (h2 - f) / (h2 - h1);
            // The lower of the two slopes traces the triangle; outside it one slope is negative
            // and the weight becomes 0.
            filterbank_[(size_t)m * (size_t)n_bins_ + (size_t)k] = (float)(std::max(0.0, std::min(rise, fall)) * area);
        }
    }
}

void MelFrontend::build_band_ranges() {
    const size_t rows = filterbank_.size() / (size_t)n_bins_;
    band_start_.assign(rows, 0);
    band_end_.assign(rows, 0);
    for (size_t m = 0; m < rows; ++m) {
        const float *row = filterbank_.data() + m * (size_t)n_bins_;
        int32_t first = -1, last = -1;
        for (int32_t k = 0; k < n_bins_; ++k) {
            if (row[k] != 0.0f) {
                if (first < 0) first = k;
                last = k;
            }
        }
        // A band without weights keeps the empty range 0 to 0, so its energy is 0.
        if (first < 0) continue;
        // Rounding down, such as 6 to 4, only takes in zero weights and leaves the sum as it was.
        band_start_[m] = first & ~3; // four lanes at a time from here
        band_end_[m] = last + 1;
    }
}

int32_t MelFrontend::n_frames_for(uint64_t n_samples) const {
    const uint64_t f = frames_for(cfg_, n_samples);
    // Counts beyond 32 bits are capped here, whereas compute rejects them.
    return f > (uint64_t)std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : (int32_t)f;
}

// The pre-emphasised signal laid out so that frame t is src[t*hop .. t*hop + n_fft - 1].
std::vector<float> MelFrontend::frame_source(const float *samples, uint64_t n, uint64_t n_frames) const {
    const uint64_t P = centred(cfg_) ? (uint64_t)(cfg_.n_fft / 2) : 0;
    // Frames are n_fft long even where the frame count was based on win_length, so the last one
    // can run past the signal. With 400 samples, win_length 400 and n_fft 512, one frame needs 512
    // values and the last 112 stay zero.
    const uint64_t needed = (n_frames - 1) * (uint64_t)cfg_.hop_length + (uint64_t)cfg_.n_fft;
    std::vector<float> padded(std::max<uint64_t>(needed, n + 2 * P), 0.0f);
    // y[0] is the first real sample; the P values before it are the left padding.
    float *y = padded.data() + P;
    // The first sample has no predecessor and is kept as it is. The checks in compute guarantee at
    // least one sample.
    y[0] = samples[0];
    if (cfg_.pre_emphasis != 0.0f) {
        // Reads the original samples, not y, so each difference uses the unfiltered predecessor.
        for (uint64_t i = 1; i < n; ++i) y[i] = samples[i] - cfg_.pre_emphasis * samples[i - 1];
    } else {
        std::copy(samples + 1, samples + n, y + 1);
    }
    if (reflects(cfg_)) {
        // Reflection without repeating the edge sample (needs n >= P + 1, checked by the caller).
        for (uint64_t i = 0; i < P; ++i) {
            // The padding mirrors the pre-emphasised signal. For P = 2 the left side is y[2], y[1]
            // and the right side is y[n-2], y[n-3].
            padded[i] = y[P - i];
            y[n + i] = y[n - 2 - i];
        }
    }
    return padded;
}

void MelFrontend::window_frame(const std::vector<float> &src, int32_t t, double *frame) const {
    const float *s = src.data() + (size_t)t * (size_t)cfg_.hop_length;
    for (int32_t i = 0; i < cfg_.n_fft; ++i) frame[i] = (double)s[i] * analysis_window_[(size_t)i];
}

// Each normalisation has its own log, and normalise relies on that scale: decibels for
// sentence_mean, plain log10 for per_utterance and global, natural log otherwise.
float MelFrontend::log_of(float e) const {
    switch ((Norm)norm_) {
    case Norm::sentence_mean: {
        const float floor = cfg_.log_clamp_min > 0.0f ? cfg_.log_clamp_min : 1e-10f;
        return 10.0f * std::log10(std::max(e, floor));
    }
    case Norm::per_utterance:
    case Norm::global:
        // The floor of 1e-10 keeps every value at -10 or above.
        return std::log10(std::max(e, 1e-10f));
    default:
        if (cfg_.log_clamp_min > 0.0f) return std::log(std::max(e, cfg_.log_clamp_min));
        // Adds a small offset instead of clamping, so zero energy gives about -16.6 rather than
        // minus infinity.
        return std::log(e + 5.9604645e-08f); // 2^-24
    }
}

// Power spectra of all frames through FFTW, then one matrix product with the filterbank.
// `energy` receives n_mels x n_frames mel energies, band-major.
void MelFrontend::power_of_two_frames(const std::vector<float> &src, int32_t n_frames, int32_t n_threads,
                                      float *energy) const {
    const size_t nb = (size_t)n_bins_;
    // Every element is written by exactly one worker, so the matrix is left uninitialised.
    std::unique_ptr<float[]> power(new float[(size_t)n_frames * nb]);
    run_workers(n_threads, [&](int32_t w) {
        // Frees the buffers on every way out, including the throw below, which run_workers carries
        // back to the calling thread.
        struct Buffers {
            double *in = nullptr;
            fftw_complex *out = nullptr;
            ~Buffers() {
                fftw_free(in);
                fftw_free(out);
            }
        } buf;
        buf.in = fftw_alloc_real((size_t)cfg_.n_fft);
        buf.out = fftw_alloc_complex(nb);
        if (!buf.in || !buf.out) throw std::bad_alloc();
        // Frames are dealt out by stride: of three workers, worker 1 takes frames 1, 4, 7 and so
        // on. Each frame has its own row in power, so no locking is needed.
        for (int32_t t = w; t < n_frames; t += n_threads) {
            window_frame(src, t, buf.in);
            // This new-array call may run in several threads at once on one plan, as long as each
            // has its own buffers.
            fftw_execute_dft_r2c(plan_->plan, buf.in, buf.out);
            float *row = power.get() + (size_t)t * nb;
            for (size_t k = 0; k < nb; ++k) row[k] = (float)(buf.out[k][0] * buf.out[k][0] + buf.out[k][1] * buf.out[k][1]);
        }
    });
    // power is frames by bins. Transposing it makes the product bands by frames, which is the
    // band-major layout the later steps expect.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, cfg_.n_mels, n_frames, n_bins_, 1.0f, filterbank_.data(), n_bins_,
                power.get(), n_bins_, 0.0f, energy, n_frames);
}

// Other sizes: the mixed-radix transform per frame, and per-band dot products over the non-zero span
// of each band, all inside the workers. `log_mel` receives log energies, band-major.
void MelFrontend::mixed_radix_frames(const std::vector<float> &src, int32_t n_frames, int32_t n_threads,
                                     float *log_mel) const {
    const size_t n = (size_t)cfg_.n_fft;
    const size_t nb = (size_t)n_bins_;
    run_workers(n_threads, [&](int32_t w) {
        std::vector<double> frame(n);
        // x holds the n input values followed by scratch for the halved inputs, which together
        // stay below 2n. The recursion needs less than 6n of out.
        std::vector<float> x(2 * n), out(8 * n), power(nb);
        for (int32_t t = w; t < n_frames; t += n_threads) {
            window_frame(src, t, frame.data());
            for (size_t i = 0; i < n; ++i) x[i] = (float)frame[i];
            mixed_radix_fft_f32(x.data(), cfg_.n_fft, twiddle_cos_.data(), twiddle_sin_.data(), cfg_.n_fft, out.data());
            for (size_t k = 0; k < nb; ++k) power[k] = out[2 * k] * out[2 * k] + out[2 * k + 1] * out[2 * k + 1];
            for (int32_t m = 0; m < cfg_.n_mels; ++m) {
                const float *row = filterbank_.data() + (size_t)m * nb;
                double e = 0.0;
                // Skips the zero weights at both ends of the row and sums in double to limit
                // rounding error.
                for (int32_t k = band_start_[(size_t)m]; k < band_end_[(size_t)m]; ++k) e += (double)row[k] * power[(size_t)k];
                // The log is taken here, inside the workers; for the FFTW path compute does it
                // after the matrix product.
                log_mel[(size_t)m * (size_t)n_frames + (size_t)t] = log_of((float)e);
            }
        }
    });
}

// Normalisation over the whole spectrogram, in place. For "per_utterance" and "global" the first
// `kept` frames of every band end up packed with stride `kept`.
void MelFrontend::normalise(float *mel, int32_t n_frames, int32_t kept, uint64_t n_samples) const {
    const size_t M = (size_t)cfg_.n_mels;
    const size_t Fs = (size_t)n_frames;
    switch ((Norm)norm_) {
    case Norm::sentence_mean: {
        if (cfg_.top_db > 0.0f) {
            // The floor hangs from the loudest value of the whole spectrogram: a peak of 5 dB with
            // top_db 80 lifts everything below -75. It must come before the means, which would
            // otherwise be drawn down by very quiet values.
            const float floor = *std::max_element(mel, mel + M * Fs) - cfg_.top_db;
            for (size_t i = 0; i < M * Fs; ++i) mel[i] = std::max(mel[i], floor);
        }
        for (size_t m = 0; m < M; ++m) {
            float *row = mel + m * Fs;
            double sum = 0.0;
            for (size_t t = 0; t < Fs; ++t) sum += row[t];
            const float mean = (float)(sum / (double)Fs);
            for (size_t t = 0; t < Fs; ++t) row[t] -= mean;
        }
        break;
    }
    case Norm::none:
        if (centred(cfg_)) {
            // With 16000 samples and hop 160 there are 101 frames but only 100 full hops, so frame
            // 100 is set to zero while the frame count stays the same.
            const uint64_t valid = n_samples / (uint64_t)cfg_.hop_length;
            for (size_t m = 0; m < M; ++m)
                for (uint64_t t = valid; t < (uint64_t)Fs; ++t) mel[m * Fs + (size_t)t] = 0.0f;
        }
        break;
    case Norm::per_utterance:
    case Norm::global: {
        const size_t K = (size_t)kept;
        float floor;
        if ((Norm)norm_ == Norm::global) {
            // A configured maximum gives every utterance the same floor, whatever its own
            // loudness.
            floor = cfg_.global_log_mel_max - 8.0f;
        } else {
            float top = -std::numeric_limits<float>::infinity();
            // Only kept frames are searched, so a frame about to be dropped cannot set the floor.
            for (size_t m = 0; m < M; ++m)
                for (size_t t = 0; t < K; ++t) top = std::max(top, mel[m * Fs + t]);
            floor = top - 8.0f;
        }
        // Rows move down in ascending order: row m's destination never overlaps a row not yet read.
        for (size_t m = 0; m < M; ++m)
            for (size_t t = 0; t < K; ++t) mel[m * K + t] = (std::max(mel[m * Fs + t], floor) + 4.0f) / 4.0f;
        break;
    }
    case Norm::per_feature: {
        // With zero padding the last frame is mostly padding: it stays out of the statistics.
        const size_t N = cfg_.pad_mode == "constant" ? Fs - 1 : Fs;
        // N is at least 1 here, because compute accepts a centred spectrogram only with two or
        // more frames.
        for (size_t m = 0; m < M; ++m) {
            float *row = mel + m * Fs;
            double sum = 0.0;
            for (size_t t = 0; t < N; ++t) sum += row[t];
            const double mean = sum / (double)N;
            double sq = 0.0;
            for (size_t t = 0; t < N; ++t) sq += (row[t] - mean) * (row[t] - mean);
            // A single frame has no spread: variance 0 rather than 0/0.
            const double variance = N > 1 ? sq / (double)(N - 1) : 0.0;
            // The small constant keeps the scale finite for a band with no variation, whose values
            // then become 0.
            const double scale = 1.0 / (std::sqrt(variance) + 1e-5);
            for (size_t t = 0; t < N; ++t) row[t] = (float)((row[t] - mean) * scale);
            // The frame left out of the statistics is zeroed, which equals the normalised mean.
            if (N < Fs) row[N] = 0.0f;
        }
        break;
    }
    }
}

// All checks run before anything is written, so a rejected input leaves features and both counts
// as they were.
transcribe_status MelFrontend::compute(const float *samples, uint64_t n_samples, std::vector<float> &features,
                                       int32_t &n_mels_out, int32_t &n_frames_out, int32_t n_threads,
                                       int32_t max_frames) const {
    if (!samples) return TRANSCRIBE_ERR_INVALID_ARG;
    const uint64_t n = n_samples;
    const uint64_t frames = frames_for(cfg_, n);
    if (frames > (uint64_t)std::numeric_limits<int32_t>::max()) return TRANSCRIBE_ERR_INVALID_ARG;
    const int32_t F = (int32_t)frames;
    if (!centred(cfg_)) {
        if ((uint64_t)cfg_.win_length > n || F < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    } else {
        // Two frames are the minimum because the last may be dropped or kept out of the
        // statistics, and one must remain.
        if (F < 2) return TRANSCRIBE_ERR_INVALID_ARG;
        // Mirroring n_fft / 2 samples without the edge needs one more sample than that: 201 for
        // n_fft 400.
        if (reflects(cfg_) && n < (uint64_t)(cfg_.n_fft / 2 + 1)) return TRANSCRIBE_ERR_INVALID_ARG;
    }
    int32_t kept = F;
    if ((Norm)norm_ == Norm::per_utterance || (Norm)norm_ == Norm::global) {
        // By default the last frame is dropped: 480000 samples at hop 160 make 3001 frames, of
        // which 3000 are kept. A larger max_frames than F is refused, since nothing here pads the
        // spectrogram.
        kept = max_frames > 0 ? max_frames : F - 1;
        if (kept < 1 || kept > F) return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // Every check is done: from here only an exception can stop the call. The caller's vector is
    // reused as the working buffer so that repeated calls allocate nothing for it.

    // By default the hardware threads, at most 8.
    int32_t T = n_threads > 0 ? n_threads : default_n_threads(8);
    // More workers than frames would leave some with nothing to do.
    T = std::max(1, std::min(T, F));

    const std::vector<float> src = frame_source(samples, n, frames);
    const size_t M = (size_t)cfg_.n_mels;
    // Room for all F frames is needed even when fewer are kept, because the trim happens during
    // normalisation.
    features.resize(M * (size_t)F);
    float *mel = features.data();
    if (pow2_) {
        power_of_two_frames(src, F, T, mel);
        for (size_t i = 0; i < M * (size_t)F; ++i) mel[i] = log_of(mel[i]);
    } else {
        mixed_radix_frames(src, F, T, mel);
    }
    normalise(mel, F, kept, n);
    // Cuts the tail left by packing; for the other normalisations kept equals F and nothing
    // changes.
    features.resize(M * (size_t)kept);
    n_mels_out = cfg_.n_mels;
    n_frames_out = kept;
    return TRANSCRIBE_OK;
}

int32_t MelFrontend::drop_nemo_padding_frame(std::vector<float> &features, int32_t n_frames, uint64_t n_samples) const {
    // Counts full hops only: 16000 samples at hop 160 make 100, so the last of 101 frames is
    // dropped. Fewer samples than one hop leave no frames at all.
    const uint64_t valid = n_samples / (uint64_t)cfg_.hop_length;
    if (n_frames <= 0 || valid >= (uint64_t)n_frames) return n_frames;
    const size_t M = (size_t)cfg_.n_mels;
    // Features not holding n_mels x n_frames values are not this front end's output: leave them.
    if (features.size() < M * (size_t)n_frames) return n_frames;
    const size_t V = (size_t)valid;
    // Packs the rows to the shorter stride. Row 0 is already in place, going upwards overwrites no
    // row still to be moved, and memmove allows a row to overlap its own destination.
    for (size_t m = 1; m < M; ++m) std::memmove(features.data() + m * V, features.data() + m * (size_t)n_frames, V * sizeof(float));
    features.resize(M * V);
    return (int32_t)V;
}

// Halves the input while n is even and finishes with a direct transform at the odd remainder: 400
// goes through 200, 100 and 50 down to 25. The caller provides 2n floats in x and 8n in out, and
// table_size must be a multiple of n. All n complex bins are written as real and imaginary pairs.
void mixed_radix_fft_f32(float *x, int n, const float *cos_table, const float *sin_table, int table_size, float *out) {
    if (n == 1) {
        out[0] = x[0];
        out[1] = 0.0f;
        return;
    }
    // Stride through the shared tables: at n = 25 with a table of 400, one step of the angle is 16
    // entries.
    const int64_t step = table_size / n;
    const int64_t ts = table_size;
    if (n % 2 == 1) {
        for (int k = 0; k < n; ++k) {
            float re = 0.0f, im = 0.0f;
            // Both idx and dk stay below table_size, so a single subtraction is enough to wrap the
            // sum.
            const int64_t dk = ((int64_t)k * step) % ts;
            int64_t idx = 0; // (j * k * step) mod table_size, advanced without overflow
            for (int j = 0; j < n; ++j) {
                re = std::fma(x[j], cos_table[idx], re);
                im = std::fma(-x[j], sin_table[idx], im);
                idx += dk;
                if (idx >= ts) idx -= ts;
            }
            out[2 * k] = re;
            out[2 * k + 1] = im;
        }
        return;
    }
    const int half = n / 2;
    // The halves are gathered behind the input, so x[0 .. n-1] is still intact when the odd
    // samples are read.
    float *sub = x + n;
    for (int i = 0; i < half; ++i) sub[i] = x[2 * i];
    // The even half's scratch reaches into the area of the odd half's result. That does no harm,
    // because its own result ends at out + 3n and the odd half is computed afterwards.
    mixed_radix_fft_f32(sub, half, cos_table, sin_table, table_size, out + 2 * n);
    for (int i = 0; i < half; ++i) sub[i] = x[2 * i + 1];
    mixed_radix_fft_f32(sub, half, cos_table, sin_table, table_size, out + 3 * n);
    const float *E = out + 2 * n;
    const float *O = out + 3 * n;
    for (int k = 0; k < half; ++k) {
        const float c = cos_table[((int64_t)k * step) % ts];
        const float s = sin_table[((int64_t)k * step) % ts];
        // O[k] * (c - i s)
        const float tr = O[2 * k] * c + O[2 * k + 1] * s;
        const float ti = O[2 * k + 1] * c - O[2 * k] * s;
        out[2 * k] = E[2 * k] + tr;
        out[2 * k + 1] = E[2 * k + 1] + ti;
        // Half a turn further the twiddle only changes sign, so the same product serves both bins.
        out[2 * (k + half)] = E[2 * k] - tr;
        out[2 * (k + half) + 1] = E[2 * k + 1] - ti;
    }
}

FrontEndShape front_end_shape(const MelConfig &cfg) { return {cfg.n_fft, cfg.hop_length, cfg.n_mels}; }

int check_mel_cost(const char *tag, const MelConfig &cfg) { return check_front_end_cost(tag, front_end_shape(cfg)); }

// cfg is taken by value because the tables read from the file are put into this copy before the
// front end is built.
int load_mel_frontend(const gguf_context *gguf, const std::string &path, MelConfig cfg, bool tables_required,
                      const char *tag, std::unique_ptr<MelFrontend> &out) {
    const size_t n_bins = static_cast<size_t>(cfg.n_fft) / 2 + 1;
    const int fb = load_common::read_f32_tensor_checked(gguf, path, "frontend.mel_filterbank",
                                                        static_cast<size_t>(cfg.n_mels) * n_bins, tag, cfg.mel_filterbank);
    const int win = load_common::read_f32_tensor_checked(gguf, path, "frontend.window",
                                                         static_cast<size_t>(cfg.win_length), tag, cfg.window_values);
    // Status 1 passes only when the tables are optional; a table that is still empty is then
    // computed by the constructor.
    const auto usable = [&](int st) { return st == 0 || (st == 1 && !tables_required); };
    if (!usable(fb) || !usable(win)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: frontend.mel_filterbank / frontend.window missing or malformed", tag);
        return TRANSCRIBE_ERR_GGUF;
    }
    // Tested here so that a bad config comes back as a status and not as the constructor's
    // exception.
    if (const char *reason = MelFrontend::invalid_reason(cfg)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: mel front end: %s", tag, reason);
        return TRANSCRIBE_ERR_GGUF;
    }
    // Releases the former front end first, so two never take memory together; if construction
    // throws, out stays null.
    out.reset();
    out = std::make_unique<MelFrontend>(cfg);
    return TRANSCRIBE_OK;
}

int check_stacked_pair_width(const char *tag, int32_t num_mels, int32_t input_dim) {
    // Any other width leaves the upload reading past the stacked frames, or the graph short of them.
    if (num_mels < 1 || int64_t{num_mels} * 2 != input_dim) {
        return reject_file("%s: stt.frontend.num_mels (%d) is not half the encoder input_dim (%d)", tag, num_mels,
                           input_dim);
    }
    return 0;
}

int stack_mel_pairs(const MelFrontend &mel, const float *samples, int64_t n_samples, int n_threads, const char *tag,
                    std::vector<float> &out, int32_t &n_frames) {
    // Cleared first, so every error return leaves a count of 0.
    n_frames = 0;
    if (samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    std::vector<float> feats;
    int32_t M = 0, N = 0;
    if (int st = mel.compute(samples, static_cast<uint64_t>(n_samples), feats, M, N, n_threads, 0)) return st;
    // The row stride comes from the buffer size, because N is rounded down next: 101 frames keep a
    // stride of 101 while N becomes 100 and T 50.
    const int64_t S = M > 0 ? static_cast<int64_t>(feats.size()) / M : 0;
    N -= N % 2;
    if (N < 2) return TRANSCRIBE_ERR_INVALID_ARG;
    if (S < N) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", tag, static_cast<int>(S),
                N);
        return TRANSCRIBE_ERR_GGUF;
    }
    const int64_t T = N / 2;
    out.assign(static_cast<size_t>(T * 2 * M), 0.0f);
    for (int64_t t = 0; t < T; ++t) {
        float *row = out.data() + t * 2 * M;
        for (int64_t m = 0; m < M; ++m) {
            // Output row t holds all bands of frame 2t followed by all bands of frame 2t + 1,
            // turning the band-major input into frame-major rows.
            row[m] = feats[static_cast<size_t>(m * S + 2 * t)];
            row[M + m] = feats[static_cast<size_t>(m * S + 2 * t + 1)];
        }
    }
    n_frames = static_cast<int32_t>(T);
    return TRANSCRIBE_OK;
}

} // namespace transcribe
