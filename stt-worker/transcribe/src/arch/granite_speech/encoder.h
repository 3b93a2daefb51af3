// The granite_speech audio side: stacked mel frames, the block-attention conformer encoder and the
// windowed Q-Former projector that turns encoder frames into language-model embeddings.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite_speech/model.h"
#include "blocks/shaw_attention.h"
#include "ggml.h"

namespace transcribe::granite {

using granite_conformer::precompute_last_block_mask;
using granite_conformer::precompute_pos_rows;

struct EncoderBuild {
    ggml_tensor *mel_in = nullptr;          // "enc.mel_in" F32 {enc_input_dim, T}
    ggml_tensor *pos_rows = nullptr;        // "enc.pos_rows" I32 {2C - 1}
    ggml_tensor *last_block_mask = nullptr; // "enc.last_block_mask" F32 {C, C, nb}
    ggml_tensor *zero_pad = nullptr;        // "enc.zero_pad" F32 {H, nb C - T}, only when T < nb C
    ggml_tensor *out = nullptr;             // "enc.out" {H (1 + kept states), T}
    ggml_cgraph *graph = nullptr;           // null when building failed
    ggml_tensor *input_linear_out = nullptr, *block_first = nullptr, *block_middle = nullptr, *block_last = nullptr;
    ggml_tensor *output = nullptr;
    int32_t n_blocks = 0;
    int32_t last_block_len = 0;
};

struct ProjectorBuild {
    ggml_tensor *enc_in = nullptr;  // "proj.enc_in" F32 {prj_encoder_hidden, T}
    ggml_tensor *enc_pad = nullptr; // "proj.enc_pad" F32 {prj_encoder_hidden, padding}, only with padding
    ggml_tensor *out = nullptr;     // "proj.out" {dec_hidden, Q nw}
    ggml_tensor *qformer_out = nullptr;
    ggml_tensor *output = nullptr;
    ggml_cgraph *graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_audio = 0;
    int32_t n_padding = 0;
};

// The front end's mel frames in pairs: stacked frame t holds frame 2t band by band, then frame 2t + 1.
// An odd last frame is dropped. 1 for no samples or fewer than 2 frames, 4 for a short buffer, or the
// front end's status.
int compute_mel_encoder_input(const MelFrontend &mel, const float *samples, int64_t n_samples, int n_threads,
                              std::vector<float> &out, int32_t &n_frames);

// `flash` is the session's encoder switch; block attention has no flash form.
EncoderBuild build_encoder_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp, int32_t T,
                                 bool flash);

ProjectorBuild build_projector_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp, int32_t T);

// Multi-head attention of q {P, Nq, B} over k, v {P, Nk, B} per window B, unmasked: {P, Nq, B}.
ggml_tensor *qformer_attn(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int32_t n_heads,
                          int32_t head_dim);

// Fills an allocated encoder graph's inputs from the stacked frames.
void upload_encoder_inputs(const EncoderBuild &b, const GraniteHParams &hp, const std::vector<float> &stacked);
// Fills an allocated projector graph's inputs from the encoder output.
void upload_projector_inputs(const ProjectorBuild &b, const GraniteHParams &hp, const std::vector<float> &enc_out);

} // namespace transcribe::granite
