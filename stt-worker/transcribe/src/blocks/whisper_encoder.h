// The Whisper-style audio encoder that several families share: two GELU convolutions over the log-mel
// signal (the second of stride 2), learned positions, pre-norm transformer blocks whose key projection
// has no bias, and a final layer norm. Families differ only in how they feed the signal, name their
// taps and check their inputs, so those stay with the family.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace transcribe {

// A linear layer's weight is [in, out]; the key projection carries no bias.
struct WhisperEncBlock {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr;
    ggml_tensor *k_w = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr, *fc2_b = nullptr;
};

struct WhisperEncStem {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr; // [3, mels, d]
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr; // [3, d, d]
    ggml_tensor *pos_emb = nullptr;                     // [d, positions]
    ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
};

// The family's names of the positional sum and of the final norm's output.
struct WhisperEncNames {
    const char *pos_add;
    const char *final_norm;
};

struct WhisperEncTaps {
    ggml_tensor *conv1 = nullptr, *conv2 = nullptr, *pos_emb = nullptr, *pos_add = nullptr;
    std::vector<ggml_tensor *> blocks; // "enc.block.%d.out"
    ggml_tensor *output = nullptr;     // [d, frames / 2, windows]
};

// The tensors of the stem and of `layers` blocks "enc.blocks.%d.*" from a weight context, the final
// norm under the family's name ("enc.<final_norm>.weight" / ".bias"); linear weights in any matrix type,
// convolutions F32 or F16. 0, or 4 after the lookup's message under `tag` at the first that is missing
// or misshapen. `blocks` grows one bound layer at a time.
struct WhisperEncShape {
    int64_t mels, d, ffn, positions;
    int32_t layers;
    const char *final_norm;
};
int bind_whisper_encoder(ggml_context *ctx, const WhisperEncShape &shape, const char *tag, WhisperEncStem &stem,
                         std::vector<WhisperEncBlock> &blocks);

// `signal` is [frames, mels] (time fastest) with an even frame count of at most twice the positional
// table, or [frames, mels, windows] for several windows of the same length encoded side by side, each
// on its own (every tap then carries the window axis last); every tap is named and marked for the
// debug dumps.
WhisperEncTaps whisper_encoder_forward(ggml_context *ctx, const WhisperEncStem &stem,
                                       const std::vector<WhisperEncBlock> &blocks, int64_t heads, ggml_tensor *signal,
                                       bool flash, const WhisperEncNames &names);

} // namespace transcribe
