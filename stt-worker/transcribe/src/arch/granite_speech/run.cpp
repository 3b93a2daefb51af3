// The single-utterance Granite run.
#include "arch/granite_speech/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/granite_speech/decoder.h"
#include "arch/granite_speech/encoder.h"
#include "arch/granite_speech/prompt.h"
#include "arch/granite_speech/result.h"
#include "blocks/repetition.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::granite {

namespace {

using Clock = std::chrono::steady_clock;

// Runs one utterance from samples to a finished result. Samples become stacked mel frames,
// encode_utterance turns these into audio embeddings through an encoder and a projector graph, and
// decode feeds them with the prompt through a prefill graph and then one token at a time. The
// session carries the state between stages: the mel buffer, the embeddings and their count, the
// key/value cache and one scheduler used by every graph in turn. Because each graph takes over
// that scheduler, a stage must copy its output to host memory before the next one is allocated.
int64_t us_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Size given to the session's scheduler when it is created; the encoder, projector, prefill and
// step graphs all go through that one scheduler.
constexpr int kSchedNodes = 32768;
// Tokens that must remain free after the prompt for the run to start, and also the floor for the
// generation budget.
constexpr int32_t kOutputReserve = 256;

// Lets an error path log and return in one statement. The message is printed through "%s", so
// percent signs in it are harmless.
int fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

// A context of tensor descriptions only, freed on every path out of a scope.
struct Ctx {
    ggml_context *ctx = nullptr;
    explicit Ctx(size_t bytes) {
        // The last field is ggml's no_alloc: the context holds only tensor and graph metadata, and
        // the data is placed by the scheduler. Hence the size here does not grow with the tensor
        // contents.
        ggml_init_params ip{bytes, nullptr, true};
        // May leave the pointer null, so each user tests `ctx` before building a graph.
        ctx = ggml_init(ip);
    }
    ~Ctx() {
        if (ctx != nullptr) ggml_free(ctx);
    }
    // Not copyable, since two owners would free the same context twice.
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
};

// Row i opens columns 0 to i, so for T = 3 the rows have 1, 2 and 3 open entries. Zero leaves an
// attention score as it is and minus infinity removes it in the softmax.
std::vector<ggml_fp16_t> causal_mask(int32_t T) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T, closed);
    for (int32_t i = 0; i < T; ++i) std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(i) * T, i + 1, open);
    return mask;
}

// The index is a token id only if the vector holds the logits of a single position.
int32_t argmax(const std::vector<float> &v) {
    return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin()); // first of equal maxima
}

// Prefill and the greedy steps into `out`. Sets the session's truncation and repetition flags.
int decode(GraniteSession &s, const GraniteModel &m, const std::vector<int32_t> &prompt, int32_t prefix_len,
           int32_t suffix_len, int32_t n_ctx, int32_t L, std::vector<int32_t> &out) {
    const Clock::time_point start = Clock::now();
    const int32_t T = static_cast<int32_t>(prompt.size());
    std::vector<float> logits;
    {
        // The scope ends with the prefill, which frees this context before the step graph is
        // built.
        Ctx dc(64 * kMiB);
        if (dc.ctx == nullptr) {
            return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                        "granite run: decoder compute context allocation failed — out of memory.");
        }
        const PrefillBuild b =
            build_prefill_graph(dc.ctx, m.w, m.hp, s.kv, T, s.n_audio, prefix_len, suffix_len, s.decoder_flash);
        if (b.graph == nullptr || b.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
        // Has to precede the tensor_set calls, because the input tensors have no memory until the
        // graph is allocated.
        if (!realloc_sched(&s, b.graph, "granite")) {
            return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                        "granite run: decoder prefill graph allocation failed — out of memory.");
        }
        std::vector<int32_t> positions(static_cast<size_t>(T));
        for (int32_t i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
        const std::vector<ggml_fp16_t> mask = causal_mask(T);
        // Each upload takes its byte count from the tensor, so the host arrays must match the
        // graph's shapes: T ids, T positions, T * T mask entries and the embeddings for n_audio
        // positions.
        ggml_backend_tensor_set(b.input_ids, prompt.data(), 0, ggml_nbytes(b.input_ids));
        ggml_backend_tensor_set(b.audio_features, s.audio_embeddings.data(), 0, ggml_nbytes(b.audio_features));
        ggml_backend_tensor_set(b.positions, positions.data(), 0, ggml_nbytes(b.positions));
        ggml_backend_tensor_set(b.attn_mask, mask.data(), 0, ggml_nbytes(b.attn_mask));
        if (int st = compute_allocated(&s, b.graph, "granite run: decoder prefill compute failed (%d)")) return st;
        // Recorded only after a successful compute: the prompt now fills cells 0 to T - 1, and the
        // first generated token goes to cell T.
        s.kv.used = s.kv.pos = T;
        // Dumped here because the tensors' memory is reused once the step graph is allocated.
        if (debug::enabled()) {
            for (ggml_tensor *t : {b.token_emb, b.audio_injected, b.block_first, b.block_middle, b.block_last,
                                   b.out_before_head, b.logits}) {
                debug::dump_tensor(ggml_get_name(t), t, "decoder");
            }
        }
        logits.resize(static_cast<size_t>(ggml_nelements(b.logits)));
        // Copied to the host for the same reason; the first token is picked from this copy.
        ggml_backend_tensor_get(b.logits, logits.data(), 0, ggml_nbytes(b.logits));
    }
    int32_t token = argmax(logits);
    // Bounded by the free cache cells as well as by L: with n_ctx 1024, T 700 and L 300 the budget
    // is min(324, 300) = 300.
    const int32_t eos = m.eos_id, budget = std::min(n_ctx - T, L);
    bool repeated = false;
    Ctx sc(32 * kMiB);
    if (sc.ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // Built and allocated once, then reused for each token. Its shapes are fixed by n_ctx, so only
    // the four inputs change between steps.
    const StepBuild step = build_step_graph(sc.ctx, m.w, m.hp, s.kv, n_ctx, s.decoder_flash);
    if (step.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!realloc_sched(&s, step.graph, "granite")) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "granite run: decode step graph allocation failed — out of memory.");
    }
    // Starts fully closed and is opened as the cache fills, so cells not yet written for this
    // prompt stay hidden.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_ctx), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    int32_t last = token;
    // If the prefill already predicts the end token, `out` stays empty and the run counts as
    // complete.
    if (budget >= 1 && token != eos) {
        // `p` is both the position and the cache cell of the token being fed. It reaches at most T
        // + budget - 1, which is below n_ctx.
        for (int32_t p = T;; ++p) {
            // A token is stored when it is fed, not when it is predicted, so the end token never
            // gets into `out`.
            out.push_back(token);
            if (stop_on_repetition(out, "granite run", TRANSCRIBE_LOG_WARN)) {
                // A repetition stop also counts as truncated; the local flag keeps the budget
                // warning and trimming below from running too.
                s.truncated = s.repetition = repeated = true;
                break;
            }
            // A 64-bit copy, because the index upload writes sizeof(row) bytes.
            const int64_t row = p;
            for (int32_t i = 0; i <= p && i < n_ctx; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(step.input_id, &token, 0, sizeof(token));
            ggml_backend_tensor_set(step.position, &p, 0, sizeof(p));
            ggml_backend_tensor_set(step.kv_idx, &row, 0, sizeof(row));
            ggml_backend_tensor_set(step.mask, mask.data(), 0, ggml_nbytes(step.mask));
            if (int st = compute_allocated(&s, step.graph, "granite run: step compute failed (%d)")) return st;
            // The step graph computes the argmax itself, so one id is read back instead of a full
            // row of logits.
            ggml_backend_tensor_get(step.argmax, &token, 0, sizeof(token));
            s.kv.used = s.kv.pos = p + 1;
            last = token;
            // With a budget of 2, two tokens are fed and a third is predicted but not stored. It
            // is still kept in `last`, so an answer that ends exactly at the budget is not
            // reported as truncated.
            if (static_cast<int32_t>(out.size()) >= budget || token == eos) break;
        }
    }
    // Covers both a spent budget and one below 1, where no step ran at all.
    if (!repeated && last != eos) {
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "granite run: output truncated at %d tokens — decode reached the generation budget before "
                "end-of-stream; the transcript may be incomplete.",
                static_cast<int>(out.size()));
        trim_repetition_at_budget_stop(out, "granite run", TRANSCRIBE_LOG_WARN);
    }
    s.decode_us = us_since(start);
    return TRANSCRIBE_OK;
}

} // namespace

// Leaves its result in n_audio and audio_embeddings, from the session's mel_stacked holding T
// frames. `who` names the caller in allocation errors; `timed` turns on the debug dumps and the
// encode time.
int encode_utterance(GraniteSession &s, const GraniteModel &m, int32_t T, const char *who, bool timed) {
    const Clock::time_point start = Clock::now();
    // The previous utterance's context is dropped first. The new one stays on the session after
    // return, unlike the projector's, which is freed with its scope.
    release_context(s.compute_ctx);
    ggml_init_params ip{32 * kMiB, nullptr, true};
    s.compute_ctx = ggml_init(ip);
    if (s.compute_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: compute context allocation failed — out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const EncoderBuild enc = build_encoder_graph(s.compute_ctx, m.w, m.hp, T, s.encoder_flash);
    if (enc.graph == nullptr || enc.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Created on first use and kept on the session, so later utterances and the decoder reuse it.
    if (s.sched == nullptr) {
        s.sched = new_session_sched(s, m.plan.backends, kSchedNodes);
        if (s.sched == nullptr) return fail(TRANSCRIBE_ERR_BACKEND, "granite run: ggml_backend_sched_new failed");
    }
    if (!realloc_sched(&s, enc.graph, "granite")) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: encoder graph allocation failed — out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    upload_encoder_inputs(enc, m.hp, s.mel_stacked);
    if (int st = compute_allocated(&s, enc.graph, "granite run: encoder graph compute failed (%d)")) return st;
    if (timed && debug::enabled()) {
        for (ggml_tensor *t : {enc.input_linear_out, enc.block_first, enc.block_middle, enc.block_last, enc.out}) {
            debug::dump_tensor(ggml_get_name(t), t, "encoder");
        }
    }
    // The encoder output goes through host memory because allocating the projector graph takes
    // over the scheduler's buffers.
    std::vector<float> enc_out(static_cast<size_t>(ggml_nelements(enc.out)));
    ggml_backend_tensor_get(enc.out, enc_out.data(), 0, ggml_nbytes(enc.out));

    Ctx pc(16 * kMiB);
    if (pc.ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: projector compute context allocation failed — out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const ProjectorBuild proj = build_projector_graph(pc.ctx, m.w, m.hp, T);
    if (proj.graph == nullptr || proj.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!realloc_sched(&s, proj.graph, "granite")) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: projector graph allocation failed — out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    upload_projector_inputs(proj, m.hp, enc_out);
    if (int st = compute_allocated(&s, proj.graph, "granite run: projector graph compute failed (%d)")) return st;
    if (timed && debug::enabled()) {
        debug::dump_tensor("proj.qformer.out", proj.qformer_out, "projector");
        debug::dump_tensor("proj.out", proj.out, "projector");
    }
    // The count and the embeddings must stay in step: the prompt reserves n_audio positions, and
    // the prefill uploads exactly that many embeddings.
    s.n_audio = proj.n_audio;
    s.audio_embeddings.resize(static_cast<size_t>(ggml_nelements(proj.out)));
    ggml_backend_tensor_get(proj.out, s.audio_embeddings.data(), 0, ggml_nbytes(proj.out));
    if (timed) s.encode_us = us_since(start);
    return TRANSCRIBE_OK;
}

int run(transcribe_session *session, const float *samples, int n_samples, const transcribe_run_params *params) {
    // The arch comparison guards the two static_casts below, which would be undefined on another
    // family's session.
    if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
        session->model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    debug::init();
    auto &s = static_cast<GraniteSession &>(*session);
    const auto &m = static_cast<const GraniteModel &>(*session->model);
    if (!m.mel_built || m.mel == nullptr) return fail(TRANSCRIBE_ERR_INVALID_ARG, "granite run: model has no MelFrontend");

    Clock::time_point start = Clock::now();
    int32_t T = 0;
    if (int st = compute_mel_encoder_input(*m.mel, samples, n_samples, s.n_threads, s.mel_stacked, T)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite run: mel/stack failed (%s)",
                transcribe_status_string(static_cast<transcribe_status>(st)));
        return st;
    }
    s.mel_us = us_since(start);
    if (debug::enabled()) {
        debug::dump_host_rows("enc.mel.in", s.mel_stacked.data(), T, m.hp.enc_input_dim, "encoder"); // a row per frame
    }
    if (int st = encode_utterance(s, m, T, "granite run", true)) return st;

    // A session limit can only lower the context: with dec_max_pos 4096, an n_ctx of 2048 gives
    // 2048, while 0 or 8192 gives 4096.
    const int32_t cap = s.n_ctx > 0 && s.n_ctx < m.hp.dec_max_pos ? s.n_ctx : m.hp.dec_max_pos;
    std::vector<int32_t> prefix, suffix;
    // The vocabulary budget is what audio and a margin of 320 leave over: 4096 - 1000 - 320 =
    // 2776. The margin is larger than kOutputReserve, as the rest of the prompt needs room too.
    if (int st = build_granite_affixes(m, params, int64_t{cap} - s.n_audio - 320, prefix, suffix)) return st;
    std::vector<int32_t> prompt = prefix;
    // Id 0 is only a placeholder here; the prefill graph is told where the audio positions lie and
    // gets their embeddings separately.
    prompt.resize(prompt.size() + static_cast<size_t>(s.n_audio), 0);
    prompt.insert(prompt.end(), suffix.begin(), suffix.end());
    const int64_t T_prompt = static_cast<int64_t>(prompt.size());
    // With a cap of 4096 a prompt of 3840 tokens still passes and 3841 is refused.
    if (T_prompt + kOutputReserve > cap) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "granite run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms), split it "
                "into segments, or shorten the transcript prefix.",
                s.n_audio, static_cast<int>(prefix.size() + suffix.size()), cap,
                static_cast<int>(T_prompt + kOutputReserve));
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    // At least 256 tokens even for a short clip, and never more than the context has left. The
    // check above guarantees that the two bounds do not conflict.
    const int32_t L = static_cast<int32_t>(
        std::min<int64_t>(std::max(granite_predicted_tokens(m, params, s.n_audio), kOutputReserve), cap - T_prompt));
    const int64_t want = std::min<int64_t>(cap, T_prompt + L);
    // Rounded up to a multiple of 256, so that slightly longer inputs can reuse the cache: 700 +
    // 300 = 1000 becomes 1024. This may pass `cap`, but L still keeps the answer inside it.
    const int32_t n_ctx = static_cast<int32_t>((want + 255) / 256 * 256);
    if (s.kv.k == nullptr || s.kv.capacity < n_ctx) {
        // The old cache is released before the larger one is requested, so the two never take up
        // memory together.
        s.kv.free();
        const ggml_type type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (!causal_lm::kv_init(s.kv, m.plan.primary, n_ctx, m.hp.dec_n_kv_heads, m.hp.dec_head_dim,
                                m.hp.dec_n_layers, type)) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
                    "of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                    n_ctx, m.hp.dec_n_kv_heads, m.hp.dec_head_dim, m.hp.dec_n_layers);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    // A reused cache may be larger than n_ctx, and the step graph and its mask must span the real
    // capacity.
    const int32_t kv_ctx = s.kv.capacity;
    if (kv_ctx < T_prompt) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", static_cast<int>(T_prompt),
                kv_ctx);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    std::vector<int32_t> out;
    if (int st = decode(s, m, prompt, static_cast<int32_t>(prefix.size()), static_cast<int32_t>(suffix.size()), kv_ctx,
                        L, out)) {
        return st;
    }

    const bool has_prefix = params != nullptr && params->prefix != nullptr && params->prefix[0] != '\0';
    // The decoded ids cover only the continuation; a transcript prefix was part of the prompt and
    // is not among them.
    const std::string answer =
        s.answer_override.empty() ? m.vocab.decode(out.data(), static_cast<int64_t>(out.size())) : s.answer_override;
    std::string text = answer;
    // For an answer made only of spaces find_first_not_of returns npos, and min turns that into
    // the full length, so the text becomes empty.
    if (has_prefix) text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
    // Set before the status is chosen, so a truncated or repeating run still leaves a readable
    // result beside its error code.
    s.has_result = true;
    // Widened before multiplying to avoid int overflow: 48000 samples at 16000 Hz give 3000 ms.
    const int64_t duration_ms = m.hp.fe_sample_rate > 0 ? int64_t{n_samples} * 1000 / m.hp.fe_sample_rate : 0;
    finalize_granite_result(m, params, text, duration_ms, s);
    // Must follow the finalize call, which sets raw_text to the text alone. It uses the untrimmed
    // answer, so the model's own spacing after the prefix is kept.
    if (has_prefix) s.raw_text = std::string(params->prefix) + answer;
    // Tested first because a repetition stop sets `truncated` as well and would otherwise be
    // reported as plain truncation.
    if (s.repetition) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

} // namespace transcribe::granite
