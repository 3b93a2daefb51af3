/*
 * Checks caller text for control tokens and turns it into token ids for a decoder prompt. Encoding
 * goes through check_plain_text first, in encode_plain as well as in encode_terms, so a refused
 * text yields no ids. fit_terms_and_context encodes terms and context in full, then cuts the
 * context and, if that is not enough, the terms until they fit the budget. No state is kept
 * between calls, and the first non-zero status ends the work.
 */
#include "core/prompting.h"

#include <algorithm>
#include <cstdio>

#include "core/log.h"
#include "blocks/tokenizer.h"

namespace transcribe::prompting {

namespace {

constexpr size_t kMaxSpecialCandidate = 48; // bytes, brackets included

// Bytes of multi-byte UTF-8 characters match none of these, so strip cannot cut such a character
// in half.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// "<|...|>"-like shape: at least 4 bytes with '|' second and second-to-last.
bool special_shape(const std::string &s) { return s.size() >= 4 && s[1] == '|' && s[s.size() - 2] == '|'; }

// Encodes the terms text of the first k terms after checking it.
int encode_terms(const Tokenizer &tokenizer, const std::vector<std::string> &list, size_t k,
                 const TermsFormat &format, std::vector<int32_t> &ids) {
    ids.clear();
    const std::string text = terms_text(list, k, format);
    // The joined text is checked, not the single terms, so a token that forms across a separator,
    // prefix or suffix is refused too.
    if (int st = check_plain_text(tokenizer, text, "vocabulary")) return st;
    if (text.empty()) return TRANSCRIBE_OK;
    return tokenizer.encode(text, ids);
}

} // namespace

std::vector<std::string> terms(const transcribe_run_params *params) {
    std::vector<std::string> out;
    if (params == nullptr || params->vocabulary == nullptr || params->n_vocabulary <= 0) return out;
    for (int32_t i = 0; i < params->n_vocabulary; ++i) {
        const char *term = params->vocabulary[i];
        if (term != nullptr && term[0] != '\0') out.emplace_back(term);
    }
    return out;
}

std::string strip(const std::string &text) {
    size_t first = 0, last = text.size();
    while (first < last && ascii_space(text[first])) ++first;
    while (last > first && ascii_space(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::string join(const std::vector<std::string> &parts, const std::string &separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string terms_text(const std::vector<std::string> &list, size_t n, const TermsFormat &format) {
    n = std::min(n, list.size());
    // Zero terms give no prefix or suffix either. With prefix "T: ", separator ", " and suffix
    // ".", two of the terms a, b, c give "T: a, b.".
    if (n == 0) return std::string();
    std::string out = format.prefix + list[0];
    for (size_t k = 1; k < n; ++k) out += format.separator + list[k];
    return out + format.suffix;
}

int check_plain_text(const Tokenizer &tokenizer, const std::string &text, const char *label) {
    // Each opening bracket is tried with its nearest closer, and the scan moves on by one byte,
    // not past the closer. So "<a<|x|>" is looked up whole and then again from its second bracket
    // as "<|x|>".
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '[' && text[i] != '<') continue;
        const char closer = text[i] == '[' ? ']' : '>';
        const size_t end = text.find(closer, i + 1);
        if (end == std::string::npos) continue;
        const size_t len = end - i + 1;
        if (len > kMaxSpecialCandidate) continue;
        const std::string candidate = text.substr(i, len);
        const int32_t id = tokenizer.find(candidate);
        if (id < 0) continue;
        // A bracketed string that is an ordinary vocabulary entry passes; the shape, the control
        // flag or being the start or end token makes it refused.
        if (special_shape(candidate) || tokenizer.is_control(id) || id == tokenizer.bos_token_id ||
            id == tokenizer.eos_token_id) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting text",
                    label, candidate.c_str(), id);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
    }
    return TRANSCRIBE_OK;
}

int encode_plain(const Tokenizer &tokenizer, const std::string &text, std::vector<int32_t> &out, const char *label) {
    if (int st = check_plain_text(tokenizer, text, label)) return st;
    // Cleared only after the check, so a refused text leaves the previous contents of out.
    out.clear();
    if (text.empty()) return TRANSCRIBE_OK;
    return tokenizer.encode(text, out);
}

int fit_terms_and_context(const Tokenizer &tokenizer, const std::vector<std::string> &list,
                          const TermsFormat &format, const std::string &context, int64_t budget, const char *name,
                          FittedPrompt &out) {
    out = FittedPrompt{};
    if (!list.empty()) {
        if (int st = encode_terms(tokenizer, list, list.size(), format, out.term_ids)) return st;
    }
    if (int st = check_plain_text(tokenizer, context, "prompt")) return st;
    if (!context.empty()) {
        if (int st = tokenizer.encode(context, out.context_ids)) return st;
    }

    // A negative budget counts as zero; cast directly it would become a huge limit.
    const size_t limit = budget < 0 ? 0 : static_cast<size_t>(budget);
    const size_t t = out.term_ids.size();
    const size_t c = out.context_ids.size();
    size_t kept_terms = list.size();
    // With a limit of 10, 7 term tokens and 6 context tokens, the last 3 context tokens stay. With
    // 12 term tokens no context stays and the terms are cut as well.
    if (t + c > limit) {
        // The end of the context matters most: keep its last tokens.
        const size_t keep_context = t >= limit ? 0 : std::min(c, limit - t);
        out.context_ids.erase(out.context_ids.begin(), out.context_ids.end() - static_cast<std::ptrdiff_t>(keep_context));

        if (t > limit) {
            // The largest leading run of terms that fits: 0 always fits, all of them do not.
            size_t lo = 0, hi = list.size();
            std::vector<int32_t> probe;
            // Binary search in which lo terms fit and hi terms do not. If 3 of 5 terms fit, it
            // tries 2, 3 and 4 and stops with lo = 3 and hi = 4.
            while (hi - lo > 1) {
                const size_t mid = lo + (hi - lo) / 2;
                if (int st = encode_terms(tokenizer, list, mid, format, probe)) return st;
                if (probe.size() <= limit) {
                    lo = mid;
                } else {
                    hi = mid;
                }
            }
            kept_terms = lo;
            // Encoded again because probe holds the last count tried, which may be one that was
            // too long.
            if (int st = encode_terms(tokenizer, list, kept_terms, format, out.term_ids)) return st;
        }

        char terms_part[96] = "";
        char context_part[96] = "";
        if (kept_terms < list.size()) {
            std::snprintf(terms_part, sizeof terms_part, "dropped %zu of %zu vocabulary terms",
                          list.size() - kept_terms, list.size());
        }
        if (keep_context < c) {
            std::snprintf(context_part, sizeof context_part, "kept the last %zu of %zu context tokens", keep_context, c);
        }
        log_msg(TRANSCRIBE_LOG_WARN, "%s: %s%s%s (prompt budget: %zu tokens)", name, terms_part,
                terms_part[0] && context_part[0] ? "; " : "", context_part, limit);
    }
    out.n_terms = kept_terms;
    // Built from the same count as term_ids and n_terms, so all three describe the same terms.
    out.terms_text = terms_text(list, kept_terms, format);
    return TRANSCRIBE_OK;
}

} // namespace transcribe::prompting
