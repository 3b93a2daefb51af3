// The moss batch run: utterances encoded one after another, their prompts right-padded into one
// batched prefill, then decoded together by the shared batched step loop. Whatever the batched path
// cannot serve (no flash attention, one utterance, dumps, hot words that do not fit, prompts that need
// chunked prefill) runs utterance by utterance through the single run.
#include <algorithm>
#include <cmath>

#include "arch/moss/decoder.h"
#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "arch/moss/run.h"
#include "arch/moss/transcript.h"
#include "blocks/causal_lm_decode.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::moss {

namespace {

// Sizes in MiB of the context that holds the graph being built. Prefill and step graphs use the
// same context in turn, so nothing of the prefill graph may be used once the step graph's reset
// has run.
constexpr int kBatchPrefillCtxMiB = 32;
constexpr int kBatchStepCtxMiB = 16;

// One input on its way through the batch. Row j of embd, dec_hidden floats wide, belongs at prompt
// slot positions[j]. The initial status is what a null or empty input reports, because such an
// input is skipped without touching its entry.
struct MossUtterance {
    std::vector<float> embd;
    int32_t T_enc = 0;
    std::vector<int32_t> prompt;
    std::vector<int64_t> positions;
    bool valid = false;
    int status = TRANSCRIBE_ERR_INVALID_ARG;
};

// Fallback for the whole batch: the inputs go through the single run one at a time, so it must be
// chosen before any batched result has been pushed.
int run_batch_serial_moss(transcribe_session *session, const float *const *pcm, const int *n_samples, int n,
                          const transcribe_run_params *params) {
    return run_batch_serial(session, pcm, n_samples, n,
                            [&](const float *x, int count) { return run(session, x, count, params); });
}

// Turns one utterance's generated tokens into a result set with status OK; run_batch replaces that
// status afterwards if generation stopped early.
transcribe_session::ResultSet finalize_utterance(const MossModel &m, const transcribe_run_params *params,
                                                 std::vector<int32_t> tokens, int n_samples) {
    transcribe_session::ResultSet r;
    // The end token, if it was reached, is the last one and must not show up in the decoded text.
    // An utterance that was cut off has none, so its last token stays.
    if (!tokens.empty() && tokens.back() == m.hp.eos_token_id) tokens.pop_back();
    const std::string text = m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
    // The product is widened before multiplying: at 16 kHz, samples * 1000 would overflow 32 bits
    // after about 134 seconds of audio. An unset rate gives a duration of 0 instead of a division
    // by zero.
    const int64_t duration = m.hp.frontend_sample_rate > 0 ? int64_t{n_samples} * 1000 / m.hp.frontend_sample_rate : 0;
    install_transcript(params, text, duration,
                       {r.segments, r.speaker_segments, r.full_text, r.raw_text, r.returned_timestamp_kind});
    r.has_result = true;
    r.status = TRANSCRIBE_OK;
    return r;
}

// Runs B prompts, padded on the right to P rows, through one graph that fills the batched cache,
// and returns the first generated token of each row in first. The arrays are flat: slot t of
// utterance i is at i * P + t. Invalid utterances keep their place as padding so that the indices
// of u, the cache sequences and first agree.
int prefill_batched(MossSession &s, const MossModel &m, const std::vector<MossUtterance> &u, int P, int B,
                    std::vector<int32_t> &first) {
    if (causal_lm::reset_compute_ctx(s, kBatchPrefillCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const BatchedPrefillGraph g =
        build_prefill_graph_batched(s.compute_ctx, m.w, m.hp, s.kv_cache_batched, P, B, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = ensure_sched(s, m)) return st;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "moss", 5, int64_t{P} * B)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const size_t H = static_cast<size_t>(m.hp.dec_hidden), T = static_cast<size_t>(P);
    // The defaults describe padding: token 0, no audio, and keep 1, which leaves the token
    // embedding in place. Only slots covered by a prompt or an audio row are changed below.
    std::vector<int32_t> ids(T * B, 0), positions(T * B), last(static_cast<size_t>(B), 0);
    std::vector<float> dense(H * T * B, 0.0f), keep(T * B, 1.0f);
    std::vector<int64_t> rows(T * B);
    std::vector<ggml_fp16_t> mask(T * T);
    // One P by P mask serves the whole batch and knows nothing of the padding. That works because
    // the padding comes after the prompt, where a causal mask hides it from the real tokens.
    causal_lm::fill_prefill_chunk_mask(mask.data(), P, P, 0);
    for (int i = 0; i < B; ++i) {
        const size_t base = static_cast<size_t>(i) * T;
        for (size_t t = 0; t < T; ++t) {
            // Cache slots and positions restart at 0 for each utterance, since the cache keeps the
            // sequences apart. They are filled before the validity check so that skipped rows also
            // carry indices in range.
            rows[base + t] = static_cast<int64_t>(t);
            positions[base + t] = static_cast<int32_t>(t);
        }
        const MossUtterance &x = u[static_cast<size_t>(i)];
        if (!x.valid) continue;
        std::copy(x.prompt.begin(), x.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(base));
        for (size_t j = 0; j < x.positions.size(); ++j) {
            // The audio positions count from the start of the utterance's own prompt. With P =
            // 100, position 7 of utterance 2 lands in flat row 207.
            const size_t row = base + static_cast<size_t>(x.positions[j]);
            std::copy(x.embd.begin() + static_cast<std::ptrdiff_t>(j * H),
                      x.embd.begin() + static_cast<std::ptrdiff_t>((j + 1) * H),
                      dense.begin() + static_cast<std::ptrdiff_t>(row * H));
            // Marks the row as audio, so the encoder's values take the place of the placeholder
            // token's embedding.
            keep[row] = 0.0f;
        }
        // The first token is predicted from the last real prompt row, not from row P - 1, which
        // may be padding. A prompt of 80 tokens in a batch padded to 120 reads row 79. Invalid
        // utterances stay at 0 and their prediction goes unused.
        last[static_cast<size_t>(i)] = static_cast<int32_t>(x.prompt.size()) - 1;
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    first.resize(static_cast<size_t>(B));
    // Copied to the host here because the graph's memory is reused for the step graph.
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

} // namespace

// Checks that the whole batch fits the batched path, encodes, prefills, decodes and then pushes
// one result per input in input order. A problem with a single utterance is stored in its own
// result while the call still returns OK. An abort or a failure in the shared graphs, cache or
// step loop returns an error before this path has pushed any result.
int run_batch(transcribe_session *session, const float *const *pcm, const int *n_samples, int n,
              const transcribe_run_params *params) {
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || session->model == nullptr || n < 1) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<MossSession &>(*session);
    const auto &m = static_cast<const MossModel &>(*session->model);
    if (m.plan.backends.empty() || m.mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    debug::init();
    if (!s.flash_dec || n == 1 || debug::enabled()) return run_batch_serial_moss(session, pcm, n_samples, n, params);
    const MossHParams &hp = m.hp;
    const int32_t n_ctx = effective_context(s, hp);
    // Tokens that the prompt needs whatever the audio; the hot words are fitted into what remains
    // of the context after these and the generation reserve.
    const int64_t fixed = static_cast<int64_t>(hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size());
    std::vector<int32_t> suffix;
    int64_t fitted = 0;
    if (moss_prompt_suffix(m, params, int64_t{n_ctx} - fixed - k_generation_reserve, suffix, fitted) != 0) {
        return run_batch_serial_moss(session, pcm, n_samples, n, params);
    }
    const int chunk = causal_lm::prefill_chunk_size();
    // Decides from the sample counts alone, before anything is encoded, because falling back later
    // would throw away finished encoder work.
    for (int i = 0; i < n; ++i) {
        if (pcm[i] == nullptr || n_samples[i] < 1) continue;
        std::vector<int32_t> ids;
        std::vector<int64_t> positions;
        const auto T = static_cast<int64_t>(audio_token_length(hp, static_cast<uint64_t>(n_samples[i])));
        build_prompt_tokens(hp, T, ids, positions, &suffix);
        const int64_t len = static_cast<int64_t>(ids.size());
        // The room this utterance leaves for the prompt's suffix, found by swapping the hot-word
        // suffix for the plain one in its length. With n_ctx 4096, a reserve of 256, 1000 tokens,
        // a suffix of 60 and a plain one of 10, it is 4096 - 256 - 950 = 2890. Less room than the
        // shared suffix was fitted to sends the batch to the single run, since one suffix is used
        // for all.
        const int64_t room = std::max<int64_t>(
            0, n_ctx - k_generation_reserve -
                   (len - static_cast<int64_t>(suffix.size()) + static_cast<int64_t>(hp.prompt_suffix_tokens.size())));
        if (room < fitted) return run_batch_serial_moss(session, pcm, n_samples, n, params);
        // The batched prefill is a single graph over the full prompt length, so one long prompt is
        // enough to send the whole batch to the serial path.
        if (len > chunk) {
            log_msg(TRANSCRIBE_LOG_DEBUG,
                    "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so "
                    "prefill can chunk",
                    i, ids.size(), chunk);
            return run_batch_serial_moss(session, pcm, n_samples, n, params);
        }
    }

    std::vector<MossUtterance> u(static_cast<size_t>(n));
    int P = 0, T_max = 0;
    for (int i = 0; i < n; ++i) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        MossUtterance &x = u[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || n_samples[i] < 1) continue;
        int64_t mel_us = 0, enc_us = 0;
        // A failed encode costs only this utterance; the others go on.
        if (int st = encode_one(s, m, pcm[i], n_samples[i], false, x.embd, x.T_enc, mel_us, enc_us)) {
            x.status = st;
            continue;
        }
        build_prompt_tokens(hp, x.T_enc, x.prompt, x.positions, &suffix);
        // Checked again with the encoder's actual length, which replaces the estimate used above.
        if (static_cast<int64_t>(x.prompt.size()) + k_generation_reserve > n_ctx) {
            x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        x.valid = true;
        x.status = TRANSCRIBE_OK;
        // Only valid utterances count, so a rejected long one does not stretch the padding or the
        // generation budget of the rest.
        P = std::max(P, static_cast<int>(x.prompt.size()));
        T_max = std::max(T_max, x.T_enc);
    }
    const auto status_only = [](int status) {
        transcribe_session::ResultSet r;
        r.status = status;
        return r;
    };
    // With nothing valid P is still 0, which the graph builder refuses, so the statuses are
    // reported here and the cache is left alone.
    if (std::none_of(u.begin(), u.end(), [](const MossUtterance &x) { return x.valid; })) {
        for (const MossUtterance &x : u) s.batch_results.push_back(status_only(x.status));
        return TRANSCRIBE_OK;
    }
    // One budget for the batch, taken from the longest audio and the longest prompt, because the
    // rows are stepped together in a cache of one length.
    const int max_new = std::max(0, generation_budget(T_max, n_ctx, P));
    const int n_kv = step_cache_length(int64_t{P} + max_new, n_ctx);
    // The cache is kept between calls only if both the number of sequences and the length match,
    // and it is cleared so that no keys or values remain from the previous batch.
    if (s.kv_cache_batched.k != nullptr && s.batched_n_seq == n && s.batched_n_ctx == n_kv) {
        ggml_backend_buffer_clear(s.kv_cache_batched.buffer, 0);
    } else {
        s.kv_cache_batched.free();
        // The recorded sizes are zeroed before the new allocation, so a failure cannot leave sizes
        // that describe the freed cache.
        s.batched_n_seq = s.batched_n_ctx = 0;
        const ggml_type type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (!causal_lm::kv_init_batched(s.kv_cache_batched, m.plan.primary, n_kv, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers, n, type)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moss run_batch: batched KV allocation failed");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        s.batched_n_seq = n;
        s.batched_n_ctx = n_kv;
    }
    std::vector<int32_t> first;
    // Must come before the context is reset for the step graph: it fills the cache that the steps
    // read and brings the first tokens to the host.
    if (int st = prefill_batched(s, m, u, P, n, first)) return st;

    if (causal_lm::reset_compute_ctx(s, kBatchStepCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const BatchedStepGraph g = build_step_graph_batched(s.compute_ctx, m.w, hp, s.kv_cache_batched, n_kv, n, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "moss", 6, n_kv)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    configure_sched_n_threads(s.sched, s.n_threads);

    std::vector<uint8_t> active(static_cast<size_t>(n), 0);
    causal_lm::StepBatchedState state{active, std::vector<int32_t>(static_cast<size_t>(n), 0),
                                      std::vector<int32_t>(static_cast<size_t>(n), 0)};
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const MossUtterance &x = u[static_cast<size_t>(i)];
        if (!x.valid) continue;
        active[static_cast<size_t>(i)] = 1;
        // Decoding goes on right after the utterance's own prompt, over the padding. A prompt of
        // 80 tokens gets its first generated token at position 80 even if P is 120. That token
        // came from the prefill, so it is also the first entry of the output.
        state.positions[static_cast<size_t>(i)] = static_cast<int32_t>(x.prompt.size());
        state.tokens[static_cast<size_t>(i)] = first[static_cast<size_t>(i)];
        tokens[static_cast<size_t>(i)] = {first[static_cast<size_t>(i)]};
    }
    const causal_lm::StepBatchedIO io{g.input_ids, g.positions, g.kv_idx, g.mask, g.argmax, g.graph};
    std::vector<uint8_t> reasons;
    if (int st = causal_lm::run_batched_step_loop(s, s.sched, io, n, n_kv, hp.eos_token_id, max_new, state, tokens,
                                                  nullptr, &reasons)) {
        return st;
    }
    for (int i = 0; i < n; ++i) {
        const MossUtterance &x = u[static_cast<size_t>(i)];
        if (!x.valid) {
            s.batch_results.push_back(status_only(x.status));
            continue;
        }
        transcribe_session::ResultSet r = finalize_utterance(m, params, tokens[static_cast<size_t>(i)], n_samples[i]);
        // A missing entry counts as a normal end.
        const uint8_t reason = static_cast<size_t>(i) < reasons.size() ? reasons[static_cast<size_t>(i)] : 0;
        if (reason != 0) {
            s.truncated = true;
            // The text decoded so far stays in the result next to the error status, so the caller
            // can still use the partial transcript. The truncated flag belongs to the session and
            // is set if one utterance or more stopped early.
            r.status = reason == 2 ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        }
        s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::moss
