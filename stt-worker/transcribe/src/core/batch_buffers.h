// Host-side helpers that put several utterances into one batch: padded feature buffers and masks.
#pragma once

#include <vector>

#include "ggml.h"

namespace transcribe {

// out = B x C x t_max zeros (utterance-major, each block channel-major); utterance b's channel c
// (lens[b] floats at c * lens[b] in feats[b]) lands at b * C * t_max + c * t_max.
void pack_pad_channel_major(std::vector<float> &out, const std::vector<std::vector<float>> &feats,
                            const std::vector<int> &lens, int channels, int t_max);

// Row b of B rows x t columns: 0.0 below lens[b], -1e30 beyond. Uploaded in one write.
// A null tensor does nothing; a tensor that is not F32 with exactly B x t elements is left
// untouched and gives false.
bool fill_keypad_mask(ggml_tensor *mask, const std::vector<int> &lens, int t, int b);

// The same with 1.0 for a valid frame and 0.0 beyond.
bool fill_valid_frame_mask(ggml_tensor *mask, const std::vector<int> &lens, int t, int b);

// The key-padding value: the f32 with bits 0xF149F2CA.
inline constexpr float kKeyPadMasked = -1e30f;

} // namespace transcribe
