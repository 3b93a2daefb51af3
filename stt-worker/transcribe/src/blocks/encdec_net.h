// The cohere_asr network as ggml graphs: the encoder, the cross projection into the cache, the cached
// decoder, the fixed-window step graph, their batched forms and a full-sequence decoder without a
// cache. Builders only add operations to a no-alloc context; a record without a graph is a failure.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/cohere/model.h"

namespace transcribe::cohere {

inline constexpr int kEncoderNodes = 16384;
inline constexpr int kCrossNodes = 4096;
inline constexpr int kCrossBatchedNodes = 8192;
inline constexpr int kDecoderNodes = 8192;
inline constexpr int kStepBatchedNodes = 16384;

struct EncoderGraph {
    ggml_tensor *mel_in = nullptr;      // "mel.in" [frames, 128]
    ggml_tensor *pos_emb_in = nullptr;  // "pos_emb.in" [d, 2 T - 1]; absent without blocks
    ggml_tensor *output = nullptr;      // "enc_dec_proj.out" [H, T]
    ggml_tensor *pre_encode = nullptr;  // observation points
    ggml_tensor *block0 = nullptr;
    ggml_tensor *block_mid = nullptr;
    ggml_tensor *block_last = nullptr;
    ggml_tensor *final_state = nullptr;
    ggml_tensor *projection = nullptr;
    ggml_cgraph *graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor *token_ids = nullptr;   // "dec.token_ids"
    ggml_tensor *pos_ids = nullptr;     // "dec.pos_ids"
    ggml_tensor *encoder_out = nullptr; // "dec.encoder_out"
    ggml_tensor *logits = nullptr;      // "dec.logits"
    ggml_tensor *argmax = nullptr;      // "dec.argmax"
    ggml_tensor *token_emb = nullptr;
    ggml_tensor *pos_emb = nullptr;
    ggml_tensor *embed_norm = nullptr;
    std::vector<ggml_tensor *> layer_out; // "dec.block.%d.out", one per decoder layer
    ggml_tensor *before_head = nullptr;
    ggml_tensor *logits_raw = nullptr;
    ggml_tensor *final_logits = nullptr;
    ggml_cgraph *graph = nullptr;
};

struct StepGraph {
    ggml_tensor *token_id = nullptr; // "step.token_id" I32 [1]
    ggml_tensor *pos_id = nullptr;   // "step.pos_id" I32 [1]
    ggml_tensor *kv_idx = nullptr;   // "step.kv_idx" I64 [1]
    ggml_tensor *mask = nullptr;     // "step.mask" F16 [max_n_kv, 1]
    ggml_tensor *argmax = nullptr;   // "step.argmax"
    int32_t max_n_kv = 0;
    ggml_cgraph *graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor *token_ids = nullptr;  // I32 [n]
    ggml_tensor *pos_ids = nullptr;    // I32 [n]
    ggml_tensor *kv_idx = nullptr;     // I64 [1, n]
    ggml_tensor *self_mask = nullptr;  // F16 [n_kv, 1, 1, n]
    ggml_tensor *cross_mask = nullptr; // F16 [T_max, 1, 1, n]
    ggml_tensor *argmax = nullptr;     // I32 [n]
    int32_t n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph *graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                 int n_mel_frames, int flash_kv_type, bool flash, const char *backend_name);

DecoderGraph build_cross_kv_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                  const CohereKvCache &cache, int T_enc);
DecoderGraph build_decoder_graph_kv(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                    const CohereKvCache &cache, int n_tokens, int n_past, int T_enc, bool argmax,
                                    bool flash);
StepGraph build_step_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                           const CohereKvCache &cache, int max_n_kv, int T_enc, bool flash);
DecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                          const CohereKvCache &cache, int T_max, int n);
BatchedStepGraph build_step_graph_batched(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                          const CohereKvCache &cache, int n_kv, int T_max, int n, bool flash);
DecoderGraph build_decoder_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp, int seq_len,
                                 int T_enc, bool flash);

// The relative positional table of the encoder: 2 T - 1 rows of d values, row j for the relative
// position T - 1 - j, sines in even and cosines in odd places. inv_freq is filled on the way.
void fill_positional_table(int T, int d, std::vector<float> &inv_freq, std::vector<float> &table);

// The first F32 tensor named "dec.causal_mask" of the context, or null.
ggml_tensor *find_causal_mask_input(ggml_context *ctx);

} // namespace transcribe::cohere
