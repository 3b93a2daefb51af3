/*
 * Generates tokens greedily for a batch of sequences and holds the small sizing and setup steps
 * around that. decode_batched_from turns the prefill's first tokens into per-slot state and hands
 * it to run_batched_step_loop, which uploads inputs, computes the step graph, reads the chosen ids
 * and updates each slot until none is left decoding. Tokens, positions and mask rows move forward
 * together, so a change to one usually touches the others. The prompt rows must already be in the
 * cache when the loop starts.
 */
#include "blocks/causal_lm_decode.h"
#include "blocks/causal_lm_graphs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "blocks/encdec_cache.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/repetition.h"
#include "core/scratch.h"
#include "core/session.h"
#include "core/shared_cores.h"
#include "transcribe.h"

namespace transcribe::causal_lm {

// With 750 audio tokens of 80 ms, 60 seconds give 720 tokens. Ten seconds would give 120 and is
// raised to 256. A context of 2048 with a prompt of 1500 then limits either to at most 548.
int32_t decode_budget(int32_t n_audio, double ms_per_audio_token, int32_t n_ctx, int32_t prompt_len) {
    int64_t base = 0;
    if (n_audio >= 1) {
        if (ms_per_audio_token > 0.0) {
            const double b = std::trunc(ms_per_audio_token * n_audio / 1000.0 * 12.0);
            // The value is limited while still a double, since converting one that is out of range
            // to an integer is undefined.
            base = b > 0.0 ? static_cast<int64_t>(std::min(b, double(std::numeric_limits<int32_t>::max()))) : 0;
        } else {
            base = n_audio;
        }
    }
    const int64_t max_new = std::min<int64_t>(std::max<int64_t>(base, 256), int64_t{n_ctx} - prompt_len);
    // A prompt longer than the context makes the remainder negative, which becomes a budget of 0.
    return static_cast<int32_t>(std::max<int64_t>(max_new, 0));
}

// Doubles from 1024 until need fits, then applies n_ctx: need 1500 gives 2048, or 1800 when n_ctx
// is 1800. The answer is below need when n_ctx is, so the caller still has to limit what it
// decodes.
int32_t kv_length_for(int64_t need, int32_t n_ctx) {
    int64_t k = 1024;
    while (k < need && k < (int64_t{1} << 30)) k *= 2;
    return static_cast<int32_t>(std::min<int64_t>(k, n_ctx));
}

// The batch keeps its shape throughout: a finished slot stays in the graph and is merely skipped
// when results are read. On an abort or a failed compute, out keeps the tokens gathered so far,
// while stats and finish_reasons are left unwritten.
int run_batched_step_loop(SessionCore &session, ggml_backend_sched_t sched, const StepBatchedIO &io, int32_t n_seq,
                          int32_t n_kv, int32_t eos_id, int32_t max_new_tokens, const StepBatchedState &state,
                          std::vector<std::vector<int32_t>> &out, StepLoopStats *stats,
                          std::vector<uint8_t> *finish_reasons) {
    if (n_seq < 1 || n_kv < 1 || state.active.size() < (size_t)n_seq || state.positions.size() < (size_t)n_seq ||
        state.tokens.size() < (size_t)n_seq || out.size() < (size_t)n_seq) {
        log_msg(3, "causal_lm batched decode: inconsistent inputs (n_seq=%d n_kv=%d)", n_seq, n_kv);
        return 1;
    }
    std::vector<int32_t> tokens(state.tokens.begin(), state.tokens.begin() + n_seq);
    std::vector<int32_t> pos(state.positions.begin(), state.positions.begin() + n_seq);
    std::vector<int32_t> pos_in(n_seq);
    std::vector<int64_t> rows(n_seq);
    std::vector<uint8_t> finished(n_seq), repeated(n_seq, 0), budget_stop(n_seq, 0);
    for (int32_t s = 0; s < n_seq; ++s) {
        // A sequence whose first token is already the end token has nothing to decode, so it
        // starts out finished.
        finished[s] = !state.active[s] || tokens[s] == eos_id;
        // A slot already full has no row left for this step's key and value.
        if (!finished[s] && pos[s] >= n_kv) {
            finished[s] = 1;
            budget_stop[s] = 1;
        }
    }

    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t ninf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    std::vector<ggml_fp16_t> mask((size_t)n_seq * n_kv, ninf);
    for (int32_t s = 0; s < n_seq; ++s) {
        if (!state.active[s] || pos[s] < 0) continue;
        // Opens the rows already filled plus the one this step writes: pos 3 opens columns 0 to 3.
        // The limit keeps a full slot from running into the next sequence's mask row.
        const int32_t last = std::min(pos[s], n_kv - 1);
        std::fill(mask.begin() + (size_t)s * n_kv, mask.begin() + (size_t)s * n_kv + last + 1, zero);
    }

    const auto t0 = std::chrono::steady_clock::now();
    int32_t steps = 0;
    for (;;) {
        // Polled once before each step, so an abort takes effect between graph runs and not inside
        // one.
        if (session.abort_callback && session.abort_callback(session.abort_user_data)) {
            session.aborted = true;
            return 13;
        }
        for (int32_t s = 0; s < n_seq; ++s) {
            // Sequences that no longer decode still take part in the graph: they write into a row of their
            // own slot (never past it) and their result is ignored.
            pos_in[s] = std::max(pos[s], 0);
            rows[s] = std::clamp<int64_t>(pos[s], 0, n_kv - 1);
        }
        ggml_backend_tensor_set(io.input_ids, tokens.data(), 0, sizeof(int32_t) * n_seq);
        ggml_backend_tensor_set(io.positions, pos_in.data(), 0, sizeof(int32_t) * n_seq);
        ggml_backend_tensor_set(io.kv_idx, rows.data(), 0, sizeof(int64_t) * n_seq);
        ggml_backend_tensor_set(io.mask, mask.data(), 0, sizeof(ggml_fp16_t) * mask.size());
        const ggml_status g = transcribe::compute_graph(sched, io.graph);
        if (g != GGML_STATUS_SUCCESS) {
            log_msg(3, "causal_lm batched decode: step compute failed (%d)", (int)g);
            return 8;
        }
        std::vector<int32_t> next(n_seq);
        ggml_backend_tensor_get(io.next_ids, next.data(), 0, sizeof(int32_t) * n_seq);
        ++steps;

        bool all_done = true;
        for (int32_t s = 0; s < n_seq; ++s) {
            if (!state.active[s] || finished[s]) continue;
            const int32_t id = next[s];
            tokens[s] = id;
            out[s].push_back(id);
            // The new token becomes the next step's input and will be stored at the new pos, so
            // that column is opened now. At pos equal to n_kv there is no such column, and the
            // slot stops below.
            ++pos[s];
            if (pos[s] < n_kv) mask[(size_t)s * n_kv + pos[s]] = zero;
            // The order decides the reported reason: an end token that arrives on the last allowed
            // step still counts as a proper end, and a repetition found there is reported as 2 and
            // not as 1.
            if (id == eos_id) {
                finished[s] = 1;
            } else if (stop_on_repetition(out[s], "batched decode", 2)) {
                finished[s] = 1;
                repeated[s] = 1;
            } else if ((int64_t)out[s].size() >= max_new_tokens || pos[s] >= n_kv) {
                finished[s] = 1;
            }
            if (!finished[s]) all_done = false;
        }
        if (all_done) break;
    }

    if (stats) {
        stats->steps = steps;
        stats->elapsed_us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    }
    std::vector<uint8_t> reasons(n_seq, 0);
    for (int32_t s = 0; s < n_seq; ++s) {
        if (!state.active[s]) continue;
        // An active slot with empty output never took part in a step, so its first input token is
        // the only evidence of how it ended.
        const bool ended = !out[s].empty() ? out[s].back() == eos_id : (tokens[s] == eos_id && !budget_stop[s]);
        if (ended) continue;
        reasons[s] = repeated[s] ? 2 : 1;
        // Slots stopped by the repetition guard are left as they are; the trim is for those cut
        // off by the budget or a full cache, whose tail may have begun to repeat.
        if (!repeated[s]) trim_repetition_at_budget_stop(out[s], "batched decode", 2);
    }
    if (finish_reasons) *finish_reasons = reasons;
    return 0;
}

int reset_compute_ctx(SessionCore &session, int megabytes) {
    ggml_tensor *no_cached_output = nullptr;
    // Widened before the shift, so that 4096 MiB becomes 4294967296 bytes and does not overflow an
    // int. Negative sizes count as 0.
    const size_t bytes = static_cast<size_t>(megabytes > 0 ? megabytes : 0) << 20;
    return renew_compute_ctx(session, bytes, no_cached_output) ? 0 : TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

bool open_decoder_session(transcribe_session &session, const transcribe_session_params &params,
                          const DecoderSessionShape &shape, KvCache &cache, bool &flash_enc, bool &flash_dec) {
    session.n_threads = params.n_threads;
    session.kv_type = params.kv_type;
    // struct_size is the record length the caller declares; when it is too short to contain n_ctx,
    // the field is not read and 0 stands for no request. The cache length comes from shape.n_ctx
    // instead.
    session.n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
    flash_enc = true;
    flash_dec = true;
    flash::apply_env_overrides(flash_enc, flash_dec);
    const ggml_type kv = session.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    return kv_init(cache, shape.backend, shape.n_ctx, shape.n_kv_head, shape.head_dim, shape.n_layer, kv);
}

// The strict comparison keeps the earliest of equal values: {1, 5, 5} gives 1. logits[0] is the
// starting best, so n must be at least 1.
int32_t host_argmax(const float *logits, int64_t n) {
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i) {
        if (logits[i] > logits[best]) best = i;
    }
    return static_cast<int32_t>(best);
}

int decode_batched_from(SessionCore &session, ggml_backend_sched_t sched, const BatchedStepGraph &graph,
                        int32_t n_seq, int32_t n_kv, int32_t eos_id, int32_t max_new_tokens,
                        const std::vector<int32_t> &prompt_len, const std::vector<int32_t> &first,
                        std::vector<std::vector<int32_t>> &out, StepLoopStats *stats,
                        std::vector<uint8_t> *finish_reasons) {
    const size_t n = static_cast<size_t>(n_seq);
    std::vector<uint8_t> active(n, 0);
    // state.active is a reference to the local vector, so the flags set in the loop below are seen
    // by the step loop, and active must outlive that call.
    StepBatchedState state{active, std::vector<int32_t>(n, 0), std::vector<int32_t>(n, 0)};
    out.assign(n, {});
    for (size_t i = 0; i < n; ++i) {
        if (prompt_len[i] < 1) continue;
        active[i] = 1;
        // The prompt occupies rows 0 to prompt_len - 1, so the first generated token is stored at
        // row prompt_len. Putting it in out as well makes it count towards max_new_tokens.
        state.positions[i] = prompt_len[i];
        state.tokens[i] = first[i];
        out[i] = {first[i]};
    }
    // Filled by position, so this order must follow the fields of StepBatchedIO; the graph's
    // argmax serves as next_ids.
    const StepBatchedIO io{graph.input_ids, graph.positions, graph.kv_idx, graph.mask, graph.argmax, graph.graph};
    return run_batched_step_loop(session, sched, io, n_seq, n_kv, eos_id, max_new_tokens, state, out, stats,
                                 finish_reasons);
}

} // namespace transcribe::causal_lm
