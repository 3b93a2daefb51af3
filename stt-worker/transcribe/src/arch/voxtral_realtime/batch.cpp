// The batch of clips: every clip padded like a single run, one encoder graph over all of them, one
// batched prefill and batched steps with each clip's own audio row, until every clip has met its end
// id or its last audio token.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "arch/voxtral_realtime/decoder.h"
#include "arch/voxtral_realtime/encoder.h"
#include "arch/voxtral_realtime/run.h"
#include "blocks/causal_lm_decode.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::voxtral_realtime {

namespace {

using BatchClock = std::chrono::steady_clock;

int64_t batch_us_since(BatchClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(BatchClock::now() - start).count();
}

// Passed with a site number to alloc_sched_graph: 0 for the encoder, 1 for the prefill and 2 for
// the step graph.
constexpr const char *kBatchTag = "voxtral_realtime";

int batch_fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

// One input's state between the stages. A clip that drops out gets ok = 0 but keeps its slot, so
// index b means the same utterance in the tensors, the cache and the results.
struct Clip {
    uint8_t ok = 1;
    // The status reported if the clip drops out, unless a more exact one replaces it. It is not
    // updated on success; run_batch then writes the result's status itself.
    int status = TRANSCRIBE_ERR_INVALID_ARG;
    std::vector<float> mel; // band-major
    int32_t frames = 0;
    // n_tokens rows of dec_hidden floats, without the rows that come from padding to the longest
    // clip.
    std::vector<float> embd;
    int32_t n_tokens = 0;
};

// Appends one result per clip in input order, with a status and no text. run_batch uses it when no
// clip can go on to decoding, so the caller still finds an entry for each input.
void append_empty_results(transcribe_session &s, const std::vector<Clip> &clips) {
    for (const Clip &c : clips) {
        transcribe_session::ResultSet r;
        r.status = c.status;
        s.batch_results.push_back(std::move(r));
    }
}

// Reset, allocation and thread count belong together before each graph. The inputs must be written
// after this call, when the tensors have memory.
int batch_alloc(Session &s, ggml_cgraph *graph, int site, int64_t extent, const char *oom) {
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, kBatchTag, site, extent)) return batch_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, oom);
    configure_sched_n_threads(s.sched, s.n_threads);
    return TRANSCRIBE_OK;
}

int batch_compute(Session &s, ggml_cgraph *graph, const char *message) {
    if (transcribe::compute_graph(s.sched, graph) != GGML_STATUS_SUCCESS) {
        return batch_fail(TRANSCRIBE_ERR_BACKEND, message);
    }
    return TRANSCRIBE_OK;
}

// The encoder, prefill and step graphs take turns in this one context, so outputs of the previous
// graph must be read before the call.
int batch_ctx(Session &s, int mib) {
    if (causal_lm::reset_compute_ctx(s, mib) == 0) return TRANSCRIBE_OK;
    return batch_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral_realtime: compute context allocation failed — out of memory.");
}

// Front ends of every clip; the longest frame count.
int32_t clip_spectrograms(Session &s, const Model &m, const float *const *samples, const int *counts, int n,
                          std::vector<Clip> &clips) {
    const HParams &hp = m.hp;
    const int64_t S = samples_per_token(hp), L = m.specials.left_pad_tokens;
    int32_t F = 0;
    for (int i = 0; i < n; ++i) {
        Clip &c = clips[static_cast<size_t>(i)];
        // A missing clip or an empty one drops out alone. Null arrays drop each clip in turn,
        // which leaves F at 0.
        if (samples == nullptr || counts == nullptr || samples[i] == nullptr || counts[i] < 1) {
            c.ok = 0;
            continue;
        }
        const int64_t count = counts[i];
        // The clip is rounded up to whole tokens, then the left padding, the delay and the extra
        // right padding are added. With S = 1280, 16,000 samples give (16000 + 1279) / 1280 = 13
        // tokens before padding.
        std::vector<float> buf(static_cast<size_t>(((count + S - 1) / S + L + k_offline_delay + k_right_pad_extra) * S),
                               0.0f);
        // The audio starts after L tokens of silence; the zeros after it cover the rounding, the
        // delay and the right padding.
        std::copy(samples[i], samples[i] + count, buf.begin() + L * S);
        int32_t bins = 0;
        // A front-end failure or a wrong band count costs this clip only, and its frames do not
        // raise F.
        if (m.mel->compute(buf.data(), buf.size(), c.mel, bins, c.frames, s.n_threads) != TRANSCRIBE_OK ||
            bins != hp.num_mel_bins) {
            c.ok = 0;
            continue;
        }
        F = std::max(F, c.frames);
    }
    return F;
}

int encode_batch(Session &s, const Model &m, int32_t F, std::vector<Clip> &clips) {
    const HParams &hp = m.hp;
    const int n = static_cast<int>(clips.size());
    if (int st = ensure_scheduler(s, m)) return st;
    if (int st = batch_ctx(s, 64)) return st;
    // n counts the dropped clips as well; they take up a batch slot filled with zeros, which keeps
    // the indices aligned.
    const EncoderBuildBatched g = build_encoder_graph_batched(s.compute_ctx, m.w, hp, F, n, s.flash_enc);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = batch_alloc(s, g.graph, 0, F, "voxtral_realtime run_batch: encoder graph allocation failed — out of memory.")) {
        return st;
    }
    const int M = hp.num_mel_bins;
    // Zero-filled, so a clip shorter than F frames is padded at its end and a dropped clip is zero
    // throughout.
    std::vector<float> mel(static_cast<size_t>(M) * F * n, 0.0f);
    for (int b = 0; b < n; ++b) {
        const Clip &c = clips[static_cast<size_t>(b)];
        if (!c.ok) continue;
        float *dst = mel.data() + static_cast<size_t>(b) * F * M;
        for (int t = 0; t < c.frames; ++t) {
            // Turns bands of c.frames values into frames of M values. With M = 128 and 500 frames,
            // frame 3 of band 2 moves from 2 * 500 + 3 = 1003 to 3 * 128 + 2 = 386. The source
            // stride is the clip's own length, not F.
            for (int k = 0; k < M; ++k) dst[static_cast<size_t>(t) * M + k] = c.mel[static_cast<size_t>(k) * c.frames + t];
        }
    }
    // Positions and mask are written once for T_enc frames and carry no per-clip part, because the
    // clips all start at frame 0.
    std::vector<int32_t> positions(static_cast<size_t>(g.T_enc));
    for (int i = 0; i < g.T_enc; ++i) positions[static_cast<size_t>(i)] = i;
    const std::vector<ggml_fp16_t> mask = sliding_window_mask(g.T_enc, hp.enc_sliding_window);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (int st = batch_compute(s, g.graph, "voxtral_realtime run_batch: encoder compute failed")) return st;
    const size_t per_clip = static_cast<size_t>(hp.dec_hidden) * g.n_tok;
    std::vector<float> all(per_clip * n);
    ggml_backend_tensor_get(g.out, all.data(), 0, all.size() * sizeof(float));
    for (int b = 0; b < n; ++b) {
        Clip &c = clips[static_cast<size_t>(b)];
        if (!c.ok) continue;
        // Counted from the clip's own frames, so tokens made from batch padding are left out. The
        // division drops an incomplete group: 250 encoder frames at a factor of 4 give 62 tokens.
        const int32_t count = encoder_frames(c.frames) / hp.downsample_factor;
        if (count < 1) {
            c.ok = 0;
            continue;
        }
        // Bounded by the tokens the graph produced per clip, so the copy below cannot run into the
        // next clip's rows.
        c.n_tokens = std::min(count, g.n_tok);
        const float *src = all.data() + per_clip * b;
        c.embd.assign(src, src + static_cast<size_t>(c.n_tokens) * hp.dec_hidden);
    }
    return TRANSCRIBE_OK;
}

// The batched cache for n clips of C positions, reused when it fits, emptied.
int prepare_batched_cache(Session &s, const Model &m, int n, int64_t C) {
    const HParams &hp = m.hp;
    // The clip count must match exactly, as it shapes the cache, while the length may be larger. A
    // cache for 4 clips of 2048 positions serves 4 clips of 1024, but 3 clips need a new one.
    if (s.kv_cache_batched.k == nullptr || s.batched_n_seq != n || s.batched_n_ctx < C) {
        s.kv_cache_batched.free();
        const ggml_type type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        // The range test comes first, so the cast to 32 bits is never evaluated for a value that
        // does not fit.
        if (C > INT32_MAX || !causal_lm::kv_init_batched(s.kv_cache_batched, m.plan.primary, static_cast<int32_t>(C),
                                                         hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, n, type)) {
            // Zeroing the recorded shape keeps a later call from matching the buffers that were
            // just freed.
            s.batched_n_seq = 0;
            s.batched_n_ctx = 0;
            return batch_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                              "voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
        }
        s.batched_n_seq = n;
        s.batched_n_ctx = static_cast<int32_t>(C);
    }
    ggml_backend_buffer_clear(s.kv_cache_batched.buffer, 0);
    s.kv_cache_batched.used = 0;
    return TRANSCRIBE_OK;
}

} // namespace

// The vectors run parallel, one entry per clip. On entry `current` holds each clip's last token
// and `positions` the cache row where that token goes; both are advanced in place, and new tokens
// other than the end id are appended to `generated`.
int run_batch_step_loop(Session &s, const StepBuildBatched &g, int n_batch, int max_n_kv, int32_t eos_id,
                        int32_t hidden, const std::vector<std::vector<float>> &embd,
                        const std::vector<int32_t> &n_tokens, const std::vector<uint8_t> &ok,
                        std::vector<int32_t> &current, std::vector<int32_t> &positions,
                        std::vector<std::vector<int32_t>> &generated) {
    const size_t n = static_cast<size_t>(n_batch);
    std::vector<uint8_t> finished(n, 0);
    for (size_t b = 0; b < n; ++b) {
        // A clip whose first token is the end id, or whose audio is used up, starts out finished.
        // If that holds for the whole batch, one step still runs and its output is ignored.
        finished[b] = !ok[b] || current[b] == eos_id || positions[b] >= n_tokens[b];
    }
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // One strip of max_n_kv entries per clip, closed until opened, so a clip attends only to rows
    // it has filled.
    std::vector<ggml_fp16_t> mask(n * max_n_kv, ggml_fp32_to_fp16(-INFINITY));
    for (size_t b = 0; b < n; ++b) {
        if (!ok[b] || positions[b] < 0) continue;
        // Opens the rows before the position and the row the coming step writes: position 39 opens
        // 40 entries. The bound keeps the fill inside the clip's own strip.
        std::fill_n(mask.begin() + b * max_n_kv, std::min(positions[b], max_n_kv - 1) + 1, open);
    }
    std::vector<int32_t> ids(n), pos(n), next(n);
    std::vector<int64_t> rows(n);
    std::vector<float> audio(n * hidden);
    while (true) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        // The graph has a fixed batch size, so finished and dropped clips are fed too. Their token
        // and position stand still, which means they rewrite the same cache row and leave the
        // others untouched.
        for (size_t b = 0; b < n; ++b) {
            ids[b] = current[b];
            pos[b] = positions[b];
            rows[b] = positions[b];
            float *dst = audio.data() + b * hidden;
            const std::vector<float> &e = embd[b];
            if (!ok[b] || e.empty()) {
                std::fill_n(dst, hidden, 0.0f);
                continue;
            }
            const int64_t rows_held = static_cast<int64_t>(e.size()) / hidden;
            // A clip that used its last audio token stands one past its rows: with 60 rows and
            // position 60 it reads row 59 again. Its output is ignored, but the read must stay
            // within bounds.
            const int64_t r = std::min<int64_t>(positions[b], rows_held - 1);
            std::copy_n(e.data() + r * hidden, hidden, dst);
        }
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, n * sizeof(int32_t));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, n * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, n * sizeof(int64_t));
        ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (int st = batch_compute(s, g.graph, "voxtral_realtime run_batch: step compute failed")) return st;
        ggml_backend_tensor_get(g.argmax, next.data(), 0, n * sizeof(int32_t));
        bool went_on = false;
        for (size_t b = 0; b < n; ++b) {
            if (finished[b]) continue;
            current[b] = next[b];
            // Live clips advance by one row per step. run_batch starts them at the same row, so
            // the loop ends before any clip would write row max_n_kv.
            positions[b] += 1;
            // The end id finishes the clip without being stored in its tokens.
            if (next[b] == eos_id) {
                finished[b] = 1;
                continue;
            }
            generated[b].push_back(next[b]);
            // Each step consumes one audio row, so the audio limits the output. From position 39
            // with 100 audio tokens there are at most 61 steps, which with the prefill's token
            // makes 62 tokens.
            if (positions[b] < n_tokens[b]) {
                // Opens the row the next step will write. Without the bound, index max_n_kv would
                // land on the first entry of the next clip's strip.
                if (positions[b] < max_n_kv) mask[b * max_n_kv + positions[b]] = open;
                went_on = true;
            } else {
                finished[b] = 1;
            }
        }
        // The loop ends on the first step after which no clip has both audio left and no end id.
        if (!went_on) return TRANSCRIBE_OK;
    }
}

int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params) {
    if (session == nullptr || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<Session &>(*session);
    const auto &m = static_cast<const Model &>(*session->model);
    if (m.plan.backends.empty() || m.mel == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    debug::init();
    // The batched path needs flash attention in the decoder, at least two clips and no debug
    // dumps; otherwise the clips run one after another.
    if (!s.flash_dec || debug::enabled() || n == 1) return run_batch_serial(session, samples, counts, n, params);
    const HParams &hp = m.hp;

    auto t0 = BatchClock::now();
    std::vector<Clip> clips(static_cast<size_t>(n));
    const int32_t F = clip_spectrograms(s, m, samples, counts, n, clips);
    const int64_t mel_us = batch_us_since(t0);
    // Also covers a batch in which no clip got through the front end, since F is then 0. The call
    // itself succeeds and the errors sit in the per-clip results.
    if (F <= 4) {
        append_empty_results(s, clips);
        return TRANSCRIBE_OK;
    }
    t0 = BatchClock::now();
    if (int st = encode_batch(s, m, F, clips)) return st;
    const int64_t enc_us = batch_us_since(t0);
    // Must precede both decoder graphs, which take s.ada_scales when they are built.
    if (int st = compute_ada_scales(s, m, k_offline_delay)) return st;

    // The prompt is one start id followed by L + k_offline_delay padding ids, the same for each
    // clip. With L = 32 and a delay of 10, say, that is 43 ids. Equal lengths let the whole batch
    // share one prefill shape.
    const int L = m.specials.left_pad_tokens, T_prompt = L + k_offline_delay + 1;
    std::vector<int32_t> prompt(static_cast<size_t>(T_prompt), m.specials.streaming_pad);
    prompt[0] = m.specials.bos;
    int32_t G = 0;
    for (int b = 0; b < n; ++b) {
        Clip &c = clips[static_cast<size_t>(b)];
        if (!c.ok) continue;
        // Each prompt id is paired with an audio row, so a clip needs more audio tokens than the
        // prompt has ids to leave something to decode.
        if (T_prompt >= c.n_tokens) {
            c.ok = 0;
        } else if (hp.dec_max_position > 0 && c.n_tokens >= hp.dec_max_position) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's "
                    "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                    "transcribe_capabilities.max_audio_ms.",
                    b, c.n_tokens, hp.dec_max_position);
            c.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            c.ok = 0;
        } else {
            // G is the longest clip still in the batch; refused clips do not enlarge the cache.
            G = std::max(G, c.n_tokens);
        }
    }
    // Each clip counted in G is longer than the prompt, so this holds exactly when none is left.
    if (T_prompt >= G) {
        append_empty_results(s, clips);
        return TRANSCRIBE_OK;
    }
    int64_t C = pow2_above(G, 1024);
    // G is below the position limit by now, so lowering C to that limit still leaves room for the
    // longest clip.
    if (hp.dec_max_position > 0) C = std::min<int64_t>(C, hp.dec_max_position);
    // The steps attend to G rows and not to the rounded capacity C, which would add rows that no
    // clip fills.
    const int max_n_kv = static_cast<int>(std::min<int64_t>(C, G));
    if (int st = prepare_batched_cache(s, m, n, C)) return st;

    t0 = BatchClock::now();
    if (int st = batch_ctx(s, 64)) return st;
    const PrefillBuildBatched pg = build_prefill_graph_batched(s.compute_ctx, m.w, hp, s.kv_cache_batched, s.ada_scales,
                                                               T_prompt, n, s.flash_dec);
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = batch_alloc(s, pg.graph, 1, T_prompt,
                             "voxtral_realtime run_batch: prefill graph allocation failed — out of memory.")) {
        return st;
    }
    const size_t H = static_cast<size_t>(hp.dec_hidden), Tp = static_cast<size_t>(T_prompt);
    // `last` names the prompt row whose output picks the first token, the final one in each clip.
    std::vector<int32_t> ids, positions, last(static_cast<size_t>(n), T_prompt - 1);
    std::vector<int64_t> kv_idx;
    std::vector<float> audio(H * Tp * n, 0.0f);
    for (int b = 0; b < n; ++b) {
        // Inputs are laid out clip after clip. Positions and cache rows hold the same numbers,
        // counted from 0 within each clip, but the row tensor takes 64-bit indices.
        ids.insert(ids.end(), prompt.begin(), prompt.end());
        for (int t = 0; t < T_prompt; ++t) {
            positions.push_back(t);
            kv_idx.push_back(t);
        }
        const Clip &c = clips[static_cast<size_t>(b)];
        // Remaining clips have more than T_prompt audio rows, so the copy stays inside embd; a
        // dropped clip keeps zeros.
        if (c.ok) std::copy_n(c.embd.data(), H * Tp, audio.data() + H * Tp * b);
    }
    const std::vector<ggml_fp16_t> mask = sliding_window_mask(T_prompt, T_prompt);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio_dense, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    if (int st = batch_compute(s, pg.graph, "voxtral_realtime run_batch: prefill compute failed")) return st;
    std::vector<int32_t> current(static_cast<size_t>(n)), pos(static_cast<size_t>(n), T_prompt);
    // Has to be read before batch_ctx below resets the context that holds the prefill graph.
    ggml_backend_tensor_get(pg.argmax, current.data(), 0, current.size() * sizeof(int32_t));
    std::vector<std::vector<int32_t>> generated(static_cast<size_t>(n));
    std::vector<std::vector<float>> embd(static_cast<size_t>(n));
    std::vector<int32_t> n_tokens(static_cast<size_t>(n));
    std::vector<uint8_t> ok(static_cast<size_t>(n));
    for (int b = 0; b < n; ++b) {
        Clip &c = clips[static_cast<size_t>(b)];
        ok[static_cast<size_t>(b)] = c.ok;
        n_tokens[static_cast<size_t>(b)] = c.n_tokens;
        // The embeddings move out of the clip here; afterwards only its status is still needed for
        // the results.
        embd[static_cast<size_t>(b)] = std::move(c.embd);
        if (c.ok) generated[static_cast<size_t>(b)].push_back(current[static_cast<size_t>(b)]);
    }

    if (int st = batch_ctx(s, 32)) return st;
    const StepBuildBatched sg = build_step_graph_batched(s.compute_ctx, m.w, hp, s.kv_cache_batched, s.ada_scales,
                                                         max_n_kv, n, s.flash_dec);
    if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = batch_alloc(s, sg.graph, 2, max_n_kv,
                             "voxtral_realtime run_batch: step graph allocation failed — out of memory.")) {
        return st;
    }
    if (int st = run_batch_step_loop(s, sg, n, max_n_kv, hp.eos_id, hp.dec_hidden, embd, n_tokens, ok, current, pos,
                                     generated)) {
        return st;
    }
    const int64_t dec_us = batch_us_since(t0);

    int k = 0;
    for (uint8_t o : ok) k += o;
    // Guards the divisions below against a zero divisor.
    k = std::max(k, 1);
    for (int b = 0; b < n; ++b) {
        transcribe_session::ResultSet r;
        const Clip &c = clips[static_cast<size_t>(b)];
        // Dropped clips get their entry in the same pass, so results stay in input order, one per
        // clip.
        if (!ok[static_cast<size_t>(b)]) {
            r.status = c.status;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        const std::vector<int32_t> &tokens = generated[static_cast<size_t>(b)];
        r.full_text = detok_generated(m, tokens);
        r.raw_text = m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
        r.returned_timestamp_kind = 0;
        r.has_result = true;
        r.status = TRANSCRIBE_OK;
        transcribe_session::SegmentEntry seg;
        seg.text = r.full_text;
        seg.t0_ms = 0;
        // Uses the caller's sample count, so padding is not included: 40,000 samples at 16 kHz end
        // at 2500 ms. The widening comes before the multiplication, which would overflow 32 bits
        // beyond 2,147,483 samples.
        seg.t1_ms = hp.sample_rate > 0 ? int64_t{counts[b]} * 1000 / hp.sample_rate : 0;
        r.segments.push_back(seg);
        // The stages ran once for the batch, so each successful clip is given an equal share: 900
        // ms of decoding over 3 clips is reported as 300 ms each. The decode time includes the
        // prefill.
        r.mel_us = mel_us / k;
        r.encode_us = enc_us / k;
        r.decode_us = dec_us / k;
        s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::voxtral_realtime
