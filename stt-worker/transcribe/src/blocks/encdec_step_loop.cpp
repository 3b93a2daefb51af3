#include "blocks/encdec_step_loop.h"

#include <algorithm>
#include <cmath>

#include "core/batch.h"
#include "core/log.h"
#include "blocks/repetition.h"

namespace transcribe {
namespace {

constexpr const char *kTag = "batched decode";

class StepLoop {
public:
    StepLoop(ggml_backend_sched_t sched, const EncDecStepBuilder &build, int n_streams, int kv_max)
        : sched_(sched), build_(build), b_(static_cast<size_t>(n_streams)), kv_max_(kv_max),
          tokens_(b_), positions_(b_), kv_rows_(b_), next_(b_) {}

    int start(int w0) {
        window_ = w0;
        if (int st = build_(window_, io_)) return st;
        mask_.assign(b_ * static_cast<size_t>(std::max(window_, 0)), ggml_fp32_to_fp16(-INFINITY));
        return TRANSCRIBE_OK;
    }

    // Grows the window (doubling, capped at kv_max) until it covers position i.
    int cover(int i) {
        if (i < window_) return TRANSCRIBE_OK;
        int w = std::max(window_, 1);
        while (w <= i && w < kv_max_) w *= 2;
        w = std::min(w, kv_max_);
        if (w == window_) return TRANSCRIBE_OK;
        window_ = w;
        mask_.assign(b_ * static_cast<size_t>(w), ggml_fp32_to_fp16(-INFINITY));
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

    void feed(size_t b, int32_t token) { tokens_[b] = token; }

    int step(int i) {
        for (size_t b = 0; b < b_; ++b) {
            positions_[b] = i;
            kv_rows_[b] = i;
            mask_[b * static_cast<size_t>(window_) + static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        }
        ggml_backend_tensor_set(io_.tokens, tokens_.data(), 0, b_ * sizeof(int32_t));
        ggml_backend_tensor_set(io_.positions, positions_.data(), 0, b_ * sizeof(int32_t));
        ggml_backend_tensor_set(io_.kv_rows, kv_rows_.data(), 0, b_ * sizeof(int64_t));
        ggml_backend_tensor_set(io_.mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
        const ggml_status g = ggml_backend_sched_graph_compute(sched_, io_.graph);
        if (g != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: step compute failed (%d)", kTag, static_cast<int>(g));
            return TRANSCRIBE_ERR_BACKEND;
        }
        ggml_backend_tensor_get(io_.next_tokens, next_.data(), 0, b_ * sizeof(int32_t));
        ++steps_;
        return TRANSCRIBE_OK;
    }

    int32_t next(size_t b) const { return next_[b]; }
    int steps() const { return steps_; }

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

} // namespace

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
    StepLoop loop(sched, build, n_streams, kv_max);
    if (int st = loop.start(w0)) return st;

    std::vector<int32_t> last(b_count, end_token);
    std::vector<uint8_t> finished(b_count), repeated(b_count, 0);
    for (size_t b = 0; b < b_count; ++b) finished[b] = active[b] == 0;

    for (int i = 0; i < n_prompt; ++i) {
        if (abort_requested(session)) return TRANSCRIBE_ERR_ABORTED;
        if (int st = loop.cover(i)) return st;
        for (size_t b = 0; b < b_count; ++b) loop.feed(b, prompt[static_cast<size_t>(i)]);
        if (int st = loop.step(i)) return st;
    }
    // Only the prediction after the last prompt token counts.
    if (loop.steps() > 0) {
        for (size_t b = 0; b < b_count; ++b) {
            if (finished[b]) continue;
            last[b] = loop.next(b);
            if (last[b] == end_token) finished[b] = 1;
            else out[b].push_back(last[b]);
        }
    } else {
        std::fill(finished.begin(), finished.end(), 1);
    }

    if (max_new >= 2) {
        const int64_t last_step = static_cast<int64_t>(n_prompt) + max_new - 2;
        for (int i = n_prompt; i <= last_step; ++i) {
            if (abort_requested(session)) return TRANSCRIBE_ERR_ABORTED;
            if (std::all_of(finished.begin(), finished.end(), [](uint8_t f) { return f != 0; }) || i >= kv_max) break;
            if (int st = loop.cover(i)) return st;
            for (size_t b = 0; b < b_count; ++b) loop.feed(b, finished[b] ? end_token : last[b]);
            if (int st = loop.step(i)) return st;
            for (size_t b = 0; b < b_count; ++b) {
                if (finished[b]) continue;
                last[b] = loop.next(b);
                if (last[b] == end_token) {
                    finished[b] = 1;
                    continue;
                }
                out[b].push_back(last[b]);
                if (stop_on_repetition(out[b], kTag, TRANSCRIBE_LOG_WARN)) finished[b] = repeated[b] = 1;
            }
        }
    }

    if (n_steps != nullptr) *n_steps = loop.steps();
    std::vector<uint8_t> reasons(b_count, STOP_END_TOKEN);
    for (size_t b = 0; b < b_count; ++b) {
        if (active[b] == 0) continue;
        if (repeated[b]) {
            reasons[b] = STOP_REPETITION;
        } else if (!finished[b]) {
            reasons[b] = STOP_BUDGET;
            trim_repetition_at_budget_stop(out[b], kTag, TRANSCRIBE_LOG_WARN);
        }
    }
    if (stop_reasons != nullptr) *stop_reasons = std::move(reasons);
    return TRANSCRIBE_OK;
}

} // namespace transcribe
