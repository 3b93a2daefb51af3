/*
 * Carries audio samples to decoded tokens through a chain of ggml graphs: encoder, adapter, then
 * greedy decoder steps over a key/value cache. The graphs share one compute context and one
 * scheduler in the session, so starting the next graph ends the life of the one before. Results
 * therefore pass between stages as host vectors or stay in the cache. Before decoding, the cache
 * has to be shaped for the frame count and its cross half filled, with cross_ready set. The
 * decoder then moves one position at a time, or first checks a draft in one pass, and replaces the
 * session's result only at the end.
 */
#include "arch/moonshine_streaming/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "arch/moonshine_streaming/graphs.h"
#include "blocks/encdec_run.h"
#include "blocks/repetition.h"
#include "core/batch.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::moonshine_streaming {

namespace {

using Clock = std::chrono::steady_clock;

int64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Logs the message and hands the status back, so that a caller can report and return in one
// statement.
int fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

// Reads tensors of a graph that has just been computed, so it has to run before the next
// allocate_graph resets the scheduler and their memory can be reused.
void dump_encoder(const EncoderBuild &g) {
    debug::dump_tensor("enc.audio.in", g.pcm, "encoder.audio.in");
    debug::dump_tensor("enc.embedder.cmvn.out", g.cmvn, "encoder.embedder.cmvn");
    debug::dump_tensor("enc.embedder.comp.out", g.comp, "encoder.embedder.comp");
    debug::dump_tensor("enc.embedder.linear.out", g.linear, "encoder.embedder.linear");
    debug::dump_tensor("enc.embedder.conv1.out", g.conv1, "encoder.embedder.conv1");
    debug::dump_tensor("enc.embedder.conv2.out", g.conv2, "encoder.embedder.conv2");
    const int32_t n = static_cast<int32_t>(g.block_out.size());
    for (int32_t i = 0; i < n; ++i) {
        if (!dump_block_index(i, n)) continue;
        const std::string name = "enc.block." + std::to_string(i) + ".out";
        const std::string stage = "encoder.block" + std::to_string(i) + ".out";
        debug::dump_tensor(name.c_str(), g.block_out[static_cast<size_t>(i)], stage.c_str());
    }
    debug::dump_tensor("enc.final", g.output, "encoder.final");
}

// Called for position 0 of a dumped run. As with the encoder dump, the graph must be computed and
// still allocated.
void dump_first_step(const DecoderBuild &g) {
    debug::dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    debug::dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    const int32_t n = static_cast<int32_t>(g.layer_out.size());
    for (int32_t i = 0; i < n; ++i) {
        if (!dump_block_index(i, n)) continue;
        const std::string name = "dec.block." + std::to_string(i) + ".out";
        const std::string stage = "decoder.block" + std::to_string(i) + ".out";
        debug::dump_tensor(name.c_str(), g.layer_out[static_cast<size_t>(i)], stage.c_str());
    }
    debug::dump_tensor("dec.out_before_head", g.before_head, "decoder.output_before_head");
    debug::dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    debug::dump_tensor("dec.logits", g.log_probs, "decoder.logits");
}

// One token through the decoder at position q; `log_probs` asks for the full distribution (the first
// step of a dumped run), which is then searched on the host with the lowest id winning a tie.
int decoder_step(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t q, int32_t token, int32_t T,
                 bool log_probs, bool dump, int32_t &next) {
    // The context holds one step's graph and is renewed at every call, so nothing built for the
    // previous position may be used after this.
    if (!fresh_compute_ctx(s, 4 * kMiB)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming decode: compute context allocation failed (step) — out of memory.");
    }
    // The batch is one token and the past is q rows. The negated log_probs picks the output that
    // is read below: the argmax inside the graph, or the whole row when the distribution is
    // wanted.
    DecoderBuild g =
        build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, 1, q, T, !log_probs, s.decoder_flash, s.cross_stride);
    if (g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!allocate_graph(s, g.graph, kSiteStep)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming decode: step graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof(token));
    ggml_backend_tensor_set(g.pos_ids, &q, 0, sizeof(q));
    if (!compute_graph(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", q);
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Only two positions are dumped: 0 with all the intermediate tensors and 20 with the raw
    // logits alone.
    if (dump && q == 0) dump_first_step(g);
    if (dump && q == 20) debug::dump_tensor("dec.logits_raw.gen20", g.logits_raw, "decoder.logits_raw.gen");
    if (log_probs) {
        std::vector<float> row(static_cast<size_t>(g.output->ne[0]));
        ggml_backend_tensor_get(g.output, row.data(), 0, row.size() * sizeof(float));
        // max_element returns the first of equal maxima, which is what gives the lowest id on a
        // tie: scores 0.1, 0.7, 0.7 yield id 1.
        next = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
    } else {
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(next));
    }
    // Position q has just been written, so rows 0 to q, q + 1 in number, are now valid.
    s.kv.n_past = s.kv.n_kv = q + 1;
    return TRANSCRIBE_OK;
}

// One graph for every step of a decoding, built at its first step, instead of a graph per step.
// Flash attention skips the rows the mask closes before it touches them, so a window of rows with the
// later ones closed gives what a graph over exactly the rows up to the step gives (to the bit while
// the window is short enough that one thread takes all rows of a head; beyond that, to rounding).
struct Stepper {
    // A null graph means that no step has run yet. Once built, it lives in the session's compute
    // context, so that context must not be renewed while this graph is still stepping.
    StepBuild g;
    // One half-precision entry per row of the window, 0 for an open row and minus infinity for a
    // closed one. The host copy persists between steps, and each step opens one more row in it.
    std::vector<ggml_fp16_t> mask;
};

int reused_step(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, Stepper &st, int32_t window,
                int32_t q, int32_t token, int32_t T, int32_t &next) {
    // Only the first call builds and allocates. Later calls change the inputs and compute the same
    // graph again, which saves the context renewal and scheduler reset of a graph per step.
    if (st.g.graph == nullptr) {
        if (!fresh_compute_ctx(s, 4 * kMiB)) {
            return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                        "moonshine_streaming decode: compute context allocation failed (step) — out of memory.");
        }
        st.g = build_step_graph(s.compute_ctx, m.w, m.hp, s.kv, window, T, true, s.cross_stride);
        if (st.g.graph == nullptr || st.g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
        if (!allocate_graph(s, st.g.graph, kSiteStep)) {
            // Without this the graph pointer would stay set, and a further call would skip the
            // allocation and compute a graph that has no memory.
            st.g = StepBuild{};
            return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                        "moonshine_streaming decode: step graph allocation failed — out of memory.");
        }
        st.mask.assign(static_cast<size_t>(window), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
        // The first call may come at q > 0 when a draft pass has filled the earlier rows. With q =
        // 5 and a window of 64, rows 0 to 4 open here, row 5 just below, and 6 to 63 stay closed,
        // hiding whatever the draft pass left in them.
        std::fill(st.mask.begin(), st.mask.begin() + q, ggml_fp32_to_fp16(0.0f));
    }
    // Rows opened earlier stay open, so the calls must go through the positions in ascending order
    // without a gap.
    st.mask[static_cast<size_t>(q)] = ggml_fp32_to_fp16(0.0f);
    // The row index is uploaded as a 64-bit value, unlike the token and the position, so it needs
    // a variable of its own; the upload size must match the tensor's type.
    const int64_t row = q;
    ggml_backend_tensor_set(st.g.token_id, &token, 0, sizeof(token));
    ggml_backend_tensor_set(st.g.pos_id, &q, 0, sizeof(q));
    ggml_backend_tensor_set(st.g.kv_idx, &row, 0, sizeof(row));
    ggml_backend_tensor_set(st.g.mask, st.mask.data(), 0, st.mask.size() * sizeof(ggml_fp16_t));
    if (!compute_graph(s, st.g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", q);
        return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_tensor_get(st.g.argmax, &next, 0, sizeof(next));
    s.kv.n_past = s.kv.n_kv = q + 1;
    return TRANSCRIBE_OK;
}

// The inputs at positions 0 .. n-1 through the decoder in one graph, with the causal mask: the
// argmax at every position, as n single steps over the same inputs would give them.
int decoder_prefill(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const std::vector<int32_t> &inputs,
                    int32_t T, std::vector<int32_t> &next) {
    const int32_t n = static_cast<int32_t>(inputs.size());
    if (!fresh_compute_ctx(s, 4 * kMiB)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming decode: compute context allocation failed (step) — out of memory.");
    }
    // All n inputs are one batch with nothing before them, so the pass writes cache rows 0 to n -
    // 1 and overwrites any self-attention rows from an earlier decoding.
    DecoderBuild g = build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, n, 0, T, true, s.decoder_flash, s.cross_stride);
    if (g.output == nullptr || g.graph == nullptr || g.causal_mask == nullptr) return TRANSCRIBE_ERR_GGUF;
    // The extra node has to join the graph before allocation or it would get no memory. Marking it
    // as an output keeps the allocator from reusing its buffer before it is read.
    ggml_tensor *every = ggml_argmax(s.compute_ctx, g.output); // [n]
    ggml_set_output(every);
    ggml_build_forward_expand(g.graph, every);
    if (!allocate_graph(s, g.graph, kSiteStep)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming decode: step graph allocation failed — out of memory.");
    }
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
    // Row i belongs to the position that attends and column j to the one attended to. For n = 3
    // the rows are (0, -inf, -inf), (0, 0, -inf) and (0, 0, 0), so no position sees a later input.
    std::vector<float> mask(static_cast<size_t>(n) * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            mask[static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j)] =
                j <= i ? 0.0f : -std::numeric_limits<float>::infinity();
        }
    }
    ggml_backend_tensor_set(g.token_ids, inputs.data(), 0, inputs.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    if (!compute_graph(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", 0);
        return TRANSCRIBE_ERR_BACKEND;
    }
    next.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(every, next.data(), 0, next.size() * sizeof(int32_t));
    // Counts every input as valid, even those after a wrong draft token; decode_from_kv_cache sets
    // the counts back as it accepts positions one by one.
    s.kv.n_past = s.kv.n_kv = n;
    return TRANSCRIBE_OK;
}

// The decoded tokens become the session's result in place of what it held (a stream's last
// hypothesis stays until a decode is complete).
void store_tokens(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const std::vector<int32_t> &tokens) {
    // Everything is cleared before the empty check, so a decoding that ends at once leaves a
    // session without text and with has_result false.
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    s.raw_text.clear();
    s.returned_timestamp_kind = 0;
    s.has_result = false;
    if (tokens.empty()) return;
    const std::string text = m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
    encdec::store_text(s, text, text);
    for (int32_t id : tokens) {
        transcribe_session::TokenEntry e;
        e.id = id;
        e.text = m.vocab.decode(&id, 1);
        s.tokens.push_back(std::move(e));
    }
    // Relies on store_text having added a segment for the text; the whole decoding counts as that
    // one segment.
    s.segments.back().n_tokens = static_cast<int32_t>(tokens.size());
}

} // namespace

// Renewing the context invalidates the tensors and graphs built in the previous one, so call it
// only when their results have been read back.
bool fresh_compute_ctx(MoonshineStreamingSession &s, size_t bytes) {
    ggml_tensor *unused = nullptr;
    return renew_compute_ctx(s, bytes, unused);
}

int ensure_scheduler(MoonshineStreamingSession &s, const MoonshineStreamingModel &m) {
    // The scheduler is kept for the session's lifetime of runs, and allocate_graph and
    // compute_graph use it unchecked, so this has to succeed before either of them.
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    s.sched = new_session_sched(s, m.plan.backends, 16384);
    if (s.sched == nullptr) return fail(TRANSCRIBE_ERR_BACKEND, "moonshine_streaming: ggml_backend_sched_new failed");
    return TRANSCRIBE_OK;
}

bool allocate_graph(MoonshineStreamingSession &s, ggml_cgraph *graph, int site) {
    // The reset drops the previous graph's allocation, without which the scheduler could not take
    // a new graph. Outputs of the earlier graph must have been copied out by now.
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, kTag, site, -1);
}

bool compute_graph(MoonshineStreamingSession &s, ggml_cgraph *graph) {
    // Set before each compute, so a changed n_threads takes effect with the next graph even though
    // the scheduler is reused.
    configure_sched_n_threads(s.sched, s.n_threads);
    // The qualification is needed because the function of the same name in this namespace hides
    // the outer one.
    return transcribe::compute_graph(s.sched, graph) == GGML_STATUS_SUCCESS;
}

std::vector<float> right_pad_pcm(const float *pcm, int64_t n, int32_t frame_len) {
    std::vector<float> out;
    if (pcm == nullptr || n <= 0) return out;
    out.assign(pcm, pcm + n);
    // An exact multiple stays as it is. With frame_len 80, 1000 samples leave a remainder of 40
    // and grow to (12 + 1) * 80 = 1040, while 960 stay 960.
    if (frame_len > 0 && n % frame_len != 0) out.resize(static_cast<size_t>((n / frame_len + 1) * frame_len), 0.0f);
    return out;
}

int32_t encoder_window_frames(const char *value) {
    constexpr int32_t kDefault = 1024;
    if (value == nullptr) return kDefault;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise reject a good value.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(value, &end, 10);
    // end == value means that no digits were found. So "256" and "256x" both give 256, while
    // "abc", "0" and "-5" fall back to 1024.
    if (end == value || errno == ERANGE || v < 1 || v > 1048576) return kDefault;
    return static_cast<int32_t>(v);
}

int64_t token_budget(const MoonshineStreamingHParams &hp, int32_t T) {
    // T * 4 * frame_len is the number of samples, and 13 / 32000 is 6.5 tokens per 16000 of them.
    // Multiplying in 64 bits and dividing once keeps the rounding to a single truncation. With
    // frame_len 80 and T = 500: 160000 * 13 / 32000 = 65, plus 24 makes 89.
    int64_t G = int64_t{T} * 4 * hp.frame_len * 13 / 32000 + 24;
    // A positive position limit caps the budget: 89 stays 89 under a limit of 4096 but becomes 80
    // under a limit of 80. A limit below 1 caps nothing.
    if (G < 1 || (hp.max_position >= 1 && G >= hp.max_position)) G = hp.max_position;
    return G;
}

int32_t batch_position_cap(const MoonshineStreamingHParams &hp) { return std::min(hp.max_position, 2048); }

int32_t batch_first_window(int32_t n_ctx) {
    if (n_ctx >= 64) return 64;
    // Below 64 the result is the largest power of two that fits: for 50 the value doubles up to 32
    // and stops, as 64 would exceed it. It is at least 1.
    int32_t w = 1;
    while (w * 2 <= n_ctx) w *= 2;
    return w;
}

int encode_window_to_host(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *pcm, int64_t n,
                          bool dump, std::vector<float> &rows, int32_t &T) {
    const int32_t L = m.hp.frame_len;
    // The graph builder takes the sample count as an int, hence the upper bound. Partial frames
    // are refused here, so callers pad with right_pad_pcm first.
    if (n <= 0 || L <= 0 || n % L != 0 || n > INT32_MAX) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%lld (frame_len=%d)",
                static_cast<long long>(n), L);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (!fresh_compute_ctx(s, 16 * kMiB)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming encode_window: compute context allocation failed — out of memory.");
    }
    EncoderBuild g = build_encoder_graph(s.compute_ctx, m.w, m.hp, static_cast<int>(n), s.encoder_flash);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = ensure_scheduler(s, m)) return st;
    if (!allocate_graph(s, g.graph, kSiteEncoder)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming encode_window: encoder graph allocation failed — out of memory.");
    }
    // The clock starts after building and allocating, so encode_us covers the upload, the
    // computation and the read-back.
    const auto start = Clock::now();
    ggml_backend_tensor_set(g.pcm, pcm, 0, static_cast<size_t>(n) * sizeof(float));
    // One T by T buffer serves all masks in turn, since each upload copies it before the next
    // overwrites it. Mask l takes its two window sizes from entries 2l and 2l + 1, so mask 3 uses
    // entries 6 and 7.
    std::vector<float> mask(static_cast<size_t>(g.T) * static_cast<size_t>(g.T));
    for (size_t l = 0; l < g.masks.size(); ++l) {
        build_sliding_window_mask(g.T, m.hp.sliding_windows[2 * l], m.hp.sliding_windows[2 * l + 1], mask.data());
        ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
    }
    if (!compute_graph(s, g.graph)) return fail(TRANSCRIBE_ERR_BACKEND, "moonshine_streaming encode_window: encoder compute failed");
    T = g.T;
    rows.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, rows.data(), 0, rows.size() * sizeof(float));
    s.encode_us += micros_since(start);
    // Dumping comes last but before returning, while the graph still holds its allocation.
    if (dump && debug::enabled()) dump_encoder(g);
    return TRANSCRIBE_OK;
}

int encode_pcm_to_host(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *pcm, int64_t n,
                       bool dump, std::vector<float> &rows, int32_t &T) {
    T = encoder_t_enc(m.hp, n);
    // Read from the environment at each call, so a change applies to the next encode.
    const int64_t W = encoder_window_frames(std::getenv("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW"));
    const int64_t CL = 4 + int64_t{left_context_frames(m.hp)}, CR = right_context_frames(m.hp);
    // Audio that fits in one window with its context is encoded in a single graph. With CL = 20,
    // CR = 4 and W = 1024 the limit is 1048 frames. This is also the only path that writes encoder
    // dumps.
    if (T <= CL + W + CR) return encode_window_to_host(s, m, pcm, n, dump, rows, T);
    if (dump && debug::enabled()) {
        log_msg(TRANSCRIBE_LOG_DEBUG, "moonshine_streaming: windowed encode (%d frames in windows of %d), encoder dumps skipped",
                T, static_cast<int>(W));
    }
    const int64_t E = m.hp.enc_d_model, frame_samples = int64_t{4} * m.hp.frame_len;
    rows.assign(static_cast<size_t>(T * E), 0.0f);
    std::vector<float> part;
    // Each window keeps frames start to e and encodes a to b, which adds the context. With T =
    // 2500, W = 1024, CL = 20 and CR = 4, the second window keeps 1024 to 2047 and encodes 1004 to
    // 2051. The kept ranges join without gap or overlap, so every row is written once.
    for (int64_t start = 0; start < T; start += W) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        const int64_t e = std::min<int64_t>(start + W, T);
        const int64_t a = std::max<int64_t>(start - CL, 0), b = std::min<int64_t>(e + CR, T);
        // The last window runs to the end of the samples, not to a frame boundary, so a final
        // frame built from fewer samples is still encoded.
        const int64_t s0 = a * frame_samples, s1 = b == T ? n : b * frame_samples;
        if (s1 <= s0 || s1 > n) return TRANSCRIBE_ERR_INVALID_ARG;
        int32_t got = 0;
        if (int st = encode_window_to_host(s, m, pcm + s0, s1 - s0, false, part, got)) return st;
        // The copy below finds its rows by offset from a, so any other frame count would shift
        // them or read past the end of the part.
        if (got != b - a) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming: encoder window [%lld, %lld) produced %d frames, expected %lld",
                    static_cast<long long>(a), static_cast<long long>(b), got, static_cast<long long>(b - a));
            return TRANSCRIBE_ERR_GGUF;
        }
        // Drops the context rows on both sides. In the example above, rows 20 to 1043 of the
        // second part go to rows 1024 to 2047 of the result.
        std::copy(part.begin() + (start - a) * E, part.begin() + (e - a) * E, rows.begin() + start * E);
    }
    return TRANSCRIBE_OK;
}

int apply_adapter_window(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const std::vector<float> &rows,
                         int32_t n, int32_t first, bool dump, std::vector<float> &adapted) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    // rows may hold more than n frames, in which case only the first n are used; fewer would make
    // the upload read past the vector.
    if (n < 1 || rows.size() < static_cast<size_t>(n) * static_cast<size_t>(m.hp.enc_d_model)) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // Summed in 64 bits so that a large first cannot overflow. For first = 100 and n = 50 the end
    // is 150 and the last position used is 149, so an end equal to max_position is still allowed.
    const int64_t end = int64_t{first} + n;
    if (first < 0 || end > m.hp.max_position) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: frames [%d, %lld) exceed the %d-entry position table",
                first, static_cast<long long>(end), m.hp.max_position);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    if (!fresh_compute_ctx(s, 4 * kMiB)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "moonshine_streaming adapter: compute context allocation failed — out of memory.");
    }
    AdapterBuild g = build_adapter_graph(s.compute_ctx, m.w, m.hp, n);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = ensure_scheduler(s, m)) return st;
    if (!allocate_graph(s, g.graph, kSiteAdapter)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moonshine_streaming adapter: graph allocation failed — out of memory.");
    }
    const auto start = Clock::now();
    ggml_backend_tensor_set(g.encoder_in, rows.data(), 0, ggml_nbytes(g.encoder_in));
    std::vector<int32_t> ids(static_cast<size_t>(n));
    // Positions are absolute, so frames adapted in several calls get the same position ids as in
    // one call.
    for (int32_t i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = first + i;
    ggml_backend_tensor_set(g.pos_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    if (!compute_graph(s, g.graph)) return fail(TRANSCRIBE_ERR_BACKEND, "moonshine_streaming adapter: compute failed");
    if (dump && debug::enabled()) {
        debug::dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
        debug::dump_tensor("adapter.out", g.output, "adapter.out");
    }
    adapted.resize(static_cast<size_t>(n) * static_cast<size_t>(m.hp.dec_d_model));
    ggml_backend_tensor_get(g.output, adapted.data(), 0, adapted.size() * sizeof(float));
    // The adapter's time is counted as decoding, not encoding.
    s.decode_us += micros_since(start);
    return TRANSCRIBE_OK;
}

int ensure_kv_cache_for_T(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T, bool room) {
    // The self-attention capacity covers the whole position range, so it does not depend on T; 512
    // stands in when the model gives no limit.
    const int32_t n_ctx = m.hp.max_position > 0 ? m.hp.max_position : 512;
    // A batch's cache has another layout and a shorter self capacity: only a one-stream cache of the
    // same shape is kept. Every graph lays the cross half out by the cross length it is given, so a
    // store with room for more frames serves a shorter cross length as well.
    const bool fits = s.kv.self_k != nullptr && s.kv.n_batch == 1 && s.kv.n_ctx == n_ctx &&
                      (s.kv.t_enc == T || (room && T >= 1 && s.kv.t_cross >= T));
    // Only a stream's partial decodes keep their rows in the store between calls, at its capacity's
    // stride; anything else fills the cross half packed, over whatever a stream left there.
    const int32_t kept_rows = room && fits && s.cross_stride == s.kv.t_cross ? s.cross_in_cache : 0;
    // Cleared before any return, so that a packed layout or a failed allocation cannot leave a
    // claim on rows that are gone. The value still needed was read into kept_rows above.
    s.cross_in_cache = 0;
    s.cross_stride = 0;
    if (fits) {
        s.kv.t_enc = T;
        s.kv.n_past = s.kv.n_kv = 0;
        // The cross half has to be filled again or completed before decoding; decode_from_kv_cache
        // refuses a cache without this flag.
        s.kv.cross_ready = false;
        if (room) {
            s.cross_stride = s.kv.t_cross;
            // If 90 rows were in place and T is now 120, they stay and frames 90 to 119 remain to
            // be filled. If T is 60, only 60 count.
            s.cross_in_cache = std::min(kept_rows, T);
        }
        return TRANSCRIBE_OK;
    }
    // A growing stream gets room for twice its frames, at least 256 (within the frame limit), so that
    // its partial decodes re-create the store only a few times.
    int64_t capacity = T;
    if (room && T >= 1) {
        // T = 40 gets 256 and T = 300 gets 600, or 400 under a position limit of 400. The outer
        // maximum keeps the capacity from ever falling below T.
        capacity = std::max<int64_t>(T, std::min<int64_t>(std::max<int64_t>(int64_t{T} * 2, 256), m.hp.max_position));
    }
    // Freed before the new one is made, so the two stores never take up memory together.
    s.kv.free();
    if (!kv_cache_init(s.kv, m.plan.primary, n_ctx, static_cast<int>(capacity), m.hp.dec_d_model, m.hp.dec_n_layers,
                       session_cache_type(s))) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moonshine_streaming: KV cache allocation failed — out of memory.");
    }
    // The store may have room for more than T frames, so the length in use is recorded separately
    // from its capacity.
    s.kv.t_enc = T;
    if (room) s.cross_stride = s.kv.t_cross;
    return TRANSCRIBE_OK;
}

int decode_from_kv_cache(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T, bool dump,
                         bool quiet, const std::vector<int32_t> *draft) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (!s.kv.cross_ready) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = ensure_scheduler(s, m)) return st;
    const auto start = Clock::now();
    const int level = quiet ? TRANSCRIBE_LOG_DEBUG : TRANSCRIBE_LOG_WARN;
    const int64_t G = token_budget(m.hp, T);
    const bool dumping = dump && debug::enabled();
    const int32_t eos = m.hp.eos_id;
    std::vector<int32_t> tokens;
    // With a draft (the previous hypothesis of a stream), its tokens go through the decoder in one
    // graph: the greedy tokens follow from its argmaxes as long as they agree with the draft, and the
    // steps go on one by one from the first disagreement. The tokens are those of steps alone.
    std::vector<int32_t> verified;
    // Dumped runs skip the draft because their dumps come from single steps, and a budget below 2
    // leaves no room for a draft token after the start token.
    if (draft != nullptr && !draft->empty() && !dumping && G >= 2) {
        // With the start token in front, the pass has k + 1 inputs, so k may be at most G - 1 to
        // stay within the budget.
        const size_t k = std::min<size_t>(draft->size(), static_cast<size_t>(G - 1));
        std::vector<int32_t> inputs{m.hp.decoder_start_id};
        inputs.insert(inputs.end(), draft->begin(), draft->begin() + static_cast<std::ptrdiff_t>(k));
        if (int st = decoder_prefill(s, m, inputs, T, verified)) return st;
    }
    // Without dumps and with flash attention the steps share one graph; otherwise each builds its own.
    Stepper stepper;
    // The shared graph's window must cover every position the budget allows, but it cannot exceed
    // the cache's rows.
    const int32_t window = static_cast<int32_t>(std::min<int64_t>(G, s.kv.n_ctx));
    const auto step = [&](int32_t q, int32_t token, int32_t &next) {
        // Positions only grow, so once one reaches the window the shared graph is not used again,
        // and decoder_step may renew the context it lived in.
        if (!dumping && s.decoder_flash && q < window) return reused_step(s, m, stepper, window, q, token, T, next);
        return decoder_step(s, m, q, token, T, dumping && q == 0, dumping, next);
    };
    int32_t last = 0;
    if (!verified.empty()) {
        last = verified[0];
    } else if (int st = step(0, m.hp.decoder_start_id, last)) {
        return st;
    }
    // Position p of the draft's pass holds the step's result only while every input before it agreed:
    // the first token that differs from the draft ends what the pass can give.
    const auto keep_agreeing = [&](size_t p) {
        // Take a draft of 7, 8, 9 and argmaxes 7, 5, 6, 2. Position 0 agrees; position 1 gives 5
        // where the draft has 8, so the list is cut to 7, 5 and position 2 runs as a step with
        // input 5. The size test also keeps p inside the draft, which is one entry shorter.
        if (p + 1 < verified.size() && last != (*draft)[p]) verified.resize(p + 1);
    };
    keep_agreeing(0);
    // The end token only stops the loop and is not stored, here or below.
    if (last != eos) tokens.push_back(last);
    int32_t q = 1;
    bool repeating = false;
    while (last != eos) {
        // Position 0 already gave one token, so stopping at q = G allows at most G of them.
        if (q >= G) break;
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        const auto at = static_cast<size_t>(q);
        if (at < verified.size()) {
            last = verified[at];
            // The pass set the counts to all its inputs; they are brought back to the accepted
            // ones, and later steps overwrite the rows beyond.
            s.kv.n_past = s.kv.n_kv = q + 1;
            keep_agreeing(at);
        } else if (int st = step(q, last, last)) {
            return st;
        }
        ++q;
        if (last == eos) break;
        tokens.push_back(last);
        if (stop_on_repetition(tokens, "moonshine_streaming run", level)) {
            repeating = true;
            break;
        }
    }
    // The flags change only after the loop has finished, so an aborted or failed decoding leaves
    // both them and the stored result as they were.
    s.truncated = false;
    s.repetition = false;
    if (repeating) {
        s.truncated = true;
        s.repetition = true;
    } else if (last != eos) {
        s.truncated = true;
        // The message names the limit that applied: a budget of 89 under 4096 positions is the
        // generation budget, while G equal to max_position is the position cap.
        const bool budget = m.hp.max_position < 1 || G < m.hp.max_position;
        log_msg(level,
                "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; the "
                "transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
                static_cast<int>(tokens.size()), budget ? "generation budget" : "position cap", static_cast<int>(G));
        // Runs after the message, so the logged count is the one before any trimming.
        trim_repetition_at_budget_stop(tokens, "moonshine_streaming run", level);
    }
    s.decode_us += micros_since(start);
    store_tokens(s, m, tokens);
    return TRANSCRIBE_OK;
}

} // namespace transcribe::moonshine_streaming
