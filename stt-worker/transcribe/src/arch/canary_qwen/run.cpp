/*
 * Turns one utterance of samples into a transcript with three kinds of graph: the encoder maps mel
 * frames to audio vectors, the prefill sends the whole chat prompt through the decoder, and a
 * one-token step graph then runs once for each further token. run drives the sequence. The graphs
 * take turns on the session's compute context and scheduler, so a stage's output is copied to host
 * memory before the next stage resets them. Only the key-value cache carries decoder state from
 * the prefill into the steps, and its length and the token budget are settled before the prefill.
 */
#include "arch/canary_qwen/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/canary_qwen/decoder.h"
#include "arch/canary_qwen/encoder.h"
#include "arch/canary_qwen/run_parts.h"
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

namespace transcribe::canary_qwen {

namespace {

using Clock = std::chrono::steady_clock;

// One scheduler serves the encoder, prefill and step graphs, so this node capacity has to cover
// the largest of them. The MiB figures below size the compute context that each stage sets up
// afresh.
constexpr int kSchedNodes = 16384;
constexpr int kEncoderCtxMiB = 32;
constexpr int kPrefillCtxMiB = 32;
constexpr int kStepCtxMiB = 16;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int64_t us_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Builders may leave optional tensors null, and those are skipped here.
void dump(const char *name, const ggml_tensor *t, const char *stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// The sums are gathered on every run, while per_step is filled only when on is set, so the
// percentiles and step count in the log depend on it.
struct StepProfile {
    bool on = false;
    double prefill_ms = 0, input_ms = 0, compute_ms = 0, argmax_ms = 0;
    std::vector<double> per_step;
};

// Tallies the graph's nodes by operation and logs the first twelve kinds present, in enum order
// rather than by frequency. The casts are there because the ggml accessors take a non-const graph.
void log_step_graph(const ggml_cgraph *graph) {
    const int n = ggml_graph_n_nodes(const_cast<ggml_cgraph *>(graph));
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
    int counts[101] = {};
    for (int i = 0; i < n; ++i) {
        const int op = static_cast<int>(ggml_graph_node(const_cast<ggml_cgraph *>(graph), i)->op);
        if (op >= 0 && op <= 100) ++counts[op];
    }
    int listed = 0;
    for (int op = 0; op <= 100 && listed < 12; ++op) {
        if (counts[op] == 0 || op >= GGML_OP_COUNT) continue;
        log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
                counts[op]);
        ++listed;
    }
}

void log_profile(const StepProfile &p, int T_prompt, int max_n_kv, bool flash) {
    const int n = static_cast<int>(p.per_step.size());
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt, max_n_kv,
            n, flash ? 1 : 0);
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", p.prefill_ms);
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
            p.input_ms, p.compute_ms, p.argmax_ms);
    // No step ran when the prefill's token already ended the answer; returning here avoids
    // dividing by zero and indexing an empty vector.
    if (n < 1) return;
    std::vector<double> sorted = p.per_step;
    std::sort(sorted.begin(), sorted.end());
    // Takes the sample at the rounded-down rank (n - 1) * q without interpolating: with n = 10 and
    // q = 0.9 the rank is 8.1, so sorted[8], the ninth smallest, is reported.
    const auto at = [&](double q) { return sorted[std::min<size_t>(static_cast<size_t>((n - 1) * q), n - 1)]; };
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
            p.compute_ms / n, at(0.5), at(0.9), at(0.99), sorted.front(), sorted.back());
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", p.input_ms / n);
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", p.argmax_ms / n);
}


// tokens includes the end token when one was produced. A repetition stop sets truncated as well,
// so truncated alone means that the budget or the cache slots ran out.
struct Decoded {
    std::vector<int32_t> tokens;
    bool truncated = false;
    bool repetition = false;
};

// Greedy steps over one step graph after the prefill's first token: the end token, the budget G, the
// cache's last slot or a repetition ends them.
int step_loop(CanaryQwenSession &s, const CanaryQwenModel &m, int T_prompt, int G, StepProfile &prof, Decoded &d) {
    const int32_t eos = m.hp.eos_id;
    // The step graph sees this many cache slots, which can be fewer than the cache holds. A prompt
    // of 500 with G = 480 needs 980 positions and gets 1024, if the capacity allows it.
    const int max_n_kv = cache_length(int64_t{T_prompt} + G, s.kv_cache.capacity);
    if (causal_lm::reset_compute_ctx(s, kStepCtxMiB) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step: compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Built once and computed repeatedly: the slot count is fixed, so between steps only the
    // token, its position, its cache slot and the mask change.
    const StepBuild g = build_step_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, max_n_kv, s.dec_flash);
    if (prof.on && g.graph != nullptr) log_step_graph(g.graph);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "canary_qwen", 2, max_n_kv)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step: decode graph allocation failed — out of memory. Lower "
                                      "transcribe_session_params.n_ctx or shorten the audio.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    // Each slot starts closed, so attention ignores the ones that hold nothing yet; a slot is
    // opened in the step that writes it.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // Reads the prefill's token, so the caller must have pushed one. If it is the end token, the
    // loop below never runs.
    bool complete = d.tokens.back() == eos;
    // Counts the slots left after the prompt: 1024 slots and a prompt of 500 leave 524. The max
    // keeps the result from going negative.
    const int last_step = std::max(max_n_kv, T_prompt) - T_prompt;
    // The prefill's token counts against the budget, so G = 256 allows at most 255 steps.
    for (int step = 0; !complete && static_cast<int>(d.tokens.size()) < G; ++step) {
        // At this step pos would equal max_n_kv, one past the last slot the graph can address.
        if (step == last_step) break;
        auto t0 = Clock::now();
        // The newest token has been chosen but is not in the cache yet. This step writes it at the
        // slot equal to its position, so step 0 uses T_prompt, directly after the prompt's last
        // slot.
        const int32_t id = d.tokens.back(), pos = T_prompt + step;
        const int64_t row = pos;
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
        ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        // The first step opens the prompt's slots together with its own, T_prompt + 1 in total;
        // each later step adds just one, since the host copy of the mask keeps the earlier ones
        // open.
        if (step == 0) {
            std::fill(mask.begin(), mask.begin() + std::min(T_prompt + 1, max_n_kv), open);
        } else {
            mask[static_cast<size_t>(pos)] = open;
        }
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        prof.input_ms += ms_since(t0);
        t0 = Clock::now();
        if (const int st = transcribe::compute_graph(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: step compute failed (%d)", st);
            return TRANSCRIBE_ERR_BACKEND;
        }
        const double compute = ms_since(t0);
        prof.compute_ms += compute;
        if (prof.on) prof.per_step.push_back(compute);
        t0 = Clock::now();
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        prof.argmax_ms += ms_since(t0);
        d.tokens.push_back(next);
        s.kv_cache.used = pos + 1;
        // The prefill's logits count as generation 0 and step 0 gives generation 1, so step 7
        // gives generation 8.
        if (debug::enabled() && step == 7) dump("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
        if (next == eos) {
            complete = true;
        } else if (stop_on_repetition(d.tokens, "canary_qwen run", TRANSCRIBE_LOG_WARN)) {
            d.truncated = d.repetition = true;
            return TRANSCRIBE_OK;
        }
    }
    // An end token that arrives as the very last budgeted token still counts as complete, because
    // the flag is set inside the loop.
    if (!complete) {
        d.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "canary_qwen run: output truncated at %d tokens — decode reached the generation budget before "
                "end-of-stream; the transcript may be incomplete.",
                static_cast<int>(d.tokens.size()));
        trim_repetition_at_budget_stop(d.tokens, "canary_qwen run", TRANSCRIBE_LOG_WARN);
    }
    if (prof.on) log_profile(prof, T_prompt, max_n_kv, s.dec_flash);
    return TRANSCRIBE_OK;
}

} // namespace

// Allows twelve tokens per second of audio, at least k_output_reserve, and never more than the
// context has left after the prompt. At 80 ms per vector, 500 vectors are 40 s and give 480
// tokens, while 100 vectors give 96, which is raised to 256. A prompt longer than the context
// yields 0.
int32_t generation_budget(const CanaryQwenHParams &hp, int64_t T_audio, int32_t n_ctx, int64_t T_prompt) {
    int64_t R = 0;
    if (T_audio >= 1) {
        const double ms = ms_per_encoder_vector(hp);
        if (ms > 0.0) {
            const double r = ms * double(T_audio) / 1000.0 * 12.0;
            // Clamped while still a double, since converting an out-of-range value to an integer
            // is undefined.
            R = r >= 2147483647.0 ? 2147483647 : (r > 0.0 ? static_cast<int64_t>(r) : 0);
        } else {
            // Without a usable duration per vector, one token per audio vector is allowed.
            R = T_audio;
        }
    }
    int64_t G = R > k_output_reserve ? R : k_output_reserve;
    G = std::min<int64_t>(G, int64_t{n_ctx} - T_prompt);
    return static_cast<int32_t>(std::max<int64_t>(G, 0));
}

// Doubles from 1024 until need fits, then limits the result to cap. A need of 1500 gives 2048; a
// need of 3000 under a cap of 2560 gives 2560. The result is below need whenever cap is, so
// callers must check the fit themselves.
int32_t cache_length(int64_t need, int32_t cap) {
    int64_t L = 1024;
    while (L < need && L < cap) L *= 2;
    return static_cast<int32_t>(std::min<int64_t>(L, cap));
}

// A session value of zero or less selects the model's own maximum, and a larger request is cut
// down to that maximum.
int32_t context_of(const CanaryQwenSession &s, const CanaryQwenHParams &hp) {
    return s.n_ctx > 0 ? std::min(s.n_ctx, hp.dec_max_position) : hp.dec_max_position;
}

// Creates the scheduler on first use and keeps it in the session, so later stages and runs find it
// there.
int ensure_scheduler(CanaryQwenSession &s, const CanaryQwenModel &m) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    s.sched = new_session_sched(s, m.plan.backends, kSchedNodes);
    return s.sched != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BACKEND;
}

// Runs the encoder over frames * 128 floats at mel and copies the projected vectors into audio.
// T_audio comes from the output's shape, not from a calculation on frames. compute_us covers only
// the graph computation, and quiet silences the messages logged here, not the returned status.
int encode_utterance(CanaryQwenSession &s, const CanaryQwenModel &m, const float *mel, int frames, bool quiet,
                     std::vector<float> &audio, int &T_audio, int64_t &compute_us) {
    const auto say = [quiet](const char *line) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_ERROR, "%s", line);
    };
    if (causal_lm::reset_compute_ctx(s, kEncoderCtxMiB) != 0) {
        say("canary_qwen run: ggml_init failed (encoder)");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const EncoderBuild g = build_encoder_graph(s.compute_ctx, m.w, m.hp, frames, GGML_TYPE_COUNT, s.enc_flash,
                                               m.backend_name.c_str());
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (ensure_scheduler(s, m) != TRANSCRIBE_OK) {
        say("canary_qwen run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "canary_qwen", 0, frames)) {
        say("canary_qwen run: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.mel_in, mel, 0, static_cast<size_t>(frames) * 128 * sizeof(float));
    if (g.pos_emb_in != nullptr) {
        // The table has one row per relative offset from -(T - 1) to T - 1, that is 2T - 1 rows,
        // so 999 rows give T = 500.
        const int T = static_cast<int>((g.pos_emb_in->ne[1] + 1) / 2);
        build_relpos_emb_host(s.pos_emb, s.pos_freq, m.hp.enc_d_model, T);
        ggml_backend_tensor_set(g.pos_emb_in, s.pos_emb.data(), 0, s.pos_emb.size() * sizeof(float));
        if (debug::enabled()) {
            debug::dump_host_rows("enc.pos_emb", s.pos_emb.data(), 2 * int64_t{T} - 1, m.hp.enc_d_model,
                                  "encoder.pos_emb");
        }
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const auto t0 = Clock::now();
    if (const int st = transcribe::compute_graph(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: encoder compute failed (%d)", st);
        return TRANSCRIBE_ERR_BACKEND;
    }
    compute_us = us_since(t0);
    if (debug::enabled()) {
        dump("enc.pre_encode.out", g.pre_encode, "encoder.pre_encode");
        dump("enc.block.0.out", g.block0, "encoder.block0");
        // The name falls back to block0 because ggml_get_name reads through its argument; dump
        // then skips the null tensor anyway.
        dump(ggml_get_name(g.block_mid != nullptr ? g.block_mid : g.block0), g.block_mid, "encoder.block_mid");
        dump(ggml_get_name(g.block_last != nullptr ? g.block_last : g.block0), g.block_last, "encoder.block_last");
        dump("enc.final", g.final_state, "encoder.final");
        dump("perception.proj.out", g.projection, "perception.proj.out");
    }
    T_audio = static_cast<int>(g.output->ne[1]);
    // The vectors must reach host memory now, as the prefill resets the scheduler that owns the
    // output's memory.
    audio.resize(static_cast<size_t>(T_audio) * m.hp.output_dim);
    ggml_backend_tensor_get(g.output, audio.data(), 0, audio.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Places one placeholder per audio vector between the fixed segments. The count has to equal
// T_audio, because the prefill puts the vectors in place of this run.
std::vector<int32_t> prompt_ids(const CanaryQwenModel &m, int T_audio) {
    std::vector<int32_t> ids = m.prefix_ids;
    ids.insert(ids.end(), static_cast<size_t>(T_audio), m.hp.audio_locator_id);
    ids.insert(ids.end(), m.suffix_ids.begin(), m.suffix_ids.end());
    return ids;
}

int run(transcribe_session *session, const float *samples, int count, const transcribe_run_params *) {
    if (session == nullptr || samples == nullptr || count < 1 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<CanaryQwenSession &>(*session);
    const auto &m = static_cast<const CanaryQwenModel &>(*session->model);
    if (m.plan.backends.empty() || m.mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    const CanaryQwenHParams &hp = m.hp;
    debug::init();
    // The checks above return before this point, so a rejected call leaves the previous result in
    // place; a failure further down leaves the result cleared.
    s.clear_result();
    s.truncated = s.repetition = false;

    auto t0 = Clock::now();
    int32_t n_mels = 0, frames = 0;
    if (int st = m.mel->compute(samples, static_cast<uint64_t>(count), s.mel, n_mels, frames, s.n_threads, 0)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
        return st;
    }
    s.mel_us = us_since(t0);
    if (debug::enabled()) {
        const int64_t shape[2] = {n_mels, frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                             "frontend.mel.norm");
    }
    frames = m.mel->drop_nemo_padding_frame(s.mel, frames, static_cast<uint64_t>(count));

    int T_audio = 0;
    int64_t encode_us = 0;
    if (int st = encode_utterance(s, m, s.mel.data(), frames, false, s.audio, T_audio, encode_us)) return st;
    s.encode_us = encode_us;

    const std::vector<int32_t> prompt = prompt_ids(m, T_audio);
    const int T_prompt = static_cast<int>(prompt.size());
    const int prefix_len = static_cast<int>(m.prefix_ids.size()), suffix_len = static_cast<int>(m.suffix_ids.size());
    const int32_t n_ctx = context_of(s, hp);
    // Possible only after encoding, since T_audio is not known earlier. With a context of 4096 the
    // prompt may take up to 3840 positions. Passing this check also guarantees that G below is at
    // least k_output_reserve.
    if (int64_t{T_prompt} + k_output_reserve > n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
                "it into segments.",
                T_audio, T_prompt - T_audio, n_ctx, T_prompt + k_output_reserve);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    const int G = generation_budget(hp, T_audio, n_ctx, T_prompt);
    if (int st = causal_lm::prepare_run_cache(s.kv_cache, m.plan.primary, cache_length(int64_t{T_prompt} + G, n_ctx),
                                              hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, s.kv_type,
                                              "canary_qwen")) {
        return st;
    }

    const auto dec_start = Clock::now();
    if (causal_lm::reset_compute_ctx(s, kPrefillCtxMiB) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: prefill compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const PrefillBuild g = build_prefill_graph(s.compute_ctx, m.w, hp, s.kv_cache, T_prompt, T_audio, prefix_len,
                                               suffix_len, s.dec_flash, !debug::enabled());
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "canary_qwen", 1, T_prompt)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                T_prompt);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The prompt occupies positions 0 to T_prompt - 1, and the step loop continues from T_prompt.
    std::vector<int32_t> positions(static_cast<size_t>(T_prompt));
    for (int i = 0; i < T_prompt; ++i) positions[static_cast<size_t>(i)] = i;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T_prompt) * T_prompt);
    causal_lm::fill_prefill_chunk_mask(mask.data(), T_prompt, T_prompt, 0);
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    if (g.audio_in != nullptr) ggml_backend_tensor_set(g.audio_in, s.audio.data(), 0, s.audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    StepProfile prof;
    prof.on = env::flag("TRANSCRIBE_PERF_DEBUG");
    configure_sched_n_threads(s.sched, s.n_threads);
    t0 = Clock::now();
    if (const int st = transcribe::compute_graph(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: prefill compute failed (%d)", st);
        return TRANSCRIBE_ERR_BACKEND;
    }
    prof.prefill_ms = ms_since(t0);
    // Records the prompt's slots as filled; step_loop advances used by one per token.
    s.kv_cache.used = T_prompt;
    s.kv_cache.pos = T_prompt;
    if (debug::enabled()) {
        dump("dec.audio_injected", g.audio_injected, "decoder.audio_injected");
        dump("dec.block.0.out", g.block_first, "decoder.block0");
        dump(ggml_get_name(g.block_mid != nullptr ? g.block_mid : g.block_first), g.block_mid, "decoder.block_mid");
        dump(ggml_get_name(g.block_last != nullptr ? g.block_last : g.block_first), g.block_last, "decoder.block_last");
        dump("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
        dump("dec.logits_raw.gen0", g.logits, "decoder.logits.gen0");
    }
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    // Must be read before step_loop, which resets the context and scheduler behind g. The first
    // token is picked on the host, the later ones by the step graph's own argmax.
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    Decoded d;
    d.tokens.push_back(causal_lm::host_argmax(logits.data(), hp.vocab_size));
    if (int st = step_loop(s, m, T_prompt, G, prof, d)) return st;
    // Spans graph building, the prefill and the steps, not just the computation.
    s.decode_us = us_since(dec_start);

    // Published ahead of the status checks, so a truncated or repetitive run still delivers its
    // text alongside the error code.
    publish_one(s, m, d.tokens, count);
    s.truncated = d.truncated;
    s.repetition = d.repetition;
    // Tested first because a repetition also sets truncated, which would otherwise hide it.
    if (d.repetition) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return d.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

} // namespace transcribe::canary_qwen
