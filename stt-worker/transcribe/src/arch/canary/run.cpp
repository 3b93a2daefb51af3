/*
 * Turns the caller's run parameters into a decoder prompt and hands audio, prompt and result
 * handling to the shared encoder-decoder runner. A single run supplies hooks: one picks languages
 * and builds the prompt, the other decodes the tokens into the session's text. A batch goes
 * through one shared graph when the runner allows it and the prompt fits the context, and
 * otherwise falls back to one single run per utterance. Both ways use the same task choice, prompt
 * builder and token storage, so a change to any of these affects both.
 */
#include "arch/canary/run.h"

#include <string>

#include "blocks/encdec_hparams.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"

namespace transcribe::canary {

namespace {

// The shared runner fills in the placeholders of these messages, so their number, order and types
// are fixed by its calls; a reworded message has to keep them as they are.
const encdec::RunWords kWords = {
    .tag = "canary",
    .run_tag = "canary run",
    .sites = {870, 1098, 1136, 1324, 1429, 1549, 1802, 1857},
    .no_mel = "canary run: model has no MelFrontend",
    .mel_failed = "canary run: MelFrontend::compute failed (%s)",
    .too_long = "canary run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). "
                "See transcribe_capabilities.max_audio_ms.",
    .batch_too_long = "canary run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports "
                      "(~%.0f s max). See transcribe_capabilities.max_audio_ms.",
    .encode_ctx_oom = "canary run: compute context allocation failed — out of memory.",
    .encode_alloc_oom = "canary run: encoder graph allocation failed — out of memory.",
    .batch_encode_ctx_oom = "canary encode_one_to_host: compute context allocation failed — out of memory.",
    .batch_encode_alloc_oom = "canary encode_one_to_host: encoder graph allocation failed — out of memory.",
    .sched_failed = "canary run: ggml_backend_sched_new failed",
    .sched_status = TRANSCRIBE_ERR_BACKEND,
    .encode_failed = "canary run: encoder compute failed (%d)",
    .degenerate = "canary run: encoder output has degenerate shape [%d, %d]",
    .kv_oom = "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of memory. "
              "Lower transcribe_session_params.n_ctx or shorten the audio.",
    .cross_ctx_oom = "canary run: cross-KV compute context allocation failed — out of memory.",
    .cross_build_failed = "canary run: build_cross_kv_graph failed",
    .cross_alloc_oom = "canary run: cross-KV graph allocation failed — out of memory.",
    .cross_failed = "canary run: cross_kv compute failed (%d)",
    .prompt_ctx_oom = "canary run: decoder-prompt compute context allocation failed — out of memory.",
    .prompt_build_failed = "canary run: build_decoder_graph_kv (prompt) failed",
    .prompt_alloc_oom = "canary run: decoder-prompt graph allocation failed — out of memory.",
    .prompt_failed = "canary run: decoder prompt compute failed (%d)",
    .step_ctx_oom = "canary run: decoder step ggml_init failed",
    .step_build_failed = "canary run: decoder step graph build failed",
    .step_alloc_oom = "canary run: step graph allocation failed — out of memory.",
    .step_failed = "canary run: decoder step compute failed (%d)",
    .fixed_failed = "canary run: decoder step compute failed (%d)",
    .fixed_ctx_oom = "canary run: step compute context allocation failed — out of memory.",
    .fixed_build_failed = "canary run: build_step_graph failed",
    .cache_full = "canary run: KV cache full at n_past=%d",
    .window_cap = "canary run: hit max_n_kv=%d at n_past=%d",
    .truncated = "canary run: output truncated at %d tokens — decode reached the generation budget / decoder "
                 "context (%d) before end-of-stream; the transcript may be incomplete.",
    .batch_kv_oom = "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d "
                    "layers x %d batch) — out of memory.",
    .batch_cross_ctx_oom = "canary run_batch: cross-KV compute context allocation failed — out of memory.",
    .batch_cross_alloc_oom = "canary run_batch: cross-KV graph allocation failed — out of memory.",
    .perf = "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
            "(serial x%d)  decode=%.1fms (batched)",
    .numbered_block_stages = true,
    .state_stage = "encoder.native_out",
    .output_stage = "encoder.final",
};

// A plan without backends leaves nothing to compute on, so both entry points treat such a session
// as an invalid argument.
bool model_ready(const transcribe_session *s) {
    return s->model != nullptr && !static_cast<const CanaryModel *>(s->model)->plan.backends.empty();
}

encdec::NetModel net_model(const CanaryModel &m) { return encdec::net_model(m, net_shape(m.hp), true); }

// The run's choice of languages, task and punctuation.
struct Task {
    // These pointers refer to literals or to strings in the caller's params and are not copies, so
    // a Task must not outlive the params it was made from.
    const char *source = "en";
    const char *target = "en";
    bool translate = false;
    bool pnc = true;
    int32_t source_id = -1, target_id = -1;
};

// 0, or 10 (logged when `verbose`) for a language without a token or a pair not advertised.
int choose_task(const CanaryHParams &hp, const transcribe_run_params *params, bool verbose, Task &t) {
    if (params != nullptr && params->language != nullptr) t.source = params->language;
    t.translate = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
    // target_language counts only when translating. Transcribing "de" with target "fr" gives de
    // and de; translating "de" without a target also gives de and de, but that pair must then pass
    // the check below.
    t.target = t.translate && params->target_language != nullptr ? params->target_language : t.source;
    // Punctuation is on by default, and only the value 1 turns it off; 0 or absent params leave it
    // on.
    t.pnc = params == nullptr || params->pnc != 1;
    t.source_id = find_language_id(hp, t.source);
    t.target_id = find_language_id(hp, t.target);
    // When both languages lack a token, only the source is named in the log.
    const char *missing = t.source_id < 0 ? "source" : (t.target_id < 0 ? "target" : nullptr);
    if (missing != nullptr) {
        if (verbose) {
            log_msg(TRANSCRIBE_LOG_ERROR, "canary run: %s language '%s' has no token id (model supports %zu langs)",
                    missing, t.source_id < 0 ? t.source : t.target, hp.languages.size());
        }
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    // The list of pairs matters to translations alone; a transcription passes with any language
    // that has a token.
    if (t.translate && !translation_pair_allowed(hp, t.source, t.target)) {
        if (verbose) {
            log_msg(TRANSCRIBE_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", t.source, t.target);
        }
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    return TRANSCRIBE_OK;
}

// The prompt of the model's format; empty when the format is unknown or the file lacks a piece.
std::vector<int32_t> build_prompt(const CanaryModel &m, const Task &t, const std::vector<int32_t> &prefix) {
    // build_prompt_canary compares this word with "translate" only, so "asr" simply stands for any
    // other task.
    const char *task = t.translate ? "translate" : "asr";
    if (m.hp.prompt_format == "canary2") {
        return build_prompt_canary2(m, m.hp, t.source_id, t.target_id, task, t.pnc, prefix);
    }
    if (m.hp.prompt_format == "canary") return build_prompt_canary(m.hp, t.source_id, t.target_id, task, t.pnc);
    return {};
}

// Filters the text tokens for display: with keep_special the list is copied unchanged, otherwise
// the vocabulary decides which ids are dropped, and the order of the rest stays the same.
std::vector<int32_t> kept_tokens(const CanaryModel &m, const std::vector<int32_t> &tokens, bool keep_special) {
    if (keep_special) return tokens;
    std::vector<int32_t> kept;
    for (int32_t id : tokens) {
        if (!m.vocab.is_strippable_special(id)) kept.push_back(id);
    }
    return kept;
}

template <typename Result>
void store_tokens(Result &r, const CanaryModel &m, const std::vector<int32_t> &prefix,
                  const std::vector<int32_t> &tokens, bool keep_special) {
    // Two texts are made. The first covers the prefix and every generated token, specials
    // included; the second covers the generated tokens after filtering, without the prefix. With
    // prefix {7, 8}, tokens {20, 3} and 3 strippable, they decode {7, 8, 20, 3} and {20}.
    const std::vector<int32_t> kept = kept_tokens(m, tokens, keep_special);
    std::vector<int32_t> all = prefix;
    all.insert(all.end(), tokens.begin(), tokens.end());
    encdec::store_text(r, m.vocab.decode(all.data(), static_cast<int64_t>(all.size())),
                       m.vocab.decode(kept.data(), static_cast<int64_t>(kept.size())));
}

} // namespace

// Checks the arguments, then leaves the work to encdec::run, which calls back for the prompt and
// for storing the result. The session is cast to CanarySession only after model_ready has found a
// usable model.
int run(transcribe_session *session, const float *samples, int n, const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || n < 1 || !model_ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    // An abort requested beforehand ends the call before any audio is processed.
    if (abort_requested(*session)) return TRANSCRIBE_ERR_ABORTED;
    auto &s = static_cast<CanarySession &>(*session);
    const auto &m = static_cast<const CanaryModel &>(*s.model);
    debug::init();
    const bool keep_special = params != nullptr && params->keep_special_tokens != 0;
    encdec::RunHooks hooks;
    // The lambda captures locals and params by reference, so it is valid only during the
    // encdec::run call below. It fills three outputs, the prompt, the prefix on its own for the
    // stored text, and the context size, and a non-zero status means they must not be used.
    hooks.prompt = [&](std::vector<int32_t> &prompt, std::vector<int32_t> &prefix, int32_t &n_ctx) -> int {
        Task t;
        // The task comes first because its target language selects the sub-tokenizer for the
        // prefix.
        if (int st = choose_task(m.hp, params, true, t)) return st;
        prefix.clear();
        // In other formats the prefix stays empty, so a caller's prefix has no effect on either
        // the prompt or the stored text.
        if (m.hp.prompt_format == "canary2") {
            if (int st = encode_canary2_prefix(m, params != nullptr ? params->prefix : nullptr, t.target, prefix)) {
                return st;
            }
        }
        prompt = build_prompt(m, t, prefix);
        // Both builders report a missing token, and build_prompt an unknown format, by an empty
        // list; this is where that becomes an error status.
        if (prompt.empty()) {
            log_msg(TRANSCRIBE_LOG_ERROR, "canary run: failed to build prompt for format='%s'",
                    m.hp.prompt_format.c_str());
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        n_ctx = decoder_context(s.n_ctx, m.hp);
        // A prompt exactly as long as the context passes. run_validate applies the same limit
        // earlier but returns at once without a prefix, so this check also covers a bare prompt in
        // a very small context, such as 9 tokens with n_ctx 8.
        if (static_cast<int64_t>(prompt.size()) > n_ctx) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                    "transcript prefix or raise transcribe_session_params.n_ctx",
                    static_cast<int>(prompt.size()), n_ctx);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        return TRANSCRIBE_OK;
    };
    // The prefix arrives separately from the generated tokens, which lets store_tokens put it in
    // the full text and leave it out of the filtered one.
    hooks.store = [&](const std::vector<int32_t> &prefix, const std::vector<int32_t> &tokens) {
        store_tokens(s, m, prefix, tokens, keep_special);
    };
    return encdec::run(s, net_model(m), kWords, samples, n, hooks);
}

int run_batch_serial(transcribe_session *session, const float *const *samples, const int *counts, int n,
                     const transcribe_run_params *params) {
    // The qualified name selects the shared loop. Each utterance goes through run with the same
    // params, so it gets its own argument checks, prompt and log messages.
    return transcribe::run_batch_serial(session, samples, counts, n,
                                        [&](const float *x, int count) { return run(session, x, count, params); });
}

int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1 || !model_ready(session)) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<CanarySession &>(*session);
    const auto &m = static_cast<const CanaryModel &>(*s.model);
    // Tested before the path is chosen, so a model without a front end is refused for the serial
    // fallback as well.
    if (m.mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const encdec::NetModel net = net_model(m);
    // The shared code decides from the session, the network and the batch size whether one graph
    // can serve all utterances; if not, they are run one after another.
    if (!encdec::batches_in_one_graph(s, net, n)) return run_batch_serial(session, samples, counts, n, params);
    debug::init();
    Task t;
    // The params apply to the whole batch, so an unsupported language fails all of it at once,
    // here without a log line.
    if (choose_task(m.hp, params, false, t) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    // The prompt depends on the model and the params, not on the audio, so one copy serves every
    // utterance in the graph. It is built with an empty prefix, and the store hook below passes an
    // empty one to match.
    const std::vector<int32_t> prompt = build_prompt(m, t, {});
    if (prompt.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    const int32_t n_ctx = decoder_context(s.n_ctx, m.hp);
    // Each run then reports the context message for its utterance.
    if (static_cast<int64_t>(prompt.size()) > n_ctx) return run_batch_serial(session, samples, counts, n, params);
    const bool keep_special = params != nullptr && params->keep_special_tokens != 0;
    encdec::BatchHooks hooks;
    // The result set to fill is passed in with its tokens, so each utterance's text lands in its
    // own set instead of in the session's single result.
    hooks.store = [&](transcribe_session::ResultSet &r, const std::vector<int32_t> &tokens) {
        store_tokens(r, m, {}, tokens, keep_special);
    };
    // The prompt and n_ctx are settled before this call, so unlike a single run the batch needs
    // only the storing hook.
    return encdec::run_batch(s, net, kWords, samples, counts, n, prompt, n_ctx, hooks);
}

} // namespace transcribe::canary
