/*
 * Turns a run's prompting options into token ids and lays out the decoder prompt of each window.
 * whisper_prepare_prompt does the encoding and checking once and fills a plan: the prefix, a
 * prompt for the first window, one for later windows and the seed of the history.
 * whisper_window_prompt then only reads that plan, with its history as it stands at the call, and
 * puts earlier context ahead of the start token and the task tokens after it. Text that encodes to
 * ids at or above the end-of-text id is refused, while ids handed in directly are checked mainly
 * for range.
 */
#include "arch/whisper/prompt.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "arch/whisper/model.h"
#include "arch/whisper/rules.h"
#include "core/log.h"
#include "core/prompting.h"
#include "core/try.h"

namespace transcribe::whisper {
namespace {

// A negative count counts as present, so that it reaches the check that refuses it instead of
// passing for no prompt.
bool has_prompt_tokens(const transcribe_whisper_run_ext &ext) {
    return ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0;
}

bool has_generic_prompting(const transcribe_run_params *params) {
    return params != nullptr &&
           (params->n_vocabulary > 0 || (params->prompt != nullptr && params->prompt[0] != '\0'));
}

// Keeps the end of the list, the part nearest to what follows: {1, 2, 3, 4} with n = 2 gives {3,
// 4}. A negative n gives an empty list and a large one the whole list.
std::vector<int32_t> last_n(const std::vector<int32_t> &ids, int64_t n) {
    const size_t keep = std::min(ids.size(), static_cast<size_t>(std::max<int64_t>(n, 0)));
    return std::vector<int32_t>(ids.end() - static_cast<std::ptrdiff_t>(keep), ids.end());
}

// Relies on ordinary text ids lying below eot: with eot at 50257, id 50256 passes and 50257 is
// refused.
int first_special(const std::vector<int32_t> &ids, int32_t eot, const char *what) {
    for (int32_t id : ids) {
        if (id >= eot) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: %s encodes to special token id %d", what, id);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
    }
    return TRANSCRIBE_OK;
}

// The initial tokens from the extension: its ids, or its text encoded with specials refused.
int initial_tokens(const WhisperModel &model, const transcribe_whisper_run_ext &ext, int32_t prev_sot, int32_t eot,
                   std::vector<int32_t> &out) {
    out.clear();
    // Ids take precedence: when they are given, initial_prompt is not even looked at.
    if (has_prompt_tokens(ext)) {
        if (prev_sot >= 0 && ext.prompt_tokens[0] == prev_sot) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                    "prepends it. See transcribe_whisper_run_ext docs.",
                    prev_sot);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        TRY(whisper_check_prompt_tokens(ext, model.hp.vocab_size));
        out.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
        return TRANSCRIBE_OK;
    }
    if (ext.initial_prompt == nullptr) return TRANSCRIBE_OK;
    const std::string stripped = prompting::strip(ext.initial_prompt);
    if (stripped.empty()) return TRANSCRIBE_OK;
    // In this kind of vocabulary a word inside a sentence carries its leading space, so the first
    // word gets one too and encodes like the others.
    const std::string text = " " + stripped;
    // Looks up each "<|...|>" spelling before encoding, so that the error can name it. In " a
    // <|en|>" the opening is at 3 and the closing at 7, which gives a piece of 6 characters. A
    // spelling the vocabulary lacks has a negative id and stays plain text; an unclosed "<|" ends
    // the scan.
    for (size_t at = text.find("<|"); at != std::string::npos;) {
        const size_t end = text.find("|>", at + 2);
        if (end == std::string::npos) break;
        const std::string piece = text.substr(at, end + 2 - at);
        const int32_t id = model.vocab.find(piece);
        if (id >= eot) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                    piece.c_str(), id);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        at = text.find("<|", end + 2);
    }
    if (model.vocab.encode(text, out) != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
        return TRANSCRIBE_ERR_GGUF;
    }
    // Checks the encoded ids as well, so the refusal does not depend on the spelling scan alone.
    for (int32_t id : out) {
        if (id >= eot) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d", id);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
    }
    return TRANSCRIBE_OK;
}

} // namespace

// The timestamp ids are taken to start right after no_timestamps, for example at 50364 when that
// is 50363. prev_sot stays negative when neither the hyperparameters nor the vocabulary has it,
// and callers must test for that.
WhisperIds whisper_ids(const WhisperModel &model) {
    WhisperIds ids;
    ids.eot = model.vocab.eos_token_id >= 0 ? model.vocab.eos_token_id : 50257;
    ids.sot = model.hp.decoder_start_token_id;
    ids.no_timestamps = model.hp.no_timestamps_token_id;
    ids.timestamp_begin = ids.no_timestamps + 1;
    ids.prev_sot = model.hp.prev_sot_token_id >= 0 ? model.hp.prev_sot_token_id : model.vocab.find("<|startofprev|>");
    ids.vocab = model.hp.vocab_size;
    ids.n_text_ctx = model.hp.dec_n_positions;
    return ids;
}

// A null or blank prefix is no error and yields no ids.
int whisper_prefix_ids(const WhisperModel &model, const char *prefix, std::vector<int32_t> &out) {
    out.clear();
    if (prefix == nullptr) return TRANSCRIBE_OK;
    const std::string stripped = prompting::strip(prefix);
    if (stripped.empty()) return TRANSCRIBE_OK;
    TRY(prompting::encode_plain(model.vocab, " " + stripped, out, "prefix"));
    return first_special(out, whisper_ids(model).eot, "prefix");
}

// Needs non-null params. The terms and the context share one budget, and the terms come first so
// that the running text stays next to the window it leads into. On an error out may already hold
// ids.
int whisper_generic_prompt_ids(const WhisperModel &model, const transcribe_run_params *params, int64_t budget,
                               int32_t eot, std::vector<int32_t> &out) {
    out.clear();
    std::string context = params->prompt ? prompting::strip(params->prompt) : std::string();
    // The space is added only to real text, so a blank prompt stays empty.
    if (!context.empty()) context = " " + context;
    const prompting::TermsFormat format{" ", ", ", ""};
    prompting::FittedPrompt fitted;
    TRY(prompting::fit_terms_and_context(model.vocab, prompting::terms(params), format, context, budget,
                                                "whisper run", fitted));
    out = fitted.term_ids;
    out.insert(out.end(), fitted.context_ids.begin(), fitted.context_ids.end());
    return first_special(out, eot, "prompting text");
}

// Each id must be a row of the embedding, so it runs from 0 to vocab - 1. A null pointer or a zero
// count passes as no prompt.
int whisper_check_prompt_tokens(const transcribe_whisper_run_ext &ext, int64_t vocab) {
    if (!has_prompt_tokens(ext)) return TRANSCRIBE_OK;
    if (ext.n_prompt_tokens < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: n_prompt_tokens is negative (%lld)",
                static_cast<long long>(ext.n_prompt_tokens));
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    for (int64_t i = 0; i < ext.n_prompt_tokens; ++i) {
        const int32_t id = ext.prompt_tokens[i];
        if (id < 0 || id >= vocab) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: prompt_tokens[%lld] = %d is not a token id of this model",
                    static_cast<long long>(i), id);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
    }
    return TRANSCRIBE_OK;
}

// Must succeed before whisper_window_prompt is used; after an error the plan is only partly
// filled.
int whisper_prepare_prompt(const WhisperModel &model, const transcribe_run_params *params,
                           const transcribe_whisper_run_ext &ext, WhisperPromptPlan &plan) {
    plan = WhisperPromptPlan{};
    const WhisperIds ids = whisper_ids(model);
    if (ext.prompt_condition == 1 && !ext.condition_on_prev_tokens) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    plan.prev_sot = ids.prev_sot;
    // This looks at the raw text, so an initial_prompt of blanks alone already counts as a request
    // and needs the token.
    const bool wants_previous = has_prompt_tokens(ext) ||
                                (ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0') ||
                                ext.condition_on_prev_tokens;
    if (plan.prev_sot < 0 && wants_previous) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: model has no <|startofprev|> token; initial_prompt / "
                                      "condition_on_prev_tokens unavailable");
        return TRANSCRIBE_ERR_GGUF;
    }
    // Half the text context less one leaves room for prev_sot: a context of 448 gives 223, and 224
    // with that token. Any value below 1 selects this default.
    plan.max_prompt = ext.max_prompt_tokens >= 1 ? ext.max_prompt_tokens : ids.n_text_ctx / 2 - 1;
    plan.prompt_condition = ext.prompt_condition;

    std::vector<int32_t> initial;
    // Built even when generic prompting will replace it, so a bad extension prompt fails the run
    // either way.
    TRY(initial_tokens(model, ext, plan.prev_sot, ids.eot, initial));
    TRY(whisper_prefix_ids(model, params ? params->prefix : nullptr, plan.prefix));

    const bool generic = has_generic_prompting(params);
    // Generic prompting replaces the extension's initial tokens; the two are not merged. The
    // budget can be negative when the prefix is longer than the allowance, and both branches then
    // treat it as zero.
    auto source = [&](int64_t budget, std::vector<int32_t> &out) -> int {
        if (generic) return whisper_generic_prompt_ids(model, params, std::max<int64_t>(budget, 0), ids.eot, out);
        out = last_n(initial, budget);
        return TRANSCRIBE_OK;
    };
    TRY(source(plan.max_prompt, plan.later));
    // Tested after the encoding, so an encoding error is reported ahead of the missing token.
    if (generic && plan.prev_sot < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: model has no <|startofprev|> token; prompting unavailable");
        return TRANSCRIBE_ERR_GGUF;
    }
    plan.first = plan.later;
    // The prefix shares the first window with the prompt, so it is paid for out of that prompt's
    // budget: 223 less a prefix of 5 leaves 218. Later windows keep the full allowance.
    if (!plan.prefix.empty()) {
        TRY(source(int64_t{plan.max_prompt} - static_cast<int64_t>(plan.prefix.size()), plan.first));
    }
    // With condition 0 the prompt enters as the oldest history entry and drops out as newer text
    // fills the allowance. With condition 1 it is kept out, because each window adds it separately
    // and it would appear twice.
    if (plan.prompt_condition == 0 && !plan.first.empty()) plan.history.push_back(plan.first);
    plan.condition = ext.condition_on_prev_tokens != 0;
    return TRANSCRIBE_OK;
}

// The layout is prev_sot and context, then sot, language, task and no_timestamps, then the prefix.
// The context part, prev_sot included, may be missing altogether, but sot is always there.
std::vector<int32_t> whisper_window_prompt(const WhisperPromptPlan &plan, const WhisperIds &ids, bool first_window,
                                           int32_t language, int32_t task, bool want_ts) {
    std::vector<int32_t> out;
    const std::vector<int32_t> &p = first_window ? plan.first : plan.later;
    // Without usable history, the prompt goes into the first window and returns in later ones only
    // with condition 1.
    if (!plan.condition || plan.history.empty() || plan.prev_sot < 0) {
        if (!p.empty() && plan.prev_sot >= 0 && (first_window || plan.prompt_condition == 1)) {
            out.push_back(plan.prev_sot);
            out.insert(out.end(), p.begin(), p.end());
        }
    } else {
        out.push_back(plan.prev_sot);
        if (plan.prompt_condition == 1) out.insert(out.end(), p.begin(), p.end());
        std::vector<int32_t> flat;
        for (const std::vector<int32_t> &entry : plan.history) {
            // A slice that ends with a closing and an opening timestamp lends only its closed part.
            const bool open_end = entry.size() >= 3 &&
                                  is_timestamp(entry[entry.size() - 2], ids.timestamp_begin, ids.vocab);
            // With timestamps from 50364 up, {50364, 11, 50464, 50464} loses its last id, while
            // {50364, 11, 50464} is kept whole because 11 is text.
            flat.insert(flat.end(), entry.begin(), entry.end() - (open_end ? 1 : 0));
        }
        // The limit applies to the joined entries, so the oldest ids go first and the cut may fall
        // inside an entry. The stored history itself is unchanged.
        const std::vector<int32_t> tail = last_n(flat, plan.max_prompt);
        out.insert(out.end(), tail.begin(), tail.end());
    }
    out.push_back(ids.sot);
    // A negative language or task means the token is left out of the prompt.
    if (language >= 0) out.push_back(language);
    if (task >= 0) out.push_back(task);
    if (!want_ts) out.push_back(ids.no_timestamps);
    // The prefix comes last so that decoding continues straight from it, and only once, since it
    // is the opening of the whole transcript.
    if (first_window) out.insert(out.end(), plan.prefix.begin(), plan.prefix.end());
    return out;
}

} // namespace transcribe::whisper
