/*
 * Cuts a recording into consecutive sample ranges that fit the encoder clip. fits_single_pass
 * tells whether the whole input is short enough to go through at once. split_audio_chunks_energy
 * walks forward one clip at a time and looks for the quietest window in the last overlap_s seconds
 * before each clip end. The next piece starts exactly where the previous one was cut, so overlap_s
 * only sets the search region and no sample is repeated.
 */
#include "arch/cohere_v2/chunker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::cohere_v2 {

namespace {

// Rounded half to even, negative (and not-a-number) values as 0.
uint64_t to_samples(double v) {
    const double r = std::nearbyint(v); // the default rounding mode: ties to even
    if (!(r > 0.0)) return 0;
    // As a double this constant is 2^64, so larger values are clamped before a cast that would be
    // undefined.
    if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(r);
}

float window_rms(const float *x, uint64_t window) {
    double sum = 0.0;
    for (uint64_t i = 0; i < window; ++i) {
        const float sq = x[i] * x[i];
        sum += static_cast<double>(sq);
    }
    return std::sqrt(static_cast<float>(sum / static_cast<double>(window)));
}

} // namespace

bool fits_single_pass(uint64_t n, const ChunkerParams &p) {
    const double duration = static_cast<double>(n) / static_cast<double>(p.sample_rate);
    double limit = static_cast<double>(p.max_audio_clip_s) - static_cast<double>(p.overlap_s);
    if (std::isnan(limit) || limit < 0.0) limit = 0.0;
    if (std::isnan(duration) || std::isinf(duration)) return false;
    return duration <= limit;
}

std::vector<ChunkSpan> split_audio_chunks_energy(const float *samples, uint64_t n, const ChunkerParams &p) {
    const uint64_t clip_raw = to_samples(static_cast<double>(p.max_audio_clip_s) * static_cast<double>(p.sample_rate));
    const uint64_t clip = std::max<uint64_t>(clip_raw, 1);
    const uint64_t overlap =
        std::max<uint64_t>(to_samples(static_cast<double>(p.sample_rate) * static_cast<double>(p.overlap_s)), 1);
    const uint64_t window = static_cast<uint64_t>(std::max(p.energy_window_samples, 1));
    std::vector<ChunkSpan> out;
    if (n <= clip) {
        out.push_back({0, n});
        return out;
    }
    uint64_t s = 0;
    while (true) {
        const uint64_t b = s + clip;
        if (b >= n) {
            out.push_back({s, n});
            break;
        }
        // With a 10 s clip, 2 s overlap and 16000 Hz, s = 0 gives b = 160000 and r = 128000. An
        // overlap as long as the clip searches the whole clip.
        const uint64_t r = overlap < clip_raw ? b - overlap : s;
        const uint64_t len = b - r;
        uint64_t cut;
        if (len <= window) {
            cut = (r + b) / 2;
        } else {
            float best = std::numeric_limits<float>::infinity();
            cut = r;
            // The cut is the start of the quietest window, the earliest on a tie; a window ending
            // exactly at b is not tried.
            for (uint64_t w = r; w + window < b; w += window) {
                const float e = window_rms(samples + w, window);
                if (e < best) {
                    best = e;
                    cut = w;
                }
            }
        }
        // Each round takes at least one sample, so the loop ends even if the cut falls on s.
        const uint64_t e = std::max(s + 1, std::min(n, cut));
        out.push_back({s, e});
        s = e;
        if (s >= n) break;
    }
    out.erase(std::remove_if(out.begin(), out.end(), [](const ChunkSpan &c) { return c.start >= c.end; }), out.end());
    return out;
}

} // namespace transcribe::cohere_v2
