/*
 * Turns audio into text with a greedy encoder-decoder decode, for one utterance or for a batch
 * sharing one decoder graph. Samples become mel features, the encoder's projected output is copied
 * to host memory, and that copy is projected into the cross part of the session's KV cache. A
 * fixed prompt then starts the decoder, which yields one token per step until end-of-stream, the
 * budget, a repetition or an abort. The stages share the session's compute context, scheduler and
 * cache, so they must run in this order and one at a time. A batch that does not qualify for a
 * shared graph goes through the single run utterance by utterance.
 */
#include "arch/cohere/run.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <string>

#include "arch/cohere/graphs.h"
#include "blocks/encdec_step_loop.h"
#include "blocks/repetition.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/threads.h"

namespace transcribe::cohere {

namespace {

constexpr const char *kTag = "cohere";
constexpr size_t kMiB = 1048576;

using Clock = std::chrono::steady_clock;

int64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// An unknown backend counts as CPU. The answer picks the decode loop in run and keeps such
// backends out of the shared batch graph.
bool is_cpu_kind(BackendKind kind) { return kind == BACKEND_UNKNOWN || kind == BACKEND_CPU || kind == BACKEND_ACCEL; }

int fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

// Anything but 1 stores the cache as half floats, so the default 0 and the explicit 2 give the
// same element type here; flash_kv_type keeps them apart.
ggml_type kv_element_type(int32_t kv_type) { return kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

// GGML_TYPE_COUNT is not a real element type; it tells the encoder graph builder that the session
// asked for no particular one.
int32_t flash_kv_type(int32_t kv_type) {
    if (kv_type == 1) return GGML_TYPE_F32;
    if (kv_type == 2) return GGML_TYPE_F16;
    return GGML_TYPE_COUNT;
}

// A context shorter than the prompt would have the prompt pass write past the self cache.
int check_session_ctx(const transcribe_session &s) {
    // Zero and negative values pass, because decoder_ctx reads them as a request for the model's
    // own context.
    if (s.n_ctx >= 1 && s.n_ctx < kPromptLength) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "cohere run: transcribe_session_params.n_ctx=%d is below the %d prompt positions; use 0 for the "
                "model's context or at least %d",
                s.n_ctx, kPromptLength, kPromptLength);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    return TRANSCRIBE_OK;
}

// The session can shorten the context but not extend it: with a model maximum of 1024, a limit of
// 4096 gives 1024, a limit of 300 gives 300 and a limit of 0 gives 1024. A model that states no
// maximum is taken to have 1024.
int32_t decoder_ctx(const transcribe_session &s, const CohereHParams &hp) {
    const int32_t max_seq = hp.dec_max_seq_len > 0 ? hp.dec_max_seq_len : 1024;
    return s.n_ctx > 0 ? std::min(s.n_ctx, max_seq) : max_seq;
}

bool model_ready(const transcribe_session *s) {
    return s->model != nullptr && !static_cast<const CohereModel *>(s->model)->plan.backends.empty();
}

// The scheduler is made on first use and kept on the session. The encoder pass calls this, so the
// decoder stages, which come later, use s.sched without checking it.
int ensure_scheduler(CohereSession &s, const CohereModel &m) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    // A copy, because ggml takes a pointer to non-const backend handles and the model is const
    // here.
    std::vector<ggml_backend_t> list = m.plan.backends;
    s.sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 16384, false, true);
    return s.sched != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// The reset drops the previous graph's allocation, so a new graph can be placed. After this call
// the earlier graph's tensors must not be read any more, and inputs can be filled only once it has
// succeeded, since they have no memory before.
bool allocate(CohereSession &s, ggml_cgraph *graph, int site) {
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, kTag, site, -1);
}

void dump_if_present(const char *name, const ggml_tensor *t, const char *stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// Encodes the session's features into its host copy of the projected encoder output. `quiet` keeps
// only the out-of-memory messages (the batch run's encoder). Returns the status; T on success.
struct EncodeMessages {
    const char *context;
    const char *allocation;
    bool verbose;
};

// Expects s.features to hold the mel data for n_frames. Besides T it leaves H*T floats in
// s.encoder_copy, which both cross projections depend on.
int encode(CohereSession &s, const CohereModel &m, int32_t n_frames, int32_t &T, const EncodeMessages &msg) {
    const CohereHParams &hp = m.hp;
    if (!renew_compute_ctx(s, 8 * kMiB, s.encoder_output)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, msg.context);
    EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, hp, n_frames, flash_kv_type(s.kv_type), s.encoder_flash,
                                         m.backend_name.c_str());
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (ensure_scheduler(s, m) != TRANSCRIBE_OK) {
        if (msg.verbose) log_msg(TRANSCRIBE_LOG_ERROR, "cohere run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (!allocate(s, g.graph, msg.verbose ? 759 : 1423)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, msg.allocation);
    // The byte count comes from the graph's input tensor, not from the vector, so the features
    // must be at least as large as the n_frames the graph was built for.
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
    // The length is read from the built graph rather than predicted from the frame count, so the
    // positional table matches what the encoder expects: 100 output frames need 199 rows.
    const int32_t T_graph = static_cast<int32_t>(g.output->ne[1]);
    if (g.pos_emb_in != nullptr && g.pos_emb_in->ne[1] == int64_t{2} * T_graph - 1) {
        fill_positional_table(T_graph, hp.enc_d_model, s.inv_freq, s.pos_emb);
        ggml_backend_tensor_set(g.pos_emb_in, s.pos_emb.data(), 0, ggml_nbytes(g.pos_emb_in));
    }
    if (msg.verbose) {
        dump_if_present("enc.mel.in", g.mel_in, "encoder.mel");
        dump_if_present("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const auto start = Clock::now();
    const int gs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        if (msg.verbose) log_msg(TRANSCRIBE_LOG_ERROR, "cohere run: encoder graph compute failed (%d)", gs);
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Added rather than assigned so that a batch sums the time of all its utterances; both callers
    // set it to zero first.
    s.encode_us += micros_since(start);
    if (msg.verbose) {
        dump_if_present("enc.pre_encode.out", g.pre_encode, "encoder.pre_encode");
        dump_if_present("enc.block.0.out", g.block0, "encoder.block0.out");
        // The name is an argument and is evaluated before dump_if_present can test the tensor,
        // hence the null check here as well.
        dump_if_present(g.block_mid != nullptr ? ggml_get_name(g.block_mid) : "", g.block_mid, "encoder.block_mid.out");
        dump_if_present(g.block_last != nullptr ? ggml_get_name(g.block_last) : "", g.block_last,
                        "encoder.block_last.out");
        dump_if_present("enc.final", g.final_state, "encoder.final");
        dump_if_present("enc_dec_proj.out", g.projection, "encoder.enc_dec_proj");
    }
    s.encoder_output = g.output;
    const int64_t H = g.output->ne[0];
    T = static_cast<int32_t>(g.output->ne[1]);
    if (H < 1 || T < 1) {
        if (msg.verbose) {
            log_msg(TRANSCRIBE_LOG_ERROR, "cohere run: encoder output has degenerate shape [%d, %d]",
                    static_cast<int>(H), T);
        }
        return TRANSCRIBE_ERR_GGUF;
    }
    // The host copy outlives the scheduler reset that the next allocate performs; the graph
    // tensor's contents do not.
    s.encoder_copy.resize(static_cast<size_t>(H * T));
    ggml_backend_tensor_get(g.output, s.encoder_copy.data(), 0, s.encoder_copy.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// The decoded text into a session's current result or a batch record (both have these fields): the
// raw text as decoded, one leading space less for the text and its one segment.
template <typename Result> void store_text(Result &r, const Tokenizer &vocab, const std::vector<int32_t> &tokens) {
    std::string text = vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
    r.raw_text = text;
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    r.segments.push_back(std::move(seg));
    r.full_text = text;
    r.returned_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    r.has_result = true;
}

// The state of one single-utterance decode.
struct Decode {
    CohereSession &s;
    const CohereModel &m;
    int32_t T = 0;
    int32_t n_ctx = 0;
    int64_t limit = 0;
    std::vector<int32_t> tokens;
    Clock::time_point start;
    int32_t last = -1;

    // Records the time and publishes the text so far. With no tokens the result stays as
    // clear_result left it.
    void finish() {
        s.decode_us = micros_since(start);
        if (tokens.empty()) return;
        store_text(s, m.vocab, tokens);
    }
    // A decode that breaks off midway still publishes the tokens it has, and the caller gets the
    // error status alongside the partial text.
    int failed(int status) {
        finish();
        return status;
    }
    // Sets the flag and logs, but does not return an error itself; run turns the flag into the
    // truncated status after the text is stored.
    void warn_truncated() {
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "cohere run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; "
                "transcript may be incomplete.",
                static_cast<int>(tokens.size()));
    }
    // After a step at step number i read `token`: false ends the loop.
    bool take(int32_t token, int64_t i) {
        // Set before the end test, so that run can tell a proper end from a stop by the limit.
        last = token;
        if (token == m.hp.eos_id) return false;
        tokens.push_back(token);
        if (stop_on_repetition(tokens, "cohere run", TRANSCRIBE_LOG_WARN)) {
            s.truncated = true;
            s.repetition = true;
            return false;
        }
        // The prompt pass gave token 1 and the loops start at step 2, so i equals the number of
        // tokens held. With a limit of 5, the step with i = 5 adds the fifth token and ends the
        // loop.
        return i < limit;
    }
};

// Builds a new graph for each token, sized to the p positions already cached, so a step does not
// spend work on unused cache cells. The price is a context renewal, a build and an allocation per
// step.
int decode_per_step(Decode &d) {
    CohereSession &s = d.s;
    const CohereModel &m = d.m;
    // Reserves scheduler memory for the largest step, the one with n_ctx - 1 cached positions, so
    // that the smaller steps in the loop should fit without growing the buffers. It is only a
    // preparation: a failure here is ignored and the loop does its own allocation.
    if (renew_compute_ctx(s, 4 * kMiB, s.encoder_output)) {
        DecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, 1, d.n_ctx - 1, d.T, true,
                                                s.decoder_flash);
        if (g.graph != nullptr) ggml_backend_sched_reserve(s.sched, g.graph);
    }
    for (int64_t i = 2;; ++i) {
        if (abort_requested(s)) return d.failed(TRANSCRIBE_ERR_ABORTED);
        // The cache position this step writes. With a prompt of 10 it is 10 at i = 2, the first
        // cell after the prompt.
        const int32_t p = static_cast<int32_t>(kPromptLength + i - 2);
        // Keeps a step from writing behind the cache. The limit normally ends the loop first: at i
        // = limit, p is at most n_ctx - 2.
        if (p >= d.n_ctx) {
            d.warn_truncated();
            return TRANSCRIBE_OK;
        }
        if (!renew_compute_ctx(s, 4 * kMiB, s.encoder_output)) {
            return d.failed(fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: decoder step ggml_init failed"));
        }
        DecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, 1, p, d.T, true, s.decoder_flash);
        if (g.graph == nullptr || g.argmax == nullptr) {
            return d.failed(fail(TRANSCRIBE_ERR_GGUF, "cohere run: decoder step graph build failed"));
        }
        if (!allocate(s, g.graph, 1291)) {
            return d.failed(fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: step graph allocation failed — out of memory."));
        }
        ggml_backend_tensor_set(g.token_ids, &d.tokens.back(), 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_ids, &p, 0, sizeof(int32_t));
        const int gs = ggml_backend_sched_graph_compute(s.sched, g.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "cohere run: decoder step compute failed (%d)", gs);
            return d.failed(TRANSCRIBE_ERR_BACKEND);
        }
        // Cell p now holds the token just fed in, so p + 1 positions are valid. The token read
        // below is not in the cache until the next step feeds it.
        s.kv.n_past = s.kv.n_kv = p + 1;
        int32_t token = 0;
        ggml_backend_tensor_get(g.argmax, &token, 0, sizeof(token));
        if (!d.take(token, i)) return TRANSCRIBE_OK;
    }
}

// Builds and allocates one graph over a window of L cache cells and reuses it for all steps; only
// the inputs change. The mask hides cells that are not written yet. Nothing else may allocate on
// the scheduler while the loop runs, as that would discard the graph.
int decode_fixed_graph(Decode &d) {
    CohereSession &s = d.s;
    const CohereModel &m = d.m;
    // The window is the first of 1024, 2048, 4096 and so on that holds prompt and limit, cut to
    // the context. With a prompt of 10 and a limit of 1500 the need is 1510, which gives 2048, or
    // 1600 when n_ctx is 1600.
    int64_t L = 1024;
    while (L < kPromptLength + std::max<int64_t>(d.limit, 0)) L *= 2;
    L = std::min<int64_t>(L, d.n_ctx);
    if (!renew_compute_ctx(s, 8 * kMiB, s.encoder_output)) {
        return d.failed(fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: new_compute_ctx failed (step) — out of memory."));
    }
    StepGraph g = build_step_graph(s.compute_ctx, m.w, m.hp, s.kv, static_cast<int>(L), d.T, s.decoder_flash);
    if (g.token_id == nullptr || g.argmax == nullptr) {
        return d.failed(fail(TRANSCRIBE_ERR_GGUF, "cohere run: build_step_graph failed"));
    }
    if (!allocate(s, g.graph, 1172)) {
        return d.failed(fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: step graph allocation failed — out of memory."));
    }
    // Negative infinity closes a cell to attention, zero opens it. The prompt's cells start open
    // because run_prompt has already filled them.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(L), ggml_fp32_to_fp16(-INFINITY));
    std::fill_n(mask.begin(), std::min<int64_t>(kPromptLength, L), ggml_fp32_to_fp16(0.0f));
    const int64_t end = std::max<int64_t>(L, kPromptLength);
    for (int32_t p = kPromptLength;; ++p) {
        if (abort_requested(s)) return d.failed(TRANSCRIBE_ERR_ABORTED);
        if (p == end) {
            d.warn_truncated();
            return TRANSCRIBE_OK;
        }
        // The same position goes in twice, as a 32-bit id for the position embedding input and as
        // a 64-bit index for the cache write.
        const int64_t index = p;
        ggml_backend_tensor_set(g.token_id, &d.tokens.back(), 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_id, &p, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, &index, 0, sizeof(int64_t));
        // Opened before the step, so the token can attend to its own cell. Cells opened earlier
        // stay open, which makes the window grow by one per token.
        mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int gs = ggml_backend_sched_graph_compute(s.sched, g.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "cohere run: step compute failed (%d, n_past=%d)", gs, p);
            return d.failed(TRANSCRIBE_ERR_BACKEND);
        }
        s.kv.n_past = s.kv.n_kv = p + 1;
        int32_t token = 0;
        ggml_backend_tensor_get(g.argmax, &token, 0, sizeof(token));
        // Converts the position back to the step number used by the other loop: with a prompt of
        // 10, position 10 is step 2.
        if (!d.take(token, int64_t{p} - kPromptLength + 2)) return TRANSCRIBE_OK;
    }
}

// The cross part is sized for T encoder frames, so another encoder length needs a new allocation.
// On reuse only the counters and the ready flag are reset, and project_cross must then refill the
// cross part.
int prepare_cache(CohereSession &s, const CohereModel &m, int32_t T) {
    if (s.kv.buffer != nullptr && s.kv.t_enc == T) {
        s.kv.n_past = s.kv.n_kv = 0;
        s.kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    s.kv.free();
    if (!kv_cache_init(s.kv, m.plan.primary, decoder_ctx(s, m.hp), T, m.hp.dec_hidden, m.hp.dec_n_layers,
                       kv_element_type(s.kv_type))) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: KV cache allocation failed — out of memory. Lower "
                                                  "transcribe_session_params.n_ctx or shorten the audio.");
    }
    return TRANSCRIBE_OK;
}

// Needs the encoder output in s.encoder_copy and a cache prepared for the same T. It must come
// before any decoder pass, which reads the cross keys and values from the cache.
int project_cross(CohereSession &s, const CohereModel &m, int32_t T) {
    if (!renew_compute_ctx(s, 4 * kMiB, s.encoder_output)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: ggml_init for cross_kv failed — out of memory.");
    }
    DecoderGraph g = build_cross_kv_graph(s.compute_ctx, m.w, m.hp, s.kv, T);
    if (g.graph == nullptr) return fail(TRANSCRIBE_ERR_GGUF, "cohere run: build_cross_kv_graph failed");
    if (!allocate(s, g.graph, 966)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: cross_kv graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(g.encoder_out, s.encoder_copy.data(), 0, ggml_nbytes(g.encoder_out));
    const int gs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "cohere run: cross_kv compute failed (%d)", gs);
        return TRANSCRIBE_ERR_BACKEND;
    }
    s.kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

// The prompt pass; the first token into `first`.
int run_prompt(CohereSession &s, const CohereModel &m, int32_t T, const std::vector<int32_t> &prompt, int32_t &first) {
    if (!renew_compute_ctx(s, 4 * kMiB, s.encoder_output)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: ggml_init for decoder prompt failed — out of memory.");
    }
    // With dumping on, the graph is built with the opposite flag, and the choice of the first
    // token may then have to be made on the host from the logits, further down.
    const bool dumping = debug::enabled();
    DecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, kPromptLength, 0, T, !dumping,
                                            s.decoder_flash);
    if (g.token_ids == nullptr || g.pos_ids == nullptr || g.graph == nullptr) {
        return fail(TRANSCRIBE_ERR_GGUF, "cohere run: build_decoder_graph_kv (prompt) failed");
    }
    if (!allocate(s, g.graph, 1003)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: decoder prompt graph allocation failed — out of memory.");
    }
    std::vector<int32_t> positions(kPromptLength);
    for (int32_t i = 0; i < kPromptLength; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, kPromptLength * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, kPromptLength * sizeof(int32_t));
    // The builder does not create this input in all cases, so it is looked up and skipped when
    // absent. Row i may see columns 0 to i: row 2 has three zeros followed by -1e9, which is large
    // enough to vanish in the softmax.
    if (ggml_tensor *mask = find_causal_mask_input(s.compute_ctx)) {
        std::vector<float> causal(static_cast<size_t>(kPromptLength * kPromptLength));
        for (int32_t i = 0; i < kPromptLength; ++i)
            for (int32_t j = 0; j < kPromptLength; ++j) causal[static_cast<size_t>(i * kPromptLength + j)] = j <= i ? 0.0f : -1e9f;
        ggml_backend_tensor_set(mask, causal.data(), 0, causal.size() * sizeof(float));
    }
    const int gs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "cohere run: decoder prompt compute failed (%d)", gs);
        return TRANSCRIBE_ERR_BACKEND;
    }
    if (dumping) {
        dump_if_present("dec.token_emb", g.token_emb, "decoder.embedding");
        dump_if_present("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
        dump_if_present("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
        for (size_t l = 0; l < g.layer_out.size(); ++l) {
            const std::string stage = "decoder.block" + std::to_string(l) + ".out";
            dump_if_present(ggml_get_name(g.layer_out[l]), g.layer_out[l], stage.c_str());
        }
        dump_if_present("dec.out_before_head", g.before_head, "decoder.out_before_head");
        dump_if_present("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
        dump_if_present("dec.logits", g.logits, "decoder.logits");
    }
    if (g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &first, 0, sizeof(first));
        return TRANSCRIBE_OK;
    }
    // Without an argmax tensor the largest logit is searched here. One row is fetched, that of the
    // last prompt position, since it predicts the next token; for a prompt of 10 that is row 9. On
    // a tie the lowest id wins.
    const int64_t V = g.logits->ne[0];
    std::vector<float> last(static_cast<size_t>(V));
    ggml_backend_tensor_get(g.logits, last.data(), static_cast<size_t>(kPromptLength - 1) * g.logits->nb[1],
                            last.size() * sizeof(float));
    first = static_cast<int32_t>(std::max_element(last.begin(), last.end()) - last.begin());
    return TRANSCRIBE_OK;
}

// The format must fit the index: a negative index passes three values, any other passes the
// utterance number first.
int too_long(const CohereModel &m, int32_t T, const char *format, int index) {
    const double max_s = static_cast<double>(m.caps.max_audio_ms) / 1000.0;
    if (index < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, format, T, m.hp.pos_emb_max_len, max_s);
    } else {
        log_msg(TRANSCRIBE_LOG_ERROR, format, index, T, m.hp.pos_emb_max_len, max_s);
    }
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
}

// Predicts the encoder length from the mel frame count, so overlong audio is refused before a
// graph is built. T is set in either case, and a maximum of zero or less means no check.
bool exceeds_positions(const CohereHParams &hp, int32_t frames, int32_t &T) {
    T = cohere_predict_t_enc(frames, hp.subsampling_factor);
    return hp.pos_emb_max_len > 0 && T > hp.pos_emb_max_len;
}

} // namespace

// Twelve tokens per second of audio, but at least 512. At 80 ms per position, 1000 positions are
// 80 seconds and give 960, while 100 positions give 96, raised to 512. Without a known duration
// per position the budget is one token per position, with the same minimum. The context is not
// considered here; callers apply it.
int64_t token_budget(double ms_per_position, int32_t T) {
    int64_t budget = T;
    if (ms_per_position > 0.0) {
        // The upper bound below keeps the result within 32 bits, which matters because the batch
        // run narrows it to int.
        const double b = std::floor(ms_per_position * static_cast<double>(T) / 1000.0 * 12.0);
        budget = b > 0.0 ? static_cast<int64_t>(std::min(b, 2147483647.0)) : 0;
    }
    return std::max<int64_t>(budget, 512);
}

int build_prompt(const Tokenizer &vocab, const char *language, bool log_missing, std::vector<int32_t> &ids) {
    // A null or empty language means English. The code is not checked here: "de" becomes "<|de|>",
    // and an unsupported one shows up as a token missing from the vocabulary.
    const std::string lang = language != nullptr && language[0] != '\0' ? language : "en";
    const std::string lang_token = "<|" + lang + "|>";
    const std::string texts[kPromptLength] = {"\xE2\x96\x81",      "<|startofcontext|>", "<|startoftranscript|>",
                                              "<|emo:undefined|>", lang_token,           lang_token,
                                              "<|pnc|>",           "<|noitn|>",          "<|notimestamp|>",
                                              "<|nodiarize|>"};
    // The order of the texts is the order of the prompt. On an unknown token the ids found so far
    // remain in the list, so callers must go by the status.
    ids.clear();
    for (const std::string &text : texts) {
        const int32_t id = vocab.find(text);
        if (id < 0) {
            if (log_missing) log_msg(TRANSCRIBE_LOG_ERROR, "cohere run: unknown prompt token '%s'", text.c_str());
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        ids.push_back(id);
    }
    return TRANSCRIBE_OK;
}

int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || n < 1 || !model_ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    if (abort_requested(*session)) return TRANSCRIBE_ERR_ABORTED;
    auto &s = static_cast<CohereSession &>(*session);
    const auto &m = static_cast<const CohereModel &>(*s.model);
    debug::init();
    if (m.mel == nullptr) return fail(TRANSCRIBE_ERR_INVALID_ARG, "cohere run: model has no MelFrontend (load skipped?)");
    if (int st = check_session_ctx(s)) return st;

    int32_t n_mels = 0, frames = 0;
    const auto mel_start = Clock::now();
    const int ms = m.mel->compute(samples, static_cast<uint64_t>(n), s.features, n_mels, frames);
    if (ms != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "cohere run: MelFrontend::compute failed (%s)", transcribe_status_string(ms));
        return ms;
    }
    s.mel_us = micros_since(mel_start);
    int32_t T = 0;
    if (exceeds_positions(m.hp, frames, T)) {
        return too_long(m, T,
                        "cohere run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). "
                        "See transcribe_capabilities.max_audio_ms.",
                        -1);
    }
    s.encode_us = 0;
    const EncodeMessages messages{"cohere run: ggml_init for compute_ctx failed — out of memory.",
                                  "cohere run: encoder graph allocation failed — out of memory.", true};
    if (int st = encode(s, m, frames, T, messages)) return st;

    std::vector<int32_t> prompt;
    if (int st = build_prompt(m.vocab, params != nullptr ? params->language : nullptr, true, prompt)) return st;
    if (int st = prepare_cache(s, m, T)) return st;

    Decode d{s, m};
    d.T = T;
    // Taken from the cache that was actually allocated, since that is what the decode loops may
    // write into.
    d.n_ctx = s.kv.n_ctx;
    // The clock starts before the cross projection, so decode time covers projection, prompt pass
    // and steps.
    d.start = Clock::now();
    if (int st = project_cross(s, m, T)) return st;
    int32_t first = 0;
    if (int st = run_prompt(s, m, T, prompt, first)) return st;

    s.kv.n_past = s.kv.n_kv = kPromptLength;
    // Cleared only after the prompt pass has worked, and before any token is stored. From here on,
    // even a failing decode publishes its partial text.
    s.clear_result();
    // The smaller of budget and free context. With a budget of 960, a context of 512 and a prompt
    // of 10, the limit is 502.
    d.limit = std::min<int64_t>(token_budget(m.ms_per_ctx_position, T), int64_t{d.n_ctx} - kPromptLength);
    d.last = first;
    if (first != m.hp.eos_id) d.tokens.push_back(first);

    // With a single free position the first token has already used up the limit, and with an end
    // token there is nothing to continue, so both cases skip the loop.
    if (d.n_ctx - kPromptLength > 1 && first != m.hp.eos_id) {
        // On CPU a step graph that covers just the filled cells is used; other backends keep one
        // graph of constant shape.
        const int st = is_cpu_kind(m.plan.primary_kind) ? decode_per_step(d) : decode_fixed_graph(d);
        if (st != TRANSCRIBE_OK) return st;
    }
    // Catches the stops that set no flag themselves: a loop that reached the limit, or one skipped
    // for lack of room, without an end token.
    if (!s.truncated && d.last != m.hp.eos_id) d.warn_truncated();
    // Trims a repeating tail that the budget cut off before the repetition check fired. It has to
    // precede finish, which turns the tokens into text.
    if (s.truncated && !s.repetition) trim_repetition_at_budget_stop(d.tokens, "cohere run", TRANSCRIBE_LOG_WARN);
    d.finish();
    // Tested first because a repetition stop sets the truncated flag too.
    if (s.repetition) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}


namespace {

// Per-utterance state of a batch run.
struct Utterance {
    bool ok = false;
    std::vector<float> features;
    int32_t frames = 0;
    // Starts as an error, which is what null or empty samples and failed features report; it is
    // read only when ok is false.
    int32_t status = TRANSCRIBE_ERR_INVALID_ARG;
    std::vector<float> encoded; // [H, T]
    int32_t T = 0;
    std::vector<int32_t> tokens;
    // 0 for a normal end, 1 for truncated, 2 for repetition, as store_results maps them.
    uint8_t stop = 0;
};

// One graph is used for several utterances on a non-CPU backend with decoder flash attention, and
// not while dumping, because the tensor dumps are made by the single run.
bool batches_in_one_graph(const CohereSession &s, const CohereModel &m, int n) {
    return n > 1 && !is_cpu_kind(m.plan.primary_kind) && s.decoder_flash && !debug::enabled();
}

void compute_features(const CohereSession &s, const CohereModel &m, const float *const *samples, const int *counts,
                      std::vector<Utterance> &u) {
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    // Each task writes to its own utterance alone, so no locking is needed. The return value is
    // true even for bad input; the failure is recorded by leaving ok false.
    parallel_for_all(static_cast<int>(u.size()), threads, [&](int i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (samples[i] == nullptr || counts[i] <= 0) return true;
        int32_t n_mels = 0, frames = 0;
        if (m.mel->compute(samples[i], static_cast<uint64_t>(counts[i]), x.features, n_mels, frames, 1) ==
                TRANSCRIBE_OK &&
            frames >= 1) {
            x.frames = frames;
            x.ok = true;
        }
        return true;
    });
}

// Encodes every ready utterance in input order; 13 on abort. T_max receives the longest encoder output.
int encode_all(CohereSession &s, const CohereModel &m, std::vector<Utterance> &u, int32_t &T_max) {
    const EncodeMessages messages{"cohere encode_one_to_host: ggml_init failed — out of memory.",
                                  "cohere encode_one_to_host: encoder graph allocation failed — out of memory.", false};
    T_max = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        Utterance &x = u[i];
        if (!x.ok) continue;
        int32_t T = 0;
        if (exceeds_positions(m.hp, x.frames, T)) {
            too_long(m, T,
                     "cohere run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports "
                     "(~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                     static_cast<int>(i));
            x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            x.ok = false;
            continue;
        }
        // The encoder reads its input from the session, so the features are swapped in without a
        // copy and swapped back before the status is looked at.
        s.features.swap(x.features);
        const int st = encode(s, m, x.frames, T, messages);
        s.features.swap(x.features);
        if (st != TRANSCRIBE_OK) {
            x.ok = false;
            continue;
        }
        // Takes the output over without copying. The session is left with the utterance's old,
        // empty vector, which the next encode resizes.
        x.encoded.swap(s.encoder_copy);
        x.T = T;
        T_max = std::max(T_max, T);
    }
    return TRANSCRIBE_OK;
}

// Reuse needs the same batch size, encoder length and window. The buffer is zeroed then, so
// nothing of the previous batch stays in the cache.
int prepare_batched_cache(CohereSession &s, const CohereModel &m, int n, int32_t T_max, int32_t L) {
    CohereKvCache &kv = s.kv;
    if (kv.buffer != nullptr && kv.n_batch == n && kv.t_enc == T_max && kv.n_ctx == L) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_kv = 0;
        kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    kv.free();
    if (!kv_cache_init_batched(kv, m.plan.primary, L, T_max, m.hp.dec_hidden, m.hp.dec_n_layers, n,
                               kv_element_type(s.kv_type))) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run_batch: batched KV cache allocation failed — out of memory.");
    }
    return TRANSCRIBE_OK;
}

int project_cross_batched(CohereSession &s, const CohereModel &m, const std::vector<Utterance> &u, int32_t T_max) {
    const int n = static_cast<int>(u.size());
    if (!renew_compute_ctx(s, 8 * kMiB, s.encoder_output)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run_batch: ggml_init for cross_kv failed — out of memory.");
    }
    DecoderGraph g = build_cross_kv_graph_batched(s.compute_ctx, m.w, m.hp, s.kv, T_max, n);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!allocate(s, g.graph, 1656)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run_batch: cross_kv graph allocation failed — out of memory.");
    }
    // Room for T_max frames per utterance, with utterance i starting at i * slab. Frames are
    // contiguous, so a shorter output fills the front and zeros follow: with T_max 300 and T 200
    // the last 100 frames are padding, which cross_mask hides.
    const size_t slab = static_cast<size_t>(m.hp.dec_hidden) * static_cast<size_t>(T_max);
    std::vector<float> host(slab * u.size(), 0.0f);
    for (size_t i = 0; i < u.size(); ++i) {
        if (u[i].ok) std::copy(u[i].encoded.begin(), u[i].encoded.end(), host.begin() + static_cast<ptrdiff_t>(i * slab));
    }
    ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    s.kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

// Each utterance sees its own frames; one without encoder output sees one so that no row is closed.
std::vector<ggml_fp16_t> cross_mask(const std::vector<Utterance> &u, int32_t T_max) {
    std::vector<ggml_fp16_t> mask(u.size() * static_cast<size_t>(T_max), ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < u.size(); ++i) {
        // A softmax over a row of nothing but negative infinity gives NaN, so even a failed
        // utterance keeps one open frame.
        const int32_t visible = std::min(u[i].ok ? u[i].T : 1, T_max);
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(T_max)), visible,
                    ggml_fp32_to_fp16(0.0f));
    }
    return mask;
}

void store_results(CohereSession &s, const CohereModel &m, std::vector<Utterance> &u, int64_t mel_us,
                   int64_t encode_us, int64_t decode_us) {
    int64_t n_ok = 0;
    for (const Utterance &x : u) n_ok += x.ok ? 1 : 0;
    // At least 1, to avoid dividing by zero when no utterance succeeded.
    n_ok = std::max<int64_t>(n_ok, 1);
    // One entry per utterance in input order, failed ones included, so the caller can match
    // results by index. The stage times are split evenly over the successful ones: 900 ms for
    // three of four gives 300 ms each. One stopped utterance marks the whole session as truncated.
    for (Utterance &x : u) {
        transcribe_session::ResultSet r;
        if (!x.ok) {
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        store_text(r, m.vocab, x.tokens);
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

int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1 || !model_ready(session)) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<CohereSession &>(*session);
    const auto &m = static_cast<const CohereModel &>(*s.model);
    if (m.mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = check_session_ctx(s)) return st;
    // The fallback builds its own prompt and features in every run call, so nothing below is
    // needed for it.
    if (!batches_in_one_graph(s, m, n)) {
        return run_batch_serial(session, samples, counts, n,
                                [&](const float *x, int count) { return run(session, x, count, params); });
    }
    debug::init();
    std::vector<int32_t> prompt;
    // Done before any audio work, because the prompt is shared: a bad language fails the whole
    // batch at once.
    if (build_prompt(m.vocab, params != nullptr ? params->language : nullptr, false, prompt) != TRANSCRIBE_OK) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    std::vector<Utterance> u(static_cast<size_t>(n));
    const auto mel_start = Clock::now();
    compute_features(s, m, samples, counts, u);
    const int64_t mel_us = micros_since(mel_start);

    int32_t T_max = 0;
    s.encode_us = 0;
    if (int st = encode_all(s, m, u, T_max)) return st;
    const int64_t encode_us = s.encode_us;
    // No utterance could be encoded, so there is nothing to decode. The call itself succeeds and
    // the reasons are in the entries.
    if (T_max < 1) {
        for (const Utterance &x : u) {
            transcribe_session::ResultSet r;
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
        }
        return TRANSCRIBE_OK;
    }

    const int32_t n_ctx = decoder_ctx(s, m.hp);
    // The longest utterance sets the budget for all, since they step together. The outer bound
    // keeps it from going negative when the context leaves no room.
    const int64_t budget = std::max<int64_t>(
        std::min<int64_t>(token_budget(m.ms_per_ctx_position, T_max), int64_t{n_ctx} - kPromptLength), 0);
    int64_t L = 1024;
    while (L < kPromptLength + budget) L *= 2;
    L = std::min<int64_t>(L, n_ctx);
    if (int st = prepare_batched_cache(s, m, n, T_max, static_cast<int32_t>(L))) return st;

    const auto decode_start = Clock::now();
    if (int st = project_cross_batched(s, m, u, T_max)) return st;
    const std::vector<ggml_fp16_t> mask = cross_mask(u, T_max);
    // The first window given to the step loop: 64, or for a smaller cache the largest power of two
    // that fits, so 40 cells give 32.
    int w0 = 64;
    if (L < 64) {
        w0 = L < 1 ? static_cast<int>(L) : 1;
        while (w0 * 2 <= L) w0 *= 2;
    }
    // Makes a step graph for the window the loop asks for and hands back the tensors it has to
    // feed and read. The cross mask is uploaded again on each call because a new allocation does
    // not keep the earlier contents. The captured locals must outlive the loop, which they do as
    // it runs inside this function.
    const EncDecStepBuilder builder = [&](int window, EncDecStepIO &io) -> int {
        if (!renew_compute_ctx(s, 16 * kMiB, s.encoder_output)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        BatchedStepGraph g = build_step_graph_batched(s.compute_ctx, m.w, m.hp, s.kv, window, T_max, n, s.decoder_flash);
        if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
        if (!allocate(s, g.graph, 1713)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
        return TRANSCRIBE_OK;
    };
    std::vector<uint8_t> active(u.size());
    std::vector<std::vector<int32_t>> tokens(u.size());
    // Failed utterances start inactive but still occupy their row, because the graph and cache are
    // built for n rows.
    for (size_t i = 0; i < u.size(); ++i) active[i] = u[i].ok ? 1 : 0;
    std::vector<uint8_t> stops;
    if (int st = run_batched_encdec_step_loop(s, s.sched, builder, prompt, kPromptLength, w0, static_cast<int>(budget),
                                              static_cast<int>(L), m.hp.eos_id, n, active, tokens, nullptr, &stops)) {
        return st;
    }
    for (size_t i = 0; i < u.size(); ++i) {
        u[i].tokens = std::move(tokens[i]);
        // An utterance without a recorded stop reason counts as ended normally.
        u[i].stop = i < stops.size() ? stops[i] : 0;
    }
    const int64_t decode_us = micros_since(decode_start);
    store_results(s, m, u, mel_us, encode_us, decode_us);
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "cohere run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                "(serial x%d)  decode=%.1fms (batched)",
                n, T_max, static_cast<int>(L), kPromptLength, static_cast<double>(mel_us) / 1000.0,
                static_cast<double>(encode_us) / 1000.0, n, static_cast<double>(decode_us) / 1000.0);
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::cohere
