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
