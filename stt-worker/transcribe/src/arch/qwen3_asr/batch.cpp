// The qwen3_asr batched run: front ends in parallel, one subsampler pass and one masked encoder graph
// for the whole batch, one batched prefill and the shared batched greedy step loop; batches the
// batched graphs cannot serve run utterance by utterance.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "arch/qwen3_asr/decoder.h"
#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/run.h"
#include "blocks/causal_lm_decode.h"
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

using BatchClock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort a measured phase.
int64_t us_since(BatchClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(BatchClock::now() - start).count();
}

constexpr int kEncodeCtxMiB = 16;
constexpr int kPrefillCtxMiB = 32;
constexpr int kBatchStepCtxMiB = 16;
constexpr int kBatchSchedNodes = 16384;

// One entry per input, at the same index from start to end. An utterance that fails is marked
// inactive but keeps its slot, so slot i of each batched tensor still belongs to input i. The
// initial status is what an utterance reports when it drops out without a more specific error.
struct Utterance {
    bool active = false;
    int status = TRANSCRIBE_ERR_INVALID_ARG;
    std::vector<float> mel;
    int frames = 0;
    EncoderTiming timing;
    std::vector<float> embd;
    int positions = 0; // audio positions v_i
    std::vector<int32_t> prompt;
    int32_t first_token = 0;
    std::vector<int32_t> tokens;
};

// Creates the session's scheduler on first use and keeps it for later graphs, each of which resets
// it before allocating.
int batch_scheduler(QwenAsrSession &s, const QwenAsrModel &m) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    s.sched = new_session_sched(s, m.plan.backends, kBatchSchedNodes);
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_BACKEND;
}

// Takes the batch from samples to audio embeddings, leaving them in each entry's embd. A non-zero
// return means that the whole batch failed. A single utterance that is unusable or too long is
// only marked inactive with its own status, and the others go on. The two timers are added to, not
// overwritten.
int encode_all_batched(QwenAsrSession &s, const QwenAsrModel &m, const float *const *pcm, const int *n_samples, int n,
                       int max_audio, std::vector<Utterance> &u, int64_t &front_end_us, int64_t &encoder_us) {
    const QwenAsrHParams &hp = m.hp;
    auto t0 = BatchClock::now();
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    // Each worker writes only to its own entry, so no lock is needed. Bad input also returns true:
    // the failure is recorded by leaving active false.
    parallel_for_all(n, threads, [&](int i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || n_samples[i] < 1) return true;
        int32_t bands = 0, frames = 0;
        if (m.mel->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), x.mel, bands, frames, 1) == TRANSCRIBE_OK) {
            x.frames = frames;
            x.active = true;
        }
        return true;
    });
    front_end_us += us_since(t0);

    // C becomes the largest chunk count of the active utterances, and every slot in the batch is
    // laid out with that many chunks.
    int C = 1;
    bool any = false;
    for (int i = 0; i < n; ++i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (!x.active) continue;
        x.timing = compute_encoder_timing(x.frames, hp);
        // Too little audio for even one chunk: the entry keeps its initial invalid-argument
        // status.
        if (x.timing.n_chunks < 1) {
            x.active = false;
        } else if (x.timing.valid_positions > max_audio) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long — %d audio tokens, at most %d fit the context "
                    "with the prompt and output. See transcribe_capabilities.max_audio_ms.",
                    i, x.timing.valid_positions, max_audio);
            x.active = false;
            x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
        } else {
            x.positions = x.timing.valid_positions;
            C = std::max(C, x.timing.n_chunks);
            any = true;
        }
    }
    // Not an error for the batch: the caller finds no active entry and reports each status.
    if (!any) return TRANSCRIBE_OK;
    if (causal_lm::reset_compute_ctx(s, kEncodeCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    if (int st = batch_scheduler(s, m)) return st;

    // One chunk holds 2 * enc_n_window mel frames. With a window of 50 and 128 bands that is 12800
    // floats, and with C = 3 the utterance at index 2 starts at float 76800. Shorter utterances
    // leave zeros in their last chunks.
    const size_t slot = static_cast<size_t>(2 * hp.enc_n_window) * hp.enc_num_mel_bins;
    std::vector<float> packed(static_cast<size_t>(n) * C * slot, 0.0f), one;
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[static_cast<size_t>(i)];
        if (!x.active) continue;
        pack_mel_chunks(x.mel.data(), hp.enc_num_mel_bins, x.frames, x.timing, one);
        std::copy(one.begin(), one.end(), packed.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * C * slot));
    }
    t0 = BatchClock::now();
    std::vector<float> sub;
    // To the subsampler the batch is simply n * C chunks, padding chunks included. The encoder
    // mask below is what keeps the padding out of attention.
    if (int st = run_subsample(s, m, packed.data(), n * C, sub)) return st;
    encoder_us += us_since(t0);

    const BatchedEncoderGraph g = build_encoder_graph_batched(s.compute_ctx, m.w, hp, C, n, s.flash_enc);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    // The scheduler may still hold the allocation of an earlier graph and has to drop it before
    // this one is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "qwen3_asr", 4, int64_t{g.G} * n)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.subsample_in, sub.data(), 0, sub.size() * sizeof(float));
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, g.per_chunk_aftercnn, 10000.0);
    ggml_backend_tensor_set(g.pos_emb_in, pe.data(), 0, pe.size() * sizeof(float));
    const size_t G = static_cast<size_t>(g.G);
    // One G x G mask per utterance, closed to begin with. Each query row then opens the keys of
    // real audio: with G = 4 and 2 valid positions, each row is 0, 0, -inf, -inf.
    std::vector<float> mask(G * G * static_cast<size_t>(n), -INFINITY);
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[static_cast<size_t>(i)];
        // At least one key stays open even for inactive slots, because a softmax over a row of
        // only -inf gives NaN.
        const size_t keys = static_cast<size_t>(x.active ? std::max(x.positions, 1) : 1);
        for (size_t q = 0; q < G; ++q) {
            float *row = mask.data() + (static_cast<size_t>(i) * G + q) * G;
            std::fill(row, row + keys, 0.0f);
        }
    }
    // The bytes uploaded must match the type of the mask tensor, which is 16-bit in the
    // flash-attention graph and 32-bit otherwise. Infinity survives the conversion.
    if (s.flash_enc) {
        std::vector<ggml_fp16_t> mask16(mask.size());
        ggml_fp32_to_fp16_row(mask.data(), mask16.data(), static_cast<int64_t>(mask.size()));
        ggml_backend_tensor_set(g.mask_in, mask16.data(), 0, mask16.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(g.mask_in, mask.data(), 0, mask.size() * sizeof(float));
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    t0 = BatchClock::now();
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    encoder_us += us_since(t0);
    const size_t width = static_cast<size_t>(hp.enc_output_dim);
    std::vector<float> out(width * G * static_cast<size_t>(n));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    for (int i = 0; i < n; ++i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (!x.active) continue;
        // Slot i begins at i * width * G. Only the valid positions are copied, so outputs computed
        // for padding go no further.
        const auto first = out.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * width * G);
        x.embd.assign(first, first + static_cast<std::ptrdiff_t>(width * static_cast<size_t>(x.positions)));
    }
    return TRANSCRIBE_OK;
}

// Runs all prompts through the decoder in one graph, which fills the batched cache and yields the
// first generated token of each utterance. Prompts are padded on the right to the longest one.
// audio_offset is a single value, so the audio must start at the same row in each active prompt.
int prefill_all_batched(QwenAsrSession &s, const QwenAsrModel &m, std::vector<Utterance> &u, int audio_offset, int n) {
    int T_max = 0, A = 0;
    for (const Utterance &x : u) {
        if (!x.active) continue;
        T_max = std::max(T_max, static_cast<int>(x.prompt.size()));
        A = std::max(A, x.positions);
    }
    // Active prompts are never empty, so zero means that there is nothing to prefill.
    if (T_max == 0) return TRANSCRIBE_OK;
    if (causal_lm::reset_compute_ctx(s, kPrefillCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // Asks for room for at least one audio row, even if no utterance has a valid position.
    const BatchedPrefillGraph g =
        build_prefill_graph_batched(s.compute_ctx, m.w, m.hp, s.kv_cache_batched, T_max, std::max(A, 1), n, true);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "qwen3_asr", 5, int64_t{T_max} * n)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;

    const size_t H = static_cast<size_t>(m.hp.dec_hidden), T = static_cast<size_t>(T_max);
    // Inactive slots keep id 0 and last index 0, which are valid indices, so the graph can run
    // over them. Their results are ignored later.
    std::vector<int32_t> ids(T * n, 0), positions(T * n), last(static_cast<size_t>(n), 0);
    std::vector<float> audio(H * T * n, 0.0f), keep(T * n, 1.0f);
    std::vector<int64_t> rows(T * n);
    for (int i = 0; i < n; ++i) {
        const size_t base = static_cast<size_t>(i) * T;
        for (size_t t = 0; t < T; ++t) {
            // Positions and cache rows both restart at 0 for each utterance, so token t lands in
            // cache row t. Padding also writes rows past a short prompt, which is why run_batch
            // gives the step loop the true prompt lengths.
            positions[base + t] = static_cast<int32_t>(t);
            rows[base + t] = static_cast<int64_t>(t);
        }
        const Utterance &x = u[static_cast<size_t>(i)];
        if (!x.active) continue;
        std::copy(x.prompt.begin(), x.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(base));
        // Places the audio embeddings over the prompt's placeholder rows and sets keep to 0 on
        // just those rows. With T = 40, index 1, offset 9 and 20 positions, keep is 0 from 49 to
        // 68 and 1 elsewhere in the slot.
        std::copy(x.embd.begin(), x.embd.end(),
                  audio.begin() + static_cast<std::ptrdiff_t>((base + static_cast<size_t>(audio_offset)) * H));
        std::fill(keep.begin() + static_cast<std::ptrdiff_t>(base + audio_offset),
                  keep.begin() + static_cast<std::ptrdiff_t>(base + audio_offset + x.positions), 0.0f);
        // The first token must come from the last real prompt row. With padding on the right, T -
        // 1 would be a padding row for shorter prompts.
        last[static_cast<size_t>(i)] = static_cast<int32_t>(x.prompt.size()) - 1;
    }
    // A plain causal mask serves the whole batch: padding comes after the prompt, so no real token
    // can attend to it.
    const std::vector<ggml_fp16_t> mask = causal_prompt_mask(T_max);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    std::vector<int32_t> first(static_cast<size_t>(n));
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    // Also writes to inactive entries, but run_batch copies the value only from active ones.
    for (int i = 0; i < n; ++i) u[static_cast<size_t>(i)].first_token = first[static_cast<size_t>(i)];
    return TRANSCRIBE_OK;
}

// Turns one utterance's tokens into a result with a single segment that spans the recording. The
// tokens are taken by value because the end token is removed here, and language_ids matters only
// for being null or not, which tells the parser whether the language was sent in the prompt.
transcribe_session::ResultSet finalize_utterance(const QwenAsrModel &m, std::vector<int32_t> tokens,
                                                 const std::vector<int32_t> *language_ids, int n_samples) {
    transcribe_session::ResultSet r;
    // The end token may be absent, for instance when decoding stopped at the budget.
    if (!tokens.empty() && tokens.back() == m.hp.eos_token_id) tokens.pop_back();
    const std::string text = m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
    const ParsedAnswer a = parse_answer(text, language_ids != nullptr);
    r.full_text = a.full_text;
    r.raw_text = text;
    r.detected_language = a.language;
    r.returned_timestamp_kind = 0;
    r.has_result = true;
    r.status = TRANSCRIBE_OK;
    transcribe_session::SegmentEntry seg;
    seg.text = a.full_text;
    // 48000 samples at 16000 Hz give 3000 ms. The 64-bit product matters: in 32 bits it would
    // overflow past 2147483 samples, about 134 s at that rate.
    seg.t1_ms = int64_t{n_samples} * 1000 / m.hp.frontend_sample_rate;
    r.segments.push_back(seg);
    return r;
}

// The fallback path, which sends each utterance through the single run with the same parameters.
// run_batch may take it only before it has added to batch_results, or inputs would be reported
// twice.
int serial(transcribe_session *session, const float *const *pcm, const int *n_samples, int n,
           const transcribe_run_params *params) {
    return run_batch_serial(session, pcm, n_samples, n,
                            [&](const float *x, int count) { return run(session, x, count, params); });
}

} // namespace

// Encodes the batch, builds the prompts, sizes one cache for the longest of them, prefills,
// decodes and appends one result per input. A non-zero return is a failure of the call as a whole.
// Trouble with one utterance is reported in that utterance's result while the call itself returns
// OK.
int run_batch(transcribe_session *session, const float *const *pcm, const int *n_samples, int n,
              const transcribe_run_params *params) {
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<QwenAsrSession &>(*session);
    const auto &m = static_cast<const QwenAsrModel &>(*session->model);
    if (m.plan.backends.empty() || m.mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    debug::init();
    // The batched decoder graphs are built here with flash attention on. Debug dumps and a batch
    // of one also take the single-run path.
    if (!s.flash_dec || n == 1 || debug::enabled()) return serial(session, pcm, n_samples, n, params);
    const QwenAsrHParams &hp = m.hp;

    std::vector<int32_t> language_ids;
    const bool language_sent = params != nullptr && params->language != nullptr && params->language[0] != '\0';
    if (language_sent) {
        // Each failure keeps its own status, as in the single run.
        if (int st = encode_language_prefix(m.vocab, params->language, language_ids)) return st;
    }
    const int P = hp.dec_max_position_embeddings;
    // The session may lower the context length but not raise it above what the model has positions
    // for.
    const int n_ctx = s.n_ctx >= 1 ? std::min(s.n_ctx, P) : P;
    const int L = static_cast<int>(language_ids.size());
    // R is what the context leaves for system text, language prefix and audio once the fixed
    // prompt ids and the room for the answer are taken off.
    const int R = n_ctx - k_prompt_fixed_ids - k_generation_reserve;
    std::vector<int32_t> system_ids;
    // The system text is checked here against the space left before any audio. If it cannot be
    // encoded within that, the single run handles each utterance.
    if (encode_system_context(m.vocab, params, std::max(R - L, 0), system_ids) != 0) {
        return serial(session, pcm, n_samples, n, params);
    }

    std::vector<Utterance> u(static_cast<size_t>(n));
    int64_t front_end_us = 0, encoder_us = 0;
    // The audio limit passed here leaves out the system text, so an utterance can pass it and
    // still collide with that text in the loop below.
    if (int st = encode_all_batched(s, m, pcm, n_samples, n, n_ctx - k_prompt_fixed_ids - L - k_generation_reserve, u,
                                    front_end_us, encoder_us)) {
        return st;
    }
    int T_max = 0, A = 0, audio_offset = 0;
    std::vector<int64_t> audio_positions;
    for (int i = 0; i < n; ++i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (!x.active) continue;
        // With R - L = 1000 and 950 audio positions, 50 ids remain. A system text of 60 ids then
        // sends the whole batch to the single run, and the embeddings computed so far are dropped.
        // One system text is shared by all prompts, so it cannot be shortened for one utterance
        // alone.
        if (std::max(R - L - x.positions, 0) < static_cast<int>(system_ids.size())) {
            return serial(session, pcm, n_samples, n, params);
        }
        build_prompt_tokens(hp, m.chat, x.positions, system_ids, language_sent ? &language_ids : nullptr, x.prompt,
                            audio_positions);
        // Depends only on the shared system text, not on the utterance, so each pass of the loop
        // stores the same value. prefill_all_batched relies on that.
        audio_offset = k_prompt_fixed_ids - 6 + static_cast<int>(system_ids.size());
        const int len = static_cast<int>(x.prompt.size());
        // The finished prompt must still leave the reserve free. An utterance that does not fit is
        // dropped alone, before it can raise T_max and enlarge the cache for the others.
        if (len + k_generation_reserve > n_ctx) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                    "%d-token context. See transcribe_capabilities.max_audio_ms.",
                    i, x.positions, len - x.positions, n_ctx);
            x.active = false;
            x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        T_max = std::max(T_max, len);
        A = std::max(A, x.positions);
    }
    // The result of an utterance that was not decoded: its status and otherwise default fields.
    const auto status_only = [&](const Utterance &x) {
        transcribe_session::ResultSet r;
        r.status = x.status;
        return r;
    };
    const int valid = static_cast<int>(std::count_if(u.begin(), u.end(), [](const Utterance &x) { return x.active; }));
    // Returns before any cache is prepared, still with one result for each input.
    if (valid == 0) {
        for (const Utterance &x : u) s.batch_results.push_back(status_only(x));
        return TRANSCRIBE_OK;
    }

    // One token budget and one cache length serve the batch, so both are taken from the worst
    // case: the most audio positions and the longest prompt.
    const int max_new = decode_budget(A, m.ms_per_ctx_position, n_ctx, T_max);
    const int K = kv_length_for(int64_t{T_max} + max_new, n_ctx);
    // Must come before the prefill, because both the prefill graph and the step graph are built on
    // this cache.
    if (int st = causal_lm::prepare_batched_cache(s.kv_cache_batched, s.batched_n_seq, s.batched_n_ctx, m.plan.primary,
                                                  K, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, n,
                                                  s.kv_type, "qwen3_asr")) {
        return st;
    }
    const auto prefill_start = BatchClock::now();
    if (int st = prefill_all_batched(s, m, u, audio_offset, n)) return st;
    const int64_t prefill_us = us_since(prefill_start);

    // The prefill graph is finished with at this point: its first tokens were read back into u,
    // and the prompt state lives in the cache, which the step graph picks up.
    if (causal_lm::reset_compute_ctx(s, kBatchStepCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const BatchedStepGraph g = build_step_graph_batched(s.compute_ctx, m.w, hp, s.kv_cache_batched, K, n, true);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "qwen3_asr", 6, K)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    configure_sched_n_threads(s.sched, s.n_threads);

    // Inactive entries stay at length 0 and token 0. Their decoded tokens are not read afterwards.
    std::vector<int32_t> prompt_len(static_cast<size_t>(n), 0), first(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[static_cast<size_t>(i)];
        if (!x.active) continue;
        prompt_len[static_cast<size_t>(i)] = static_cast<int32_t>(x.prompt.size());
        first[static_cast<size_t>(i)] = x.first_token;
    }
    std::vector<std::vector<int32_t>> tokens;
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> reasons;
    if (int st = causal_lm::decode_batched_from(s, s.sched, g, n, K, hp.eos_token_id, max_new, prompt_len, first,
                                                tokens, &stats, &reasons)) {
        return st;
    }

    // Results are appended in input order, failed utterances included, so callers can match them
    // to the inputs by position.
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[static_cast<size_t>(i)];
        if (!x.active) {
            s.batch_results.push_back(status_only(x));
            continue;
        }
        transcribe_session::ResultSet r = finalize_utterance(m, tokens[static_cast<size_t>(i)],
                                                             language_sent ? &language_ids : nullptr, n_samples[i]);
        // A missing entry counts as a normal stop.
        const uint8_t reason = static_cast<size_t>(i) < reasons.size() ? reasons[static_cast<size_t>(i)] : 0;
        if (reason != 0) {
            // The flag on the session covers the batch: one cut utterance sets it. The result
            // keeps the text decoded so far and carries the reason in its status, with 2 for
            // repetition and other non-zero values for truncation.
            s.truncated = true;
            r.status = reason == 2 ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        }
        // The phases ran for the batch as a whole, so each decoded utterance gets an equal share:
        // 900 us over 4 gives 225. valid is at least 1 here because of the early return above.
        // Prefill time appears only in the log line below.
        r.mel_us = front_end_us / valid;
        r.encode_us = encoder_us / valid;
        r.decode_us = stats.elapsed_us / valid;
        s.batch_results.push_back(std::move(r));
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        const double enc_ms = (front_end_us + encoder_us) / 1000.0;
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  enc_pass=%.1fms "
                "(mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched graph: "
                "build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
                n, valid, K, stats.steps, valid, enc_ms, front_end_us / 1000.0, encoder_us / 1000.0,
                prefill_us / 1000.0, stats.elapsed_us / 1000.0,
                stats.steps > 0 ? stats.elapsed_us / 1000.0 / stats.steps : 0.0);
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::qwen3_asr
