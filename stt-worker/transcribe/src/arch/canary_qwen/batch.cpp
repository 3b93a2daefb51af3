// The canary_qwen batched run: front ends in parallel, one encoder pass per utterance, one batched
// prefill and the shared batched greedy step loop; without flash attention, for one utterance and
// with dumps on, utterance by utterance through the single run.
#include <algorithm>
#include <chrono>
#include <vector>

#include "arch/canary_qwen/decoder.h"
#include "arch/canary_qwen/run.h"
#include "arch/canary_qwen/run_parts.h"
#include "blocks/causal_lm_decode.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::canary_qwen {

namespace {

using BatchClock = std::chrono::steady_clock;

// One utterance's way through the batch. While ok is false, status is what its result reports; it
// starts as an invalid argument and changes only when the prompt turns out too long. An utterance
// that fails keeps its index, so u, samples and the batch's sequences stay aligned.
struct Utterance {
    bool ok = false;
    int status = TRANSCRIBE_ERR_INVALID_ARG;
    std::vector<float> mel;
    int32_t frames = 0;
    std::vector<float> audio;
    int T_audio = 0;
    std::vector<int32_t> prompt;
};

int64_t batch_us_since(BatchClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(BatchClock::now() - start).count();
}


// The first token of every sequence from one prefill over prompts padded to P positions.
int prefill_batched(CanaryQwenSession &s, const CanaryQwenModel &m, const std::vector<Utterance> &u, int P, int A,
                    std::vector<int32_t> &first) {
    // The utterances that failed count too, because the cache was prepared for n sequences and the
    // graph builder requires the same number.
    const int n = static_cast<int>(u.size());
    if (causal_lm::reset_compute_ctx(s, 32) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // The builder rejects an audio length below 1, so the length is raised to 1 when no utterance
    // has audio rows.
    const PrefillBuildBatched g =
        build_prefill_graph_batched(s.compute_ctx, m.w, m.hp, s.kv_cache_batched, P, std::max(A, 1), n, s.dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "canary_qwen", 5, int64_t{P} * n)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const size_t H = static_cast<size_t>(m.hp.dec_hidden), T = static_cast<size_t>(P);
    const size_t prefix = m.prefix_ids.size();
    // Prompts are padded at their end with id 0, which lies inside the embedding table, so the
    // lookup also works for padding and for sequences without a prompt.
    std::vector<int32_t> ids(T * n, 0), positions(T * n), last(static_cast<size_t>(n), 0);
    // keep is 1 where the row stays a token embedding and 0 where the audio vector takes its
    // place. The audio buffer spans every prompt row, so both share the same row index.
    std::vector<float> audio(H * T * n, 0.0f), keep(T * n, 1.0f);
    std::vector<int64_t> rows(T * n);
    for (int j = 0; j < n; ++j) {
        const size_t base = static_cast<size_t>(j) * T;
        // Positions and cache rows restart at 0 in each sequence. They are filled before the ok
        // test, so a failed utterance also has valid indices in the graph.
        for (size_t t = 0; t < T; ++t) {
            positions[base + t] = static_cast<int32_t>(t);
            rows[base + t] = static_cast<int64_t>(t);
        }
        const Utterance &x = u[static_cast<size_t>(j)];
        // A failed utterance stays in the batch with zero ids, no audio and last index 0. Its
        // predicted token is computed but does not reach a result.
        if (!x.ok) continue;
        std::copy(x.prompt.begin(), x.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(base));
        // Audio rows start right after the shared prompt prefix. With T = 60, a prefix of 10 and j
        // = 1, base is 60, the audio starts at row 70, and the copy goes to float offset 70 * H.
        std::copy(x.audio.begin(), x.audio.end(), audio.begin() + static_cast<std::ptrdiff_t>((base + prefix) * H));
        std::fill_n(keep.begin() + static_cast<std::ptrdiff_t>(base + prefix), x.T_audio, 0.0f);
        // The index counts within the sequence, not from base: a prompt of 52 tokens gives 51, the
        // row whose output predicts the first new token, even when padding follows it.
        last[static_cast<size_t>(j)] = static_cast<int32_t>(x.prompt.size()) - 1;
    }
    // One T by T mask serves the whole batch, since every prompt starts at position 0 and has its
    // padding behind it.
    std::vector<ggml_fp16_t> mask(T * T);
    causal_lm::fill_prefill_chunk_mask(mask.data(), P, P, 0);
    // The inputs are written after the graph has been allocated, because their tensors have no
    // backend memory before that. Sizes are in bytes and must match the padded shapes the graph
    // was built with.
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (const int st = transcribe::compute_graph(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run_batch: prefill compute failed (%d)", st);
        return TRANSCRIBE_ERR_BACKEND;
    }
    first.assign(static_cast<size_t>(n), 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

} // namespace

// Appends one result per utterance to s.batch_results, in input order. A bad utterance only marks
// its own result, while an abort, a failed allocation or a failed graph ends the whole call with a
// status and no results added here.
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<CanaryQwenSession &>(*session);
    const auto &m = static_cast<const CanaryQwenModel &>(*session->model);
    if (m.plan.backends.empty() || m.mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    debug::init();
    // The batched graph builders refuse to work without flash attention, so this test has to come
    // before any of them is reached.
    if (!s.dec_flash || n == 1 || debug::enabled()) {
        return run_batch_serial(session, samples, counts, n,
                                [&](const float *x, int count) { return run(session, x, count, params); });
    }
    const CanaryQwenHParams &hp = m.hp;
    const int32_t n_ctx = context_of(s, hp);
    std::vector<Utterance> u(static_cast<size_t>(n));
    const int threads = s.n_threads > 0 ? s.n_threads : default_n_threads(0);

    const auto features_start = BatchClock::now();
    // Each task writes only to its own element of u, which was sized beforehand, so no lock is
    // needed. A bad utterance also returns true; its failure shows later as frames still being 0.
    parallel_for_all(n, threads, [&](int i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (samples[i] == nullptr || counts[i] < 1) return true;
        int32_t n_mels = 0, frames = 0;
        if (m.mel->compute(samples[i], static_cast<uint64_t>(counts[i]), x.mel, n_mels, frames, 1, 0) == 0) {
            x.frames = m.mel->drop_nemo_padding_frame(x.mel, frames, static_cast<uint64_t>(counts[i]));
        }
        return true;
    });
    const int64_t features_us = batch_us_since(features_start);

    int64_t encoder_us = 0;
    for (int i = 0; i < n; ++i) {
        // The abort request is looked at before each encoder pass, so a pass that has begun runs
        // to its end first.
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        Utterance &x = u[static_cast<size_t>(i)];
        if (x.frames < 1) continue;
        int64_t us = 0;
        // On failure the utterance stays not ok and the loop goes on with the next one. Only
        // successful passes add to encoder_us.
        if (encode_utterance(s, m, x.mel.data(), x.frames, true, x.audio, x.T_audio, us) != TRANSCRIBE_OK) continue;
        encoder_us += us;
        x.prompt = prompt_ids(m, x.T_audio);
        const int T_prompt = static_cast<int>(x.prompt.size());
        // The prompt and the output reserve must fit the context together. With a context of 1000
        // and a reserve of 100, a prompt of 900 tokens passes and one of 901 does not. The sum is
        // taken in 64 bits so that it cannot overflow.
        if (int64_t{T_prompt} + k_output_reserve > n_ctx) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "canary_qwen run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                    "for output within the %d-token context (need %d). Shorten the audio (see "
                    "transcribe_capabilities.max_audio_ms) or split it.",
                    i, x.T_audio, T_prompt - x.T_audio, n_ctx, T_prompt + k_output_reserve);
            x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        x.ok = true;
    }
    // A is the longest audio, P the longest prompt and k the number of usable utterances. Failed
    // ones are left out, so an overlong prompt does not widen the padding or the cache for the
    // others.
    int A = 0, P = 0, k = 0;
    for (const Utterance &x : u) {
        if (!x.ok) continue;
        A = std::max(A, x.T_audio);
        P = std::max(P, static_cast<int>(x.prompt.size()));
        ++k;
    }
    const auto empty_result = [&](const Utterance &x) {
        transcribe_session::ResultSet r;
        r.status = x.status;
        return r;
    };
    // A usable prompt holds at least the chat tokens, so P is 0 only when no utterance is usable.
    // Past this point k is at least 1, which the divisions of the timings rely on.
    if (P == 0) {
        for (const Utterance &x : u) s.batch_results.push_back(empty_result(x));
        return TRANSCRIBE_OK;
    }
    // The token budget is worked out from the longest audio and the longest prompt and then
    // applies to the whole batch. The cache length L must hold P prompt rows as well as the
    // generated ones.
    const int G = generation_budget(hp, std::max(A, 1), n_ctx, P);
    const int32_t L = cache_length(int64_t{P} + G, n_ctx);
    // The cache is laid out for n sequences of L positions. Both batched builders compare its
    // sequence count with n and its capacity with the length they are given.
    if (int st = causal_lm::prepare_batched_cache(s.kv_cache_batched, s.batched_n_seq, s.batched_n_ctx, m.plan.primary,
                                                  L, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, n,
                                                  s.kv_type, "canary_qwen")) {
        return st;
    }
    std::vector<int32_t> first;
    if (int st = prefill_batched(s, m, u, P, A, first)) return st;

    // The step graph is built in the same compute context as the prefill graph. That is possible
    // here because the first tokens are already in host memory and the cache rows live outside
    // this context.
    if (causal_lm::reset_compute_ctx(s, 16) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const StepBuildBatched g = build_step_graph_batched(s.compute_ctx, m.w, hp, s.kv_cache_batched, L, n, s.dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "canary_qwen", 6, L)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    configure_sched_n_threads(s.sched, s.n_threads);

    // Each sequence goes on from its own prompt length rather than from P. For prompts of 50 and
    // 60 tokens, the first generated tokens belong at positions 50 and 60. A failed utterance
    // keeps length 0.
    std::vector<int32_t> prompt_len(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[static_cast<size_t>(i)];
        if (x.ok) prompt_len[static_cast<size_t>(i)] = static_cast<int32_t>(x.prompt.size());
    }
    std::vector<std::vector<int32_t>> tokens;
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> ends;
    if (int st = causal_lm::decode_batched_from(s, s.sched, g, n, L, hp.eos_id, G, prompt_len, first, tokens, &stats,
                                                &ends)) {
        return st;
    }
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[static_cast<size_t>(i)];
        if (!x.ok) {
            s.batch_results.push_back(empty_result(x));
            continue;
        }
        transcribe_session::ResultSet r;
        publish_one(r, m, tokens[static_cast<size_t>(i)], counts[i]);
        r.status = TRANSCRIBE_OK;
        // An utterance without an entry in ends counts as ended normally. Of the other values, 2
        // means the output was stopped for repetition, and the rest mean it was cut short. The
        // text published so far stays in the result either way.
        const uint8_t end = static_cast<size_t>(i) < ends.size() ? ends[static_cast<size_t>(i)] : 0;
        if (end != 0) {
            s.truncated = true;
            r.status = end == 2 ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        }
        // The stages were timed for the batch as a whole, so each usable utterance reports an
        // equal share: 900 microseconds over 3 utterances give 300 each.
        r.mel_us = features_us / k;
        r.encode_us = encoder_us / k;
        r.decode_us = stats.elapsed_us / k;
        s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::canary_qwen
