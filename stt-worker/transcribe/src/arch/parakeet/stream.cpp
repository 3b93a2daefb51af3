/*
 * Turns audio fed in pieces into tokens while it is still arriving. Beginning a stream resets the
 * session's caches, decoder state and chunk geometry. Each feed then appends samples, and once
 * enough mel frames are in, it cuts overlapping windows, runs each through an encoder graph that
 * reads and refreshes per-layer caches, and decodes the new frames with a decoder state carried
 * from chunk to chunk. Finalizing runs the frames still waiting as one last chunk and closes the
 * result. Sessions in buffered mode share the entry points and the publishing code but do their
 * chunk work through the buffered_stream functions.
 */
#include "arch/parakeet/stream.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/run.h"
#include "arch/parakeet/transcript.h"
#include "core/batch.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/struct_layout.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::parakeet {

namespace {

using StreamClock = std::chrono::steady_clock;

int64_t stream_elapsed_us(StreamClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(StreamClock::now() - start).count();
}

// Contexts of this size and the next hold only tensor and graph records: both are made with
// allocation off, so tensor data lives in backend buffers or the scheduler.
constexpr size_t kChunkCtxBytes = size_t{16} << 20;
constexpr size_t kPosProjScratchBytes = size_t{4} << 20;
constexpr int kStreamSchedNodes = 8192;
constexpr int kPosProjNodes = 512;

// The arch comparison is what makes the downcast valid. A model without backends counts as no
// model, which lets primary_of take the front of the list unchecked.
const ParakeetModel *streaming_model(const transcribe_session *s) {
    if (s == nullptr || s->model == nullptr || s->model->arch != &arch) return nullptr;
    const auto *m = static_cast<const ParakeetModel *>(s->model);
    return m->plan.backends.empty() ? nullptr : m;
}

ggml_backend_t primary_of(const ParakeetModel &m) {
    return m.primary_backend != nullptr ? m.primary_backend : m.plan.backends.front();
}

// The lists point at tensors owned by cache_ctx, so they are emptied together with it. Clearing
// ready makes the next init_streaming_caches build everything again; the position projections have
// their own buffer and are left alone.
void free_cache_tensors(ParakeetStreamingCaches &c) {
    release_buffer(c.cache_buffer);
    release_context(c.cache_ctx);
    c.last_channel.clear();
    c.last_time.clear();
    c.last_k.clear();
    c.last_v.clear();
    c.ready = false;
}

// A chunk's attention over the cached frames and itself stays within whole chunks of R + 1 frames,
// which is only defined for a non-negative right context; a negative left context has no cache.
int check_cache_aware_context(int32_t left, int32_t right) {
    if (left >= 0 && right >= 0) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR,
            "parakeet stream: cache-aware streaming needs an attention context of 0 or more frames on both sides (left=%d, "
            "right=%d)",
            left, right);
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

// A model without a language prompt accepts any language here. Otherwise a missing language is
// looked up too, as null, and is refused when the lookup gives a negative id.
int check_stream_language(const ParakeetModel &m, const transcribe_run_params *params) {
    if (!m.hparams.has_prompt) return TRANSCRIBE_OK;
    const char *lang = params != nullptr ? params->language : nullptr;
    if (resolve_prompt_id(m.hparams, lang) >= 0) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: language %s%s%s not in prompt dictionary", lang != nullptr ? "\"" : "",
            lang != nullptr ? lang : "<null>", lang != nullptr ? "\"" : "");
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
}

bool streams(int32_t style) { return style == STYLE_CHUNKED_LIMITED || style == STYLE_CHUNKED_LIMITED_WITH_RC; }

// The run parameters the chunks read later, with the stream's own copy of the language: the
// caller's strings need not outlive the begin call.
void keep_stream_params(ParakeetSession &s, const transcribe_run_params *params) {
    // Defaults come first so that a null params still leaves a complete record.
    transcribe_run_params_init(&s.stream_params);
    if (params != nullptr) s.stream_params = *params;
    const bool has_language = params != nullptr && params->language != nullptr;
    s.stream_language = has_language ? params->language : "";
    // The pointer refers to the string stored in the session, so it holds only as long as
    // stream_language is not changed. The remaining caller-owned pointers are cleared below, and
    // n_vocabulary with its list, because chunks read this record after the caller's memory may be
    // gone.
    s.stream_params.language = has_language ? s.stream_language.c_str() : nullptr;
    s.stream_params.target_language = nullptr;
    s.stream_params.vocabulary = nullptr;
    s.stream_params.n_vocabulary = 0;
    s.stream_params.prompt = nullptr;
    s.stream_params.prefix = nullptr;
    s.stream_params.ext = nullptr;
}

// The chunk geometry of a cache-aware stream with right context R; false when a value from the
// file would not fit the frame counters.
bool set_chunk_geometry(ParakeetStreamingCaches &c, const ParakeetHParams &hp, int32_t left, int32_t right) {
    // A worked case: subsampling 8, right context 3, first sampling 1, other values unset. Then
    // pre_cache is 9, drop_next is (9 - 1) / 8 + 1 = 2, shift_first is 1 + 24 = 25, shift_next is
    // 4 * 8 = 32 and window_next is 41. The arithmetic is 64-bit so that large file values reach
    // the range check below without wrapping.
    const int64_t S = hp.subsampling_factor;
    const int64_t pre_cache = hp.pre_encode_cache_size >= 1 ? hp.pre_encode_cache_size : S + 1;
    const int64_t drop_next = hp.drop_extra_pre_encoded > 0 ? hp.drop_extra_pre_encoded : (pre_cache - 1) / std::max<int64_t>(S, 1) + 1;
    const int64_t first = hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : S;
    const int64_t shift_first = first + int64_t{right} * S;
    const int64_t shift_next = (int64_t{right} + 1) * S;
    const int64_t window_next = shift_next + pre_cache;
    // A shift below 1 would keep the feed loop from advancing. The upper bound leaves room for the
    // int sums made later from these values.
    for (int64_t v : {shift_first, shift_next, window_next, drop_next}) {
        if (v < 1 || v > INT32_MAX / 4) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: chunk geometry out of range (first=%lld, next=%lld, window=%lld, "
                                          "drop=%lld mel frames)",
                    static_cast<long long>(shift_first), static_cast<long long>(shift_next),
                    static_cast<long long>(window_next), static_cast<long long>(drop_next));
            return false;
        }
    }
    // The first chunk has no earlier frames to overlap with, so its window equals its shift and no
    // encoder frames are dropped. Later windows start window_next - shift_next frames before the
    // new audio.
    c.shift_first = c.window_first = static_cast<int32_t>(shift_first);
    c.shift_next = static_cast<int32_t>(shift_next);
    c.window_next = static_cast<int32_t>(window_next);
    c.drop_first = 0;
    c.drop_next = static_cast<int32_t>(drop_next);
    c.att_left = left;
    c.att_right = right;
    c.first_chunk = true;
    c.chunk_index = 0;
    return true;
}

// Cuts a window of `frames` mel frames whose last `shift` start at the stream's consumed frame out
// of the current features (F frames, band-major, starting at the dropped samples' frame).
void cut_window(const ParakeetSession &s, int32_t n_mels, int32_t F, int64_t hop, int frames, int shift,
                std::vector<float> &out) {
    const ParakeetStreamingCaches &c = s.streaming_caches;
    // The window starts with frames - shift frames already consumed. With 57 frames consumed, a
    // window of 41 and a shift of 32, it covers frames 48 to 88. Column 0 of the features is frame
    // `base`, which is exact because samples are dropped in whole hops.
    const int64_t start = c.mel_consumed - (frames - shift), base = c.samples_dropped / hop;
    // Frames before the stream's start or outside the computed features stay zero, since the loop
    // below skips them.
    out.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(frames), 0.0f);
    for (int j = 0; j < frames; ++j) {
        const int64_t g = start + j, col = g - base;
        if (g < 0 || col < 0 || col >= F) continue;
        for (int32_t b = 0; b < n_mels; ++b) {
            // Both arrays keep one band after another, but with different row lengths: `frames` in
            // the window and F in the features.
            out[static_cast<size_t>(b) * frames + j] = s.features[static_cast<size_t>(b) * F + static_cast<size_t>(col)];
        }
    }
}

// Dumps only the middle and the last layer. In a one-layer model both are layer 0, and last_probe
// keeps it from being dumped twice. The names carry chunk_index, so it must not advance between
// the "in" and the "out" dump.
void dump_probe_caches(const ParakeetSession &s, const std::vector<ggml_tensor *> &channel,
                       const std::vector<ggml_tensor *> &time, const char *suffix, const char *stage) {
    const int n = static_cast<int>(channel.size());
    int last_probe = -1;
    for (int l : {n / 2, n - 1}) {
        if (l < 0 || l == last_probe) continue;
        last_probe = l;
        char name[96];
        const auto at = static_cast<size_t>(l);
        std::snprintf(name, sizeof(name), "stream.chunk.%d.cache_lc_%s_%d", s.streaming_caches.chunk_index, suffix, l);
        if (at < channel.size() && channel[at] != nullptr) debug::dump_tensor(name, channel[at], stage);
        std::snprintf(name, sizeof(name), "stream.chunk.%d.cache_lt_%s_%d", s.streaming_caches.chunk_index, suffix, l);
        if (at < time.size() && time[at] != nullptr) debug::dump_tensor(name, time[at], stage);
    }
}

// The attention mask of one chunk: T query rows over C cached and T new keys. Queries attend within
// whole chunks of R + 1 key positions and L / (R + 1) chunks back, never to cache slots not yet filled.
void fill_chunk_mask(std::vector<float> &mask, int64_t C, int64_t T, int32_t left, int32_t right, int32_t cache_len) {
    // Keys are the C cache slots followed by the T new frames, and filled slots sit at the end of
    // the cache, so the first usable one is C - cache_len. For C = 4, T = 2, left 4, right 1 and
    // cache_len 2, chunks are 2 wide and query 0 lies in chunk 2. Looking back 2 chunks would
    // reach key 0, but the empty slots raise the start to key 2, so it attends to keys 2 to 5.
    const int64_t K = C + T, c = int64_t{right} + 1, lc = left / c, oldest = C - cache_len;
    mask.assign(static_cast<size_t>(K * T), -INFINITY);
    for (int64_t q = 0; q < T; ++q) {
        const int64_t chunk = (C + q) / c;
        const int64_t lo = std::max<int64_t>({std::max<int64_t>(chunk - lc, 0) * c, oldest, 0});
        // Capped at K because a last, shorter chunk may end before its block of R + 1 positions
        // does.
        const int64_t hi = std::min((chunk + 1) * c, K);
        for (int64_t k = lo; k < hi; ++k) mask[static_cast<size_t>(q * K + k)] = 0.0f;
    }
}

// Keeps a scheduler the session already has, so calling this for each rebuilt graph costs nothing
// after the first.
int create_stream_sched(ParakeetSession &s, const ParakeetModel &m) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    s.sched = new_session_sched(s, m.plan.backends, kStreamSchedNodes);
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: sched_new failed");
    return TRANSCRIBE_ERR_BACKEND;
}

// Projects the position table of P rows once per layer into tensors the chunk graphs read instead.
int fill_position_projections(ParakeetSession &s, const ParakeetModel &m, int64_t P) {
    ParakeetStreamingCaches &c = s.streaming_caches;
    const ParakeetHParams &hp = m.hparams;
    const int64_t D = hp.d_model, H = hp.n_heads, d = D / std::max<int64_t>(H, 1);
    const size_t n = m.weights.blocks.size();
    // The table is the one emit_streaming_chunk filled for the current chunk, so this can only run
    // after a chunk whose graph took the position table as an input.
    if (s.pos_table.size() < static_cast<size_t>(P * D)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)", s.pos_table.size(),
                static_cast<int>(P), static_cast<int>(D));
        return TRANSCRIBE_ERR_BACKEND;
    }
    // A kept chunk graph may read the projections freed on the next line, and the scheduler resets
    // below drop its allocation as well. It therefore has to be forgotten first.
    s.chunk_graph.forget();
    c.free_pos_proj();
    c.pos_proj.assign(n, nullptr);
    ggml_init_params ip{(n + 2) * ggml_tensor_overhead(), nullptr, true};
    c.pos_proj_ctx = ggml_init(ip);
    if (c.pos_proj_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    for (size_t l = 0; l < n; ++l) {
        c.pos_proj[l] = ggml_new_tensor_3d(c.pos_proj_ctx, GGML_TYPE_F32, d, P, H);
        if (c.pos_proj[l] == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        ggml_set_name(c.pos_proj[l], ("stream.pos_proj." + std::to_string(l)).c_str());
    }
    c.pos_proj_buffer = ggml_backend_alloc_ctx_tensors(c.pos_proj_ctx, primary_of(m));
    if (c.pos_proj_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;

    ggml_init_params sp{kPosProjScratchBytes, nullptr, true};
    ggml_context *scratch = ggml_init(sp);
    if (scratch == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_cgraph *graph = ggml_new_graph_custom(scratch, kPosProjNodes, false);
    ggml_tensor *in = ggml_new_tensor_2d(scratch, GGML_TYPE_F32, D, P);
    if (graph == nullptr || in == nullptr) {
        ggml_free(scratch);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_set_name(in, "pos_proj.pos_emb.in");
    ggml_set_input(in);
    for (size_t l = 0; l < n; ++l) {
        // Projects all P rows at once; for F16 weights the product is asked to run in F32
        // precision.
        ggml_tensor *w = m.weights.blocks[l].pos_w;
        ggml_tensor *pr = ggml_mul_mat(scratch, w, in);
        if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(pr, GGML_PREC_F32);
        // Splitting D into heads gives (d, H, P), and the permute turns that into (d, P, H), the
        // shape of the cached tensor. The permuted view is not contiguous, hence the ggml_cont
        // before the copy.
        pr = ggml_cont(scratch, ggml_permute(scratch, ggml_reshape_3d(scratch, pr, d, H, P), 0, 2, 1, 3));
        ggml_build_forward_expand(graph, ggml_cpy(scratch, pr, c.pos_proj[l]));
    }
    // The scheduler still holds the chunk graph's allocation, so the caller must have read that
    // graph's outputs before coming here.
    ggml_backend_sched_reset(s.sched);
    int st = TRANSCRIBE_OK;
    if (!alloc_sched_graph(s.sched, graph, "parakeet", 0, P)) {
        st = TRANSCRIBE_ERR_OUT_OF_MEMORY;
    } else {
        ggml_backend_tensor_set(in, s.pos_table.data(), 0, ggml_nbytes(in));
        configure_sched_n_threads(s.sched, s.n_threads);
        if (transcribe::compute_graph(s.sched, graph) != GGML_STATUS_SUCCESS) st = TRANSCRIBE_ERR_BACKEND;
    }
    // Reset again before scratch is freed, so that the scheduler keeps no allocation for a graph
    // whose tensors are gone.
    ggml_backend_sched_reset(s.sched);
    ggml_free(scratch);
    // Set only on success. After a failure the length stays at the -1 that free_pos_proj left, and
    // the caller drops the partly built tensors.
    if (st == TRANSCRIBE_OK) c.pos_proj_len = static_cast<int32_t>(P);
    return st;
}

// Converts consumed mel frames to microseconds of audio: 100 frames with a hop of 160 at 16000 Hz
// give 1000000. The lower bound of 1 avoids dividing by a zero sample rate.
int64_t stream_decoded_us(const ParakeetSession &s, const ParakeetHParams &hp) {
    return s.streaming_caches.mel_consumed * 1000000 * hp.hop_length / std::max(hp.sample_rate, 1);
}

// Drops the front of the stream buffer that no later window reads, in whole hops.
void trim_stream_front(ParakeetSession &s, int64_t first_needed, int64_t &dropped, int64_t hop) {
    // first_needed and dropped are both counted from the start of the stream. A negative or
    // already passed position trims nothing.
    if (hop < 1 || first_needed <= dropped) return;
    // Rounding down to whole hops keeps the remaining samples on the same frame grid, so later
    // features line up with those computed before. With a hop of 160, nothing dropped yet and 1000
    // as the first needed sample, 960 go.
    const int64_t k = (first_needed - dropped) / hop * hop;
    if (k <= 0 || k > static_cast<int64_t>(s.stream_pcm.size())) return;
    s.stream_pcm.erase(s.stream_pcm.begin(), s.stream_pcm.begin() + k);
    dropped += k;
}

} // namespace

void ParakeetStreamingCaches::free_pos_proj() {
    release_buffer(pos_proj_buffer);
    release_context(pos_proj_ctx);
    pos_proj.clear();
    // No chunk has a position count of -1, so the next chunk that uses the position table fills
    // the projections anew.
    pos_proj_len = -1;
}

// The tuples hold references, so swapping them exchanges the fields themselves, including
// ownership of contexts and buffers. A field added to the struct must be added to this list too,
// or it stays behind with the wrong owner.
void ParakeetStreamingCaches::swap(ParakeetStreamingCaches &o) noexcept {
    const auto fields = [](ParakeetStreamingCaches &c) {
        return std::tie(c.cache_ctx, c.cache_buffer, c.last_channel, c.last_time, c.last_k, c.last_v, c.pos_proj_ctx,
                        c.pos_proj_buffer, c.pos_proj, c.pos_proj_len, c.cache_len, c.mel_consumed, c.samples_dropped,
                        c.att_right, c.att_left, c.shift_first, c.shift_next, c.window_first, c.window_next,
                        c.drop_first, c.drop_next, c.first_chunk, c.chunk_index, c.ready);
    };
    auto mine = fields(*this), theirs = fields(o);
    mine.swap(theirs);
}

ParakeetStreamingCaches::~ParakeetStreamingCaches() {
    free_pos_proj();
    free_cache_tensors(*this);
}

// Each streaming style takes exactly one extension kind, and only in the stream slot. The arch
// test comes before the cast that reads the model's style.
bool accepts_ext_kind(const transcribe_model *model, transcribe_ext_slot slot, uint32_t kind) {
    if (model == nullptr || model->arch != &arch || slot != TRANSCRIBE_EXT_SLOT_STREAM) return false;
    const int32_t style = static_cast<const ParakeetModel *>(model)->hparams.att_context_style;
    return (kind == TRANSCRIBE_PARAKEET_STREAM_EXT_KIND && style == STYLE_CHUNKED_LIMITED) ||
           (kind == TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND && style == STYLE_CHUNKED_LIMITED_WITH_RC);
}

int resolve_cache_aware_stream_geom(const ParakeetModel &m, const transcribe_stream_params *sp, int32_t &left,
                                    int32_t &right) {
    const ParakeetHParams &hp = m.hparams;
    // The model's own pair stands when there is no extension or when it asks for -1.
    left = hp.att_context_left;
    right = hp.att_context_right;
    const void *ext = sp != nullptr ? sp->ext : nullptr;
    // The kind and size are checked before any bytes are copied out of the untyped pointer.
    if (int st = transcribe_ext_check(ext, TRANSCRIBE_PARAKEET_STREAM_EXT_KIND, layout::kMinParakeetStreamExt)) return st;
    if (ext == nullptr) return TRANSCRIBE_OK;
    transcribe_parakeet_stream_ext rec;
    std::memcpy(&rec, ext, sizeof rec);
    const int32_t want = rec.att_context_right;
    if (want == -1) return TRANSCRIBE_OK;
    if (want < -1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to "
                                      "pick an entry from the model's training menu",
                want);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // The caller chooses only the right context; the left one comes from the matching menu entry,
    // and the first match wins. With a menu of (70, 0) and (70, 6), a request for 6 gives left 70
    // and right 6, while a request for 3 is refused and the available values are logged.
    for (const auto &[l, r] : hp.att_context_size_choices) {
        if (r != want) continue;
        left = l;
        right = want;
        return TRANSCRIBE_OK;
    }
    std::string list;
    for (const auto &choice : hp.att_context_size_choices) list += std::to_string(choice.second) + " ";
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
            want, list.c_str());
    return TRANSCRIBE_ERR_INVALID_ARG;
}

int init_streaming_caches(ParakeetSession &s, const ParakeetModel &m) {
    ParakeetStreamingCaches &c = s.streaming_caches;
    // Caches outlive a stream: a later stream on the session reuses the same tensors. Their sizes
    // come from the model alone, not from the context chosen for the stream, and their old
    // contents are cleared by zero_streaming_caches.
    if (c.ready) return TRANSCRIBE_OK;
    const ParakeetHParams &hp = m.hparams;
    const int n_layer = static_cast<int>(m.weights.blocks.size()), D = hp.d_model, C = hp.att_context_left;
    // The convolution cache holds the left context frames; when the model gives none, a kernel of
    // 9 needs 8.
    const int K = hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
    // Stricter than check_cache_aware_context: a model left context of 0 passes there but is
    // refused here, because the attention cache would have no slots.
    if (n_layer < 1 || D < 1 || C < 1 || K <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)",
                n_layer, D, C, K);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // Room for four tensors per layer and a few spare records; the data itself comes from the
    // backend buffer allocated below.
    ggml_init_params ip{(4 * static_cast<size_t>(n_layer) + 8) * ggml_tensor_overhead(), nullptr, true};
    c.cache_ctx = ggml_init(ip);
    if (c.cache_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const auto make = [&](std::vector<ggml_tensor *> &list, const char *base, int64_t ne0, int64_t ne1) {
        for (int l = 0; l < n_layer; ++l) {
            ggml_tensor *t = ggml_new_tensor_2d(c.cache_ctx, GGML_TYPE_F32, ne0, ne1);
            if (t == nullptr) return false;
            ggml_set_name(t, (std::string(base) + std::to_string(l)).c_str());
            list.push_back(t);
        }
        return true;
    };
    // The attention caches are D by C, one column per cached frame, while the convolution cache is
    // K by D, with time along the first dimension. If any tensor fails, the lists already filled
    // are released together.
    if (!make(c.last_channel, "stream.cache.last_channel.", D, C) || !make(c.last_time, "stream.cache.last_time.", K, D) ||
        !make(c.last_k, "stream.cache.last_k.", D, C) || !make(c.last_v, "stream.cache.last_v.", D, C)) {
        free_cache_tensors(c);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    c.cache_buffer = ggml_backend_alloc_ctx_tensors(c.cache_ctx, primary_of(m));
    if (c.cache_buffer == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
        free_cache_tensors(c);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    c.cache_len = 0;
    c.mel_consumed = 0;
    // Set last, so that a failed attempt is not taken for usable caches by the next call.
    c.ready = true;
    return TRANSCRIBE_OK;
}

void zero_streaming_caches(ParakeetSession &s) {
    ParakeetStreamingCaches &c = s.streaming_caches;
    // Clears all layers at once, as they share one buffer. The attention mask hides unfilled slots
    // anyway, but the convolution cache has no mask among the graph's inputs and starts from
    // zeros.
    if (c.cache_buffer != nullptr) ggml_backend_buffer_clear(c.cache_buffer, 0);
    c.cache_len = 0;
    c.mel_consumed = 0;
    // The three counters go back together: cut_window and the feed compute frame positions from
    // mel_consumed and samples_dropped, so resetting only one would shift every window.
    c.samples_dropped = 0;
}

// Starts decoding as if nothing had been said: a cleared LSTM state sized for the predictor, -1
// for no previous token, and a frame offset that later counts the encoder frames decoded.
void reset_streaming_decoder_state(ParakeetSession &s, const ParakeetModel &m) {
    const HostPredictor &p = m.host_decoder.predictor;
    s.stream_decoder.lstm.reset(static_cast<int>(p.layers.size()), p.hidden);
    s.stream_decoder.last_token = -1;
    s.stream_decoder.frame_offset = 0;
    s.stream_decoder.fresh = true;
}

// Makes the checks on language, style and context without changing the session, which is const
// here. The language is checked before the style, so an unknown language is the error reported
// when both are wrong.
int stream_validate(const transcribe_session *session, const transcribe_run_params *params,
                    const transcribe_stream_params *stream_params) {
    const ParakeetModel *m = streaming_model(session);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = check_stream_language(*m, params)) return st;
    const int32_t style = m->hparams.att_context_style;
    if (!streams(style)) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    if (style == STYLE_CHUNKED_LIMITED_WITH_RC) {
        // The resolved numbers are discarded; only the status matters here.
        int32_t l = 0, c = 0, r = 0;
        return resolve_buffered_stream_geom(*m, stream_params, false, l, c, r);
    }
    int32_t left = 0, right = 0;
    if (int st = resolve_cache_aware_stream_geom(*m, stream_params, left, right)) return st;
    return check_cache_aware_context(left, right);
}

int stream_begin(transcribe_session *session, const transcribe_run_params *params,
                 const transcribe_stream_params *stream_params) {
    const ParakeetModel *mp = streaming_model(session);
    if (mp == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const ParakeetModel &m = *mp;
    auto &s = static_cast<ParakeetSession &>(*session);
    debug::init();
    if (!streams(m.hparams.att_context_style)) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    // Received time is derived from this count, so it is cleared before the two modes part ways.
    s.stream_samples = 0;
    if (params != nullptr && params->n_vocabulary > 0) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "parakeet: vocabulary terms are not applied on the streaming API yet; ignoring %d term(s) (use "
                "transcribe_run)",
                params->n_vocabulary);
    }
    if (m.hparams.att_context_style == STYLE_CHUNKED_LIMITED_WITH_RC) {
        // The parameters are stored only after the buffered stream has begun, so a refused begin
        // leaves the earlier ones in place.
        if (int st = buffered_stream_begin(s, m, stream_params)) return st;
        keep_stream_params(s, params);
        return TRANSCRIBE_OK;
    }
    s.buffered_mode = false;
    int32_t left = 0, right = 0;
    // Geometry is resolved before anything is cleared, so a bad request leaves the previous
    // stream's samples and tokens alone.
    if (int st = resolve_cache_aware_stream_geom(m, stream_params, left, right)) return st;
    if (int st = check_cache_aware_context(left, right)) return st;
    s.stream_pcm.clear();
    s.stream_tokens.clear();
    s.stream_tokens_published = 0;
    s.pending_feeds.clear();
    keep_stream_params(s, params);
    if (params != nullptr && params->diarize == 2 && m.diarizer) {
        log_msg(TRANSCRIBE_LOG_WARN, "parakeet: diarize=ON is not yet supported on the streaming API; the stream is "
                                     "decoded single-speaker (use transcribe_run for multitalker)");
    }
    // Allocation comes first because it returns early for existing caches; the zeroing after it is
    // what removes the previous stream's frames. set_chunk_geometry then marks the next chunk as
    // the first and restarts the chunk numbering.
    if (int st = init_streaming_caches(s, m)) return st;
    zero_streaming_caches(s);
    reset_streaming_decoder_state(s, m);
    if (!set_chunk_geometry(s.streaming_caches, m.hparams, left, right)) return TRANSCRIBE_ERR_INVALID_ARG;
    return TRANSCRIBE_OK;
}

// Encodes and decodes one window: builds or reuses a graph, uploads its inputs, computes, copies
// the new cache contents back and decodes the T output frames onto stream_tokens. `frames` is the
// full window, `shift` the part that is new, and `drop` the encoder frames left out for the
// overlap. Both speaker masks must be given for the speaker variant.
int emit_streaming_chunk(ParakeetSession &s, const ParakeetModel &m, const float *window, int frames, int drop,
                         int shift, const float *spk_mask, const float *bg_mask, int n_mask) {
    ParakeetStreamingCaches &c = s.streaming_caches;
    const ParakeetHParams &hp = m.hparams;
    const size_t n_layer = m.weights.blocks.size();
    const int64_t D = hp.d_model, C = hp.att_context_left;
    const bool dumps = debug::enabled();
    char name[96];
    if (dumps) {
        std::snprintf(name, sizeof(name), "stream.chunk.%d.mel_in", c.chunk_index);
        const int64_t shape[2] = {hp.num_mels, frames};
        debug::dump_host_f32(name, window, int64_t{hp.num_mels} * frames, shape, 2, "streaming.mel_in");
        dump_probe_caches(s, c.last_channel, c.last_time, "in", "streaming.cache_in");
    }
    // Goes into the builder with the session's cache tensors and comes back with the graph's
    // tensors for the updated caches.
    StreamingEncoderCacheIO io;
    io.channel_in = c.last_channel;
    io.time_in = c.last_time;
    io.key_in = c.last_k;
    io.value_in = c.last_v;
    io.pos_proj_in = c.pos_proj;
    io.pos_proj_len = c.pos_proj_len;
    const bool speaker = spk_mask != nullptr && bg_mask != nullptr;
    const ggml_type type = run_attention_type(s.kv_type);
    ParakeetChunkGraph &g = s.chunk_graph;
    // The graph can be kept when everything that shapes it is unchanged. The attention mask is an
    // input, so the fill level of the cache and the contexts need no key. If the first window has
    // 25 frames and later ones 41, the second chunk must rebuild. With dumps on, every chunk
    // builds its own graph.
    const bool reuse = !dumps && g.valid && s.compute_ctx != nullptr && s.sched != nullptr && g.key_frames == frames &&
                       g.key_drop == drop && g.key_pos_proj_len == c.pos_proj_len && g.key_type == static_cast<int32_t>(type) &&
                       g.key_speaker == speaker;
    if (!reuse) {
        // The kept graph's tensors live in compute_ctx, so the pointers are dropped before that
        // context is released; last_encoder_out is cleared for the same reason.
        g.forget();
        release_context(s.compute_ctx);
        s.last_encoder_out = nullptr;
        ggml_init_params ip{kChunkCtxBytes, nullptr, true};
        s.compute_ctx = ggml_init(ip);
        if (s.compute_ctx == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: ggml_init compute_ctx failed");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        const EncoderBuild b = build_encoder_graph_streaming(s.compute_ctx, m.weights, hp, frames, drop, io, type,
                                                             m.backend_name.c_str(), speaker);
        if (b.output == nullptr || b.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
        if (int st = create_stream_sched(s, m)) return st;
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, b.graph, "parakeet", 0, b.output->ne[1])) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: alloc_graph failed");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        g.graph = b.graph;
        g.mel_in = b.mel_in;
        g.pos_emb_in = b.pos_emb_in;
        g.att_mask_in = b.att_mask_in;
        g.prompt_in = b.prompt_in;
        g.spk_mask_in = b.spk_mask_in;
        g.bg_mask_in = b.bg_mask_in;
        g.output = b.output;
        g.channel_out = io.channel_out;
        g.time_out = io.time_out;
        g.key_out = io.key_out;
        g.value_out = io.value_out;
        g.key_frames = frames;
        g.key_drop = drop;
        g.key_pos_proj_len = c.pos_proj_len;
        g.key_type = static_cast<int32_t>(type);
        g.key_speaker = speaker;
        // Only a graph that reads the stored projections is kept. One that takes the position
        // table as input serves a single chunk, after which the projections are filled and a later
        // chunk can be built on them.
        g.valid = !dumps && b.pos_emb_in == nullptr;
    }
    // Every input the graph has is uploaded for each chunk, whether the graph is new or reused.
    ggml_backend_tensor_set(g.mel_in, window, 0, ggml_nbytes(g.mel_in));
    // T is the number of encoder frames after dropping, read from the graph instead of derived
    // from the window length.
    const int64_t T = g.output->ne[1], K = C + T;
    if (speaker && g.spk_mask_in != nullptr && g.bg_mask_in != nullptr) {
        // Fits a mask to exactly T values: extra ones are cut, missing ones take `rest`. With T =
        // 4 and 3 given values, frame 3 counts as fully the speaker's (1) and not background (0).
        const auto masked = [&](const float *given, float rest) {
            std::vector<float> v(static_cast<size_t>(T), rest);
            for (int64_t i = 0; i < std::min<int64_t>(T, n_mask); ++i) v[static_cast<size_t>(i)] = given[i];
            return v;
        };
        const std::vector<float> spk = masked(spk_mask, 1.0f), bg = masked(bg_mask, 0.0f);
        ggml_backend_tensor_set(g.spk_mask_in, spk.data(), 0, ggml_nbytes(g.spk_mask_in));
        ggml_backend_tensor_set(g.bg_mask_in, bg.data(), 0, ggml_nbytes(g.bg_mask_in));
    }
    // P stays 0 when the graph uses the stored projections, which also skips the fill after the
    // chunk.
    const int64_t P = g.pos_emb_in != nullptr ? g.pos_emb_in->ne[1] : 0;
    if (g.pos_emb_in != nullptr) {
        encdec::fill_positional_rows(P, K - 1, hp.d_model, s.pos_freqs, s.pos_table);
        ggml_backend_tensor_set(g.pos_emb_in, s.pos_table.data(), 0, ggml_nbytes(g.pos_emb_in));
    }
    std::vector<float> mask;
    fill_chunk_mask(mask, C, T, c.att_left, c.att_right, c.cache_len);
    ggml_backend_tensor_set(g.att_mask_in, mask.data(), 0, ggml_nbytes(g.att_mask_in));
    if (g.prompt_in != nullptr) {
        // upload_prompt takes a build, so an otherwise empty one carries the kept graph's prompt
        // tensor. The language comes from the stream's stored parameters.
        EncoderBuild prompted;
        prompted.prompt_in = g.prompt_in;
        if (int st = upload_prompt(prompted, hp, &s.stream_params, 1, "parakeet stream")) return st;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const ggml_status cst = transcribe::compute_graph(s.sched, g.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        // Makes the next chunk build a fresh graph instead of reusing one whose computation
        // failed.
        g.forget();
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cst));
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Copied to the host before anything resets the scheduler; it holds T frames of D floats.
    s.encoder_out.resize(static_cast<size_t>(D * T));
    ggml_backend_tensor_get(g.output, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
    if (dumps) {
        std::snprintf(name, sizeof(name), "stream.chunk.%d.enc_out", c.chunk_index);
        const int64_t shape[2] = {T, D};
        debug::dump_host_f32(name, s.encoder_out.data(), D * T, T == 1 ? shape + 1 : shape, T == 1 ? 1 : 2,
                             "streaming.enc_out");
        dump_probe_caches(s, g.channel_out, g.time_out, "out", "streaming.cache_out");
    }
    // When the graph returned keys and values for every layer, those are carried to the next chunk
    // and last_channel is not updated. Otherwise the channel cache is carried.
    const bool kv = g.key_out.size() == n_layer && g.value_out.size() == n_layer;
    const bool conv_cached = conv_cache_used(hp);
    // Copies a graph output into the session's lasting tensor, since graph memory does not survive
    // the next allocation. A missing or unallocated output stops the chunk, because the next one
    // would otherwise attend to stale frames.
    const auto commit = [&](ggml_tensor *from, ggml_tensor *to, size_t l) {
        if (from == nullptr || from->buffer == nullptr || to == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
                    static_cast<int>(l), c.att_right);
            return false;
        }
        ggml_backend_tensor_copy(from, to);
        return true;
    };
    for (size_t l = 0; l < n_layer; ++l) {
        bool ok = kv ? commit(g.key_out[l], c.last_k[l], l) && commit(g.value_out[l], c.last_v[l], l)
                     : commit(l < g.channel_out.size() ? g.channel_out[l] : nullptr, c.last_channel[l], l);
        if (ok && conv_cached) ok = commit(l < g.time_out.size() ? g.time_out[l] : nullptr, c.last_time[l], l);
        if (!ok) return TRANSCRIBE_ERR_BACKEND;
    }
    // Grows by T until the cache is full: with 70 slots and 4 frames per chunk it goes 4, 8 and so
    // on to 68, then stays at 70.
    c.cache_len = static_cast<int32_t>(std::min<int64_t>(c.cache_len + T, C));
    // Runs after the outputs and caches have been copied, because filling the projections resets
    // the scheduler. A failure costs only speed: the projections are dropped and later chunks go
    // on using the position table.
    if (P > 0 && c.pos_proj_len != P) {
        const int st = fill_position_projections(s, m, P);
        if (st != TRANSCRIBE_OK) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                    transcribe_status_string(st));
            c.free_pos_proj();
        }
    }
    if (dumps) {
        std::snprintf(name, sizeof(name), "stream.chunk.%d.channel_len", c.chunk_index);
        const float len = static_cast<float>(c.cache_len);
        const int64_t one = 1;
        debug::dump_host_f32(name, &len, 1, &one, 1, "streaming.channel_len");
    }
    // Moves on only after this chunk's dumps, which all carry the same number.
    c.chunk_index += 1;
    ParakeetStreamingDecoderState &d = s.stream_decoder;
    const StreamClock::time_point start = StreamClock::now();
    // Tokens are appended to those of earlier chunks. The LSTM state and the last token continue
    // from the previous chunk, and frame_offset gives the position of this chunk's first frame
    // within the stream.
    const int st = decode_rnnt_greedy_streaming(m.host_decoder, s.encoder_out.data(), static_cast<int>(T),
                                                static_cast<int>(D), d.lstm, d.last_token, d.frame_offset, s.n_threads,
                                                s.stream_tokens);
    s.decode_us += stream_elapsed_us(start);
    if (st != TRANSCRIBE_OK) return st;
    d.fresh = false;
    d.frame_offset += T;
    // Advances by the new frames only, not by the whole window, so the next window can overlap
    // this one. It comes after decoding, so a chunk that failed is not counted as consumed.
    c.mel_consumed += shift;
    return TRANSCRIBE_OK;
}

// Rebuilds everything from the complete list of stream tokens, not just from the newest ones, so
// the text is formed as one whole. With no tokens the session is left without a result.
void rebuild_streaming_result_text(ParakeetSession &s, const ParakeetModel &m) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    s.raw_text.clear();
    if (s.stream_tokens.empty()) {
        s.has_result = false;
        s.returned_timestamp_kind = 0;
        return;
    }
    // The offline result's tokens and texts; a stream keeps no words or segments.
    transcribe_run_params p = s.stream_params;
    p.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    // build_result_from_raw_tokens reads the session's raw tokens, so the stream's list is lent to
    // it by a swap and taken back right after, without a copy.
    std::swap(s.raw_tokens, s.stream_tokens);
    build_result_from_raw_tokens(s, m, &p);
    std::swap(s.raw_tokens, s.stream_tokens);
    s.words.clear();
    s.segments.clear();
    const int64_t received_ms = stream_received_us(s) / 1000;
    for (transcribe_session::TokenEntry &e : s.tokens) {
        // The words and segments were just cleared, so indices into them would point at nothing.
        e.word = -1;
        e.segment = -1;
        if (s.buffered_mode) {
            // The final window's zero padding can place tokens past the end of the audio.
            e.t1_ms = std::min(e.t1_ms, received_ms);
            // The start is limited by the already limited end, which keeps it from lying after the
            // end. With 5000 ms received, a token at 5040 to 5120 becomes 5000 to 5000.
            e.t0_ms = std::min(e.t0_ms, e.t1_ms);
        }
    }
    s.has_result = true;
    s.returned_timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

// Counts at a fixed 16000 samples per second: 8000 samples are 500000 microseconds.
int64_t stream_received_us(const ParakeetSession &s) { return s.stream_samples * 1000000 / 16000; }

// Makes the decoded tokens visible and marks them all as committed. Remembering the published
// count lets the feed skip this work when a chunk added no tokens.
void publish_stream_tokens(ParakeetSession &s, const ParakeetModel &m) {
    rebuild_streaming_result_text(s, m);
    s.stream_tokens_published = s.stream_tokens.size();
    s.n_committed_tokens = static_cast<int32_t>(s.tokens.size());
    s.n_committed_words = 0;
    s.n_committed_segments = 0;
    s.stream_revision += 1;
}

void fill_stream_update(transcribe_stream_update *u, bool changed, int32_t revision, int64_t received_us,
                        int64_t decoded_us) {
    // The update record is optional; callers may pass null.
    if (u == nullptr) return;
    u->changed = changed ? 1 : 0;
    u->revision = revision;
    u->audio_ms = received_us / 1000;
    u->committed_ms = decoded_us / 1000;
    // Taken from the rounded millisecond values, so the three figures add up: 1000 ms received and
    // 800 ms committed leave 200 pending.
    u->pending_ms = u->audio_ms - u->committed_ms;
}

int finish_stream(ParakeetSession &s, const ParakeetModel &m, transcribe_stream_update *update) {
    // Tokens from the last chunk are not published yet when this runs, so the text is rebuilt if
    // the count differs or no result exists.
    if (s.stream_tokens.size() != s.stream_tokens_published || !s.has_result) rebuild_streaming_result_text(s, m);
    const int64_t received = stream_received_us(s);
    // At the end all received audio counts as committed, so the final update shows nothing
    // pending.
    s.stream_audio_us = s.stream_committed_audio_us = received;
    s.n_committed_tokens = static_cast<int32_t>(s.tokens.size());
    s.n_committed_words = static_cast<int32_t>(s.words.size());
    s.n_committed_segments = static_cast<int32_t>(s.segments.size());
    // The stream layer reads a raised revision as a change: a stream that never produced a token
    // ends without one.
    if (s.has_result) s.stream_revision += 1;
    fill_stream_update(update, s.has_result, s.stream_revision, received, received);
    return TRANSCRIBE_OK;
}

namespace {

// What one cache-aware feed whose audio ends at stream sample `end` does: every chunk whose frames and
// guard frames are in, then the transcript published and the buffer's front trimmed.
int cache_aware_feed(ParakeetSession &s, const ParakeetModel &m, int64_t end) {
    ParakeetStreamingCaches &c = s.streaming_caches;
    const ParakeetHParams &hp = m.hparams;
    const int64_t H = std::max(hp.hop_length, 1);
    // Frames near the end of the buffer reach up to half an FFT window past the samples in hand
    // and would change once more audio came, so they are held back. An FFT of 512 with a hop of
    // 160 gives (256 + 159) / 160 = 2 frames.
    const int64_t guard = (hp.n_fft / 2 + H - 1) / H;
    // The samples that feed had brought; later ones wait for their own feed.
    const size_t have = static_cast<size_t>(end - c.samples_dropped);
    // Most small feeds cannot complete a chunk: their features would be computed for nothing.
    const int64_t frames_then = c.samples_dropped / H + m.mel->n_frames_for(have) - c.mel_consumed;
    // The same test as in the loop below, made from a frame count alone.
    if (frames_then < (c.first_chunk ? c.shift_first : c.shift_next) + guard) return TRANSCRIBE_OK;
    const StreamClock::time_point start = StreamClock::now();
    int32_t n_mels = 0, F = 0;
    // Features are computed for the whole kept buffer each time, which is why its front is trimmed
    // after the chunks.
    const transcribe_status mst = m.mel->compute(s.stream_pcm.data(), have, s.features, n_mels, F, s.n_threads, 0);
    s.mel_us += stream_elapsed_us(start);
    // Taken as too little audio for features: the samples stay in the buffer for a later feed.
    if (mst == TRANSCRIBE_ERR_INVALID_ARG) return TRANSCRIBE_OK;
    if (mst != TRANSCRIBE_OK) return mst;
    std::vector<float> window;
    // One feed can complete several chunks. A stop or an error leaves mel_consumed at the last
    // finished chunk, so work taken up again continues from there.
    while (true) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        const int shift = c.first_chunk ? c.shift_first : c.shift_next;
        const int frames = c.first_chunk ? c.window_first : c.window_next;
        const int drop = c.first_chunk ? c.drop_first : c.drop_next;
        const int64_t available = c.samples_dropped / H + F - c.mel_consumed;
        // With a first shift of 25, a later shift of 32 and a guard of 2, the first chunk runs at
        // 27 frames and the second once 25 + 34 = 59 are in.
        if (available < shift + guard) break;
        cut_window(s, n_mels, F, H, frames, shift, window);
        // Cleared only after shift, frames and drop were read for this chunk; from here on the
        // geometry of later chunks applies.
        c.first_chunk = false;
        const StreamClock::time_point chunk_start = StreamClock::now();
        const int st = emit_streaming_chunk(s, m, window.data(), frames, drop, shift, nullptr, nullptr, 0);
        s.encode_us += stream_elapsed_us(chunk_start);
        if (st != TRANSCRIBE_OK) return st;
    }
    // Raising the revision only for new tokens lets stream_feed report a change by comparing
    // revisions.
    if (s.stream_tokens.size() != s.stream_tokens_published) publish_stream_tokens(s, m);
    // The next window starts its overlap before mel_consumed, and its first frame reaches half an
    // FFT window further back. With 57 frames consumed, an overlap of 9, a hop of 160 and an FFT
    // of 512, sample (57 - 9) * 160 - 256 = 7424 is the first needed, so 46 hops, 7360 samples,
    // can go.
    trim_stream_front(s, (c.mel_consumed - (c.window_next - c.shift_next)) * H - hp.n_fft / 2, c.samples_dropped, H);
    s.stream_committed_audio_us = stream_decoded_us(s, hp);
    return TRANSCRIBE_OK;
}

// The work of every feed a stop left unfinished, oldest first, as each feed would have done it.
int pay_owed_feeds(ParakeetSession &s, const ParakeetModel &m) {
    // Each entry is the stream's sample count at the end of its feed. Passing that on limits the
    // work to the audio the feed had, so chunks fall as they would have without a stop.
    return s.pending_feeds.pay([&](int64_t end) {
        return s.buffered_mode ? buffered_stream_feed(s, m, end) : cache_aware_feed(s, m, end);
    });
}

} // namespace

int stream_feed(transcribe_session *session, const float *samples, int n, transcribe_stream_update *update) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<ParakeetSession &>(*session);
    // The samples are kept even when the callback stops this feed: the next call does its work.
    if (samples != nullptr && n > 0) {
        s.stream_pcm.insert(s.stream_pcm.end(), samples, samples + n);
        s.stream_samples += n;
    }
    const int64_t received = stream_received_us(s);
    s.stream_audio_us = received;
    const ParakeetModel *mp = streaming_model(session);
    if (mp == nullptr || !mp->mel) return TRANSCRIBE_ERR_INVALID_ARG;
    const ParakeetModel &m = *mp;
    // Recorded before the abort check, so a stopped feed is still owed. The entry is the total
    // sample count, not the size of this feed.
    s.pending_feeds.add(s.stream_samples);
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    // Read before the owed work runs, so that any publishing it does shows up as a change.
    const int32_t revision = s.stream_revision;
    if (int st = pay_owed_feeds(s, m)) return st;
    // Buffered mode keeps its own committed time; a cache-aware stream derives it from the frames
    // consumed.
    const int64_t committed = s.buffered_mode ? s.stream_committed_audio_us : stream_decoded_us(s, m.hparams);
    fill_stream_update(update, s.stream_revision != revision, s.stream_revision, received, committed);
    return TRANSCRIBE_OK;
}

int stream_finalize(transcribe_session *session, transcribe_stream_update *update) {
    const ParakeetModel *mp = streaming_model(session);
    if (mp == nullptr || !mp->mel) return TRANSCRIBE_ERR_INVALID_ARG;
    const ParakeetModel &m = *mp;
    auto &s = static_cast<ParakeetSession &>(*session);
    // Earlier feeds are finished first, so that the last chunk below holds only what no full chunk
    // could take.
    if (int st = pay_owed_feeds(s, m)) return st;
    if (s.buffered_mode) {
        if (int st = buffered_stream_finalize(s, m)) return st;
        return finish_stream(s, m, update);
    }
    ParakeetStreamingCaches &c = s.streaming_caches;
    const int64_t H = std::max(m.hparams.hop_length, 1);
    if (!s.stream_pcm.empty()) {
        const StreamClock::time_point start = StreamClock::now();
        int32_t n_mels = 0, F = 0;
        const transcribe_status mst =
            m.mel->compute(s.stream_pcm.data(), s.stream_pcm.size(), s.features, n_mels, F, s.n_threads, 0);
        s.mel_us += stream_elapsed_us(start);
        if (mst != TRANSCRIBE_OK && mst != TRANSCRIBE_ERR_INVALID_ARG) return mst;
        // No guard is held back now, since no more audio will come. Audio too short for features
        // leaves nothing to encode, and the stream still finishes normally.
        const int64_t remaining = mst == TRANSCRIBE_OK ? c.samples_dropped / H + F - c.mel_consumed : 0;
        if (remaining > 0 && remaining <= INT32_MAX / 4) {
            // All remaining frames go through as one chunk of odd length. With 57 of 70 frames
            // consumed and an overlap of 9, the shift is 13 and the window 22. If no chunk has run
            // yet, the overlap and the drop are both 0.
            const int shift = static_cast<int>(remaining);
            const int context = c.first_chunk ? c.window_first - c.shift_first : c.window_next - c.shift_next;
            const int drop = c.first_chunk ? c.drop_first : c.drop_next;
            std::vector<float> window;
            cut_window(s, n_mels, F, H, shift + context, shift, window);
            c.first_chunk = false;
            const StreamClock::time_point chunk_start = StreamClock::now();
            const int st = emit_streaming_chunk(s, m, window.data(), shift + context, drop, shift, nullptr, nullptr, 0);
            s.encode_us += stream_elapsed_us(chunk_start);
            if (st != TRANSCRIBE_OK) return st;
        }
    }
    // Also reached when no audio was left, so the result and the final update are produced either
    // way.
    return finish_stream(s, m, update);
}

// Forgets only the audio and the owed feeds. Caches, decoder state and tokens stay until the next
// stream_begin resets them, and a null session is accepted.
int stream_reset(transcribe_session *session) {
    if (session == nullptr) return TRANSCRIBE_OK;
    auto &s = static_cast<ParakeetSession &>(*session);
    s.stream_pcm.clear();
    s.stream_samples = 0;
    s.pending_feeds.clear();
    return TRANSCRIBE_OK;
}

} // namespace transcribe::parakeet

extern "C" void transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext *p) {
    if (p == nullptr) return;
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = TRANSCRIBE_PARAKEET_STREAM_EXT_KIND;
    // Zeroing would leave 0, which is a real request for no right context, so the value for the
    // model's default has to be set explicitly.
    p->att_context_right = -1;
}
