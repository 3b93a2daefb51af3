/*
 * Turns one clip of samples into text in a fixed order: spectrogram, encoder windows, prompt,
 * prefill, then one decoder step per output token. The stages share the session, which carries the
 * scheduler, the compute context, the audio embeddings and the key/value cache, so a stage relies
 * on what the earlier ones left there. Each graph is built in a freshly reset context, allocated
 * on the scheduler, given its inputs, computed and read back before the next reset. Status codes
 * travel upward unchanged, and a stage that fails ends the run before anything is published.
 */
#include "arch/voxtral/run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "arch/voxtral/decoder.h"
#include "arch/voxtral/encoder.h"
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

namespace transcribe::voxtral {

namespace {

// The node limit goes to the scheduler when it is created; the three sizes below are the MiB given
// to reset_compute_ctx before the encoder, prefill and step graphs are built.
constexpr int kSchedNodes = 16384;
constexpr int kEncoderCtxMiB = 32;
constexpr int kPrefillCtxMiB = 64;
constexpr int kStepCtxMiB = 16;

// The steady clock never runs backwards, so differences between two readings stay valid when the
// wall clock is adjusted.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Logs and hands the status back, so that a caller can report and return in one expression.
int fail(int status, const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return status;
}

// A graph may leave an optional tensor null; such a stage is skipped instead of being handed to
// the dumper.
void dump(const char *name, const ggml_tensor *t, const char *stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// A kv_type of 1 selects full floats; any other value gives half floats, at half the memory per
// cache entry.
ggml_type cache_type(const VoxtralSession &s) { return s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

// One window's encoder and projector pass; its Q tokens land at `out`.
int encode_window(VoxtralSession &s, const VoxtralModel &m, const std::vector<float> &window, int F, bool dump_stages,
                  float *out) {
    // The context is shared by the encoder, prefill and step graphs, so tensors of an earlier
    // graph must not be used after this reset.
    if (causal_lm::reset_compute_ctx(s, kEncoderCtxMiB) != 0) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: ggml_init (encoder) failed — out of memory.");
    }
    const VoxtralEncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, m.hp, F, s.flash_enc);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    // The scheduler still holds the allocation of the previous graph; it has to be reset before
    // another graph can be allocated on it.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, kTag, 0, F)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: encoder graph allocation failed — out of memory.");
    }
    // Inputs can be written only after allocation, because a graph tensor has no backing memory
    // before that.
    ggml_backend_tensor_set(g.mel_in, window.data(), 0, window.size() * sizeof(float));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (const int st = transcribe::compute_graph(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: encoder compute failed (%d)", st);
        return TRANSCRIBE_ERR_BACKEND;
    }
    if (dump_stages) {
        for (const ggml_tensor *b : g.blocks) dump(ggml_get_name(b), b, "enc.block");
        dump("enc.out", g.enc_out, "enc");
        dump("proj.out", g.proj_out, "proj");
    }
    // Copies as many bytes as the output tensor has, so the caller must leave room for a whole
    // window, Q tokens of dec_hidden floats, at `out`.
    ggml_backend_tensor_get(g.output, out, 0, ggml_nbytes(g.output));
    return TRANSCRIBE_OK;
}

// Runs the whole prompt as one graph. It expects the compute context to be reset already, the
// cache to hold at least T rows, and `logits` to be sized to the vocabulary, since that size
// decides how much is read back.
int single_prefill(VoxtralSession &s, const VoxtralModel &m, const Prompt &prompt, int N, bool dumps,
                   std::vector<float> &logits) {
    const int T = static_cast<int>(prompt.ids.size());
    const VoxtralPrefillGraph g = build_prefill_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, T, N, prompt.prefix,
                                                      prompt.suffix, s.flash_dec, !dumps);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, kTag, 1, T)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: prefill graph allocation failed — out of memory. "
                                                  "Lower transcribe_session_params.n_ctx or shorten the audio.");
    }
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
    // The mask has one half float for each pair of rows, so it grows with the square of the
    // prompt: T = 1000 needs 1,000,000 entries, about 2 MB. This is one cost that prefilling in
    // chunks keeps down.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(g.input_ids, prompt.ids.data(), 0, prompt.ids.size() * sizeof(int32_t));
    // N must be the token count that encode_windows reported, as it fixes both the size of this
    // input and how many floats are read from audio_embd.
    ggml_backend_tensor_set(g.enc_out, s.audio_embd.data(), 0, static_cast<size_t>(N) * m.hp.dec_hidden * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (const int st = transcribe::compute_graph(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: prefill compute failed (%d)", st);
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Recorded only after a successful compute, so a failed prefill does not leave the cache
    // claiming rows that were never filled.
    s.kv_cache.used = s.kv_cache.pos = T;
    if (dumps) {
        dump("dec.token_emb", g.token_emb, "dec.token_emb");
        dump("dec.audio_injected", g.audio_injected, "dec.audio_injected");
        dump("dec.block.0.out", g.block_first, "dec.block.0");
        if (g.block_mid != nullptr) dump(ggml_get_name(g.block_mid), g.block_mid, "dec.block.mid");
        // When the first and last block are the same tensor it has been dumped above, and a second
        // dump is skipped.
        if (g.block_last != g.block_first) dump(ggml_get_name(g.block_last), g.block_last, "dec.block.last");
        dump("dec.out_before_head", g.out_before_head, "dec.out_before_head");
        dump("dec.logits_raw", g.logits, "dec.logits_raw");
    }
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// The step graph attending to K cache rows, built in a fresh context and allocated.
int build_step(VoxtralSession &s, const VoxtralModel &m, int K, VoxtralStepGraph &g) {
    // Resetting discards the graph of an earlier call, so when decode_steps widens K it must
    // replace its whole `g` and write the inputs again.
    if (causal_lm::reset_compute_ctx(s, kStepCtxMiB) != 0) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: ggml_init (step) failed — out of memory.");
    }
    g = build_step_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, K, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, kTag, 2, K)) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: step graph allocation failed — out of memory. Lower "
                                                  "transcribe_session_params.n_ctx or shorten the audio.");
    }
    // Set here once per build; the steps that reuse this graph run with the same thread count.
    configure_sched_n_threads(s.sched, s.n_threads);
    return TRANSCRIBE_OK;
}

// The session's cache, at least `need` positions long, zeroed; never shrunk.
int prepare_cache(VoxtralSession &s, const VoxtralModel &m, int32_t need) {
    const VoxtralHParams &hp = m.hp;
    // Reuse depends on capacity alone: a cache of 2048 positions serves a need of 1500, while a
    // need of 3000 replaces it. The old buffer is freed before the new one is requested, so the
    // two never occupy memory together.
    if (s.kv_cache.k == nullptr || s.kv_cache.capacity < need) {
        s.kv_cache.free();
        if (!causal_lm::kv_init(s.kv_cache, m.plan.primary, need, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                cache_type(s))) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
                    "transcribe_session_params.n_ctx or shorten the audio.",
                    need);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    // A reused cache still holds the rows of the previous run, so contents and counters are both
    // reset before the prompt is written.
    ggml_backend_buffer_clear(s.kv_cache.buffer, 0);
    s.kv_cache.used = s.kv_cache.pos = 0;
    return TRANSCRIBE_OK;
}

} // namespace

std::string trimmed(const std::string &text) {
    // isspace is undefined for negative values, which a plain char can have for bytes of UTF-8
    // text; hence the cast.
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), space);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), space).base();
    // For "  hi " `first` is offset 2 and `last` offset 4, which yields "hi". In a string of white
    // space alone `first` reaches the end and `last` the beginning, so the comparison catches it
    // and returns an empty string.
    return first < last ? std::string(first, last) : std::string();
}

int32_t run_context(const VoxtralSession &s, const VoxtralHParams &hp) {
    const int32_t P = hp.dec_max_position_embeddings;
    return s.n_ctx > 0 ? std::min(s.n_ctx, P) : P;
}

// Computed in 64 bits and clamped at zero, so a prompt longer than the context gives 0 and not a
// negative count. With a reserve of 256, say, 375 audio tokens, a context of 4096 and a prompt of
// 3900, 375 are wanted but 196 remain, so the result is 196.
int32_t transcription_budget(int64_t n_audio, int32_t n_ctx, int64_t prompt_len) {
    const int64_t wanted = std::max<int64_t>(n_audio, k_generation_reserve);
    return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(wanted, int64_t{n_ctx} - prompt_len)));
}

int ensure_scheduler(VoxtralSession &s, const VoxtralModel &m) {
    // One scheduler serves the encoder, prefill and step graphs and is kept across runs, so later
    // calls return here.
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    s.sched = new_session_sched(s, m.plan.backends, kSchedNodes);
    return s.sched != nullptr ? TRANSCRIBE_OK : fail(TRANSCRIBE_ERR_BACKEND, "voxtral run: ggml_backend_sched_new failed");
}

int encode_windows(VoxtralSession &s, const VoxtralModel &m, const float *samples, int64_t count, bool dumps,
                   int64_t &n_audio) {
    const VoxtralHParams &hp = m.hp;
    const WindowGeometry geo = window_geometry(hp);
    const int64_t windows = window_count(count, geo.samples);
    const int64_t F = geo.frames, Q = geo.tokens, H = hp.dec_hidden;
    // The tail of the last window stays at zero, which is silence. If a window held 480,000
    // samples, a clip of 500,000 would take two windows and end in 460,000 zeros.
    std::vector<float> padded(static_cast<size_t>(windows * geo.samples), 0.0f);
    std::copy(samples, samples + std::min(count, static_cast<int64_t>(padded.size())), padded.begin());

    int64_t t0 = now_us();
    int32_t n_mels = 0, n_frames = 0;
    if (int st = m.mel->compute(padded.data(), padded.size(), s.mel, n_mels, n_frames, s.n_threads)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
        return st;
    }
    s.mel_us = now_us() - t0;
    padded = {};
    // The copy loop below writes frames n_mels wide and the encoder reads them enc_num_mel_bins
    // wide; a mismatch would shift each frame after the first.
    if (n_mels != hp.enc_num_mel_bins) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
        return TRANSCRIBE_ERR_GGUF;
    }
    // Too few frames would make the copy below read past a band. Extra frames are accepted and
    // left unread, because the band stride uses n_frames itself.
    if (n_frames < windows * F) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: mel frames %d < %lld*%lld", n_frames,
                static_cast<long long>(windows), static_cast<long long>(F));
        return TRANSCRIBE_ERR_GGUF;
    }
    if (dumps) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                             "frontend.mel.norm");
    }
    // Sized for the whole clip before any window is encoded, so the pointers passed to
    // encode_window stay valid. Window w starts at float w * Q * H.
    s.audio_embd.assign(static_cast<size_t>(H * windows * Q), 0.0f);
    if (int st = ensure_scheduler(s, m)) return st;

    t0 = now_us();
    std::vector<float> window(static_cast<size_t>(n_mels * F));
    for (int64_t w = 0; w < windows; ++w) {
        // Checked between windows, so a cancelled run waits at most for the window being computed.
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        // The spectrogram is band after band; the encoder reads frame after frame.
        for (int64_t t = 0; t < F; ++t) {
            for (int32_t b = 0; b < n_mels; ++b) {
                // With 128 bands, 6000 frames in total and F = 3000, window 1, frame 5, band 2 is
                // read from 2 * 6000 + 3000 + 5 = 15005 and written to 5 * 128 + 2 = 642.
                window[static_cast<size_t>(t * n_mels + b)] = s.mel[static_cast<size_t>(b * int64_t{n_frames} + w * F + t)];
            }
        }
        // Stage dumps are taken from the first window only; their names carry no window number, so
        // later windows would reuse the same ones.
        if (int st = encode_window(s, m, window, static_cast<int>(F), dumps && w == 0,
                                   s.audio_embd.data() + w * Q * H)) {
            return st;
        }
    }
    s.encode_us = now_us() - t0;
    n_audio = windows * Q;
    return TRANSCRIBE_OK;
}

int build_run_prompt(const VoxtralModel &m, const transcribe_run_params *params, int64_t n_audio, Prompt &out) {
    std::string instruction;
    // The instruction takes precedence: when one is found, the language hint is not passed on.
    // Null run parameters lead to a transcription without a hint unless an instruction is returned
    // for them.
    if (instruct_instruction(params, instruction)) return build_instruct_prompt(m, instruction, n_audio, out);
    return build_transcription_prompt(m, params != nullptr ? params->language : nullptr, n_audio, out);
}

// Neither path resets the compute context, so the caller must do that first, and must have
// prepared an empty cache with room for the prompt.
int prefill_prompt(VoxtralSession &s, const VoxtralModel &m, const Prompt &prompt, int n_audio, bool dumps,
                   std::vector<float> &logits) {
    const int T = static_cast<int>(prompt.ids.size());
    logits.assign(static_cast<size_t>(m.hp.dec_vocab_size), 0.0f);
    const int chunk = causal_lm::prefill_chunk_size();
    // A prompt of exactly one chunk still takes the single graph, the path that can dump hidden
    // states.
    if (T > chunk) {
        if (dumps) {
            log_msg(TRANSCRIBE_LOG_WARN,
                    "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                    "(per-chunk hidden states have no single-shot counterpart)",
                    T, chunk);
        }
        // single_prefill sets the thread count itself after allocating; for the chunked path it is
        // set here.
        configure_sched_n_threads(s.sched, s.n_threads);
        return prefill_chunked(s, m, prompt.ids, prompt.prefix, n_audio, chunk, logits);
    }
    return single_prefill(s, m, prompt, n_audio, dumps, logits);
}

int decode_steps(VoxtralSession &s, const VoxtralModel &m, int T, int32_t n_ctx, int32_t budget, int32_t expected,
                 bool dumps, Decoded &d) {
    const VoxtralHParams &hp = m.hp;
    const int32_t eos = hp.eos_token_id;
    // The prefill's token must already be in `d`, since back() on an empty list is undefined. If
    // it is the end token there is nothing to decode and no step graph is built.
    if (d.tokens.back() == eos) return TRANSCRIBE_OK;
    // The attended length starts from the likely output and not from the full budget, because each
    // step attends to K rows whether they are filled or not.
    int K = causal_lm::kv_length_for(int64_t{T} + std::min(expected, budget), s.kv_cache.capacity);
    VoxtralStepGraph g;
    if (int st = build_step(s, m, K, g)) return st;
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY), open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(K), closed);
    // p is both the cache row the next step writes and the position of its token; the prompt fills
    // rows 0 to T - 1, so decoding starts at T.
    int p = T;
    // The budget counts the prefill's token, so a budget of 50 allows 49 steps and a budget of 1
    // allows none.
    while (static_cast<int64_t>(d.tokens.size()) < budget) {
        if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
        if (p >= K) {
            // The attended length has reached the context and every row is taken; the run ends
            // without an end token, which run() reports as truncated.
            if (K >= n_ctx) break;
            // Doubling keeps rebuilds rare: from K = 1024 with a context of 3000 the lengths are
            // 1024, 2048, 3000.
            K = static_cast<int>(std::min<int64_t>(2 * int64_t{K}, n_ctx));
            // kv_grow is used here and not prepare_cache, which would zero the prompt and the
            // tokens decoded so far.
            if (s.kv_cache.capacity < K &&
                !causal_lm::kv_grow(s.kv_cache, m.plan.primary, causal_lm::pick_kv_cache_context(K, n_ctx),
                                    hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers)) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "voxtral run: KV cache growth to %d positions failed — out of memory. Lower "
                        "transcribe_session_params.n_ctx.",
                        K);
                return TRANSCRIBE_ERR_OUT_OF_MEMORY;
            }
            // The graph is fixed to its K and to the cache tensors it was built on, so it is
            // rebuilt even when the capacity was already sufficient.
            if (int st = build_step(s, m, K, g)) return st;
            // Resizing keeps the entries already opened and adds the new rows closed.
            mask.resize(static_cast<size_t>(K), closed);
        }
        const int32_t id = d.tokens.back(), position = p;
        const int64_t row = p;
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof(id));
        ggml_backend_tensor_set(g.position, &position, 0, sizeof(position));
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
        // The first step opens rows 0 to T, the prompt and its own row, which makes T + 1 entries.
        // Each later step adds just its own row, as the earlier ones stay open.
        if (p == T) {
            std::fill(mask.begin(), mask.begin() + T + 1, open);
        } else {
            mask[static_cast<size_t>(p)] = open;
        }
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (const int st = transcribe::compute_graph(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: step compute failed (%d)", st);
            return TRANSCRIBE_ERR_BACKEND;
        }
        // This is the eighth step, whose logits choose the ninth token, counting the one from the
        // prefill.
        if (dumps && p == T + 7) dump("dec.logits_raw.gen8", g.logits, "dec.step");
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(next));
        d.tokens.push_back(next);
        s.kv_cache.used = s.kv_cache.pos = p + 2;
        // The end token has already been appended: run() looks for it at the back to tell a
        // finished output from a truncated one, and publish drops it.
        if (next == eos) break;
        if (stop_on_repetition(d.tokens, "voxtral run", TRANSCRIBE_LOG_WARN)) {
            d.truncated = d.repetition = true;
            break;
        }
        ++p;
    }
    return TRANSCRIBE_OK;
}

int run(transcribe_session *session, const float *samples, int count, const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || count < 1 || session->model == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // The casts are unchecked, so the session and its model must be the voxtral types.
    auto &s = static_cast<VoxtralSession &>(*session);
    const auto &m = static_cast<const VoxtralModel &>(*session->model);
    if (m.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    const bool dumps = debug::enabled();
    if (m.mel == nullptr) return fail(TRANSCRIBE_ERR_INVALID_ARG, "voxtral run: model has no MelFrontend");
    const VoxtralHParams &hp = m.hp;

    int64_t N = 0;
    if (int st = encode_windows(s, m, samples, count, dumps, N)) return st;
    Prompt prompt;
    if (int st = build_run_prompt(m, params, N, prompt)) return st;
    const int32_t n_ctx = run_context(s, hp);
    const int64_t T64 = static_cast<int64_t>(prompt.ids.size());
    // Passing this test also guarantees a budget of at least the reserve. With a reserve of 256,
    // say, and a context of 4096, prompts up to 3840 tokens are accepted.
    if (T64 + k_generation_reserve > n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral run: input too long — %lld audio tokens + %lld prompt exceed the %d-token context (need %lld "
                "incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
                "into segments.",
                static_cast<long long>(N), static_cast<long long>(T64 - N), n_ctx,
                static_cast<long long>(T64 + k_generation_reserve));
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    const int T = static_cast<int>(T64);
    const int32_t expected = transcription_budget(N, n_ctx, T);
    const bool instruct = params != nullptr && params->task == TRANSCRIBE_TASK_INSTRUCT;
    // An instruct answer may be longer than the audio suggests, so it gets the rest of the
    // context. Any other task, translation included, keeps the budget derived from the audio.
    const int32_t budget = instruct ? n_ctx - T : expected;
    // Sized from the expected output and not from the budget; a longer instruct answer makes
    // decode_steps grow the cache.
    if (int st = prepare_cache(s, m, causal_lm::pick_kv_cache_context(int64_t{T} + expected, n_ctx))) return st;

    const int64_t decode_start = now_us();
    if (causal_lm::reset_compute_ctx(s, kPrefillCtxMiB) != 0) {
        return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: ggml_init (prefill) failed — out of memory.");
    }
    std::vector<float> logits;
    if (int st = prefill_prompt(s, m, prompt, static_cast<int>(N), dumps, logits)) return st;
    Decoded d;
    d.tokens.push_back(causal_lm::host_argmax(logits.data(), static_cast<int64_t>(logits.size())));
    if (int st = decode_steps(s, m, T, n_ctx, budget, expected, dumps, d)) return st;
    s.decode_us = now_us() - decode_start;
    // No end token and no repetition means that the budget or the context stopped the decode. A
    // repetition stop has already set both flags in decode_steps.
    if (d.tokens.back() != hp.eos_token_id && !d.repetition) {
        d.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "voxtral run: output truncated at %d tokens — decode reached the generation budget before "
                "end-of-stream; the transcript may be incomplete.",
                static_cast<int>(d.tokens.size()));
        trim_repetition_at_budget_stop(d.tokens, "voxtral run", TRANSCRIBE_LOG_WARN);
    }
    // The partial text is published for truncated and repetitive output too, so a caller can read
    // it despite the error status returned below.
    publish(s, m, d.tokens, count);
    s.truncated = d.truncated;
    s.repetition = d.repetition;
    // Tested first because a repetition also sets `truncated`; in the other order its own status
    // would never be returned.
    if (d.repetition) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return d.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

} // namespace transcribe::voxtral
