// What a model's keys add up to: the time and memory its runs and streams cost, derived at load.
#include "core/load_cost.h"

#include <cmath>

#include "core/loader.h"
#include "gguf.h"

namespace transcribe {

namespace {

constexpr double kMiBytes = 1024.0 * 1024.0;

} // namespace

CostLimits cost_limits(double weight_bytes) { return {weight_bytes > kMemoryCeiling ? weight_bytes : kMemoryCeiling}; }

// A null context counts as zero tensor bytes, so the result falls back to the plain ceiling.
CostLimits cost_limits(const gguf_context *ctx) {
    double bytes = 0.0;
    const int64_t n = ctx != nullptr ? gguf_get_n_tensors(ctx) : 0;
    for (int64_t i = 0; i < n; ++i) bytes += static_cast<double>(gguf_get_tensor_size(ctx, i));
    return cost_limits(bytes);
}

double transform_work(int64_t n) {
    // Zero must leave here: it is even and halves to itself, so the loop below would never end.
    if (n < 1) return 0.0;
    int64_t odd = n, halvings = 0;
    while (odd % 2 == 0) {
        odd /= 2;
        ++halvings;
    }
    // For 400 = 25 * 2^4 this gives 400 * 25 + 400 * 4 = 11,600; for 512 = 2^9 it gives 512 * 1 +
    // 512 * 9 = 5,120.
    return double(n) * double(odd) + double(n) * double(halvings);
}

double front_end_work_per_second(const FrontEndShape &s) {
    if (s.hop_length < 1) return 0.0;
    // With hop 160, n_fft 400 and 128 bands: 100 frames, 201 bins, so 100 * (11,600 + 25,728),
    // about 3.7 million.
    const double frames = kInputRate / double(s.hop_length);
    const double bins = double(s.n_fft / 2 + 1);
    return frames * (transform_work(s.n_fft) + bins * double(s.n_bands));
}

double front_end_bytes(const FrontEndShape &s, double samples) {
    if (s.hop_length < 1) return 0.0;
    const double frames = samples / double(s.hop_length) + 1.0;
    const double bins = double(s.n_fft / 2 + 1);
    // The leading 4 is the bytes of one float value.
    return 4.0 * (samples + frames * (bins + 2.0 * double(s.n_bands)));
}

double kv_bytes(double slots, int64_t heads, int64_t head_dim, int64_t layers, double element_bytes) {
    // The product is formed in double, so huge counts from a file cannot overflow an integer
    // before the limit is checked.
    return 2.0 * slots * double(heads) * double(head_dim) * double(layers) * element_bytes;
}

int check_front_end_cost(const char *tag, const FrontEndShape &s) {
    const double work = front_end_work_per_second(s);
    if (work <= kFrontEndWorkPerSecond) return 0;
    return reject_file("%s: %s (n_fft %lld, hop %lld, %lld bands) cost %.3g multiply-adds a second of audio, "
                       "above the %.3g a front end may spend",
                       tag, s.keys, static_cast<long long>(s.n_fft), static_cast<long long>(s.hop_length),
                       static_cast<long long>(s.n_bands), work, kFrontEndWorkPerSecond);
}

int check_rotary_width(const char *tag, const char *keys, int64_t width) {
    // The lower bound also refuses zero and negative even widths, which the remainder test alone
    // would accept.
    if (width >= 2 && width % 2 == 0) return 0;
    return reject_file("%s: %s give heads %lld values wide; the rotary embedding turns pairs of values, so a head "
                       "needs an even width of at least 2",
                       tag, keys, static_cast<long long>(width));
}

int check_memory_estimate(const char *tag, const char *what, const char *keys, double bytes, const CostLimits &limits) {
    // A NaN estimate fails this comparison and is therefore refused, as is an infinite one under a
    // finite limit.
    if (bytes <= limits.memory) return 0;
    return reject_file("%s: %s make %s hold %.0f MiB, above the %.0f MiB this model may ask for", tag, keys, what,
                       bytes / kMiBytes, limits.memory / kMiBytes);
}

int check_float_for_int(const char *tag, const char *keys, double value, double lo, double hi) {
    // Both bounds are inclusive. NaN and infinities are refused because converting them to an
    // integer is undefined.
    if (std::isfinite(value) && value >= lo && value <= hi) return 0;
    return reject_file("%s: %s give %.6g, outside [%.6g, %.6g]", tag, keys, value, lo, hi);
}

} // namespace transcribe
