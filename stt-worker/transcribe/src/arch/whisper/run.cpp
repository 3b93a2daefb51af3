// One whisper run: the mel once, then windows of it encoded, prompted and decoded with temperature
// fallback, cut into timed segments, the next window starting at the last completed segment.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "arch/whisper/decoder.h"
#include "arch/whisper/model.h"
#include "arch/whisper/prompt.h"
#include "arch/whisper/rules.h"
#include "arch/whisper/segments.h"
#include "blocks/encdec_step_loop.h"
#include "core/batch.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::whisper {
namespace {

// Bounds the tokens one attempt can keep. The batch loop reaches the same 256 with one token from
// the prompt and up to 255 steps.
constexpr int kMaxSteps = 256;
// Marks blocked columns in the float masks, where open ones are 0. The half-precision step masks
// use minus infinity instead, since -1e9 is outside the range of a 16-bit float.
constexpr float kMasked = -1e9f;

// The steady clock does not jump when the system time is changed, so differences between two
// readings stay usable as durations.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Metal, Vulkan, CUDA, ROCm, SYCL and any other GPU; the CPU and accelerator kinds are not.
bool gpu_kind(BackendKind k) { return k != BACKEND_UNKNOWN && k != BACKEND_CPU && k != BACKEND_ACCEL; }

// Copies as many bytes as the tensor holds, so `data` must be at least that long and of the
// tensor's element type. The tensor needs memory first, which is why the inputs are set after the
// graph is allocated.
void set_input(ggml_tensor *t, const void *data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); }

// Every row is alike: columns that hold encoder frames are open, padding is blocked. A capacity of
// 4 with 3 frames gives 0, 0, 0, kMasked.
std::vector<float> cross_row(int64_t capacity, int64_t rows, int enc_frames) {
    std::vector<float> m(static_cast<size_t>(capacity * rows), kMasked);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < std::min<int64_t>(enc_frames, capacity); ++c) m[static_cast<size_t>(r * capacity + c)] = 0;
    return m;
}

// Rows of a self mask over `width` columns: row r of n sees columns up to n_past + r.
std::vector<float> self_rows(int64_t width, int64_t rows, int64_t n_past) {
    // With a width of 4, two rows and n_past 1, row 0 opens columns 0 and 1, and row 1 opens
    // columns 0 to 2.
    std::vector<float> m(static_cast<size_t>(width * rows), kMasked);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c <= n_past + r && c < width; ++c) m[static_cast<size_t>(r * width + c)] = 0;
    return m;
}

// Both formats take one size_t, the block's index. A missing block is passed over without shifting
// the numbers of the later ones.
void dump_blocks(const std::vector<ggml_tensor *> &blocks, const char *name_format, const char *ref_format) {
    char name[64], ref[64];
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i] == nullptr) continue;
        std::snprintf(name, sizeof name, name_format, i);
        std::snprintf(ref, sizeof ref, ref_format, i);
        debug::dump_tensor(name, blocks[i], ref);
    }
}

std::vector<float> read_row(const ggml_tensor *t, int64_t row, int64_t width) {
    std::vector<float> out(static_cast<size_t>(width));
    // The offset is counted in floats of `width`, so `width` has to equal the tensor's row length;
    // any other value would start inside a different row.
    ggml_backend_tensor_get(t, out.data(), static_cast<size_t>(row * width) * sizeof(float), out.size() * sizeof(float));
    return out;
}

// Microsecond totals of one run's graph stages and host-side token work.
struct Perf {
    struct Stage {
        // `tget` is the time spent copying results back to the host. `cpu` is filled for the
        // prompt and step stages, where tokens are chosen, and stays 0 for the others.
        int64_t build = 0, alloc = 0, compute = 0, tget = 0, cpu = 0;
        int64_t total() const { return build + alloc + compute + tget + cpu; }
    };
    struct Host {
        int64_t suppress = 0, ts = 0, sample = 0, logprob = 0;
    };
    // `prompts` grows once per attempt and `chunks` once per window, so in a finished run a higher
    // `prompts` means that windows were decoded again at a higher temperature.
    int chunks = 0, encs = 0, crosses = 0, prompts = 0, steps = 0;
    Stage enc, cross, prompt, step;
    Host prompt_host, step_host;

    // Adds the time since `mark` to `acc` and moves the mark.
    static void lap(int64_t &acc, int64_t &mark) {
        const int64_t t = now_us();
        acc += t - mark;
        mark = t;
    }

    void report() const {
        const auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
        // With no steps the divisor becomes 1, and the averages print as 0 instead of dividing by
        // zero.
        const double n = steps > 0 ? static_cast<double>(steps) : 1.0;
        const auto avg = [&](int64_t us) { return static_cast<double>(us) / n; };
        const int lv = TRANSCRIBE_LOG_DEBUG;
        log_msg(lv, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", chunks, encs, crosses,
                prompts, steps);
        log_msg(lv, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
                ms(enc.total()), ms(enc.build), ms(enc.alloc), ms(enc.compute), ms(enc.tget));
        log_msg(lv, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f", ms(cross.total()),
                ms(cross.build), ms(cross.alloc), ms(cross.compute));
        log_msg(lv, "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                ms(prompt.total()), ms(prompt.build), ms(prompt.alloc), ms(prompt.compute), ms(prompt.tget),
                ms(prompt.cpu));
        log_msg(lv, "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                ms(step.total()), ms(step.build), ms(step.alloc), ms(step.compute), ms(step.tget), ms(step.cpu));
        log_msg(lv, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
                avg(step.build), avg(step.alloc), avg(step.compute), avg(step.tget), avg(step.cpu));
        log_msg(lv, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                ms(prompt_host.suppress), ms(prompt_host.ts), ms(prompt_host.sample), ms(prompt_host.logprob));
        log_msg(lv, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                ms(step_host.suppress), ms(step_host.ts), ms(step_host.sample), ms(step_host.logprob));
        log_msg(lv, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
                avg(step_host.suppress), avg(step_host.ts), avg(step_host.sample), avg(step_host.logprob));
    }
};

// The state of one run over one session. The calls depend on each other in this order: the
// encoder, language detection if needed, prepare_cache, fill_cross, then one attempt per
// temperature. finish() turns the collected tokens into the session's result. It holds references
// to the session, the model and the parameters and must not outlive them. Batch borrows its
// encoder, language detection, graph helpers and token choice.
struct Run {
    WhisperSession &s;
    const WhisperModel &m;
    const transcribe_run_params &params;
    transcribe_whisper_run_ext ext{};
    WhisperIds ids;
    WhisperPromptPlan plan;
    std::vector<float> temperatures;
    FallbackThresholds thresholds;
    // Highest timestamp index allowed as the first token of an attempt; negative means no limit.
    int32_t max_initial = -1;
    bool want_ts = false;
    int32_t language = -1, task = -1;
    std::mt19937 gen;
    // Set by the encoder. The cache shape, the decoder graphs and the cross masks are sized from
    // it, so the encoder has to run first.
    int enc_frames = 0;
    int64_t decode_start = 0;
    bool encoded = false;
    // raw_tokens begins with the prefix and takes in timestamps and special ids; text_tokens
    // receives just the ids that pass is_text_token, and becomes the full text.
    std::vector<int32_t> text_tokens, raw_tokens;
    // Sampling weights, kept here so that a draw need not allocate for each token.
    std::vector<double> scratch;
    Perf perf;

    // One attempt's outcome.
    struct Attempt {
        std::vector<int32_t> tokens;
        // The end token is not stored in `tokens`; this flag lets the compression measure add it
        // back.
        bool ended_by_eot = false;
        // Sum and count take in the choice of the end token too: three tokens followed by eot give
        // a count of 4.
        double lp_sum = 0.0;
        int64_t lp_count = 0;
        float no_speech = 0.0f;
        float compression = 0.0f;
        float avg_logprob = 0.0f;
    };

    Run(WhisperSession &session, const WhisperModel &model, const transcribe_run_params &p)
        : s(session), m(model), params(p) {}

    // The context is shared by every graph of the session, and a call here resets or replaces it.
    // Tensors and graphs built in it before are then dead, so whatever is needed from an earlier
    // graph has to be read out first.
    bool ensure_compute_ctx(size_t bytes) {
        if (s.compute_ctx != nullptr && s.compute_ctx_size >= bytes) {
            ggml_reset(s.compute_ctx);
            return true;
        }
        if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
        // The last field turns off data allocation: the context holds tensor and graph
        // descriptions, and the data itself lives in backend buffers.
        ggml_init_params ip{bytes, nullptr, true};
        s.compute_ctx = ggml_init(ip);
        // After a failure the size is 0 and the pointer null, so the next call tries again and
        // does not free the old context twice.
        s.compute_ctx_size = s.compute_ctx ? bytes : 0;
        return s.compute_ctx != nullptr;
    }

    int ensure_sched() {
        // The scheduler is stored in the session and reused by later runs, so its threads are
        // configured here once, at creation.
        if (s.sched != nullptr) return TRANSCRIBE_OK;
        s.sched = new_session_sched(s, m.plan.backends, 16384);
        if (s.sched == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
            return TRANSCRIBE_ERR_BACKEND;
        }
        configure_sched_n_threads(s.sched, s.n_threads);
        return TRANSCRIBE_OK;
    }

    int alloc(ggml_cgraph *g, const char *what) {
        // Releases the placement of the previous graph. Its outputs must have been copied out by
        // now, because the new graph may take the same memory.
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, g)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: alloc_graph failed (%s)", what);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        return TRANSCRIBE_OK;
    }

    int compute(ggml_cgraph *g, const char *what) {
        const ggml_status st = transcribe::compute_graph(s.sched, g);
        if (st != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: %s compute failed (%d)", what, static_cast<int>(st));
            return TRANSCRIBE_ERR_BACKEND;
        }
        return TRANSCRIBE_OK;
    }

    // Encodes one window and leaves the result in s.enc_out, where language detection and the
    // cross cache read it. `mel` is frame-major and holds n_frames rows of enc_n_mels values.
    // `first` affects just the debug dumps.
    int run_whisper_encoder_on_window(const float *mel, int n_frames, bool first) {
        if (!ensure_compute_ctx(8 * kMiB)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        int64_t mark = now_us();
        WhisperEncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, m.hp, n_frames, s.encoder_flash, "whisper");
        if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
        const int d = static_cast<int>(g.output->ne[0]), t = static_cast<int>(g.output->ne[1]);
        // The stored tensor is replaced when the shape changes. Windows are padded to one length,
        // so within a run it is normally allocated once.
        if (s.enc_out.tensor == nullptr || s.enc_out.d_model != d || s.enc_out.T != t) {
            s.enc_out.free();
            if (!enc_out_init(s.enc_out, m.plan.primary, d, t)) {
                log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: enc_out_init failed");
                return TRANSCRIBE_ERR_OUT_OF_MEMORY;
            }
        }
        ggml_tensor *view = ggml_view_2d(s.compute_ctx, s.enc_out.tensor, d, t, s.enc_out.tensor->nb[1], 0);
        // Makes the copy into enc_out part of the graph. The output itself sits in scheduler
        // memory, which the next graph takes over.
        ggml_build_forward_expand(g.graph, ggml_cpy(s.compute_ctx, g.output, view));
        if (int st = ensure_sched()) return st;
        Perf::lap(perf.enc.build, mark);
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        // The mel tensor has no memory until the scheduler has placed the graph, so the upload
        // cannot move up to the build step.
        ggml_backend_tensor_set(g.mel_in, mel, 0, static_cast<size_t>(n_frames) * m.hp.enc_n_mels * sizeof(float));
        Perf::lap(perf.enc.alloc, mark);
        if (int st = compute(g.graph, "encoder graph")) return st;
        Perf::lap(perf.enc.compute, mark);
        ++perf.encs;
        if (first && debug::enabled()) {
            debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
            if (g.conv1) debug::dump_tensor("enc.conv1.out", g.conv1, "encoder.conv1");
            if (g.conv2) debug::dump_tensor("enc.conv2.out", g.conv2, "encoder.conv2");
            if (g.pos_emb) debug::dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
            if (g.embed) debug::dump_tensor("enc.embed.out", g.embed, "encoder.embed");
            dump_blocks(g.blocks, "enc.block.%zu.out", "encoder.block%zu.out");
            debug::dump_tensor("enc.final", g.output, "encoder.final");
        }
        enc_frames = t;
        return TRANSCRIBE_OK;
    }

    // Runs the decoder on the start token alone and takes the language whose token has the largest
    // logit. Raw logits are enough because the values are just compared with each other. It needs
    // the encoder output of the window in question in s.enc_out, and does not use the key/value
    // cache.
    int detect_language() {
        // This graph takes the encoder output as an input tensor, so the data goes through host
        // memory.
        std::vector<float> host(static_cast<size_t>(s.enc_out.d_model) * s.enc_out.T);
        ggml_backend_tensor_get(s.enc_out.tensor, host.data(), 0, host.size() * sizeof(float));
        if (!ensure_compute_ctx(16 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        WhisperDecoderGraph g = build_decoder_prefill_graph(s.compute_ctx, m.w, m.hp, 1, enc_frames, s.decoder_flash);
        if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
        if (int st = alloc(g.graph, "language")) return st;
        set_input(g.token_ids, &ids.sot);
        if (ggml_tensor *pos = ggml_graph_get_tensor(g.graph, "dec.pos_ids")) {
            const int32_t zero = 0;
            set_input(pos, &zero);
        }
        set_input(g.encoder_out, host.data());
        if (int st = compute(g.graph, "language detection")) return st;
        const std::vector<float> out = read_row(g.output, 0, ids.vocab);
        int best = -1;
        for (size_t i = 0; i < m.language_token_ids.size(); ++i) {
            const int32_t id = m.language_token_ids[i];
            // An id outside the vocabulary would read past the row, so that language cannot win.
            if (id < 0 || id >= ids.vocab) continue;
            // `best` is an index into the language tables, not a token id. The strict comparison
            // lets the earlier language win a tie.
            if (best < 0 || out[static_cast<size_t>(id)] > out[static_cast<size_t>(m.language_token_ids[static_cast<size_t>(best)])])
                best = static_cast<int>(i);
        }
        // When no language has a usable id, `language` stays negative and the status is still OK;
        // the callers test for that and decide what to do.
        if (best >= 0) {
            language = m.language_token_ids[static_cast<size_t>(best)];
            s.detected_language = m.languages[static_cast<size_t>(best)];
        }
        return TRANSCRIBE_OK;
    }

    ggml_type kv_element_type() const {
        // A kv_type of 1 forces 32-bit floats and 2 forces 16-bit. Any other value follows the
        // model: 32-bit if the first decoder block's query weights are stored that way, otherwise
        // 16-bit.
        if (s.kv_type == 1) return GGML_TYPE_F32;
        if (s.kv_type != 2 && !m.w.dec_blocks.empty() && m.w.dec_blocks[0].self_q_w != nullptr &&
            m.w.dec_blocks[0].self_q_w->type == GGML_TYPE_F32)
            return GGML_TYPE_F32;
        return GGML_TYPE_F16;
    }

    int prepare_cache() {
        WhisperKvCache &kv = s.kv;
        // The cache survives between windows and runs as long as its shape fits. The n_batch test
        // turns away one left behind by a batch run. Old contents do no harm: fill_cross rewrites
        // the cross part, and each attempt restarts the self part at position 0.
        if (kv.ctx != nullptr && kv.n_batch == 1 && kv.n_ctx == ids.n_text_ctx && kv.t_enc == enc_frames) return 0;
        kv.free();
        if (!kv_cache_init(kv, m.plan.primary, ids.n_text_ctx, enc_frames, m.hp.dec_d_model, m.hp.dec_n_layers,
                           kv_element_type())) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: KV cache init failed");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        return TRANSCRIBE_OK;
    }

    // Computes the cross-attention keys and values of the current window once, so that the prompt
    // and the steps of each temperature share them. It reads s.enc_out and writes into s.kv, so
    // the encoder and prepare_cache must both have run for this window.
    int fill_cross() {
        if (!ensure_compute_ctx(8 * kMiB)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        int64_t mark = now_us();
        WhisperDecoderGraph g = build_cross_kv_graph(s.compute_ctx, m.w, m.hp, s.kv, s.enc_out.tensor, enc_frames);
        if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
        Perf::lap(perf.cross.build, mark);
        if (int st = alloc(g.graph, "cross_kv")) return st;
        Perf::lap(perf.cross.alloc, mark);
        if (int st = compute(g.graph, "cross_kv")) return st;
        Perf::lap(perf.cross.compute, mark);
        ++perf.crosses;
        s.kv.cross_ready = true;
        return TRANSCRIBE_OK;
    }

    // Suppression, the timestamp rules and the choice; adds the log-probability to the attempt.
    int32_t choose(std::vector<float> &logits, Attempt &a, float t, bool first) { return choose(logits, a, t, first, gen); }

    // Changes `logits` in place. The generator is passed in so that each batch stream can draw
    // from its own; the overload above uses the run's. `first` marks the choice made from the
    // prompt's last row.
    int32_t choose(std::vector<float> &logits, Attempt &a, float t, bool first, std::mt19937 &g) {
        Perf::Host &host = first ? perf.prompt_host : perf.step_host;
        const int64_t start = now_us();
        int64_t mark = start;
        apply_suppress_list(logits, m.hp.suppress_tokens);
        // The second list applies just to the first token of an attempt.
        if (first) apply_suppress_list(logits, m.hp.begin_suppress_tokens);
        Perf::lap(host.suppress, mark);
        // a.tokens holds what this attempt has produced and not the prompt, so the first choice
        // after the prompt follows the rules for an empty list and, with timestamps on, must be a
        // timestamp.
        apply_whisper_timestamp_rules(logits, a.tokens, want_ts, ids.no_timestamps, ids.timestamp_begin, ids.vocab,
                                      ids.eot, max_initial);
        Perf::lap(host.ts, mark);
        int32_t token = 0;
        float lp = 0.0f;
        // The greedy path gets token and log-probability from one call, so its logprob time is
        // booked under sample.
        if (t <= 0.0f) {
            token = sample_argmax_and_logprob(logits, &lp);
            Perf::lap(host.sample, mark);
        } else {
            token = sample_from_logits(logits, t, g, &scratch);
            Perf::lap(host.sample, mark);
            lp = logprob_of_token_hf(logits, token, t);
            Perf::lap(host.logprob, mark);
        }
        (first ? perf.prompt : perf.step).cpu += mark - start;
        // Added before the caller looks for eot, so the end token's probability counts towards the
        // average.
        a.lp_sum += lp;
        ++a.lp_count;
        return token;
    }

    bool reusable_path() const {
        // An override of 1 selects the step graph that is built once; any other non-negative value
        // selects a graph per step. Without an override, GPUs use the reusable graph unless
        // debugging is on, since the dump of step logits exists just on the other path.
        if (s.step_path_override >= 0) return s.step_path_override == 1;
        return gpu_kind(m.plan.primary_kind) && !debug::enabled();
    }

    // Decodes the window once at temperature `t`: the whole prompt goes through one graph, then
    // one token per step until eot, the step limit or a full cache. On success `a` holds the
    // tokens and their measures. After an error or an abort it may be partly filled, and the
    // measures at the end are not computed.
    int attempt(const std::vector<int32_t> &prompt, float t, bool first_attempt, bool dumps, Attempt &a) {
        a = Attempt{};
        // Forgets the self-attention positions of the previous attempt. The cross part filled for
        // this window stays valid.
        s.kv.n_past = s.kv.n_kv = 0;
        const int n = static_cast<int>(prompt.size());
        const int pad = kv_pad_self_attn(m.plan.primary_kind, s.decoder_flash);
        if (!ensure_compute_ctx(16 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        int64_t mark = now_us();
        WhisperDecoderGraph g =
            build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, n, 0, enc_frames, pad, false, s.decoder_flash);
        if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
        Perf::lap(perf.prompt.build, mark);
        if (int st = alloc(g.graph, "prompt")) return st;
        set_input(g.token_ids, prompt.data());
        std::vector<int32_t> pos(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
        set_input(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos.data());
        if (g.causal_mask) {
            // One row per prompt position; columns past the prompt stay masked.
            std::vector<float> mask = self_rows(g.causal_mask->ne[0], g.causal_mask->ne[1], 0);
            for (int64_t r = 0; r < g.causal_mask->ne[1]; ++r)
                for (int64_t c = n; c < g.causal_mask->ne[0]; ++c) mask[static_cast<size_t>(r * g.causal_mask->ne[0] + c)] = kMasked;
            set_input(g.causal_mask, mask.data());
        }
        if (g.cross_mask) set_input(g.cross_mask, cross_row(g.cross_mask->ne[0], g.cross_mask->ne[1], enc_frames).data());
        Perf::lap(perf.prompt.alloc, mark);
        if (int st = compute(g.graph, "prompt")) return st;
        Perf::lap(perf.prompt.compute, mark);
        ++perf.prompts;
        // The next step takes its position and cache row from n_past, so this has to be set before
        // the loop and only once the prompt has been computed.
        s.kv.n_past = s.kv.n_kv = n;
        if (dumps && debug::enabled()) dump_decoder(g);
        // The prompt's logits do not depend on the temperature, so the no-speech probability is
        // read on the first attempt and the caller reuses it for the rest.
        if (first_attempt) {
            // The start token the prompt places; caller ids in the previous text may hold it too.
            const auto sot_at = std::find(prompt.rbegin(), prompt.rend(), ids.sot);
            if (sot_at != prompt.rend()) {
                // Turns the reverse iterator into a row number: in a prompt of 5 with the token at
                // index 2, the distance to rend is 3, and minus 1 gives 2.
                const std::vector<float> row = read_row(g.output, prompt.rend() - sot_at - 1, ids.vocab);
                a.no_speech = whisper_no_speech_prob(row.data(), ids.vocab, ids.no_timestamps);
            }
        }
        mark = now_us();
        // Row n - 1 predicts the token after the prompt. It is copied to the host here because the
        // step graph set up below resets the context and the scheduler.
        std::vector<float> logits = read_row(g.output, n - 1, ids.vocab);
        Perf::lap(perf.prompt.tget, mark);
        int32_t token = choose(logits, a, t, true);

        const bool reusable = reusable_path();
        WhisperStepGraph sg;
        std::vector<ggml_fp16_t> step_mask;
        if (reusable) {
            // The step graph has a fixed width with room for the prompt and kMaxSteps. A prompt of
            // 4 needs 260, which doubles 256 to 512, and a context of 448 then cuts it to 448.
            int max_n_kv = 256;
            while (max_n_kv < n + kMaxSteps) max_n_kv *= 2;
            max_n_kv = std::min(max_n_kv, ids.n_text_ctx);
            if (!ensure_compute_ctx(8 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
            mark = now_us();
            // Built and placed once per attempt; the steps change its inputs and not its shape.
            // Without that, each token would pay for a build and an allocation.
            sg = build_step_graph(s.compute_ctx, m.w, m.hp, s.kv, max_n_kv, enc_frames, s.decoder_flash);
            if (sg.graph == nullptr || sg.logits == nullptr) {
                log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: build_step_graph failed");
                return TRANSCRIBE_ERR_GGUF;
            }
            Perf::lap(perf.step.build, mark);
            ggml_backend_sched_reset(s.sched);
            if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
                log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: sched_alloc_graph failed (step)");
                return TRANSCRIBE_ERR_OUT_OF_MEMORY;
            }
            // Starts with every position blocked and then opens those of the prompt. Rows beyond
            // them may still hold keys from an earlier attempt, which must stay hidden.
            step_mask.assign(static_cast<size_t>(sg.max_n_kv), ggml_fp32_to_fp16(-INFINITY));
            for (int i = 0; i < n && i < sg.max_n_kv; ++i) step_mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
            // Uploaded once, since the encoder frames do not change between steps.
            if (sg.cross_mask) set_input(sg.cross_mask, cross_row(sg.cross_mask->ne[0], 1, enc_frames).data());
            Perf::lap(perf.step.alloc, mark);
        }

        for (int step = 0; step < kMaxSteps; ++step) {
            // Tested before the push, so eot does not enter the tokens and is not fed to the
            // decoder.
            if (token == ids.eot) {
                a.ended_by_eot = true;
                break;
            }
            if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
            // Stored before the room checks: when the cache is full, the last chosen token is kept
            // although there is no position left to feed it.
            a.tokens.push_back(token);
            const int n_past = s.kv.n_past;
            if (n_past >= ids.n_text_ctx) break;
            if (reusable && n_past >= sg.max_n_kv) {
                log_msg(TRANSCRIBE_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", sg.max_n_kv, n_past);
                break;
            }
            const int32_t pos_now = n_past;
            mark = now_us();
            if (reusable) {
                // The cache row goes in as 64 bits and the position as 32. set_input copies the
                // tensor's own byte count, so these types have to match the tensors.
                const int64_t row = n_past;
                set_input(sg.token_id, &token);
                set_input(sg.pos_id, &pos_now);
                set_input(sg.kv_idx, &row);
                // The token must see its own position, so that is opened before the graph runs.
                // Earlier ones stay open: after a prompt of 4, the first step opens index 4.
                step_mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
                set_input(sg.self_mask, step_mask.data());
                Perf::lap(perf.step.alloc, mark);
                if (int st = compute(sg.graph, "step")) return st;
                Perf::lap(perf.step.compute, mark);
                // Moved on once the step has succeeded, so n_past counts positions whose keys are
                // really in the cache.
                s.kv.n_past = s.kv.n_kv = n_past + 1;
                logits = read_row(sg.logits, 0, ids.vocab);
                Perf::lap(perf.step.tget, mark);
            } else {
                // Here each step builds and places a fresh graph for its n_past, so the context is
                // reset every time and the mask is made anew.
                if (!ensure_compute_ctx(4 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
                WhisperDecoderGraph sg1 = build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, 1, n_past, enc_frames,
                                                                 pad, true, s.decoder_flash);
                if (sg1.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
                Perf::lap(perf.step.build, mark);
                if (int st = alloc(sg1.graph, "step")) return st;
                set_input(sg1.token_ids, &token);
                set_input(ggml_graph_get_tensor(sg1.graph, "dec.pos_ids"), &pos_now);
                if (sg1.causal_mask) set_input(sg1.causal_mask, self_rows(sg1.causal_mask->ne[0], 1, n_past).data());
                if (sg1.cross_mask) set_input(sg1.cross_mask, cross_row(sg1.cross_mask->ne[0], 1, enc_frames).data());
                Perf::lap(perf.step.alloc, mark);
                if (int st = compute(sg1.graph, "step")) return st;
                Perf::lap(perf.step.compute, mark);
                s.kv.n_past = s.kv.n_kv = n_past + 1;
                logits = read_row(sg1.output, 0, ids.vocab);
                Perf::lap(perf.step.tget, mark);
                // Steps count from 0, so 19 is the twentieth step, matching the dump's name.
                if (dumps && step == 19 && debug::enabled() && sg1.logits_raw)
                    debug::dump_tensor("dec.logits_raw.gen20", sg1.logits_raw, "decoder.logits_raw.gen20");
            }
            ++perf.steps;
            token = choose(logits, a, t, false);
        }
        // The end token is part of the measured bytes, which slightly changes the ratio of short
        // outputs. The batch path does the same, so both judge equal tokens alike.
        std::vector<int32_t> measured = a.tokens;
        if (a.ended_by_eot) measured.push_back(ids.eot);
        a.compression = compute_compression_ratio_hf(measured, ids.vocab);
        a.avg_logprob = whisper_average_logprob(a.lp_sum, a.lp_count);
        return TRANSCRIBE_OK;
    }

    void dump_decoder(const WhisperDecoderGraph &g) {
        if (g.token_emb) debug::dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
        if (g.pos_emb) debug::dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
        if (g.embed_sum) debug::dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
        dump_blocks(g.blocks, "dec.block.%zu.out", "decoder.block%zu.out");
        if (g.before_head) debug::dump_tensor("dec.out_before_head", g.before_head, "decoder.output_before_head");
        if (g.logits_raw) debug::dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
        if (g.logits) debug::dump_tensor("dec.logits", g.logits, "decoder.logits");
    }

    // Publishes what has been collected so far. It runs at the normal end and on an abort seen in
    // the window loop or the decoder, which is how a partial transcript is kept; the other error
    // returns do not come through here.
    void finish() {
        // decode_start has no meaning until the first window has been encoded, hence the flag.
        s.decode_us = encoded ? now_us() - decode_start : 0;
        const std::string full = whisper_trim(
            text_tokens.empty() ? std::string()
                                : m.vocab.decode(text_tokens.data(), static_cast<int64_t>(text_tokens.size())));
        s.full_text = full;
        s.raw_text = whisper_decode_raw(m.vocab, raw_tokens, ids.timestamp_begin);
        // Without timestamps the text goes out as one segment whose times keep their defaults.
        if (!want_ts) {
            transcribe_session::SegmentEntry seg;
            seg.text = full;
            s.segments.push_back(std::move(seg));
        }
        s.returned_timestamp_kind = want_ts ? 2 : 0;
        s.has_result = true;
        if (env::flag("TRANSCRIBE_PERF_DEBUG")) perf.report();
    }
};

// The task and language tokens of the decoder prompt (-1 when unused or still to detect); a status
// when the model cannot serve the request.
int resolve_task_and_language(const WhisperModel &m, const transcribe_run_params *params, int32_t &task,
                              int32_t &language) {
    task = language = -1;
    // Language detection support stands for being multilingual here. Other models get neither a
    // task nor a language token in the prompt.
    const bool multilingual = m.caps.lang_detect != 0;
    if (multilingual) {
        task = params->task == 1 ? m.hp.translate_token_id : m.hp.transcribe_token_id;
        if (task < 0) return TRANSCRIBE_ERR_GGUF;
    } else if (params->task == 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // A null or empty language leaves `language` at -1. On a multilingual model that tells the
    // callers to detect it from the audio.
    if (params->language != nullptr && params->language[0] != '\0') {
        if (!multilingual) {
            if (std::strcmp(params->language, "en") != 0) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                        params->language);
                return TRANSCRIBE_ERR_INVALID_ARG;
            }
        } else {
            const auto it = std::find(m.languages.begin(), m.languages.end(), std::string(params->language));
            const size_t i = static_cast<size_t>(it - m.languages.begin());
            // The names and the token ids are two tables matched by index, so a name past the end
            // of the id table, or with a negative id, is refused like an unknown one.
            if (it == m.languages.end() || i >= m.language_token_ids.size() || m.language_token_ids[i] < 0) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                        params->language);
                return TRANSCRIBE_ERR_INVALID_ARG;
            }
            language = m.language_token_ids[i];
        }
    }
    return TRANSCRIBE_OK;
}

} // namespace

// Computes the mel of the whole input, then moves a window along it. Each window is encoded,
// prompted and decoded at rising temperatures until one attempt is accepted or skipped, then cut
// into segments that say how far to advance. Results go into the session, which also lends the
// buffers, the scheduler and the cache, so one session cannot serve two runs at once.
int whisper_run(transcribe_session *session, const float *samples, int n_samples, const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || n_samples < 1 || params == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // The static casts below are valid only for a session whose model belongs to this
    // architecture.
    if (session->model == nullptr || session->model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<WhisperSession &>(*session);
    const auto &m = static_cast<const WhisperModel &>(*session->model);
    if (m.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();

    const int64_t mel_start = now_us();
    if (!m.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_ERR_GGUF;
    }
    // Both fallbacks describe the same length: 3000 frames of 10 ms are 30 seconds, as are 480000
    // samples at 16 kHz.
    const int window_frames = m.hp.fe_nb_max_frames >= 1 ? m.hp.fe_nb_max_frames : 3000;
    const int window_samples = m.hp.fe_n_samples >= 1 ? m.hp.fe_n_samples : 480000;
    const int n_mels = m.hp.enc_n_mels;
    std::vector<float> padded;
    // Input of up to one window is padded with silence to the full length, so its mel must come
    // out at exactly window_frames, which is checked below. Longer input goes through whole.
    const bool short_form = n_samples <= window_samples;
    if (short_form) {
        padded.assign(static_cast<size_t>(window_samples), 0.0f);
        std::memcpy(padded.data(), samples, static_cast<size_t>(n_samples) * sizeof(float));
    }
    std::vector<float> band_major;
    int32_t got_mels = 0, n_frames = 0;
    if (transcribe_status st = m.mel->compute(short_form ? padded.data() : samples,
                                              short_form ? padded.size() : static_cast<uint64_t>(n_samples),
                                              band_major, got_mels, n_frames)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", static_cast<int>(st));
        return st;
    }
    if (got_mels != n_mels) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", got_mels, n_mels);
        return TRANSCRIBE_ERR_GGUF;
    }
    if (short_form && n_frames != window_frames) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", n_frames, window_frames);
        return TRANSCRIBE_ERR_GGUF;
    }
    // Turns the mel from band-major to frame-major, so that any window of frames is one block for
    // memcpy. With 80 bands and 3000 frames, band 2 of frame 5 moves from index 6005 to 402.
    s.mel.assign(static_cast<size_t>(n_frames) * n_mels, 0.0f);
    for (int b = 0; b < n_mels; ++b)
        for (int f = 0; f < n_frames; ++f)
            s.mel[static_cast<size_t>(f) * n_mels + b] = band_major[static_cast<size_t>(b) * n_frames + f];
    s.mel_us = now_us() - mel_start;
    if (n_frames < 1) return TRANSCRIBE_ERR_GGUF;

    Run r(s, m, *params);
    r.ids = whisper_ids(m);
    if (params->timestamps == 3) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    const bool multilingual = m.caps.lang_detect != 0;
    if (int st = resolve_task_and_language(m, params, r.task, r.language)) return st;
    const bool has_prefix = params->prefix != nullptr && params->prefix[0] != '\0';
    // A prefix turns timestamps off for kind 1 but not for kind 2, where they were asked for
    // outright.
    r.want_ts = params->timestamps == 2 || (params->timestamps == 1 && !has_prefix);

    // The refusals above leave the session's earlier result in place; from here on it is gone,
    // even if a later check fails.
    s.clear_result();
    s.traces.clear();
    r.text_tokens.reserve(256);
    r.raw_tokens.reserve(256);

    if (int st = transcribe_ext_check(params->ext, TRANSCRIBE_WHISPER_RUN_EXT_KIND, 80)) return st;
    if (params->ext != nullptr) {
        std::memcpy(&r.ext, params->ext, sizeof r.ext);
    } else {
        transcribe_whisper_run_ext_init(&r.ext);
    }
    r.temperatures = whisper_temperatures(r.ext.temperature, r.ext.temperature_increment);
    r.max_initial = whisper_max_initial_index(r.ext.max_initial_timestamp);
    r.thresholds = {r.ext.compression_ratio_threshold, r.ext.logprob_threshold, r.ext.no_speech_threshold};
    // A seed of 0 asks for a random one; any other value makes sampling repeatable. The generator
    // is seeded once per run, so its draws carry on from window to window.
    uint32_t seed = r.ext.seed;
    if (seed == 0) seed = std::random_device("/dev/urandom")();
    r.gen.seed(seed);

    if (int st = whisper_prepare_prompt(m, params, r.ext, r.plan)) return st;
    // The raw text starts with the prefix, which the decoder is given and does not produce itself.
    // It is not added to text_tokens.
    r.raw_tokens = r.plan.prefix;

    // Counted in mel frames of 10 ms, like every length in the loop; the millisecond values below
    // are ten times as large.
    int seek = 0;
    std::vector<float> window(static_cast<size_t>(window_frames) * n_mels);
    while (seek < n_frames) {
        // Windows already finished are published before the abort is returned.
        if (abort_requested(s)) {
            r.finish();
            return TRANSCRIBE_ERR_ABORTED;
        }
        const bool first = seek == 0;
        ++r.perf.chunks;
        const int win = std::min(n_frames - seek, window_frames);
        // The last window may be shorter. Clearing the buffer keeps frames of the previous window
        // out of its tail, while the encoder still gets window_frames rows each time.
        std::fill(window.begin(), window.end(), 0.0f);
        std::memcpy(window.data(), s.mel.data() + static_cast<size_t>(seek) * n_mels,
                    static_cast<size_t>(win) * n_mels * sizeof(float));
        const int64_t enc_start = now_us();
        if (int st = r.run_whisper_encoder_on_window(window.data(), window_frames, first)) return st;
        if (first) {
            // Covers the encoding of the first window alone. Later windows are encoded while the
            // decode clock is running, so decode_us contains their encoder time.
            s.encode_us = now_us() - enc_start;
            r.decode_start = now_us();
            r.encoded = true;
            // Detected once, on the first window; r.language then keeps the result for the rest of
            // the run.
            if (multilingual && r.language < 0 && !m.language_token_ids.empty()) {
                if (int st = r.detect_language()) return st;
            }
        }
        if (multilingual && r.language < 0) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: could not resolve a decoder language token");
            return TRANSCRIBE_ERR_GGUF;
        }
        // Made anew for each window, since the history and the condition flag change after every
        // pass.
        const std::vector<int32_t> prompt =
            whisper_window_prompt(r.plan, r.ids, first, multilingual ? r.language : -1, r.task, r.want_ts);
        // A prompt that fills the context leaves no position for a generated token, so equality is
        // refused as well.
        if (static_cast<int64_t>(prompt.size()) >= r.ids.n_text_ctx) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
                    static_cast<int>(prompt.size()), static_cast<long long>(r.ids.n_text_ctx));
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        // The order matters: the cross values are written into the cache that prepare_cache
        // provides, and its shape depends on the encoder output.
        if (int st = r.prepare_cache()) return st;
        if (int st = r.fill_cross()) return st;

        // Declared outside the loop because the last attempt made is the one used, even if no
        // temperature was accepted.
        Run::Attempt a;
        size_t index = 0;
        bool skipped = false;
        float no_speech = 0.0f;
        for (index = 0; index < r.temperatures.size(); ++index) {
            const int st = r.attempt(prompt, r.temperatures[index], index == 0, first && index == 0, a);
            if (st == TRANSCRIBE_ERR_ABORTED) {
                r.finish();
                return st;
            }
            if (st) return st;
            // Later attempts leave their own field at 0, so the value of the first one is held
            // here for all decisions and for the trace.
            if (index == 0) no_speech = a.no_speech;
            const Fallback d = whisper_fallback_decision(a.compression, a.avg_logprob, no_speech, r.thresholds);
            if (d == Fallback::skip) skipped = true;
            if (d != Fallback::fall_back) break;
        }
        // A loop that ran out of temperatures ends one past the list: with six of them, 6 becomes
        // 5.
        index = std::min(index, r.temperatures.size() - 1);
        const float t = r.temperatures[index];
        // The measures stay in `a` for the trace; just the tokens go, so the window adds no text.
        if (skipped) a.tokens.clear();

        transcribe_whisper_chunk_trace trace{};
        trace.struct_size = sizeof trace;
        trace.start_ms = 10LL * seek;
        trace.end_ms = 10LL * (seek + win);
        trace.temperature = t;
        trace.compression_ratio = a.compression;
        trace.avg_logprob = a.avg_logprob;
        trace.no_speech_prob = no_speech;
        trace.skipped = skipped ? 1 : 0;
        trace.temperature_index = static_cast<int32_t>(index);
        s.traces.push_back(trace);

        // `win` is the real length without padding.
        WhisperSegmentResult cut = whisper_retrieve_segment(a.tokens, m.vocab, 10LL * seek, win, r.want_ts,
                                                            r.ids.timestamp_begin, r.ids.vocab);
        for (auto &seg : cut.segments) s.segments.push_back(std::move(seg));
        if (!skipped) {
            for (auto &list : cut.token_lists) r.plan.history.push_back(std::move(list));
            // Tokens past `kept` are dropped from the transcript; when the window advances by less
            // than its length, the audio behind them is decoded again.
            for (size_t i = 0; i < cut.kept; ++i) {
                const int32_t id = a.tokens[i];
                r.raw_tokens.push_back(id);
                if (is_text_token(id, r.ids.timestamp_begin, r.ids.vocab)) r.text_tokens.push_back(id);
            }
        }
        // Output sampled at a high temperature is not passed on as context: with steps of 0.2, a
        // window settled at 0.4 conditions the next one, and one settled at 0.6 does not.
        r.plan.condition = t < 0.5f && r.ext.condition_on_prev_tokens;
        // A skipped window, or one without a usable cut, moves on by its whole length. `win` is at
        // least 1 here, so the loop makes progress on every pass.
        seek += (skipped || cut.seek_advance < 1) ? win : cut.seek_advance;
    }
    r.finish();
    return TRANSCRIBE_OK;
}

} // namespace transcribe::whisper

namespace transcribe::whisper {
namespace {

// Where an input of a batch is decoded.
enum class InputClass { batched, serial, empty };

// One input of a batch run.
struct BatchStream {
    // Can change from batched to serial during the mel, encoder or finishing phase, but not back.
    InputClass cls = InputClass::empty;
    std::vector<float> mel;     // frame-major, one window
    std::vector<float> encoded; // [d_model, T] host copy
    int32_t T = 0;
    std::vector<int32_t> prompt;
    std::string language_code; // detected; empty when the caller gave the language
    // One generator per input, so its draws do not depend on how many tokens the other streams
    // take.
    std::mt19937 gen;
    Run::Attempt attempt; // the judged attempt, or the last one
    bool done = false;    // judged
    bool skipped = false;
    // Tells a finished result from a default one; on an abort the results are handed out up to the
    // first stream without it.
    bool have_result = false;
    transcribe_session::ResultSet result;
};

// The conditions under which the whole batch runs input by input.
bool batch_needs_serial(WhisperSession &s, const WhisperModel &m, int n, const transcribe_run_params &params,
                        const transcribe_whisper_run_ext &ext, WhisperPromptPlan &plan, bool want_ts) {
    // A single input gains nothing from batching. Debug dumps are written by the single path, and
    // the batch is limited to GPUs with flash attention in the decoder.
    if (n == 1 || !s.decoder_flash || !gpu_kind(m.plan.primary_kind) || debug::enabled()) return true;
    if (params.timestamps == 3) return true;
    int32_t task = -1, language = -1;
    if (resolve_task_and_language(m, &params, task, language) != TRANSCRIBE_OK) return true;
    // Every prompt fault (an unusable previous text, prompting without its marker) is reported by
    // the single runs.
    if (whisper_prepare_prompt(m, &params, ext, plan) != TRANSCRIBE_OK) return true;
    // The prompt must leave a step inside the KV window; a longer one would write past it.
    const WhisperIds ids = whisper_ids(m);
    const bool multilingual = m.caps.lang_detect != 0;
    // Only the length counts here: any language token stands in for the one still to detect.
    const int64_t P = static_cast<int64_t>(
        whisper_window_prompt(plan, ids, true, multilingual ? ids.sot : -1, task, want_ts).size());
    // The same sizing as in whisper_run_batch, and the two must agree. A prompt of 300 asks for
    // 556, doubles to 1024 and is cut to a context of 448, which still leaves room; one of 448
    // goes serial.
    int64_t kv_window = 256;
    while (kv_window < P + 256) kv_window *= 2;
    kv_window = std::min<int64_t>(kv_window, ids.n_text_ctx);
    return P >= kv_window;
}

// Decodes several inputs of at most one window together. Each input owns the row of its own index
// in the cache, masks and logits, also when it is empty or serial, so no index needs translating.
// The phases run in order: mels in parallel, encoders one by one, all decoders in shared steps,
// then one result per stream. Streams that do not fit are marked serial and run singly afterwards.
struct Batch {
    WhisperSession &s;
    const WhisperModel &m;
    const transcribe_run_params &params;
    Run r;
    std::vector<BatchStream> streams;
    int window_frames = 0, window_samples = 0, n_mels = 0;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    int batched = 0;
    // T_max is the longest encoder output and P the prompt length shared by the batched streams.
    // final_tier remembers the width of the step graph built last, for the report.
    int T_max = 0, P = 0, kv_window = 0, final_tier = 0;
    bool multilingual = false;
    // Kept for the whole decode, because every step graph that is built needs it uploaded again.
    std::vector<ggml_fp16_t> cross_mask;
    // Points into the current step graph and is replaced with each build; the old pointer is dead
    // once the context has been reset.
    ggml_tensor *step_logits = nullptr;
    std::vector<Run::Attempt> trial; // the attempt at the current temperature, per stream
    std::vector<uint8_t> finished;   // in the current attempt

    Batch(WhisperSession &session, const WhisperModel &model, const transcribe_run_params &p)
        : s(session), m(model), params(p), r(session, model, p) {}

    int count(InputClass c) const {
        return static_cast<int>(std::count_if(streams.begin(), streams.end(), [&](const BatchStream &b) { return b.cls == c; }));
    }

    void mel_phase(const float *const *samples, const int *counts) {
        // Listing just the batched inputs gives each job real work. `i` counts jobs and `k`
        // inputs, and samples and counts are indexed by `k`.
        std::vector<int> todo;
        for (size_t k = 0; k < streams.size(); ++k)
            if (streams[k].cls == InputClass::batched) todo.push_back(static_cast<int>(k));
        const int64_t start = now_us();
        const int threads = s.n_threads >= 1 ? s.n_threads : std::min(hardware_threads(), 8);
        // Each job writes to its own stream and to local buffers, so the jobs need no lock.
        parallel_for_all(static_cast<int>(todo.size()), threads, [&](int i) {
            const size_t k = static_cast<size_t>(todo[static_cast<size_t>(i)]);
            BatchStream &b = streams[k];
            std::vector<float> padded(static_cast<size_t>(window_samples), 0.0f);
            std::memcpy(padded.data(), samples[k], static_cast<size_t>(std::min(window_samples, counts[k])) * sizeof(float));
            std::vector<float> band_major;
            int32_t mels = 0, frames = 0;
            const transcribe_status st = m.mel->compute(padded.data(), padded.size(), band_major, mels, frames, 1);
            // The single run reports what keeps this mel from the batch.
            if (st != TRANSCRIBE_OK || mels != n_mels || frames != window_frames) {
                b.cls = InputClass::serial;
                return true;
            }
            // The same change to frame-major order as in whisper_run.
            b.mel.assign(static_cast<size_t>(frames) * n_mels, 0.0f);
            for (int band = 0; band < n_mels; ++band)
                for (int f = 0; f < frames; ++f)
                    b.mel[static_cast<size_t>(f) * n_mels + band] = band_major[static_cast<size_t>(band) * frames + f];
            return true;
        });
        mel_us = now_us() - start;
    }

    // Encodes the streams one after another, because the session has a single encoder output, then
    // builds each prompt. A failed encoder sends just that stream to the single path, while an
    // abort or a failed language detection ends the batch.
    int encoder_phase() {
        for (BatchStream &b : streams) {
            if (b.cls != InputClass::batched) continue;
            if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
            const int64_t start = now_us();
            const int st = r.run_whisper_encoder_on_window(b.mel.data(), window_frames, false);
            encode_us += now_us() - start;
            if (st != TRANSCRIBE_OK || r.enc_frames < 1) {
                b.cls = InputClass::serial;
                continue;
            }
            b.T = r.enc_frames;
            // The next stream overwrites s.enc_out, so this one's frames are kept on the host
            // until fill_cross packs them.
            b.encoded.resize(static_cast<size_t>(s.enc_out.d_model) * b.T);
            ggml_backend_tensor_get(s.enc_out.tensor, b.encoded.data(), 0, b.encoded.size() * sizeof(float));
            // detect_language stores its answer in the shared run. Saving and restoring the
            // caller's value makes the next stream detect its own language instead of inheriting
            // this one.
            const int32_t given = r.language;
            if (multilingual && given < 0 && !m.language_token_ids.empty()) {
                if (int det = r.detect_language()) return det;
                b.language_code = s.detected_language;
            }
            const int32_t language = r.language;
            r.language = given;
            if (multilingual && language < 0) {
                b.cls = InputClass::serial;
                continue;
            }
            // A batched input fits into one window, so its prompt is that of a first window.
            b.prompt = whisper_window_prompt(r.plan, r.ids, true, multilingual ? language : -1, r.task, r.want_ts);
        }
        return TRANSCRIBE_OK;
    }

    int prepare_cache() {
        WhisperKvCache &kv = s.kv;
        const int n = static_cast<int>(streams.size());
        // A cache of the right window, frame count and batch size is used again. `n` counts every
        // input, since the idle ones hold a row too.
        if (encdec_kv_cache_reuse(kv, kv_window, T_max, n)) return TRANSCRIBE_OK;
        kv.free();
        if (!kv_cache_init_batched(kv, m.plan.primary, kv_window, T_max, m.hp.dec_d_model, m.hp.dec_n_layers, n,
                                   r.kv_element_type())) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        return TRANSCRIBE_OK;
    }

    int fill_cross() {
        const int n = static_cast<int>(streams.size());
        if (!r.ensure_compute_ctx(16 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        WhisperDecoderGraph g = build_cross_kv_graph_batched(s.compute_ctx, m.w, m.hp, s.kv, T_max, n);
        if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
        if (int st = r.alloc(g.graph, "cross_kv batched")) return st;
        const size_t D = static_cast<size_t>(m.hp.dec_d_model);
        // Laid out as stream, frame, feature, with zeros after a shorter stream's frames. With
        // T_max 1500 and D 384, stream 2 starts at float 1152000.
        std::vector<float> packed(static_cast<size_t>(n) * T_max * D, 0.0f);
        for (size_t k = 0; k < streams.size(); ++k) {
            const BatchStream &b = streams[k];
            if (b.cls != InputClass::batched) continue;
            std::copy(b.encoded.begin(), b.encoded.end(), packed.begin() + static_cast<std::ptrdiff_t>(k * T_max * D));
        }
        set_input(g.encoder_out, packed.data());
        if (int st = r.compute(g.graph, "cross_kv batched")) return st;
        s.kv.cross_ready = true;
        cross_mask.assign(static_cast<size_t>(n) * T_max, ggml_fp32_to_fp16(-INFINITY));
        for (size_t k = 0; k < streams.size(); ++k) {
            // Idle rows get one open column. They still pass through the shared graph, and a
            // softmax over a fully blocked row would have nothing to normalise.
            const int visible = streams[k].cls == InputClass::batched ? streams[k].T : 1;
            std::fill_n(cross_mask.begin() + static_cast<std::ptrdiff_t>(k * T_max), visible, ggml_fp32_to_fp16(0.0f));
        }
        return TRANSCRIBE_OK;
    }

    // Called back by the step window with the mask width it wants. The context is reset here, so
    // the tensors of the previous step graph must not be used afterwards; `io` and step_logits are
    // pointed at the new ones.
    int build_step(int tier, EncDecStepIO &io) {
        const int n = static_cast<int>(streams.size());
        if (!r.ensure_compute_ctx(32 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        WhisperStepGraph g = build_step_graph_batched(s.compute_ctx, m.w, m.hp, s.kv, tier, T_max, n, s.decoder_flash);
        if (g.graph == nullptr || g.logits == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run_batch: build_step_graph_batched failed");
            return TRANSCRIBE_ERR_GGUF;
        }
        if (int st = r.alloc(g.graph, "step batched")) return st;
        // Placing a graph gives its inputs new memory, so the cross mask is uploaded after every
        // build and not just once.
        set_input(g.cross_mask, cross_mask.data());
        // next_tokens stays null because the tokens are chosen on the host from the logits.
        io = EncDecStepIO{.tokens = g.token_id, .positions = g.pos_id, .kv_rows = g.kv_idx, .mask = g.self_mask,
                          .next_tokens = nullptr, .graph = g.graph};
        step_logits = g.logits;
        final_tier = tier;
        return TRANSCRIBE_OK;
    }

    // Chooses a token for stream k of the current attempt: eot finishes it, any other joins its tokens.
    void take(size_t k, const float *row, float t, bool first) {
        // choose() masks its row in place, so it works on a copy and the shared logits stay as
        // they were read.
        std::vector<float> logits(row, row + r.ids.vocab);
        const int32_t token = r.choose(logits, trial[k], t, first, streams[k].gen);
        if (token == r.ids.eot) {
            trial[k].ended_by_eot = true;
            finished[k] = true;
        } else {
            trial[k].tokens.push_back(token);
        }
    }

    // Every batched stream is decoded at each temperature that runs, also one already judged (so that
    // all share one step); only the streams not yet judged are judged after it and keep its attempt.
    int decode() {
        // The cache comes first, then its cross part, then the step window that uses both. The
        // prompt is fed one position at a time through the same step graph as the generated
        // tokens.
        const size_t n = streams.size();
        if (int st = prepare_cache()) return st;
        if (int st = fill_cross()) return st;
        // The first graph is at most 64 columns wide and is halved to fit a smaller window: for 48
        // it becomes 32. compute_at asks the window to cover each position before stepping to it.
        int tier = 64;
        while (tier > kv_window) {
            if (tier / 2 < 2) {
                tier = kv_window;
                break;
            }
            tier /= 2;
        }
        const EncDecStepBuilder build = [&](int w, EncDecStepIO &io) { return build_step(w, io); };
        EncDecStepWindow window(s.sched, build, static_cast<int>(n), kv_window);
        if (int st = window.start(tier)) return st;
        const int64_t V = r.ids.vocab;
        std::vector<float> logits(static_cast<size_t>(V) * n);
        auto compute_at = [&](int position, bool read) -> int {
            if (int st = window.cover(position)) return st;
            if (int st = window.step(position)) return st;
            // Copying the logits of all streams to the host is costly, so prompt positions that
            // nobody looks at skip it. The rows are overwritten by the next read.
            if (read) ggml_backend_tensor_get(step_logits, logits.data(), 0, logits.size() * sizeof(float));
            return TRANSCRIBE_OK;
        };
        auto row = [&](size_t k) { return logits.data() + k * static_cast<size_t>(V); };
        auto batched_stream = [&](size_t k) { return streams[k].cls == InputClass::batched; };

        // Without a seed the batch uses a fixed one, so it is repeatable where a single run is
        // not. Adding the index gives streams with the same audio different draws.
        const uint32_t seed = r.ext.seed != 0 ? r.ext.seed : 1463005566u;
        for (size_t k = 0; k < n; ++k) streams[k].gen.seed(seed + static_cast<uint32_t>(k));
        std::vector<float> no_speech(n, 0.0f);
        // Where each stream's prompt places its start token: the no-speech probability is read there.
        std::vector<int> sot_at(n, -1);
        for (size_t k = 0; k < n; ++k) {
            // The last occurrence counts, as in the single run. An idle stream has an empty prompt
            // and keeps -1, which matches no position.
            const auto it = std::find(streams[k].prompt.rbegin(), streams[k].prompt.rend(), r.ids.sot);
            if (it != streams[k].prompt.rend()) sot_at[k] = static_cast<int>(streams[k].prompt.rend() - it - 1);
        }
        trial.assign(n, Run::Attempt{});
        finished.assign(n, true);
        auto pending = [&] {
            for (size_t k = 0; k < n; ++k)
                if (batched_stream(k) && !streams[k].done) return true;
            return false;
        };
        // Ends early once every batched stream has been judged.
        for (size_t ti = 0; ti < r.temperatures.size() && pending(); ++ti) {
            const float t = r.temperatures[ti];
            // The attempt starts again at position 0, so cached positions of the previous
            // temperature must not stay visible.
            window.hide_all();
            for (size_t k = 0; k < n; ++k) {
                trial[k] = Run::Attempt{};
                // Idle streams count as finished from the start; otherwise the test for all
                // streams being done could not succeed.
                finished[k] = !batched_stream(k);
            }
            for (int j = 0; j < P; ++j) {
                if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
                bool read = j == P - 1;
                for (size_t k = 0; k < n; ++k) {
                    // All batched prompts must have length P, because `j` indexes each of them.
                    // They come from one plan and differ in the language token alone. Idle rows
                    // are fed eot as filler.
                    window.feed(k, batched_stream(k) ? streams[k].prompt[static_cast<size_t>(j)] : r.ids.eot);
                    // At the first temperature the logits are also read where a start token sits,
                    // for the no-speech probability; later temperatures reuse that value.
                    read = read || (ti == 0 && sot_at[k] == j);
                }
                if (int st = compute_at(j, read)) return st;
                for (size_t k = 0; k < n && ti == 0; ++k)
                    if (batched_stream(k) && sot_at[k] == j)
                        no_speech[k] = whisper_no_speech_prob(row(k), V, r.ids.no_timestamps);
            }
            for (size_t k = 0; k < n; ++k)
                if (batched_stream(k)) take(k, row(k), t, true);
            // `k` is the position of the token being fed. The prompt fills 0 to P - 1, so the
            // first generated token goes in at P.
            for (int k = P; k < P + kMaxSteps - 1; ++k) {
                if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
                if (k >= kv_window || std::all_of(finished.begin(), finished.end(), [](uint8_t f) { return f != 0; }))
                    break;
                // A finished stream keeps its place in the batch and is fed eot; its logits are
                // not looked at again in this attempt.
                for (size_t i = 0; i < n; ++i) window.feed(i, finished[i] ? r.ids.eot : trial[i].tokens.back());
                if (int st = compute_at(k, true)) return st;
                for (size_t i = 0; i < n; ++i)
                    if (!finished[i]) take(i, row(i), t, false);
            }
            for (size_t k = 0; k < n; ++k) {
                BatchStream &b = streams[k];
                // Streams judged at an earlier temperature were decoded along with the others, but
                // their stored attempt must not be replaced.
                if (!batched_stream(k) || b.done) continue;
                Run::Attempt &a = trial[k];
                std::vector<int32_t> measured = a.tokens;
                if (a.ended_by_eot) measured.push_back(r.ids.eot);
                a.compression = compute_compression_ratio_hf(measured, V);
                a.avg_logprob = whisper_average_logprob(a.lp_sum, a.lp_count);
                a.no_speech = no_speech[k];
                const Fallback d = whisper_fallback_decision(a.compression, a.avg_logprob, a.no_speech, r.thresholds);
                b.skipped = d == Fallback::skip;
                if (b.skipped) a.tokens.clear();
                b.done = d != Fallback::fall_back;
                // Stored even when the decision is to fall back, so a stream that runs out of
                // temperatures ends with its last attempt, as in the single run.
                b.attempt = std::move(a);
            }
        }
        return TRANSCRIBE_OK;
    }

    // The result of a batched stream, or the input goes serial when its window ended inside an
    // unfinished segment.
    void finish(BatchStream &b) {
        const WhisperIds &ids = r.ids;
        WhisperSegmentResult cut = whisper_retrieve_segment(b.attempt.tokens, m.vocab, 0, window_frames, r.want_ts,
                                                            ids.timestamp_begin, ids.vocab);
        // A single run would go on with a second window from here. With 3000 frames, an advance of
        // 2400 sends the input to the single path, while 3000 or 0 ends it here.
        if (!b.skipped && cut.seek_advance >= 1 && cut.seek_advance <= window_frames - 1) {
            b.cls = InputClass::serial;
            return;
        }
        std::vector<int32_t> raw, text;
        if (!b.skipped) {
            for (size_t i = 0; i < cut.kept && i < b.attempt.tokens.size(); ++i) {
                const int32_t id = b.attempt.tokens[i];
                raw.push_back(id);
                if (is_text_token(id, ids.timestamp_begin, ids.vocab)) text.push_back(id);
            }
        }
        transcribe_session::ResultSet &res = b.result;
        res.full_text = whisper_trim(text.empty() ? std::string()
                                                  : m.vocab.decode(text.data(), static_cast<int64_t>(text.size())));
        if (r.want_ts) {
            res.segments = std::move(cut.segments);
        } else {
            transcribe_session::SegmentEntry seg;
            seg.text = res.full_text;
            res.segments.push_back(std::move(seg));
        }
        res.returned_timestamp_kind = r.want_ts ? 2 : 0;
        res.raw_text = whisper_decode_raw(m.vocab, raw, ids.timestamp_begin);
        res.detected_language = b.language_code;
        res.status = TRANSCRIBE_OK;
        res.has_result = true;
        // The phases were timed for the batch as a whole, so each result gets an equal part: 900
        // ms over 3 streams is 300 each. Streams that went serial in the finishing phase still
        // count in the divisor.
        const int64_t share = std::max(batched, 1);
        res.mel_us = mel_us / share;
        res.encode_us = encode_us / share;
        res.decode_us = decode_us / share;
        b.have_result = true;
    }

    void report() const {
        if (!env::flag("TRANSCRIBE_PERF_DEBUG")) return;
        const auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
        // `batched` was counted before the finishing phase and `serial` is counted now, so an
        // input handed over late appears in both.
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                static_cast<int>(streams.size()), batched, count(InputClass::serial),
                static_cast<int>(r.temperatures.size()), r.want_ts ? 1 : 0, T_max, final_tier, kv_window, P,
                ms(mel_us), ms(encode_us), batched, ms(decode_us));
    }
};

// Runs one input through the serial driver as a batch of one, then takes the result back off the
// session's list. The caller appends the results later in input order, so none may stay there now.
int batch_serial_one(WhisperSession &s, const float *samples, int count, const transcribe_run_params *params,
                     transcribe_session::ResultSet &out) {
    const float *const one[1] = {samples};
    const int counts[1] = {count};
    const size_t before = s.batch_results.size();
    const int st = whisper_run_batch_serial(s, one, counts, 1, params);
    // The length is compared because a run may end without having added a result; `out` is then
    // left as it was.
    if (s.batch_results.size() > before) {
        out = std::move(s.batch_results.back());
        s.batch_results.pop_back();
    }
    return st;
}

} // namespace

int whisper_run_batch_serial(WhisperSession &s, const float *const *samples, const int *counts, int n,
                             const transcribe_run_params *params) {
    // Runs whisper_run on each input in turn. The lambda binds the session and the parameters,
    // which all inputs share.
    return run_batch_serial(&s, samples, counts, n,
                            [&](const float *x, int count) { return whisper_run(&s, x, count, params); });
}

// Sorts the inputs into batched, serial and empty, takes the batched ones through the phases of
// Batch, runs the rest singly, and appends one result per input in input order. If the conditions
// for a batch are not met, everything goes to the serial driver.
int whisper_run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
                      const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1 || params == nullptr)
        return TRANSCRIBE_ERR_INVALID_ARG;
    if (session->model == nullptr || session->model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<WhisperSession &>(*session);
    const auto &m = static_cast<const WhisperModel &>(*session->model);
    if (m.plan.backends.empty() || !m.mel) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = transcribe_ext_check(params->ext, TRANSCRIBE_WHISPER_RUN_EXT_KIND, 80)) return st;
    debug::init();

    Batch batch(s, m, *params);
    Run &r = batch.r;
    if (params->ext != nullptr) {
        std::memcpy(&r.ext, params->ext, sizeof r.ext);
    } else {
        transcribe_whisper_run_ext_init(&r.ext);
    }
    r.want_ts = params->timestamps == 1 || params->timestamps == 2;
    // This test also fills r.plan, from which the encoder phase builds the prompts, so it cannot
    // be left out or moved behind that phase.
    if (batch_needs_serial(s, m, n, *params, r.ext, r.plan, r.want_ts))
        return whisper_run_batch_serial(s, samples, counts, n, params);

    r.ids = whisper_ids(m);
    // The status can be ignored, because batch_needs_serial has already resolved the same request
    // successfully.
    resolve_task_and_language(m, params, r.task, r.language);
    batch.multilingual = m.caps.lang_detect != 0;
    r.temperatures = whisper_temperatures(r.ext.temperature, r.ext.temperature_increment);
    r.max_initial = whisper_max_initial_index(r.ext.max_initial_timestamp);
    r.thresholds = {r.ext.compression_ratio_threshold, r.ext.logprob_threshold, r.ext.no_speech_threshold};
    batch.window_frames = m.hp.fe_nb_max_frames >= 1 ? m.hp.fe_nb_max_frames : 3000;
    batch.window_samples = m.hp.fe_n_samples >= 1 ? m.hp.fe_n_samples : 480000;
    batch.n_mels = m.hp.enc_n_mels;

    batch.streams.resize(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        BatchStream &b = batch.streams[static_cast<size_t>(k)];
        // An unusable input gets an error status in its own slot and does not fail the others.
        if (samples[k] == nullptr || counts[k] < 1) {
            b.cls = InputClass::empty;
            b.result.status = TRANSCRIBE_ERR_INVALID_ARG;
            b.have_result = true;
        } else {
            // The batch decodes a single window per input, so longer audio needs the moving window
            // of whisper_run.
            b.cls = counts[k] > batch.window_samples ? InputClass::serial : InputClass::batched;
        }
    }
    // An abort keeps the results finished in input order before the first missing one.
    auto stop = [&](int st) {
        if (st == TRANSCRIBE_ERR_ABORTED) {
            for (BatchStream &b : batch.streams) {
                if (!b.have_result) break;
                s.batch_results.push_back(std::move(b.result));
            }
        }
        return st;
    };
    batch.mel_phase(samples, counts);
    if (int st = batch.encoder_phase()) return stop(st);

    for (const BatchStream &b : batch.streams) {
        if (b.cls != InputClass::batched) continue;
        batch.T_max = std::max(batch.T_max, b.T);
        // Any batched prompt will do, since their lengths are equal. P stays 0 when no stream is
        // left for the batch.
        if (batch.P == 0) batch.P = static_cast<int>(b.prompt.size());
    }
    batch.batched = batch.count(InputClass::batched);
    if (batch.batched > 0 && batch.T_max > 0) {
        int kv_window = 256;
        while (kv_window < batch.P + 256) kv_window *= 2;
        // batch_needs_serial has made sure that the prompt is shorter than this, so at least one
        // generated token can be fed.
        batch.kv_window = std::min(kv_window, r.ids.n_text_ctx);
        const int64_t start = now_us();
        if (int st = batch.decode()) return stop(st);
        batch.decode_us = now_us() - start;
        // Has to come before the serial loop, because finish() may hand a stream over to it.
        for (BatchStream &b : batch.streams)
            if (b.cls == InputClass::batched) batch.finish(b);
    }

    for (size_t k = 0; k < batch.streams.size(); ++k) {
        BatchStream &b = batch.streams[k];
        if (b.cls != InputClass::serial || b.have_result) continue;
        if (abort_requested(s)) return stop(TRANSCRIBE_ERR_ABORTED);
        const int st = batch_serial_one(s, samples[k], counts[k], params, b.result);
        // An aborted run leaves the flag unset, so its partial result and everything after it is
        // held back. With another error the loop carries on and this input's slot is kept.
        b.have_result = st != TRANSCRIBE_ERR_ABORTED;
        if (st == TRANSCRIBE_ERR_ABORTED) return stop(st);
    }
    batch.report();
    // Appended in input order whichever path produced them, so the caller can match results to
    // inputs by index.
    for (BatchStream &b : batch.streams) s.batch_results.push_back(std::move(b.result));
    return TRANSCRIBE_OK;
}

} // namespace transcribe::whisper
