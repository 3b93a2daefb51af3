// The moonshine_streaming compute graphs: the framed front end and the sliding-window encoder, the
// position adapter, the three ways of filling the decoder's cross keys and values (one utterance,
// projection of new frames, commit of host rows), the cached decoder and the batched step. The
// decoder graphs are the moonshine ones over this family's decoder description. Builders add to a
// no-alloc context; a record without a graph is a failure (logged).
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine_streaming/model.h"

namespace transcribe::moonshine_streaming {

using CrossKVBuild = moonshine::MoonshineCrossKvGraph;
using DecoderBuild = moonshine::MoonshineDecoderGraph;
using BatchedStepBuild = moonshine::MoonshineBatchedStepGraph;

struct EncoderBuild {
    ggml_tensor *pcm = nullptr;              // "enc.audio.in" F32 [n]
    std::vector<ggml_tensor *> masks;        // "enc.swa_mask.%d" F32 [T, T], one per layer
    ggml_tensor *output = nullptr;           // "enc.final" [E, T]
    ggml_tensor *cmvn = nullptr, *comp = nullptr, *linear = nullptr, *conv1 = nullptr, *conv2 = nullptr;
    std::vector<ggml_tensor *> block_out;    // every block's output
    ggml_cgraph *graph = nullptr;
    int32_t T = 0;
};

struct AdapterBuild {
    ggml_tensor *encoder_in = nullptr; // "adapter.encoder_in" F32 [E, T]
    ggml_tensor *pos_ids = nullptr;    // "adapter.pos_ids" I32 [T]
    ggml_tensor *output = nullptr;     // "adapter.out" [D, T]
    ggml_tensor *pos_emb = nullptr;    // "adapter.pos_emb" [E, T]
    ggml_cgraph *graph = nullptr;
};

struct CrossKVProjectionBuild {
    ggml_tensor *input = nullptr; // "dec.encoder_in_adapted.proj" F32 [D, n]
    std::vector<ggml_tensor *> k_out, v_out; // "xkv.proj.k.%d", "xkv.proj.v.%d" [D, n]
    ggml_cgraph *graph = nullptr;
};

struct CrossKVCommitBuild {
    std::vector<ggml_tensor *> k_in, v_in; // "xkv.commit.k_in.%d", "xkv.commit.v_in.%d" F32 [D, T]
    ggml_cgraph *graph = nullptr;
};

// Encoder frames of n samples: two stride-2 stages over floor(n / frame_len) input frames; 0 when
// fewer than frame_len samples.
int32_t encoder_t_enc(const MoonshineStreamingHParams &hp, int64_t n_samples);

// A row-major T x T additive mask (row: query frame i, column: key frame j): 0 where j <= i and
// i - j < left or where j > i and j - i < right, -inf elsewhere.
void build_sliding_window_mask(int32_t T, int32_t left, int32_t right, float *out);

// Whether block i of n carries a dump name: all of up to 8 blocks, else the first, the last and the
// quarter points (rounded half to even).
bool dump_block_index(int32_t block, int32_t n_blocks);

// This family's decoder for the shared decoder graphs.
moonshine::DecoderNet decoder_net(const MoonshineStreamingWeights &w, const MoonshineStreamingHParams &hp);

EncoderBuild build_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int n_samples, bool flash);
AdapterBuild build_adapter_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int T);
CrossKVBuild build_cross_kv_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                  const MoonshineStreamingHParams &hp, const MoonshineStreamingKvCache &cache, int T);
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                                       const MoonshineStreamingHParams &hp, int n_frames);
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context *ctx, const MoonshineStreamingHParams &hp,
                                               const MoonshineStreamingKvCache &cache, int T);
DecoderBuild build_decoder_graph_kv(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                    const MoonshineStreamingHParams &hp, const MoonshineStreamingKvCache &cache,
                                    int n_tokens, int n_past, int T, bool argmax, bool flash);
CrossKVBuild build_cross_kv_graph_batched(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                          const MoonshineStreamingHParams &hp, const MoonshineStreamingKvCache &cache,
                                          int T, int B);
BatchedStepBuild build_step_graph_batched(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                          const MoonshineStreamingHParams &hp, const MoonshineStreamingKvCache &cache,
                                          int window, int T, int B, bool flash);

} // namespace transcribe::moonshine_streaming
