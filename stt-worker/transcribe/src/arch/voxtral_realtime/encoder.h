// The voxtral_realtime audio graphs: a causal convolution stem (the embedder), transformer layers with
// causal sliding-window attention, and a projector that stacks downsample_factor encoder frames into
// one audio embedding. Whole clip, a batch of padded clips, and the incremental chunks of streaming
// (the stem with its convolution caches, the encoder over a key/value ring).
//
// Mel inputs hold the bins innermost: frame after frame. Masks are additive F16, rows are queries:
// query q sees key k exactly when q - window < k <= q.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/model.h"
#include "blocks/causal_lm_cache.h"
#include "ggml.h"

namespace transcribe::voxtral_realtime {

struct EncoderBuild {
    ggml_tensor *mel_in = nullptr;    // "enc.mel.in" F32 [num_mel_bins, n_mel_frames]
    ggml_tensor *positions = nullptr; // "enc.positions" I32 [T_enc]
    ggml_tensor *mask = nullptr;      // "enc.attn_mask" F16 [T_enc, T_enc]
    ggml_tensor *out = nullptr;       // "proj.out" [dec_hidden, n_tok]
    ggml_tensor *embedder_out = nullptr, *enc_out = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_cgraph *graph = nullptr;
    int32_t T_enc = 0, n_tok = 0;
};

struct EncoderBuildBatched {
    ggml_tensor *mel_in = nullptr;    // "enc.mel.in.batched" F32 [num_mel_bins, n_mel_frames, n_batch]
    ggml_tensor *positions = nullptr; // "enc.positions.batched" I32 [T_enc]
    ggml_tensor *mask = nullptr;      // "enc.attn_mask.batched" F16 [T_enc, T_enc]
    ggml_tensor *out = nullptr;       // "proj.out.batched" [dec_hidden, n_tok, n_batch]
    ggml_cgraph *graph = nullptr;
    int32_t T_enc = 0, n_tok = 0, n_batch = 0;
};

struct EmbedderBuild {
    ggml_tensor *mel_in = nullptr; // "enc.mel.in"
    ggml_tensor *out = nullptr;    // "enc.embedder.out" [enc_d_model, T_enc]
    ggml_cgraph *graph = nullptr;
    int32_t T_enc = 0;
};

struct EmbedderChunkBuild {
    ggml_tensor *mel_in = nullptr;          // "enc.mel.chunk.in" F32 [num_mel_bins, n_new_mel]
    ggml_tensor *conv0_cache = nullptr;     // "enc.conv0.cache" F32 [num_mel_bins, 2]
    ggml_tensor *conv1_cache = nullptr;     // "enc.conv1.cache" F32 [enc_d_model, 1]
    ggml_tensor *out = nullptr;             // "enc.embedder.chunk.out" [enc_d_model, n_new_mel / 2]
    ggml_tensor *conv1_cache_next = nullptr; // "enc.conv1.cache.next" [enc_d_model, 1]
    ggml_cgraph *graph = nullptr;
    int32_t n_out = 0;
};

struct EncoderChunkBuild {
    ggml_tensor *embed_in = nullptr;  // "enc.chunk.embed_in" F32 [enc_d_model, n_new]
    ggml_tensor *positions = nullptr; // "enc.chunk.positions" I32 [n_new]
    ggml_tensor *mask = nullptr;      // "enc.chunk.mask" F16 [read_len, n_new]
    ggml_tensor *proj_out = nullptr;  // "enc.chunk.proj_out" [dec_hidden, n_new / downsample_factor]
    ggml_tensor *enc_out = nullptr;   // "enc.chunk.enc_out" [enc_d_model, n_new]
    ggml_cgraph *graph = nullptr;
    int32_t n_new = 0, read_len = 0, n_tok = 0;
};

// Encoder frames of n mel frames: the length after the stride-2 convolution with one frame of causal
// padding.
inline int32_t encoder_frames(int32_t n_mel_frames) { return (n_mel_frames - 2) / 2 + 1; }

EncoderBuild build_encoder_graph(ggml_context *ctx, const Weights &w, const HParams &hp, int n_mel_frames,
                                 bool use_flash);

EncoderBuildBatched build_encoder_graph_batched(ggml_context *ctx, const Weights &w, const HParams &hp,
                                                int n_mel_frames, int n_batch, bool use_flash);

EmbedderBuild build_embedder_graph(ggml_context *ctx, const Weights &w, const HParams &hp, int n_mel_frames);

EmbedderChunkBuild build_embedder_chunk_graph(ggml_context *ctx, const Weights &w, const HParams &hp, int n_new_mel);

// The new frames go to ring slots write_slot..write_slot+n_new-1; attention reads the read_len slots
// from read_start, which must hold them.
EncoderChunkBuild build_encoder_chunk_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                                            const causal_lm::KvCache &ring, int n_new, int write_slot,
                                            int read_start, int read_len, bool use_flash);

// The whole-clip and batched mask over T positions with `window` (F16, T x T, rows are queries).
std::vector<ggml_fp16_t> sliding_window_mask(int T, int window);

} // namespace transcribe::voxtral_realtime
