/*
 * Transcribes one complete clip with the offline decoder. forward_buffer fixes the order: the clip
 * is padded with silence and turned into mel frames, the encoder leaves one embedding per audio
 * token in s.audio_embd, the ada scales are prepared for the delay, the cache is emptied, and
 * prefill reads the prompt and yields the first token. Either greedy_steps or draft_and_verify
 * then extends the token list until the end token or the last audio row. All graphs run on the
 * session's single scheduler, so a result needed later is copied to host memory before the next
 * graph is allocated. run checks the arguments and publishes the text as a single segment.
 */
#include "arch/voxtral_realtime/run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "arch/voxtral_realtime/decoder.h"
#include "arch/voxtral_realtime/encoder.h"
#include "blocks/causal_lm_decode.h"
#include "core/batch.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::voxtral_realtime {

namespace {

using Clock = std::chrono::steady_clock;

int64_t us_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

constexpr int kSchedNodes = 16384;
constexpr size_t kAdaScratchBytes = size_t{16} << 20;

int fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

const char *const kComputeCtxOom = "voxtral_realtime: compute context allocation failed — out of memory.";

int new_ctx(Session &s, int mib) {
    return causal_lm::reset_compute_ctx(s, mib) == 0 ? TRANSCRIBE_OK : fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, kComputeCtxOom);
}

// Resets the scheduler and allocates the graph; 7 with `oom` when it cannot be.
int allocate(Session &s, ggml_cgraph *graph, int site, int64_t extent, const char *oom) {
    // Drops the previous graph's allocation, since every graph here goes through the same
    // scheduler. Callers write their input tensors only after this function returns, because a
    // graph tensor has no memory behind it until then.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, kTag, site, extent)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, oom);
    configure_sched_n_threads(s.sched, s.n_threads);
    return TRANSCRIBE_OK;
}

int compute(Session &s, ggml_cgraph *graph, const char *message) {
    if (transcribe::compute_graph(s.sched, graph) != GGML_STATUS_SUCCESS) {
        return fail(TRANSCRIBE_ERR_BACKEND, message);
    }
    return TRANSCRIBE_OK;
}

void set(ggml_tensor *t, const void *data, size_t bytes) { ggml_backend_tensor_set(t, data, 0, bytes); }

template <class T> void set(ggml_tensor *t, const std::vector<T> &v) { set(t, v.data(), v.size() * sizeof(T)); }

// Consecutive positions: iota(3, 40) gives 40, 41, 42.
std::vector<int32_t> iota(int n, int from = 0) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
    return v;
}

// Rows r open on columns 0..r.
std::vector<ggml_fp16_t> causal_mask(int T) { return sliding_window_mask(T, T); }

// Frees the context on every way out of compute_ada_scales, including the early error returns.
struct ScratchCtx {
    ggml_context *ctx = nullptr;
    ~ScratchCtx() {
        if (ctx != nullptr) ggml_free(ctx);
    }
};

// ada_scales points into ada_ctx, so it has to be cleared together with it. The -1 makes the next
// compute_ada_scales rebuild instead of taking its early return.
void release_ada(Session &s) {
    release_buffer(s.ada_buffer);
    release_context(s.ada_ctx);
    s.ada_scales = nullptr;
    s.ada_delay = -1;
}

// Copies raw bytes with no type conversion, so t must be an F32 tensor that has been allocated.
std::vector<float> read_f32(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The mel rows of the padded clip (left pad, the clip rounded up to whole tokens, delay + 11 tokens).
int padded_mel(Session &s, const Model &m, const float *samples, int64_t n, int32_t delay, int32_t &frames) {
    const HParams &hp = m.hp;
    const int64_t S = samples_per_token(hp), L = m.specials.left_pad_tokens;
    // A partial last token counts as a whole one. With 32 left pad tokens, a delay of 30 and a
    // clip of 2.5 tokens, this is 3 + 32 + 30 + 11 = 76 tokens.
    const int64_t tokens = (n + S - 1) / S + L + delay + k_right_pad_extra;
    std::vector<float> buf(static_cast<size_t>(tokens * S), 0.0f);
    // The buffer starts as zeros, so everything before and after the copied clip is silence.
    std::copy(samples, samples + n, buf.begin() + L * S);
    int32_t bins = 0;
    if (int st = m.mel->compute(buf.data(), buf.size(), s.mel, bins, frames, s.n_threads)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: mel compute failed (%s)", transcribe_status_string(st));
        return st;
    }
    // The encoder input is laid out with num_mel_bins values per frame, so a front end with
    // another bin count would scramble every frame.
    if (bins != hp.num_mel_bins) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: mel bins %d != %d", bins, hp.num_mel_bins);
        return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

// Band-major mel (bins x frames) to frame-major.
std::vector<float> frame_major(const std::vector<float> &mel, int bins, int frames) {
    // With 128 bins and 1000 frames, band 2 of frame 5 moves from index 2 * 1000 + 5 = 2005 to 5 *
    // 128 + 2 = 642.
    std::vector<float> out(static_cast<size_t>(bins) * frames);
    for (int b = 0; b < bins; ++b) {
        for (int t = 0; t < frames; ++t) {
            out[static_cast<size_t>(t) * bins + b] = mel[static_cast<size_t>(b) * frames + t];
        }
    }
    return out;
}

// Runs the encoder once over the whole padded clip. n_audio receives the number of embedding rows,
// which becomes the limit N for the decoding.
int encode_clip(Session &s, const Model &m, int32_t frames, bool dump, int32_t &n_audio) {
    const HParams &hp = m.hp;
    if (int st = new_ctx(s, 64)) return st;
    const EncoderBuild g = build_encoder_graph(s.compute_ctx, m.w, hp, frames, s.flash_enc);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = allocate(s, g.graph, 0, frames, "voxtral_realtime run: encoder graph allocation failed — out of memory.")) {
        return st;
    }
    set(g.mel_in, frame_major(s.mel, hp.num_mel_bins, frames));
    set(g.positions, iota(g.T_enc));
    set(g.mask, sliding_window_mask(g.T_enc, hp.enc_sliding_window));
    if (int st = compute(s, g.graph, "voxtral_realtime run: encoder compute failed")) return st;
    // The stage tensors have to be dumped here, while this graph still owns the scheduler's
    // memory.
    if (dump) {
        for (size_t i = 0; i < g.block_outs.size(); ++i) {
            debug::dump_tensor(("enc.block." + std::to_string(i) + ".out").c_str(), g.block_outs[i], "enc.block");
        }
        debug::dump_tensor("enc.embedder.out", g.embedder_out, "enc");
        debug::dump_tensor("enc.out", g.enc_out, "enc");
        debug::dump_tensor("proj.out", g.out, "proj");
    }
    n_audio = g.n_tok;
    // The host copy outlives the graph: the decoder graphs take over the scheduler's memory, while
    // prefill and the decode loops keep reading rows from this vector through audio_row.
    s.audio_embd = read_f32(g.out);
    return TRANSCRIBE_OK;
}

// The cache for N audio tokens and K drafts, emptied.
int prepare_cache(Session &s, const Model &m, int64_t need) {
    const HParams &hp = m.hp;
    // A cache that was never allocated is passed as size 0, which no need can fit under, so a
    // fresh size is computed.
    const int64_t n_ctx = decoder_cache_size(s.kv_cache.k != nullptr ? s.kv_cache.capacity : 0, need);
    // A cache that is already big enough is kept from clip to clip. Otherwise the old one is freed
    // before the new one is allocated, so the two never occupy memory together.
    if (n_ctx != s.kv_cache.capacity || s.kv_cache.k == nullptr) {
        s.kv_cache.free();
        const ggml_type type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        // The range check comes first because kv_init is handed the size as a 32-bit value.
        if (n_ctx > INT32_MAX || !causal_lm::kv_init(s.kv_cache, m.plan.primary, static_cast<int32_t>(n_ctx),
                                                     hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, type)) {
            return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral_realtime run: KV cache allocation failed — out of memory.");
        }
    }
    // A kept cache still holds the rows of the previous clip, so both its contents and its
    // counters start over.
    ggml_backend_buffer_clear(s.kv_cache.buffer, 0);
    s.kv_cache.used = 0;
    s.kv_cache.pos = 0;
    return TRANSCRIBE_OK;
}

// The pointer is invalidated when audio_embd is resized, which draft_and_verify does before it
// asks for its first row.
const float *audio_row(const Session &s, const HParams &hp, int64_t i) {
    return s.audio_embd.data() + static_cast<size_t>(i) * hp.dec_hidden;
}

// Feeds the whole prompt in one pass, together with audio rows 0 to P - 1, and fills the same rows
// of the cache. The token returned in first belongs at position P, where both decode loops pick
// up.
int prefill(Session &s, const Model &m, const std::vector<int32_t> &prompt, int32_t &first) {
    const HParams &hp = m.hp;
    const int P = static_cast<int>(prompt.size());
    if (int st = new_ctx(s, 64)) return st;
    const PrefillBuild g = build_prefill_graph(s.compute_ctx, m.w, hp, s.kv_cache, s.ada_scales, P, s.flash_dec, false);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = allocate(s, g.graph, 1, P, "voxtral_realtime run: prefill graph allocation failed — out of memory.")) {
        return st;
    }
    set(g.input_ids, prompt);
    set(g.audio_in, audio_row(s, hp, 0), static_cast<size_t>(P) * hp.dec_hidden * sizeof(float));
    set(g.positions, iota(P));
    set(g.mask, causal_mask(P));
    if (int st = compute(s, g.graph, "voxtral_realtime run: prefill compute failed")) return st;
    s.kv_cache.used = s.kv_cache.pos = P;
    const std::vector<float> logits = read_f32(g.logits);
    // The argmax runs over the entire output, so this build must return the logits of a single
    // position. teacher_forced_dump passes true as the last argument and indexes one row per
    // position instead.
    first = logits.size() < 2 ? 0 : causal_lm::host_argmax(logits.data(), static_cast<int64_t>(logits.size()));
    return TRANSCRIBE_OK;
}

// One token per pass, on a graph that is built and allocated once. The token at position i goes in
// with audio row i, and the argmax is the token for i + 1. With P = 63 and N = 76, i runs from 63
// to 75, so at most 13 tokens join the one from prefill.
int greedy_steps(Session &s, const Model &m, int P, int N, std::vector<int32_t> &gen) {
    const HParams &hp = m.hp;
    const StepBuild g = build_step_graph(s.compute_ctx, m.w, hp, s.kv_cache, s.ada_scales, N, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = allocate(s, g.graph, 2, N, "voxtral_realtime run: step graph allocation failed — out of memory.")) {
        return st;
    }
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // Every column starts closed (minus infinity) and is opened by setting it to 0, so cache rows
    // not yet written get no attention.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(N), ggml_fp32_to_fp16(-INFINITY));
    // Prefill may already have predicted the end token. The loop tests only tokens it has computed
    // itself, so this case is caught before it.
    if (gen.back() == hp.eos_id) return TRANSCRIBE_OK;
    for (int i = P;; ++i) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        const int32_t id = gen.back(), pos = i;
        const int64_t row = i;
        set(g.input_id, &id, sizeof(id));
        set(g.audio_in, audio_row(s, hp, i), static_cast<size_t>(hp.dec_hidden) * sizeof(float));
        set(g.position, &pos, sizeof(pos));
        set(g.kv_idx, &row, sizeof(row));
        // The first step opens the P prompt rows and its own row. After that the mask carries
        // over, and each step has just one more column to open.
        if (i == P) {
            std::fill(mask.begin(), mask.begin() + P + 1, open);
        } else {
            mask[static_cast<size_t>(i)] = open;
        }
        set(g.mask, mask);
        if (int st = compute(s, g.graph, "voxtral_realtime run: step compute failed")) return st;
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(next));
        s.kv_cache.used = s.kv_cache.pos = i + 2;
        if (next == hp.eos_id) break;
        gen.push_back(next);
        // Position i + 1 would need audio row i + 1, and the last row is N - 1. The token just
        // added is therefore kept but never fed back in.
        if (i + 1 >= N) break;
    }
    return TRANSCRIBE_OK;
}

// Drafts repeat what followed the last earlier occurrence of the last token; a verify pass checks
// them all at once and commits the longest correct run plus the model's own next token.
int draft_and_verify(Session &s, const Model &m, const std::vector<int32_t> &prompt, int N, int K,
                     std::vector<int32_t> &gen) {
    const HParams &hp = m.hp;
    const int P = static_cast<int>(prompt.size());
    // Every pass reads K + 1 audio rows from c on, even near the end. With N = 76 and K = 4, the
    // pass at c = 75 reads rows 75 to 79, so K rows of zeros are added behind the real ones.
    s.audio_embd.resize(static_cast<size_t>(N + K) * hp.dec_hidden, 0.0f);
    const VerifyBuild g = build_verify_graph(s.compute_ctx, m.w, hp, s.kv_cache, s.ada_scales, K + 1, N, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = allocate(s, g.graph, 2, N, "voxtral_realtime run: verify graph allocation failed — out of memory.")) {
        return st;
    }
    // The index in history is the absolute position. At the top of each pass t is history[c] and
    // history holds c + 1 tokens.
    std::vector<int32_t> history = prompt;
    history.push_back(gen.front());
    std::unordered_map<int32_t, int> last_seen;
    for (int i = 0; i < P; ++i) last_seen[prompt[static_cast<size_t>(i)]] = i;
    int32_t t = gen.front();
    int c = P;
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    std::vector<int32_t> ids(static_cast<size_t>(K + 1)), predicted(static_cast<size_t>(K + 1));
    std::vector<int64_t> rows(static_cast<size_t>(K + 1));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(K + 1) * N);
    // Testing t here also covers a prefill that returned the end token. Later values of t cannot
    // be that token, because it is never committed.
    while (t != hp.eos_id && c < N) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        const auto found = last_seen.find(t);
        const int idx = found == last_seen.end() ? -1 : found->second;
        ids[0] = t;
        // The graph has a fixed width of K + 1 tokens, so every draft slot needs some id. A slot
        // with no token to copy gets the fallback id. A wrong draft costs no correctness, since
        // only tokens the model predicted itself are committed.
        for (int j = 0; j < K; ++j) {
            const int64_t h = int64_t{idx} + 1 + j;
            ids[static_cast<size_t>(j + 1)] =
                idx >= 0 && h < static_cast<int64_t>(history.size()) ? history[static_cast<size_t>(h)] : k_draft_fallback_id;
        }
        // Row r sees the cache up to its own position and none of the drafts after it, so its
        // prediction matches what a single step would see. The mask has only N columns, hence the
        // limit of N - 1 for rows that run past the audio. Rejected drafts leave old rows in the
        // cache, but the next pass starts at the first of them and writes K + 1 rows, which covers
        // them all.
        for (int r = 0; r <= K; ++r) {
            rows[static_cast<size_t>(r)] = c + r;
            const int last = std::min(c + r, N - 1);
            ggml_fp16_t *m_row = mask.data() + static_cast<size_t>(r) * N;
            for (int col = 0; col < N; ++col) m_row[col] = col <= last ? open : closed;
        }
        set(g.input_ids, ids);
        set(g.positions, iota(K + 1, c));
        set(g.kv_idx, rows);
        set(g.audio, audio_row(s, hp, c), static_cast<size_t>(K + 1) * hp.dec_hidden * sizeof(float));
        set(g.mask, mask);
        if (int st = compute(s, g.graph, "voxtral_realtime run: verify compute failed")) return st;
        ggml_backend_tensor_get(g.argmax, predicted.data(), 0, predicted.size() * sizeof(int32_t));
        int accepted = 0;
        // predicted[j] is the model's choice for position c + j + 1, the place of draft ids[j +
        // 1]. Counting stops at the first mismatch, because later predictions were made after a
        // wrong token. With drafts 32, 32 and predictions 32, 500, 7, one draft is accepted. The
        // bound on N keeps the last commit at position N or below: for N = 76 and c = 74 at most
        // one draft passes, and positions 75 and 76 are filled.
        while (accepted < K && predicted[static_cast<size_t>(accepted)] == ids[static_cast<size_t>(accepted + 1)] &&
               N >= c + accepted + 2) {
            ++accepted;
        }
        const size_t before = history.size();
        bool eos = false;
        // Commits one token more than was accepted, because the prediction after the last correct
        // draft is itself valid. In the example above, 32 and 500 are kept and 7 is dropped. So a
        // pass with no correct draft still moves forward by one token.
        for (int i = 0; i <= accepted; ++i) {
            if (c + i + 1 > N) break;
            const int32_t p = predicted[static_cast<size_t>(i)];
            // The end token may turn up inside the accepted run. The tokens before it stay, while
            // it and everything after it are left out.
            if (p == hp.eos_id) {
                eos = true;
                break;
            }
            history.push_back(p);
            gen.push_back(p);
            last_seen[p] = c + i + 1;
        }
        last_seen[t] = c;
        if (history.size() > before) {
            // The last committed token has not been fed in yet. It becomes the first input of the
            // next pass, at its own position.
            c = static_cast<int>(history.size()) - 1;
            t = history.back();
            s.kv_cache.used = s.kv_cache.pos = static_cast<int32_t>(history.size());
            if (eos) break;
            continue;
        }
        if (!eos) {
            log_msg(TRANSCRIBE_LOG_INFO,
                    "voxtral_realtime draft and verify: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking", c,
                    N, predicted[0]);
        }
        break;
    }
    return TRANSCRIBE_OK;
}

// Every position again with the generated tokens fed in, for the stage dumps.
int teacher_forced_dump(Session &s, const Model &m, const std::vector<int32_t> &prompt,
                        const std::vector<int32_t> &gen, int N) {
    const HParams &hp = m.hp;
    const int P = static_cast<int>(prompt.size());
    std::vector<int32_t> ids = prompt;
    ids.insert(ids.end(), gen.begin(), gen.end());
    // Pads a text that ended early and also cuts: when decoding ran to the end of the audio,
    // prompt and generated tokens make N + 1 ids, one more than there are audio rows.
    ids.resize(static_cast<size_t>(N), k_dump_pad_id);
    // This pass writes the cache again from position 0, so it may run only once decoding is
    // finished.
    ggml_backend_buffer_clear(s.kv_cache.buffer, 0);
    s.kv_cache.used = s.kv_cache.pos = 0;
    if (int st = new_ctx(s, 256)) return st;
    const PrefillBuild g = build_prefill_graph(s.compute_ctx, m.w, hp, s.kv_cache, s.ada_scales, N, s.flash_dec, true);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = allocate(s, g.graph, 1, N, "voxtral_realtime run: tail-forward graph allocation failed — out of memory.")) {
        return st;
    }
    set(g.input_ids, ids);
    set(g.audio_in, audio_row(s, hp, 0), static_cast<size_t>(N) * hp.dec_hidden * sizeof(float));
    set(g.positions, iota(N));
    set(g.mask, causal_mask(N));
    if (int st = compute(s, g.graph, "voxtral_realtime run: teacher-forced dump compute failed")) return st;
    const std::pair<const char *, ggml_tensor *> stages[] = {{"dec.token_emb", g.token_emb},
                                                             {"dec.audio_injected", g.audio_injected},
                                                             {"dec.block.0.out", g.block_first},
                                                             {nullptr, g.block_mid},
                                                             {nullptr, g.block_last},
                                                             {"dec.out_before_head", g.out_before_head}};
    // Entries without a fixed name are dumped under the name their tensor carries, and stages the
    // graph did not provide are skipped.
    for (const auto &[name, t] : stages) {
        if (t != nullptr) debug::dump_tensor(name != nullptr ? name : ggml_get_name(t), t, "dec");
    }
    const std::vector<float> logits = read_f32(g.logits);
    const int64_t V = hp.vocab_size;
    const int64_t shape[1] = {V};
    // The logits hold one row of V values per position. Row P - 1 is the one that predicts gen[0],
    // and row P + 7 predicts gen[8], which exists only if the audio reaches that far.
    debug::dump_host_f32("dec.logits_raw", logits.data() + (P - 1) * V, V, shape, 1, "dec");
    if (P + 7 < N) debug::dump_host_f32("dec.logits_raw.gen8", logits.data() + (P + 7) * V, V, shape, 1, "dec");
    return TRANSCRIBE_OK;
}

} // namespace

// Creates the scheduler on first use and keeps it for the session. compute_ada_scales calls this
// as well, so it does not depend on an encoder run having come before.
int ensure_scheduler(Session &s, const Model &m) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    s.sched = new_session_sched(s, m.plan.backends, kSchedNodes);
    return s.sched != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BACKEND;
}

// Never shrinks a cache. With a current size of 4096, a need of 1500 keeps 4096, while a need of
// 4096 gives 8192 because the size must lie strictly above the need.
int64_t decoder_cache_size(int32_t current, int64_t need) {
    return need < current ? current : pow2_above(need, k_session_kv_positions);
}

int64_t pow2_above(int64_t need, int64_t from) {
    // Doubles until the result is strictly greater than need: from 2048, a need of 2047 gives 2048
    // and a need of 2048 gives 4096. The start value must be positive, or the loop would not end.
    int64_t n = from;
    while (n <= need) n *= 2;
    return n;
}

int32_t draft_count(const transcribe_run_params *params) {
    // A struct that reports fewer than 68 bytes is treated like a missing one, so n_speculative is
    // not read from it and one draft is used.
    if (params == nullptr || params->struct_size < 68) return 1;
    const int32_t k = params->n_speculative;
    // Zero is kept apart from the clamp because it selects greedy_steps. A value of -3 becomes 1,
    // and 20 becomes 8.
    if (k == 0) return 0;
    return std::clamp(k, 1, k_max_drafts);
}

std::string detok_generated(const Model &m, const std::vector<int32_t> &ids) {
    // Control ids are removed before decoding, so they leave no trace in the text. s.raw_text, by
    // contrast, is decoded from the full list.
    std::vector<int32_t> kept;
    for (int32_t id : ids) {
        if (!m.vocab.is_control(id)) kept.push_back(id);
    }
    const std::string text = m.vocab.decode(kept.data(), static_cast<int64_t>(kept.size()));
    // Trims white space at both ends; a text of nothing else becomes empty. The casts to unsigned
    // char are needed because std::isspace is undefined for negative values, which UTF-8 bytes
    // above 127 can be.
    size_t a = 0, b = text.size();
    while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
    return text.substr(a, b - a);
}

int compute_ada_scales(Session &s, const Model &m, int32_t delay) {
    if (s.ada_scales != nullptr && s.ada_delay == delay) return TRANSCRIBE_OK;
    const HParams &hp = m.hp;
    const int H = hp.dec_hidden, n_layers = hp.dec_n_layers, half = hp.time_embed_dim / 2;
    const std::vector<float> inv_freq = read_f32(m.w.time_inv_freq);
    std::vector<float> e(static_cast<size_t>(H), 0.0f);
    // Sinusoidal embedding of the delay: cosines fill the first half, sines the second. With
    // time_embed_dim = 8 they take entries 0 to 3 and 4 to 7, and the rest of e stays zero.
    // time_embed_dim must not exceed dec_hidden, the length of e.
    for (int i = 0; i < half; ++i) {
        const double a = double(delay) * double(inv_freq[static_cast<size_t>(i)]);
        e[static_cast<size_t>(i)] = static_cast<float>(std::cos(a));
        e[static_cast<size_t>(half + i)] = static_cast<float>(std::sin(a));
    }
    // From here on the old scales are gone. Each failure below releases the partial state again,
    // and ada_scales and ada_delay are set only at the very end, so a failed call is never
    // mistaken for a finished one.
    release_ada(s);
    // The context holds only tensor descriptions (no_alloc is true). The data lives in ada_buffer
    // on the primary backend, where it outlasts the graph that computes it.
    const ggml_init_params ada_params = {4 * ggml_tensor_overhead(), nullptr, true};
    s.ada_ctx = ggml_init(ada_params);
    if (s.ada_ctx == nullptr) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
    }
    ggml_tensor *scales = ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, H, n_layers);
    ggml_set_name(scales, "ada.scale_all");
    s.ada_buffer = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.plan.primary);
    if (s.ada_buffer == nullptr) {
        release_ada(s);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ScratchCtx scratch;
    const ggml_init_params scratch_params = {kAdaScratchBytes, nullptr, true};
    scratch.ctx = ggml_init(scratch_params);
    if (scratch.ctx == nullptr) {
        release_ada(s);
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
    }
    ggml_context *ctx = scratch.ctx;
    ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
    ggml_set_input(t);
    ggml_tensor *all = nullptr;
    // Each layer passes the same embedding through its own two matrices with a GELU between them.
    // The results are joined as columns, so one graph run yields [H, n_layers].
    for (const DecBlock &b : m.w.dec_blocks) {
        ggml_tensor *sj = ggml_mul_mat(ctx, b.ada_2, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, b.ada_1, t)));
        sj = ggml_reshape_2d(ctx, sj, H, 1);
        all = all == nullptr ? sj : ggml_concat(ctx, all, sj, 1);
    }
    // Marking it as an output keeps the allocator from reusing its memory before it is read back.
    ggml_set_output(all);
    ggml_cgraph *gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, all);
    if (ensure_scheduler(s, m) != TRANSCRIBE_OK) {
        release_ada(s);
        return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, gf, kTag, 4, n_layers)) {
        release_ada(s);
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
    }
    set(t, e);
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, gf) != GGML_STATUS_SUCCESS) {
        release_ada(s);
        return TRANSCRIBE_ERR_BACKEND;
    }
    std::vector<float> v = read_f32(all);
    // The network's output is an offset from 1, multiplied into the layer's norm weight: an output
    // of 0.25 and a weight of 0.8 give 1.0, and an output of 0 leaves the weight unchanged. Doing
    // this once here spares every decoder pass the work.
    for (int l = 0; l < n_layers; ++l) {
        const std::vector<float> norm = read_f32(m.w.dec_blocks[static_cast<size_t>(l)].norm_ffn);
        for (int i = 0; i < H; ++i) {
            float &x = v[static_cast<size_t>(l) * H + i];
            x = (x + 1.0f) * norm[static_cast<size_t>(i)];
        }
    }
    set(scales, v);
    // The scratch context is freed on return, so the scheduler must first let go of the graph
    // built in it.
    ggml_backend_sched_reset(s.sched);
    s.ada_scales = scales;
    s.ada_delay = delay;
    return TRANSCRIBE_OK;
}

// The same delay sets the silence after the clip, the ada scales and the prompt length, and the
// three have to agree. text is written only on success.
int forward_buffer(Session &s, const Model &m, const float *samples, int64_t n_samples, int32_t delay, bool dump,
                   int32_t drafts, std::string &text) {
    const HParams &hp = m.hp;
    if (m.mel == nullptr) return fail(TRANSCRIBE_ERR_INVALID_ARG, "voxtral_realtime run: model has no MelFrontend");
    auto t0 = Clock::now();
    int32_t frames = 0;
    if (int st = padded_mel(s, m, samples, n_samples, delay, frames)) return st;
    s.mel_us = us_since(t0);
    if (dump) {
        const int64_t shape[2] = {hp.num_mel_bins, frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel");
    }
    if (ensure_scheduler(s, m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
    t0 = Clock::now();
    int32_t N = 0;
    if (int st = encode_clip(s, m, frames, dump, N)) return st;
    s.encode_us = us_since(t0);
    if (int st = compute_ada_scales(s, m, delay)) return st;

    // The prompt is the start token followed by one pad id per left pad and delay token: 1 + 32 +
    // 30 = 63 ids for the offline delay.
    std::vector<int32_t> prompt(static_cast<size_t>(m.specials.left_pad_tokens + delay) + 1, m.specials.streaming_pad);
    prompt[0] = m.specials.bos;
    const int P = static_cast<int>(prompt.size());
    // The first generated token sits at position P and needs audio row P, so there must be more
    // rows than prompt tokens.
    if (P >= N) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, N);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // Decoding can fill N + 1 positions, counting the last token that is predicted but not fed in.
    // With a maximum of 100, N = 99 is the largest that passes.
    if (N >= hp.dec_max_position) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                "transcribe_capabilities.max_audio_ms.",
                N + 1, hp.dec_max_position);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    // The last verify pass can start at N - 1 and write drafts up to row N - 1 + drafts, so the
    // cache needs room beyond the audio.
    if (int st = prepare_cache(s, m, int64_t{N} + drafts)) return st;
    const auto dec_start = Clock::now();
    std::vector<int32_t> gen(1);
    if (int st = prefill(s, m, prompt, gen[0])) return st;
    // Gives the decode loop a fresh context for its one graph, which then serves all of its steps.
    if (int st = new_ctx(s, 128)) return st;
    const int st = drafts == 0 ? greedy_steps(s, m, P, N, gen) : draft_and_verify(s, m, prompt, N, drafts, gen);
    if (st != TRANSCRIBE_OK) return st;
    s.decode_us = us_since(dec_start);
    if (dump) {
        if (int dst = teacher_forced_dump(s, m, prompt, gen, N)) return dst;
    }
    s.raw_text = m.vocab.decode(gen.data(), static_cast<int64_t>(gen.size()));
    text = detok_generated(m, gen);
    return TRANSCRIBE_OK;
}

int run(transcribe_session *session, const float *samples, int n_samples, const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<Session &>(*session);
    const auto &m = static_cast<const Model &>(*session->model);
    if (m.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    std::string text;
    if (int st = forward_buffer(s, m, samples, n_samples, k_offline_delay, debug::enabled(), draft_count(params), text)) {
        return st;
    }
    // Reached only on success: a failed run returns before full_text, the segments or has_result
    // are touched.
    s.full_text = text;
    s.returned_timestamp_kind = 0;
    s.has_result = true;
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    // The segment spans the original clip without the padding: 24000 samples at 16000 Hz give 1500
    // ms. The product is 64-bit because n_samples * 1000 overflows an int beyond about 2.1 million
    // samples.
    seg.t1_ms = m.hp.sample_rate > 0 ? int64_t{n_samples} * 1000 / m.hp.sample_rate : 0;
    s.segments.assign(1, seg);
    return TRANSCRIBE_OK;
}

int run_batch_serial(transcribe_session *session, const float *const *samples, const int *counts, int n,
                     const transcribe_run_params *params) {
    // Each call of the lambda is a complete run on the same session, so the cache and the ada
    // scales are reused between clips, while full_text and the segments are replaced by each clip
    // that succeeds.
    return transcribe::run_batch_serial(session, samples, counts, n, [&](const float *pcm, int count) {
        return run(session, pcm, count, params);
    });
}

} // namespace transcribe::voxtral_realtime
