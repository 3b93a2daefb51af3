// The qwen3_asr audio encoder: the spectrogram cut into chunks of 2 * n_window frames, each chunk
// subsampled 8x in time by three stride-2 convolutions in a graph of its own, then the chunks laid end
// to end with one sinusoid table per chunk, transformer blocks over every valid position, a post-norm
// and a two-layer projector to the decoder's width.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/model.h"
#include "ggml.h"

namespace transcribe::qwen3_asr {

struct EncoderTiming {
    int32_t n_mel_frames = 0;
    int32_t chunk_frames = 0;
    int32_t n_chunks = 0;
    int32_t last_chunk_frames = 0;
    int32_t per_chunk_aftercnn = 0;
    int32_t last_chunk_aftercnn = 0;
    int32_t padded_positions = 0;
    int32_t valid_positions = 0; // the utterance's audio positions
    int32_t total_aftercnn = 0;  // positions of the unchunked spectrogram, for comparison only
};

struct SubsampleGraph {
    ggml_tensor *mel_in = nullptr; // "enc.mel_in": 2w, M, 1, n_chunks
    ggml_tensor *out = nullptr;    // "enc.subsample.pass": d, per_chunk_aftercnn, n_chunks
    ggml_cgraph *graph = nullptr;
};

struct EncoderGraph {
    ggml_tensor *subsample_in = nullptr; // "enc.subsample.out": d, per_chunk_aftercnn, n_chunks
    ggml_tensor *pos_emb_in = nullptr;   // "enc.pos_emb.in": d, per_chunk_aftercnn
    ggml_tensor *out = nullptr;          // "enc.proj.out": enc_output_dim, valid_positions
    ggml_cgraph *graph = nullptr;
    ggml_tensor *pos_add = nullptr, *block_first = nullptr, *block_last = nullptr, *ln_post = nullptr;
    EncoderTiming timing;
};

struct BatchedEncoderGraph {
    ggml_tensor *subsample_in = nullptr; // d, P_c, n_batch * n_chunks_max
    ggml_tensor *pos_emb_in = nullptr;   // d, P_c
    ggml_tensor *mask_in = nullptr;      // "enc.attn_mask.in": G, G, 1, n_batch (F16 with flash, else F32)
    ggml_tensor *out = nullptr;          // "enc.proj.out": enc_output_dim, G, n_batch
    ggml_cgraph *graph = nullptr;
    int32_t n_batch = 0;
    int32_t n_chunks_max = 0;
    int32_t per_chunk_aftercnn = 0;
    int32_t G = 0; // positions per utterance slot
};

// Positions three stride-2 convolutions (kernel 3, padding 1) leave of x frames.
int aftercnn_len(int x);

EncoderTiming compute_encoder_timing(int n_mel_frames, const QwenAsrHParams &hp);

// length rows of `channels` values: sines of t / max_timescale^(j / (C/2 - 1)) in the first half,
// cosines in the second. All zero when the width is odd or below 4 (no frequency step exists then).
std::vector<float> build_sinusoid_pe(int channels, int length, double max_timescale);

// The band-major spectrogram (n_mels rows of n_frames) as n_chunks blocks of n_mels x chunk_frames,
// each band's frames of the chunk zero-padded to chunk_frames.
void pack_mel_chunks(const float *mel, int n_mels, int n_frames, const EncoderTiming &timing, std::vector<float> &out);

SubsampleGraph build_subsample_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                     int n_chunks);

// One pre-norm block over x (d, T, B); `mask` (T, T, 1, B) or null lets every position see every other.
ggml_tensor *build_enc_block(ggml_context *ctx, ggml_tensor *x, ggml_tensor *mask, const QwenAsrEncBlock &b, int d,
                             int n_heads, bool use_flash);

EncoderGraph build_encoder_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                 const EncoderTiming &timing, bool use_flash);

BatchedEncoderGraph build_encoder_graph_batched(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                                int n_chunks_max, int n_batch, bool use_flash);

} // namespace transcribe::qwen3_asr
