// The moonshine compute graphs: the encoder over raw samples, the graphs that fill the cross half of
// the cache, the cached decoder and the one-token step graph of a fixed window. Builders add to a
// no-alloc context; a record without a graph is a failure (logged).
#pragma once

#include <vector>

#include "arch/moonshine/model.h"

namespace transcribe::moonshine {

struct MoonshineEncoderGraph {
    ggml_tensor *samples = nullptr;   // "enc.audio.in" F32 [n]
    ggml_tensor *positions = nullptr; // "enc.pos_ids" I32 [T_enc]
    ggml_tensor *output = nullptr;    // [D, T_enc]
    ggml_tensor *dbg_samples = nullptr, *dbg_conv1 = nullptr, *dbg_groupnorm = nullptr, *dbg_conv2 = nullptr,
                *dbg_conv3 = nullptr;
    std::vector<ggml_tensor *> layer_out; // "enc.block.%d.out"
    ggml_tensor *final_out = nullptr;     // "enc.final"
    ggml_cgraph *graph = nullptr;
    int32_t t_enc = 0;
};

struct MoonshineCrossKvGraph {
    ggml_tensor *encoder_out = nullptr; // "dec.encoder_out" F32 [D, T_enc]
    ggml_cgraph *graph = nullptr;
};

struct MoonshineDecoderGraph {
    ggml_tensor *token_ids = nullptr;   // "dec.token_ids" I32 [n]
    ggml_tensor *pos_ids = nullptr;     // "dec.pos_ids" I32 [n]
    ggml_tensor *causal_mask = nullptr; // "dec.causal_mask" F32 [n_past + n, n]; only for n >= 2
    ggml_tensor *output = nullptr;      // log-probabilities, or the raw logits with argmax only
    ggml_tensor *argmax = nullptr;      // "dec.argmax"
    ggml_tensor *token_emb = nullptr, *embed_sum = nullptr;
    std::vector<ggml_tensor *> layer_out;
    ggml_tensor *before_head = nullptr, *logits_raw = nullptr, *log_probs = nullptr;
    ggml_cgraph *graph = nullptr;
};

struct MoonshineStepGraph {
    ggml_tensor *token_id = nullptr; // "step.token_id" I32 [1]
    ggml_tensor *pos_id = nullptr;   // "step.pos_id" I32 [1]
    ggml_tensor *kv_idx = nullptr;   // "step.kv_idx" I64 [1]
    ggml_tensor *mask = nullptr;     // "step.mask" F16 [W, 1]
    ggml_tensor *argmax = nullptr;   // "step.argmax"
    int32_t window = 0;
    ggml_cgraph *graph = nullptr;
};

struct MoonshineBatchedStepGraph {
    ggml_tensor *token_ids = nullptr;  // "step.token_ids" I32 [B]
    ggml_tensor *pos_ids = nullptr;    // "step.pos_ids" I32 [B]
    ggml_tensor *kv_idx = nullptr;     // "step.kv_idx" I64 [1, B]
    ggml_tensor *self_mask = nullptr;  // "step.self_mask" F16 [W, 1, 1, B]
    ggml_tensor *cross_mask = nullptr; // "step.cross_mask" F16 [T_max, 1, 1, B]
    ggml_tensor *argmax = nullptr;     // "step.argmax" I32 [B]
    int32_t window = 0;
    int32_t n_streams = 0;
    ggml_cgraph *graph = nullptr;
};

// What the decoder graphs need of a decoder in the moonshine style (pre-norm blocks with partial rotary
// self-attention, cross-attention over the cache and the gated feed-forward). Both moonshine families
// describe their decoder with one.
struct DecoderNet {
    const char *tag = "moonshine"; // first word of the builders' log lines
    const std::vector<MoonshineDecBlock> *blocks = nullptr;
    ggml_tensor *token_embedding = nullptr;
    ggml_tensor *final_norm = nullptr;
    ggml_tensor *head = nullptr; // the output head (the token table itself when tied)
    int64_t d_model = 0, n_heads = 0, ffn_dim = 0;
    float rotary_factor = 0.9f, rope_theta = 10000.0f;
    int pad_head_dim_to = 0;
    // Frames from one layer's cross keys and values to the next layer's in the cache; 0: the cross
    // length. A store that grows with a stream keeps its rows in place at its capacity's stride.
    int64_t cross_stride = 0;
    // Which block outputs carry a dump name (block, block count); null: all of them.
    bool (*dump_block)(int block, int n_blocks) = nullptr;
};

DecoderNet decoder_net(const MoonshineWeights &w, const MoonshineHParams &hp);

MoonshineCrossKvGraph build_cross_kv_graph(ggml_context *ctx, const DecoderNet &net, const MoonshineKvCache &cache,
                                           int T_enc, const char *input_name);
MoonshineDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const DecoderNet &net, const MoonshineKvCache &cache,
                                             int n_tokens, int n_past, int T_enc, bool argmax_only, bool flash);
MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context *ctx, const DecoderNet &net,
                                                   const MoonshineKvCache &cache, int T_max, int B);
// One token at any position below `window`: written at row kv_idx, attending to the rows the mask
// opens, so that one allocated graph serves every step of a decoding.
MoonshineStepGraph build_step_graph(ggml_context *ctx, const DecoderNet &net, const MoonshineKvCache &cache,
                                    int window, int T_enc, bool flash);
MoonshineBatchedStepGraph build_step_graph_batched(ggml_context *ctx, const DecoderNet &net,
                                                   const MoonshineKvCache &cache, int window, int T_max, int B,
                                                   bool flash);

// Attention of q [hd, n_q, heads, B] over k, v [hd, n_kv, heads, B], the heads zero-padded to a
// multiple of `pad_to` (above 0) and cut back, the scale that of the unpadded width; [hd * heads, n_q, B].
ggml_tensor *padded_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                              int pad_to, bool flash);

MoonshineEncoderGraph build_encoder_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                          int n_samples, bool flash);
MoonshineCrossKvGraph build_cross_kv_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                           const MoonshineKvCache &cache, int T_enc);
MoonshineDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const MoonshineWeights &w,
                                             const MoonshineHParams &hp, const MoonshineKvCache &cache, int n_tokens,
                                             int n_past, int T_enc, bool argmax_only, bool flash);
ggml_tensor *mha_cross_cached(ggml_context *ctx, ggml_tensor *x, const MoonshineKvCache &cache, ggml_tensor *q_w,
                              ggml_tensor *out_w, int pad_to, int heads, int width, int layer, int T_enc, bool flash,
                              int64_t stride = 0);
MoonshineStepGraph build_step_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                    const MoonshineKvCache &cache, int window, int T_enc, bool flash);

// B utterance slabs of T_max frames: "dec.encoder_out" F32 [D, T_max, B].
MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context *ctx, const MoonshineWeights &w,
                                                   const MoonshineHParams &hp, const MoonshineKvCache &cache,
                                                   int T_max, int B);
// One token of each of B streams; flash attention only.
MoonshineBatchedStepGraph build_step_graph_batched(ggml_context *ctx, const MoonshineWeights &w,
                                                   const MoonshineHParams &hp, const MoonshineKvCache &cache,
                                                   int window, int T_max, int B, bool flash);

// The rotated dimensions of a head of width hd: trunc(hd * factor) with the lowest bit cleared.
int rotary_dims(int hd, float factor);
// The head width attention runs at: hd, or hd rounded up to the configured multiple.
int padded_head_dim(int hd, int multiple);

} // namespace transcribe::moonshine
