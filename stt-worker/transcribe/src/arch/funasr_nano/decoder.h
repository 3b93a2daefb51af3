// The funasr_nano decoder graphs on the shared causal language-model blocks: the prefill of one prompt
// with the audio rows spliced over the placeholders, the one-token step, and their batched forms; all
// end in the tied head.
#pragma once

#include <cstdint>

#include "arch/funasr_nano/encoder.h"
#include "arch/funasr_nano/model.h"
#include "blocks/causal_lm_cache.h"
#include "ggml.h"

namespace transcribe::funasr_nano {

struct PrefillGraph {
    ggml_tensor *input_ids = nullptr; // "dec.input_ids" I32 [T]
    ggml_tensor *audio = nullptr;     // "dec.audio_in" F32 [H, A]; null when A = 0
    ggml_tensor *positions = nullptr; // "dec.positions" I32 [T]
    ggml_tensor *mask = nullptr;      // "dec.attn_mask" F16 [T, T]
    ggml_tensor *logits = nullptr;    // "dec.logits_raw.prefill" [V]
    Taps taps;                        // the tensors kept for the debug dumps
    ggml_cgraph *graph = nullptr;
    int32_t T = 0, A = 0, P = 0, S = 0;
};

struct StepGraph {
    ggml_tensor *input_id = nullptr; // "step.input_id" I32 [1]
    ggml_tensor *position = nullptr; // "step.position" I32 [1]
    ggml_tensor *kv_idx = nullptr;   // "step.kv_idx" I64 [1]
    ggml_tensor *mask = nullptr;     // "step.mask" F16 [n_kv, 1]
    ggml_tensor *argmax = nullptr;   // "step.argmax" I32 [1]
    ggml_tensor *logits = nullptr;   // "step.logits" [V]
    ggml_cgraph *graph = nullptr;
    int32_t n_kv = 0;
};

struct PrefillGraphBatched {
    ggml_tensor *input_ids = nullptr; // I32 [T, B]
    ggml_tensor *added = nullptr;     // F32 [H, T x B]: the audio rows, zero elsewhere
    ggml_tensor *scale = nullptr;     // F32 [1, T x B]: 0 on the audio rows, 1 elsewhere
    ggml_tensor *positions = nullptr; // I32 [T x B]: 0 .. T - 1 for every sequence
    ggml_tensor *mask = nullptr;      // F16 [T, T]
    ggml_tensor *kv_idx = nullptr;    // I64 [T, B]
    ggml_tensor *last_idx = nullptr;  // I32 [1, B]: each sequence's last prompt row
    ggml_tensor *logits = nullptr;    // [V, B]
    ggml_tensor *argmax = nullptr;    // I32 [B]
    ggml_cgraph *graph = nullptr;
    int32_t T = 0, A_max = 0, B = 0;
};

struct StepGraphBatched {
    ggml_tensor *input_ids = nullptr; // I32 [B]
    ggml_tensor *positions = nullptr; // I32 [B]
    ggml_tensor *kv_idx = nullptr;    // I64 [1, B]
    ggml_tensor *mask = nullptr;      // F16 [n_kv, 1, 1, B]
    ggml_tensor *logits = nullptr;    // [V, B]
    ggml_tensor *argmax = nullptr;    // I32 [B]
    ggml_cgraph *graph = nullptr;
    int32_t n_kv = 0, B = 0;
};

PrefillGraph build_prefill_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                 causal_lm::KvCache &cache, int T, int A, int P, int S, bool flash, bool last_only);

StepGraph build_step_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                           causal_lm::KvCache &cache, int n_kv, bool flash);

PrefillGraphBatched build_prefill_graph_batched(ggml_context *ctx, const FunAsrNanoWeights &w,
                                                const FunAsrNanoHParams &hp, causal_lm::KvCache &cache, int T,
                                                int A_max, int B, bool flash);

StepGraphBatched build_step_graph_batched(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                          causal_lm::KvCache &cache, int n_kv, int B, bool flash);

} // namespace transcribe::funasr_nano
