// The cohere_v2 decoder: per-stream key-value caches, the graph that fills a cache's cross-attention
// part from the encoder output, and the step graph that advances several streams at once.
#pragma once

#include <vector>

#include "arch/cohere_v2/encoder.h"

namespace transcribe::cohere_v2 {

struct KvCache {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor *self_k = nullptr;  // [h, cap, G, L]
    ggml_tensor *self_v = nullptr;  // [cap, h, G, L]
    ggml_tensor *cross_k = nullptr; // [h, Tc, H, L]
    ggml_tensor *cross_v = nullptr; // [Tc, h, H, L]
    int type = GGML_TYPE_F32;
    int cap = 0;
    int n_cross = 0;

    // Zero-filled cache on `backend`; false (and an empty cache) when it cannot be made.
    bool init(ggml_backend_t backend, const HParams &hp, int capacity, int cross_len, ggml_type element_type);
    void free();
};

struct DecStream {
    KvCache *kv = nullptr;
    int n_past = 0;
};

struct DecodeOptions {
    int tokens_per_stream = 1;
    bool row_pad = false;
    bool dump = false;
    bool dump_ffn = false;
    // 1 or more: static mode (one token per stream, the cache written through index inputs, the same
    // topology every step). The run stores its context length here.
    int static_step = 0;
    int key_window = 0; // static mode: attended positions; below 1 the whole capacity
};

struct DecodeGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *tokens = nullptr;
    ggml_tensor *rope_cos = nullptr;
    ggml_tensor *rope_sin = nullptr;
    ggml_tensor *causal_mask = nullptr;
    ggml_tensor *logits = nullptr; // [V, T]
    ggml_tensor *argmax = nullptr; // [T]
    // Static mode only.
    ggml_tensor *positions = nullptr;          // I32 [T]
    std::vector<ggml_tensor *> k_rows;         // I64 [1] per stream
    std::vector<ggml_tensor *> v_elements;     // I64 [h * G] per stream
    std::vector<ggml_tensor *> key_masks;      // F32 [W, 1] per stream
    DumpList dumps;
};

struct CrossKvGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *enc_in = nullptr; // [D, Tc]
};

CrossKvGraph build_cross_kv_graph(ggml_context *ctx, const Weights &w, const HParams &hp, KvCache &kv);
// Dynamic mode: every stream of a step with more than one token must have the same past length.
DecodeGraph build_decode_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                               const std::vector<DecStream> &streams, const DecodeOptions &opt);
void fill_decode_inputs(const DecodeGraph &g, const HParams &hp, const std::vector<DecStream> &streams, int n_tokens,
                        const std::vector<int32_t> &tokens);
void fill_static_step_inputs(const DecodeGraph &g, const HParams &hp, const std::vector<DecStream> &streams,
                             const std::vector<int32_t> &tokens);

} // namespace transcribe::cohere_v2
