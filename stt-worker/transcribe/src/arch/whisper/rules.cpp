/*
 * Edits one row of decoder logits in place, picks a token from it, and scores a finished attempt
 * so that the caller can keep it, drop it or decode again. The suppression lists and the timestamp
 * rules come before the choice: they write minus infinity, and the later maxima and sums leave
 * such entries out through their finite tests. The chosen token's log-probability is therefore
 * normalised over the tokens still allowed. No state is kept between calls; the random generator
 * and the scratch buffer belong to the caller.
 */
#include "arch/whisper/rules.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The range is half open and clamped to the row, so a negative start, an end past the row or an
// inverted range masks just what exists, or nothing.
void mask_range(std::vector<float> &logits, int64_t from, int64_t to) {
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, static_cast<int64_t>(logits.size()));
    for (int64_t i = from; i < to; ++i) logits[static_cast<size_t>(i)] = kNegInf;
}

// The first maximum; NaN never wins, so index 0 stands when nothing beats a leading NaN.
int32_t first_max(const std::vector<float> &v) {
    int32_t best = 0;
    for (size_t i = 1; i < v.size(); ++i) {
        if (std::isnan(v[i])) continue;
        if (std::isnan(v[static_cast<size_t>(best)]) || v[i] > v[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
    }
    return best;
}

// The largest finite value; -inf when there is none.
float max_finite(const float *v, size_t n) {
    float m = kNegInf;
    for (size_t i = 0; i < n; ++i) {
        if (std::isfinite(v[i]) && v[i] > m) m = v[i];
    }
    return m;
}

// log Σ exp(v - m) over the finite values, in double; NaN when the sum is not positive.
double log_sum_exp_shifted(const float *v, size_t n, float m) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Subtracting the maximum makes the largest term exp(0) = 1, so large logits cannot
        // overflow the sum. For {1000, 999} it adds 1 + 0.368.
        if (std::isfinite(v[i])) sum += std::exp(static_cast<double>(v[i] - m));
    }
    return sum > 0.0 ? std::log(sum) : std::numeric_limits<double>::quiet_NaN();
}

// v[token] - log Σ exp(v) over the finite values; -inf when nothing is finite.
float log_softmax_at(const float *v, size_t n, size_t token) {
    const float m = max_finite(v, n);
    if (!std::isfinite(m)) return kNegInf;
    const double ls = log_sum_exp_shifted(v, n, m);
    if (std::isnan(ls)) return kNegInf;
    // The shift is added back here. For {2, 1} and token 0, m is 2 and ls is log(1.368) = 0.313,
    // giving -0.313. A masked token yields minus infinity.
    return v[token] - (m + static_cast<float>(ls));
}

} // namespace

std::vector<float> whisper_temperatures(float first, float increment) {
    std::vector<float> out{first};
    // Written as a negation so that a NaN increment also ends here. The list holds at least
    // `first`, which lets callers index its last entry.
    if (!(increment > 0.0f)) return out;
    const float last = 1.0001f;
    // The comparison with the last entry ends the loop when the increment is too small to change
    // the float; without it the loop would not finish. From 0 in steps of 0.2 the list has six
    // entries, and the slack in `last` keeps a final sum rounded just above 1.0.
    for (float t = first + increment; t <= last && t != out.back(); t += increment) out.push_back(t);
    return out;
}

int32_t whisper_max_initial_index(float seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0f) return -1;
    const double index = std::floor(static_cast<double>(seconds) / 0.02);
    // The bound is tested before the cast, because converting a double outside the int32 range is
    // undefined. One second gives index 50.
    return index >= static_cast<double>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(index);
}

void apply_suppress_list(std::vector<float> &logits, const std::vector<int32_t> &ids) {
    for (int32_t id : ids) {
        if (id >= 0 && static_cast<size_t>(id) < logits.size()) logits[static_cast<size_t>(id)] = kNegInf;
    }
}

void apply_whisper_timestamp_rules(std::vector<float> &logits, const std::vector<int32_t> &tokens, bool want_ts,
                                   int32_t no_timestamps_id, int32_t timestamp_begin, int64_t vocab, int32_t eot,
                                   int32_t max_initial_index) {
    if (!want_ts) return;
    // Clamping to the row length is what keeps the direct reads of timestamps and text further
    // down inside the vector.
    vocab = std::min<int64_t>(vocab, static_cast<int64_t>(logits.size()));
    if (no_timestamps_id >= 0 && no_timestamps_id < vocab) logits[static_cast<size_t>(no_timestamps_id)] = kNegInf;

    if (!tokens.empty()) {
        const size_t n = tokens.size();
        const bool last_ts = is_timestamp(tokens[n - 1], timestamp_begin, vocab);
        // A lone token counts as preceded by a timestamp. After the opening timestamp this masks
        // further timestamps, so text or the end token has to follow.
        const bool penultimate_ts = n < 2 || is_timestamp(tokens[n - 2], timestamp_begin, vocab);
        const bool closing = last_ts && !penultimate_ts;
        if (last_ts && penultimate_ts) mask_range(logits, timestamp_begin, vocab);
        if (closing) {
            const int64_t bound = std::min<int64_t>(eot, vocab);
            // After text and one timestamp, ids below eot are masked while eot itself stays open:
            // the segment is followed by another timestamp or by the end.
            if (bound >= 1) mask_range(logits, 0, bound);
        }
        for (size_t i = n; i-- > 0;) {
            if (!is_timestamp(tokens[i], timestamp_begin, vocab)) continue;
            // After a closing timestamp the next one may repeat it; otherwise time moves forward.
            const int64_t bound = std::min<int64_t>(closing ? tokens[i] : int64_t{tokens[i]} + 1, vocab);
            // Suppose timestamp_begin is 1000 and the latest timestamp is 1050. When it has just
            // closed a segment, 1000 to 1049 are masked and 1050 may repeat; otherwise 1050 is
            // masked too.
            mask_range(logits, timestamp_begin, bound);
            break;
        }
    } else {
        mask_range(logits, 0, timestamp_begin);
        // The sum is formed in 64 bits because the index may be the largest int32. An index of 50
        // leaves 51 timestamps open, 0 to 50.
        if (max_initial_index >= 0 && int64_t{timestamp_begin} + max_initial_index + 1 < vocab) {
            mask_range(logits, int64_t{timestamp_begin} + max_initial_index + 1, vocab);
        }
    }

    // Weighs the timestamps together against the best single id below them. Both sides lack the
    // same normalising term, so they compare directly. Four timestamps at 1.0 have mass 1 + log 4
    // = 2.39, which beats a text maximum of 2.0, and the text is masked. This must run after the
    // masks above, as it reads what they left.
    if (timestamp_begin < vocab && timestamp_begin >= 0) {
        const float *ts = logits.data() + timestamp_begin;
        const size_t n_ts = static_cast<size_t>(vocab - timestamp_begin);
        float m = kNegInf;
        for (size_t i = 0; i < n_ts; ++i) {
            if (!std::isnan(ts[i]) && ts[i] > m) m = ts[i];
        }
        float ts_mass = kNegInf;
        if (std::isfinite(m)) {
            const double ls = log_sum_exp_shifted(ts, n_ts, m);
            ts_mass = std::isnan(ls) ? kNegInf : m + static_cast<float>(ls);
        }
        if (timestamp_begin >= 1) {
            float text_max = kNegInf;
            for (int32_t i = 0; i < timestamp_begin; ++i) {
                const float v = logits[static_cast<size_t>(i)];
                if (!std::isnan(v) && v > text_max) text_max = v;
            }
            if (ts_mass > text_max) mask_range(logits, 0, timestamp_begin);
        }
    }
}

int32_t sample_argmax_and_logprob(const std::vector<float> &logits, float *logprob) {
    if (logits.empty()) {
        if (logprob) *logprob = kNegInf;
        return 0;
    }
    const int32_t token = first_max(logits);
    if (logprob) *logprob = log_softmax_at(logits.data(), logits.size(), static_cast<size_t>(token));
    return token;
}

int32_t sample_from_logits(const std::vector<float> &logits, float temperature, std::mt19937 &gen,
                           std::vector<double> *scratch) {
    // A zero, negative or NaN temperature takes the maximum and draws nothing from the generator.
    if (!(temperature > 0.0f)) return logits.size() < 2 ? 0 : first_max(logits);
    if (logits.empty()) return 0;
    const float m = max_finite(logits.data(), logits.size());
    if (!std::isfinite(m)) return 0;
    std::vector<double> local;
    std::vector<double> &w = scratch ? *scratch : local;
    // A longer buffer from an earlier call may hold old weights past this row's length; the loops
    // stop at logits.size() and do not read them.
    if (w.size() < logits.size()) w.resize(logits.size());
    double sum = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        // The best token weighs 1. At temperature 0.5 a logit one below it weighs exp(-2) = 0.135.
        // Masked entries weigh 0 and cannot move the running sum past the target.
        w[i] = std::isfinite(logits[i]) ? std::exp(static_cast<double>((logits[i] - m) / temperature)) : 0.0;
        sum += w[i];
    }
    if (!(sum > 0.0)) return first_max(logits);
    // The two draws are separate statements so that their order is fixed; inside one expression it
    // would be unspecified, and a seed might not reproduce the same tokens.
    const uint32_t r1 = gen();
    const uint32_t r2 = gen();
    const double u = (static_cast<double>(r1) + static_cast<double>(r2) * 4294967296.0) * 0x1p-64;
    const double target = sum * u;
    double running = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        running += w[i];
        if (target < running) return static_cast<int32_t>(i);
    }
    // Reached when rounding puts the target at the full sum, so that no running total exceeds it.
    return static_cast<int32_t>(logits.size() - 1);
}

float logprob_of_token_hf(const std::vector<float> &logits, int32_t token, float temperature) {
    if (token < 0 || static_cast<size_t>(token) >= logits.size()) return kNegInf;
    const float x = temperature > 0.0f ? temperature : 1.0f;
    std::vector<float> scaled(logits.size());
    // The factor is positive, so masked entries stay at minus infinity and remain outside the
    // normalisation.
    for (size_t i = 0; i < logits.size(); ++i) scaled[i] = x * logits[i];
    return log_softmax_at(scaled.data(), scaled.size(), static_cast<size_t>(token));
}

float whisper_no_speech_prob(const float *row, int64_t vocab, int32_t no_timestamps_id) {
    // These bounds keep the read at no_timestamps_id - 1 inside the row.
    if (!row || no_timestamps_id <= 0 || no_timestamps_id > vocab) return 0.0f;
    const size_t n = static_cast<size_t>(vocab);
    const float m = max_finite(row, n);
    if (!std::isfinite(m)) return 0.0f;
    const float v = row[no_timestamps_id - 1];
    if (!std::isfinite(v)) return 0.0f;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (std::isfinite(row[i])) sum += std::exp(static_cast<double>(row[i] - m));
    }
    if (!(sum > 0.0)) return 0.0f;
    return static_cast<float>(std::exp(static_cast<double>(v - m)) / sum);
}

float compute_compression_ratio_hf(const std::vector<int32_t> &tokens, int64_t vocab) {
    if (tokens.empty()) return 0.0f;
    // Bytes needed per id: for a vocabulary of 51865, log2 is 15.66, an eighth of that is 1.96,
    // and floor plus one gives 2.
    const size_t b = vocab < 2 ? 1 : static_cast<size_t>(std::floor(std::log2(static_cast<double>(vocab)) / 8.0)) + 1;
    std::vector<unsigned char> raw(tokens.size() * b);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const uint32_t id = static_cast<uint32_t>(tokens[i]);
        // Low byte first. Ids have 32 bits, so bytes past the fourth are written as zero rather
        // than shifted out of range.
        for (size_t k = 0; k < b; ++k) raw[i * b + k] = k < 4 ? static_cast<unsigned char>(id >> (8 * k)) : 0;
    }
    uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packed_len);
    if (compress(packed.data(), &packed_len, raw.data(), static_cast<uLong>(raw.size())) != Z_OK || packed_len == 0) {
        return 0.0f;
    }
    // Repetition packs well and raises the ratio: 200 raw bytes packed into 50 give 4.0.
    return static_cast<float>(static_cast<double>(raw.size()) / static_cast<double>(packed_len));
}

float whisper_average_logprob(double sum, int64_t count) {
    if (count < 1) return kNegInf;
    return static_cast<float>(sum / static_cast<double>(count));
}

Fallback whisper_fallback_decision(float compression_ratio, float avg_logprob, float no_speech_prob,
                                   const FallbackThresholds &t) {
    // A low average alone does not skip a window; the no-speech probability must also be high.
    // With the default thresholds, -1.2 and 0.7 skip, -0.5 with a ratio of 3.0 falls back, and a
    // NaN average fails both tests and falls back.
    if (avg_logprob < t.logprob_min && no_speech_prob > t.no_speech_max) return Fallback::skip;
    if (avg_logprob >= t.logprob_min && compression_ratio <= t.compression_ratio_max) return Fallback::accept;
    return Fallback::fall_back;
}

} // namespace transcribe::whisper
