/*
 * Runs the realtime speech model over audio that arrives in pieces, publishing the transcript so
 * far after each pass that reaches decoding. stream_begin sets up the caches, stream_feed stores
 * samples and starts a pass once enough new audio has come, and stream_finalize pads the end and
 * runs the last pass. A pass goes from samples to mel frames, to stem frames, to audio embeddings,
 * to tokens, and what a stage cannot use yet waits in the session for the next pass. Positions are
 * counted from the start of the padded stream, so dropping used samples or embeddings must move
 * the matching offset too. Stages advance their counters only after their graph succeeds, which
 * lets a stopped pass be taken up again.
 */
#include "arch/voxtral_realtime/stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "arch/voxtral_realtime/decoder.h"
#include "arch/voxtral_realtime/encoder.h"
#include "arch/voxtral_realtime/run.h"
#include "blocks/causal_lm_decode.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/struct_layout.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::voxtral_realtime {

namespace {

using VrsClock = std::chrono::steady_clock;

int64_t vrs_us_since(VrsClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(VrsClock::now() - start).count();
}

constexpr const char *kVrsTag = "voxtral_realtime";
constexpr const char *kVrsCtxOom = "voxtral_realtime: compute context allocation failed — out of memory.";

int vrs_fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

int vrs_new_ctx(Session &s, int mib) {
    return causal_lm::reset_compute_ctx(s, mib) == 0 ? TRANSCRIBE_OK : vrs_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, kVrsCtxOom);
}

void vrs_set(ggml_tensor *t, const void *data, size_t bytes) { ggml_backend_tensor_set(t, data, 0, bytes); }

// Gives the callback's answer as a status, so call sites can write `if (int st = ...) return st`,
// which relies on TRANSCRIBE_OK being zero.
int vrs_abort(Session &s) { return abort_requested(s) ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_OK; }

bool vrs_ready(const transcribe_session *s) {
    return s != nullptr && s->model != nullptr &&
           !static_cast<const Model &>(*s->model).plan.backends.empty();
}

// The floor of 1 keeps the divisions by the rate defined when a model carries no sample rate.
int64_t vrs_rate(const Model &m) { return std::max<int64_t>(m.hp.sample_rate, 1); }

// Counts samples since the stream began, not samples held: stream_process erases used ones from
// the front of `pcm` and adds their number to `pcm_dropped`, so the sum only changes when audio is
// fed.
int64_t vrs_received(const Session &s) { return s.pcm_dropped + static_cast<int64_t>(s.pcm.size()); }

// Returns the progress counters and buffers to an empty stream; swapping with a temporary also
// releases the memory, which clear() would keep. The delay, the convolution caches, the encoder
// ring and the decoder cache are not touched here, so stream_begin and stream_reset deal with
// those themselves.
void vrs_clear_stream(Session &s) {
    std::vector<float>().swap(s.pcm);
    s.received_at_last_pass = 0;
    s.enc_frames = s.enc_write_slot = s.enc_ring_base = 0;
    s.mel_consumed = 0;
    s.pcm_dropped = 0;
    s.emb_first = 0;
    std::vector<float>().swap(s.audio_embeds);
    s.generated.clear();
    s.emb_count = 0;
    s.prefilled = false;
    s.dec_pos = 0;
    s.last_token = 0;
    s.done = false;
    // -1 means no final pass has worked out the token limit yet; stream_process tests for it
    // before using the value.
    s.final_limit = -1;
    std::vector<float>().swap(s.stem);
    s.pending_feeds.clear();
}

// `p` is a position in the whole stream, while the vector starts at `emb_first`. With emb_first =
// 40, position 42 is the third row held, 2 * dec_hidden floats in. `p` must lie in
// emb_first..emb_count - 1, as no bound is checked.
const float *vrs_embed_row(const Session &s, const HParams &hp, int32_t p) {
    return s.audio_embeds.data() + static_cast<size_t>(p - s.emb_first) * hp.dec_hidden;
}

std::vector<float> vrs_read(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

double vrs_ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// The encoder's overhead is its whole stage time less the time spent computing graphs, so it
// covers graph building, masks, uploads and ring compaction.
void vrs_timing_lines(const Session &s, const Model &m) {
    const int64_t sum = s.stream_mel_us + s.stream_conv_us + s.stream_enc_us + s.stream_dec_us;
    auto pct = [sum](int64_t us) { return sum > 0 ? 100.0 * static_cast<double>(us) / static_cast<double>(sum) : 0.0; };
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f overhead=%.0f]  "
            "dec=%.0fms (%.1f%%)  sum=%.0fms",
            vrs_ms(s.stream_mel_us), pct(s.stream_mel_us), vrs_ms(s.stream_conv_us), pct(s.stream_conv_us),
            vrs_ms(s.stream_enc_us), pct(s.stream_enc_us), vrs_ms(s.stream_enc_compute_us),
            vrs_ms(s.stream_enc_us - s.stream_enc_compute_us), vrs_ms(s.stream_dec_us), pct(s.stream_dec_us),
            vrs_ms(sum));
    log_msg(TRANSCRIBE_LOG_DEBUG, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
            s.pcm.size(), static_cast<double>(s.pcm.size()) / static_cast<double>(vrs_rate(m)),
            s.audio_embeds.size() / static_cast<size_t>(std::max(m.hp.dec_hidden, 1)), s.emb_count);
}

// The stem over N new mel frames (`mel` band-major, `frames` wide, the chunk starting at column `from`);
// the stem frames are appended to the session's frames still to encode.
int vrs_embed_chunk(Session &s, const Model &m, const std::vector<float> &mel, int32_t frames, int32_t from, int32_t N) {
    const HParams &hp = m.hp;
    if (int st = vrs_abort(s)) return st;
    if (int st = vrs_new_ctx(s, 64)) return st;
    const EmbedderChunkBuild g = build_embedder_chunk_graph(s.compute_ctx, m.w, hp, N);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    // The spectrogram is stored band by band but the graph takes frame by frame, so the chunk is
    // transposed. With frames = 10 and from = 4, band 1 of the first new frame is read from
    // mel[14] and written to chunk[1].
    const int32_t bins = hp.num_mel_bins;
    std::vector<float> chunk(static_cast<size_t>(N) * bins);
    for (int32_t t = 0; t < N; ++t) {
        for (int32_t b = 0; b < bins; ++b) {
            chunk[static_cast<size_t>(t) * bins + b] = mel[static_cast<size_t>(b) * frames + from + t];
        }
    }
    // The inputs are set in a callback because the tensors have no memory until stream_run_graph
    // has allocated the graph.
    const int st = stream_run_graph(s, m, g.graph, [&] {
        vrs_set(g.mel_in, chunk.data(), chunk.size() * sizeof(float));
        vrs_set(g.conv0_cache, s.conv0_cache.data(), s.conv0_cache.size() * sizeof(float));
        vrs_set(g.conv1_cache, s.conv1_cache.data(), s.conv1_cache.size() * sizeof(float));
    }, nullptr);
    if (st != TRANSCRIBE_OK) return st;
    const std::vector<float> stem = vrs_read(g.out);
    s.stem.insert(s.stem.end(), stem.begin(), stem.end());
    // The last two mel frames become the first convolution's left context for the next chunk, so N
    // must be at least 2; stream_process passes multiples of 2 * downsample_factor. Caches, stem
    // and `mel_consumed` all change after the graph has succeeded, so a failed chunk is computed
    // again from the same state.
    s.conv0_cache.assign(chunk.end() - 2 * bins, chunk.end());
    s.conv1_cache = vrs_read(g.conv1_cache_next);
    s.mel_consumed += N;
    return TRANSCRIBE_OK;
}

// The encoder over the stem frames still to encode, at most 512 per graph, appending their audio
// embeddings. Each graph's frames leave the list once encoded, so a stop keeps the rest for the next
// pass, which encodes them in the same graphs.
int vrs_encode(Session &s, const Model &m) {
    const HParams &hp = m.hp;
    const int32_t d = hp.enc_d_model, W = hp.enc_sliding_window;
    int32_t M = static_cast<int32_t>(s.stem.size() / static_cast<size_t>(d));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    while (M > 0) {
        if (int st = vrs_abort(s)) return st;
        const int32_t n = std::min(M, k_enc_chunk_frames);
        // When the next n frames do not fit behind the write slot, the newest W rows move to the
        // front and `enc_ring_base` grows by the distance moved. This keeps base + slot equal to
        // the frame's position in the stream: with W = 750 and a write slot of 2000, the base
        // grows by 1250, and the row of slot 1999 is now at 749. The kept rows and n must fit the
        // ring together.
        if (int64_t{s.enc_write_slot} + n > s.enc_ring.capacity) {
            const int32_t keep = std::min(W, s.enc_write_slot);
            compact_enc_ring(s, m, keep, s.enc_write_slot);
            s.enc_ring_base += s.enc_write_slot - keep;
            s.enc_write_slot = keep;
        }
        if (int st = vrs_new_ctx(s, 256)) return st;
        // The first new frame looks back furthest, to W - 1 frames before itself, so nothing older
        // needs reading. With a write slot of 1000, W = 750 and n = 8, the read starts at slot 251
        // and spans 757 slots, the new ones included.
        const int32_t read_start = std::max(0, s.enc_write_slot - W + 1);
        const int32_t read_len = s.enc_write_slot + n - read_start;
        const EncoderChunkBuild g = build_encoder_chunk_graph(s.compute_ctx, m.w, hp, s.enc_ring, n, s.enc_write_slot,
                                                              read_start, read_len, s.flash_enc);
        if (g.graph == nullptr || g.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF;
        std::vector<int32_t> positions(static_cast<size_t>(n));
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * read_len);
        for (int32_t j = 0; j < n; ++j) {
            // Both positions are counted from the start of the stream, so the test still holds
            // after a compaction. A frame sees itself and the W - 1 before it, never a later one:
            // with W = 4, frame 10 sees 7 to 10.
            const int64_t q = int64_t{s.enc_frames} + j;
            positions[static_cast<size_t>(j)] = static_cast<int32_t>(q);
            for (int32_t c = 0; c < read_len; ++c) {
                const int64_t k = int64_t{s.enc_ring_base} + read_start + c;
                mask[static_cast<size_t>(j) * read_len + c] = k <= q && k > q - W ? open : closed;
            }
        }
        int64_t compute_us = 0;
        const int st = stream_run_graph(s, m, g.graph, [&] {
            vrs_set(g.embed_in, s.stem.data(), static_cast<size_t>(n) * d * sizeof(float));
            vrs_set(g.positions, positions.data(), positions.size() * sizeof(int32_t));
            vrs_set(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        }, &compute_us);
        s.stream_enc_compute_us += compute_us;
        if (st != TRANSCRIBE_OK) return st;
        const std::vector<float> rows = vrs_read(g.proj_out);
        s.audio_embeds.insert(s.audio_embeds.end(), rows.begin(), rows.end());
        s.enc_write_slot += n;
        s.enc_frames += n;
        // The division is exact only while n is a multiple of downsample_factor; otherwise
        // `emb_count` would fall out of step with the rows appended above.
        s.emb_count += n / hp.downsample_factor;
        s.stem.erase(s.stem.begin(), s.stem.begin() + static_cast<std::ptrdiff_t>(n) * d);
        M -= n;
    }
    return TRANSCRIBE_OK;
}

// The prompt of the begin id and P - 1 pad ids over the first P audio embeddings.
int vrs_prompt(Session &s, const Model &m, int32_t P, std::vector<float> &logits_keep, bool dump) {
    const HParams &hp = m.hp;
    if (int st = vrs_abort(s)) return st;
    // Starting from an empty cache makes the prompt repeatable: if it is stopped or fails,
    // `prefilled` stays false and the next pass runs it again from position 0.
    ggml_backend_buffer_clear(s.kv_cache.buffer, 0);
    s.kv_cache.used = s.kv_cache.pos = 0;
    std::vector<int32_t> ids(static_cast<size_t>(P), m.specials.streaming_pad);
    ids[0] = m.specials.bos;
    if (int st = vrs_new_ctx(s, 64)) return st;
    const PrefillBuild g = build_prefill_graph(s.compute_ctx, m.w, hp, s.kv_cache, s.ada_scales, P, s.flash_dec, false);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
    std::vector<int32_t> positions(static_cast<size_t>(P));
    for (int32_t i = 0; i < P; ++i) positions[static_cast<size_t>(i)] = i;
    const std::vector<ggml_fp16_t> mask = sliding_window_mask(P, P);
    const int st = stream_run_graph(s, m, g.graph, [&] {
        vrs_set(g.input_ids, ids.data(), ids.size() * sizeof(int32_t));
        // Row 0 must still be held here. It is, because stream_process drops embeddings only up to
        // `dec_pos`, which stays 0 until the prompt has succeeded.
        vrs_set(g.audio_in, vrs_embed_row(s, hp, 0), static_cast<size_t>(P) * hp.dec_hidden * sizeof(float));
        vrs_set(g.positions, positions.data(), positions.size() * sizeof(int32_t));
        vrs_set(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    }, nullptr);
    if (st != TRANSCRIBE_OK) return st;
    s.kv_cache.used = s.kv_cache.pos = P;
    const std::vector<float> logits = vrs_read(g.logits);
    if (dump) logits_keep = logits;
    // The prompt already yields the first output token. It is the input of the first step, which
    // runs at position P with audio embedding P.
    const int32_t first = logits.empty() ? 0 : causal_lm::host_argmax(logits.data(), static_cast<int64_t>(logits.size()));
    s.generated.push_back(first);
    s.last_token = first;
    s.dec_pos = P;
    s.prefilled = true;
    return TRANSCRIBE_OK;
}

// One token per audio embedding up to `stop`, the cache used as a ring of its slot count.
int vrs_steps(Session &s, const Model &m, int32_t P, int32_t stop, std::vector<float> &gen8_keep, bool dump) {
    const HParams &hp = m.hp;
    const int32_t R = s.kv_cache.capacity;
    // Until the ring wraps, slots at or past `stop` hold nothing. The step reads only the slots this
    // pass can have written, in whole blocks: the ring is as large as the decoder's window (8,192
    // slots at full size), and a one-query attention hands each thread an equal share of the slots,
    // so over the whole ring the filled ones, all at the front, fell to one thread or a few.
    const int32_t n_kv = step_kv_extent(R, stop);
    if (int st = vrs_new_ctx(s, 64)) return st;
    const StepBuild g = build_step_graph(s.compute_ctx, m.w, hp, s.kv_cache, s.ada_scales, n_kv, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (ensure_scheduler(s, m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
    ggml_backend_sched_reset(s.sched);
    // The graph is allocated once and computed again for each token with new input values, so its
    // shape, n_kv included, has to suit each position up to `stop`.
    if (!alloc_sched_graph(s.sched, g.graph, kVrsTag, 12, n_kv)) {
        return vrs_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral_realtime: stream step graph allocation failed — out of memory.");
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv));
    // Progress is stored after each token, so a stop in the middle of the loop loses nothing and
    // the next pass goes on from `dec_pos`.
    while (!s.done && s.dec_pos < stop) {
        if (int st = vrs_abort(s)) return st;
        const int32_t p = s.dec_pos;
        const int64_t slot = p % R;
        // The mask is rebuilt for each token because the window moves with it. With 8 slots and a
        // window of 8, position 10 writes slot 2 and opens positions 3 to 10, which are all 8
        // slots; position 2, which held that slot, has just left the window. The ring must have at
        // least as many slots as the window, or two open positions would share one; stream_begin
        // ensures this.
        std::fill(mask.begin(), mask.end(), closed);
        for (int64_t j = std::max<int64_t>(int64_t{p} - hp.dec_sliding_window + 1, 0); j <= p; ++j) {
            mask[static_cast<size_t>(j % R)] = open;
        }
        vrs_set(g.input_id, &s.last_token, sizeof(int32_t));
        vrs_set(g.audio_in, vrs_embed_row(s, hp, p), static_cast<size_t>(hp.dec_hidden) * sizeof(float));
        vrs_set(g.position, &p, sizeof(int32_t));
        vrs_set(g.kv_idx, &slot, sizeof(int64_t));
        vrs_set(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
        // The prompt gives generated token 0 and the step at P gives token 1, so the step at P + 7
        // gives token 8.
        if (dump && p == P + 7 && g.logits != nullptr) gen8_keep = vrs_read(g.logits);
        int32_t t = 0;
        // The graph picks the best token itself, so one integer is read back per step instead of a
        // row of logits.
        ggml_backend_tensor_get(g.argmax, &t, 0, sizeof(t));
        s.last_token = t;
        s.dec_pos = p + 1;
        s.kv_cache.used = static_cast<int32_t>(std::min<int64_t>(R, int64_t{p} + 2));
        s.kv_cache.pos = static_cast<int32_t>((int64_t{p} + 1) % R);
        // The end id is not stored among the generated tokens, and `done` keeps later passes from
        // stepping again.
        if (t == hp.eos_id) {
            s.done = true;
            break;
        }
        s.generated.push_back(t);
    }
    return TRANSCRIBE_OK;
}

// Callers may pass no update; the feed has then still done its work.
void vrs_fill_update(transcribe_stream_update *u, bool changed, int32_t revision, int64_t audio_ms, int64_t committed_ms) {
    if (u == nullptr) return;
    u->changed = changed ? 1 : 0;
    u->revision = revision;
    u->audio_ms = audio_ms;
    u->committed_ms = committed_ms;
    u->pending_ms = 0;
}

} // namespace

bool accepts_ext_kind(const transcribe_model *, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_STREAM && kind == TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND;
}

// Reads the delay and interval from the optional extension, with the model's default delay and
// k_default_interval_ms where it is absent or holds -1. Accepted delays are 1 to 15 and 30. An
// interval of 0 is valid and makes the threshold in feed_pass zero, so each feed runs a pass.
// Either output may be null, which stream_validate uses to check without storing.
int resolve_stream_ext(const transcribe_stream_params *sp, const Model &m, int32_t *delay, int32_t *interval) {
    const void *ext = sp != nullptr ? sp->ext : nullptr;
    if (int st = transcribe_ext_check(ext, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND, layout::kMinVoxtralRealtimeStreamExt)) {
        return st;
    }
    int32_t want_delay = -1, want_interval = -1;
    if (ext != nullptr) {
        transcribe_voxtral_realtime_stream_ext e;
        std::memcpy(&e, ext, sizeof e);
        const int32_t dl = e.num_delay_tokens;
        if (!(dl == -1 || dl == 30 || (dl >= 1 && dl <= 15))) return TRANSCRIBE_ERR_INVALID_ARG;
        if (e.process_interval_ms < -1) return TRANSCRIBE_ERR_INVALID_ARG;
        want_delay = dl;
        want_interval = e.process_interval_ms;
    }
    if (delay != nullptr) *delay = want_delay >= 0 ? want_delay : m.hp.default_num_delay_tokens;
    if (interval != nullptr) *interval = want_interval == -1 ? k_default_interval_ms : want_interval;
    return TRANSCRIBE_OK;
}

int stream_validate(const transcribe_session *session, const transcribe_run_params *, const transcribe_stream_params *sp) {
    if (!vrs_ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    return resolve_stream_ext(sp, static_cast<const Model &>(*session->model), nullptr, nullptr);
}

// The parameters are resolved before anything is cleared, so a bad extension leaves the session's
// stream as it was.
int stream_begin(transcribe_session *session, const transcribe_run_params *, const transcribe_stream_params *sp) {
    if (!vrs_ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<Session &>(*session);
    const auto &m = static_cast<const Model &>(*session->model);
    const HParams &hp = m.hp;
    int32_t delay = 0, interval = 0;
    if (int st = resolve_stream_ext(sp, m, &delay, &interval)) return st;
    vrs_clear_stream(s);
    s.delay_tokens = delay;
    s.process_interval_ms = interval;
    // Zeros stand for the context before the first frame: two mel frames for the first
    // convolution, one row of enc_d_model values for the second.
    s.conv0_cache.assign(static_cast<size_t>(2) * hp.num_mel_bins, 0.0f);
    s.conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
    s.stream_mel_us = s.stream_conv_us = s.stream_enc_us = s.stream_enc_compute_us = s.stream_dec_us = 0;
    s.enc_ring.free();
    // The type must stay F32, since compact_enc_ring works out its row offsets with sizeof(float).
    if (!causal_lm::kv_init(s.enc_ring, m.plan.primary, k_enc_ring_slots, hp.enc_n_heads, hp.enc_head_dim, hp.enc_n_layers,
                            GGML_TYPE_F32)) {
        return vrs_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                        "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
    }
    ggml_backend_buffer_clear(s.enc_ring.buffer, 0);
    // A decoder cache left by earlier work is reused when it has at least a window of slots. It
    // may be larger, so vrs_steps takes the ring size from the cache and the window from the
    // model.
    if (s.kv_cache.k == nullptr || s.kv_cache.capacity < hp.dec_sliding_window) {
        s.kv_cache.free();
        const ggml_type type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (!causal_lm::kv_init(s.kv_cache, m.plan.primary, hp.dec_sliding_window, hp.dec_n_kv_heads, hp.dec_head_dim,
                                hp.dec_n_layers, type)) {
            return vrs_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
        }
    }
    ggml_backend_buffer_clear(s.kv_cache.buffer, 0);
    s.kv_cache.used = s.kv_cache.pos = 0;
    // The scales depend on the delay, so they are computed for each stream; the prompt graph and
    // the step graph both read them.
    if (int st = compute_ada_scales(s, m, delay)) return st;
    debug::init();
    return TRANSCRIBE_OK;
}

namespace {

// What one feed whose audio ends at `end` received samples does: a processing pass over the audio up to
// there once enough has come since the last pass.
int feed_pass(Session &s, const Model &m, int64_t end, bool *changed) {
    // 64-bit products: an interval near 2^31 times the rate.
    const int64_t threshold = vrs_rate(m) * int64_t{s.process_interval_ms} / 1000;
    // At 16 kHz an interval of 480 ms asks for 7,680 new samples. The mark of the last pass moves
    // only after stream_process succeeds, so a stopped pass still meets the threshold when it is
    // tried again.
    if (end - s.received_at_last_pass < threshold) return TRANSCRIBE_OK;
    bool pass_changed = false;
    if (int st = stream_process(s, m, end, false, &pass_changed)) return st;
    if (changed != nullptr && pass_changed) *changed = true;
    s.received_at_last_pass = end;
    return TRANSCRIBE_OK;
}

} // namespace

int stream_feed(transcribe_session *session, const float *samples, int n, transcribe_stream_update *update) {
    if (!vrs_ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<Session &>(*session);
    const auto &m = static_cast<const Model &>(*session->model);
    if (s.delay_tokens < 0) return TRANSCRIBE_ERR_INVALID_ARG; // no stream begun
    // The samples are kept even when the callback stops this feed: the next call does its work.
    if (samples != nullptr && n > 0) s.pcm.insert(s.pcm.end(), samples, samples + n);
    // 64-bit products: an hour of samples times a million.
    s.stream_audio_us = vrs_received(s) * 1000000 / vrs_rate(m);
    // The end of this feed is queued before the abort check, so a stopped feed keeps its place. A
    // call without samples is allowed and still works off what is queued.
    s.pending_feeds.add(vrs_received(s));
    if (int st = vrs_abort(s)) return st;
    bool changed = false;
    if (int st = s.pending_feeds.pay([&](int64_t end) { return feed_pass(s, m, end, &changed); })) return st;
    vrs_fill_update(update, changed, s.stream_revision, s.stream_audio_us / 1000, s.stream_committed_audio_us / 1000);
    return TRANSCRIBE_OK;
}

int stream_finalize(transcribe_session *session, transcribe_stream_update *update) {
    if (!vrs_ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<Session &>(*session);
    const auto &m = static_cast<const Model &>(*session->model);
    if (s.delay_tokens < 0) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = vrs_abort(s)) return st;
    // Owed feeds are processed first, each up to its own end, before the final pass adds the right
    // padding.
    if (int st = s.pending_feeds.pay([&](int64_t end) { return feed_pass(s, m, end, nullptr); })) return st;
    if (int st = stream_process(s, m, vrs_received(s), true, nullptr)) return st;
    const int64_t ms = vrs_received(s) * 1000 / vrs_rate(m);
    vrs_fill_update(update, true, s.stream_revision, ms, ms);
    return TRANSCRIBE_OK;
}

// The delay of -1 is what makes stream_feed and stream_finalize refuse to work until the next
// stream_begin. The decoder cache stays allocated for reuse, and the published text is left in
// place.
int stream_reset(transcribe_session *session) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<Session &>(*session);
    vrs_clear_stream(s);
    s.delay_tokens = -1;
    s.enc_ring.free();
    std::vector<float>().swap(s.conv0_cache);
    std::vector<float>().swap(s.conv1_cache);
    return TRANSCRIBE_OK;
}

// Replaces the session's result with one segment from 0 to `end_ms`. The copy into `full_text` has
// to come before the text is moved into the segment.
void publish_stream_text(Session &s, const Model &, std::string text, int64_t end_ms) {
    s.full_text = text;
    s.returned_timestamp_kind = 0;
    s.has_result = true;
    transcribe_session::SegmentEntry seg;
    seg.text = std::move(text);
    seg.t0_ms = 0;
    seg.t1_ms = end_ms;
    s.segments.assign(1, std::move(seg));
}

// The order is fixed: reset the scheduler, allocate, set the inputs, compute. `compute_us` covers
// the computation alone and is also written when that fails, but not when an earlier step does, so
// callers should initialise it.
int stream_run_graph(Session &s, const Model &m, ggml_cgraph *graph, const std::function<void()> &set_inputs,
                     int64_t *compute_us) {
    if (ensure_scheduler(s, m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, kVrsTag, 10, 0)) {
        return vrs_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral_realtime: stream graph allocation failed — out of memory.");
    }
    set_inputs();
    configure_sched_n_threads(s.sched, s.n_threads);
    const auto t0 = VrsClock::now();
    const ggml_status status = transcribe::compute_graph(s.sched, graph);
    if (compute_us != nullptr) *compute_us = vrs_us_since(t0);
    if (status != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: stream graph compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

// Moves rows w - keep to w - 1 of each layer to the layer's start, for keys and values alike.
// Layers lie one after another, each `capacity` rows long. Going through host memory makes
// overlapping ranges harmless: with keep = 750 and w = 1000, rows 250 to 999 move to 0 to 749. The
// caller must adjust the write slot and base itself.
void compact_enc_ring(Session &s, const Model &m, int32_t keep, int32_t w) {
    if (keep < 1 || w < keep) return;
    const HParams &hp = m.hp;
    const size_t row = static_cast<size_t>(hp.enc_n_heads) * hp.enc_head_dim * sizeof(float);
    const size_t region = row * static_cast<size_t>(s.enc_ring.capacity);
    std::vector<uint8_t> host(row * static_cast<size_t>(keep));
    for (ggml_tensor *t : {s.enc_ring.k, s.enc_ring.v}) {
        for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
            const size_t base = static_cast<size_t>(l) * region;
            ggml_backend_tensor_get(t, host.data(), base + static_cast<size_t>(w - keep) * row, host.size());
            ggml_backend_tensor_set(t, host.data(), base, host.size());
        }
    }
}

// Rounds `stop` up to whole blocks and caps the result at the ring. If a block were 256 slots, a
// stop of 300 would give 512. A stop below 1 counts as 1, so the extent is not zero for a
// non-empty ring, and the 64-bit sum cannot overflow near the top of int32_t.
int32_t step_kv_extent(int32_t ring_slots, int32_t stop) {
    const int64_t blocks = (std::max<int64_t>(stop, 1) + k_step_kv_block - 1) / k_step_kv_block;
    return static_cast<int32_t>(std::min<int64_t>(ring_slots, blocks * k_step_kv_block));
}

// One pass over the audio up to `total` received samples. The stream is treated as L * S zeros
// followed by the samples, and start, end and the mel frame numbers all refer to that padded line.
// Returning early with TRANSCRIBE_OK means there is too little audio for now; the samples stay for
// a later pass.
int stream_process(Session &s, const Model &m, int64_t total, bool final, bool *changed) {
    if (changed != nullptr) *changed = false;
    const HParams &hp = m.hp;
    const bool dump = debug::enabled();
    const int64_t L = m.specials.left_pad_tokens, S = samples_per_token(hp);
    // The prompt is the begin id plus one pad id per left-pad token and per delay token. With 32
    // left-pad tokens and a delay of 6, P is 39.
    const int32_t P = static_cast<int32_t>(L + s.delay_tokens + 1);
    const std::string previous = s.full_text;
    if (m.mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (!final && s.pcm.empty()) return TRANSCRIBE_OK;

    // The spectrogram restarts four frames before the first unconsumed one, so that the new frames
    // do not sit at the very start of the buffer; the repeated columns are skipped later through
    // `mel_consumed - F0`.
    const int64_t F0 = std::max(s.mel_consumed - 4, 0);
    const int64_t start = F0 * hp.hop_length;
    // The final pass rounds the audio up to whole tokens and adds right padding for the delay and
    // a little more: with S = 1280, 3,000 samples count as 3 tokens. Other passes end at the last
    // sample counted in `total`.
    const int64_t end = final ? ((total + S - 1) / S + L + s.delay_tokens + k_right_pad_extra) * S : L * S + total;
    if (end <= start) return TRANSCRIBE_OK;
    std::vector<float> buf(static_cast<size_t>(end - start), 0.0f);
    for (int64_t i = 0; i < static_cast<int64_t>(s.pcm.size()); ++i) {
        const int64_t at = L * S + s.pcm_dropped + i - start;
        // Positions not filled here stay zero and form the padding. Samples past `total` are
        // skipped: a queued feed may be processed after later samples have already joined `pcm`.
        if (at >= 0 && at < end - start) buf[static_cast<size_t>(at)] = s.pcm[static_cast<size_t>(i)];
    }
    // `k` is the number of held samples that lie before `start`. No later pass needs them, as
    // `mel_consumed` never goes down and so neither does `start`. With L * S = 40,960, nothing
    // dropped yet and a start of 41,600, the first 640 samples go.
    const int64_t k = start - (L * S + s.pcm_dropped);
    if (k > 0) {
        const int64_t drop = std::min<int64_t>(k, static_cast<int64_t>(s.pcm.size()));
        s.pcm.erase(s.pcm.begin(), s.pcm.begin() + drop);
        s.pcm_dropped += drop;
    }

    auto t0 = VrsClock::now();
    std::vector<float> mel;
    int32_t bins = 0, frames = 0;
    const int mst = m.mel->compute(buf.data(), buf.size(), mel, bins, frames, s.n_threads);
    s.stream_mel_us += vrs_us_since(t0);
    if (mst != TRANSCRIBE_OK) return mst;
    if (bins != hp.num_mel_bins) return TRANSCRIBE_ERR_GGUF;

    int64_t A = F0 + frames;
    if (!final) {
        // More audio may follow, so only frames whose whole window has arrived count. With a hop
        // of 160, a window of 400 and an end of 2,000, the last one is frame 10, covering 1,600 to
        // 2,000, which gives 11 frames. The negative case is separate because integer division
        // rounds towards zero and would make a short span look like frame 0.
        const int64_t span = end - hp.win_length;
        const int64_t q = span < 0 ? -1 : span / hp.hop_length;
        A = std::min(A, q + 1);
    }
    if (A <= 4) return TRANSCRIBE_OK;
    // The number of audio tokens the whole padded clip yields, which bounds the last decoding
    // steps: with A = 100 and a downsample factor of 4, 50 stem frames make 12 tokens.
    if (final) s.final_limit = static_cast<int32_t>(((A - 2) / 2 + 1) / hp.downsample_factor);
    const int64_t unit = int64_t{2} * hp.downsample_factor;
    // Only whole groups of frames are taken, so that each chunk ends on an embedding boundary.
    // With a factor of 4, A = 100 and 64 frames consumed, 32 of the 36 new frames go in and 4 wait
    // for the next pass.
    const int64_t N = (A - s.mel_consumed) / unit * unit;
    if (N >= 1) {
        t0 = VrsClock::now();
        if (int st = vrs_embed_chunk(s, m, mel, frames, static_cast<int32_t>(s.mel_consumed - F0), static_cast<int32_t>(N))) {
            return st;
        }
        s.stream_conv_us += vrs_us_since(t0);
    }
    // Tests the stem rather than N, because frames left by a stopped pass must be encoded even
    // when this pass adds none.
    if (!s.stem.empty()) {
        t0 = VrsClock::now();
        const int st = vrs_encode(s, m);
        s.stream_enc_us += vrs_us_since(t0);
        if (st != TRANSCRIBE_OK) return st;
    }

    t0 = VrsClock::now();
    std::vector<float> prompt_logits, gen8_logits;
    bool stepped = false;
    int64_t limit = s.emb_count;
    // Until P embeddings exist there is nothing to decode, and the published text stays empty.
    if (!s.prefilled && s.emb_count >= P) {
        if (int st = vrs_prompt(s, m, P, prompt_logits, dump)) return st;
    }
    if (s.prefilled && !s.done && s.dec_pos < s.emb_count) {
        if (final && s.final_limit >= 0) limit = std::min<int64_t>(s.final_limit, s.emb_count);
        const int32_t stop = static_cast<int32_t>(std::min<int64_t>(hp.dec_max_position, limit));
        if (int st = vrs_steps(s, m, P, stop, gen8_logits, dump)) return st;
        stepped = true;
    }
    // Warns only when the position cap, not the end of the audio or the end id, stopped decoding
    // while embeddings remained; the flag keeps later passes from repeating it.
    if (stepped && hp.dec_max_position < limit && !s.done && s.dec_pos >= hp.dec_max_position && !s.truncated) {
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may be "
                "incomplete.",
                hp.dec_max_position);
    }
    s.stream_dec_us += vrs_us_since(t0);

    // Once decoding has ended (end id or position cap) no embedding is read again: keeping them would
    // grow memory for the rest of the stream.
    const bool decoding_over = s.done || s.dec_pos >= hp.dec_max_position;
    const int32_t consumed = decoding_over ? s.emb_count : s.dec_pos;
    // `emb_first` has to advance by exactly the rows erased, or vrs_embed_row would return another
    // position's embedding. With dumping on, the rows are kept so that the final dump has them
    // from the first token.
    if (!dump && s.emb_first < consumed) {
        const size_t rows = static_cast<size_t>(consumed - s.emb_first) * hp.dec_hidden;
        s.audio_embeds.erase(s.audio_embeds.begin(), s.audio_embeds.begin() + static_cast<std::ptrdiff_t>(rows));
        s.emb_first = consumed;
    }
    if (final) {
        if (env::flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) vrs_timing_lines(s, m);
        if (dump) {
            if (!s.audio_embeds.empty()) {
                const int64_t rows = static_cast<int64_t>(s.audio_embeds.size()) / std::max(hp.dec_hidden, 1);
                debug::dump_host_rows("proj.out", s.audio_embeds.data(), rows, hp.dec_hidden, "proj"); // a row per token
            }
            const int64_t vshape[1] = {hp.vocab_size};
            // Both logit vectors are local to this call, so they are filled only if the prompt, or
            // the step at P + 7, ran within this final pass.
            if (!prompt_logits.empty()) {
                debug::dump_host_f32("stream.logits_raw", prompt_logits.data(), hp.vocab_size, vshape, 1, "stream");
            }
            if (!gen8_logits.empty()) {
                debug::dump_host_f32("stream.logits_raw.gen8", gen8_logits.data(), hp.vocab_size, vshape, 1, "stream");
            }
        }
    }
    // The text is rebuilt from all tokens so far rather than extended, and its end time comes from
    // the audio received, without the padding.
    publish_stream_text(s, m, detok_generated(m, s.generated), total * 1000 / vrs_rate(m));
    if (changed != nullptr) *changed = final || s.full_text != previous;
    return TRANSCRIBE_OK;
}

} // namespace transcribe::voxtral_realtime

// Prepares an extension that asks for the defaults. The -1 values matter, since a delay left at
// zero would be rejected by resolve_stream_ext and an interval of zero would mean a pass on each
// feed. A null pointer is returned unchanged.
extern "C" transcribe_voxtral_realtime_stream_ext *
transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext *p) {
    if (p == nullptr) return p;
    std::memset(p, 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND;
    p->num_delay_tokens = -1;
    p->process_interval_ms = -1;
    return p;
}
