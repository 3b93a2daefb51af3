// The decoder graphs of the audio language models: a prefill over a prompt whose placeholder rows
// are replaced by audio embeddings, the one-token step over the cache, and both for a batch of
// sequences. Every decoder ends in a final RMS norm and a head, its token embedding unless the model
// has an output matrix of its own.
//
// These builders only wire: the caller checks its arguments first (each family words its own
// refusals) and logs a failure when a record comes back without a graph.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/causal_lm_blocks.h"
#include "blocks/causal_lm_cache.h"
#include "ggml.h"

namespace transcribe::causal_lm {

inline constexpr int kPrefillGraphNodes = 16384;
inline constexpr int kStepGraphNodes = 8192;

// The decoder as its graphs use it.
struct LmWeights {
    ggml_tensor *token_embd = nullptr; // [hidden, vocab]; also the output head unless `output` is set
    ggml_tensor *output = nullptr;     // [hidden, vocab]: a head of its own
    ggml_tensor *output_norm = nullptr;
    std::vector<BlockView> blocks;
    BlockParams params;
    int32_t hidden = 0, vocab = 0;
};

// The decoder of a family whose records use the common names (block_view_of, block_params_of, and
// dec_hidden, dec_vocab_size); `output` null for a head tied to the token embedding.
template <class Blocks, class HParams>
LmWeights lm_weights_of(ggml_tensor *token_embd, ggml_tensor *output, ggml_tensor *output_norm, const Blocks &blocks,
                        const HParams &hp) {
    LmWeights lm;
    lm.token_embd = token_embd;
    lm.output = output;
    lm.output_norm = output_norm;
    for (const auto &b : blocks) lm.blocks.push_back(block_view_of(b));
    lm.params = block_params_of(hp);
    lm.hidden = hp.dec_hidden;
    lm.vocab = hp.dec_vocab_size;
    return lm;
}

struct PrefillShape {
    int32_t T = 0;       // prompt positions
    int32_t T_audio = 0; // audio rows spliced in after the prefix; 0: the prompt is text only
    int64_t audio_width = 0;
    int32_t prefix_len = 0, suffix_len = 0;
    bool flash = false;
    bool last_only = false; // the last layer keeps only the last position
    int32_t slot = 0, n_slots = 1;
    const char *audio_name = "dec.audio_in";
    const char *logits_name = "dec.logits_raw";
    bool dump_mid = false; // the middle layer's output is kept for dumps too
};

struct PrefillGraph {
    ggml_tensor *input_ids = nullptr; // "dec.input_ids" I32 [T]
    ggml_tensor *audio_in = nullptr;  // [audio_width, T_audio]; none without audio
    ggml_tensor *positions = nullptr; // "dec.positions" I32 [T]
    ggml_tensor *mask = nullptr;      // "dec.attn_mask" F16 [T, T]
    ggml_tensor *logits = nullptr;    // [vocab] of the last position (output)
    ggml_cgraph *graph = nullptr;
    ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *block_first = nullptr, *block_mid = nullptr,
                *block_last = nullptr, *out_before_head = nullptr;
    int32_t T_prompt = 0, T_audio = 0, prefix_len = 0, suffix_len = 0;
};

struct StepGraph {
    ggml_tensor *input_id = nullptr; // "step.input_id" I32 [1]
    ggml_tensor *position = nullptr; // "step.position" I32 [1]
    ggml_tensor *kv_idx = nullptr;   // "step.kv_idx" I64 [1]
    ggml_tensor *mask = nullptr;     // "step.mask" F16 [n_kv, 1]
    ggml_tensor *logits = nullptr;   // "step.logits" [vocab]
    ggml_tensor *argmax = nullptr;   // "step.argmax" I32 [1] (output)
    ggml_cgraph *graph = nullptr;
    int32_t n_kv = 0;
};

struct BatchedPrefillGraph {
    ggml_tensor *input_ids = nullptr;   // "prefill.input_ids" I32 [T x n]
    ggml_tensor *audio_dense = nullptr; // "prefill.audio_dense" F32 [hidden, T x n], zero off the audio rows
    ggml_tensor *keep_mask = nullptr;   // "prefill.keep_mask" F32 [1, T x n], 0 on the audio rows
    ggml_tensor *positions = nullptr;   // "prefill.positions" I32 [T x n]
    ggml_tensor *mask = nullptr;        // "prefill.mask" F16 [T, T]
    ggml_tensor *kv_idx = nullptr;      // "prefill.kv_idx" I64 [T, n]
    ggml_tensor *last_idx = nullptr;    // "prefill.last_idx" I32 [1, n]: each sequence's last prompt row
    ggml_tensor *logits = nullptr;      // "prefill.logits" [vocab, n]
    ggml_tensor *argmax = nullptr;      // "prefill.argmax" I32 [n] (output)
    ggml_cgraph *graph = nullptr;
    int32_t T_prompt_max = 0, T_audio_max = 0, n_batch = 0;
    int32_t failed_block = -1; // the layer whose block was refused, when the graph is missing
};

struct BatchedStepGraph {
    ggml_tensor *input_ids = nullptr; // "step.input_ids" I32 [n]
    ggml_tensor *positions = nullptr; // "step.position" I32 [n]
    ggml_tensor *kv_idx = nullptr;    // "step.kv_idx" I64 [1, n]
    ggml_tensor *mask = nullptr;      // "step.mask" F16 [n_kv, 1, 1, n]
    ggml_tensor *logits = nullptr;    // "step.logits" [vocab, n]
    ggml_tensor *argmax = nullptr;    // "step.argmax" I32 [n] (output)
    ggml_cgraph *graph = nullptr;
    int32_t n_kv = 0, n_batch = 0;
    int32_t failed_block = -1;
};

// The final norm times its weight (before the head).
ggml_tensor *final_norm(ggml_context *ctx, const LmWeights &w, ggml_tensor *x);

PrefillGraph wire_prefill_graph(ggml_context *ctx, const LmWeights &w, KvCache &cache, const PrefillShape &shape);
StepGraph wire_step_graph(ggml_context *ctx, const LmWeights &w, KvCache &cache, int32_t n_kv, bool flash);
// Flash attention only.
BatchedPrefillGraph wire_prefill_graph_batched(ggml_context *ctx, const LmWeights &w, KvCache &cache,
                                               int32_t T_prompt_max, int32_t T_audio_max, int32_t n_batch);
BatchedStepGraph wire_step_graph_batched(ggml_context *ctx, const LmWeights &w, KvCache &cache, int32_t n_kv,
                                         int32_t n_batch);

} // namespace transcribe::causal_lm
