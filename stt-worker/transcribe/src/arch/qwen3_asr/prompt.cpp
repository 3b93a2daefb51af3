/*
 * Builds the token sequence given to the decoder and splits the decoder's text back into language
 * and transcript. The system context and the optional language prefix are encoded first, then
 * build_prompt_tokens puts them around the audio placeholders and records where those sit. Both
 * directions share the language table and the marker strings, so a language sent as a hint and one
 * read from an answer use the same names. The functions keep no state between calls.
 */
#include "arch/qwen3_asr/prompt.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "blocks/causal_lm_decode.h"
#include "core/log.h"
#include "core/prompting.h"

namespace transcribe::qwen3_asr {

namespace {
// Ends the language part and starts the transcript. As a hint it is looked up as one vocabulary
// token; in an answer it is searched for as text.
constexpr const char *kAnswerMarker = "<asr_text>";
constexpr const char *kLanguageWord = "language ";
} // namespace

// The lookups walk all 30 entries, so the size must match the list: a shorter list would leave
// zero-filled entries at the end.
const LanguageName k_qwen3_asr_language_names[30] = {
    {"zh", "Chinese"},    {"en", "English"},     {"yue", "Cantonese"}, {"ar", "Arabic"},   {"de", "German"},
    {"fr", "French"},     {"es", "Spanish"},     {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},     {"ru", "Russian"},     {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},    {"hi", "Hindi"},       {"ms", "Malay"},      {"nl", "Dutch"},    {"sv", "Swedish"},
    {"da", "Danish"},     {"fi", "Finnish"},     {"pl", "Polish"},     {"cs", "Czech"},    {"fil", "Filipino"},
    {"fa", "Persian"},    {"el", "Greek"},       {"ro", "Romanian"},   {"hu", "Hungarian"}, {"mk", "Macedonian"},
};

// Codes match exactly, so "en" is found and "EN" or "en-US" is refused. For "en" the result is the
// tokens of "language English" followed by the marker's id, which leaves the decoder to continue
// with the transcript itself.
int encode_language_prefix(const Tokenizer &tokenizer, const char *language, std::vector<int32_t> &out) {
    out.clear();
    if (language == nullptr || language[0] == '\0') return TRANSCRIBE_ERR_INVALID_ARG;
    const char *name = nullptr;
    for (const LanguageName &l : k_qwen3_asr_language_names) {
        if (std::strcmp(l.code, language) == 0) {
            name = l.name;
            break;
        }
    }
    if (name == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", language);
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (!tokenizer.has_encoder()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return TRANSCRIBE_ERR_GGUF;
    }
    const int32_t marker = tokenizer.find(kAnswerMarker);
    if (marker < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return TRANSCRIBE_ERR_GGUF;
    }
    int st = TRANSCRIBE_ERR_GGUF;
    try {
        st = tokenizer.encode(std::string(kLanguageWord) + name, out);
    } catch (const std::invalid_argument &) {
        st = TRANSCRIBE_ERR_GGUF;
    }
    // The marker is appended by id after the encoded words, and only when encoding succeeded.
    if (st == 0) out.push_back(marker);
    return st;
}

int encode_system_context(const Tokenizer &tokenizer, const transcribe_run_params *params, int budget,
                          std::vector<int32_t> &out) {
    out.clear();
    if (params == nullptr) return TRANSCRIBE_OK;
    const std::vector<std::string> terms = prompting::terms(params);
    std::string context = params->prompt != nullptr ? params->prompt : "";
    // The terms come before the context, so a space is needed between them when both are present.
    if (!terms.empty() && !context.empty()) context = " " + context;
    const prompting::TermsFormat format{"", " ", ""};
    prompting::FittedPrompt fitted;
    // A negative budget counts as 0. On failure out stays empty, as it was cleared on entry.
    const int st = prompting::fit_terms_and_context(tokenizer, terms, format, context, budget > 0 ? budget : 0,
                                                    "qwen3_asr run", fitted);
    if (st != 0) return st;
    out = fitted.term_ids;
    out.insert(out.end(), fitted.context_ids.begin(), fitted.context_ids.end());
    return TRANSCRIBE_OK;
}

// Nine fixed tokens plus the system ids precede the audio: with no system ids and n_audio = 2,
// audio_positions is 9 and 10 and the prompt has 17 tokens before any language ids. The
// placeholders must stay contiguous and be counted as they are pushed, since the positions index
// into this very sequence.
void build_prompt_tokens(const QwenAsrHParams &hp, const ChatTokens &chat, int n_audio,
                         const std::vector<int32_t> &system_ids, const std::vector<int32_t> *language_ids,
                         std::vector<int32_t> &prompt, std::vector<int64_t> &audio_positions) {
    prompt.clear();
    audio_positions.clear();
    prompt.insert(prompt.end(), {chat.im_start, chat.system, chat.newline});
    prompt.insert(prompt.end(), system_ids.begin(), system_ids.end());
    prompt.insert(prompt.end(), {chat.im_end, chat.newline, chat.im_start, chat.user, chat.newline,
                                 hp.audio_start_token_id});
    for (int i = 0; i < n_audio; ++i) {
        audio_positions.push_back(static_cast<int64_t>(prompt.size()));
        prompt.push_back(hp.audio_token_id);
    }
    prompt.insert(prompt.end(), {hp.audio_end_token_id, chat.im_end, chat.newline, chat.im_start, chat.assistant,
                                 chat.newline});
    if (language_ids != nullptr) prompt.insert(prompt.end(), language_ids->begin(), language_ids->end());
}

int32_t decode_budget(int32_t T_enc, double ms_per_audio_token, int32_t n_ctx, int32_t T_prompt) {
    return causal_lm::decode_budget(T_enc, ms_per_audio_token, n_ctx, T_prompt);
}

int32_t kv_length_for(int64_t need, int32_t n_ctx) { return causal_lm::kv_length_for(need, n_ctx); }

// For "language English<asr_text>Hello" the marker is at k = 16 and the name starts at 9, so 7
// characters give "English", hence "en", and the transcript starts at 26. Without a marker the
// whole text is the transcript and the language stays unset.
ParsedAnswer parse_answer(const std::string &text, bool language_sent) {
    ParsedAnswer a;
    const size_t k = text.find(kAnswerMarker);
    if (k == std::string::npos) {
        a.full_text = text;
        return a;
    }
    if (!language_sent) {
        const size_t j = text.find(kLanguageWord);
        // The word must end at or before the marker; otherwise the length k - j - 9 would wrap
        // around, and a "language " inside the transcript would be taken for the label.
        if (j != std::string::npos && j + std::strlen(kLanguageWord) <= k) {
            std::string name = text.substr(j + std::strlen(kLanguageWord), k - j - std::strlen(kLanguageWord));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
            for (const LanguageName &l : k_qwen3_asr_language_names) {
                if (name == l.name) a.language = l.code;
            }
        }
    }
    a.full_text = text.substr(k + std::strlen(kAnswerMarker));
    return a;
}

} // namespace transcribe::qwen3_asr
