// The Granite prompt and the task checks.
#include "arch/granite_speech/prompt.h"

#include <cctype>
#include <string>

#include "arch/granite_speech/result.h"
#include "core/log.h"
#include "core/prompting.h"

namespace transcribe::granite {

namespace {

// Turns a model and its run parameters into the token ids placed before and after the audio.
// build_granite_affixes picks one instruction for the task, appends the vocabulary terms that fit
// the budget, then writes either the role-tagged chat form or a plain USER/ASSISTANT form. The
// instruction comes after the audio, so it goes into the suffix, and a caller's transcript prefix
// goes at the very end. run_validate refuses clashing parameters up front, while the builder
// reports clashes it finds along the way. Both rely on the request predicates that result parsing
// also uses, so the prompt and the reading of the answer agree on the task.
constexpr const char *kPlusVariant = "granite-speech-4.1-2b-plus";
// Shared by run_validate and build_granite_affixes, so the refusal reads the same wherever it is
// caught.
constexpr const char *kPrefixRefused =
    "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
    "attribution)";

// Compares whole spellings, so the argument must already be lower case: "zh-cn" gives "Mandarin",
// while "zh-tw" gives null. The returned name is put into the translate instruction word for word.
const char *target_name(const std::string &lowered) {
    static const struct {
        const char *name;
        std::vector<const char *> spellings;
    } table[] = {
        {"German", {"de", "ger", "deu", "german"}},
        {"French", {"fr", "fra", "fre", "french"}},
        {"Spanish", {"es", "spa", "spanish"}},
        {"Portuguese", {"pt", "por", "portuguese"}},
        {"Japanese", {"ja", "jpn", "japanese"}},
        {"Italian", {"it", "ita", "italian"}},
        {"Mandarin", {"zh", "zh-cn", "cmn", "mandarin", "chinese"}},
        {"English", {"en", "eng", "english"}},
    };
    for (const auto &row : table) {
        for (const char *s : row.spellings) {
            if (lowered == s) return row.name;
        }
    }
    return nullptr;
}

// The instruction when no task changes it. The leading space in one variant's text is part of what
// gets tokenized, so trimming it would change the ids.
std::string default_instruction(const std::string &variant) {
    if (variant == "granite-speech-4.1-2b") return "transcribe the speech with proper punctuation and capitalization.";
    if (variant == kPlusVariant) return " can you transcribe the speech into a written format?";
    return "can you transcribe the speech into a written format?";
}

// A null and an empty transcript prefix both count as none.
bool has_prefix(const transcribe_run_params *params) {
    return params != nullptr && params->prefix != nullptr && params->prefix[0] != '\0';
}

// Each piece encoded by itself, so that no token spans two of them.
int append(const Tokenizer &tok, const std::string &text, std::vector<int32_t> &out) {
    // Encoding goes through a local list, so a failure leaves `out` as it was.
    std::vector<int32_t> ids;
    if (int st = tok.encode(text, ids)) return st;
    out.insert(out.end(), ids.begin(), ids.end());
    return TRANSCRIBE_OK;
}

} // namespace

int build_granite_affixes(const GraniteModel &model, const transcribe_run_params *params, int64_t budget,
                          std::vector<int32_t> &prefix, std::vector<int32_t> &suffix, int64_t *term_tokens) {
    // Both lists and the term count start empty here, so an early error return leaves no ids from
    // a previous call.
    prefix.clear();
    suffix.clear();
    if (term_tokens != nullptr) *term_tokens = 0;
    const std::string &variant = model.hp.variant;
    std::string instruction = default_instruction(variant);
    // Stays true only for ordinary transcription; the vocabulary and transcript prefix rules below
    // depend on it.
    bool plain = true;
    const bool translate = params != nullptr && params->task == 1;
    // Translation is tested first, so a translating run never gets the word or speaker
    // instruction.
    if (translate) {
        const char *target = params->target_language;
        if (target == nullptr || target[0] == '\0') {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite: translate task requires --target-language");
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        std::string lowered(target);
        // The cast to unsigned char matters because tolower is undefined for negative values,
        // which bytes of non-ASCII text can have.
        for (char &c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const char *name = target_name(lowered);
        if (name == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite: target_language '%s' is not advertised", target);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        instruction = std::string("translate the speech to ") + name + ".";
        plain = false;
    } else if (word_timestamps_requested(model, params)) {
        // Each of the two tasks needs its own instruction and its own tags in the answer, and only
        // one instruction is sent.
        if (diarize_requested(model, params)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite: diarize=ON and timestamps=word are mutually exclusive tasks; "
                                          "request one or the other");
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        instruction = " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time "
                      "in centiseconds, e.g. hello [T:45] world [T:82]";
        plain = false;
    } else if (diarize_requested(model, params)) {
        // The wording asks for the same "[Speaker N]" tags that split_speaker_turns looks for;
        // change the two together.
        instruction = k_saa_instruction;
        plain = false;
    }

    const std::vector<std::string> terms = prompting::terms(params);
    if (!terms.empty()) {
        // Terms that cannot be used are dropped with a warning and the run goes on, unlike a bad
        // target language, which ends it.
        if (translate && variant != "granite-speech-4.1-2b") {
            log_msg(TRANSCRIBE_LOG_WARN, "granite: vocabulary is not supported with translation on this variant; "
                                         "ignoring %zu term(s)", terms.size());
        } else if (!plain && !translate) {
            log_msg(TRANSCRIBE_LOG_WARN, "granite: vocabulary applies to plain transcription only (not word "
                                         "timestamps or speaker attribution); ignoring %zu term(s)", terms.size());
        } else {
            // Reached by plain transcription on every variant and by translation on the one
            // variant named above. The empty string is the context argument, as this prompt
            // carries terms only.
            prompting::FittedPrompt fitted;
            const prompting::TermsFormat format{" Keywords: ", ", ", ""};
            if (int st = prompting::fit_terms_and_context(model.vocab, terms, format, "", budget, "granite", fitted)) {
                return st;
            }
            // When no term fits, the instruction stays exactly the default one, including its
            // spelling for this variant.
            if (fitted.n_terms > 0) {
                // With terms present this variant's sentence starts with a capital, so the default
                // is replaced before the terms are appended. Translation keeps its own sentence.
                if (variant == kPlusVariant && !translate) {
                    instruction = " Can you transcribe the speech into a written format?";
                }
                instruction += fitted.terms_text;
            }
            if (term_tokens != nullptr) {
                *term_tokens = static_cast<int64_t>(fitted.term_ids.size() + fitted.context_ids.size());
            }
        }
    }

    const Tokenizer &tok = model.vocab;
    const ChatTokens &c = model.chat;
    // The chat form needs both a template that mentions the role marker and a vocabulary with both
    // role ids. The ids start at -1, so pushing them unchecked could put an invalid token into the
    // prompt.
    const bool chat = model.chat_template.find("<|start_of_role|>") != std::string::npos && c.start_of_role >= 0 &&
                      c.end_of_role >= 0;
    if (!chat) {
        if (int st = tok.encode("USER: ", prefix)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite: tokenize(prefix) failed");
            return st;
        }
        // Instruction and answer cue are encoded as one string here, whereas the chat form encodes
        // piece by piece.
        if (int st = tok.encode(instruction + "\n ASSISTANT:", suffix)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite: tokenize(suffix) failed");
            return st;
        }
        return TRANSCRIBE_OK;
    }
    const std::string system =
        variant == kPlusVariant
            ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by "
              "IBM. You are a helpful AI assistant"
            : "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
    // Resulting order: start-role, "system", end-role, system text, end-of-text, newline,
    // start-role, "user", end-role. The audio positions follow directly, so the user turn is left
    // open.
    prefix.push_back(c.start_of_role);
    if (int st = append(tok, "system", prefix)) return st;
    prefix.push_back(c.end_of_role);
    if (int st = append(tok, system, prefix)) return st;
    prefix.push_back(c.end_of_text);
    if (int st = append(tok, "\n", prefix)) return st;
    prefix.push_back(c.start_of_role);
    if (int st = append(tok, "user", prefix)) return st;
    prefix.push_back(c.end_of_role);

    // Closes the user turn with the instruction and opens the assistant turn, so the next token
    // the model predicts is the start of its answer.
    if (int st = append(tok, instruction, suffix)) return st;
    suffix.push_back(c.end_of_text);
    if (int st = append(tok, "\n", suffix)) return st;
    suffix.push_back(c.start_of_role);
    if (int st = append(tok, "assistant", suffix)) return st;
    suffix.push_back(c.end_of_role);
    // The prefix comes after the assistant header, as if the model had already written it, and
    // decoding continues from there. It is refused for every task that cleared `plain`,
    // translation included, which run_validate does not test.
    if (has_prefix(params)) {
        if (!plain) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s", kPrefixRefused);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        std::vector<int32_t> ids;
        if (int st = prompting::encode_plain(tok, params->prefix, ids, "prefix")) return st;
        suffix.insert(suffix.end(), ids.begin(), ids.end());
    }
    return TRANSCRIBE_OK;
}

// Returns OK when there is nothing of this family to check: a null argument, no model, or a model
// of another architecture. The arch comparison has to come before the cast to GraniteModel.
int run_validate(const transcribe_session *session, const transcribe_run_params *params) {
    if (session == nullptr || params == nullptr || session->model == nullptr || session->model->arch != &arch) {
        return TRANSCRIBE_OK;
    }
    const auto &m = static_cast<const GraniteModel &>(*session->model);
    const bool diarize = diarize_requested(m, params);
    // Tests the raw timestamps parameter, so the refusal applies even when the model itself does
    // not offer word timestamps.
    if (has_prefix(params) && (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD || diarize)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s", kPrefixRefused);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (diarize && params->task != 0) return TRANSCRIBE_ERR_INVALID_ARG;
    // Relies on the enum being ordered from coarse to fine. Speaker turns come back without times,
    // so no timed form can be promised for them.
    if (diarize && params->timestamps >= TRANSCRIBE_TIMESTAMPS_SEGMENT) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    return TRANSCRIBE_OK;
}

} // namespace transcribe::granite
