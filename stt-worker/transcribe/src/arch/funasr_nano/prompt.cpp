/*
 * Builds the token ids that the decoder is prefilled with. The hot-word list is first cut to a
 * token budget, and its text then goes into the prompt builder, which joins it to the fixed chat
 * text and the instruction and leaves zero ids where the audio belongs. Text is split at the chat
 * markers before it reaches the tokenizer, so each marker becomes a single id taken from the chat
 * pieces. No state is kept between calls, and ids are appended to the caller's vector.
 */
#include "arch/funasr_nano/prompt.h"

#include <cstring>
#include <stdexcept>

#include "core/log.h"

namespace transcribe::funasr_nano {

namespace {
constexpr const char *kImStart = "<|im_start|>";
constexpr const char *kImEnd = "<|im_end|>";

// Caller text that is not UTF-8 is a bad argument, not a crash.
int encode_plain_piece(const Tokenizer &tokenizer, const std::string &text, std::vector<int32_t> &ids) {
    if (text.empty()) return TRANSCRIBE_OK;
    std::vector<int32_t> piece;
    int st = TRANSCRIBE_OK;
    try {
        st = tokenizer.encode(text, piece);
    } catch (const std::invalid_argument &) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano: prompt text is not valid UTF-8");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // The ids go through a local vector, so a failed encode leaves the caller's list as it was.
    if (st == 0) ids.insert(ids.end(), piece.begin(), piece.end());
    return st;
}
} // namespace

const char *const k_prompt_head = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
const char *const k_hotword_preamble = "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n"
                                       "**上下文信息：**\n\n\n热词列表：[";
const char *const k_prompt_closing = "<|im_end|>\n<|im_start|>assistant\n";

int32_t compute_fake_token_len(int32_t T, bool use_low_frame_rate) {
    // Rounds up to whole groups of eight: T = 8 gives 1, T = 9 gives 2 and T = 100 gives 99 / 8 +
    // 1 = 13.
    return use_low_frame_rate ? (T - 1) / 8 + 1 : T;
}

bool resolve_use_itn(const transcribe_model &model, const transcribe_run_params *params) {
    // An itn of 1 turns normalisation off and 2 turns it on; another value, or null params, leaves
    // the choice to the variant.
    if (params != nullptr && params->itn == 1) return false;
    if (params != nullptr && params->itn == 2) return true;
    return model.variant == k_mlt_variant;
}

int fit_hotwords(const Tokenizer &tokenizer, const transcribe_run_params *params, int64_t budget, const char *tag,
                 prompting::FittedPrompt &out) {
    const prompting::TermsFormat format{k_hotword_preamble, ", ", "]\n"};
    return prompting::fit_terms_and_context(tokenizer, prompting::terms(params), format, "", budget, tag, out);
}

int build_funasr_nano_prompt(const Tokenizer &tokenizer, const ChatTokens &chat, const std::string &hotwords,
                             const char *language, bool use_itn, int32_t n_audio, std::vector<int32_t> &ids,
                             int32_t &prefix_len) {
    ids.clear();
    prefix_len = 0;
    const bool has_language = language != nullptr && language[0] != '\0';
    // The language goes into text whose chat markers become turn ids: caller text must not open a turn.
    if (has_language) {
        if (int st = prompting::check_plain_text(tokenizer, language, "language")) return st;
    }
    std::string text = k_prompt_head + hotwords;
    text += has_language ? std::string("语音转写成") + language : std::string("语音转写");
    if (!use_itn) text += "，不进行文本规整";
    text += "：";
    if (int st = encode_with_chat_specials(tokenizer, chat, text, ids)) return st;
    // Taken before the placeholders are added, so it is also the index of the first audio
    // position.
    prefix_len = static_cast<int32_t>(ids.size());
    ids.insert(ids.end(), static_cast<size_t>(n_audio > 0 ? n_audio : 0), 0);
    return encode_with_chat_specials(tokenizer, chat, k_prompt_closing, ids);
}

int encode_with_chat_specials(const Tokenizer &tokenizer, const ChatTokens &chat, const std::string &text,
                              std::vector<int32_t> &ids) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find(kImStart, at), end = text.find(kImEnd, at);
        if (start == std::string::npos && end == std::string::npos) return encode_plain_piece(tokenizer, text.substr(at), ids);
        // A marker that is not found has position npos, the largest size_t, so the one that is
        // present wins the comparison.
        const bool is_start = start < end;
        const size_t marker = is_start ? start : end;
        if (int st = encode_plain_piece(tokenizer, text.substr(at, marker - at), ids)) return st;
        ids.push_back(is_start ? chat.im_start : chat.im_end);
        at = marker + std::strlen(is_start ? kImStart : kImEnd);
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::funasr_nano
