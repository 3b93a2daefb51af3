// The gigaam run: the front end, the encoder over the whole clip or over overlapping windows whose
// cores are stitched together, then a greedy decoder and the timed tokens. The batch run encodes
// utterances that fit one pass in one padded graph; others go one at a time.
#include "arch/gigaam/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "arch/gigaam/decoder.h"
#include "arch/gigaam/encoder.h"
#include "core/batch.h"
#include "core/batch_buffers.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::gigaam {

namespace {

using Clock = std::chrono::steady_clock;
// Enough for tensor headers and the graph alone: the context is made with no_alloc, so tensor data
// never lands here.
constexpr size_t kComputeCtxBytes = size_t{4} << 20;
constexpr int kAllocSite = 278;

// Process-wide counts over all sessions; the two are equal whenever no keep-warm thread is left
// running.
std::atomic<int64_t> g_keep_warm_started{0};
std::atomic<int64_t> g_keep_warm_joined{0};

int64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

int fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

// Frees the previous graph's context before making the next one, so an EncoderBuild from an
// earlier call holds dangling tensor pointers once this has run. The new context holds metadata
// only; the scheduler places the data later.
bool new_compute_ctx(GigaamSession &s) {
    release_context(s.compute_ctx);
    ggml_init_params p{.mem_size = kComputeCtxBytes, .mem_buffer = nullptr, .no_alloc = true};
    s.compute_ctx = ggml_init(p);
    return s.compute_ctx != nullptr;
}

// The arch comparison is what makes the casts to GigaamModel and GigaamSession valid, so both
// entry points call this before they cast. An empty backend list is refused because no scheduler
// could be made from it.
bool usable(const transcribe_session *session) {
    if (session == nullptr || session->model == nullptr || session->model->arch != &arch) return false;
    return !static_cast<const GigaamModel &>(*session->model).plan.backends.empty();
}

// 0 for no language, i + 1 for code i; -1 for a language the model does not know.
int32_t language_slot(const GigaamModel &m, const transcribe_run_params *params) {
    // A model that lists no codes accepts whatever language is asked for and ignores it.
    if (params == nullptr || m.hp.language_codes.empty()) return 0;
    const char *lang = params->language;
    if (lang == nullptr || std::strcmp(lang, "auto") == 0) return 0;
    for (size_t i = 0; i < m.hp.language_codes.size(); ++i) {
        // Exact, case-sensitive match. With codes {"ru", "en"}, "en" gives slot 2, since slot 0 is
        // taken by "no language".
        if (m.hp.language_codes[i] == lang) return static_cast<int32_t>(i) + 1;
    }
    return -1;
}

// Taps that the builder left null are skipped, so one function serves both encoder kinds. It has
// to run after the compute and before the next new_compute_ctx, which frees the tensors it reads.
void dump_encoder_taps(const EncoderBuild &g) {
    if (!debug::enabled()) return;
    if (g.subsample_out) debug::dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
    if (g.block0_after_attn) debug::dump_tensor("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
    if (g.block0_after_conv) debug::dump_tensor("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
    if (g.block0_out) debug::dump_tensor("enc.block.0.out", g.block0_out, "encoder.block.0");
    char name[64];
    if (g.mid_out) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.mid_index);
        debug::dump_tensor(name, g.mid_out, "encoder.block.mid");
    }
    if (g.last_out) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.last_index);
        debug::dump_tensor(name, g.last_out, "encoder.block.last");
    }
    for (size_t i = 0; i < g.stage_outs.size(); ++i) {
        std::snprintf(name, sizeof(name), "enc.stage.%zu.out", i);
        debug::dump_tensor(name, g.stage_outs[i], "encoder.stage");
    }
    if (g.debug_out) debug::dump_tensor("enc.out", g.debug_out, "encoder.out");
}

} // namespace

// Writes the inputs other than the mel. Call it after alloc_encoder_graph, as the tensors have no
// backing memory before that, and before the compute. An input that this graph does not have is a
// null handle and is skipped.
void set_encoder_inputs(const EncoderBuild &g, const GigaamHParams &hp, int32_t slot) {
    if (g.positions != nullptr) {
        std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
        for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    }
    fill_zapformer_rope_tables(g, hp);
    if (g.language_slot != nullptr) ggml_backend_tensor_set(g.language_slot, &slot, 0, sizeof slot);
    // Two forms of one fact. With Tp = 8 and valid_frames = 6, frames 0 to 5 get 1 in the valid
    // mask and 0 in the attention mask; frames 6 and 7 get 0 and minus infinity, which a softmax
    // turns into zero weight. The builder must create both tensors together, for only valid_mask
    // is tested.
    if (g.valid_mask != nullptr) {
        const int64_t Tp = g.valid_mask->ne[1];
        std::vector<float> valid(static_cast<size_t>(Tp)), attn(static_cast<size_t>(Tp));
        for (int64_t t = 0; t < Tp; ++t) {
            const bool ok = t < g.valid_frames;
            valid[static_cast<size_t>(t)] = ok ? 1.0f : 0.0f;
            attn[static_cast<size_t>(t)] = ok ? 0.0f : -INFINITY;
        }
        ggml_backend_tensor_set(g.valid_mask, valid.data(), 0, valid.size() * sizeof(float));
        ggml_backend_tensor_set(g.attn_mask, attn.data(), 0, attn.size() * sizeof(float));
    }
}

// Returns the edges of the window cores, or nothing when the clip is short enough for one pass.
// The window count is T over the budget, rounded up, and the edges are spread evenly so that no
// core is a tiny remainder. For T = 1200 and m = 1 the budget is 525, n is 3 and the edges are 0,
// 400, 800, 1200 (given that 1200 reaches kWindowedFrames).
std::vector<int32_t> plan_windows(int32_t T, int32_t m) {
    std::vector<int32_t> b;
    if (T < kWindowedFrames) return b;
    const int32_t budget = 526 - std::max(m, 1);
    const int32_t n = (T + budget - 1) / budget;
    // The product is taken in 64 bits because k * T can pass the 32-bit range. No core exceeds the
    // budget, and neighbours differ by at most one frame.
    for (int32_t k = 0; k <= n; ++k) b.push_back(static_cast<int32_t>(int64_t{k} * T / n));
    return b;
}

// Runs a thread that spins for the lifetime of the object, keeping a host core busy while the
// caller waits on the device. When not enabled, no thread is started and the destructor has
// nothing to join.
HostKeepWarm::HostKeepWarm(bool enabled) {
    if (!enabled) return;
    thread_ = std::thread([this] {
        // Relaxed order is enough: the flag only ends the loop and publishes no other data.
        while (!stop_.load(std::memory_order_relaxed)) {
        }
    });
    g_keep_warm_started.fetch_add(1);
}

// The flag must be set before the join, or the join would wait forever on the spinning thread.
// Skipping the join would end the process, since destroying a joinable std::thread calls
// std::terminate.
HostKeepWarm::~HostKeepWarm() {
    stop_.store(true);
    if (thread_.joinable()) {
        thread_.join();
        g_keep_warm_joined.fetch_add(1);
    }
}

int64_t keep_warm_threads_started() { return g_keep_warm_started.load(); }
int64_t keep_warm_threads_joined() { return g_keep_warm_joined.load(); }

// Only for a primary backend that is neither the CPU, an accelerator of the ACCEL kind nor
// unknown: where the host does the computing, a spinning thread would compete with the compute
// threads for cores. The environment flag switches it off elsewhere too.
bool keep_warm_enabled(const GigaamModel &m) {
    const BackendKind k = m.plan.primary_kind;
    if (k == BACKEND_UNKNOWN || k == BACKEND_CPU || k == BACKEND_ACCEL) return false;
    return !env::flag("TRANSCRIBE_GIGAAM_NO_KEEP_WARM");
}

// Makes the session's scheduler on first use and keeps it for later graphs; kGraphSize bounds the
// nodes of each graph given to it.
int alloc_encoder_graph(GigaamSession &s, const GigaamModel &m, ggml_cgraph *graph) {
    if (s.sched == nullptr) {
        s.sched = new_session_sched(s, m.plan.backends, kGraphSize);
        if (s.sched == nullptr) return fail(TRANSCRIBE_ERR_BACKEND, "gigaam: ggml_backend_sched_new failed");
    }
    // Drops the assignments of the previous graph; without the reset a reused scheduler would
    // still hold tensors whose context new_compute_ctx has freed.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, "gigaam", kAllocSite, -1)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "gigaam: encoder graph allocation failed — out of memory.");
    }
    // Applied on each call, so a reused scheduler follows the session's current thread count.
    configure_sched_n_threads(s.sched, s.n_threads);
    return TRANSCRIBE_OK;
}

// Encodes one run of mel frames, band after band, and leaves frames x width floats in out. The
// steps depend on each other: context, graph, allocation, inputs, compute, readback. The caller
// sets dump for a whole clip and clears it for windows, whose taps would overwrite each other
// under the same names.
int encode_mel_slice(GigaamSession &s, const GigaamModel &m, const float *mel, int32_t n_mel, int32_t slot, bool dump,
                     std::vector<float> &out, int32_t &frames, int32_t &width) {
    const auto start = Clock::now();
    if (!new_compute_ctx(s)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "gigaam: compute context allocation failed — out of memory.");
    }
    EncoderBuild g = build_encoder_graph(s.compute_ctx, m.w, m.hp, n_mel, m.backend_name.c_str(), 1, false);
    if (!g.ok()) return TRANSCRIBE_ERR_GGUF;
    if (int st = alloc_encoder_graph(s, m, g.graph)) return st;
    // The tensor decides how many bytes are read, so mel must hold the full num_mels x n_mel
    // block.
    ggml_backend_tensor_set(g.mel_in, mel, 0, ggml_nbytes(g.mel_in));
    if (dump && debug::enabled()) debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    set_encoder_inputs(g, m.hp, slot);
    ggml_status status;
    {
        // The inner scope ends the spinning thread as soon as the compute returns, before the
        // readback and also on the failure path.
        HostKeepWarm warm(keep_warm_enabled(m));
        status = transcribe::compute_graph(s.sched, g.graph);
    }
    if (status != GGML_STATUS_SUCCESS) return fail(TRANSCRIBE_ERR_BACKEND, "gigaam: graph_compute failed");
    s.encode_us = micros_since(start);
    if (dump) dump_encoder_taps(g);
    if (g.encoded == nullptr) return fail(TRANSCRIBE_ERR_GGUF, "gigaam: rnnt.encoded missing");
    // ne[0] is the dimension that varies fastest, so the copied data is one row of width values
    // per frame, the layout the decoders and the stitching in run expect.
    frames = static_cast<int32_t>(g.encoded->ne[1]);
    width = static_cast<int32_t>(g.encoded->ne[0]);
    out.resize(static_cast<size_t>(frames) * static_cast<size_t>(width));
    ggml_backend_tensor_get(g.encoded, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Decodes the first frames rows of enc and fills the session's text and tokens. A batch passes the
// utterance's valid frame count here, which keeps padding rows out of the decoder. batch_index
// only picks the name of the debug dump; -1 stands for a single run. If the decoder fails, the
// text and tokens are left untouched.
int decode_and_populate(GigaamSession &s, const GigaamModel &m, const float *enc, int32_t frames, int32_t width,
                        int32_t batch_index) {
    const auto start = Clock::now();
    if (debug::enabled()) {
        const std::string name = batch_index >= 0 ? "dec.enc_out.b" + std::to_string(batch_index) : "dec.enc_out";
        debug::dump_host_rows(name.c_str(), enc, frames, width, "decoder.enc_out");
    }
    // Parallel arrays: ids[i] was emitted at encoder frame at[i].
    std::vector<int32_t> ids, at;
    const int st = m.hp.rnnt() ? decode_rnnt_greedy(m.host, m.hp, enc, frames, m.hp.max_symbols, ids, at)
                               : decode_ctc_greedy(m.host, m.hp, enc, frames, ids, at);
    if (st != TRANSCRIBE_OK) return st;
    s.decode_us = micros_since(start);
    s.raw_text = m.vocab.decode(ids.data(), static_cast<int64_t>(ids.size()));
    // Strips one leading space at most, and only from full_text; raw_text and the token texts keep
    // it.
    s.full_text = !s.raw_text.empty() && s.raw_text[0] == ' ' ? s.raw_text.substr(1) : s.raw_text;
    s.has_result = true;
    s.returned_timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    s.tokens.clear();
    s.tokens.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        transcribe_session::TokenEntry t;
        t.id = ids[i];
        t.text = m.vocab.token(ids[i]);
        // The decoders return ids and frames but no scores, so the probability stays 0.
        t.p = 0.0f;
        // Each token spans exactly one frame step. A token at frame 5 starts at 5 * kTokenFrameMs,
        // and several RNN-T symbols from the same frame share the same span.
        t.t0_ms = int64_t{at[i]} * kTokenFrameMs;
        t.t1_ms = t.t0_ms + kTokenFrameMs;
        t.segment = 0;
        t.word = -1;
        s.tokens.push_back(std::move(t));
    }
    return TRANSCRIBE_OK;
}

// Computes the mel for the whole clip once, then either encodes it in one pass or slices windows
// out of that same mel, so both paths work on identical features.
int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params) {
    if (!usable(session) || samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<GigaamSession &>(*session);
    const auto &m = static_cast<const GigaamModel &>(*session->model);
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    // Resolved before the front end, so an unknown language is refused without computing any mel.
    const int32_t slot = language_slot(m, params);
    if (slot < 0) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;

    debug::init();
    const auto mel_start = Clock::now();
    int32_t n_mel = 0;
    if (int st = m.mel.compute(samples, n, s.mel, n_mel, s.n_threads)) return st;
    s.mel_us = micros_since(mel_start);
    const int32_t M = m.hp.num_mels;
    if (debug::enabled()) {
        debug::dump_host_rows("frontend.mel.out", s.mel.data(), M, n_mel, "frontend.mel"); // band after band
    }
    if (n_mel < 1) return TRANSCRIBE_ERR_GGUF;
    const int32_t T = encoder_frames(n_mel);
    const std::vector<int32_t> bounds = plan_windows(T, m.hp.max_downsampling);
    int32_t frames = 0, width = 0;
    // Two edges mean a single core, which is the whole clip, so it takes the same path as an empty
    // plan.
    if (bounds.size() <= 2) {
        if (int st = encode_mel_slice(s, m, s.mel.data(), n_mel, slot, true, s.encoder_out, frames, width)) return st;
        if (m.hp.rnnt() && debug::enabled()) {
            debug::dump_host_rows("rnnt.encoded", s.encoder_out.data(), frames, width, "decoder.rnnt.encoded");
        }
        return decode_and_populate(s, m, s.encoder_out.data(), frames, width, -1);
    }

    const auto enc_start = Clock::now();
    const int32_t mf = std::max(m.hp.max_downsampling, 1);
    std::vector<float> full, piece;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        const int32_t t = bounds[k], u = bounds[k + 1];
        // The left context is clamped at the clip start and rounded down to a multiple of the
        // largest downsampling, so the reduced-rate stages group frames on the same grid as in a
        // whole-clip pass. With t = 400, mf = 4 and a context of 50, 350 becomes 348.
        const int32_t v = std::max(t - kWindowContext, 0) / mf * mf;
        const int32_t e = std::min(u + kWindowContext, T);
        const int32_t D = e - v;
        // One encoder frame covers four mel frames, so v = 348 starts at mel frame 1392.
        const int32_t from = 4 * v;
        // A window whose context reaches the clip end takes all the mel frames left, as the last
        // encoder frame may cover fewer than four; 4 * D could then read past the end of a band.
        const int32_t L = u + kWindowContext >= T ? n_mel - from : 4 * D;
        s.window_mel.resize(static_cast<size_t>(M) * static_cast<size_t>(L));
        // The mel is stored band after band, so a stretch of time is not contiguous: each band's
        // part is copied from a row of n_mel values to a row of L values.
        for (int32_t b = 0; b < M; ++b) {
            std::memcpy(s.window_mel.data() + static_cast<size_t>(b) * L,
                        s.mel.data() + static_cast<size_t>(b) * n_mel + from, static_cast<size_t>(L) * sizeof(float));
        }
        int32_t got = 0;
        if (int st = encode_mel_slice(s, m, s.window_mel.data(), L, slot, false, piece, got, width)) return st;
        // The stitch below reads rows t - v up to u - v of the piece, so a shorter result would be
        // read past its end.
        if (got != D) {
            log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: window %d produced %d frames, expected %d", static_cast<int>(k), got,
                    D);
            return TRANSCRIBE_ERR_GGUF;
        }
        // Allocated after the first window because the width is known only from an encoded result.
        if (k == 0) full.assign(static_cast<size_t>(T) * static_cast<size_t>(width), 0.0f);
        // Copies the core and drops the context on both sides. With t = 400, u = 800 and v = 348,
        // rows 52 to 451 of the piece become rows 400 to 799. The cores meet edge to edge, so
        // every row from 0 to T - 1 is written.
        std::memcpy(full.data() + static_cast<size_t>(t) * width, piece.data() + static_cast<size_t>(t - v) * width,
                    static_cast<size_t>(u - t) * width * sizeof(float));
    }
    // Replaces the time of the last window, which encode_mel_slice stored, with the total over all
    // windows.
    s.encode_us = micros_since(enc_start);
    s.encoder_out = std::move(full);
    return decode_and_populate(s, m, s.encoder_out.data(), T, width, -1);
}

// Sends each clip through run, which computes its mel again. An abort is the only status handed
// up; any other outcome of the serial run is reported as OK for the batch.
int run_batch_per_utterance(transcribe_session *session, const float *const *samples, const int *counts, int n,
                            const transcribe_run_params *params) {
    const int st = run_batch_serial(session, samples, counts, n, [&](const float *x, int count) {
        return run(session, x, count, params);
    });
    return st == TRANSCRIBE_ERR_ABORTED ? st : TRANSCRIBE_OK;
}

// Expects a conformer model, at least one frame in each mel, and max_mel equal to the longest of
// them. All clips are padded to that length and encoded in one graph, then decoded one after
// another.
int run_batch_encode(GigaamSession &s, const GigaamModel &m, const std::vector<std::vector<float>> &mels,
                     const std::vector<int> &n_mel, int32_t num_mels, int32_t max_mel, int64_t mel_us) {
    const int B = static_cast<int>(mels.size());
    bool ragged = false;
    // Clips of equal length have no padding, so the graph is built without masks and the mask
    // fills below are skipped.
    for (int len : n_mel) ragged = ragged || len != max_mel;
    pack_pad_channel_major(s.mel, mels, n_mel, num_mels, max_mel);
    const auto start = Clock::now();
    if (!new_compute_ctx(s)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "gigaam: compute context allocation failed — out of memory.");
    }
    EncoderBuild g = build_encoder_graph(s.compute_ctx, m.w, m.hp, max_mel, m.backend_name.c_str(), B, ragged);
    if (!g.ok()) return TRANSCRIBE_ERR_GGUF;
    if (int st = alloc_encoder_graph(s, m, g.graph)) return st;
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
    if (g.encoded == nullptr) return TRANSCRIBE_ERR_GGUF;
    const int32_t width = static_cast<int32_t>(g.encoded->ne[0]), Te = static_cast<int32_t>(g.encoded->ne[1]);
    if (width < 1 || Te < 1) return TRANSCRIBE_ERR_GGUF;
    std::vector<int> valid(static_cast<size_t>(B), Te);
    if (ragged) {
        // The clamp keeps a count within the rows that the graph really produced, as it later
        // bounds what the decoder reads.
        for (int i = 0; i < B; ++i) valid[static_cast<size_t>(i)] = std::min(encoder_frames(n_mel[static_cast<size_t>(i)]), Te);
        fill_keypad_mask(g.attn_pad_mask, valid, Te, B);
        fill_valid_frame_mask(g.conv_pad_mask, valid, Te, B);
        // Marks the real frames after each strided convolution, rounding up: a clip of 101 mel
        // frames keeps 51 at div 2 and 26 at div 4. The rest of its row stays 0.
        const auto fill_sub = [&](ggml_tensor *mask, int div) {
            const int64_t L = mask->ne[0];
            std::vector<float> v(static_cast<size_t>(L * B), 0.0f);
            for (int i = 0; i < B; ++i) {
                const int64_t keep = std::min<int64_t>((n_mel[static_cast<size_t>(i)] + div - 1) / div, L);
                std::fill_n(v.begin() + static_cast<ptrdiff_t>(i * L), keep, 1.0f);
            }
            ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
        };
        fill_sub(g.mask_s1, 2);
        fill_sub(g.mask_s2, 4);
    }
    // One list of positions serves the whole batch, since each clip starts at frame 0 of its own
    // row.
    std::vector<int32_t> pos(static_cast<size_t>(Te));
    for (int32_t i = 0; i < Te; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return fail(TRANSCRIBE_ERR_BACKEND, "gigaam run_batch: graph_compute failed");
    }
    const int64_t encode_us = micros_since(start);
    if (debug::enabled() && debug::dump_all_blocks_requested()) {
        if (g.subsample_out) debug::dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
        if (g.block0_after_attn) debug::dump_tensor("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
        if (g.block0_after_conv) debug::dump_tensor("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
        for (size_t i = 0; i < g.block_outs.size(); ++i) {
            const std::string name = "enc.block." + std::to_string(i) + ".out";
            debug::dump_tensor(name.c_str(), g.block_outs[i], "encoder.block.bisect");
        }
    }
    // Slices sit at a fixed distance, padding included; valid[i] tells how many rows of slice i
    // count.
    const size_t stride = static_cast<size_t>(Te) * static_cast<size_t>(width);
    s.encoder_out.resize(stride * static_cast<size_t>(B));
    ggml_backend_tensor_get(g.encoded, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
    const std::vector<float> encoded = s.encoder_out; // the decode below reuses the session's buffers
    return decode_batch_slices(&s, B, encoded.data(), stride, encode_us, mel_us, [&](int i, const float *slice) {
        return decode_and_populate(s, m, slice, valid[static_cast<size_t>(i)], width, i);
    });
}

// Tries the shared graph first and falls back to one clip at a time when a mel fails, the model is
// a zapformer or the longest clip is over the limit.
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params) {
    if (!usable(session) || samples == nullptr || counts == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<GigaamSession &>(*session);
    const auto &m = static_cast<const GigaamModel &>(*session->model);
    debug::init();
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    const int workers = std::max(1, std::min(threads, n));
    // Splits the threads between clips and the work inside each: 8 threads and 3 clips give 3
    // workers with 2 threads each, 16 threads and 2 clips give 2 workers with 8.
    const int per_utterance = std::max(threads / workers, 1);
    std::vector<std::vector<float>> mels(static_cast<size_t>(n));
    std::vector<int> n_mel(static_cast<size_t>(n), 0);
    const auto start = Clock::now();
    // Each call writes only its own entries of mels and n_mel, both sized beforehand, so the
    // workers need no lock.
    const bool all_ok = parallel_for_all(n, workers, [&](int i) {
        const size_t k = static_cast<size_t>(i);
        // One null or empty clip fails the joint pass, and the whole batch then goes through the
        // serial path, where run rejects just that clip.
        if (samples[i] == nullptr || counts[i] < 1) return false;
        int32_t frames = 0;
        if (m.mel.compute(samples[i], counts[i], mels[k], frames, per_utterance) != TRANSCRIBE_OK) return false;
        n_mel[k] = frames;
        return frames >= 1;
    });
    const int64_t mel_us = micros_since(start);
    if (!all_ok) return run_batch_per_utterance(session, samples, counts, n, params);
    // The multi-rate graph encodes one utterance.
    if (m.hp.zapformer()) return run_batch_per_utterance(session, samples, counts, n, params);
    // n is at least 1 here, so the range is never empty and the iterator can be dereferenced.
    const int32_t max_mel = *std::max_element(n_mel.begin(), n_mel.end());
    // The limit applies to the longest clip because all the others are padded to it; one long clip
    // therefore sends the whole batch down the serial path.
    if (max_mel > kBatchMaxMelFrames) return run_batch_per_utterance(session, samples, counts, n, params);
    return run_batch_encode(s, m, mels, n_mel, m.hp.num_mels, max_mel, mel_us);
}

} // namespace transcribe::gigaam
