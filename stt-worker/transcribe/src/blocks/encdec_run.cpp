/*
 * Turns samples into token ids with an encoder-decoder model, for one utterance or for several
 * sharing one decoder graph. Both routes compute mel features, encode them into host memory,
 * project that copy into the cross-attention cache, and take the highest-scoring token at each
 * step until the end token, a repetition or the budget stops them. A hook then receives the
 * tokens. The compute context, scheduler and cache live in the session and are reused from stage
 * to stage, so the stages must keep their order and a session can serve one run at a time.
 */
#include "blocks/encdec_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "blocks/encdec_step_loop.h"
#include "blocks/repetition.h"
#include "core/batch.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::encdec {

namespace {

// Indexes words.sites in allocate(), so the order of these values must match the order of that
// table.
enum Site { kSiteEncoder, kSiteCross, kSitePrompt, kSiteFixed, kSiteStep, kSiteBatchEncoder, kSiteBatchCross, kSiteBatchStep };

using Clock = std::chrono::steady_clock;

int64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// An unknown backend counts as CPU, which sends run() to decode_per_step() and makes
// batches_in_one_graph() refuse.
bool is_cpu_kind(BackendKind kind) { return kind == BACKEND_UNKNOWN || kind == BACKEND_CPU || kind == BACKEND_ACCEL; }

int fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

// Element type of the decoder cache: 1 selects F32, and any other setting, including an unset one,
// falls back to F16.
ggml_type kv_element_type(int32_t kv_type) { return kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

// Unlike kv_element_type(), this keeps "not chosen" distinct: a setting other than 1 or 2 becomes
// GGML_TYPE_COUNT, which is no real tensor type, so the encoder builder can tell it from an
// explicit F16.
int32_t flash_kv_type(int32_t kv_type) {
    if (kv_type == 1) return GGML_TYPE_F32;
    if (kv_type == 2) return GGML_TYPE_F16;
    return GGML_TYPE_COUNT;
}

// Creates the scheduler on first use and keeps it in the session. encode() is the one caller, so
// the cross, prompt and step stages rely on an encode having succeeded before them.
int ensure_scheduler(NetSession &s, const NetModel &m) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    s.sched = new_session_sched(s, m.plan->backends, 16384);
    return s.sched != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BACKEND;
}

bool allocate(NetSession &s, const RunWords &words, ggml_cgraph *graph, Site site) {
    // The reset drops the previous graph's allocation, which the scheduler needs before it can
    // take another graph. Tensors of an earlier graph must not be read after this point.
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, words.tag, words.sites[site], -1);
}

void dump_if_present(const char *name, const ggml_tensor *t, const char *stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// The tensor's own name becomes the dump name. With numbered stages, that name must have the form
// "enc.block.<i>.out", because the index is cut out by position.
void dump_block(const RunWords &words, const ggml_tensor *t, const char *unnumbered) {
    if (t == nullptr) return;
    const std::string name = ggml_get_name(t);
    std::string stage = unnumbered;
    // The prefix "enc.block." is 10 characters and ".out" is 4, so "enc.block.12.out" (16
    // characters) gives substr(10, 2) = "12" and the stage "encoder.block12.out".
    if (words.numbered_block_stages) {
        // "enc.block.<i>.out" -> "encoder.block<i>.out"
        stage = "encoder.block" + name.substr(10, name.size() - 14) + ".out";
    }
    debug::dump_tensor(name.c_str(), t, stage.c_str());
}

// Encodes the session's features into its host copy of the encoder output. `verbose` is the single
// run (every message and dump); the batch's encoder logs only running out of memory.
int encode(NetSession &s, const NetModel &m, const RunWords &words, int32_t n_frames, int32_t &T, bool verbose) {
    if (!renew_compute_ctx(s, 8 * kMiB, s.encoder_output)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, verbose ? words.encode_ctx_oom : words.batch_encode_ctx_oom);
    }
    EncoderGraph g = build_encoder_graph(s.compute_ctx, *m.w, m.shape, n_frames, flash_kv_type(s.kv_type),
                                         s.encoder_flash, m.backend_name);
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (ensure_scheduler(s, m) != TRANSCRIBE_OK) {
        if (verbose) log_msg(TRANSCRIBE_LOG_ERROR, "%s", words.sched_failed);
        return words.sched_status;
    }
    if (!allocate(s, words, g.graph, verbose ? kSiteEncoder : kSiteBatchEncoder)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, verbose ? words.encode_alloc_oom : words.batch_encode_alloc_oom);
    }
    // Inputs can be written only after allocation, since before it the tensors have no backing
    // buffer. s.features must hold at least as many bytes as mel_in, so n_frames has to describe
    // the features now in the session.
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
    const int32_t T_graph = static_cast<int32_t>(g.output->ne[1]);
    // The table is filled only when the graph asks for relative positions, from -(T-1) to T-1: for
    // 100 output frames that is 199 rows. A position input of another length is left alone.
    if (g.pos_emb_in != nullptr && g.pos_emb_in->ne[1] == int64_t{2} * T_graph - 1) {
        fill_positional_table(T_graph, m.shape.enc_d_model, s.inv_freq, s.pos_emb);
        ggml_backend_tensor_set(g.pos_emb_in, s.pos_emb.data(), 0, ggml_nbytes(g.pos_emb_in));
        if (verbose) dump_if_present("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const auto start = Clock::now();
    const int gs = transcribe::compute_graph(s.sched, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        if (verbose) log_msg(TRANSCRIBE_LOG_ERROR, words.encode_failed, gs);
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Adds instead of assigning, so that a batch sums the time of its utterances. Both run() and
    // run_batch() therefore set the counter to zero first.
    s.encode_us += micros_since(start);
    if (verbose) {
        dump_if_present("enc.pre_encode.out", g.pre_encode, "encoder.pre_encode");
        dump_if_present("enc.block.0.out", g.block0, "encoder.block0.out");
        dump_block(words, g.block_mid, "encoder.block_mid.out");
        dump_block(words, g.block_last, "encoder.block_last.out");
        dump_if_present(m.shape.state_name, g.final_state, words.state_stage);
        dump_if_present(m.shape.output_name, g.projection, words.output_stage);
    }
    s.encoder_output = g.output;
    const int64_t H = g.output->ne[0];
    // Replaces the length predicted by exceeds_positions() with the one the graph really produced;
    // later stages size the cache from this value.
    T = static_cast<int32_t>(g.output->ne[1]);
    if (H < 1 || T < 1) {
        if (verbose) log_msg(TRANSCRIBE_LOG_ERROR, words.degenerate, static_cast<int>(H), T);
        return TRANSCRIBE_ERR_GGUF;
    }
    // The decoder stages renew the compute context and reset the scheduler, which ends the life of
    // g.output's data. The copy, T frames of H floats each, is what they read instead.
    s.encoder_copy.resize(static_cast<size_t>(H * T));
    ggml_backend_tensor_get(g.output, s.encoder_copy.data(), 0, s.encoder_copy.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// The state of one single-utterance decode.
struct Decode {
    NetSession &s;
    const NetModel &m;
    const RunWords &words;
    const RunHooks &hooks;
    // Length of the encoder output in frames.
    int32_t T = 0;
    int32_t n_ctx = 0;
    int32_t n_prompt = 0;
    // Most tokens to produce, counting the one from the prompt pass.
    int64_t limit = 0;
    std::vector<int32_t> prefix;
    std::vector<int32_t> tokens;
    Clock::time_point start;
    // The latest token read, the end token included. `tokens` never holds the end token, so this
    // is how run() tells a natural end from a cut.
    int32_t last = -1;

    // The time runs from `start`, which run() sets before the cross projection, so it covers that
    // stage and the prompt pass too. With no tokens the store hook is not called.
    void finish() {
        s.decode_us = micros_since(start);
        if (tokens.empty()) return;
        hooks.store(prefix, tokens);
    }
    // Stores the partial transcript before passing the error on, so an abort or a failed step in
    // mid-decode still leaves the tokens read so far.
    int failed(int status) {
        finish();
        return status;
    }
    void warn_truncated() {
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN, words.truncated, static_cast<int>(tokens.size()), s.kv.n_ctx);
    }
    // After the step numbered i read `token`: false ends the loop.
    bool take(int32_t token, int64_t i) {
        last = token;
        if (token == m.eos_id) return false;
        tokens.push_back(token);
        // Both flags are set because run() reports repetition ahead of plain truncation, and
        // `truncated` keeps it from also logging the budget warning.
        if (stop_on_repetition(tokens, words.run_tag, TRANSCRIBE_LOG_WARN)) {
            s.truncated = true;
            s.repetition = true;
            return false;
        }
        // The prompt pass gave token 1, so step numbers start at 2. With limit 3, step 2 returns
        // true and step 3 returns false, leaving three tokens.
        return i < limit;
    }
};

// Builds a new graph for each token, with the cache length seen by attention growing along. The
// first token must already be in d.tokens, since each step feeds back the last one.
int decode_per_step(Decode &d) {
    NetSession &s = d.s;
    const NetModel &m = d.m;
    const RunWords &words = d.words;
    if (renew_compute_ctx(s, 4 * kMiB, s.encoder_output)) {
        // Reserves with the graph for the last cache position, the largest the loop can need, so
        // that later steps fit the buffers without growing them. It is only a preparation: if the
        // context or graph can't be made, the loop goes on and reports its own errors.
        DecoderGraph g = build_decoder_graph_kv(s.compute_ctx, *m.w, m.shape, s.kv, 1, d.n_ctx - 1, d.T, true,
                                                s.decoder_flash);
        if (g.graph != nullptr) ggml_backend_sched_reserve(s.sched, g.graph);
    }
    for (int64_t i = 2;; ++i) {
        if (abort_requested(s)) return d.failed(TRANSCRIBE_ERR_ABORTED);
        // Step 2 feeds token 1, which belongs right behind the prompt. With a 4-token prompt
        // occupying positions 0 to 3, i = 2 gives p = 4.
        const int32_t p = static_cast<int32_t>(d.n_prompt + i - 2);
        if (p >= d.n_ctx) {
            if (words.cache_full != nullptr) log_msg(TRANSCRIBE_LOG_WARN, words.cache_full, p);
            // Returning success here leaves d.last as an ordinary token, which run() turns into
            // the truncated state.
            return TRANSCRIBE_OK;
        }
        if (!renew_compute_ctx(s, 4 * kMiB, s.encoder_output)) {
            return d.failed(fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, words.step_ctx_oom));
        }
        DecoderGraph g = build_decoder_graph_kv(s.compute_ctx, *m.w, m.shape, s.kv, 1, p, d.T, true, s.decoder_flash);
        if (g.graph == nullptr || g.argmax == nullptr) return d.failed(fail(TRANSCRIBE_ERR_GGUF, words.step_build_failed));
        if (!allocate(s, words, g.graph, kSiteStep)) return d.failed(fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, words.step_alloc_oom));
        ggml_backend_tensor_set(g.token_ids, &d.tokens.back(), 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_ids, &p, 0, sizeof(int32_t));
        const int gs = transcribe::compute_graph(s.sched, g.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, words.step_failed, gs, p);
            return d.failed(TRANSCRIBE_ERR_BACKEND);
        }
        // Position p now holds the fed token's keys and values, so p + 1 entries are valid. The
        // token just read has not entered the cache yet; the next step puts it there.
        s.kv.n_past = s.kv.n_kv = p + 1;
        int32_t token = 0;
        ggml_backend_tensor_get(g.argmax, &token, 0, sizeof(token));
        if (!d.take(token, i)) return TRANSCRIBE_OK;
    }
}

// Builds and allocates one graph over a cache window of constant length L, then changes just its
// inputs for each token. The mask does the work that a growing graph does in decode_per_step().
int decode_fixed_graph(Decode &d) {
    NetSession &s = d.s;
    const NetModel &m = d.m;
    const RunWords &words = d.words;
    // The window doubles from 1024 until prompt and budget fit, then is cut to the context size. A
    // 10-token prompt with a limit of 1500 needs 1510 and gets 2048, or 1800 when n_ctx is 1800.
    int64_t L = 1024;
    while (L < d.n_prompt + std::max<int64_t>(d.limit, 0)) L *= 2;
    L = std::min<int64_t>(L, d.n_ctx);
    if (!renew_compute_ctx(s, 8 * kMiB, s.encoder_output)) {
        return d.failed(fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, words.fixed_ctx_oom));
    }
    StepGraph g = build_step_graph(s.compute_ctx, *m.w, m.shape, s.kv, static_cast<int>(L), d.T, s.decoder_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return d.failed(fail(TRANSCRIBE_ERR_GGUF, words.fixed_build_failed));
    if (!allocate(s, words, g.graph, kSiteFixed)) return d.failed(fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, words.step_alloc_oom));
    // The graph attends over all L entries, though most have not been written yet. Minus infinity
    // closes them; the prompt's entries are opened here, and the loop opens one more per step.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(L), ggml_fp32_to_fp16(-INFINITY));
    std::fill_n(mask.begin(), std::min<int64_t>(d.n_prompt, L), ggml_fp32_to_fp16(0.0f));
    // The loop tests p == end and starts at n_prompt, so end must not be smaller: a prompt longer
    // than the window stops at once instead of writing past the mask.
    const int64_t end = std::max<int64_t>(L, d.n_prompt);
    for (int32_t p = d.n_prompt;; ++p) {
        if (abort_requested(s)) return d.failed(TRANSCRIBE_ERR_ABORTED);
        if (p == end) {
            if (words.window_cap != nullptr) log_msg(TRANSCRIBE_LOG_WARN, words.window_cap, static_cast<int>(L), p);
            return TRANSCRIBE_OK;
        }
        // The cache index input is 64 bits wide while the position input is 32, so the same number
        // is needed in both widths.
        const int64_t index = p;
        ggml_backend_tensor_set(g.token_id, &d.tokens.back(), 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_id, &p, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, &index, 0, sizeof(int64_t));
        // Opened before the compute, because a token must also attend to itself.
        mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int gs = transcribe::compute_graph(s.sched, g.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, words.fixed_failed, gs, p);
            return d.failed(TRANSCRIBE_ERR_BACKEND);
        }
        s.kv.n_past = s.kv.n_kv = p + 1;
        int32_t token = 0;
        ggml_backend_tensor_get(g.argmax, &token, 0, sizeof(token));
        // Gives the same step numbers as decode_per_step(): the first pass, at p = n_prompt,
        // counts as step 2.
        if (!d.take(token, int64_t{p} - d.n_prompt + 2)) return TRANSCRIBE_OK;
    }
}

// Reuses the cache when the encoder length is unchanged and builds a new one otherwise. Reuse does
// not compare n_ctx, so callers must take the context size from s.kv afterwards, as run() does.
int prepare_cache(NetSession &s, const NetModel &m, const RunWords &words, int32_t n_ctx, int32_t T) {
    if (s.kv.buffer != nullptr && s.kv.t_enc == T) {
        s.kv.n_past = s.kv.n_kv = 0;
        // The stored cross keys and values belong to the previous audio, and the flag stays down
        // until project_cross() has replaced them.
        s.kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    s.kv.free();
    if (!encdec_kv_cache_init(s.kv, m.plan->primary, n_ctx, T, m.shape.dec_hidden, m.dec_layers,
                              kv_element_type(s.kv_type), EncDecCacheOptions{.tag = words.tag})) {
        log_msg(TRANSCRIBE_LOG_ERROR, words.kv_oom, n_ctx, T, m.shape.dec_hidden, m.dec_layers);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

// Computes the cross-attention keys and values once per utterance, so that decoder steps can read
// them from the cache. It needs encoder_copy from encode() and a cache prepared for the same T.
int project_cross(NetSession &s, const NetModel &m, const RunWords &words, int32_t T) {
    if (!renew_compute_ctx(s, 4 * kMiB, s.encoder_output)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, words.cross_ctx_oom);
    DecoderGraph g = build_cross_kv_graph(s.compute_ctx, *m.w, m.shape, s.kv, T);
    if (g.graph == nullptr) return fail(TRANSCRIBE_ERR_GGUF, words.cross_build_failed);
    if (!allocate(s, words, g.graph, kSiteCross)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, words.cross_alloc_oom);
    ggml_backend_tensor_set(g.encoder_out, s.encoder_copy.data(), 0, ggml_nbytes(g.encoder_out));
    const int gs = transcribe::compute_graph(s.sched, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, words.cross_failed, gs);
        return TRANSCRIBE_ERR_BACKEND;
    }
    s.kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

void dump_decoder(const DecoderGraph &g) {
    dump_if_present("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_if_present("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_if_present("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
    for (size_t l = 0; l < g.layer_out.size(); ++l) {
        const std::string stage = "decoder.block" + std::to_string(l) + ".out";
        dump_if_present(ggml_get_name(g.layer_out[l]), g.layer_out[l], stage.c_str());
    }
    const std::pair<const std::vector<ggml_tensor *> *, const char *> sublayers[] = {
        {&g.self_attn_out, "self_attn"}, {&g.cross_attn_out, "cross_attn"}, {&g.ffn_out, "ffn"}};
    for (const auto &[list, part] : sublayers) {
        for (size_t l = 0; l < list->size(); ++l) {
            const ggml_tensor *t = (*list)[l];
            if (t == nullptr) continue;
            const std::string stage = "decoder.layer" + std::to_string(l) + "." + part;
            dump_if_present(ggml_get_name(t), t, stage.c_str());
        }
    }
    dump_if_present("dec.out_before_head", g.before_head, "decoder.out_before_head");
    dump_if_present("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_if_present("dec.logits", g.logits, "decoder.logits");
}

// The prompt pass; the first token into `first`.
int run_prompt(NetSession &s, const NetModel &m, const RunWords &words, int32_t T, const std::vector<int32_t> &prompt,
               int32_t &first) {
    if (!renew_compute_ctx(s, 4 * kMiB, s.encoder_output)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, words.prompt_ctx_oom);
    const int32_t n = static_cast<int32_t>(prompt.size());
    const bool dumping = debug::enabled();
    // The builder gets false for its eighth argument when dumping, where the step loop passes
    // true, so a dumping run may produce a different set of tensors.
    DecoderGraph g =
        build_decoder_graph_kv(s.compute_ctx, *m.w, m.shape, s.kv, n, 0, T, !dumping, s.decoder_flash);
    if (g.logits == nullptr || g.graph == nullptr) return fail(TRANSCRIBE_ERR_GGUF, words.prompt_build_failed);
    if (!allocate(s, words, g.graph, kSitePrompt)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, words.prompt_alloc_oom);
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    // A single token has nothing after it to hide. The lookup may also find no such input, and
    // then no mask is uploaded.
    ggml_tensor *mask = n > 1 ? find_causal_mask_input(s.compute_ctx) : nullptr;
    if (mask != nullptr) {
        std::vector<float> causal(static_cast<size_t>(n) * static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j) causal[static_cast<size_t>(i) * n + j] = j <= i ? 0.0f : -1e9f;
        ggml_backend_tensor_set(mask, causal.data(), 0, causal.size() * sizeof(float));
    }
    const int gs = transcribe::compute_graph(s.sched, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, words.prompt_failed, gs);
        return TRANSCRIBE_ERR_BACKEND;
    }
    if (dumping) dump_decoder(g);
    if (g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &first, 0, sizeof(first));
        return TRANSCRIBE_OK;
    }
    // With no argmax tensor, the choice is made on the host from the logits row of the last prompt
    // position, n - 1. On equal scores max_element keeps the first, so the lowest token id wins.
    const int64_t V = g.logits->ne[0];
    std::vector<float> last(static_cast<size_t>(V));
    ggml_backend_tensor_get(g.logits, last.data(), static_cast<size_t>(n - 1) * g.logits->nb[1],
                            last.size() * sizeof(float));
    first = static_cast<int32_t>(std::max_element(last.begin(), last.end()) - last.begin());
    return TRANSCRIBE_OK;
}

// Predicts the encoder length from the frame count, so overlong audio is refused before the costly
// encode. T is written in both outcomes for the error message; a pos_emb_max_len of 0 or less
// turns the limit off.
bool exceeds_positions(const NetModel &m, int32_t frames, int32_t &T) {
    T = cohere_predict_t_enc(frames, m.shape.subsampling_factor);
    return m.pos_emb_max_len > 0 && T > m.pos_emb_max_len;
}

double max_seconds(const NetModel &m) { return static_cast<double>(m.max_audio_ms) / 1000.0; }

} // namespace

NetSession::~NetSession() {
    kv.free();
    release_scratch();
}

// Allows 12 tokens per second of audio, but at least 512. At 80 ms per position, T = 1000 is 80 s
// and gives 960, while T = 100 gives 96 and is raised to 512. Without a duration per position, T
// itself is the budget.
int64_t token_budget(double ms_per_position, int32_t T) {
    int64_t budget = T;
    if (ms_per_position > 0.0) {
        const double b = std::floor(ms_per_position * static_cast<double>(T) / 1000.0 * 12.0);
        // The cap at the largest 32-bit value keeps the cast defined and lets run_batch() pass its
        // budget on as an int.
        budget = b > 0.0 ? static_cast<int64_t>(std::min(b, 2147483647.0)) : 0;
    }
    return std::max<int64_t>(budget, 512);
}

int run(NetSession &s, const NetModel &m, const RunWords &words, const float *samples, int n, const RunHooks &hooks) {
    if (m.mel == nullptr) return fail(TRANSCRIBE_ERR_INVALID_ARG, words.no_mel);
    int32_t n_mels = 0, frames = 0;
    const auto mel_start = Clock::now();
    const int ms = m.mel->compute(samples, static_cast<uint64_t>(n), s.features, n_mels, frames);
    if (ms != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, words.mel_failed, transcribe_status_string(ms));
        return ms;
    }
    s.mel_us = micros_since(mel_start);
    if (debug::enabled()) {
        const int64_t shape[2] = {n_mels, frames};
        debug::dump_host_f32("enc.mel.in", s.features.data(), int64_t{n_mels} * frames, shape, 2, "encoder.mel");
    }
    // This has to come before the length check and the encode, as both depend on the final frame
    // count. The dump above still shows the features with the padding frame.
    if (m.drop_padding_frame) frames = m.mel->drop_nemo_padding_frame(s.features, frames, static_cast<uint64_t>(n));
    int32_t T = 0;
    if (exceeds_positions(m, frames, T)) {
        log_msg(TRANSCRIBE_LOG_ERROR, words.too_long, T, m.pos_emb_max_len, max_seconds(m));
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    s.encode_us = 0;
    if (int st = encode(s, m, words, frames, T, true)) return st;

    Decode d{s, m, words, hooks};
    std::vector<int32_t> prompt;
    if (int st = hooks.prompt(prompt, d.prefix, d.n_ctx)) return st;
    if (int st = prepare_cache(s, m, words, d.n_ctx, T)) return st;
    d.T = T;
    // A reused cache may have another size than the hook asked for, and the decode limits must
    // follow the cache that is really there.
    d.n_ctx = s.kv.n_ctx;
    d.n_prompt = static_cast<int32_t>(prompt.size());
    d.start = Clock::now();
    if (int st = project_cross(s, m, words, T)) return st;
    int32_t first = 0;
    if (int st = run_prompt(s, m, words, T, prompt, first)) return st;

    s.kv.n_past = s.kv.n_kv = d.n_prompt;
    // The old result is cleared once the prompt pass has succeeded, so an error in an earlier
    // stage returns before touching it.
    s.clear_result();
    // With n_ctx = 448 and a 4-token prompt, the 444 free positions win over the budget, which is
    // never below 512.
    d.limit = std::min<int64_t>(token_budget(m.ms_per_ctx_position, T), int64_t{d.n_ctx} - d.n_prompt);
    d.last = first;
    if (first != m.eos_id) d.tokens.push_back(first);

    // With one free position the limit is 1, and the prompt pass has already used it up. Skipping
    // the loop then leads to the truncated state below.
    if (d.n_ctx - d.n_prompt > 1 && first != m.eos_id) {
        const int st = is_cpu_kind(m.plan->primary_kind) ? decode_per_step(d) : decode_fixed_graph(d);
        if (st != TRANSCRIBE_OK) return st;
    }
    // The loops return success for a budget stop, a full cache and an end token alike; a last
    // token other than the end token marks the first two.
    if (!s.truncated && d.last != m.eos_id) d.warn_truncated();
    // Trimming must precede finish(), which hands the tokens to the hook. A repetition stop was
    // already dealt with in take(), so it is left out here.
    if (s.truncated && !s.repetition) trim_repetition_at_budget_stop(d.tokens, words.run_tag, TRANSCRIBE_LOG_WARN);
    d.finish();
    if (s.repetition) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

namespace {

// Per-utterance state of a batch run.
struct Utterance {
    // Still taking part. It becomes true once features exist and false again when encoding is
    // refused or fails; a false entry keeps its place in the batch.
    bool ok = false;
    std::vector<float> features;
    int32_t frames = 0;
    // Reported only while `ok` is false. The starting value covers an utterance with a null
    // pointer or no samples.
    int32_t status = TRANSCRIBE_ERR_INVALID_ARG;
    std::vector<float> encoded; // [H, T]
    int32_t T = 0;
    std::vector<int32_t> tokens;
    // Why decoding stopped: store_results() maps 1 to truncated, 2 to repetition and other values
    // to success.
    uint8_t stop = 0;
};

// Computes the utterances' features in parallel. Each task writes to its own entry alone, so no
// lock is needed, and it records a bad input in `ok` instead of its return value, leaving the
// other utterances unaffected.
void compute_features(const NetSession &s, const NetModel &m, const float *const *samples, const int *counts,
                      std::vector<Utterance> &u) {
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    parallel_for_all(static_cast<int>(u.size()), threads, [&](int i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (samples[i] == nullptr || counts[i] <= 0) return true;
        int32_t n_mels = 0, frames = 0;
        if (m.mel->compute(samples[i], static_cast<uint64_t>(counts[i]), x.features, n_mels, frames, 1) ==
                TRANSCRIBE_OK &&
            frames >= 1) {
            if (m.drop_padding_frame) {
                frames = m.mel->drop_nemo_padding_frame(x.features, frames, static_cast<uint64_t>(counts[i]));
            }
            x.frames = frames;
            x.ok = true;
        }
        return true;
    });
}

// Encodes every ready utterance in input order; 13 on abort. T_max receives the longest encoder output.
int encode_all(NetSession &s, const NetModel &m, const RunWords &words, std::vector<Utterance> &u, int32_t &T_max) {
    T_max = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        Utterance &x = u[i];
        if (!x.ok) continue;
        int32_t T = 0;
        if (exceeds_positions(m, x.frames, T)) {
            log_msg(TRANSCRIBE_LOG_ERROR, words.batch_too_long, static_cast<int>(i), T, m.pos_emb_max_len,
                    max_seconds(m));
            x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            x.ok = false;
            continue;
        }
        // encode() reads s.features, so the buffers are exchanged without a copy. The second swap
        // comes before the status check, so that the session gets its own features back after a
        // failure too.
        s.features.swap(x.features);
        const int st = encode(s, m, words, x.frames, T, false);
        s.features.swap(x.features);
        if (st != TRANSCRIBE_OK) {
            x.ok = false;
            continue;
        }
        // Takes over the buffer instead of copying it. The session is left with an empty vector,
        // which the next encode() resizes.
        x.encoded.swap(s.encoder_copy);
        x.T = T;
        T_max = std::max(T_max, T);
    }
    return TRANSCRIBE_OK;
}

int prepare_batched_cache(NetSession &s, const NetModel &m, const RunWords &words, int n, int32_t T_max, int32_t L) {
    EncDecKvCache &kv = s.kv;
    if (encdec_kv_cache_reuse(kv, L, T_max, n)) return TRANSCRIBE_OK;
    kv.free();
    if (!encdec_kv_cache_init_batched(kv, m.plan->primary, L, T_max, m.shape.dec_hidden, m.dec_layers, n,
                                      kv_element_type(s.kv_type), EncDecCacheOptions{.tag = words.tag})) {
        log_msg(TRANSCRIBE_LOG_ERROR, words.batch_kv_oom, L, T_max, m.shape.dec_hidden, m.dec_layers, n);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

int project_cross_batched(NetSession &s, const NetModel &m, const RunWords &words, const std::vector<Utterance> &u,
                          int32_t T_max) {
    const int n = static_cast<int>(u.size());
    if (!renew_compute_ctx(s, 8 * kMiB, s.encoder_output)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, words.batch_cross_ctx_oom);
    }
    DecoderGraph g = build_cross_kv_graph_batched(s.compute_ctx, *m.w, m.shape, s.kv, T_max, n);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!allocate(s, words, g.graph, kSiteBatchCross)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, words.batch_cross_alloc_oom);
    }
    // The cross graph takes a block of equal slabs, so shorter outputs fill the front and zeros
    // pad the rest: with T_max = 300 and T = 200, the last 100 frames are padding that
    // cross_mask() hides. The encoder's width must equal dec_hidden for frames to line up.
    const size_t slab = static_cast<size_t>(m.shape.dec_hidden) * static_cast<size_t>(T_max);
    std::vector<float> host(slab * u.size(), 0.0f);
    for (size_t i = 0; i < u.size(); ++i) {
        if (u[i].ok) std::copy(u[i].encoded.begin(), u[i].encoded.end(), host.begin() + static_cast<ptrdiff_t>(i * slab));
    }
    ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    s.kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

// Each utterance sees its own frames; one without encoder output sees one so that no row is closed.
std::vector<ggml_fp16_t> cross_mask(const std::vector<Utterance> &u, int32_t T_max) {
    std::vector<ggml_fp16_t> mask(u.size() * static_cast<size_t>(T_max), ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < u.size(); ++i) {
        // A failed utterance still has a row in the graph. If that row were all minus infinity,
        // its softmax would give NaN, so one zero-filled frame stays open.
        const int32_t visible = std::min(u[i].ok ? u[i].T : 1, T_max);
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(T_max)), visible,
                    ggml_fp32_to_fp16(0.0f));
    }
    return mask;
}

// Appends one result per utterance in input order, so callers can match results to inputs by
// index. Failed ones carry just their status.
void store_results(NetSession &s, const BatchHooks &hooks, std::vector<Utterance> &u, int64_t mel_us,
                   int64_t encode_us, int64_t decode_us) {
    int64_t n_ok = 0;
    for (const Utterance &x : u) n_ok += x.ok ? 1 : 0;
    // Stage times are shared out evenly over the successful utterances, and the floor of 1
    // prevents a division by zero when there are none.
    n_ok = std::max<int64_t>(n_ok, 1);
    for (Utterance &x : u) {
        transcribe_session::ResultSet r;
        if (!x.ok) {
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        hooks.store(r, x.tokens);
        r.status = x.stop == 1 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                               : (x.stop == 2 ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_OK);
        if (x.stop != 0) s.truncated = true;
        r.mel_us = mel_us / n_ok;
        r.encode_us = encode_us / n_ok;
        r.decode_us = decode_us / n_ok;
        s.batch_results.push_back(std::move(r));
    }
}

} // namespace

// Tells whether run_batch() fits this call. Debug runs are excluded because the batch route writes
// no tensor dumps.
bool batches_in_one_graph(const NetSession &s, const NetModel &m, int n) {
    return n > 1 && !is_cpu_kind(m.plan->primary_kind) && s.decoder_flash && !debug::enabled();
}

int run_batch(NetSession &s, const NetModel &m, const RunWords &words, const float *const *samples, const int *counts,
              int n, const std::vector<int32_t> &prompt, int32_t n_ctx, const BatchHooks &hooks) {
    const int32_t n_prompt = static_cast<int32_t>(prompt.size());
    std::vector<Utterance> u(static_cast<size_t>(n));
    const auto mel_start = Clock::now();
    compute_features(s, m, samples, counts, u);
    const int64_t mel_us = micros_since(mel_start);

    int32_t T_max = 0;
    s.encode_us = 0;
    if (int st = encode_all(s, m, words, u, T_max)) return st;
    const int64_t encode_us = s.encode_us;
    // Nothing was encoded, so there is nothing to decode. The call still succeeds, because
    // failures of single utterances are reported through their result entries.
    if (T_max < 1) {
        for (const Utterance &x : u) {
            transcribe_session::ResultSet r;
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
        }
        return TRANSCRIBE_OK;
    }

    // The longest utterance sets the budget for the whole batch. A prompt as long as the context
    // or longer gives 0 instead of a negative count.
    const int64_t budget = std::max<int64_t>(
        std::min<int64_t>(token_budget(m.ms_per_ctx_position, T_max), int64_t{n_ctx} - n_prompt), 0);
    int64_t L = 1024;
    while (L < n_prompt + budget) L *= 2;
    L = std::min<int64_t>(L, n_ctx);
    if (int st = prepare_batched_cache(s, m, words, n, T_max, static_cast<int32_t>(L))) return st;

    const auto decode_start = Clock::now();
    if (int st = project_cross_batched(s, m, words, u, T_max)) return st;
    const std::vector<ggml_fp16_t> mask = cross_mask(u, T_max);
    // The starting window is 64, or the largest power of two that fits a smaller cache: L = 40
    // gives 32. An L below 1 is passed through unchanged, which also keeps the doubling loop from
    // running.
    int w0 = 64;
    if (L < 64) {
        w0 = L < 1 ? static_cast<int>(L) : 1;
        while (w0 * 2 <= L) w0 *= 2;
    }
    const EncDecStepBuilder builder = [&](int window, EncDecStepIO &io) -> int {
        if (!renew_compute_ctx(s, 16 * kMiB, s.encoder_output)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        BatchedStepGraph g =
            build_step_graph_batched(s.compute_ctx, *m.w, m.shape, s.kv, window, T_max, n, s.decoder_flash);
        if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
        if (!allocate(s, words, g.graph, kSiteBatchStep)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        // Uploaded on each build, since a newly allocated graph does not keep the inputs of the
        // one before.
        ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
        return TRANSCRIBE_OK;
    };
    std::vector<uint8_t> active(u.size());
    std::vector<std::vector<int32_t>> tokens(u.size());
    // Failed utterances enter the loop inactive but keep their rows, so row i stays utterance i
    // throughout.
    for (size_t i = 0; i < u.size(); ++i) active[i] = u[i].ok ? 1 : 0;
    std::vector<uint8_t> stops;
    if (int st = run_batched_encdec_step_loop(s, s.sched, builder, prompt, n_prompt, w0, static_cast<int>(budget),
                                              static_cast<int>(L), m.eos_id, n, active, tokens, nullptr, &stops)) {
        // Leaving here skips store_results(), so a failed decode adds no entries to batch_results.
        return st;
    }
    for (size_t i = 0; i < u.size(); ++i) {
        u[i].tokens = std::move(tokens[i]);
        u[i].stop = i < stops.size() ? stops[i] : 0;
    }
    const int64_t decode_us = micros_since(decode_start);
    store_results(s, hooks, u, mel_us, encode_us, decode_us);
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        log_msg(TRANSCRIBE_LOG_DEBUG, words.perf, n, T_max, static_cast<int>(L), n_prompt,
                static_cast<double>(mel_us) / 1000.0, static_cast<double>(encode_us) / 1000.0, n,
                static_cast<double>(decode_us) / 1000.0);
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::encdec
