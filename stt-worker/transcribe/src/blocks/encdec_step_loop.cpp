/*
 * Decodes a batch in lockstep: each graph computation feeds one token at the same position to
 * every stream. The prompt goes through cover, feed and step token by token; run_greedy_loop then
 * drives the same three calls through a callback until no stream runs. cover must come before
 * step, because step opens mask index i in rows of the current window's width. Tokens, positions
 * and mask are kept on the host, so they survive the rebuild of the graph when the window grows.
 */
#include "blocks/encdec_step_loop.h"

#include <algorithm>
#include <cmath>

#include "core/batch.h"
#include "core/log.h"
#include "core/shared_cores.h"

namespace transcribe {
namespace {

constexpr const char *kTag = "batched decode";

} // namespace

// The builder is kept by reference and must outlive this object. The per-stream arrays take their
// size from b_, which works because b_ is declared before them.
EncDecStepWindow::EncDecStepWindow(ggml_backend_sched_t sched, const EncDecStepBuilder &build, int n_streams,
                                   int kv_max)
    : sched_(sched), build_(build), b_(static_cast<size_t>(n_streams)), kv_max_(kv_max), tokens_(b_),
      positions_(b_), kv_rows_(b_), next_(b_) {}

int EncDecStepWindow::start(int w0) {
    window_ = w0;
    if (int st = build_(window_, io_)) return st;
    hide_all();
    return TRANSCRIBE_OK;
}

void EncDecStepWindow::hide_all() {
    mask_.assign(b_ * static_cast<size_t>(std::max(window_, 0)), ggml_fp32_to_fp16(-INFINITY));
}

int EncDecStepWindow::cover(int i) {
    if (i < window_) return TRANSCRIBE_OK;
    // Doubling keeps rebuilds rare. From a window of 64 with kv_max 100, position 64 doubles w to
    // 128, and the cap brings it back to 100.
    int w = std::max(window_, 1);
    while (w <= i && w < kv_max_) w *= 2;
    w = std::min(w, kv_max_);
    if (w == window_) return TRANSCRIBE_OK;
    window_ = w;
    mask_.assign(b_ * static_cast<size_t>(w), ggml_fp32_to_fp16(-INFINITY));
    // Mask rows are w wide, so the old layout cannot be kept. Positions 0 to i-1 have been fed
    // already and are opened again in each row; position i is opened by step.
    for (size_t b = 0; b < b_; ++b)
        std::fill_n(mask_.begin() + static_cast<ptrdiff_t>(b * static_cast<size_t>(w)), i, ggml_fp32_to_fp16(0.0f));
    const int st = build_(w, io_);
    if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or the "
                "batch size.",
                kTag);
    }
    return st;
}

int EncDecStepWindow::step(int i) {
    for (size_t b = 0; b < b_; ++b) {
        positions_[b] = i;
        kv_rows_[b] = i;
        mask_[b * static_cast<size_t>(window_) + static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    }
    // A rebuild replaces the tensors in io_, so all inputs are uploaded in full at each step, not
    // just the values that changed.
    ggml_backend_tensor_set(io_.tokens, tokens_.data(), 0, b_ * sizeof(int32_t));
    ggml_backend_tensor_set(io_.positions, positions_.data(), 0, b_ * sizeof(int32_t));
    ggml_backend_tensor_set(io_.kv_rows, kv_rows_.data(), 0, b_ * sizeof(int64_t));
    ggml_backend_tensor_set(io_.mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
    const ggml_status g = transcribe::compute_graph(sched_, io_.graph);
    if (g != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: step compute failed (%d)", kTag, static_cast<int>(g));
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Without a next_tokens output, next() keeps its former values and the caller reads the
    // graph's tensors through io().
    if (io_.next_tokens != nullptr) ggml_backend_tensor_get(io_.next_tokens, next_.data(), 0, b_ * sizeof(int32_t));
    ++steps_;
    return TRANSCRIBE_OK;
}

int run_batched_encdec_step_loop(SessionCore &session, ggml_backend_sched_t sched, const EncDecStepBuilder &build,
                                 const std::vector<int32_t> &prompt, int n_prompt, int w0, int max_new, int kv_max,
                                 int32_t end_token, int n_streams, const std::vector<uint8_t> &active,
                                 std::vector<std::vector<int32_t>> &out, int *n_steps,
                                 std::vector<uint8_t> *stop_reasons) {
    if (n_streams < 0 || n_prompt < 0 || static_cast<size_t>(n_prompt) > prompt.size() ||
        active.size() < static_cast<size_t>(n_streams) || out.size() < static_cast<size_t>(n_streams)) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const size_t b_count = static_cast<size_t>(n_streams);
    EncDecStepWindow loop(sched, build, n_streams, kv_max);
    if (int st = loop.start(w0)) return st;

    std::vector<GreedyStream> streams(b_count);
    for (size_t b = 0; b < b_count; ++b) {
        // Tokens go straight into the caller's vectors, so those taken before a failure stay
        // there.
        streams[b].tokens = &out[b];
        streams[b].running = active[b] != 0;
    }
    for (int i = 0; i < n_prompt; ++i) {
        if (abort_requested(session)) return TRANSCRIBE_ERR_ABORTED;
        if (int st = loop.cover(i)) return st;
        // Inactive streams get the prompt too, since the graph has a fixed number of streams.
        for (size_t b = 0; b < b_count; ++b) loop.feed(b, prompt[static_cast<size_t>(i)]);
        if (int st = loop.step(i)) return st;
    }

    // All streams share one position; the last one fed is the budget's or the KV window's.
    const GreedyRules rules{.end_token = end_token,
                            .position_limit = std::min<int64_t>(kv_max, int64_t{n_prompt} + max_new - 1),
                            .repetition_guard = true,
                            .tag = kTag,
                            .log_level = TRANSCRIBE_LOG_WARN};
    // Only the prediction after the last prompt token counts; it is not checked for repetition.
    // Without a prompt no step ran and nothing is decoded.
    for (size_t b = 0; b < b_count; ++b) {
        GreedyStream &s = streams[b];
        if (!s.running) continue;
        if (n_prompt == 0) {
            s.running = false;
            continue;
        }
        // With n_prompt 4, max_new 3 and a large kv_max the limit is 6: tokens are taken at
        // positions 4, 5 and 6, and the third one stops the stream.
        s.position = n_prompt;
        take_greedy_token(s, loop.next(b), rules, false);
    }
    // The graph holds every stream: finished ones are fed the end token.
    const auto compute_step = [&](const std::vector<size_t> &running, std::vector<int32_t> &picked) -> int {
        // Running streams advance together, so the first one's position holds for all. The list is
        // never empty here, because run_greedy_loop ends once nothing runs.
        const int i = static_cast<int>(streams[running.front()].position);
        if (int st = loop.cover(i)) return st;
        for (size_t b = 0; b < b_count; ++b) loop.feed(b, streams[b].running ? streams[b].last : end_token);
        if (int st = loop.step(i)) return st;
        for (size_t k = 0; k < running.size(); ++k) picked[k] = loop.next(running[k]);
        return TRANSCRIBE_OK;
    };
    const int st = run_greedy_loop(session, streams, rules, compute_step);
    if (st != TRANSCRIBE_OK) return st;

    // The count includes the prompt steps.
    if (n_steps != nullptr) *n_steps = loop.steps();
    if (stop_reasons != nullptr) {
        stop_reasons->resize(b_count);
        for (size_t b = 0; b < b_count; ++b) (*stop_reasons)[b] = streams[b].stop;
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe
