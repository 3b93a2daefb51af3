/*
 * Transcribes audio with the funasr_nano model, one utterance at a time or as a batch. Samples
 * become filterbank features, which pass through the encoder and adaptor graphs into host buffers;
 * the adaptor rows then stand in for the placeholder ids when the prompt is prefilled, and greedy
 * steps extend the key-value cache one token at a time. The session's compute context and
 * scheduler are shared by these graphs and reset for each one, so a graph's outputs are read back
 * before the next is built. The batch path encodes utterances in turn, decodes them together, and
 * falls back to the single path when its conditions do not hold.
 */
#include "arch/funasr_nano/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "arch/funasr_nano/decoder.h"
#include "arch/funasr_nano/encoder.h"
#include "arch/funasr_nano/prompt.h"
#include "blocks/causal_lm_decode.h"
#include "blocks/repetition.h"
#include "core/batch.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::funasr_nano {

namespace {

using RunClock = std::chrono::steady_clock;

int64_t micros_since(RunClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(RunClock::now() - start).count();
}

// Each graph has its own context size because the session's compute context is reset before that
// graph is built.
constexpr int kEncoderCtxMiB = 32;
constexpr int kAdaptorCtxMiB = 8;
constexpr int kPrefillCtxMiB = 16;
constexpr int kStepCtxMiB = 8;
constexpr int kBatchedPrefillCtxMiB = 32;
constexpr int kBatchedStepCtxMiB = 16;
constexpr int kSchedNodes = 16384;

int logged(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

// The session can lower the model's position count but not raise it: with 2048 positions, an n_ctx
// of 1024 gives 1024, while 0 or 4096 gives 2048.
int context_limit(const FunAsrNanoSession &s, const FunAsrNanoHParams &hp) {
    const int P = hp.dec_max_position_embeddings;
    return s.n_ctx > 0 && s.n_ctx < P ? s.n_ctx : P;
}

// The scheduler is created on first use and then kept in the session. Only encode_audio calls
// this, so it has to run before the decoding functions, which use s.sched without checking it.
int ensure_sched(FunAsrNanoSession &s, const FunAsrNanoModel &m) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    s.sched = new_session_sched(s, m.plan.backends, kSchedNodes);
    return s.sched != nullptr ? TRANSCRIBE_OK : logged(TRANSCRIBE_ERR_BACKEND, "funasr_nano run: ggml_backend_sched_new failed");
}

void dump_taps(const Taps &taps) {
    for (const auto &[name, t] : taps) debug::dump_tensor(name.c_str(), t, name.c_str());
}

int compute_graph(FunAsrNanoSession &s, ggml_cgraph *graph, const char *what) {
    configure_sched_n_threads(s.sched, s.n_threads);
    const int st = transcribe::compute_graph(s.sched, graph);
    if (st == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano run: %s graph compute failed (%d)", what, st);
    return TRANSCRIBE_ERR_BACKEND;
}

// The encoder and the adaptor over T frames of `features`: the session's encoder and adaptor buffers
// receive T rows each. `encoder_us` gains both compute times.
int encode_audio(FunAsrNanoSession &s, const FunAsrNanoModel &m, const std::vector<float> &features, int T,
                 int64_t &encoder_us) {
    const FunAsrNanoHParams &hp = m.hp;
    if (causal_lm::reset_compute_ctx(s, kEncoderCtxMiB) != 0) {
        return logged(TRANSCRIBE_ERR_OUT_OF_MEMORY, "funasr_nano run: ggml_init for compute_ctx failed");
    }
    const EncoderGraph enc = build_encoder_graph(s.compute_ctx, m.w, hp, T);
    if (enc.graph == nullptr || enc.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = ensure_sched(s, m)) return st;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, enc.graph, "funasr_nano", 0, T)) {
        return logged(TRANSCRIBE_ERR_OUT_OF_MEMORY, "funasr_nano run: encoder graph allocation failed — out of memory.");
    }
    // Inputs are written only after the graph has been allocated, since its tensors have no
    // backend memory before that.
    ggml_backend_tensor_set(enc.features, features.data(), 0, static_cast<size_t>(T) * hp.enc_d_input * sizeof(float));
    sanm::build_sinusoidal_pe(s.positions, hp.enc_d_input, T);
    ggml_backend_tensor_set(enc.positions, s.positions.data(), 0, s.positions.size() * sizeof(float));
    // The clock covers the compute call alone; building, allocating and copying are left out of
    // the encoder time.
    auto t0 = RunClock::now();
    if (int st = compute_graph(s, enc.graph, "encoder")) return st;
    encoder_us += micros_since(t0);
    if (debug::enabled()) dump_taps(enc.taps);
    // The output is copied to the host because the resets below give up the encoder graph, and the
    // adaptor reads its input from this buffer.
    s.encoder_out.resize(static_cast<size_t>(T) * hp.enc_d_model);
    ggml_backend_tensor_get(enc.output, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));

    if (causal_lm::reset_compute_ctx(s, kAdaptorCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const AdaptorGraph ad = build_adaptor_graph(s.compute_ctx, m.w, hp, T);
    if (ad.graph == nullptr || ad.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, ad.graph, "funasr_nano", 1, T)) {
        return logged(TRANSCRIBE_ERR_OUT_OF_MEMORY, "funasr_nano run: adaptor graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(ad.input, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
    t0 = RunClock::now();
    if (int st = compute_graph(s, ad.graph, "adaptor")) return st;
    encoder_us += micros_since(t0);
    if (debug::enabled()) dump_taps(ad.taps);
    // All T rows are kept here, though the callers use only the first A of them. They read the
    // buffer in rows of dec_hidden floats, so adaptor_llm_dim has to equal that width.
    s.adaptor_out.resize(static_cast<size_t>(T) * hp.adaptor_llm_dim);
    ggml_backend_tensor_get(ad.output, s.adaptor_out.data(), 0, s.adaptor_out.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// N already counts the audio placeholders, so N - A is the text share. With A = 100 and N = 140
// the message reports 40 prompt tokens and a need of 396.
int too_long_for_context(const char *who, int A, int N, int max_ctx) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token context "
            "(need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into segments.",
            who, A, N - A, max_ctx, N + 256);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
}

// A single cache of at least M positions, cleared.
int prepare_cache(FunAsrNanoSession &s, const FunAsrNanoModel &m, int M) {
    const FunAsrNanoHParams &hp = m.hp;
    // A cache larger than needed is reused, so its capacity can exceed M after a longer earlier
    // run. Code that wants the window for this run has to take the smaller of the two, as
    // decode_prompt does.
    if (s.kv_cache.k != nullptr && s.kv_cache.capacity >= M) {
        ggml_backend_buffer_clear(s.kv_cache.buffer, 0);
    } else {
        s.kv_cache.free();
        if (!causal_lm::kv_init(s.kv_cache, m.plan.primary, M, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "funasr_nano run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
                    "out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                    M, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    // Both counters start again whether the cache is reused or new, so the prefill begins at row
    // 0.
    s.kv_cache.used = 0;
    s.kv_cache.pos = 0;
    return TRANSCRIBE_OK;
}

// A repetition also sets `truncated`, so that flag alone tells whether the answer was cut short.
// The tokens may still end with the end token, which text_of removes.
struct Decoded {
    std::vector<int32_t> tokens;
    bool truncated = false;
    bool repetition = false;
};

// The prompt through the prefill, then greedy steps until the end token, the budget G, the cache's
// window or a repetition.
int decode_prompt(FunAsrNanoSession &s, const FunAsrNanoModel &m, const std::vector<int32_t> &ids, int A, int P,
                  int G, int M, Decoded &d) {
    const FunAsrNanoHParams &hp = m.hp;
    const int N = static_cast<int>(ids.size());
    if (causal_lm::reset_compute_ctx(s, kPrefillCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const PrefillGraph pg =
        build_prefill_graph(s.compute_ctx, m.w, hp, s.kv_cache, N, A, P, N - P - A, s.flash_dec, !debug::enabled());
    if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, pg.graph, "funasr_nano", 2, N)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "funasr_nano run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                N);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    if (A > 0) ggml_backend_tensor_set(pg.audio, s.adaptor_out.data(), 0, static_cast<size_t>(A) * hp.dec_hidden * sizeof(float));
    std::vector<int32_t> positions(static_cast<size_t>(N));
    for (int i = 0; i < N; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    // The mask has N x N half floats, so its size grows with the square of the prompt: 1000 ids
    // take about 2 MB.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(N) * N);
    causal_lm::fill_prefill_chunk_mask(mask.data(), N, N, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (int st = compute_graph(s, pg.graph, "prefill")) return st;
    // The prompt fills rows 0 to N - 1, which makes N both the next free row and the next
    // position.
    s.kv_cache.used = N;
    s.kv_cache.pos = N;
    if (debug::enabled()) dump_taps(pg.taps);
    std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // The first answer token is picked on the host from the prefill's logits; the later ones come
    // from the argmax inside the step graph.
    d.tokens.assign(1, causal_lm::host_argmax(logits.data(), hp.dec_vocab_size));

    // One step graph is built for a fixed window of n_kv rows and reused for each token. Only the
    // contents of its inputs change between steps, and the mask keeps rows that are not yet
    // written out of reach.
    const int n_kv = std::min(M, s.kv_cache.capacity);
    if (causal_lm::reset_compute_ctx(s, kStepCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const StepGraph sg = build_step_graph(s.compute_ctx, m.w, hp, s.kv_cache, n_kv, s.flash_dec);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, sg.graph, "funasr_nano", 3, n_kv)) {
        return logged(TRANSCRIBE_ERR_OUT_OF_MEMORY, "funasr_nano step: decode graph allocation failed — out of memory. "
                                                    "Lower transcribe_session_params.n_ctx or shorten the audio.");
    }
    // An answer that ends at once holds nothing but the end token, so its text is empty and it
    // does not count as truncated.
    if (d.tokens.back() == hp.eos_token_id) return TRANSCRIBE_OK;
    // All rows start closed at minus infinity; a row is opened with 0 when the token that fills it
    // is fed in.
    std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    bool ended = false;
    // p is at once the position and the cache row of the token being fed. With N = 48 and n_kv =
    // 304 it runs from 48 to 303, which allows at most 256 steps; when the window is no longer
    // than the prompt there are none.
    for (int p = N; p < std::max(n_kv, N); ++p) {
        const int32_t id = d.tokens.back(), pos = p;
        const int64_t row = p;
        ggml_backend_tensor_set(sg.input_id, &id, 0, sizeof(id));
        ggml_backend_tensor_set(sg.position, &pos, 0, sizeof(pos));
        ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof(row));
        // The first step opens the N prompt rows and its own row; later steps add just their own.
        // The loop condition gives N < n_kv here, so N + 1 entries fit in the mask.
        if (p == N) {
            std::fill(step_mask.begin(), step_mask.begin() + N + 1, open);
        } else {
            step_mask[static_cast<size_t>(p)] = open;
        }
        ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
        if (int st = compute_graph(s, sg.graph, "step")) return st;
        int32_t next = 0;
        ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof(next));
        d.tokens.push_back(next);
        s.kv_cache.used = p + 1;
        // This is the eighth step, so the logits belong to the token at index 8, the prefill
        // having supplied index 0.
        if (debug::enabled() && p == N + 7) debug::dump_tensor("dec.logits_raw.gen8", sg.logits, "dec.logits_raw.gen8");
        // The end token is tested before the budget, so an answer whose last allowed token is the
        // end token counts as complete.
        if (next == hp.eos_token_id) {
            ended = true;
            break;
        }
        // A repetition returns directly and so skips the budget warning and the trimming below.
        if (stop_on_repetition(d.tokens, "funasr_nano run", TRANSCRIBE_LOG_WARN)) {
            d.truncated = d.repetition = true;
            return TRANSCRIBE_OK;
        }
        // The count includes the prefill's token, so a budget of 256 is reached after 255 steps.
        if (static_cast<int>(d.tokens.size()) >= G) break;
    }
    // Reached without the end token when either the budget or the cache window ran out. The
    // warning gives the token count before the trimming that follows it.
    if (!ended) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "funasr_nano run: output truncated at %d tokens — decode reached the generation budget before "
                "end-of-stream; the transcript may be incomplete.",
                static_cast<int>(d.tokens.size()));
        trim_repetition_at_budget_stop(d.tokens, "funasr_nano run", TRANSCRIBE_LOG_WARN);
        d.truncated = true;
    }
    return TRANSCRIBE_OK;
}

// The decoded text of a token list without its trailing end token.
std::string text_of(const FunAsrNanoModel &m, std::vector<int32_t> tokens) {
    if (!tokens.empty() && tokens.back() == m.hp.eos_token_id) tokens.pop_back();
    return m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
}

int64_t end_ms(const FunAsrNanoModel &m, int n_samples) {
    // Widening before the multiplication matters: in 32 bits the product would overflow beyond
    // 2,147,483 samples, about 134 seconds at 16 kHz. At that rate 24,000 samples give 1500 ms.
    return m.hp.frontend_sample_rate > 0 ? int64_t{n_samples} * 1000 / m.hp.frontend_sample_rate : 0;
}

// The shared precondition of both entry points: a session with a model whose backends are set up
// and whose front end exists.
bool usable(const transcribe_session *session) {
    if (session == nullptr || session->model == nullptr) return false;
    const auto &m = static_cast<const FunAsrNanoModel &>(*session->model);
    return !m.plan.backends.empty() && m.frontend != nullptr;
}

} // namespace

int run(transcribe_session *session, const float *samples, int n_samples, const transcribe_run_params *params) {
    if (samples == nullptr || n_samples <= 0 || !usable(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<FunAsrNanoSession &>(*session);
    const auto &m = static_cast<const FunAsrNanoModel &>(*session->model);
    const FunAsrNanoHParams &hp = m.hp;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    // The earlier result is dropped before any work starts, and the new one is stored only after
    // decoding succeeds, so a failure in between leaves no text from a previous run.
    s.clear_result();

    auto t0 = RunClock::now();
    const int T = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.features);
    s.mel_us = micros_since(t0);
    if (T <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (debug::enabled()) {
        const int64_t shape[2] = {T, hp.enc_d_input};
        debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), static_cast<int64_t>(s.features.size()),
                             shape, 2, "frontend.lfr.cmvn");
    }
    int64_t encoder_us = 0;
    if (int st = encode_audio(s, m, s.features, T, encoder_us)) return st;
    s.encode_us = encoder_us;

    const int A = compute_fake_token_len(T, hp.adaptor_use_low_frame_rate);
    const char *language = params != nullptr ? params->language : nullptr;
    const bool use_itn = resolve_use_itn(m, params);
    const int max_ctx = context_limit(s, hp);
    prompting::FittedPrompt hotwords;
    // The hot words get what the audio and the reserve leave over. The reserve of 304 equals
    // k_prompt_reserve plus k_output_reserve, so a limit of 2048 with 100 audio positions leaves
    // 2048 - 100 - 304 = 1644.
    if (int st = fit_hotwords(m.vocab, params, int64_t{max_ctx} - A - k_hotword_reserve, "funasr_nano run", hotwords)) {
        return st;
    }
    std::vector<int32_t> ids;
    int32_t P = 0;
    if (int st = build_funasr_nano_prompt(m.vocab, m.chat, hotwords.terms_text, language, use_itn, A, ids, P)) return st;
    const int N = static_cast<int>(ids.size());
    // At least 256 positions must remain for the answer. Under a limit of 2048 a prompt of 1792
    // ids still passes and one of 1793 is refused.
    if (int64_t{N} + 256 > max_ctx) return too_long_for_context("funasr_nano run", A, N, max_ctx);
    const int G = causal_lm::decode_budget(A, m.ms_per_ctx_position, max_ctx, N);
    // The cache length is worked out from the prompt plus the answer budget, so the budget has to
    // be known before the cache is prepared.
    const int M = causal_lm::kv_length_for(int64_t{N} + G, max_ctx);
    if (int st = prepare_cache(s, m, M)) return st;

    const auto decode_start = RunClock::now();
    Decoded d;
    if (int st = decode_prompt(s, m, ids, A, P, G, M, d)) return st;
    const std::string text = text_of(m, d.tokens);
    // The decode time takes in the prefill, the building of both decoder graphs and the conversion
    // to text, not just the steps.
    s.decode_us = micros_since(decode_start);

    s.full_text = text;
    s.raw_text = text;
    s.returned_timestamp_kind = 0;
    s.has_result = true;
    s.truncated = d.truncated;
    s.repetition = d.repetition;
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = end_ms(m, n_samples);
    s.segments.assign(1, seg);
    // The text, segment and flags are already stored at this point, so a caller can still read the
    // partial transcript after a repetition or truncation status.
    if (d.repetition) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return d.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

int run_batch_serial(transcribe_session *session, const float *const *samples, const int *n_samples, int n,
                     const transcribe_run_params *params) {
    // Each utterance goes through the whole single path, with its own hot-word fit, prompt and
    // answer budget. This is also where run_batch goes when it cannot decode the utterances
    // together.
    return transcribe::run_batch_serial(session, samples, n_samples, n, [&](const float *pcm, int count) {
        return run(session, pcm, count, params);
    });
}

namespace {

// The status starts as an invalid argument, and an utterance that drops out before decoding
// reports it unless a more exact status replaces it. Only active utterances have a prompt and
// audio to decode.
struct Utterance {
    int status = TRANSCRIBE_ERR_INVALID_ARG;
    bool active = false;
    std::vector<float> features;
    int T = 0, A = 0;
    std::vector<float> audio; // the first A adaptor rows
    std::vector<int32_t> ids;
    int32_t P = 0;
};

// The batched prefill over every active utterance's prompt; each one's first token into `first`.
int prefill_batch(FunAsrNanoSession &s, const FunAsrNanoModel &m, const std::vector<Utterance> &u, int N_max,
                  int A_max, std::vector<int32_t> &first) {
    const FunAsrNanoHParams &hp = m.hp;
    const int B = static_cast<int>(u.size());
    // Utterances lie one after another in the flat buffers, so row t of utterance k is at k *
    // N_max + t.
    const size_t rows = static_cast<size_t>(N_max) * B, H = static_cast<size_t>(hp.dec_hidden);
    if (causal_lm::reset_compute_ctx(s, kBatchedPrefillCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const PrefillGraphBatched g = build_prefill_graph_batched(s.compute_ctx, m.w, hp, s.kv_cache_batched, N_max,
                                                              std::max(A_max, 1), B, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "funasr_nano", 4, N_max)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // Shorter prompts are padded at the end with id 0, and `last` points to each one's final real
    // id. For prompts of 48 and 40 ids, N_max is 48 and `last` holds 47 and 39.
    std::vector<int32_t> ids(rows, 0), positions(rows), last(static_cast<size_t>(B), 0);
    // Text rows keep a scale of 1 and zeros in `added`; audio rows get a scale of 0 and the
    // adaptor's row in `added`.
    std::vector<float> added(rows * H, 0.0f), scale(rows, 1.0f);
    std::vector<int64_t> kv_rows(rows);
    for (int k = 0; k < B; ++k) {
        const size_t base = static_cast<size_t>(k) * N_max;
        for (int t = 0; t < N_max; ++t) {
            positions[base + t] = t;
            kv_rows[base + t] = t;
        }
        const Utterance &x = u[static_cast<size_t>(k)];
        // An inactive utterance keeps its slot, with valid positions and cache rows already filled
        // in, so slot k is utterance k throughout. The first token computed for it is ignored
        // later.
        if (!x.active) continue;
        std::copy(x.ids.begin(), x.ids.end(), ids.begin() + static_cast<ptrdiff_t>(base));
        for (int a = 0; a < x.A; ++a) {
            const size_t row = base + static_cast<size_t>(x.P + a);
            scale[row] = 0.0f;
            std::copy_n(x.audio.begin() + static_cast<ptrdiff_t>(a * H), H, added.begin() + static_cast<ptrdiff_t>(row * H));
        }
        last[static_cast<size_t>(k)] = static_cast<int32_t>(x.ids.size()) - 1;
    }
    // One mask serves the whole batch, since each prompt starts at row 0 and its padding lies
    // after the real ids.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(N_max) * N_max);
    causal_lm::fill_prefill_chunk_mask(mask.data(), N_max, N_max, 0);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.added, added.data(), 0, added.size() * sizeof(float));
    ggml_backend_tensor_set(g.scale, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, kv_rows.data(), 0, kv_rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    if (int st = compute_graph(s, g.graph, "prefill(batched)")) return st;
    first.assign(static_cast<size_t>(B), 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

} // namespace

// A problem with one utterance is recorded in that utterance's result, while an abort or a failure
// of a shared step ends the call with its status. When decoding completes, one result is pushed
// for each input, in input order.
int run_batch(transcribe_session *session, const float *const *samples, const int *n_samples, int n,
              const transcribe_run_params *params) {
    if (samples == nullptr || n_samples == nullptr || n < 1 || !usable(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<FunAsrNanoSession &>(*session);
    const auto &m = static_cast<const FunAsrNanoModel &>(*session->model);
    const FunAsrNanoHParams &hp = m.hp;
    debug::init();
    // The decoder's tensor dumps are made only in the single path, so debugging goes there, as do
    // a lone utterance and a session without flash_dec.
    if (!s.flash_dec || n == 1 || debug::enabled()) return run_batch_serial(session, samples, n_samples, n, params);

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int max_ctx = context_limit(s, hp);
    prompting::FittedPrompt hotwords;
    // The hot words are fitted once for the whole batch, before the audio lengths are known, so
    // this budget does not subtract any audio. The loop below checks the outcome against each
    // utterance's own length.
    if (fit_hotwords(m.vocab, params, int64_t{max_ctx} - k_hotword_reserve, "funasr_nano run_batch", hotwords) != 0) {
        return run_batch_serial(session, samples, n_samples, n, params);
    }
    const int64_t hotword_ids = static_cast<int64_t>(hotwords.term_ids.size() + hotwords.context_ids.size());

    auto t0 = RunClock::now();
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    // Features can be computed in parallel because each task writes only to its own Utterance. The
    // encoder loop below is serial, as it works in the session's single scheduler, context and
    // buffers.
    parallel_for_all(n, threads, [&](int k) {
        Utterance &x = u[static_cast<size_t>(k)];
        if (samples[k] != nullptr && n_samples[k] > 0) {
            // A negative frame count becomes 0, the value that the encoder loop skips.
            x.T = std::max(0, m.frontend->compute(samples[k], static_cast<uint64_t>(n_samples[k]), x.features));
        }
        return true;
    });
    const int64_t front_end_us = micros_since(t0);

    int64_t encoder_us = 0;
    const char *language = params != nullptr ? params->language : nullptr;
    const bool use_itn = resolve_use_itn(m, params);
    for (int k = 0; k < n; ++k) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        Utterance &x = u[static_cast<size_t>(k)];
        if (x.T == 0) continue;
        // A failed encode drops this utterance alone and lets the others go on.
        if (encode_audio(s, m, x.features, x.T, encoder_us) != 0) continue;
        x.A = compute_fake_token_len(x.T, hp.adaptor_use_low_frame_rate);
        // The rows are copied out because the next call to encode_audio overwrites the session's
        // buffer.
        x.audio.assign(s.adaptor_out.begin(), s.adaptor_out.begin() + static_cast<ptrdiff_t>(x.A) * hp.dec_hidden);
        // The shared list must also fit beside this utterance's audio. With a limit of 2048 and
        // 1200 audio positions 544 are left, so a list of 600 ids sends the whole batch to the
        // serial path, where the list is fitted for each utterance. The encoding done so far is
        // then discarded.
        if (hotword_ids > std::max<int64_t>(0, int64_t{max_ctx} - k_hotword_reserve - x.A)) {
            return run_batch_serial(session, samples, n_samples, n, params);
        }
        if (build_funasr_nano_prompt(m.vocab, m.chat, hotwords.terms_text, language, use_itn, x.A, x.ids, x.P) != 0) {
            continue;
        }
        const int N = static_cast<int>(x.ids.size());
        if (max_ctx < int64_t{N} + 256) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "funasr_nano run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                    "output within the %d-token context (need %d). Shorten the audio (see "
                    "transcribe_capabilities.max_audio_ms) or split it.",
                    k, x.A, N - x.A, max_ctx, N + 256);
            x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        x.active = true;
    }
    const auto status_only = [](const Utterance &x) {
        transcribe_session::ResultSet r;
        r.status = x.status;
        return r;
    };
    // The maxima cover active utterances only, and N_max and A_max may come from different ones.
    int active = 0, N_max = 0, A_max = 0;
    for (const Utterance &x : u) {
        if (!x.active) continue;
        ++active;
        N_max = std::max(N_max, static_cast<int>(x.ids.size()));
        A_max = std::max(A_max, x.A);
    }
    // With nothing to decode the call itself still succeeds, and the reasons are found in the
    // separate results. Returning here also keeps the divisions by `active` below from dividing by
    // zero.
    if (active == 0) {
        for (const Utterance &x : u) s.batch_results.push_back(status_only(x));
        return TRANSCRIBE_OK;
    }
    // One budget and one cache length serve the batch, taken from the longest audio and the
    // longest prompt.
    const int G = causal_lm::decode_budget(A_max, m.ms_per_ctx_position, max_ctx, N_max);
    const int M = causal_lm::kv_length_for(int64_t{N_max} + G, max_ctx);
    // Unlike the single cache, this one is reused only on an exact match: n is its number of
    // sequences, inactive ones included, and M is also the window of the step graph.
    if (s.kv_cache_batched.k != nullptr && s.batched_n_seq == n && s.batched_n_ctx == M) {
        ggml_backend_buffer_clear(s.kv_cache_batched.buffer, 0);
    } else {
        s.kv_cache_batched.free();
        if (!causal_lm::kv_init_batched(s.kv_cache_batched, m.plan.primary, M, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers, n, s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                    "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                    M, n);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        // The sizes are recorded only after the allocation succeeds, so they describe a cache that
        // exists.
        s.batched_n_seq = n;
        s.batched_n_ctx = M;
    }
    std::vector<int32_t> first;
    // An active utterance has been through encode_audio, so the scheduler that the batched graphs
    // need exists by now.
    if (int st = prefill_batch(s, m, u, N_max, A_max, first)) return st;

    if (causal_lm::reset_compute_ctx(s, kBatchedStepCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const StepGraphBatched g = build_step_graph_batched(s.compute_ctx, m.w, hp, s.kv_cache_batched, M, n, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "funasr_nano", 5, M)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    configure_sched_n_threads(s.sched, s.n_threads);
    std::vector<uint8_t> flags(static_cast<size_t>(n), 0);
    causal_lm::StepBatchedState state{flags, std::vector<int32_t>(static_cast<size_t>(n), 0),
                                      std::vector<int32_t>(static_cast<size_t>(n), 0)};
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
    for (size_t k = 0; k < u.size(); ++k) {
        if (!u[k].active) continue;
        flags[k] = 1;
        // Each utterance goes on from its own prompt length, not from N_max. In a batch with
        // prompts of 48 and 40 ids the second starts at 40, leaving no gap in its positions for
        // the padding.
        state.positions[k] = static_cast<int32_t>(u[k].ids.size());
        state.tokens[k] = first[k];
        // The prefill's token opens each list, just as in decode_prompt, so the text later
        // includes it.
        tokens[k] = {first[k]};
    }
    const causal_lm::StepBatchedIO io{g.input_ids, g.positions, g.kv_idx, g.mask, g.argmax, g.graph};
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> reasons;
    if (int st = causal_lm::run_batched_step_loop(s, s.sched, io, n, M, hp.eos_token_id, G, state, tokens, &stats,
                                                  &reasons)) {
        return st;
    }
    for (size_t k = 0; k < u.size(); ++k) {
        if (!u[k].active) {
            s.batch_results.push_back(status_only(u[k]));
            continue;
        }
        transcribe_session::ResultSet r;
        r.full_text = r.raw_text = text_of(m, tokens[k]);
        r.returned_timestamp_kind = 0;
        r.has_result = true;
        transcribe_session::SegmentEntry seg;
        seg.text = r.full_text;
        seg.t0_ms = 0;
        seg.t1_ms = end_ms(m, n_samples[k]);
        r.segments.assign(1, seg);
        // A reason of 2 is a repetition and 1 a truncation; an entry absent from the list counts
        // as 0, a normal end.
        const uint8_t reason = k < reasons.size() ? reasons[k] : 0;
        r.status = reason == 2 ? TRANSCRIBE_ERR_OUTPUT_REPETITION
                   : reason == 1 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                                 : TRANSCRIBE_OK;
        // The session flag is set when at least one utterance was cut short, by repetition as well
        // as by budget; the status in each result tells which.
        if (reason != 0) s.truncated = true;
        // The stages were timed for the batch as a whole, so each active utterance is given an
        // equal share: 900,000 microseconds over 3 utterances are reported as 300,000 each.
        r.mel_us = front_end_us / active;
        r.encode_us = encoder_us / active;
        r.decode_us = stats.elapsed_us / active;
        s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::funasr_nano
