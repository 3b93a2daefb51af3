/*
 * Lays out the token ids the decoder reads and records where each audio embedding belongs among
 * them. build_prompt_tokens takes the span from build_audio_span and shifts its indices by the
 * prefix length. Nothing is kept between calls.
 */
#include "arch/moss/prompt.h"

#include <cmath>
#include <string>

namespace transcribe::moss {

int32_t whisper_enc_len(int32_t n_mel_frames) { return n_mel_frames / 2; }

uint64_t audio_token_length(const MossHParams &hp, uint64_t n_samples) {
    // Hop 160 and merge 4 give a stride of 1280, so 1281 samples make 1280 / 1280 + 1 = 2 tokens.
    // Subtracting one before dividing rounds up without a sum that could overflow.
    const uint64_t stride = 2 * uint64_t(uint32_t(hp.frontend_hop_length)) * uint64_t(uint32_t(hp.audio_merge_size));
    if (n_samples < 1 || stride < 1) return 0;
    return (n_samples - 1) / stride + 1;
}

void build_audio_span(const MossHParams &hp, int64_t T, std::vector<int32_t> &ids, std::vector<int64_t> &indices) {
    ids.clear();
    indices.clear();
    if (T < 1) return;
    const auto placeholder = [&] {
        indices.push_back(static_cast<int64_t>(ids.size()));
        ids.push_back(hp.audio_token_id);
    };
    const int64_t E = hp.time_marker_every_seconds;
    const float R = hp.audio_tokens_per_second;
    // A rate of zero or below never reaches the division: the marker step P is checked first.
    const float per_marker = R * static_cast<float>(E);
    // P drops the fraction. With R = 12.5 and E = 5, 62.5 becomes 62; for T = 130, S is 10, so the
    // span is 62 placeholders, "5", 62 more, "1" "0", then the last 6.
    const int64_t P = std::isfinite(per_marker) ? static_cast<int64_t>(per_marker) : 0;
    const bool markers = hp.enable_time_marker && E >= 1 && P >= 1 && R > 0.0f;
    const int64_t S = markers ? static_cast<int64_t>(static_cast<double>(T) / static_cast<double>(R)) : 0;
    if (!markers || E > S) {
        for (int64_t j = 0; j < T; ++j) placeholder();
        return;
    }
    int64_t emitted = 0;
    for (int64_t t = E; t <= S; t += E) {
        for (; emitted < (t / E) * P && emitted < T; ++emitted) placeholder();
        for (char c : std::to_string(t)) ids.push_back(hp.digit_tokens[static_cast<size_t>(c - '0')]);
    }
    for (; emitted < T; ++emitted) placeholder();
}

void build_prompt_tokens(const MossHParams &hp, int64_t T, std::vector<int32_t> &ids,
                         std::vector<int64_t> &audio_positions, const std::vector<int32_t> *suffix) {
    ids = hp.prompt_prefix_tokens;
    audio_positions.clear();
    std::vector<int32_t> span;
    std::vector<int64_t> indices;
    build_audio_span(hp, T, span, indices);
    const int64_t prefix = static_cast<int64_t>(ids.size());
    ids.insert(ids.end(), span.begin(), span.end());
    for (int64_t i : indices) audio_positions.push_back(prefix + i);
    const std::vector<int32_t> &tail = suffix != nullptr ? *suffix : hp.prompt_suffix_tokens;
    ids.insert(ids.end(), tail.begin(), tail.end());
}

} // namespace transcribe::moss
