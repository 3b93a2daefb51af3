// The moonshine_streaming offline run and batch run. The run encodes the whole utterance (in windows
// when it is long), adapts it, fills the cross keys and values once and decodes greedily within the
// audio's token budget. The batch decodes all utterances together on GPU-class backends; elsewhere it
// runs them one by one.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "arch/moonshine/batch.h"
#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/pipeline.h"
#include "blocks/encdec_run.h"
#include "blocks/greedy_loop.h"
#include "blocks/repetition.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::moonshine_streaming {

namespace {

using Clock = std::chrono::steady_clock;

int64_t elapsed_us(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Same pattern as in the shared operations: log, then return the status in one expression.
int refuse(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

bool renew_ctx(MoonshineStreamingSession &s, size_t bytes) {
    ggml_tensor *unused = nullptr;
    return renew_compute_ctx(s, bytes, unused);
}

// The reset ends the previous graph's allocation, so its results must have been read before this
// call.
bool allocate_on(MoonshineStreamingSession &s, ggml_cgraph *graph, int site) {
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, kTag, site, -1);
}

// The cross keys and values of one utterance's adapted frames into the cache.
int fill_cross(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const std::vector<float> &adapted,
               int32_t T) {
    const auto start = Clock::now();
    if (!renew_ctx(s, 4 * kMiB)) {
        return refuse(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                      "moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.");
    }
    CrossKVBuild g = build_cross_kv_graph(s.compute_ctx, m.w, m.hp, s.kv, T);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Uses the session's scheduler without creating it, so encoding or adapting has to come first;
    // both make it on first use.
    if (!allocate_on(s, g.graph, kSiteCrossKv)) {
        return refuse(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                      "moonshine_streaming decode: cross_kv graph allocation failed — out of memory.");
    }
    // The upload size comes from the tensor, so adapted must hold at least T frames of the
    // decoder's width, which is what apply_adapter_window produces.
    ggml_backend_tensor_set(g.encoder_out, adapted.data(), 0, ggml_nbytes(g.encoder_out));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return refuse(TRANSCRIBE_ERR_BACKEND, "moonshine_streaming decode: cross_kv compute failed");
    }
    // Set only after the computation has succeeded, since decode_from_kv_cache takes this flag as
    // proof that the cross half is filled.
    s.kv.cross_ready = true;
    s.decode_us += elapsed_us(start);
    return TRANSCRIBE_OK;
}

bool batches_together(const MoonshineStreamingModel &m, int n) {
    const BackendKind kind = m.plan.primary_kind;
    // Unknown, CPU and accelerator backends go one by one; only the remaining kinds decode as a
    // batch.
    const bool serial = kind == BACKEND_UNKNOWN || kind == BACKEND_CPU || kind == BACKEND_ACCEL;
    // A single utterance gains nothing from batching, and with dumps enabled the serial path is
    // taken, because the batch path encodes with dumping off.
    return !serial && n > 1 && !debug::enabled();
}

} // namespace

int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *) {
    if (session == nullptr || samples == nullptr || n <= 0 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<MoonshineStreamingSession &>(*session);
    const auto &m = static_cast<const MoonshineStreamingModel &>(*session->model);
    if (m.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    // Cleared before the abort check, so an aborted run does not leave the previous run's result
    // behind.
    s.clear_result();
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    // The stages add to these counters, so they must start from zero for each run.
    s.mel_us = s.encode_us = s.decode_us = 0;

    const std::vector<float> pcm = right_pad_pcm(samples, n, m.hp.frame_len);
    const int32_t T = encoder_t_enc(m.hp, static_cast<int64_t>(pcm.size()));
    // Checked from the padded length alone, before any encoding. The adapter would refuse the same
    // input, but only after the whole encoder had run.
    if (T > m.hp.max_position) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming run: input too long - %d encoder frames exceed the model's %d-frame limit (%.1f "
                "s). Shorten the audio or stream it. See transcribe_capabilities.max_audio_ms.",
                T, m.hp.max_position, static_cast<double>(moonshine_streaming_max_audio_ms(m.hp)) / 1000.0);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    std::vector<float> rows, adapted;
    int32_t frames = 0;
    if (int st = encode_pcm_to_host(s, m, pcm.data(), static_cast<int64_t>(pcm.size()), true, rows, frames)) return st;
    if (frames < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = apply_adapter_window(s, m, rows, frames, 0, true, adapted)) return st;
    // Without the room argument the cache is packed at exactly this many frames, and no rows of an
    // earlier stream are kept.
    if (int st = ensure_kv_cache_for_T(s, m, frames)) return st;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (int st = fill_cross(s, m, adapted, frames)) return st;
    if (int st = decode_from_kv_cache(s, m, frames, true, false)) return st;
    // Repetition also sets truncated, so it has to be tested first to get its own status. In both
    // cases the decoded text is already in the session when the error is returned.
    if (s.repetition) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

namespace {

struct Utterance {
    bool encoded = false;
    // An utterance that is null, empty or fails to encode without a more specific status reports
    // this value.
    int status = TRANSCRIBE_ERR_INVALID_ARG;
    // Holds T rows of decoder width until they are swapped into the batch streams.
    std::vector<float> adapted;
    int32_t T = 0;
};

// Encodes and adapts each utterance in turn; a failing one keeps its status. 13 on abort.
int encode_all(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *const *samples,
               const int *counts, std::vector<Utterance> &u) {
    // One utterance's failure does not end the loop; only an abort does, and then the whole batch
    // returns without results.
    for (size_t i = 0; i < u.size(); ++i) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        if (samples[i] == nullptr || counts[i] <= 0) continue;
        const std::vector<float> pcm = right_pad_pcm(samples[i], counts[i], m.hp.frame_len);
        const int32_t T = encoder_t_enc(m.hp, static_cast<int64_t>(pcm.size()));
        if (T > m.hp.max_position) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "moonshine_streaming run_batch: utterance %d input too long - %d encoder frames exceed the model's "
                    "%d-frame limit. See transcribe_capabilities.max_audio_ms.",
                    static_cast<int>(i), T, m.hp.max_position);
            // The one failure that gets its own status, since the caller can act on it by
            // shortening the audio.
            u[i].status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        std::vector<float> rows;
        int32_t frames = 0;
        if (encode_pcm_to_host(s, m, pcm.data(), static_cast<int64_t>(pcm.size()), false, rows, frames) != 0 ||
            frames < 1 || apply_adapter_window(s, m, rows, frames, 0, false, u[i].adapted) != 0) {
            continue;
        }
        // Set last, so later code can rely on an encoded entry having at least one frame and its
        // adapted rows.
        u[i].encoded = true;
        u[i].T = frames;
    }
    return TRANSCRIBE_OK;
}

int run_batch_together(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *const *samples,
                       const int *counts, int n) {
    debug::init();
    const auto encode_start = Clock::now();
    std::vector<Utterance> u(static_cast<size_t>(n));
    if (int st = encode_all(s, m, samples, counts, u)) return st;
    const int64_t encode_us = elapsed_us(encode_start);
    int32_t T_max = 0;
    int n_encoded = 0;
    for (const Utterance &x : u) {
        if (!x.encoded) continue;
        T_max = std::max(T_max, x.T);
        ++n_encoded;
    }
    // Nothing was encoded, so there is nothing to decode: each utterance gets a result with its
    // own status and the batch itself still succeeds. Past this point n_encoded is at least 1,
    // which the divisions below depend on.
    if (T_max < 1) {
        for (const Utterance &x : u) {
            transcribe_session::ResultSet r;
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
        }
        return TRANSCRIBE_OK;
    }
    const int32_t n_ctx = batch_position_cap(m.hp);
    std::vector<moonshine::BatchStream> streams(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
        // Streams that failed stay in the list as not ready, so that index i means the same
        // utterance in u, streams, stops and tokens.
        streams[i].ready = u[i].encoded;
        streams[i].T = u[i].T;
        // Swapping hands the rows over without copying, and u[i].adapted is empty from here on.
        streams[i].rows.swap(u[i].adapted);
    }
    // The token limit and the largest cache window are both the position cap, so a batch is
    // bounded by positions and not by the audio-based budget of a single run. The self-attention
    // window starts small: a cap of 2048 begins at 64.
    const moonshine::BatchDecodeSetup setup{.tag = kTag,
                                          .cross_site = kSiteBatchCross,
                                          .step_site = kSiteBatchStep,
                                          .n_ctx = n_ctx,
                                          .first_window = batch_first_window(n_ctx),
                                          .max_new = n_ctx,
                                          .kv_max = n_ctx,
                                          .start = m.hp.decoder_start_id,
                                          .eos = m.hp.eos_id,
                                          .cache_type = session_cache_type(s),
                                          .init_cache = kv_cache_init_batched};
    const auto decode_start = Clock::now();
    moonshine::BatchDecodeResult d;
    if (int st = moonshine::decode_batch_together(s, s.kv, decoder_net(m.w, m.hp), m.plan.primary, setup, streams, d)) {
        return st;
    }
    const std::vector<uint8_t> &stops = d.stops;
    const std::vector<std::vector<int32_t>> &tokens = d.tokens;
    const int32_t window = d.window;
    const int64_t decode_us = elapsed_us(decode_start);
    int n_capped = 0;
    // The stop reason counts only for encoded utterances; the others never took part in the
    // decoding.
    for (size_t i = 0; i < u.size(); ++i) n_capped += u[i].encoded && stops[i] == STOP_BUDGET ? 1 : 0;
    if (n_capped > 0) {
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
                "transcribe_capabilities.max_audio_ms.",
                n_capped, n, n_ctx);
    }
    for (size_t i = 0; i < u.size(); ++i) {
        transcribe_session::ResultSet r;
        // Results are appended in input order, failed ones included, so the caller can match them
        // by index.
        if (!u[i].encoded) {
            r.status = u[i].status;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        // An utterance that ended at once keeps an empty result, with its status still set from
        // the stop reason.
        if (!tokens[i].empty()) {
            const std::string text = m.vocab.decode(tokens[i].data(), static_cast<int64_t>(tokens[i].size()));
            encdec::store_text(r, text, text);
        }
        // Repetition and a reached cap are reported per utterance, and the text found so far is
        // stored beside the error.
        r.status = stops[i] == STOP_REPETITION ? TRANSCRIBE_ERR_OUTPUT_REPETITION
                   : stops[i] == STOP_BUDGET   ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                                               : TRANSCRIBE_OK;
        // The session's flag covers the whole batch, so one repeating utterance sets it, as a
        // capped one did above.
        if (stops[i] == STOP_REPETITION) s.truncated = true;
        // Times were measured for the batch as a whole and are shared out evenly: 900 ms over 3
        // encoded utterances gives 300 ms each, whatever their lengths.
        r.encode_us = encode_us / n_encoded;
        r.decode_us = decode_us / n_encoded;
        s.batch_results.push_back(std::move(r));
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial "
                "x%d)  decode=%.1fms (batched)",
                n, T_max, window, n_ctx, static_cast<double>(encode_us) / 1000.0, n,
                static_cast<double>(decode_us) / 1000.0);
    }
    return TRANSCRIBE_OK;
}

} // namespace

int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<MoonshineStreamingSession &>(*session);
    const auto &m = static_cast<const MoonshineStreamingModel &>(*session->model);
    if (m.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    if (!batches_together(m, n)) {
        // Each utterance goes through the same run as a single call, so it gets that path's token
        // budget and cache.
        return run_batch_serial(session, samples, counts, n,
                                [&](const float *x, int count) { return run(session, x, count, params); });
    }
    return run_batch_together(s, m, samples, counts, n);
}

} // namespace transcribe::moonshine_streaming
