// The moss prompt: the audio span (a placeholder per audio embedding, with time markers spelled in
// digit tokens), the prefix and suffix around it, and the audio token counts of a sample count.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moss/model.h"

namespace transcribe::moss {

// Encoder frames of n mel frames (the second convolution has stride 2).
int32_t whisper_enc_len(int32_t n_mel_frames);

// Audio tokens of n samples: n / (2 * hop * merge) rounded up; 0 for no samples or a zero stride.
uint64_t audio_token_length(const MossHParams &hp, uint64_t n_samples);

// The span of T audio tokens and the index of each placeholder within it.
void build_audio_span(const MossHParams &hp, int64_t T, std::vector<int32_t> &ids, std::vector<int64_t> &indices);

// Prefix + span + suffix (the default suffix when `suffix` is null), and the prompt index of each
// placeholder.
void build_prompt_tokens(const MossHParams &hp, int64_t T, std::vector<int32_t> &ids,
                         std::vector<int64_t> &audio_positions, const std::vector<int32_t> *suffix = nullptr);

} // namespace transcribe::moss
