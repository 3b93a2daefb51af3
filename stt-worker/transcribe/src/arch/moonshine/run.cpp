// The moonshine single run: the encoder over the raw samples, the cross keys and values once, then
// greedy decoding from the start token over the cache until the end token or the position limit. On
// CPU-class backends each step is a small graph; elsewhere one graph of a fixed window is reused with a
// mask. The batch runs utterances one after another.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/moonshine/batch.h"
#include "arch/moonshine/graphs.h"
#include "arch/moonshine/model.h"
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

namespace transcribe::moonshine {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the system time cannot distort the timings; fractions of a
// microsecond are dropped.
int64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

int fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

// Chooses between the two decode loops, and for a batch between the serial and the joint path.
// Debug dumps force single steps on every backend, because only per_token_step writes the
// decoder's dumps.
bool per_token_steps(const MoonshineModel &m) {
    const BackendKind kind = m.plan.primary_kind;
    return kind == BACKEND_UNKNOWN || kind == BACKEND_CPU || kind == BACKEND_ACCEL || debug::enabled();
}

// The smallest power of two of at least 64 that is not below the position limit.
int32_t step_window(int32_t limit) {
    // A limit of 194 goes 64, 128, 256 and gives 256; a limit of 64 or less gives 64. The key
    // limit of 4096 on the position count keeps the doubling far from overflow.
    int32_t w = 64;
    while (w < limit) w *= 2;
    return w;
}

// The session has one compute context, which every stage renews before it builds its graph.
// Anything a later stage needs must therefore leave the graph first, as the encoder output does
// through encoder_copy.
bool new_compute_ctx(MoonshineSession &s, size_t bytes) {
    ggml_tensor *unused = nullptr;
    return renew_compute_ctx(s, bytes, unused);
}

// The scheduler must be reset before it takes a new graph, or it would still hold the previous
// allocation. Inputs can be set only after this succeeds, since graph tensors have no memory
// before.
bool allocate(MoonshineSession &s, ggml_cgraph *graph) {
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, "moonshine", 0, -1);
}

// Creates the scheduler on first use and keeps it in the session for later stages and runs. It has
// to come before allocate, which uses s.sched without a check.
int ensure_scheduler(MoonshineSession &s, const MoonshineModel &m) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    s.sched = new_session_sched(s, m.plan.backends, 16384);
    if (s.sched == nullptr) return fail(TRANSCRIBE_ERR_BACKEND, "moonshine run: ggml_backend_sched_new failed");
    return TRANSCRIBE_OK;
}

// Reads tensors back from the backend, so it belongs after the compute and before the compute
// context is renewed.
void dump_encoder(const MoonshineEncoderGraph &g) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.audio.in", g.dbg_samples, "encoder.audio.in");
    debug::dump_tensor("enc.conv1.out", g.dbg_conv1, "encoder.conv1");
    debug::dump_tensor("enc.groupnorm.out", g.dbg_groupnorm, "encoder.groupnorm");
    debug::dump_tensor("enc.conv2.out", g.dbg_conv2, "encoder.conv2");
    debug::dump_tensor("enc.conv3.out", g.dbg_conv3, "encoder.conv3");
    for (size_t i = 0; i < g.layer_out.size(); ++i) {
        const std::string stage = "encoder.block" + std::to_string(i) + ".out";
        debug::dump_tensor(ggml_get_name(g.layer_out[i]), g.layer_out[i], stage.c_str());
    }
    debug::dump_tensor("enc.final", g.final_out, "encoder.final");
}

// Leaves the test for debug mode to its caller. It needs the graph of the first step, the one
// built with log-probabilities.
void dump_first_step(const MoonshineDecoderGraph &g) {
    debug::dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    debug::dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    for (size_t i = 0; i < g.layer_out.size(); ++i) {
        const std::string stage = "decoder.block" + std::to_string(i) + ".out";
        debug::dump_tensor(ggml_get_name(g.layer_out[i]), g.layer_out[i], stage.c_str());
    }
    debug::dump_tensor("dec.out_before_head", g.before_head, "decoder.output_before_head");
    debug::dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    debug::dump_tensor("dec.logits", g.log_probs, "decoder.logits");
}

// Encodes n samples into the session's host copy; `verbose` logs every failure (the single run).
int encode(MoonshineSession &s, const MoonshineModel &m, const float *samples, int n, bool verbose) {
    const char *ctx_oom = verbose ? "moonshine run: compute context allocation failed (encoder) — out of memory."
                                  : "moonshine encode: compute context allocation failed — out of memory.";
    if (!new_compute_ctx(s, 8 * kMiB)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, ctx_oom);
    MoonshineEncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, m.hp, n, s.encoder_flash);
    // A frame count of 0 is refused along with missing tensors, so the position list below has at
    // least one entry.
    if (g.samples == nullptr || g.output == nullptr || g.graph == nullptr || g.t_enc <= 0) return TRANSCRIBE_ERR_GGUF;
    if (int st = ensure_scheduler(s, m)) return st;
    if (!allocate(s, g.graph)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, verbose
                                                      ? "moonshine run: encoder graph allocation failed — out of memory."
                                                      : "moonshine encode: encoder graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(g.samples, samples, 0, static_cast<size_t>(n) * sizeof(float));
    // The rotary embedding takes explicit frame positions, here simply 0 to t_enc - 1.
    std::vector<int32_t> positions(static_cast<size_t>(g.t_enc));
    for (int32_t i = 0; i < g.t_enc; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return fail(TRANSCRIBE_ERR_BACKEND, "moonshine run: encoder compute failed");
    }
    // Only the single run dumps; in the batch, each utterance would write under the same names.
    if (verbose) dump_encoder(g);
    // Sets the two values the next stages depend on: prepare_cache sizes the cross part of the
    // cache by t_enc, and fill_cross uploads the host copy. With a width of 288 and 40 frames the
    // copy holds 11520 floats.
    s.t_enc = g.t_enc;
    s.encoder_copy.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.encoder_copy.data(), 0, s.encoder_copy.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Projects the encoder output to the decoder's cross-attention keys and values, written once into
// s.kv and read by every decoding step. It needs a cache that prepare_cache has fitted to the
// current t_enc.
int fill_cross(MoonshineSession &s, const MoonshineModel &m) {
    if (!new_compute_ctx(s, 4 * kMiB)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "moonshine run: compute context allocation failed (cross_kv) — out of memory.");
    }
    MoonshineCrossKvGraph g = build_cross_kv_graph(s.compute_ctx, m.w, m.hp, s.kv, s.t_enc);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!allocate(s, g.graph)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moonshine run: cross_kv graph allocation failed — out of memory.");
    }
    // The byte count comes from the graph's tensor, not from the vector, so encoder_copy and t_enc
    // must stem from the same encode call.
    ggml_backend_tensor_set(g.encoder_out, s.encoder_copy.data(), 0, ggml_nbytes(g.encoder_out));
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return fail(TRANSCRIBE_ERR_BACKEND, "moonshine run: cross_kv compute failed");
    }
    // Set only after a successful compute, so a failure leaves the cache marked as having no cross
    // values.
    s.kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

// One token through a small graph at position n_past; `first` asks for log-probabilities.
int per_token_step(MoonshineSession &s, const MoonshineModel &m, int32_t n_past, int32_t token, bool first,
                   const char *dump_name, int32_t &next) {
    if (!new_compute_ctx(s, 4 * kMiB)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "moonshine run: compute context allocation failed (step) — out of memory.");
    }
    // The graph covers one token. `!first` asks it to pick the best token itself, so later steps
    // bring back one integer instead of a row as long as the vocabulary.
    MoonshineDecoderGraph g =
        build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, 1, n_past, s.t_enc, !first, s.decoder_flash);
    if (g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!allocate(s, g.graph)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moonshine run: step graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof(token));
    // The count of tokens already in the cache is also the new token's position, since positions
    // start at 0.
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof(n_past));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine run: decoder compute failed (n_past=%d)", n_past);
        return TRANSCRIBE_ERR_BACKEND;
    }
    // The first step dumps every stage; later ones dump only their raw logits, and only when the
    // caller gives a name.
    if (first && debug::enabled()) {
        dump_first_step(g);
    } else if (dump_name != nullptr) {
        debug::dump_tensor(dump_name, g.logits_raw, "decoder.logits_raw.gen");
    }
    if (first) {
        std::vector<float> row(static_cast<size_t>(g.output->ne[0]));
        ggml_backend_tensor_get(g.output, row.data(), 0, row.size() * sizeof(float));
        // Picks the largest entry on the host. The strict comparison keeps the lowest id on a tie:
        // for 0.1, 0.7, 0.7 the result is 1.
        next = 0;
        for (size_t i = 1; i < row.size(); ++i) {
            if (row[i] > row[static_cast<size_t>(next)]) next = static_cast<int32_t>(i);
        }
    } else {
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(next));
    }
    // Records the row this step has filled. The caller keeps its own count in Decode and has to
    // advance it in step with this one.
    s.kv.n_past = s.kv.n_kv = n_past + 1;
    return TRANSCRIBE_OK;
}

// The state of one decode, shared by run and both loops. `tokens` holds neither the start nor the
// end token; n_past counts the tokens fed, the start token included. While decoding goes on the
// two agree: after the start token was fed and one token taken, both are 1.
struct Decode {
    std::vector<int32_t> tokens;
    int32_t n_past = 0;
    bool ended = false;     // the end token came
    bool repeating = false; // the repetition guard stopped the decode
};

// Appends a token that is not the end; false when the decode stops here.
bool take(Decode &d, int32_t token, int32_t eos) {
    // Tested before the push, so the end token never reaches the text.
    if (token == eos) {
        d.ended = true;
        return false;
    }
    d.tokens.push_back(token);
    // Runs after the push, so the guard judges the list with the newest token in it.
    if (stop_on_repetition(d.tokens, "moonshine run", 2)) {
        d.repeating = true;
        return false;
    }
    return true;
}

// Feeds the last token back until an end, a repetition or the position limit. It needs at least
// one token in d, which run ensures by calling it only after take has accepted the first. With a
// limit of 194 the last position fed is 193.
int decode_per_token(MoonshineSession &s, const MoonshineModel &m, Decode &d) {
    const int32_t eos = m.hp.eos_id, limit = m.hp.max_position;
    while (!d.ended && !d.repeating && d.n_past < limit) {
        // Polled before each token, so an abort takes effect after one step at most. No text is
        // stored in that case.
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        int32_t next = 0;
        // Picks one later step, the one at position 20, for comparing logits in the middle of a
        // decode.
        const char *dump = d.n_past == 20 && debug::enabled() ? "dec.logits_raw.gen20" : nullptr;
        if (int st = per_token_step(s, m, d.n_past, d.tokens.back(), false, dump, next)) return st;
        d.n_past += 1;
        if (!take(d, next, eos)) break;
    }
    return TRANSCRIBE_OK;
}

// Builds and allocates one graph, then runs it for every token with new inputs. Its shape stays
// fixed because attention always spans the whole window; the mask hides the rows not yet written.
// It leaves d in the same form as decode_per_token.
int decode_fixed_window(MoonshineSession &s, const MoonshineModel &m, Decode &d) {
    const int32_t eos = m.hp.eos_id, limit = m.hp.max_position;
    // The window must not reach past the cache's rows. A limit of 194 rounds up to 256, and a
    // cache of 194 rows brings it back to 194.
    const int32_t window = std::min(step_window(limit), s.kv.n_ctx);
    if (!new_compute_ctx(s, 8 * kMiB)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "moonshine run: compute context allocation failed (step) — out of memory.");
    }
    MoonshineStepGraph g = build_step_graph(s.compute_ctx, m.w, m.hp, s.kv, window, s.t_enc, s.decoder_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return fail(TRANSCRIBE_ERR_GGUF, "moonshine run: build_step_graph failed");
    if (!allocate(s, g.graph)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moonshine run: step graph allocation failed — out of memory.");
    }
    // The mask is added to the attention scores: minus infinity hides a cache row and 0 shows it.
    // At first only the rows filled so far are open, which after the start token is row 0 alone.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(window), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t i = 0; i < d.n_past; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    configure_sched_n_threads(s.sched, s.n_threads);
    while (!d.ended && !d.repeating && d.n_past < limit) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        // Keeps the mask index below in range. Leaving here sets neither `ended` nor `repeating`,
        // so run reports the output as truncated.
        if (d.n_past >= window) {
            log_msg(TRANSCRIBE_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", window, d.n_past);
            break;
        }
        const int32_t token = d.tokens.back(), pos = d.n_past;
        const int64_t row = d.n_past;
        // Opens the row of the token about to be fed before the compute, so that it can attend to
        // itself. Rows opened earlier stay open.
        mask[static_cast<size_t>(d.n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.token_id, &token, 0, sizeof(token));
        ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof(pos));
        // The cache row equals the position but goes in as a 64-bit integer, while the position is
        // 32-bit; each width has to match its input tensor.
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moonshine run: step compute failed (n_past=%d)", d.n_past);
            return TRANSCRIBE_ERR_BACKEND;
        }
        // Counts advance only after the compute has succeeded, so they never include a row that
        // was not written.
        d.n_past += 1;
        s.kv.n_past = s.kv.n_kv = d.n_past;
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(next));
        if (!take(d, next, eos)) break;
    }
    return TRANSCRIBE_OK;
}

// Gives the session an empty cache for one utterance of s.t_enc frames, so encode must have run.
// The cache is reused when it has one slab and the same number of cross frames; otherwise it is
// freed and allocated again.
int prepare_cache(MoonshineSession &s, const MoonshineModel &m) {
    if (s.kv.self_k != nullptr && s.kv.n_batch == 1 && s.kv.t_enc == s.t_enc) {
        // Resetting the counts is enough to empty the self-attention part: old rows are not
        // cleared, but are overwritten as decoding reaches them. The cross values belong to the
        // previous utterance, hence the cleared flag.
        s.kv.n_past = s.kv.n_kv = 0;
        s.kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    s.kv.free();
    const int n_ctx = m.hp.max_position > 0 ? m.hp.max_position : 512;
    if (!kv_cache_init(s.kv, m.plan.primary, n_ctx, s.t_enc, m.hp.dec_d_model, m.hp.dec_n_layers,
                       session_cache_type(s))) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moonshine run: KV cache allocation failed — out of memory.");
    }
    return TRANSCRIBE_OK;
}

void store_result(MoonshineSession &s, const MoonshineModel &m, const std::vector<int32_t> &tokens) {
    // No tokens, as when the end token comes first, leaves the result as clear_result made it.
    if (tokens.empty()) return;
    const std::string text = m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
    encdec::store_text(s, text, text);
}

} // namespace

// The stages depend on each other in order: encode sets t_enc and the host copy, prepare_cache
// fits the cache to that, fill_cross writes the cross values, and only then can a decoder step
// run. A truncated or repeating decode still stores its text, but returns an error status beside
// it.
int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *) {
    if (session == nullptr || samples == nullptr || n <= 0 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<MoonshineSession &>(*session);
    const auto &m = static_cast<const MoonshineModel &>(*session->model);
    // Checked before anything is cleared, so a call refused up to this point leaves the previous
    // result in place.
    if (m.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    // Cleared before the work starts, so a failure in any later stage cannot leave the last
    // utterance's text or flags behind.
    s.clear_result();
    s.truncated = false;
    s.repetition = false;
    s.mel_us = s.encode_us = s.decode_us = 0;
    const auto start = Clock::now();

    if (int st = encode(s, m, samples, n, true)) return st;
    if (int st = prepare_cache(s, m)) return st;
    if (int st = fill_cross(s, m)) return st;
    s.encode_us = micros_since(start);
    const auto decode_start = Clock::now();

    Decode d;
    int32_t first = 0;
    // Feeds the start token at position 0. This step is the same small graph on every backend; the
    // choice between the two loops applies only from the second token.
    if (int st = per_token_step(s, m, 0, m.hp.decoder_start_id, true, nullptr, first)) return st;
    d.n_past = 1;
    // When the first token already ends the decode, no loop runs; the final status then follows
    // from d as usual.
    if (take(d, first, m.hp.eos_id)) {
        const int st = per_token_steps(m) ? decode_per_token(s, m, d) : decode_fixed_window(s, m, d);
        if (st != TRANSCRIBE_OK) return st;
    }
    // A repetition sets both flags, and the return below tests `repetition` first, so the caller
    // gets the more specific status.
    if (d.repeating) {
        s.truncated = true;
        s.repetition = true;
    } else if (!d.ended) {
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
                "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
                "transcribe_capabilities.max_audio_ms.",
                static_cast<int>(d.tokens.size()), m.hp.max_position);
        trim_repetition_at_budget_stop(d.tokens, "moonshine run", 2);
    }
    s.decode_us = micros_since(decode_start);
    store_result(s, m, d.tokens);
    if (s.repetition) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

namespace {

// Encodes every utterance with samples in turn; a failure only leaves that one not ready. 13 on abort.
int encode_all(MoonshineSession &s, const MoonshineModel &m, const float *const *samples, const int *counts,
               std::vector<BatchStream> &u, int64_t &encode_us) {
    for (size_t i = 0; i < u.size(); ++i) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        // An utterance without samples is skipped and stays not ready; the caller later gives it
        // an invalid-argument status.
        if (samples[i] == nullptr || counts[i] <= 0) continue;
        const auto start = Clock::now();
        // The time is added only for encodes that succeed, so the average reported later covers
        // just the utterances it is divided by.
        if (encode(s, m, samples[i], counts[i], false) != TRANSCRIBE_OK) continue;
        encode_us += micros_since(start);
        u[i].ready = true;
        u[i].T = s.t_enc;
        // Hands the rows to the stream without copying them. The session's vector is sized anew by
        // the next encode, so it may be left empty here.
        u[i].rows.swap(s.encoder_copy);
    }
    return TRANSCRIBE_OK;
}

// The batch decoded together: encoders one by one, one cross projection, then every stream one
// token a step.
int run_batch_together(MoonshineSession &s, const MoonshineModel &m, const float *const *samples, const int *counts,
                       int n) {
    std::vector<BatchStream> u(static_cast<size_t>(n));
    int64_t encode_us = 0;
    if (int st = encode_all(s, m, samples, counts, u, encode_us)) return st;
    const int n_ready = static_cast<int>(std::count_if(u.begin(), u.end(), [](const BatchStream &x) { return x.ready; }));
    // With nothing to decode, each utterance gets its own error result while the call itself
    // succeeds. Leaving here also keeps n_ready from being 0 in the divisions below.
    if (n_ready == 0) {
        for (int i = 0; i < n; ++i) {
            transcribe_session::ResultSet r;
            r.status = TRANSCRIBE_ERR_INVALID_ARG;
            s.batch_results.push_back(std::move(r));
        }
        return TRANSCRIBE_OK;
    }
    // The cache window is rounded up but the token budget is not: a limit of 194 gives 256 rows
    // and at most 194 new tokens.
    const int32_t limit = m.hp.max_position, window = step_window(limit);
    if (int st = ensure_scheduler(s, m)) return st;
    const auto decode_start = Clock::now();
    // Carries all that the shared batch decoder needs to know of this family, including the
    // function that opens its cache. As step_window never gives less than 64, the first window is
    // 64.
    const BatchDecodeSetup setup{.tag = "moonshine",
                               .n_ctx = window,
                               .first_window = std::min(64, window),
                               .max_new = limit,
                               .kv_max = window,
                               .start = m.hp.decoder_start_id,
                               .eos = m.hp.eos_id,
                               .cache_type = session_cache_type(s),
                               .init_cache = kv_cache_init_batched};
    BatchDecodeResult d;
    // A failure here returns before any result has been stored, so it counts for the whole batch
    // and not for single utterances.
    if (int st = decode_batch_together(s, s.kv, decoder_net(m.w, m.hp), m.plan.primary, setup, u, d)) return st;
    const int64_t decode_us = micros_since(decode_start);
    int n_stopped = 0;
    // Counts the ready streams that stopped for any reason other than the end token. One is enough
    // to mark the whole session as truncated; the exact cause stays with each result.
    for (size_t i = 0; i < u.size(); ++i) n_stopped += u[i].ready && d.stops[i] != 0 ? 1 : 0;
    if (n_stopped > 0) {
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) or began "
                "repeating before end-of-stream; those transcripts may be incomplete. This model is intended for "
                "short utterances. See transcribe_capabilities.max_audio_ms.",
                n_stopped, n, limit);
    }
    // Pushes one result for each utterance in input order, failed ones included, so that result i
    // belongs to input i.
    for (size_t i = 0; i < u.size(); ++i) {
        transcribe_session::ResultSet r;
        if (!u[i].ready) {
            r.status = TRANSCRIBE_ERR_INVALID_ARG;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        const std::vector<int32_t> &tokens = d.tokens[i];
        if (!tokens.empty()) {
            const std::string text = m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
            encdec::store_text(r, text, text);
        }
        const uint8_t stop = d.stops[i];
        // Stop code 2 is a repetition, any other nonzero code a truncation, and 0 a normal end.
        // Text stored above is kept in all three cases.
        r.status = stop == 2 ? TRANSCRIBE_ERR_OUTPUT_REPETITION : (stop != 0 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : 0);
        // The work was shared, so each ready utterance reports an equal part, not its own time:
        // 90000 microseconds over 4 utterances are 22500 each.
        r.encode_us = encode_us / n_ready;
        r.decode_us = decode_us / n_ready;
        s.batch_results.push_back(std::move(r));
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)", n,
                d.T_max, window, static_cast<double>(encode_us) / 1000.0, n_ready, static_cast<double>(decode_us) / 1000.0);
    }
    return TRANSCRIBE_OK;
}

} // namespace

int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<MoonshineSession &>(*session);
    const auto &m = static_cast<const MoonshineModel &>(*session->model);
    if (m.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    debug::init(); // before the choice: dumps take the serial path
    // A single utterance gains nothing from the joint decoder, so it takes the plain run as well.
    // The serial path calls run for each utterance and passes the parameters on.
    if (per_token_steps(m) || n == 1) {
        return run_batch_serial(session, samples, counts, n,
                                [&](const float *x, int count) { return run(session, x, count, params); });
    }
    return run_batch_together(s, m, samples, counts, n);
}

} // namespace transcribe::moonshine
