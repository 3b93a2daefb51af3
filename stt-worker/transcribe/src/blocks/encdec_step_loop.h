// Greedy decoding of a whole batch of encoder-decoder streams: one graph computation per step feeds
// one token to every stream.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "core/session.h"
#include "blocks/greedy_loop.h"

namespace transcribe {

// What one step exchanges with the family's step graph (B streams, KV window W).
struct EncDecStepIO {
    ggml_tensor *tokens = nullptr;      // I32 [B]: the token fed to each stream
    ggml_tensor *positions = nullptr;   // I32 [B]: its position
    ggml_tensor *kv_rows = nullptr;     // I64 [B]: the KV-cache row each stream writes
    ggml_tensor *mask = nullptr;        // F16 [W, B]: self-attention mask over the window
    ggml_tensor *next_tokens = nullptr; // I32 [B]: the greedy choice per stream
    ggml_cgraph *graph = nullptr;       // allocated on the scheduler
};

// Builds the step graph for a window of W positions, allocates it on the scheduler and fills all of io.
using EncDecStepBuilder = std::function<int(int window, EncDecStepIO &io)>;

// The step graph of a batch over a KV window that grows: positions fed so far stay visible to every
// stream, the rest is hidden; the graph is rebuilt each time the window doubles. The caller feeds each
// stream one token a step and reads the graph's outputs (`next_tokens` when the builder sets it).
class EncDecStepWindow {
public:
    EncDecStepWindow(ggml_backend_sched_t sched, const EncDecStepBuilder &build, int n_streams, int kv_max);

    // Builds the graph for a window of w0 positions, all hidden.
    int start(int w0);
    // Hides every position again, for a new pass from position 0 over the same window.
    void hide_all();
    // Grows the window (doubling, capped at kv_max) until it covers position i. The caller never asks
    // for a position at or past kv_max.
    int cover(int i);
    void feed(size_t b, int32_t token) { tokens_[b] = token; }
    // Computes position i of every stream (made visible first).
    int step(int i);

    int32_t next(size_t b) const { return next_[b]; }
    int steps() const { return steps_; }
    int window() const { return window_; }
    const EncDecStepIO &io() const { return io_; }

private:
    ggml_backend_sched_t sched_;
    const EncDecStepBuilder &build_;
    size_t b_;
    int kv_max_;
    int window_ = 0;
    int steps_ = 0;
    EncDecStepIO io_;
    std::vector<int32_t> tokens_;
    std::vector<int32_t> positions_;
    std::vector<int64_t> kv_rows_;
    std::vector<int32_t> next_;
    std::vector<ggml_fp16_t> mask_;
};

// Feeds the first n_prompt prompt tokens to every active stream, then decodes up to max_new tokens
// per stream, appending to out[b]. The window starts at w0 and doubles (up to kv_max) as positions
// reach it, rebuilding the graph each time. Requires n_prompt <= kv_max and w0 <= kv_max.
// Returns 0, 7, 8, 13 or the builder's status; n_steps and stop_reasons are written only on success.
int run_batched_encdec_step_loop(SessionCore &session, ggml_backend_sched_t sched, const EncDecStepBuilder &build,
                                 const std::vector<int32_t> &prompt, int n_prompt, int w0, int max_new, int kv_max,
                                 int32_t end_token, int n_streams, const std::vector<uint8_t> &active,
                                 std::vector<std::vector<int32_t>> &out, int *n_steps,
                                 std::vector<uint8_t> *stop_reasons);

} // namespace transcribe
