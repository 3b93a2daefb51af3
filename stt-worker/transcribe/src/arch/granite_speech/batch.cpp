// The batched Granite run: front ends in parallel, encoder and projector per utterance, then one
// batched prefill and a batched greedy step loop over a batched cache; one by one when it cannot batch.
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "arch/granite_speech/decoder.h"
#include "arch/granite_speech/encoder.h"
#include "arch/granite_speech/prompt.h"
#include "arch/granite_speech/result.h"
#include "arch/granite_speech/run.h"
#include "blocks/causal_lm_decode.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::granite {

namespace {

using BatchClock = std::chrono::steady_clock;

int64_t batch_us_since(BatchClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(BatchClock::now() - start).count();
}

// One entry per input, kept in input order. An entry that never becomes active reports `status`,
// so the default covers a null pointer, a count below 1, a front end that fails and an encoder
// that fails; the length check replaces it with its own code. `features` is moved out when the
// utterance is encoded, while `audio` and `prompt` live until the prefill inputs are filled.
struct Utterance {
    int status = TRANSCRIBE_ERR_INVALID_ARG;
    bool active = false;
    std::vector<float> features;
    int32_t frames = 0;
    std::vector<float> audio;
    int32_t n_audio = 0;
    std::vector<int32_t> prompt;
};

transcribe_session::ResultSet status_only(int status) {
    transcribe_session::ResultSet r;
    r.status = status;
    return r;
}

// Logs and hands the status back, so that a caller can report and return in one statement. The
// message goes through "%s" and is never read as a format string.
int batch_fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

} // namespace

// Runs the utterances one at a time through `run` with the same params. The call must be
// qualified: inside this namespace the plain name finds this function, which takes no callback.
int run_batch_serial(GraniteSession &s, const float *const *samples, const int *counts, int n,
                     const transcribe_run_params *params) {
    return transcribe::run_batch_serial(&s, samples, counts, n,
                                        [&](const float *x, int count) { return run(&s, x, count, params); });
}

// Returns OK once each utterance has an entry in `batch_results`, even if some or all of those
// entries carry an error. A nonzero return from the batched path means that the batch as a whole
// stopped. The arch comparison has to come before the casts, since it is what shows that session
// and model are the Granite types.
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1 || session->model == nullptr ||
        session->model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<GraniteSession &>(*session);
    const auto &m = static_cast<const GraniteModel &>(*session->model);
    if (m.plan.backends.empty() || !m.mel_built || m.mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    debug::init();
    // The batched graphs need flash attention; dumps follow one utterance at a time.
    if (!s.decoder_flash || n == 1 || debug::enabled()) return run_batch_serial(s, samples, counts, n, params);

    const GraniteHParams &hp = m.hp;
    // The session's limit counts only when it is positive and below the model's own. With
    // dec_max_pos 4096, an n_ctx of 0 or 8192 gives 4096 and an n_ctx of 2048 gives 2048.
    const int32_t cap = s.n_ctx > 0 && s.n_ctx < hp.dec_max_pos ? s.n_ctx : hp.dec_max_pos;
    std::vector<int32_t> prefix, suffix;
    int64_t term_tokens = 0;
    // Prefix and suffix are built once and shared by all prompts. No audio length is known yet, so
    // the budget is the context less 320; `term_tokens` is kept to be checked again once each
    // utterance's audio rows are counted.
    if (int st = build_granite_affixes(m, params, int64_t{cap} - 320, prefix, suffix, &term_tokens)) return st;

    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    std::vector<Utterance> u(static_cast<size_t>(n));
    BatchClock::time_point start = BatchClock::now();
    // The parallelism is across utterances, so each front end gets one thread. Each task writes
    // only its own element of `u`, which was sized beforehand, so no lock is needed. A failure is
    // not passed on: it leaves `frames` at 0, and the encoding loop skips that entry.
    parallel_for_all(n, threads, [&](int k) {
        Utterance &x = u[static_cast<size_t>(k)];
        int32_t frames = 0;
        if (samples[k] != nullptr && counts[k] > 0 &&
            compute_mel_encoder_input(*m.mel, samples[k], counts[k], 1, x.features, frames) == TRANSCRIBE_OK) {
            x.frames = frames;
        }
        return true;
    });
    const int64_t mel_us = batch_us_since(start);

    int64_t encode_us = 0;
    // Encoding is serial because it goes through single buffers in the session: `mel_stacked` in,
    // `audio_embeddings` and `n_audio` out. The results are therefore copied into the utterance
    // before the next round uses those buffers again.
    for (int k = 0; k < n; ++k) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        Utterance &x = u[static_cast<size_t>(k)];
        if (x.frames < 1) continue;
        start = BatchClock::now();
        s.mel_stacked = std::move(x.features);
        const int st = encode_utterance(s, m, x.frames, "granite encode_one", false);
        encode_us += batch_us_since(start);
        if (st != TRANSCRIBE_OK) continue;
        x.audio = s.audio_embeddings;
        x.n_audio = s.n_audio;
        // The shared terms were fitted to a budget that leaves out the audio: fit them per utterance.
        if (term_tokens > std::max<int64_t>(int64_t{cap} - 320 - x.n_audio, 0)) {
            // The whole batch falls back, and embeddings computed so far are dropped, because all
            // prompts here share one prefix and suffix. With cap 2048 and 1500 audio rows, 2048 -
            // 320 - 1500 leaves 228, so 300 term tokens end up here.
            return run_batch_serial(s, samples, counts, n, params);
        }
        // The prompt is prefix, one id 0 per audio row, then suffix. The zeros only hold the
        // places: `keep` is 0 at those rows, and the audio embeddings stand there instead.
        x.prompt = prefix;
        x.prompt.resize(x.prompt.size() + static_cast<size_t>(x.n_audio), 0);
        x.prompt.insert(x.prompt.end(), suffix.begin(), suffix.end());
        const int64_t length = static_cast<int64_t>(x.prompt.size());
        // At least 256 positions must remain for output. With cap 4096 the longest accepted prompt
        // is 3840 tokens. A longer one fails only its own entry, and the others go on.
        if (length + 256 > cap) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                    "output within the %d-token context (need %d). Shorten the audio (see "
                    "transcribe_capabilities.max_audio_ms) or split it.",
                    k, x.n_audio, static_cast<int>(prefix.size() + suffix.size()), cap,
                    static_cast<int>(length + 256));
            x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        x.active = true;
    }

    // T and A are the longest prompt and the longest audio among active entries only, so a
    // rejected long input does not widen the graphs for the rest.
    int32_t T = 0, A = 0, n_active = 0;
    for (const Utterance &x : u) {
        if (!x.active) continue;
        T = std::max(T, static_cast<int32_t>(x.prompt.size()));
        A = std::max(A, x.n_audio);
        ++n_active;
    }
    s.batch_results.clear();
    if (n_active == 0) {
        for (const Utterance &x : u) s.batch_results.push_back(status_only(x.status));
        return TRANSCRIBE_OK;
    }
    // One token limit serves the whole batch, predicted from the longest audio, raised to at least
    // 256 and cut to what the longest prompt leaves free. With cap 4096, T 3000 and a prediction
    // of 1500 it is 1096. It cannot drop below 256, because each active prompt passed the check
    // that leaves 256 positions.
    const int32_t S = std::max<int32_t>(
        0, std::min<int32_t>(std::max<int32_t>(granite_predicted_tokens(m, params, std::max(A, 1)), 256), cap - T));
    // The cache length doubles from 1024 until prompt and output fit, then is cut to the context
    // limit. T 900 and S 400 need 1300 and get 2048. The cut still leaves enough room, since S is
    // at most cap - T. Rounding up also lets batches of differing lengths arrive at the same K and
    // reuse the cache.
    int64_t n_ctx = 1024;
    while (n_ctx < int64_t{T} + S) n_ctx *= 2;
    const int32_t K = static_cast<int32_t>(std::min<int64_t>(n_ctx, cap));

    // The cache is reused only for the same slot count and length. The count is n, inactive
    // entries included, because slot k belongs to input k throughout.
    if (s.kv_batched.k != nullptr && s.batched_size == n && s.batched_ctx == K) {
        ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
    } else {
        s.kv_batched.free();
        // Zeroed before the allocation, so that a failure below does not leave sizes that describe
        // the freed cache.
        s.batched_size = s.batched_ctx = 0;
        const ggml_type type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (!causal_lm::kv_init_batched(s.kv_batched, m.plan.primary, K, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers, n, type)) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.", K, n);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        s.batched_size = n;
        s.batched_ctx = K;
    }

    // Prefill of every slot; inactive slots stay zero.
    start = BatchClock::now();
    // The compute context holds the tensors of one graph at a time. The prefill graph is built in
    // it here, and the later reset for the step graph ends the life of everything in `pb`.
    if (causal_lm::reset_compute_ctx(s, 64) != 0) {
        return batch_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                          "granite run_batch: prefill compute context allocation failed — out of memory.");
    }
    const PrefillBuildBatched pb = build_prefill_graph_batched(s.compute_ctx, m.w, hp, s.kv_batched, T, A, n, true);
    if (pb.graph == nullptr || pb.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
    // The scheduler must let go of its previous graph before a new one is allocated. Inputs can be
    // written only after the allocation, when the tensors have backend memory.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, pb.graph, "granite", 1, T)) {
        return batch_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                          "granite run_batch: batched prefill graph allocation failed — out of memory.");
    }
    const size_t D = static_cast<size_t>(hp.dec_hidden), rows = static_cast<size_t>(T) * n;
    // The defaults describe an inactive slot: token 0 everywhere, every row kept, and row 0 as its
    // last position, which is a valid index for the graph to pick.
    std::vector<int32_t> ids(rows, 0), positions, last(static_cast<size_t>(n), 0);
    std::vector<float> audio(rows * D, 0.0f), keep(rows, 1.0f);
    std::vector<int64_t> kv_rows;
    // Slot k owns rows k * T to k * T + T - 1, with the prompt at the front and padding behind it.
    // Positions and cache rows restart at 0 in each slot and are filled for inactive ones too,
    // because the graph reads T of them per slot.
    for (int k = 0; k < n; ++k) {
        const Utterance &x = u[static_cast<size_t>(k)];
        for (int32_t t = 0; t < T; ++t) {
            positions.push_back(t);
            kv_rows.push_back(t);
        }
        if (!x.active) continue;
        const size_t base = static_cast<size_t>(k) * T;
        std::copy(x.prompt.begin(), x.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(base));
        for (int32_t a = 0; a < x.n_audio; ++a) {
            // With T 100, slot 2 and a prefix of 10 tokens, the first audio row is 2 * 100 + 10 =
            // 210. The token embedding is switched off in that row and the audio embedding written
            // to it.
            const size_t r = base + prefix.size() + static_cast<size_t>(a);
            keep[r] = 0.0f;
            std::copy_n(x.audio.begin() + static_cast<std::ptrdiff_t>(a * D), D,
                        audio.begin() + static_cast<std::ptrdiff_t>(r * D));
        }
        // Prompts differ in length, so the row whose logits give the first token differs too: a
        // 120-token prompt uses row 119, whatever T is.
        last[static_cast<size_t>(k)] = static_cast<int32_t>(x.prompt.size()) - 1;
    }
    // One causal mask serves every slot: row i starts with i + 1 zeros and the rest is minus
    // infinity, so row 0 sees only itself. Padding needs no mask of its own here, since it comes
    // after the prompt and no prompt row looks ahead.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T, ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (int32_t i = 0; i < T; ++i) {
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(i) * T, i + 1, ggml_fp32_to_fp16(0.0f));
    }
    ggml_backend_tensor_set(pb.input_ids, ids.data(), 0, ggml_nbytes(pb.input_ids));
    ggml_backend_tensor_set(pb.audio_rows, audio.data(), 0, ggml_nbytes(pb.audio_rows));
    ggml_backend_tensor_set(pb.keep, keep.data(), 0, ggml_nbytes(pb.keep));
    ggml_backend_tensor_set(pb.positions, positions.data(), 0, ggml_nbytes(pb.positions));
    ggml_backend_tensor_set(pb.mask, mask.data(), 0, ggml_nbytes(pb.mask));
    ggml_backend_tensor_set(pb.kv_idx, kv_rows.data(), 0, ggml_nbytes(pb.kv_idx));
    ggml_backend_tensor_set(pb.last_idx, last.data(), 0, ggml_nbytes(pb.last_idx));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, pb.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    // The logits must reach host memory before the compute context is reset for the step graph.
    // They hold one run of V values per slot, so slot k starts at k * V.
    std::vector<float> logits(static_cast<size_t>(ggml_nelements(pb.logits)));
    ggml_backend_tensor_get(pb.logits, logits.data(), 0, ggml_nbytes(pb.logits));
    const int64_t prefill_us = batch_us_since(start);

    if (causal_lm::reset_compute_ctx(s, 32) != 0) {
        return batch_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                          "granite run_batch: step compute context allocation failed — out of memory.");
    }
    const StepBuildBatched sb = build_step_graph_batched(s.compute_ctx, m.w, hp, s.kv_batched, K, n, true);
    if (sb.graph == nullptr || sb.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, sb.graph, "granite", 2, K)) {
        return batch_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                          "granite run_batch: batched step graph allocation failed — out of memory.");
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    std::vector<uint8_t> active(static_cast<size_t>(n), 0);
    causal_lm::StepBatchedState state{active, std::vector<int32_t>(static_cast<size_t>(n), 0),
                                      std::vector<int32_t>(static_cast<size_t>(n), 0)};
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
    const int64_t V = hp.dec_vocab_size;
    // The first output token comes from the prefill, so the step loop starts with it as input. A
    // 120-token prompt fills positions 0 to 119, and its first token goes to position 120, which
    // in a shorter slot is the first padded one.
    for (int k = 0; k < n; ++k) {
        const Utterance &x = u[static_cast<size_t>(k)];
        if (!x.active) continue;
        const int32_t first = causal_lm::host_argmax(logits.data() + k * V, V);
        active[static_cast<size_t>(k)] = 1;
        state.positions[static_cast<size_t>(k)] = static_cast<int32_t>(x.prompt.size());
        state.tokens[static_cast<size_t>(k)] = first;
        tokens[static_cast<size_t>(k)] = {first};
    }
    const causal_lm::StepBatchedIO io{sb.input_ids, sb.positions, sb.kv_idx, sb.mask, sb.argmax, sb.graph};
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> reasons;
    if (int st = causal_lm::run_batched_step_loop(s, s.sched, io, n, K, m.eos_id, S, state, tokens, &stats,
                                                  &reasons)) {
        return st;
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        int32_t steps = 0;
        for (const auto &t : tokens) steps = std::max(steps, static_cast<int32_t>(t.size()));
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                n, K, steps, T, A, mel_us / 1000.0, encode_us / 1000.0, n, prefill_us / 1000.0,
                stats.elapsed_us / 1000.0, stats.steps > 0 ? stats.elapsed_us / 1000.0 / stats.steps : 0.0);
    }

    for (int k = 0; k < n; ++k) {
        const Utterance &x = u[static_cast<size_t>(k)];
        if (!x.active) {
            s.batch_results.push_back(status_only(x.status));
            continue;
        }
        std::vector<int32_t> &out = tokens[static_cast<size_t>(k)];
        // Ending on the end token is the normal stop, and that token must not be decoded into the
        // text. An utterance stopped for another reason may have none, hence the test.
        if (!out.empty() && out.back() == m.eos_id) out.pop_back();
        transcribe_session::ResultSet r;
        r.has_result = true;
        r.status = TRANSCRIBE_OK;
        // Widened before the multiplication, since a 32-bit product would overflow beyond
        // 2,147,483 samples. At 16000 Hz, 40000 samples give 2500 ms.
        const int64_t duration_ms = hp.fe_sample_rate > 0 ? int64_t{counts[k]} * 1000 / hp.fe_sample_rate : 0;
        finalize_granite_result(m, params, m.vocab.decode(out.data(), static_cast<int64_t>(out.size())), duration_ms,
                                r);
        const uint8_t reason = static_cast<size_t>(k) < reasons.size() ? reasons[static_cast<size_t>(k)] : 0;
        // This comes after the result is filled in, so an utterance that was cut short keeps its
        // text and `has_result` and changes only its status. Reason 2 means repetition, and any
        // other nonzero value is reported as truncation.
        if (reason != 0) {
            s.truncated = true;
            r.status = reason == 2 ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        }
        // The times were measured for the batch as a whole and are shared out evenly, whatever
        // each utterance's length. n_active is at least 1 here, because the empty case returned
        // earlier.
        r.mel_us = mel_us / n_active;
        r.encode_us = encode_us / n_active;
        r.decode_us = stats.elapsed_us / n_active;
        s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::granite
