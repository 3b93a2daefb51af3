// What happens to one vector of decoder logits before a token is chosen, how it is chosen at a
// temperature, and the measures that decide whether a window is decoded again hotter.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace transcribe::whisper {

// Ids at or below this are text (or special pieces the tokenizer decodes); the bound is fixed by the
// vocabulary's layout, not read from the file.
constexpr uint32_t kLastTextId = 50256;

inline bool is_timestamp(int64_t id, int64_t timestamp_begin, int64_t vocab) {
    return id >= timestamp_begin && id < vocab;
}

inline bool is_text_token(int32_t id, int64_t timestamp_begin, int64_t vocab) {
    return static_cast<uint32_t>(id) <= kLastTextId && !is_timestamp(id, timestamp_begin, vocab);
}

// The first temperature, then increments added in f32 while the value stays at or below 1.0001.
std::vector<float> whisper_temperatures(float first, float increment);

// floor(seconds / 0.02); -1 (no limit) when the value is not finite or negative.
int32_t whisper_max_initial_index(float seconds);

// Every listed id inside the vocabulary becomes -inf; the others are ignored.
void apply_suppress_list(std::vector<float> &logits, const std::vector<int32_t> &ids);

void apply_whisper_timestamp_rules(std::vector<float> &logits, const std::vector<int32_t> &tokens, bool want_ts,
                                   int32_t no_timestamps_id, int32_t timestamp_begin, int64_t vocab, int32_t eot,
                                   int32_t max_initial_index);

// The first maximum and its log-probability under the values as logits.
int32_t sample_argmax_and_logprob(const std::vector<float> &logits, float *logprob);

// One draw at temperature T; `scratch` (may be null) holds the weights and is only grown.
int32_t sample_from_logits(const std::vector<float> &logits, float temperature, std::mt19937 &gen,
                           std::vector<double> *scratch);

// The log-probability of `token` under the logits multiplied by T (1 when T <= 0). Multiplying rather
// than dividing keeps the recorded values, and so the fallback decisions, those of the models' own
// decoding tools.
float logprob_of_token_hf(const std::vector<float> &logits, int32_t token, float temperature);

// The probability of the no-speech token (one below the no-timestamps id) in the row holding sot; 0
// when it cannot be computed.
float whisper_no_speech_prob(const float *row, int64_t vocab, int32_t no_timestamps_id);

// Token bytes over their deflated size; 0 for no tokens or a failed compression.
float compute_compression_ratio_hf(const std::vector<int32_t> &tokens, int64_t vocab);

// sum / count, -inf for no tokens.
float whisper_average_logprob(double sum, int64_t count);

enum class Fallback { accept, skip, fall_back };

struct FallbackThresholds {
    float compression_ratio_max = 2.4f;
    float logprob_min = -1.0f;
    float no_speech_max = 0.6f;
};

Fallback whisper_fallback_decision(float compression_ratio, float avg_logprob, float no_speech_prob,
                                   const FallbackThresholds &t);

} // namespace transcribe::whisper
