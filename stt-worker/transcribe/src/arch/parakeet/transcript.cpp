/*
 * Chooses between a model's two hyper-parameter sets for an offline pass from its sample count and
 * a limit in seconds, then cleans up what decoding produced. The choice sits in one predicate, and
 * the function that returns the set calls it, so the two cannot disagree. The remaining functions
 * test single tokens, rewrite a text in place and thin a session's stored result. Nothing here
 * keeps state between calls.
 */
#include "arch/parakeet/transcript.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/env.h"
#include "core/log.h"

namespace transcribe::parakeet {

namespace {

constexpr double kDefaultLimitSeconds = 120.0;

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

// "<", 2-3 lowercase letters, "-", 2-4 letters, ">".
bool is_language_tag(const std::string &p) {
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
    const size_t dash = p.find('-');
    if (dash == std::string::npos) return false;
    // Neither subtraction wraps: the dash lies after '<' and before '>'. For "<en-US>" the size is
    // 7 and the dash is at 3, giving 2 and 2.
    const size_t first = dash - 1, second = p.size() - 2 - dash;
    if (first < 2 || first > 3 || second < 2 || second > 4) return false;
    return std::all_of(p.begin() + 1, p.begin() + static_cast<int64_t>(dash), lower) &&
           std::all_of(p.begin() + static_cast<int64_t>(dash) + 1, p.end() - 1, letter);
}

} // namespace

double parse_full_attention_max_seconds(const char *text) {
    if (text == nullptr || text[0] == '\0') return kDefaultLimitSeconds;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    // Rejects text without a number, trailing characters such as "90s", infinities and NaN. Zero
    // passes.
    if (end == text || *end != '\0' || !std::isfinite(v) || v < 0.0) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "parakeet: ignoring TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S=\"%s\" (want seconds >= 0); using %.0f s",
                text, kDefaultLimitSeconds);
        return kDefaultLimitSeconds;
    }
    return v;
}

double offline_full_attention_max_seconds() {
    return parse_full_attention_max_seconds(env::str("TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S"));
}

bool offline_runs_windowed(const ParakeetModel &m, int64_t samples, double limit_seconds) {
    if (!m.offline_windowed_hparams) return false;
    const ParakeetHParams &hp = m.hparams;
    // Keeps short passes on full attention even with a limit of 0. With factor 8 and hop 160 the
    // floor is 327680 samples, 20.48 s at 16 kHz.
    const double floor = static_cast<double>(hp.subsampling_factor) * hp.hop_length * 256.0;
    return static_cast<double>(samples) > std::max(limit_seconds * hp.sample_rate, floor);
}

const ParakeetHParams &offline_hparams(const ParakeetModel &m, int64_t samples, double limit_seconds) {
    // The dereference is sound because the predicate is false whenever the windowed set is absent.
    return offline_runs_windowed(m, samples, limit_seconds) ? *m.offline_windowed_hparams : m.hparams;
}

bool is_strippable_special(const Tokenizer &tokenizer, int32_t id) {
    if (tokenizer.is_strippable_special(id)) return true;
    return is_language_tag(tokenizer.token(id));
}

void normalize_transcript_whitespace(std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The empty test drops leading spaces. Runs collapse here, so one pop_back below is enough
        // for the tail: "  a  b " becomes "a b".
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    text = std::move(out);
}

void apply_timestamp_kind(transcribe_session &s, int32_t kind) {
    if (kind == TRANSCRIBE_TIMESTAMPS_NONE || kind == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
        s.tokens.clear();
        s.words.clear();
        for (transcribe_session::SegmentEntry &seg : s.segments) {
            if (kind == TRANSCRIBE_TIMESTAMPS_NONE) seg.t0_ms = seg.t1_ms = 0;
            // These ranges index the vectors just cleared, so they must go to zero too.
            seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
        }
    } else if (kind == TRANSCRIBE_TIMESTAMPS_WORD) {
        s.tokens.clear();
        for (transcribe_session::WordEntry &w : s.words) w.first_token = w.n_tokens = 0;
        for (transcribe_session::SegmentEntry &seg : s.segments) seg.first_token = seg.n_tokens = 0;
    }
    s.returned_timestamp_kind = kind;
}

} // namespace transcribe::parakeet
