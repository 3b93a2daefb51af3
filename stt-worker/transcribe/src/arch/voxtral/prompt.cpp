/*
 * Turns a run's task into instruction text and lays out the token ids the decoder reads. Both
 * builders start with the same three control ids and a run of audio placeholders, add their own
 * tail, and finish by measuring it. That order is required, because the suffix length is whatever
 * follows the placeholders. When encoding fails, the prompt is left incomplete and must not be
 * used.
 */
#include "arch/voxtral/prompt.h"

#include <cstring>

#include "core/log.h"
#include "core/prompting.h"

namespace transcribe::voxtral {

namespace {

const struct {
    const char *code, *name;
} k_lang_names[] = {{"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
                    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"}};

// Codes match exactly, so "FR" is not found and is returned unchanged.
std::string language_name(const char *target) {
    if (target == nullptr || *target == '\0') return "English";
    for (const auto &l : k_lang_names) {
        if (std::strcmp(l.code, target) == 0) return l.name;
    }
    return target;
}

void open_prompt(const VoxtralModel &m, int64_t n_audio, Prompt &out) {
    const PromptSpecials &sp = m.specials;
    out.ids = {sp.bos, sp.inst, sp.begin_audio};
    out.prefix = 3;
    // n_audio must not be negative: the cast would turn it into a huge count.
    out.ids.insert(out.ids.end(), static_cast<size_t>(n_audio), m.hp.audio_token_id);
}

// Call it after the last id is pushed. With 375 placeholders and a three-id hint, 383 - 375 - 3
// gives a suffix of 5.
void close_prompt(int64_t n_audio, Prompt &out) {
    out.suffix = static_cast<int32_t>(static_cast<int64_t>(out.ids.size()) - n_audio - out.prefix);
}

} // namespace

bool instruct_instruction(const transcribe_run_params *params, std::string &out) {
    out.clear();
    if (params == nullptr) return false;
    switch (params->task) {
    case TRANSCRIBE_TASK_INSTRUCT:
        // A missing prompt gives false, but an empty one still counts as an instruction.
        if (params->prompt == nullptr) return false;
        out = params->prompt;
        return true;
    case TRANSCRIBE_TASK_TRANSLATE: out = "Translate this to " + language_name(params->target_language) + "."; return true;
    default: return false;
    }
}

int build_transcription_prompt(const VoxtralModel &model, const char *language, int64_t n_audio, Prompt &out) {
    open_prompt(model, n_audio, out);
    out.ids.push_back(model.specials.inst_end);
    if (language != nullptr && *language != '\0') {
        const std::string hint = std::string("lang:") + language;
        std::vector<int32_t> ids;
        if (int st = model.vocab.encode(hint, ids)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode \"%s\"", hint.c_str());
            return st;
        }
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    }
    out.ids.push_back(model.specials.transcribe);
    close_prompt(n_audio, out);
    return TRANSCRIBE_OK;
}

int build_instruct_prompt(const VoxtralModel &model, const std::string &instruction, int64_t n_audio, Prompt &out) {
    open_prompt(model, n_audio, out);
    std::vector<int32_t> ids;
    if (int st = prompting::encode_plain(model.vocab, instruction, ids, "prompt")) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode instruction text");
        return st;
    }
    out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    out.ids.push_back(model.specials.inst_end);
    close_prompt(n_audio, out);
    return TRANSCRIBE_OK;
}

} // namespace transcribe::voxtral
