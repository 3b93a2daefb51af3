// Batched greedy generation for decoder-only models: feeds one prebuilt step graph (one token per
// sequence of a batched cache), reads each sequence's chosen token and decides when it stops.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

#include "blocks/causal_lm_cache.h"
#include "transcribe.h"

struct transcribe_session;

namespace transcribe {
struct SessionCore;
}

namespace transcribe::causal_lm {

// Replaces the session's compute context with a no-alloc one of `megabytes` MiB: 0, or 7 when it
// cannot be made.
int reset_compute_ctx(SessionCore &session, int megabytes);

// Fills a decoder-only family's new session from the caller's parameters (threads, cache type, the
// requested context when the record holds it, both flash switches after the environment's overrides)
// and makes its single-sequence cache of n_ctx positions on `backend`, F32 when the session asks for
// it, else F16. False when the cache cannot be made.
struct DecoderSessionShape {
    ggml_backend_t backend = nullptr;
    int32_t n_ctx = 0, n_kv_head = 0, head_dim = 0, n_layer = 0;
};
bool open_decoder_session(transcribe_session &session, const transcribe_session_params &params,
                          const DecoderSessionShape &shape, KvCache &cache, bool &flash_enc, bool &flash_dec);

// The index of the first largest value of n (> 0) logits.
int32_t host_argmax(const float *logits, int64_t n);

// Tokens a run may decode (the prefill's token included): twelve per second of audio from
// `ms_per_audio_token` (n_audio itself when that is not known), at least 256, at most what the context
// leaves after the prompt, never below 0.
int32_t decode_budget(int32_t n_audio, double ms_per_audio_token, int32_t n_ctx, int32_t prompt_len);

// Cache positions for `need`: a power of two from 1024 on, at most n_ctx.
int32_t kv_length_for(int64_t need, int32_t n_ctx);

struct StepBatchedIO {
    ggml_tensor *input_ids = nullptr; // i32 [n_seq]
    ggml_tensor *positions = nullptr; // i32 [n_seq]
    ggml_tensor *kv_idx = nullptr;    // i64 [n_seq], a row inside the sequence's own slot
    ggml_tensor *mask = nullptr;      // f16 [n_kv, n_seq]
    ggml_tensor *next_ids = nullptr;  // i32 [n_seq], output
    ggml_cgraph *graph = nullptr;
};

struct StepBatchedState {
    const std::vector<uint8_t> &active; // 0 leaves the sequence out
    std::vector<int32_t> positions;     // rows already in each slot; negative keeps its mask row closed
    std::vector<int32_t> tokens;        // first input token of each sequence
};

struct StepLoopStats {
    int32_t steps = 0;
    int64_t elapsed_us = 0;
};

// Status 0, 13 (aborted) or 8 (a graph run failed). Finish reasons: 0 end token or inactive, 1 budget
// or cache full, 2 repetition guard. The end token is kept in the output.
int run_batched_step_loop(SessionCore &session, ggml_backend_sched_t sched, const StepBatchedIO &io, int32_t n_seq,
                          int32_t n_kv, int32_t eos_id, int32_t max_new_tokens, const StepBatchedState &state,
                          std::vector<std::vector<int32_t>> &out, StepLoopStats *stats = nullptr,
                          std::vector<uint8_t> *finish_reasons = nullptr);

struct BatchedStepGraph;

// run_batched_step_loop over a batched step graph, from the prefill's first tokens: sequence i takes
// part when prompt_len[i] is above 0 and starts at that position with first[i]; each token list
// starts with its first token.
int decode_batched_from(SessionCore &session, ggml_backend_sched_t sched, const BatchedStepGraph &graph,
                        int32_t n_seq, int32_t n_kv, int32_t eos_id, int32_t max_new_tokens,
                        const std::vector<int32_t> &prompt_len, const std::vector<int32_t> &first,
                        std::vector<std::vector<int32_t>> &out, StepLoopStats *stats,
                        std::vector<uint8_t> *finish_reasons);

} // namespace transcribe::causal_lm
