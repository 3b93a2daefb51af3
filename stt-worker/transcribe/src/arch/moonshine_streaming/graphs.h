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
using StepBuild = moonshine::MoonshineStepGraph;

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
    std::vector<ggml_tensor *> k_in, v_in; // "xkv.commit.k_in.%d", "xkv.commit.v_in.%d" F32 [D, T - first]
    ggml_cgraph *graph = nullptr;
};

// One step of the encoder over a stream: the front end over a slice of new samples, then every
// layer over its new query frames only, attending over the input rows it kept from earlier steps
// followed by the new rows of the layer below. A frame's output depends only on a bounded window of
// inputs, so once that window was final the rows kept are exactly those a whole-input pass computes.
struct StreamEncoderShape {
    int64_t n_samples = 0;       // samples of the front end's slice; 0: no new front-end frames
    int32_t warmup = 0;          // leading front-end frames of the slice that only feed the convolutions
    std::vector<int32_t> held;   // per layer: input rows kept from earlier steps
    std::vector<int32_t> first_query; // per layer: index of its first query among its inputs
    std::vector<int32_t> queries;     // per layer: new output frames (0: none this step)
};

struct StreamEncoderBuild {
    ggml_tensor *pcm = nullptr;            // "enc.stream.audio.in" F32 [n_samples], when there is a slice
    ggml_tensor *embedded = nullptr;       // the slice's new front-end frames [E, n]
    std::vector<ggml_tensor *> held;       // "enc.stream.held.%d" F32 [E, held], or null
    std::vector<ggml_tensor *> masks;      // "enc.stream.mask.%d" F32 [keys, queries], or null
    std::vector<ggml_tensor *> layer_out;  // new output frames of each layer [E, queries], or null
    ggml_tensor *output = nullptr;         // the last layer's new frames after the final norm, or null
    ggml_cgraph *graph = nullptr;
};

// Encoder frames of n samples: two stride-2 stages over floor(n / frame_len) input frames; 0 when
// fewer than frame_len samples.
int32_t encoder_t_enc(const MoonshineStreamingHParams &hp, int64_t n_samples);

// A row-major T x T additive mask (row: query frame i, column: key frame j): 0 where j <= i and
// i - j < left or where j > i and j - i < right, -inf elsewhere.
void build_sliding_window_mask(int32_t T, int32_t left, int32_t right, float *out);

// The same rule over a block of it: `queries` rows from query frame `first_query`, `keys` columns from
// key frame `first_key` (both absolute), row-major [queries][keys].
void build_window_mask_block(int32_t keys, int32_t queries, int64_t first_key, int64_t first_query, int32_t left,
                             int32_t right, float *out);

// Whether block i of n carries a dump name: all of up to 8 blocks, else the first, the last and the
// quarter points (rounded half to even).
bool dump_block_index(int32_t block, int32_t n_blocks);

// This family's decoder for the shared decoder graphs.
moonshine::DecoderNet decoder_net(const MoonshineStreamingWeights &w, const MoonshineStreamingHParams &hp);

EncoderBuild build_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int n_samples, bool flash);
StreamEncoderBuild build_stream_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                              const MoonshineStreamingHParams &hp, const StreamEncoderShape &shape,
                                              bool flash);
AdapterBuild build_adapter_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int T);
CrossKVBuild build_cross_kv_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                  const MoonshineStreamingHParams &hp, const MoonshineStreamingKvCache &cache, int T);
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                                       const MoonshineStreamingHParams &hp, int n_frames);
// Host rows of frames [first, T) into the cache, each layer's rows at the cache's own stride (its
// cross capacity), so that the rows already there stay where they are as the stream grows.
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context *ctx, const MoonshineStreamingHParams &hp,
                                               const MoonshineStreamingKvCache &cache, int first, int T);
// `cross_stride`: frames from one layer's cross rows to the next's (0: T, the rows packed).
DecoderBuild build_decoder_graph_kv(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                    const MoonshineStreamingHParams &hp, const MoonshineStreamingKvCache &cache,
                                    int n_tokens, int n_past, int T, bool argmax, bool flash, int cross_stride = 0);
// One token at any position below `window`, reused across the steps of a decoding: the token, its
// position, its cache row and the mask of the rows it sees are its inputs.
StepBuild build_step_graph(ggml_context *ctx, const MoonshineStreamingWeights &w, const MoonshineStreamingHParams &hp,
                           const MoonshineStreamingKvCache &cache, int window, int T, bool flash, int cross_stride = 0);
CrossKVBuild build_cross_kv_graph_batched(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                          const MoonshineStreamingHParams &hp, const MoonshineStreamingKvCache &cache,
                                          int T, int B);
BatchedStepBuild build_step_graph_batched(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                          const MoonshineStreamingHParams &hp, const MoonshineStreamingKvCache &cache,
                                          int window, int T, int B, bool flash);

} // namespace transcribe::moonshine_streaming
