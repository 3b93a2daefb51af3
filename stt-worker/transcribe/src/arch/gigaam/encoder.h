// The gigaam conformer encoder graph: two stride-2 1-D convolutions with ReLU, then conformer blocks
// with rotary positions (NeoX layout, base 5000) on the normed input for queries and keys. It encodes
// one utterance, or a batch padded to a common length (ragged batches carry masks).
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/model.h"
#include "ggml.h"

namespace transcribe::gigaam {

struct EncoderBuild {
    ggml_tensor *mel_in = nullptr;  // "mel.in" f32 [T, M, B]
    ggml_tensor *root = nullptr;    // "rnnt.encoded", or "enc.out" while dumping
    ggml_tensor *attn_pad_mask = nullptr; // "enc.attn_pad_mask" [Te, 1, 1, B], ragged batches
    ggml_tensor *conv_pad_mask = nullptr; // "enc.conv_pad_mask" [Te, 1, B, 1], ragged batches
    ggml_tensor *mask_s1 = nullptr;       // "enc.pre_encode.mask_s1" [ceil(T/2), 1, B]
    ggml_tensor *mask_s2 = nullptr;       // "enc.pre_encode.mask_s2" [ceil(T/4), 1, B]
    ggml_tensor *subsample_out = nullptr;
    ggml_tensor *positions = nullptr; // "enc.positions" i32 [Te]
    ggml_tensor *block0_out = nullptr, *mid_out = nullptr, *last_out = nullptr;
    ggml_tensor *debug_out = nullptr; // "enc.out" [Te, D, B]
    ggml_tensor *encoded = nullptr;   // "rnnt.encoded" [D, Te, B]
    int32_t mid_index = -1, last_index = -1;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor *block0_after_attn = nullptr, *block0_after_conv = nullptr;
    bool flash = false;
    ggml_cgraph *graph = nullptr;

    bool ok() const { return mel_in != nullptr && root != nullptr && graph != nullptr; }
};

// Flash attention and f16 masks only on backends whose name lacks "CPU" (a null name has it).
bool backend_allows_flash(const char *backend_name);

// Encoder frames of n mel frames: (n - 1) / 4 + 1.
inline int32_t encoder_frames(int32_t n_mel) { return n_mel < 1 ? 0 : (n_mel - 1) / 4 + 1; }

EncoderBuild build_encoder_graph(ggml_context *ctx, const GigaamWeights &w, const GigaamHParams &hp, int32_t n_mel,
                                 const char *backend_name, int32_t batch, bool ragged);

} // namespace transcribe::gigaam
