/*
 * Connects the cohere family to the shared encoder-decoder run: it checks the arguments and the
 * session's context, builds the prompt, and leaves encoding and decoding to encdec::run and
 * encdec::run_batch. What is particular to the family goes in through kWords, the message table,
 * and through hooks that supply the prompt and store the decoded text. run_batch uses one graph
 * for the whole batch only when the shared code allows it, and otherwise goes through run
 * utterance by utterance. Both entries cast the session and its model to the cohere types without
 * a check, so they must be given cohere sessions.
 */
#include "arch/cohere_asr/run.h"

#include <algorithm>
#include <string>

#include "arch/cohere_asr/graphs.h"
#include "blocks/encdec_hparams.h"
#include "core/batch.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"

namespace transcribe::cohere {

namespace {

// Entries with conversions such as %d are printf formats, so a reworded message must keep the
// number, order and types of its conversions. batch_too_long, for example, takes the utterance
// index before the values that too_long takes.
const encdec::RunWords kWords = {
    .tag = "cohere",
    .run_tag = "cohere run",
    .sites = {759, 966, 1003, 1172, 1291, 1423, 1656, 1713},
    .no_mel = "cohere run: model has no MelFrontend (load skipped?)",
    .mel_failed = "cohere run: MelFrontend::compute failed (%s)",
    .too_long = "cohere run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). "
                "See transcribe_capabilities.max_audio_ms.",
    .batch_too_long = "cohere run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports "
                      "(~%.0f s max). See transcribe_capabilities.max_audio_ms.",
    .encode_ctx_oom = "cohere run: ggml_init for compute_ctx failed — out of memory.",
    .encode_alloc_oom = "cohere run: encoder graph allocation failed — out of memory.",
    .batch_encode_ctx_oom = "cohere encode_one_to_host: ggml_init failed — out of memory.",
    .batch_encode_alloc_oom = "cohere encode_one_to_host: encoder graph allocation failed — out of memory.",
    .sched_failed = "cohere run: ggml_backend_sched_new failed",
    .sched_status = TRANSCRIBE_ERR_OUT_OF_MEMORY,
    .encode_failed = "cohere run: encoder graph compute failed (%d)",
    .degenerate = "cohere run: encoder output has degenerate shape [%d, %d]",
    .kv_oom = "cohere run: KV cache allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
              "shorten the audio.",
    .cross_ctx_oom = "cohere run: ggml_init for cross_kv failed — out of memory.",
    .cross_build_failed = "cohere run: build_cross_kv_graph failed",
    .cross_alloc_oom = "cohere run: cross_kv graph allocation failed — out of memory.",
    .cross_failed = "cohere run: cross_kv compute failed (%d)",
    .prompt_ctx_oom = "cohere run: ggml_init for decoder prompt failed — out of memory.",
    .prompt_build_failed = "cohere run: build_decoder_graph_kv (prompt) failed",
    .prompt_alloc_oom = "cohere run: decoder prompt graph allocation failed — out of memory.",
    .prompt_failed = "cohere run: decoder prompt compute failed (%d)",
    .step_ctx_oom = "cohere run: decoder step ggml_init failed",
    .step_build_failed = "cohere run: decoder step graph build failed",
    .step_alloc_oom = "cohere run: step graph allocation failed — out of memory.",
    .step_failed = "cohere run: decoder step compute failed (%d)",
    .fixed_failed = "cohere run: step compute failed (%d, n_past=%d)",
    .fixed_ctx_oom = "cohere run: new_compute_ctx failed (step) — out of memory.",
    .fixed_build_failed = "cohere run: build_step_graph failed",
    .cache_full = nullptr,
    .window_cap = nullptr,
    .truncated = "cohere run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; "
                 "transcript may be incomplete.",
    .batch_kv_oom = "cohere run_batch: batched KV cache allocation failed — out of memory.",
    .batch_cross_ctx_oom = "cohere run_batch: ggml_init for cross_kv failed — out of memory.",
    .batch_cross_alloc_oom = "cohere run_batch: cross_kv graph allocation failed — out of memory.",
    .perf = "cohere run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
            "(serial x%d)  decode=%.1fms (batched)",
    .numbered_block_stages = false,
    .state_stage = "encoder.final",
    .output_stage = "encoder.enc_dec_proj",
};

// A context shorter than the prompt would have the prompt pass write past the self cache.
int check_session_ctx(const transcribe_session &s) {
    // Zero and negative values pass, because decoder_ctx then falls back to the model's own
    // length. With ten prompt positions, 9 is refused and 10 is accepted.
    if (s.n_ctx >= 1 && s.n_ctx < kPromptLength) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "cohere run: transcribe_session_params.n_ctx=%d is below the %d prompt positions; use 0 for the "
                "model's context or at least %d",
                s.n_ctx, kPromptLength, kPromptLength);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    return TRANSCRIBE_OK;
}

// The session can lower the model's sequence length but not raise it: with a model limit of 1024,
// an n_ctx of 448 gives 448, while 4096 and 0 both give 1024. A model that states no length is
// treated as having 1024 positions.
int32_t decoder_ctx(const transcribe_session &s, const CohereHParams &hp) {
    const int32_t max_seq = hp.dec_max_seq_len > 0 ? hp.dec_max_seq_len : 1024;
    return s.n_ctx > 0 ? std::min(s.n_ctx, max_seq) : max_seq;
}

// The model pointer is tested before the cast reads through it. The session itself must not be
// null, which both callers check first in the same condition.
bool model_ready(const transcribe_session *s) {
    return s->model != nullptr && !static_cast<const CohereModel *>(s->model)->plan.backends.empty();
}

encdec::NetModel net_model(const CohereModel &m) { return encdec::net_model(m, net_shape(m.hp), false); }

// A template because run stores into the session and run_batch into the ResultSet of one
// utterance. The same decoded string is passed for both text arguments.
template <typename Result> void store_tokens(Result &r, const Tokenizer &vocab, const std::vector<int32_t> &tokens) {
    const std::string text = vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
    encdec::store_text(r, text, text);
}

} // namespace

int64_t token_budget(double ms_per_position, int32_t T) { return encdec::token_budget(ms_per_position, T); }

// Looks the pieces up in table order and stops at the first one the vocabulary lacks. The ids are
// complete only on TRANSCRIBE_OK: an unknown language fails at the fifth piece and leaves the four
// ids before it in the vector.
int build_prompt(const Tokenizer &vocab, const char *language, bool log_missing, std::vector<int32_t> &ids) {
    const std::string lang = language != nullptr && language[0] != '\0' ? language : "en";
    const std::string lang_token = "<|" + lang + "|>";
    // The language piece stands twice, so "de" puts "<|de|>" in both the fifth and the sixth
    // place. The number of entries must stay equal to kPromptLength, which check_session_ctx also
    // uses as its lower limit.
    const std::string texts[kPromptLength] = {"\xE2\x96\x81",      "<|startofcontext|>", "<|startoftranscript|>",
                                              "<|emo:undefined|>", lang_token,           lang_token,
                                              "<|pnc|>",           "<|noitn|>",          "<|notimestamp|>",
                                              "<|nodiarize|>"};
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
    // An abort requested before the start ends the call here, before any features are computed.
    if (abort_requested(*session)) return TRANSCRIBE_ERR_ABORTED;
    auto &s = static_cast<CohereSession &>(*session);
    const auto &m = static_cast<const CohereModel &>(*s.model);
    debug::init();
    // A model without a mel frontend skips the context check and goes on to the shared run, for
    // which kWords carries the no_mel message.
    if (m.mel != nullptr) {
        if (int st = check_session_ctx(s)) return st;
    }
    encdec::RunHooks hooks;
    // The hooks capture locals and params by reference, so they must not be kept beyond this call.
    // This one also sets the decoder's context length, and does so before the prompt lookup that
    // may fail.
    hooks.prompt = [&](std::vector<int32_t> &prompt, std::vector<int32_t> &, int32_t &n_ctx) {
        n_ctx = decoder_ctx(s, m.hp);
        return build_prompt(m.vocab, params != nullptr ? params->language : nullptr, true, prompt);
    };
    hooks.store = [&](const std::vector<int32_t> &, const std::vector<int32_t> &tokens) {
        store_tokens(s, m.vocab, tokens);
    };
    return encdec::run(s, net_model(m), kWords, samples, n, hooks);
}

int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1 || !model_ready(session)) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &s = static_cast<CohereSession &>(*session);
    const auto &m = static_cast<const CohereModel &>(*s.model);
    if (m.mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // Checked once for the whole batch, so an unsuitable context fails the call before any
    // utterance is processed.
    if (int st = check_session_ctx(s)) return st;
    const encdec::NetModel net = net_model(m);
    // The serial path returns from here, and run then repeats the checks and builds the prompt
    // anew for each utterance it is given.
    if (!encdec::batches_in_one_graph(s, net, n)) {
        return run_batch_serial(session, samples, counts, n,
                                [&](const float *x, int count) { return run(session, x, count, params); });
    }
    debug::init();
    std::vector<int32_t> prompt;
    // One prompt serves the whole batch, since params holds a single language. Unlike in run, a
    // missing piece is not logged here, and the caller sees only the status.
    if (build_prompt(m.vocab, params != nullptr ? params->language : nullptr, false, prompt) != TRANSCRIBE_OK) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    encdec::BatchHooks hooks;
    // Results go to the ResultSet passed in with the tokens, not to the session as in run, so that
    // utterances do not overwrite each other.
    hooks.store = [&](transcribe_session::ResultSet &r, const std::vector<int32_t> &tokens) {
        store_tokens(r, m.vocab, tokens);
    };
    return encdec::run_batch(s, net, kWords, samples, counts, n, prompt, decoder_ctx(s, m.hp), hooks);
}

} // namespace transcribe::cohere
