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
    // The multi-rate encoder's inputs: frame masks when its frames are padded to the largest factor,
    // the language slot when the model has a language embedding, and the per-frame rotation matrices.
    ggml_tensor *valid_mask = nullptr;    // "zap.valid_mask" [1, Tp, 1]
    ggml_tensor *attn_mask = nullptr;     // "zap.attn_mask" [Tp, 1, 1, 1]
    ggml_tensor *language_slot = nullptr; // "zap.language_slot" i32 [1]
    ggml_tensor *rope = nullptr;          // "zap.rope" [q, q, Tp]
    int32_t valid_frames = 0;             // Te before padding
    std::vector<ggml_tensor *> stage_outs;
    ggml_tensor *block0_after_attn = nullptr, *block0_after_conv = nullptr;
    bool flash = false;
    ggml_cgraph *graph = nullptr;

    bool ok() const { return mel_in != nullptr && root != nullptr && graph != nullptr; }
};

// Flash attention and f16 masks only on backends whose name lacks "CPU" (a null name has it).
bool backend_allows_flash(const char *backend_name);

// Encoder frames of n mel frames: (n - 1) / 4 + 1.
inline int32_t encoder_frames(int32_t n_mel) { return n_mel < 1 ? 0 : (n_mel - 1) / 4 + 1; }

// w x (+ b), accumulated in f32 for f16 weights.
ggml_tensor *encoder_linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x);
// Names a debug tap and marks it for dumping.
ggml_tensor *mark_encoder_tap(ggml_context *ctx, ggml_tensor *t, const char *name);

// The two activations of a "swish" multi-rate model: SiLU(k0 x - k1) - k2 x + k3, both 0 at 0.
inline constexpr float kSwishA[4] = {0.68320286f, 0.31602f, 0.0128980065f, 0.13324858f};
inline constexpr float kSwishB[4] = {0.6395216f, 2.0870407f, 0.021007253f, 0.23033164f};
ggml_tensor *zapformer_swish(ggml_context *ctx, ggml_tensor *x, const float (&k)[4]);

// Rotation matrices of P frames for the stages' common qdim Q, Q x Q per frame with (row, column) at
// column + Q * row: adjacent pairs rotate by t / rope_base^(2i / Q), cos and sin rounded to f16.
void zapformer_rope_table(const GigaamHParams &hp, int64_t P, std::vector<float> &table);
// Writes the table into an allocated build's "zap.rope"; nothing when the build has none.
void fill_zapformer_rope_tables(const EncoderBuild &g, const GigaamHParams &hp);

EncoderBuild build_zapformer_graph(ggml_context *ctx, const GigaamWeights &w, const GigaamHParams &hp, int32_t n_mel,
                                   const char *backend_name);

EncoderBuild build_encoder_graph(ggml_context *ctx, const GigaamWeights &w, const GigaamHParams &hp, int32_t n_mel,
                                 const char *backend_name, int32_t batch, bool ragged);

} // namespace transcribe::gigaam
