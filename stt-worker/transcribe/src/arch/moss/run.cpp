/*
 * Transcribes one clip from start to finish: the samples are encoded into audio embeddings, a
 * prompt is built around them, the decoder reads that prompt in one pass or in chunks, and tokens
 * are then picked greedily one at a time until an end token, a limit or a loop stops them. The
 * session carries the state between these stages: its KV cache, scheduler and compute context are
 * reused. The prefill has to finish before step_loop starts, because the steps attend to the
 * positions it wrote and start from the token its logits chose.
 */
#include "arch/moss/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "arch/moss/decoder.h"
#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "arch/moss/transcript.h"
#include "blocks/causal_lm_decode.h"
#include "blocks/causal_lm_prefill.h"
#include "blocks/repetition.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/prompting.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::moss {

namespace {

constexpr int kPrefillCtxMiB = 16;
constexpr int kStepCtxMiB = 8;

// A steady clock keeps the measured durations right when the system time is changed during a run.
int64_t moss_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A null tensor is skipped, so callers can pass graph outputs without checking each one first.
void moss_dump(const char *name, const ggml_tensor *t, const char *stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// Dense rows and keep mask that put embedding j at audio position j.
void build_injection(int64_t H, int64_t T_prompt, const std::vector<float> &embd,
                     const std::vector<int64_t> &positions, std::vector<float> &dense, std::vector<float> &keep) {
    // Both arrays cover the whole prompt, with text rows left at zero and keep at 1. With H = 2
    // and positions {3, 4}, embedding 0 fills dense[6..7], embedding 1 fills dense[8..9], and
    // keep[3] and keep[4] become 0. The embeddings must hold at least positions.size() * H floats,
    // and each position must lie below T_prompt, as nothing here checks the bounds.
    dense.assign(static_cast<size_t>(H * T_prompt), 0.0f);
    keep.assign(static_cast<size_t>(T_prompt), 1.0f);
    for (size_t j = 0; j < positions.size(); ++j) {
        const int64_t row = positions[j];
        std::copy(embd.begin() + static_cast<int64_t>(j) * H, embd.begin() + static_cast<int64_t>(j + 1) * H,
                  dense.begin() + row * H);
        keep[static_cast<size_t>(row)] = 0.0f;
    }
}

// The cache for `length` positions: cleared when long enough, else made anew.
int prepare_cache(MossSession &s, const MossModel &m, int32_t length) {
    // A longer cache left by an earlier run is good enough, so capacity may exceed what was asked
    // for. Both counters go back to zero along with the contents, since the new prompt is written
    // from position 0.
    if (s.kv_cache.k != nullptr && s.kv_cache.capacity >= length) {
        ggml_backend_buffer_clear(s.kv_cache.buffer, 0);
        s.kv_cache.used = s.kv_cache.pos = 0;
        return TRANSCRIBE_OK;
    }
    // The old cache is released before the new one is requested, so that both need not fit in
    // memory at once.
    s.kv_cache.free();
    const ggml_type type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    if (!causal_lm::kv_init(s.kv_cache, m.plan.primary, length, m.hp.dec_n_kv_heads, m.hp.dec_head_dim,
                            m.hp.dec_n_layers, type)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss run: KV cache allocation failed (n_ctx=%d)", length);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

// Runs the whole prompt through one graph, leaves its keys and values in the session's cache and
// returns the logits for the first generated token. The cache must already have room for T
// positions.
int single_prefill(MossSession &s, const MossModel &m, const std::vector<int32_t> &ids,
                   const std::vector<float> &dense, const std::vector<float> &keep, bool dumps,
                   std::vector<float> &logits) {
    const int T = static_cast<int>(ids.size());
    if (causal_lm::reset_compute_ctx(s, kPrefillCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const PrefillGraph g = build_prefill_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, T, s.flash_dec, !dumps);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
    // The scheduler still holds the allocation of the previous graph and must be reset before it
    // takes another. Input tensors get their memory from the allocation below, so the uploads can
    // only come after it.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "moss", 1, T)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
    // One half-precision value per pair of positions, so the mask grows with the square of the
    // prompt: 1000 tokens take 1,000,000 entries, or 2 MB.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss run: prefill compute failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    // The counters move only after a successful compute, so a failed prefill does not report
    // positions as filled.
    s.kv_cache.used = s.kv_cache.pos = T;
    if (dumps) {
        moss_dump("dec.token_emb", g.token_emb, "dec.token_emb");
        moss_dump("dec.audio_injected", g.audio_injected, "dec.audio_injected");
        moss_dump("dec.block.0.out", g.block_first, "dec.block.0");
        moss_dump(ggml_get_name(g.block_last), g.block_last, "dec.block.last");
        moss_dump("dec.out_before_head", g.out_before_head, "dec.out_before_head");
        moss_dump("dec.logits_raw", g.logits, "dec.logits_raw");
    }
    logits.resize(static_cast<size_t>(m.hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Feeds the prompt to the decoder at most C tokens at a time through the shared chunk loop, which
// calls back here to build each graph and to upload the inputs particular to this family. Only the
// logits of the prompt's end are handed back.
int prefill_chunked(MossSession &s, const MossModel &m, const std::vector<int32_t> &ids,
                    const std::vector<float> &dense, const std::vector<float> &keep, int C, bool dumps,
                    std::vector<float> &logits) {
    const int64_t H = m.hp.dec_hidden;
    // Both lambdas share this by reference: build stores the newest graph and upload writes into
    // that graph's tensors. After the loop it still holds the last chunk's graph, which is the one
    // the dump reads.
    PrefillChunkGraph g;
    const auto build = [&](int, int len, int n_kv, bool last) {
        g = build_prefill_chunk_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, len, n_kv, s.flash_dec, last);
        return causal_lm::PrefillChunkIO{g.graph, g.positions, g.kv_idx, g.mask, g.logits};
    };
    const auto upload = [&](const causal_lm::PrefillChunkIO &, int n_past, int len) {
        ggml_backend_tensor_set(g.input_ids, ids.data() + n_past, 0, static_cast<size_t>(len) * sizeof(int32_t));
        // Tokens and mask advance by n_past entries, but the dense rows advance by n_past * H
        // floats. With n_past = 512 and H = 1024 the copy starts at float 524288.
        ggml_backend_tensor_set(g.audio_dense, dense.data() + n_past * H, 0,
                                static_cast<size_t>(len * H) * sizeof(float));
        ggml_backend_tensor_set(g.keep_mask, keep.data() + n_past, 0, static_cast<size_t>(len) * sizeof(float));
    };
    if (int st = causal_lm::prefill_in_chunks(s, s.kv_cache, static_cast<int>(ids.size()), C, kPrefillCtxMiB, "moss",
                                              build, upload, logits)) {
        return st;
    }
    if (dumps) moss_dump("dec.logits_raw", g.logits, "dec.logits_raw");
    return TRANSCRIBE_OK;
}

// The outcome of generation. The first token comes from the prefill, so while the loop runs the
// list is one longer than the step count. A stop on repetition sets both flags; running out of
// budget sets only truncated.
struct Decoded {
    std::vector<int32_t> tokens;
    bool truncated = false;
    bool repetition = false;
    int steps = 0;
    // Filled when profiling: each step's compute time and the time around it, in milliseconds.
    bool timed = false;
    std::vector<double> step_ms;
    double input_ms = 0.0, argmax_ms = 0.0;
};

void report_steps(const Decoded &d) {
    // Without a recorded step the averages below would divide by zero, as happens when the prefill
    // already picks the end token.
    if (d.step_ms.empty()) return;
    std::vector<double> sorted = d.step_ms;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    double total = 0.0;
    for (double v : sorted) total += v;
    // Takes the value at the rounded-down rank without interpolating: for ten steps, p90 is index
    // 9 * 0.9 = 8.1, so sorted[8].
    const auto at = [&](double q) { return sorted[std::min(n - 1, static_cast<size_t>(static_cast<double>(n - 1) * q))]; };
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms", total,
            total / static_cast<double>(n), at(0.5), at(0.9), at(0.99), sorted.back());
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
            d.input_ms, d.input_ms / static_cast<double>(n), d.argmax_ms, d.argmax_ms / static_cast<double>(n));
}

// Marks the output as cut short, then lets the shared helper trim a repeated tail that the cut may
// have left. The logged count is the one before trimming.
void budget_stop(Decoded &d) {
    d.truncated = true;
    log_msg(TRANSCRIBE_LOG_WARN, "moss run: output truncated at %d tokens", static_cast<int>(d.tokens.size()));
    trim_repetition_at_budget_stop(d.tokens, "moss run", TRANSCRIBE_LOG_WARN);
}

// Generates greedily, one token per compute, starting from the token already in d.tokens. The
// graph is built and allocated once for a fixed cache length; each step then changes only its
// input values. Stopping at a limit or on a repetition still returns OK and is reported through
// the flags in d, while error codes are kept for aborts and real failures.
int step_loop(MossSession &s, const MossModel &m, int T_prompt, int max_new, int64_t need, bool dumps, Decoded &d) {
    const int32_t eos = m.hp.eos_token_id;
    if (d.tokens.back() == eos) return TRANSCRIBE_OK;
    // Large enough for the prompt and the full token budget unless the cache capacity is smaller,
    // in which case the position check in the loop ends generation.
    const int n_kv = step_cache_length(need, s.kv_cache.capacity);
    if (causal_lm::reset_compute_ctx(s, kStepCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const StepGraph g = build_step_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, n_kv, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "moss", 2, n_kv)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    configure_sched_n_threads(s.sched, s.n_threads);
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY), open = ggml_fp32_to_fp16(0.0f);
    // Unwritten slots stay at minus infinity, which gives them no weight in attention, so a graph
    // sized for the full length can serve a cache that is still filling.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), closed);
    int pos = T_prompt;
    bool first = true;
    while (true) {
        if (pos >= std::max(n_kv, T_prompt)) {
            budget_stop(d);
            return TRANSCRIBE_OK;
        }
        // The first step opens the prompt and its own slot together; later steps add one slot
        // each. After a 100-token prompt, step one opens 0 to 100 and step two opens 101.
        if (first) {
            std::fill(mask.begin(), mask.begin() + std::min(pos + 1, n_kv), open);
            first = false;
        } else {
            mask[static_cast<size_t>(pos)] = open;
        }
        const int64_t step_start = moss_now_us();
        // The newest token has been chosen but not yet read by the decoder. Its position and its
        // cache row are the same number, passed in the two integer widths the graph inputs take.
        const int32_t id = d.tokens.back(), position = pos;
        const int64_t row = pos;
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof(id));
        ggml_backend_tensor_set(g.position, &position, 0, sizeof(position));
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int64_t compute_start = moss_now_us();
        if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moss step: graph compute failed");
            return TRANSCRIBE_ERR_BACKEND;
        }
        const int64_t compute_end = moss_now_us();
        ++d.steps;
        // Taken on the step that feeds the eighth generated token, before its successor is
        // appended.
        if (dumps && d.tokens.size() == 8) moss_dump("dec.logits_raw.gen8", g.logits, "dec.logits_raw.gen");
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(next));
        if (d.timed) {
            d.input_ms += (compute_start - step_start) / 1000.0;
            d.step_ms.push_back((compute_end - compute_start) / 1000.0);
            d.argmax_ms += (moss_now_us() - compute_end) / 1000.0;
        }
        d.tokens.push_back(next);
        s.kv_cache.used = s.kv_cache.pos = pos + 2;
        // The end token is exempt, so a transcript that finishes normally is not reported as a
        // loop on its last step.
        if (next != eos && stop_on_repetition(d.tokens, "moss run", TRANSCRIBE_LOG_WARN)) {
            d.truncated = d.repetition = true;
            return TRANSCRIBE_OK;
        }
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        // Checked before the budget, so an end token that arrives exactly at the limit counts as a
        // complete transcript and not as a truncated one.
        if (next == eos) return TRANSCRIBE_OK;
        ++pos;
        if (static_cast<int>(d.tokens.size()) >= max_new) {
            budget_stop(d);
            return TRANSCRIBE_OK;
        }
    }
}

// Clears the profiler's callback on every exit of a profiled run.
struct ProfileGuard {
    ggml_backend_sched_t sched = nullptr;
    ~ProfileGuard() {
        if (sched != nullptr) ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
    }
};

} // namespace

// Doubles from 1024 until the need fits, then applies the cap: a need of 1500 gives 2048, or 1800
// if the cache holds only 1800.
int32_t step_cache_length(int64_t need, int32_t cap) {
    int64_t n = 1024;
    while (n < need) n *= 2;
    return static_cast<int32_t>(std::min<int64_t>(n, cap));
}

// A session may narrow the model's context but not widen it; zero, a negative value or a larger
// one falls back to the model's own limit.
int32_t effective_context(const MossSession &s, const MossHParams &hp) {
    const int32_t P = hp.dec_max_position_embeddings;
    return s.n_ctx > 0 && s.n_ctx < P ? s.n_ctx : P;
}

// Allows two tokens per audio token plus 128, and at least 256 in all: 50 audio tokens give 128 +
// 128 = 256, and 1000 give 2128. The room left after the prompt caps this, and run has by then
// made sure that at least k_generation_reserve is free.
int32_t generation_budget(int32_t T_enc, int32_t n_ctx_eff, int32_t T_prompt) {
    const int64_t wanted = std::max<int64_t>(2 * int64_t{T_enc}, 128) + 128;
    return static_cast<int32_t>(std::min<int64_t>(wanted, int64_t{n_ctx_eff} - T_prompt));
}

// Produces the tokens that follow the audio span, with the caller's terms appended to the
// instruction. It starts from the default suffix and keeps it when there are no terms or none fits
// the budget. `fitted` receives the token count of what was fitted.
int moss_prompt_suffix(const MossModel &m, const transcribe_run_params *params, int64_t budget,
                       std::vector<int32_t> &suffix, int64_t &fitted) {
    const MossHParams &hp = m.hp;
    suffix = hp.prompt_suffix_tokens;
    fitted = 0;
    const std::vector<std::string> terms = prompting::terms(params);
    if (terms.empty()) return TRANSCRIBE_OK;
    // Looks for UTF-8 lead bytes E4 to E9, which start the three-byte characters U+4000 to U+9FFF,
    // the range that holds the common Chinese ideographs. The label before the terms then follows
    // the language of the instruction.
    bool chinese = false;
    const std::string &instr = hp.prompt_instruction;
    for (size_t i = 0; i + 3 <= instr.size(); ++i) {
        const auto b = static_cast<unsigned char>(instr[i]);
        if (b >= 0xE4 && b <= 0xE9) chinese = true;
    }
    const prompting::TermsFormat format{chinese ? "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A"
                                                : " Hotwords: ",
                                        ", ", ""};
    prompting::FittedPrompt fp;
    if (int st = prompting::fit_terms_and_context(m.vocab, terms, format, "", budget, "moss run", fp)) return st;
    fitted = static_cast<int64_t>(fp.term_ids.size() + fp.context_ids.size());
    if (fp.n_terms == 0) return TRANSCRIBE_OK;
    std::vector<int32_t> encoded;
    // The instruction and the terms are encoded as one string, since a tokenizer may merge
    // characters across the join. The result can therefore differ in length from `fitted`, and run
    // measures the finished prompt again.
    if (int st = m.vocab.encode(instr + fp.terms_text, encoded)) return st;
    suffix = hp.instruction_head_tokens;
    suffix.insert(suffix.end(), encoded.begin(), encoded.end());
    suffix.insert(suffix.end(), hp.instruction_tail_tokens.begin(), hp.instruction_tail_tokens.end());
    return TRANSCRIBE_OK;
}

// Returns a status and leaves the transcript in the session. Each early return comes before the
// transcript is installed, whereas truncated and repetitive output is installed first and then
// reported by its status.
int run(transcribe_session *session, const float *pcm, int n_samples, const transcribe_run_params *params) {
    if (session == nullptr || pcm == nullptr || session->model == nullptr || n_samples < 1) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<MossSession &>(*session);
    const auto &m = static_cast<const MossModel &>(*session->model);
    if (m.plan.backends.empty() || m.mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    const MossHParams &hp = m.hp;

    debug::init();
    const bool dumps = debug::enabled();
    const bool profiling = env::flag("TRANSCRIBE_PERF_DEBUG");
    OpProf prof_encode, prof_decode;
    // Declared after both profiles so that it is destroyed before them: the scheduler's callback
    // holds a pointer to one of these locals and must be cleared while they still exist.
    ProfileGuard guard;
    if (profiling) {
        // The callback needs an existing scheduler, so a profiled run creates it before encoding.
        if (int st = ensure_sched(s, m)) return st;
        ggml_backend_sched_set_eval_callback(s.sched, op_prof_eval_cb, &prof_encode);
        guard.sched = s.sched;
    }
    int32_t T_enc = 0;
    if (int st = encode_one(s, m, pcm, n_samples, true, s.audio_embd, T_enc, s.mel_us, s.encode_us)) return st;
    const int64_t t0 = moss_now_us();
    if (profiling) ggml_backend_sched_set_eval_callback(s.sched, op_prof_eval_cb, &prof_decode);

    const int32_t n_ctx = effective_context(s, hp);
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_positions;
    build_prompt_tokens(hp, T_enc, prompt, audio_positions);
    if (params != nullptr && params->n_vocabulary > 0) {
        std::vector<int32_t> suffix;
        int64_t fitted = 0;
        // What remains for terms once the default prompt and the reserve are taken off: 4096 -
        // 3000 - 256 leaves 840 tokens. It can be negative when the audio alone is too long.
        const int64_t budget = int64_t{n_ctx} - static_cast<int64_t>(prompt.size()) - k_generation_reserve;
        if (int st = moss_prompt_suffix(m, params, budget, suffix, fitted)) return st;
        // The default suffix is the last part of the prompt, so cutting its length off the end
        // leaves the prefix and the audio span, and the recorded audio positions stay valid.
        prompt.resize(prompt.size() - hp.prompt_suffix_tokens.size());
        prompt.insert(prompt.end(), suffix.begin(), suffix.end());
    }
    if (static_cast<int64_t>(audio_positions.size()) != T_enc) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", audio_positions.size(), T_enc);
        return TRANSCRIBE_ERR_GGUF;
    }
    const int64_t T_prompt64 = static_cast<int64_t>(prompt.size());
    // Uses the real prompt length, hot words included. A prompt that leaves exactly 256 free
    // positions is still accepted.
    if (T_prompt64 + k_generation_reserve > n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss run: input too long — %d prompt + %d generation exceed the %d-token context.",
                static_cast<int>(T_prompt64), k_generation_reserve, n_ctx);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    const int T_prompt = static_cast<int>(T_prompt64);
    const int max_new = generation_budget(T_enc, n_ctx, T_prompt);
    const int64_t need = int64_t{T_prompt} + max_new;
    if (int st = prepare_cache(s, m, causal_lm::pick_kv_cache_context(need, n_ctx))) return st;
    if (int st = ensure_sched(s, m)) return st;

    const int chunk = causal_lm::prefill_chunk_size();
    std::vector<float> dense, keep, logits;
    build_injection(hp.dec_hidden, T_prompt, s.audio_embd, audio_positions, dense, keep);
    const int64_t prefill_start = moss_now_us();
    // A prompt of exactly the chunk size still goes through the single pass.
    if (chunk < T_prompt) {
        if (dumps) {
            log_msg(TRANSCRIBE_LOG_WARN,
                    "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                    "(per-chunk hidden states have no single-shot counterpart)",
                    T_prompt, chunk);
        }
        if (int st = prefill_chunked(s, m, prompt, dense, keep, chunk, dumps, logits)) return st;
    } else if (int st = single_prefill(s, m, prompt, dense, keep, dumps, logits)) {
        return st;
    }
    // Measured only when profiling, as every other figure of the report.
    const int64_t prefill_us = profiling ? moss_now_us() - prefill_start : 0;

    Decoded d;
    d.timed = profiling;
    d.tokens.push_back(causal_lm::host_argmax(logits.data(), static_cast<int64_t>(logits.size())));
    if (int st = step_loop(s, m, T_prompt, max_new, need, dumps, d)) return st;
    // The end token is only a stop signal and must not reach the text. After a truncated run the
    // last token is ordinary output and stays.
    if (!d.tokens.empty() && d.tokens.back() == hp.eos_token_id) d.tokens.pop_back();
    const std::string text = m.vocab.decode(d.tokens.data(), static_cast<int64_t>(d.tokens.size()));
    s.decode_us = moss_now_us() - t0;
    if (profiling) {
        // The callback is removed before the reports read the profiles, and the guard is disarmed
        // because its work is done.
        ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
        guard.sched = nullptr;
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
                "encoder_use_flash=%d)",
                s.mel_us / 1000.0, s.encode_us / 1000.0, s.decode_us / 1000.0, s.flash_dec ? 1 : 0,
                s.flash_enc ? 1 : 0);
        log_msg(TRANSCRIBE_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d",
                prefill_us / 1000.0, d.steps, T_prompt, T_enc);
        report_steps(d);
        op_prof_report("ENCODE", prof_encode);
        op_prof_report("DECODE", prof_decode);
    }
    // The duration is computed in 64 bits, since samples times 1000 passes the 32-bit limit after
    // about 2.1 million samples, or 134 seconds at 16 kHz. At that rate 48000 samples give 3000
    // ms.
    install_transcript(params, text, int64_t{n_samples} * 1000 / hp.frontend_sample_rate,
                       {s.segments, s.speaker_segments, s.full_text, s.raw_text, s.returned_timestamp_kind});
    s.has_result = true;
    s.truncated = d.truncated;
    s.repetition = d.repetition;
    // Tested first because a repetition stop also sets truncated, and the other order would hide
    // the more specific status.
    if (d.repetition) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return d.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

} // namespace transcribe::moss
