/*
 * Turns one buffer of samples into a transcript: the mel spectrogram is packed into chunks,
 * subsampled, encoded, spliced into a chat prompt, prefilled into the key/value cache and
 * continued greedily one token at a time. The stages share the session's scheduler, which holds
 * one graph at a time, so each stage resets it, allocates its graph, uploads the inputs and
 * computes, in that order. Results pass between stages in host vectors, because the next reset
 * gives up the previous graph's allocation. The cache alone carries over: the prefill fills it and
 * the steps extend it. Zero means success, and a non-zero status ends the run.
 */
#include "arch/qwen3_asr/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "arch/qwen3_asr/decoder.h"
#include "arch/qwen3_asr/prompt.h"
#include "blocks/causal_lm_decode.h"
#include "blocks/repetition.h"
#include "core/batch.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::qwen3_asr {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr int kSubsampleGroup = 512;
// The run context holds the subsample, encoder and prefill graphs together, since nothing resets
// it between them; the step context replaces it and holds one step graph.
constexpr int kRunCtxMiB = 16;
constexpr int kStepCtxMiB = 8;
constexpr int kSchedNodes = 16384;

// Returns the status it was given, so a caller can log and return in one expression. The message
// goes through "%s", so a percent sign in it is not read as a format.
int fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

// The scheduler is created on the first run and then kept in the session; later runs find it set
// and only reset it before each graph.
int ensure_scheduler(QwenAsrSession &s, const QwenAsrModel &m) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    s.sched = new_session_sched(s, m.plan.backends, kSchedNodes);
    return s.sched != nullptr ? TRANSCRIBE_OK : fail(TRANSCRIBE_ERR_BACKEND, "qwen3_asr run: ggml_backend_sched_new failed");
}

void dump(const char *name, const ggml_tensor *t, const char *stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// Times are in milliseconds. tensor_set, compute and tensor_get add up over the steps and lie
// inside step_loop, so the printed sum takes step_loop alone. ctx_reset, graph_build and
// sched_alloc are measured once, before the loop starts.
struct Perf {
    double mel = 0, enc_build = 0, enc_compute = 0, enc_d2h = 0, prefill_build = 0, prefill_compute = 0,
           prefill_logits = 0, step_loop = 0, ctx_reset = 0, graph_build = 0, sched_alloc = 0, tensor_set = 0,
           compute = 0, tensor_get = 0;
    int enc_floats = 0, T_prompt = 0, vocab = 0, steps = 0;
};

void log_perf(const Perf &p) {
    // When the prefill's token is already the end token no step runs; dividing by 1 then keeps the
    // per-step figures finite.
    const double n = p.steps > 0 ? p.steps : 1;
    const double sum = p.mel + p.enc_build + p.enc_compute + p.enc_d2h + p.prefill_build + p.prefill_compute +
                       p.prefill_logits + p.step_loop;
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + "
            "uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    "
            "%8.2f ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  "
            "prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f ms  (%d steps, %.2f "
            "ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  %8.2f ms  (%.3f ms/step)\n    "
            "sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f ms/step)\n    compute      %8.2f "
            "ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  ---\n  sum              %8.2f ms",
            p.mel, p.enc_build, p.enc_compute, p.enc_d2h, p.enc_floats, p.prefill_build, p.prefill_compute, p.T_prompt,
            p.prefill_logits, p.vocab, p.step_loop, p.steps, p.step_loop / n, p.ctx_reset, p.ctx_reset / n,
            p.graph_build, p.graph_build / n, p.sched_alloc, p.sched_alloc / n, p.tensor_set, p.tensor_set / n,
            p.compute, p.compute / n, p.tensor_get, p.tensor_get / n, sum);
}

// Called twice by run: before the encoder with the least the prompt can need, and again once the
// real prompt length is known.
int too_long(int audio, int prompt, int n_ctx, int64_t need) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within the "
            "%d-token context (need %lld). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
            "into segments.",
            audio, prompt, n_ctx, static_cast<long long>(need));
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
}

// Encoder over the packed spectrogram: the subsampler, then the transformer graph. `embd` receives
// T_enc x enc_output_dim floats.
int encode(QwenAsrSession &s, const QwenAsrModel &m, const EncoderTiming &timing, Perf &perf,
           std::vector<float> &embd, int &T_enc) {
    const QwenAsrHParams &hp = m.hp;
    std::vector<float> packed, sub;
    pack_mel_chunks(s.mel.data(), hp.enc_num_mel_bins, timing.n_mel_frames, timing, packed);
    const auto sub_start = Clock::now();
    // The subsampler runs its own graphs on the same scheduler, so its output must be in `sub` on
    // the host before the encoder graph is allocated.
    if (int st = run_subsample(s, m, packed.data(), timing.n_chunks, sub)) return st;
    const int64_t sub_us = static_cast<int64_t>(ms_since(sub_start) * 1000.0);

    auto t0 = Clock::now();
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, hp, timing, s.flash_enc);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    // Input tensors have no memory until the graph is allocated, so the uploads below cannot move
    // above this call.
    if (!alloc_sched_graph(s.sched, g.graph, "qwen3_asr", 0, timing.valid_positions)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "qwen3_asr run: encoder graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(g.subsample_in, sub.data(), 0, sub.size() * sizeof(float));
    // The position table is sized for the positions of one chunk, not for the whole audio.
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, timing.per_chunk_aftercnn, 10000.0);
    ggml_backend_tensor_set(g.pos_emb_in, pe.data(), 0, pe.size() * sizeof(float));
    configure_sched_n_threads(s.sched, s.n_threads);
    perf.enc_build = ms_since(t0);
    t0 = Clock::now();
    const int st = transcribe::compute_graph(s.sched, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", st);
        return TRANSCRIBE_ERR_BACKEND;
    }
    perf.enc_compute = ms_since(t0);
    // The reported encode time is the subsampler plus the encoder's compute; graph building,
    // uploads and readback are left out.
    s.encode_us = sub_us + static_cast<int64_t>(perf.enc_compute * 1000.0);
    if (debug::enabled()) {
        dump("enc.subsample.out", g.subsample_in, "enc.subsample");
        dump("enc.pos_add.out", g.pos_add, "enc.pos_add");
        dump("enc.block.0.out", g.block_first, "enc.block.0");
        dump(ggml_get_name(g.block_last), g.block_last, "enc.block.last");
        dump("enc.ln_post.out", g.ln_post, "enc.ln_post");
        dump("enc.proj.out", g.out, "enc.proj");
    }
    t0 = Clock::now();
    // The length is read from the graph's output and not from the timing. From here on it decides
    // how many audio placeholders the prompt gets.
    T_enc = static_cast<int>(g.out->ne[1]);
    embd.resize(static_cast<size_t>(T_enc) * hp.enc_output_dim);
    ggml_backend_tensor_get(g.out, embd.data(), 0, embd.size() * sizeof(float));
    perf.enc_d2h = ms_since(t0);
    perf.enc_floats = static_cast<int>(embd.size());
    return TRANSCRIBE_OK;
}

// `tokens` begins with the token chosen from the prefill's logits. A repetition sets both flags,
// so `truncated` alone means the budget or the cache ran out.
struct Decoded {
    std::vector<int32_t> tokens;
    bool truncated = false;
    bool repetition = false;
};

// The greedy loop over one step graph: stops at the end token, the budget, the cache's end or a
// repetition.
int step_loop(QwenAsrSession &s, const QwenAsrModel &m, int T_prompt, int max_new, Perf &perf, Decoded &d) {
    const int eos = m.hp.eos_token_id;
    if (d.tokens.back() == eos) return TRANSCRIBE_OK;
    // The need is the same as the one the cache was prepared for, but the cache may be longer.
    // With 400 prompt tokens and a budget of 256 the need is 656, which gives K2 = 1024 even in a
    // cache of 4096, so attention spans no more than it must.
    const int K2 = std::min(kv_length_for(int64_t{T_prompt} + max_new, s.kv_cache.capacity), s.kv_cache.capacity);
    auto t0 = Clock::now();
    // This drops the prefill graph's tensors, so the caller must have copied its logits to the
    // host before entering the loop.
    if (causal_lm::reset_compute_ctx(s, kStepCtxMiB) != 0) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "qwen3_asr step: compute context allocation failed — out of memory.");
    }
    perf.ctx_reset = ms_since(t0);
    t0 = Clock::now();
    const StepGraph g = build_step_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, K2, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    perf.graph_build = ms_since(t0);
    t0 = Clock::now();
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "qwen3_asr", 2, K2)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "qwen3_asr step: decode graph allocation failed — out of memory. "
                                                  "Lower transcribe_session_params.n_ctx or shorten the audio.");
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    perf.sched_alloc = ms_since(t0);

    // The mask is added to the attention scores: 0 leaves a score as it is, and minus infinity
    // gives it zero weight after the softmax.
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY), open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(K2), closed);
    int p = T_prompt;
    bool first = true;
    const auto loop_start = Clock::now();
    while (true) {
        // The prefill's token counts towards the budget, so max_new = 256 allows at most 255
        // steps. The second test stops before a step would use a row past the end of the mask and
        // the graph's cache window.
        if (static_cast<int>(d.tokens.size()) >= max_new || p >= std::max(K2, T_prompt)) {
            d.truncated = true;
            break;
        }
        // Checked once per step, so an abort waits for the running step at most. The tokens so far
        // are dropped, as run returns before storing a result.
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        if (first) {
            // The first step opens the whole prompt and the row it is about to write: with
            // T_prompt = 400 these are the 401 entries 0 to 400. Later steps add just one entry,
            // 401 and so on.
            std::fill(mask.begin(), mask.begin() + std::min(T_prompt + 1, K2), open);
            first = false;
        } else {
            mask[static_cast<size_t>(p)] = open;
        }
        t0 = Clock::now();
        // The newest token has been chosen but is not yet in the cache; this step feeds it in at
        // row p and predicts the one after it. Position and row have the same value but differ in
        // width, 32 and 64 bits.
        const int32_t id = d.tokens.back(), pos = p;
        const int64_t row = p;
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof(id));
        ggml_backend_tensor_set(g.position, &pos, 0, sizeof(pos));
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        perf.tensor_set += ms_since(t0);
        t0 = Clock::now();
        const int st = transcribe::compute_graph(s.sched, g.graph);
        if (st != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: graph compute failed (%d)", st);
            return TRANSCRIBE_ERR_BACKEND;
        }
        perf.compute += ms_since(t0);
        t0 = Clock::now();
        // The argmax is taken inside the graph, so a step reads back four bytes and not a whole
        // row of logits.
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(next));
        perf.tensor_get += ms_since(t0);
        ++perf.steps;
        d.tokens.push_back(next);
        // Rows 0 to p are now filled, hence the count p + 1.
        s.kv_cache.used = p + 1;
        // Tested before the repetition check and the budget, so an end token that arrives as the
        // last allowed token still counts as a complete answer. It stays in the list, and run
        // removes it.
        if (next == eos) break;
        if (stop_on_repetition(d.tokens, "qwen3_asr run", TRANSCRIBE_LOG_WARN)) {
            d.truncated = d.repetition = true;
            break;
        }
        ++p;
    }
    perf.step_loop = ms_since(loop_start);
    // A budget stop may have cut into a loop that the per-step check had not yet reported, so the
    // tail is trimmed here. The logged count is the one before trimming.
    if (d.truncated && !d.repetition) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "qwen3_asr run: output truncated at %d tokens — decode reached the generation budget before "
                "end-of-stream; the transcript may be incomplete.",
                static_cast<int>(d.tokens.size()));
        trim_repetition_at_budget_stop(d.tokens, "qwen3_asr run", TRANSCRIBE_LOG_WARN);
    }
    return TRANSCRIBE_OK;
}

// A cache of at least K positions, zeroed.
int prepare_cache(QwenAsrSession &s, const QwenAsrModel &m, int K) {
    const QwenAsrHParams &hp = m.hp;
    return causal_lm::prepare_run_cache(s.kv_cache, m.plan.primary, K, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers, s.kv_type, "qwen3_asr");
}

} // namespace

std::vector<ggml_fp16_t> causal_prompt_mask(int T) {
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY), open = ggml_fp32_to_fp16(0.0f);
    // The cast makes the product 64-bit: T = 50000 needs 2.5 billion entries, more than an int
    // holds.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T, closed);
    // Row r begins at r * T and opens its first r + 1 entries, so with T = 3 the rows open 1, 2
    // and 3 entries and the last row sees the whole prompt.
    for (int r = 0; r < T; ++r) std::fill(mask.begin() + static_cast<size_t>(r) * T, mask.begin() + static_cast<size_t>(r) * T + r + 1, open);
    return mask;
}

int run_subsample(QwenAsrSession &s, const QwenAsrModel &m, const float *packed, int n_chunks, std::vector<float> &out) {
    const QwenAsrHParams &hp = m.hp;
    // A packed chunk is 2 * enc_n_window frames of enc_num_mel_bins values. The output length per
    // chunk comes from aftercnn_len on the same frame count, so both strides must change together.
    const size_t in_per_chunk = static_cast<size_t>(2 * hp.enc_n_window) * hp.enc_num_mel_bins;
    const size_t out_per_chunk = static_cast<size_t>(hp.enc_d_model) * aftercnn_len(2 * hp.enc_n_window);
    out.assign(static_cast<size_t>(n_chunks) * out_per_chunk, 0.0f);
    // A graph has a fixed chunk count, so the full groups share one graph and the remainder gets
    // its own. For 1300 chunks the passes are {0, 512, 2} and {1024, 276, 1}. With no chunks there
    // is no pass, and `out` ends up empty.
    const int full_groups = n_chunks / kSubsampleGroup, rest = n_chunks % kSubsampleGroup;
    struct Pass {
        int first, count, groups;
    };
    std::vector<Pass> passes;
    if (full_groups > 0) passes.push_back({0, kSubsampleGroup, full_groups});
    if (rest > 0) passes.push_back({full_groups * kSubsampleGroup, rest, 1});
    for (const Pass &pass : passes) {
        const SubsampleGraph g = build_subsample_graph(s.compute_ctx, m.w, hp, pass.count);
        if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, g.graph, "qwen3_asr", 3, pass.count)) {
            return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "qwen3_asr run: subsample graph allocation failed — out of memory.");
        }
        configure_sched_n_threads(s.sched, s.n_threads);
        // The allocated graph is reused for each group of the pass: only the mel input is uploaded
        // again, and the output must be read before the next group overwrites it.
        for (int grp = 0; grp < pass.groups; ++grp) {
            const size_t first = static_cast<size_t>(pass.first) + static_cast<size_t>(grp) * pass.count;
            ggml_backend_tensor_set(g.mel_in, packed + first * in_per_chunk, 0, pass.count * in_per_chunk * sizeof(float));
            const int st = transcribe::compute_graph(s.sched, g.graph);
            if (st != GGML_STATUS_SUCCESS) {
                log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: subsample graph compute failed (%d)", st);
                return TRANSCRIBE_ERR_BACKEND;
            }
            ggml_backend_tensor_get(g.out, out.data() + first * out_per_chunk, 0,
                                    pass.count * out_per_chunk * sizeof(float));
        }
    }
    return TRANSCRIBE_OK;
}

// The session and its model must be of the qwen3_asr types, as the casts are unchecked. The result
// fields are written only at the end, so an early error return sets none of them.
int run(transcribe_session *session, const float *pcm, int n_samples, const transcribe_run_params *params) {
    if (session == nullptr || pcm == nullptr || n_samples < 1 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<QwenAsrSession &>(*session);
    const auto &m = static_cast<const QwenAsrModel &>(*session->model);
    if (m.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    const QwenAsrHParams &hp = m.hp;

    std::vector<int32_t> language_ids;
    const bool language_sent = params != nullptr && params->language != nullptr && params->language[0] != '\0';
    // Done before the spectrogram, so an unknown language code fails before any costly work.
    if (language_sent) {
        if (int st = encode_language_prefix(m.vocab, params->language, language_ids)) return st;
    }
    debug::init();
    if (m.mel == nullptr) return fail(TRANSCRIBE_ERR_INVALID_ARG, "qwen3_asr run: model has no MelFrontend");

    Perf perf;
    auto t0 = Clock::now();
    int32_t n_mels = 0, n_frames = 0;
    if (int st = m.mel->compute(pcm, static_cast<uint64_t>(n_samples), s.mel, n_mels, n_frames, s.n_threads)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
        return st;
    }
    perf.mel = ms_since(t0);
    s.mel_us = static_cast<int64_t>(perf.mel * 1000.0);
    if (debug::enabled()) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                             "frontend.mel.norm");
    }

    const EncoderTiming timing = compute_encoder_timing(n_frames, hp);
    if (timing.n_chunks < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
        return TRANSCRIBE_ERR_GGUF;
    }
    const int P = hp.dec_max_position_embeddings;
    // A session limit below 1 means none was set and the model's maximum applies; a larger limit
    // than that maximum is cut down to it.
    const int n_ctx = s.n_ctx >= 1 ? std::min(s.n_ctx, P) : P;
    const int L = static_cast<int>(language_ids.size());
    // The least the run can need, tested before the encoder is paid for: 1000 audio positions with
    // 3 language ids need 1000 + 3 + 15 + 256 = 1274. The system context is left out because it is
    // later fitted into what remains.
    const int64_t first_need = int64_t{timing.valid_positions} + L + k_prompt_fixed_ids + k_generation_reserve;
    if (first_need > n_ctx) return too_long(timing.valid_positions, L + k_prompt_fixed_ids, n_ctx, first_need);

    // Must come before encode, which builds its graphs in this context.
    if (causal_lm::reset_compute_ctx(s, kRunCtxMiB) != 0) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "qwen3_asr run: ggml_init for compute_ctx failed");
    }
    if (int st = ensure_scheduler(s, m)) return st;
    int T_enc = 0;
    if (int st = encode(s, m, timing, perf, s.audio_embd, T_enc)) return st;

    const auto dec_start = Clock::now();
    t0 = dec_start;
    std::vector<int32_t> system_ids;
    // The system context gets what the other parts leave: with n_ctx = 4096, 3 language ids and
    // 1000 audio positions that is 4096 - 3 - 1000 - 15 - 256 = 2822 tokens.
    if (int st = encode_system_context(m.vocab, params, n_ctx - L - T_enc - k_prompt_fixed_ids - k_generation_reserve,
                                       system_ids)) {
        return st;
    }
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_positions;
    build_prompt_tokens(hp, m.chat, T_enc, system_ids, language_sent ? &language_ids : nullptr, prompt,
                        audio_positions);
    const int T_prompt = static_cast<int>(prompt.size());
    // Splits the prompt around the audio, which must be one unbroken run of T_enc placeholders.
    // With 1015 tokens and the first placeholder at index 9, the suffix is 1015 - 9 - 1000 = 6.
    const int prefix_len = audio_positions.empty() ? 0 : static_cast<int>(audio_positions.front());
    const int suffix_len = T_prompt - prefix_len - T_enc;
    if (int64_t{T_prompt} + k_generation_reserve > n_ctx) {
        return too_long(T_enc, T_prompt - T_enc, n_ctx, int64_t{T_prompt} + k_generation_reserve);
    }
    const int max_new = decode_budget(T_enc, m.ms_per_ctx_position, n_ctx, T_prompt);
    // The cache must have its final size before the prefill graph is built on it, and it already
    // covers the whole decode budget because the step loop does not enlarge it.
    if (int st = prepare_cache(s, m, kv_length_for(int64_t{T_prompt} + max_new, n_ctx))) return st;

    const PrefillGraph g = build_prefill_graph(s.compute_ctx, m.w, hp, s.kv_cache, T_prompt, T_enc, prefix_len,
                                               suffix_len, s.flash_dec, !debug::enabled(), 0, 1);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "qwen3_asr", 1, T_prompt)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                T_prompt);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    std::vector<int32_t> positions(static_cast<size_t>(T_prompt));
    for (int i = 0; i < T_prompt; ++i) positions[static_cast<size_t>(i)] = i;
    const std::vector<ggml_fp16_t> mask = causal_prompt_mask(T_prompt);
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_in, s.audio_embd.data(), 0, s.audio_embd.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    perf.prefill_build = ms_since(t0);
    t0 = Clock::now();
    if (int st = transcribe::compute_graph(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: prefill graph compute failed (%d)", st);
        return TRANSCRIBE_ERR_BACKEND;
    }
    perf.prefill_compute = ms_since(t0);
    perf.T_prompt = T_prompt;
    // The prompt occupies rows 0 to T_prompt - 1, so the first step writes row T_prompt, which is
    // also its position.
    s.kv_cache.used = T_prompt;
    s.kv_cache.pos = T_prompt;
    if (debug::enabled()) {
        dump("dec.token_emb", g.token_emb, "dec.token_emb");
        dump("dec.audio_injected", g.audio_injected, "dec.audio_injected");
        dump("dec.block.0.out", g.block_first, "dec.block.0");
        dump(ggml_get_name(g.block_last), g.block_last, "dec.block.last");
        dump("dec.out_before_head", g.out_before_head, "dec.out_before_head");
        dump("dec.logits_raw", g.logits, "dec.logits_raw");
    }
    t0 = Clock::now();
    // One row of scores, a float per vocabulary entry, is read back, and its largest entry becomes
    // the first output token.
    std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    Decoded d;
    d.tokens.push_back(causal_lm::host_argmax(logits.data(), hp.dec_vocab_size));
    perf.prefill_logits = ms_since(t0);
    perf.vocab = hp.dec_vocab_size;

    // The prefill graph must not be touched after this call, since the step loop resets the
    // context that holds it.
    if (int st = step_loop(s, m, T_prompt, max_new, perf, d)) return st;
    // The end token is a stop mark and not part of the text. If it was the only token, the decoded
    // list is empty.
    if (!d.tokens.empty() && d.tokens.back() == hp.eos_token_id) d.tokens.pop_back();
    const std::string text = m.vocab.decode(d.tokens.data(), static_cast<int64_t>(d.tokens.size()));
    const ParsedAnswer answer = parse_answer(text, language_sent);
    // Covers everything since the encoder finished: prompt building, prefill, steps and text
    // decoding.
    s.decode_us = static_cast<int64_t>(ms_since(dec_start) * 1000.0);
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) log_perf(perf);

    s.full_text = answer.full_text;
    s.raw_text = text;
    s.detected_language = answer.language;
    s.returned_timestamp_kind = 0;
    s.has_result = true;
    s.truncated = d.truncated;
    s.repetition = d.repetition;
    transcribe_session::SegmentEntry seg;
    seg.text = answer.full_text;
    seg.t0_ms = 0;
    // One segment spans the whole input. The product is 64-bit because an int would overflow above
    // 2,147,483 samples; at a rate of 16000, 40000 samples give 2500 ms.
    seg.t1_ms = int64_t{n_samples} * 1000 / hp.frontend_sample_rate;
    s.segments.assign(1, seg);
    // Both statuses are returned with the partial transcript already stored in the session.
    // Repetition is tested first because it also sets `truncated`.
    if (d.repetition) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return d.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

} // namespace transcribe::qwen3_asr
