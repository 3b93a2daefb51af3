// The voxtral batch run: spectrograms in parallel, every window of every utterance through one encoder
// graph, the prompts right-padded into one batched prefill, then the shared batched greedy step loop.
// Whatever the batched graphs cannot serve (no flash attention, one utterance, dumps, the instruct
// task, prompts that would need a chunked prefill) runs utterance by utterance through the single run.
#include <algorithm>
#include <chrono>
#include <vector>

#include "arch/voxtral/decoder.h"
#include "arch/voxtral/encoder.h"
#include "arch/voxtral/prompt.h"
#include "arch/voxtral/run.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/causal_lm_decode.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::voxtral {

namespace {

using BatchClock = std::chrono::steady_clock;

// Elapsed microseconds on the steady clock, so a change of the system time cannot distort the
// timings.
int64_t batch_us_since(BatchClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(BatchClock::now() - start).count();
}

// Context sizes handed to reset_compute_ctx ahead of the encoder, prefill and step graphs. All
// three are built in the same s.compute_ctx, one after another, so each stage copies its results
// into host vectors before the next one starts.
constexpr int kBatchEncoderCtxMiB = 64;
constexpr int kBatchPrefillCtxMiB = 64;
constexpr int kBatchStepCtxMiB = 32;

// One utterance's way through the batch. The spectrogram stage sets mel, frames and windows, the
// encoder fills embd, and run_batch builds the prompt and sets usable. An utterance that drops out
// keeps its place in the vector, so index i means the same utterance in every stage.
struct BatchUtterance {
    std::vector<float> mel; // band after band
    int32_t frames = 0;
    int64_t windows = 0;      // 0: no usable spectrogram
    std::vector<float> embd;  // hidden x (windows x Q)
    Prompt prompt;
    bool usable = false;
    // Read only for utterances that never became usable. It starts as an error, so dropping out at
    // any stage needs no extra bookkeeping; a too-long input replaces it with its own code.
    int status = TRANSCRIBE_ERR_INVALID_ARG;
};

// Hands each utterance to the single run with the same parameters, leaving the collection of
// results to the shared helper.
int serial_batch(transcribe_session *session, const float *const *pcm, const int *n_samples, int n,
                 const transcribe_run_params *params) {
    return run_batch_serial(session, pcm, n_samples, n,
                            [&](const float *x, int count) { return run(session, x, count, params); });
}

// The first utterance whose audio tokens alone would pass the prefill chunk length, or -1.
int needs_chunked_prefill(const VoxtralHParams &hp, const float *const *pcm, const int *n_samples, int n,
                          int64_t &tokens) {
    const WindowGeometry geo = window_geometry(hp);
    const int32_t chunk = causal_lm::prefill_chunk_size();
    for (int i = 0; i < n; ++i) {
        // Missing or empty audio cannot need a chunked prefill; it gets its own error status
        // later.
        if (pcm[i] == nullptr || n_samples[i] < 1) continue;
        // Counts audio tokens alone, without the text around them, so this is a lower bound on the
        // prompt length. When the function returns -1, tokens holds the count of the last
        // utterance checked, not of an offender.
        tokens = geo.tokens * window_count(n_samples[i], geo.samples);
        // A count equal to the chunk length still passes.
        if (tokens > chunk) return i;
    }
    return -1;
}

// Each utterance's spectrogram over its whole windows, one front-end thread per job; an utterance
// whose spectrogram fails or falls short keeps no windows.
void batch_spectrograms(const VoxtralSession &s, const VoxtralModel &m, const WindowGeometry &geo,
                        const float *const *pcm, const int *n_samples, int n, std::vector<BatchUtterance> &u) {
    // The session's thread count wins when it is set; otherwise a default is asked for.
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    // Each job writes to its own element of u, so the jobs need no lock between them. A failure is
    // recorded as windows staying 0, and the job still returns true, so one bad utterance does not
    // count as a failed job.
    parallel_for_all(n, threads, [&](int i) {
        BatchUtterance &x = u[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || n_samples[i] < 1) return true;
        const int64_t windows = window_count(n_samples[i], geo.samples);
        // Audio is extended with zeros to whole windows, since the encoder graph takes windows of
        // one fixed length.
        std::vector<float> padded(static_cast<size_t>(windows * geo.samples), 0.0f);
        std::copy_n(pcm[i], std::min<int64_t>(n_samples[i], static_cast<int64_t>(padded.size())), padded.begin());
        int32_t bands = 0, frames = 0;
        // The band count must match the model and the frames must cover every window, because the
        // encoder input is later copied from mel without further bounds checks.
        if (m.mel->compute(padded.data(), padded.size(), x.mel, bands, frames, 1) == TRANSCRIBE_OK &&
            bands == m.hp.enc_num_mel_bins && frames >= windows * geo.frames) {
            // The full frame count is kept, even beyond the last window, because it is the stride
            // between bands in mel.
            x.frames = frames;
            x.windows = windows;
        }
        return true;
    });
}

// Every window of every utterance through one encoder graph; each usable utterance's embeddings.
int encode_windows_batched(VoxtralSession &s, const VoxtralModel &m, const WindowGeometry &geo,
                           std::vector<BatchUtterance> &u, int64_t &encoder_us) {
    const VoxtralHParams &hp = m.hp;
    // Flattens the batch into a list of windows. Utterances with 2, 0 and 1 windows give (0,0),
    // (0,1), (2,0), so the graph's batch size is 3 and the utterance without windows takes no
    // room. The same list later leads each output back to its owner.
    std::vector<std::pair<size_t, int64_t>> entries; // (utterance, window)
    for (size_t i = 0; i < u.size(); ++i)
        for (int64_t w = 0; w < u[i].windows; ++w) entries.emplace_back(i, w);
    // Nothing to encode is not an error; encoder_us keeps the caller's value.
    if (entries.empty()) return TRANSCRIBE_OK;
    if (int st = ensure_scheduler(s, m)) return st;
    const size_t mels = static_cast<size_t>(hp.enc_num_mel_bins), F = static_cast<size_t>(geo.frames);
    const size_t Q = static_cast<size_t>(geo.tokens), H = static_cast<size_t>(hp.dec_hidden);
    std::vector<float> input(entries.size() * mels * F);
    for (size_t k = 0; k < entries.size(); ++k) {
        const BatchUtterance &x = u[entries[k].first];
        // Window w starts at frame w * F of its utterance's spectrogram.
        const size_t first = static_cast<size_t>(entries[k].second) * F, frames = static_cast<size_t>(x.frames);
        float *dst = input.data() + k * mels * F;
        for (size_t t = 0; t < F; ++t)
            for (size_t b = 0; b < mels; ++b) dst[t * mels + b] = x.mel[b * frames + first + t];
    }
    const auto t0 = BatchClock::now();
    // The new graph needs an emptied context to be built in; without one there is nothing to run,
    // so the whole batch fails.
    if (causal_lm::reset_compute_ctx(s, kBatchEncoderCtxMiB) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: ggml_init (encoder) failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const VoxtralEncoderGraph g = build_encoder_graph_batched(s.compute_ctx, m.w, hp, static_cast<int>(geo.frames),
                                                              static_cast<int>(entries.size()), s.flash_enc);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    // A ggml scheduler has to be reset before a different graph is allocated on it.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "voxtral", 0, static_cast<int64_t>(entries.size() * F))) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Inputs can be written only after allocation, because the graph's tensors have no backend
    // memory before it.
    ggml_backend_tensor_set(g.mel_in, input.data(), 0, input.size() * sizeof(float));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    // Every window yields Q rows of H values, packed in the order of entries.
    std::vector<float> out(entries.size() * Q * H);
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    for (BatchUtterance &x : u) {
        if (x.windows > 0) x.embd.assign(static_cast<size_t>(x.windows) * Q * H, 0.0f);
    }
    for (size_t k = 0; k < entries.size(); ++k) {
        BatchUtterance &x = u[entries[k].first];
        // Window w of an utterance goes to row w * Q of its embeddings, so windows join in time
        // order and embd ends up as one unbroken run of audio tokens.
        std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(k * Q * H), Q * H,
                    x.embd.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(entries[k].second) * Q * H));
    }
    // Covers graph building, allocation, upload, compute and the read back, for the batch as a
    // whole.
    encoder_us = batch_us_since(t0);
    return TRANSCRIBE_OK;
}

// The prompts right-padded to T rows in one batched prefill; each usable utterance's first token.
int prefill_batch(VoxtralSession &s, const VoxtralModel &m, const std::vector<BatchUtterance> &u, int T, int N_max,
                  std::vector<int32_t> &first) {
    // B counts the unusable utterances too. Their rows are computed as padding, which keeps batch
    // row i equal to utterance i and avoids a second index.
    const int B = static_cast<int>(u.size());
    if (causal_lm::reset_compute_ctx(s, kBatchPrefillCtxMiB) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: ggml_init (prefill) failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The audio size is kept at 1 or more for the graph builder.
    const VoxtralBatchedPrefillGraph g = build_prefill_graph_batched(s.compute_ctx, m.w, m.hp, s.kv_cache_batched, T,
                                                                     std::max(N_max, 1), B, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    // The scheduler still holds the encoder graph's assignments at this point.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "voxtral", 1, int64_t{T} * B)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: prefill graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const size_t H = static_cast<size_t>(m.hp.dec_hidden), rows = static_cast<size_t>(T) * B;
    // The starting values describe pure padding: token 0, no audio, and keep set to 1. The loop
    // below overwrites just the rows of usable prompts.
    std::vector<int32_t> ids(rows, 0), positions(rows), last(static_cast<size_t>(B), 0);
    std::vector<float> audio(rows * H, 0.0f), keep(rows, 1.0f);
    std::vector<int64_t> kv_rows(rows);
    for (int i = 0; i < B; ++i) {
        const size_t base = static_cast<size_t>(i) * T;
        for (int t = 0; t < T; ++t) {
            // Positions and cache rows count from 0 in every utterance, padding included. Right
            // padding is what allows this: a prompt starts at row 0 whatever its length.
            positions[base + t] = t;
            kv_rows[base + t] = t;
        }
        const BatchUtterance &x = u[static_cast<size_t>(i)];
        // The padding rows still needed valid positions and cache rows, so the skip comes after
        // they are filled.
        if (!x.usable) continue;
        const Prompt &p = x.prompt;
        // The ids consist of a prefix, one placeholder per audio token and a suffix, so the audio
        // count is what remains. Ten ids with a prefix of 3 and a suffix of 2 leave 5 audio
        // tokens, in rows 3 to 7.
        const size_t N = p.ids.size() - static_cast<size_t>(p.prefix + p.suffix);
        std::copy(p.ids.begin(), p.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(base));
        // Audio embeddings go to exactly the rows where keep becomes 0 below. The two must cover
        // the same range, or a row would have both a token and audio, or neither.
        std::copy_n(x.embd.begin(), N * H, audio.begin() + static_cast<std::ptrdiff_t>((base + p.prefix) * H));
        std::fill_n(keep.begin() + static_cast<std::ptrdiff_t>(base + p.prefix), N, 0.0f);
        // The first generated token comes from the prompt's last real row, not from row T - 1. A
        // prompt of 90 ids in a batch padded to 120 is read at row 89.
        last[static_cast<size_t>(i)] = static_cast<int32_t>(p.ids.size()) - 1;
    }
    // One T x T mask is shared by the batch and filled from T alone, so it knows nothing of the
    // individual prompt lengths.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, kv_rows.data(), 0, kv_rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    // Holds one token per batch row. Those of unusable utterances come from padding, and run_batch
    // publishes nothing for them.
    first.assign(static_cast<size_t>(B), 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

// Builds one step graph and lets the shared loop run it until the utterances finish or the budget
// is spent. It continues from the cache rows prefill_batch wrote, so it must run after it and on
// the same cache.
int decode_batch(VoxtralSession &s, const VoxtralModel &m, const std::vector<BatchUtterance> &u, int K, int budget,
                 const std::vector<int32_t> &first, std::vector<std::vector<int32_t>> &tokens,
                 causal_lm::StepLoopStats &stats, std::vector<uint8_t> &reasons) {
    const int B = static_cast<int>(u.size());
    if (causal_lm::reset_compute_ctx(s, kBatchStepCtxMiB) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: ggml_init (step) failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The graph covers K cache rows for all B sequences, the length run_batch prepared the cache
    // with.
    const VoxtralBatchedStepGraph g =
        build_step_graph_batched(s.compute_ctx, m.w, m.hp, s.kv_cache_batched, K, B, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "voxtral", 2, K)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: step graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    // A length of 0 marks a row that has no prompt. Real lengths differ between utterances, so
    // each one continues after its own last prompt row rather than after the padded length T.
    std::vector<int32_t> prompt_len(static_cast<size_t>(B), 0);
    for (int i = 0; i < B; ++i) {
        const BatchUtterance &x = u[static_cast<size_t>(i)];
        if (x.usable) prompt_len[static_cast<size_t>(i)] = static_cast<int32_t>(x.prompt.ids.size());
    }
    return causal_lm::decode_batched_from(s, s.sched, g, B, K, m.hp.eos_token_id, budget, prompt_len, first, tokens,
                                          &stats, &reasons);
}

// A result that carries an outcome and no text, for utterances that never reached the decoder.
transcribe_session::ResultSet status_only(int status) {
    transcribe_session::ResultSet r;
    r.status = status;
    return r;
}

} // namespace

int run_batch(transcribe_session *session, const float *const *pcm, const int *n_samples, int n,
              const transcribe_run_params *params) {
    // These errors concern the call itself and add no results. A bad single utterance is reported
    // in its own result instead, and the call still returns OK.
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<VoxtralSession &>(*session);
    const auto &m = static_cast<const VoxtralModel &>(*session->model);
    if (m.plan.backends.empty() || m.mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const VoxtralHParams &hp = m.hp;
    // Comes before debug::enabled() below, whose answer decides between the batched and the serial
    // path.
    debug::init();
    // A null params is allowed and is simply not the instruct task.
    if (!s.flash_dec || !s.flash_enc || n == 1 || debug::enabled() ||
        (params != nullptr && params->task == TRANSCRIBE_TASK_INSTRUCT)) {
        return serial_batch(session, pcm, n_samples, n, params);
    }
    int64_t tokens = 0;
    // One utterance that is too long sends the whole batch down the serial path, because the
    // batched prefill takes all prompts in a single pass.
    if (const int i = needs_chunked_prefill(hp, pcm, n_samples, n, tokens); i >= 0) {
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially so "
                "prefill can chunk",
                i, static_cast<long long>(tokens), causal_lm::prefill_chunk_size());
        return serial_batch(session, pcm, n_samples, n, params);
    }

    const WindowGeometry geo = window_geometry(hp);
    std::vector<BatchUtterance> u(static_cast<size_t>(n));
    const auto mel_start = BatchClock::now();
    batch_spectrograms(s, m, geo, pcm, n_samples, n, u);
    const int64_t mel_us = batch_us_since(mel_start);
    // With no usable spectrogram at all there is nothing to encode; each utterance still gets a
    // result so that the results match the inputs by index.
    if (std::none_of(u.begin(), u.end(), [](const BatchUtterance &x) { return x.windows > 0; })) {
        for (int i = 0; i < n; ++i) s.batch_results.push_back(status_only(TRANSCRIBE_ERR_INVALID_ARG));
        return TRANSCRIBE_OK;
    }
    int64_t encoder_us = 0;
    // From here on a failure of a shared stage ends the call for the whole batch, before any
    // result has been added.
    if (int st = encode_windows_batched(s, m, geo, u, encoder_us)) return st;

    const int32_t n_ctx = run_context(s, hp);
    int T = 0, N_max = 0;
    for (int i = 0; i < n; ++i) {
        BatchUtterance &x = u[static_cast<size_t>(i)];
        if (x.windows < 1) continue;
        const int64_t N = x.windows * geo.tokens;
        // A prompt that cannot be built leaves the utterance unusable with its starting status,
        // and the others go on.
        if (build_run_prompt(m, params, N, x.prompt) != TRANSCRIBE_OK) continue;
        const int64_t T_u = static_cast<int64_t>(x.prompt.ids.size());
        // Room for generated tokens is set aside up front; a prompt that reaches exactly n_ctx
        // minus the reserve is still accepted. Such an utterance drops out alone and does not fail
        // the batch.
        if (T_u + k_generation_reserve > n_ctx) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the "
                    "%d-token context (need %d incl. generation reserve). Shorten the audio (see "
                    "transcribe_capabilities.max_audio_ms) or split it into segments.",
                    i, static_cast<int>(N), static_cast<int>(T_u - N), n_ctx,
                    static_cast<int>(T_u + k_generation_reserve));
            x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        x.usable = true;
        // T and N_max grow from accepted prompts alone, so a rejected long utterance does not
        // widen the padding or the cache for the others.
        T = std::max(T, static_cast<int>(T_u));
        N_max = std::max(N_max, static_cast<int>(N));
    }
    const int valid =
        static_cast<int>(std::count_if(u.begin(), u.end(), [](const BatchUtterance &x) { return x.usable; }));
    // This return also keeps the divisions by valid at the end from dividing by zero.
    if (valid == 0) {
        for (const BatchUtterance &x : u) s.batch_results.push_back(status_only(x.status));
        return TRANSCRIBE_OK;
    }

    // One budget serves all utterances. It is worked out from the most audio tokens and the
    // longest padded prompt, which may belong to different utterances.
    const int32_t budget = transcription_budget(N_max, n_ctx, T);
    // The cache must hold the padded prompt and the generated tokens. The sum is formed in 64 bits
    // before the context limit is applied.
    const int K = causal_lm::kv_length_for(int64_t{budget} + T, n_ctx);
    // Sized for n sequences rather than valid ones, to match the batch rows of the prefill and
    // step graphs. The cache lives in the session, together with the sizes it was made for.
    if (int st = causal_lm::prepare_batched_cache(s.kv_cache_batched, s.batched_n_seq, s.batched_n_ctx, m.plan.primary,
                                                  K, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, n, s.kv_type,
                                                  "voxtral")) {
        return st;
    }
    // The decode time includes the prefill and the building of both graphs, not just the step
    // loop.
    const auto decode_start = BatchClock::now();
    std::vector<int32_t> first;
    if (int st = prefill_batch(s, m, u, T, N_max, first)) return st;
    std::vector<std::vector<int32_t>> generated;
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> reasons;
    if (int st = decode_batch(s, m, u, K, budget, first, generated, stats, reasons)) return st;
    const int64_t decode_us = batch_us_since(decode_start);

    // Adds exactly one result per input, in input order, which is how a caller matches them.
    for (int i = 0; i < n; ++i) {
        const BatchUtterance &x = u[static_cast<size_t>(i)];
        if (!x.usable) {
            s.batch_results.push_back(status_only(x.status));
            continue;
        }
        transcribe_session::ResultSet r;
        // Uses the caller's sample count, not the length padded to whole windows.
        publish(r, m, generated[static_cast<size_t>(i)], n_samples[i]);
        // A missing entry counts as 0, an ordinary finish.
        const uint8_t reason = static_cast<size_t>(i) < reasons.size() ? reasons[static_cast<size_t>(i)] : 0;
        // Code 2 means repetition and any other non-zero code a cut-off output. The text published
        // above stays in the result, so the caller gets the partial output together with the
        // status.
        if (reason != 0) {
            s.truncated = true;
            r.status = reason == 2 ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        }
        // The stages ran once for everyone, so the times are even shares and not measurements:
        // 1000 microseconds over 3 usable utterances give 333 each, with the remainder lost.
        r.mel_us = mel_us / valid;
        r.encode_us = encoder_us / valid;
        r.decode_us = decode_us / valid;
        s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::voxtral
