/*
 * Turns audio that arrives in pieces into a transcript that is revised while the stream runs. Each
 * feed appends samples and notes the absolute position where its audio ends; commit_up_to then
 * encodes the frames whose right context has arrived, adapts them, projects them to per-layer
 * cross-attention rows kept in host memory, and decodes again once enough new frames are in. The
 * session holds all the state between calls, with sample positions counted from the start of the
 * stream and pcm_start marking where the buffer begins. stream_begin must run before the first
 * feed because it sets the frame sizes and empties the state, and stream_finalize commits the
 * remaining frames without waiting for right context. State moves forward only after a step has
 * succeeded, so a call stopped by the abort callback can be taken up again by the next one.
 */
#include "arch/moonshine_streaming/stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/pipeline.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/struct_layout.h"
#include "core/try.h"

namespace transcribe::moonshine_streaming {

namespace {

using StreamClock = std::chrono::steady_clock;
constexpr size_t kStreamMiB = size_t{1} << 20;
constexpr int32_t kDefaultIntervalMs = 240;
constexpr int64_t kRate = 16000;
enum StreamSite { kSiteEncoderStep = 498, kSiteProjection = 815, kSiteCommit = 939 };

// A steady clock cannot jump when the system time is changed, so the timing sums only grow.
int64_t stream_micros_since(StreamClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(StreamClock::now() - start).count();
}

// The cast is unchecked: the caller must already know that the session is not null and belongs to
// this architecture.
MoonshineStreamingSession &session_of(transcribe_session *s) { return static_cast<MoonshineStreamingSession &>(*s); }

const MoonshineStreamingModel &model_of(const transcribe_session *s) {
    return static_cast<const MoonshineStreamingModel &>(*s->model);
}

// The order of the tests matters, since model_of dereferences both the session and its model. The
// entry points run this before they touch either.
bool has_backends(const transcribe_session *s) {
    return s != nullptr && s->model != nullptr && !model_of(s).plan.backends.empty();
}

// The extension's checks; `interval` gets the decode interval it asks for (-1 without a record).
int check_stream_ext(const transcribe_stream_params *sp, int32_t &interval) {
    // Set before the first return, so the caller has a defined value on every path.
    interval = -1;
    if (sp == nullptr) return TRANSCRIBE_OK;
    TRY(transcribe_ext_check(sp->ext, TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_KIND,
                             layout::kMinMoonshineStreamingStreamExt));
    if (sp->ext == nullptr) return TRANSCRIBE_OK;
    transcribe_moonshine_streaming_stream_ext ext;
    std::memcpy(&ext, sp->ext, sizeof ext);
    // -1 passes as the request for the default interval, which stream_begin fills in, and 0 passes
    // too and later becomes an interval of one frame.
    if (ext.decode_interval_ms <= -2) return TRANSCRIBE_ERR_INVALID_ARG;
    interval = ext.decode_interval_ms;
    return TRANSCRIBE_OK;
}

int64_t us_to_ms(int64_t us) { return us / 1000; }

// The pending time is subtracted in microseconds before rounding down, so it can differ by one
// from the difference of the other two fields: 1500900 received and 1000950 processed give 1500,
// 1000 and 499 ms.
void fill_update(transcribe_stream_update *u, bool changed, int32_t revision, int64_t received_us,
                 int64_t processed_us) {
    if (u == nullptr) return;
    u->changed = changed ? 1 : 0;
    u->revision = revision;
    u->audio_ms = us_to_ms(received_us);
    u->committed_ms = us_to_ms(processed_us);
    u->pending_ms = us_to_ms(received_us - processed_us);
}

// Moves pcm_start to the end of the dropped samples, so absolute positions stay right for whatever
// is appended next. The swap also gives the memory back, which clear() would not do.
void drop_buffer(MoonshineStreamingSession &s) {
    s.pcm_start += static_cast<int64_t>(s.pcm_buffer.size());
    std::vector<float>().swap(s.pcm_buffer);
}

// Ends the intake of audio for this stream: with input_capped set, stream_feed stops buffering and
// commit_up_to stops committing. The samples already held can go because no further frame will be
// encoded from them.
void cap_stream(MoonshineStreamingSession &s, const MoonshineStreamingModel &m) {
    s.input_capped = true;
    s.truncated = true;
    log_msg(TRANSCRIBE_LOG_WARN,
            "moonshine_streaming stream: input reached the model's %d-frame limit (%.1f s of audio); later audio is "
            "ignored and the transcript ends there. See transcribe_capabilities.max_audio_ms.",
            m.hp.max_position, static_cast<double>(moonshine_streaming_max_audio_ms(m.hp)) / 1000.0);
    drop_buffer(s);
}

// The input_capped test makes this act once per stream, so the warning is not logged again by
// later calls.
void mark_stream_input_capped_if_full(MoonshineStreamingSession &s, const MoonshineStreamingModel &m) {
    if (!s.input_capped && s.committed_frames >= m.hp.max_position) cap_stream(s, m);
}

// Drops the samples no later slice can reach: slices start at most the left and convolution context
// before the next frame to commit.
void trim_pcm_buffer(MoonshineStreamingSession &s) {
    // With 100 frames committed, 20 of left context, 4 of convolution context and 320 samples per
    // frame, the first frame still needed is 76 and the buffer may start at sample 24320. Early in
    // the stream the difference is negative and the clamp keeps everything.
    const int64_t first = std::max<int64_t>(
        int64_t{s.committed_frames} - s.left_context_frames - s.conv_context_frames, 0);
    const int64_t k = first * s.samples_per_frame;
    const int64_t drop = k - s.pcm_start;
    // An empty buffer, as cap_stream leaves it, also returns here, with pcm_start untouched.
    if (drop <= 0 || drop >= static_cast<int64_t>(s.pcm_buffer.size())) return;
    s.pcm_buffer.erase(s.pcm_buffer.begin(), s.pcm_buffer.begin() + drop);
    s.pcm_start = k;
}

// Empties what a stream keeps, the per-layer lists kept one per layer.
void clear_stream_state(MoonshineStreamingSession &s, size_t layers) {
    std::vector<float>().swap(s.pcm_buffer);
    s.pcm_start = 0;
    // One empty list per layer, not an empty outer list: project_cross_kv_window and
    // decode_over_committed both refuse a count that differs from the model's decoder layers.
    s.cross_k_rows.assign(layers, {});
    s.cross_v_rows.assign(layers, {});
    s.input_capped = false;
    s.committed_frames = s.decoded_frames = 0;
    s.hypothesis_history.clear();
    s.encoder_state = StreamEncoderState{};
    // Makes the next decode upload its rows from frame 0 instead of relying on rows of the stream
    // before.
    s.cross_in_cache = 0;
    s.pending_feeds.clear();
}

int64_t processed_us_of(const MoonshineStreamingSession &s) {
    // Widened to 64 bits and multiplied before dividing, so no fraction is lost early: 50 frames
    // of 320 samples give 1000000 microseconds.
    return int64_t{s.samples_per_frame} * 1000000 * s.committed_frames / kRate;
}

// A fresh compute context for the graph of `what` (named in the failure message).
int fresh_ctx_for(MoonshineStreamingSession &s, const char *what) {
    if (fresh_compute_ctx(s, 8 * kStreamMiB)) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming %s: compute context allocation failed — out of memory.", what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Allocates a built graph on the session's scheduler: 4 without a graph, 7 when it does not fit.
int schedule(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, ggml_cgraph *graph, int site,
             const char *what) {
    if (graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    TRY(ensure_scheduler(s, m));
    if (allocate_graph(s, graph, site)) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming %s: graph allocation failed — out of memory.", what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

} // namespace

bool accepts_ext_kind(const transcribe_model *, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_STREAM && kind == TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_KIND;
}

int32_t partial_interval_frames(int64_t interval_ms, int32_t frame_len) {
    // An interval of 0 means a decode after every newly committed frame. The frame_len test also
    // keeps the division below from dividing by zero.
    if (frame_len < 1 || interval_ms <= 0) return 1;
    const int64_t per_frame = int64_t{4} * frame_len * 1000; // ms x samples per second of one encoder frame
    // Rounds up, so decodes are never closer together than asked. With a frame_len of 80 one
    // encoder frame is 20 ms: 240 ms gives 12 frames, and 250 ms gives 13 rather than 12.
    const int64_t frames = (interval_ms * kRate + per_frame - 1) / per_frame;
    return static_cast<int32_t>(std::clamp<int64_t>(frames, 1, std::numeric_limits<int32_t>::max()));
}

// Runs the same checks as stream_begin but changes nothing in the session; the interval it reads
// is thrown away.
int stream_validate(const transcribe_session *session, const transcribe_run_params *,
                    const transcribe_stream_params *sp) {
    if (!has_backends(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    int32_t interval = -1;
    return check_stream_ext(sp, interval);
}

int stream_begin(transcribe_session *session, const transcribe_run_params *, const transcribe_stream_params *sp) {
    if (!has_backends(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    int32_t interval = -1;
    TRY(check_stream_ext(sp, interval));
    if (interval == -1) interval = kDefaultIntervalMs;
    debug::init();
    auto &s = session_of(session);
    const auto &m = model_of(session);
    clear_stream_state(s, static_cast<size_t>(m.hp.dec_n_layers));
    s.left_context_frames = left_context_frames(m.hp);
    s.right_context_frames = right_context_frames(m.hp);
    s.conv_context_frames = 4;
    // One encoder frame covers four stretches of frame_len samples. A value below 1 is also how
    // stream_feed and stream_finalize recognise that no stream was begun.
    s.samples_per_frame = 4 * m.hp.frame_len;
    s.partial_interval_frames = partial_interval_frames(interval, m.hp.frame_len);
    // The partial decodes' cache, made now with room for the stream's every frame, so that no feed
    // pays for making and clearing it. When that much does not fit, the decodes make what they need.
    if (s.kv.self_k == nullptr || s.kv.t_cross < m.hp.max_position || s.kv.n_batch != 1) {
        if (ensure_kv_cache_for_T(s, m, m.hp.max_position, true) != TRANSCRIBE_OK) {
            // Failing here does not fail the stream. The cache is released, and
            // decode_over_committed later asks for one sized to the frames committed so far.
            s.kv.free();
            log_msg(TRANSCRIBE_LOG_WARN,
                    "moonshine_streaming stream: no room for a cache of %d frames up front; partial decodes size it "
                    "as they go",
                    m.hp.max_position);
        }
    }
    // A reused cache still holds another transcript's contents, so its positions go back to zero
    // and its cross rows count as absent until decode_over_committed has uploaded this stream's.
    s.kv.n_past = s.kv.n_kv = 0;
    s.kv.cross_ready = false;
    s.mel_us = s.encode_us = s.decode_us = 0;
    return TRANSCRIBE_OK;
}

// Projects n adapted frames and appends dec_d_model floats per frame to the key and value list of
// every layer. The lists grow only after the graph has been computed, so a failed or aborted call
// leaves them as they were.
int project_cross_kv_window(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                            const std::vector<float> &adapted, int32_t n, std::vector<std::vector<float>> &k_rows,
                            std::vector<std::vector<float>> &v_rows) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (n <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    const size_t layers = static_cast<size_t>(m.hp.dec_n_layers);
    if (k_rows.size() != layers || v_rows.size() != layers) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                k_rows.size(), v_rows.size(), m.hp.dec_n_layers);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const size_t values = static_cast<size_t>(n) * static_cast<size_t>(m.hp.dec_d_model);
    // More rows than n are accepted, but only the first n are read.
    if (adapted.size() < values) return TRANSCRIBE_ERR_INVALID_ARG;
    TRY(fresh_ctx_for(s, "cross_kv_proj"));
    CrossKVProjectionBuild g = build_cross_kv_projection_graph(s.compute_ctx, m.w, m.hp, n);
    TRY(schedule(s, m, g.graph, kSiteProjection, "cross_kv_proj"));
    // Starts after the graph is built and allocated, so decode_us counts the transfers and the
    // computation but not the setup.
    const auto start = StreamClock::now();
    ggml_backend_tensor_set(g.input, adapted.data(), 0, values * sizeof(float));
    if (!compute_graph(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    for (size_t l = 0; l < layers; ++l) {
        for (auto [out, rows] : {std::pair{g.k_out[l], &k_rows[l]}, std::pair{g.v_out[l], &v_rows[l]}}) {
            // The old length must be taken before the resize, because the new rows go right behind
            // the existing ones.
            const size_t at = rows->size();
            rows->resize(at + values);
            ggml_backend_tensor_get(out, rows->data() + at, 0, values * sizeof(float));
        }
    }
    s.decode_us += stream_micros_since(start);
    return TRANSCRIBE_OK;
}

namespace {

// The windows are stored flat as pairs, left at side 0 and right at side 1, and a window includes
// the frame itself: 16 reaches 15 frames away, while 1 and 0 both reach none.
int32_t layer_context(const MoonshineStreamingHParams &hp, size_t layer, size_t side) {
    return std::max(hp.sliding_windows[2 * layer + side] - 1, 0);
}

// A null tensor stands for nothing to add and leaves the list alone. The elements are read as
// floats.
void append_rows(std::vector<float> &to, ggml_tensor *t) {
    if (t == nullptr) return;
    const size_t at = to.size(), n = static_cast<size_t>(ggml_nelements(t));
    to.resize(at + n);
    ggml_backend_tensor_get(t, to.data() + at, 0, n * sizeof(float));
}

} // namespace

// Advances the encoder to frame b, running each layer only for outputs not yet final. It works on
// a copy of the stream's encoder state and hands that back in next; the caller installs it once
// the later steps have succeeded too, so a failure can be retried from the same point.
int encode_stream_step(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t b, bool at_end,
                       StreamEncoderState &next, std::vector<float> &rows) {
    const MoonshineStreamingHParams &hp = m.hp;
    const size_t layers = hp.sliding_windows.size() / 2;
    const size_t E = static_cast<size_t>(hp.enc_d_model);
    next = s.encoder_state;
    // A cleared state has no layers yet, so the first step of a stream sets up its per-layer lists
    // here.
    if (next.ready.size() != layers) {
        next = StreamEncoderState{};
        next.ready.assign(layers, 0);
        next.held_first.assign(layers, 0);
        next.held.assign(layers, {});
    }
    // Frames already embedded cannot be taken back, so the end of the input may stay where it is
    // but not move backwards.
    if (b < next.embedded) return TRANSCRIBE_ERR_INVALID_ARG;
    // How far each layer's outputs are final: every layer needs its right context from the one below,
    // except at the end of the audio, where a whole-input pass ends every layer there too.
    std::vector<int32_t> target(layers);
    int64_t reach = b;
    for (size_t l = 0; l < layers; ++l) {
        if (!at_end) reach -= layer_context(hp, l, 1);
        // With b = 100 and right contexts of 3, 0 and 2 the layers become final up to 97, 97 and
        // 95; at the end of the audio all three reach 100. The maximum keeps a layer from falling
        // behind what it has already produced.
        target[l] = static_cast<int32_t>(std::max<int64_t>(reach, next.ready[l]));
    }
    StreamEncoderShape shape;
    const int32_t fresh = b - next.embedded;
    // Frames just before the new ones are run through the front end again to give its convolutions
    // their past. At the start of the stream there are none, so the warmup is 0.
    const int32_t warmup = std::min(s.conv_context_frames, next.embedded);
    // With 320 samples per frame, 50 frames embedded, b = 60 and a warmup of 4, the slice runs
    // from sample 14720 to 19200: 14 frames, of which 10 are new.
    const int64_t s0 = int64_t{s.samples_per_frame} * (next.embedded - warmup), s1 = int64_t{s.samples_per_frame} * b;
    // No new frames is a valid case: at the end of the audio the last frames may already be
    // embedded and only wait for the layers to finish them from their held inputs. No samples are
    // needed then.
    if (fresh > 0) {
        if (s0 < s.pcm_start || s1 > s.pcm_start + static_cast<int64_t>(s.pcm_buffer.size())) {
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        shape.n_samples = s1 - s0;
        shape.warmup = warmup;
        const int32_t got = encoder_t_enc(hp, shape.n_samples);
        if (got != fresh + warmup) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", got,
                    fresh + warmup);
            return TRANSCRIBE_ERR_GGUF;
        }
    }
    for (size_t l = 0; l < layers; ++l) {
        shape.held.push_back(static_cast<int32_t>(next.held[l].size() / E));
        // The layer's queries are placed relative to its held inputs: held from frame 30, final up
        // to 45 and aiming for 55 means a first query at index 15 and 10 queries.
        shape.first_query.push_back(next.ready[l] - next.held_first[l]);
        shape.queries.push_back(target[l] - next.ready[l]);
    }
    // The last layer has to yield at least one frame, otherwise the step would have nothing to
    // return.
    if (shape.queries.back() <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (!fresh_compute_ctx(s, 16 * kStreamMiB)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming encode_window: compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    StreamEncoderBuild g = build_stream_encoder_graph(s.compute_ctx, m.w, hp, shape, s.encoder_flash);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    TRY(ensure_scheduler(s, m));
    if (!allocate_graph(s, g.graph, kSiteEncoderStep)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming encode_window: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const auto start = StreamClock::now();
    if (g.pcm != nullptr) {
        // s0 counts from the start of the stream while the buffer begins at pcm_start, hence the
        // subtraction.
        ggml_backend_tensor_set(g.pcm, s.pcm_buffer.data() + (s0 - s.pcm_start), 0,
                                static_cast<size_t>(shape.n_samples) * sizeof(float));
    }
    std::vector<float> mask;
    int64_t below_end = b; // inputs of layer l run up to the outputs the layer below has after this step
    for (size_t l = 0; l < layers; ++l) {
        if (g.held[l] != nullptr) ggml_backend_tensor_set(g.held[l], next.held[l].data(), 0, ggml_nbytes(g.held[l]));
        if (g.masks[l] != nullptr) {
            const int32_t keys = static_cast<int32_t>(g.masks[l]->ne[0]);
            mask.resize(static_cast<size_t>(keys) * static_cast<size_t>(shape.queries[l]));
            // The mask is built from absolute frame numbers for the first key and the first query,
            // because trimming moves the start of the held inputs separately for each layer.
            build_window_mask_block(keys, shape.queries[l], next.held_first[l], next.ready[l],
                                    hp.sliding_windows[2 * l], hp.sliding_windows[2 * l + 1], mask.data());
            // The keys must end exactly where this layer's inputs end: at b for the first layer,
            // and at the target of the layer below for the others. A mismatch means that graph and
            // state disagree about the frames, so the step stops before computing.
            if (next.held_first[l] + keys != below_end) return TRANSCRIBE_ERR_GGUF;
            ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
        }
        below_end = target[l];
    }
    if (!compute_graph(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encode_window: encoder compute failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    // What one layer puts out is the next one's input, so it is held there for later steps; the
    // last layer's output leaves through rows instead. This has to come before the trimming below,
    // which expects the lists to reach up to the new targets.
    append_rows(next.held[0], g.embedded);
    for (size_t l = 0; l + 1 < layers; ++l) append_rows(next.held[l + 1], g.layer_out[l]);
    rows.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, rows.data(), 0, rows.size() * sizeof(float));
    s.encode_us += stream_micros_since(start);
    next.embedded = b;
    for (size_t l = 0; l < layers; ++l) {
        next.ready[l] = target[l];
        // Later queries start at the new end of this layer and look back at most its left context.
        const int64_t keep_from = std::max<int64_t>(int64_t{target[l]} - layer_context(hp, l, 0), 0);
        const int64_t drop = keep_from - next.held_first[l];
        // A layer now final up to 55 with a left context of 15 keeps its inputs from frame 40 on;
        // if they began at 30, ten frames of E floats each are erased from the front.
        if (drop > 0) {
            next.held[l].erase(next.held[l].begin(), next.held[l].begin() + static_cast<std::ptrdiff_t>(drop * E));
            next.held_first[l] = static_cast<int32_t>(keep_from);
        }
    }
    return TRANSCRIBE_OK;
}

// Commits frames c up to but not including d, given audio from a to b. For 100 frames committed,
// 20 of left and 8 of right context and a new target of 110, the call is a = 80, b = 118, c = 100,
// d = 110.
int flush_stable_frames(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t a, int32_t b,
                        int32_t c, int32_t d, bool at_end) {
    if (!(c < d && 0 <= a && a <= c && d <= b)) return TRANSCRIBE_ERR_INVALID_ARG;
    // This slice serves only the checks below. encode_stream_step works out its own, usually
    // shorter one from the frames it has already embedded.
    const int32_t g = std::min(s.conv_context_frames, a);
    const int64_t s0 = int64_t{s.samples_per_frame} * (a - g), s1 = int64_t{s.samples_per_frame} * b;
    if (s0 < s.pcm_start) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                static_cast<long long>(s0), static_cast<long long>(s.pcm_start));
        return TRANSCRIBE_ERR_GGUF;
    }
    const int64_t end = s.pcm_start + static_cast<int64_t>(s.pcm_buffer.size());
    if (s1 > end || s1 <= s0 || m.hp.frame_len < 1 || (s1 - s0) % m.hp.frame_len != 0) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // The encoder continues where the stream's last step left it: the new frames must follow the
    // committed ones, and before the end of the audio exactly the frames whose right context is in.
    const StreamEncoderState &state = s.encoder_state;
    const int32_t done = state.ready.empty() ? 0 : state.ready.back();
    if (c != s.committed_frames || c != done || (!at_end && int64_t{d} + s.right_context_frames != b)) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    StreamEncoderState next;
    std::vector<float> rows;
    TRY(encode_stream_step(s, m, b, at_end, next, rows));
    const size_t E = static_cast<size_t>(m.hp.enc_d_model);
    if (rows.size() < static_cast<size_t>(d - c) * E) return TRANSCRIBE_ERR_GGUF;
    // At the end of the audio the encoder finishes every frame up to b, which can lie past the
    // frame limit: with a limit of 1000 and 1003 frames of audio the last three rows are cut off
    // here.
    rows.resize(static_cast<size_t>(d - c) * E);
    std::vector<float> adapted;
    TRY(apply_adapter_window(s, m, rows, d - c, c, false, adapted));
    if (adapted.size() != static_cast<size_t>(d - c) * static_cast<size_t>(m.hp.dec_d_model)) {
        return TRANSCRIBE_ERR_GGUF;
    }
    // The last step that can fail. The encoder state and the frame count move only after the rows
    // are stored, so the three stay in agreement and an aborted flush can be repeated for the same
    // frames.
    TRY(project_cross_kv_window(s, m, adapted, d - c, s.cross_k_rows, s.cross_v_rows));
    s.encoder_state = std::move(next);
    s.committed_frames = d;
    return TRANSCRIBE_OK;
}

namespace {

// A decode over every committed frame, its result stored in the session.
int decode_over_committed(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, bool dump, bool quiet,
                          const std::vector<int32_t> &draft) {
    const int32_t T = s.committed_frames;
    TRY(ensure_kv_cache_for_T(s, m, T, true));
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    const size_t layers = static_cast<size_t>(m.hp.dec_n_layers);
    if (s.cross_k_rows.size() != layers || s.cross_v_rows.size() != layers) return TRANSCRIBE_ERR_INVALID_ARG;
    const size_t values = static_cast<size_t>(T) * static_cast<size_t>(m.hp.dec_d_model);
    for (size_t l = 0; l < layers; ++l) {
        // Every layer must hold exactly one row per committed frame, since the upload below finds
        // rows by frame number alone.
        if (s.cross_k_rows[l].size() != values || s.cross_v_rows[l].size() != values) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                    static_cast<int>(l), s.cross_k_rows[l].size(), s.cross_v_rows[l].size(), values);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
    }
    // The rows of frames an earlier partial decode put in the store are still in place: only those
    // committed since go up.
    const int32_t first = s.cross_in_cache;
    if (first < T) {
        TRY(fresh_ctx_for(s, "cross_kv_commit"));
        CrossKVCommitBuild g = build_cross_kv_commit_graph(s.compute_ctx, m.hp, s.kv, first, T);
        TRY(schedule(s, m, g.graph, kSiteCommit, "cross_kv_commit"));
        const auto start = StreamClock::now();
        // With 100 frames in the cache and 112 committed, the copy starts 100 rows into each list
        // and sends 12.
        const size_t at = static_cast<size_t>(first) * static_cast<size_t>(m.hp.dec_d_model);
        for (size_t l = 0; l < layers; ++l) {
            ggml_backend_tensor_set(g.k_in[l], s.cross_k_rows[l].data() + at, 0, ggml_nbytes(g.k_in[l]));
            ggml_backend_tensor_set(g.v_in[l], s.cross_v_rows[l].data() + at, 0, ggml_nbytes(g.v_in[l]));
        }
        if (!compute_graph(s, g.graph)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: compute failed");
            return TRANSCRIBE_ERR_BACKEND;
        }
        // Set only after the upload has been computed, so a failed one is sent again by the next
        // decode.
        s.cross_in_cache = T;
        s.decode_us += stream_micros_since(start);
    }
    s.kv.cross_ready = true;
    return decode_from_kv_cache(s, m, T, dump, quiet, &draft);
}

} // namespace

int decode_partial(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, bool dump, bool quiet) {
    if (s.committed_frames <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    // The last hypothesis mostly survives a few more frames: it is the decoding's draft. It stays the
    // stream's text until the new one is complete, so a decode the abort callback stops leaves the
    // stream as it was, and the next decode has the same draft.
    TRY(decode_over_committed(s, m, dump, quiet, token_ids_from_rows(s.tokens)));
    // Whatever the decode left in this flag, a transcript of capped input counts as truncated.
    if (s.input_capped) s.truncated = true;
    // Reached only by a completed decode. After an abort the gap to committed_frames remains, and
    // that gap is what makes commit_up_to or stream_finalize decode again.
    s.decoded_frames = s.committed_frames;
    return TRANSCRIBE_OK;
}


std::vector<int32_t> token_ids_from_rows(const std::vector<transcribe_session::TokenEntry> &tokens) {
    std::vector<int32_t> ids;
    ids.reserve(tokens.size());
    for (const auto &t : tokens) ids.push_back(t.id);
    return ids;
}

// Returns how many leading tokens the last few hypotheses have in common. It also records the
// given one, so it must be called once per decode.
int32_t stable_token_prefix_from_history(MoonshineStreamingSession &s, const std::vector<int32_t> &ids) {
    const size_t depth = s.agreement_window <= 0 ? 3 : static_cast<size_t>(s.agreement_window);
    // With a window of 1 each hypothesis counts as stable at once and no history is needed. A
    // window of 0 or less means 3.
    if (depth == 1) return static_cast<int32_t>(ids.size());
    s.hypothesis_history.push_back(ids);
    if (s.hypothesis_history.size() > depth) {
        s.hypothesis_history.erase(s.hypothesis_history.begin(),
                                   s.hypothesis_history.end() - static_cast<std::ptrdiff_t>(depth));
    }
    // Too few hypotheses to compare yet, so nothing counts as stable.
    if (s.hypothesis_history.size() < depth) return 0;
    const std::vector<int32_t> &oldest = s.hypothesis_history.front();
    // The shared length can only shrink from one comparison to the next. For 5 8 2 9, then 5 8 2 7
    // 1, then 5 8 3 it goes 4, 3, 2, so two tokens are stable; a shorter hypothesis simply ends
    // the match early.
    size_t shared = oldest.size();
    for (const auto &h : s.hypothesis_history) {
        const auto diff = std::mismatch(oldest.begin(), oldest.begin() + static_cast<std::ptrdiff_t>(shared),
                                        h.begin(), h.end());
        shared = static_cast<size_t>(diff.first - oldest.begin());
    }
    return static_cast<int32_t>(shared);
}

namespace {

// What one feed whose audio ends at absolute sample `end` does: commit the frames whose right context
// is in, and decode again once enough frames were committed since the last decode. Nothing more once
// that is done, so a feed the abort callback stopped is finished by the next call.
int commit_up_to(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int64_t end, bool &changed) {
    // Audio ending at sample 38400 with 320 samples per frame holds 120 frames; with a right
    // context of 8, frames up to 112 can be committed. Early in a stream this is negative and
    // nothing is committed.
    const int64_t target = std::min<int64_t>(m.hp.max_position, end / s.samples_per_frame - s.right_context_frames);
    if (!s.input_capped && target > s.committed_frames) {
        const int32_t c = s.committed_frames, d = static_cast<int32_t>(target);
        TRY(flush_stable_frames(s, m, std::max(c - s.left_context_frames, 0), d + s.right_context_frames, c, d,
                                false));
        mark_stream_input_capped_if_full(s, m);
        s.stream_committed_audio_us = processed_us_of(s);
        trim_pcm_buffer(s);
    }
    // Tested apart from the commit above: if an abort came after the commit but before the decode
    // finished, the next call has nothing to commit and still runs the decode.
    if (s.committed_frames - s.decoded_frames >= s.partial_interval_frames) {
        const std::string before = s.full_text;
        TRY(decode_partial(s, m, false, true));
        const int32_t stable = stable_token_prefix_from_history(s, token_ids_from_rows(s.tokens));
        // The maximum keeps tokens already reported as committed from being withdrawn when a later
        // hypothesis disagrees.
        s.n_committed_tokens = std::max(s.n_committed_tokens, stable);
        if (s.full_text != before) {
            ++s.stream_revision;
            // Only raised here and never cleared, so that a change stays reported when one call
            // works through several pending feeds.
            changed = true;
        }
    }
    return TRANSCRIBE_OK;
}

} // namespace

int stream_feed(transcribe_session *session, const float *samples, int n, transcribe_stream_update *update) {
    if (!has_backends(session) || samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = session_of(session);
    const auto &m = model_of(session);
    if (s.samples_per_frame < 1) return TRANSCRIBE_ERR_INVALID_ARG; // no stream begun
    // Whole microseconds per call, as callers counting their own pieces expect.
    s.stream_audio_us += int64_t{n} * 1000000 / kRate;
    // Audio past the frame limit is ignored. Other samples are kept even when the callback stops this
    // feed: the next call does its work.
    const bool capped = s.input_capped;
    if (!capped) {
        s.pcm_buffer.insert(s.pcm_buffer.end(), samples, samples + n);
        // The end is stored as an absolute sample position, taken after the insert, so later
        // trimming of the buffer does not shift it.
        s.pending_feeds.add(s.pcm_start + static_cast<int64_t>(s.pcm_buffer.size()));
    }
    // The samples are already stored and counted at this point, so the caller must not send them
    // again. The update is left unwritten.
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    bool changed = false;
    TRY(s.pending_feeds.pay([&](int64_t end) { return commit_up_to(s, m, end, changed); }));
    // Uses the flag as it was on entry. The feed that reaches the limit still reports the frames
    // it committed; later feeds are ignored, and counting them as dealt with keeps pending_ms at
    // 0.
    if (capped) s.stream_committed_audio_us = s.stream_audio_us;
    fill_update(update, changed, s.stream_revision, s.stream_audio_us, s.stream_committed_audio_us);
    return TRANSCRIBE_OK;
}

int stream_finalize(transcribe_session *session, transcribe_stream_update *update) {
    if (!has_backends(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = session_of(session);
    const auto &m = model_of(session);
    if (s.samples_per_frame < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    // Unlike stream_feed, a failure from here on still fills the update, with the progress made so
    // far.
    const auto fail_with = [&](int status) {
        fill_update(update, s.has_result, s.stream_revision, s.stream_audio_us, s.stream_committed_audio_us);
        return status;
    };
    // What stopped feeds left undone comes first, as those feeds would have done it.
    bool fed_changed = false;
    if (int st = s.pending_feeds.pay([&](int64_t end) { return commit_up_to(s, m, end, fed_changed); })) {
        return fail_with(st);
    }
    // Looks at pcm_start as well because a capped stream has an empty buffer although it did
    // receive audio.
    if (!s.pcm_buffer.empty() || s.pcm_start > 0) {
        const size_t L = static_cast<size_t>(m.hp.frame_len);
        // Pads with silence to a whole frame_len: at 80, 1000 samples become 1040. With 320
        // samples per encoder frame that makes 3 frames, and the 80 samples left over are not
        // encoded.
        if (L > 0 && s.pcm_buffer.size() % L != 0) s.pcm_buffer.resize((s.pcm_buffer.size() / L + 1) * L, 0.0f);
        // Whole encoder frames only: a partial last one is dropped.
        const int64_t A = (s.pcm_start + static_cast<int64_t>(s.pcm_buffer.size())) / s.samples_per_frame;
        const int64_t target = std::min<int64_t>(m.hp.max_position, A);
        if (target > s.committed_frames) {
            const int32_t c = s.committed_frames, d = static_cast<int32_t>(target);
            // The right context ends where the audio does. With a limit of 1000, a right context
            // of 8 and 1200 frames of audio, b is 1008 and this is an ordinary step; only when b
            // equals A are the layers told that the audio has ended.
            const int32_t b = static_cast<int32_t>(std::min<int64_t>(target + s.right_context_frames, A));
            if (int st = flush_stable_frames(s, m, std::max(c - s.left_context_frames, 0), b, c, d, b == A)) {
                return fail_with(st);
            }
        }
        // Audio of exactly max_position frames was used in full, so it is not marked as cut.
        if (A > m.hp.max_position) mark_stream_input_capped_if_full(s, m);
        if (s.committed_frames > 0) {
            // When the last partial decode already covered every committed frame, its result
            // stands as the final one and no second decode is run.
            if (s.committed_frames > s.decoded_frames || !s.has_result) {
                if (int st = decode_partial(s, m, true, false)) return fail_with(st);
            } else if (s.truncated && (s.repetition || !s.input_capped)) {
                // Tells of a cut in the partial result that is being kept. A cut caused by the
                // frame limit alone is left out, since cap_stream has already logged it.
                log_msg(TRANSCRIBE_LOG_WARN,
                        "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be "
                        "incomplete.",
                        s.repetition ? "stopped when the output began repeating" : "reached the generation budget");
            }
            s.stream_committed_audio_us = s.stream_audio_us;
            // No further decode will revise the text, so all of it becomes committed, whether or
            // not the hypotheses had agreed on it.
            s.n_committed_tokens = static_cast<int32_t>(s.tokens.size());
            s.n_committed_words = static_cast<int32_t>(s.words.size());
            s.n_committed_segments = static_cast<int32_t>(s.segments.size());
            s.hypothesis_history.clear();
            ++s.stream_revision;
            fill_update(update, s.has_result, s.stream_revision, s.stream_audio_us, s.stream_audio_us);
            return TRANSCRIBE_OK;
        }
    }
    // Reached when no frame was ever committed, either without audio or with less than one encoder
    // frame. The revision still advances, but no change is reported.
    s.stream_committed_audio_us = s.stream_audio_us;
    ++s.stream_revision;
    fill_update(update, false, s.stream_revision, s.stream_audio_us, s.stream_audio_us);
    return TRANSCRIBE_OK;
}

int stream_reset(transcribe_session *session) {
    if (session == nullptr) return TRANSCRIBE_OK;
    auto &s = session_of(session);
    // The layer count comes from the lists themselves, so no model is needed here.
    clear_stream_state(s, s.cross_k_rows.size());
    return TRANSCRIBE_OK;
}

} // namespace transcribe::moonshine_streaming

extern "C" void transcribe_moonshine_streaming_stream_ext_init(transcribe_moonshine_streaming_stream_ext *p) {
    if (p == nullptr) return;
    std::memset(reinterpret_cast<unsigned char *>(p) + sizeof(uint64_t), 0, sizeof *p - sizeof(uint64_t));
    p->struct_size = sizeof *p;
    p->kind = TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_KIND;
    // Has to follow the memset, because a zero left here would ask for a decode after every
    // committed frame instead of the default interval.
    p->decode_interval_ms = -1;
}
