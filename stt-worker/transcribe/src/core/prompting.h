// User text that steers recognition (vocabulary terms, context prompt, transcript prefix):
// refusing smuggled special tokens and fitting terms and context into a token budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

namespace transcribe {
class Tokenizer;
}

namespace transcribe::prompting {

struct TermsFormat {
    std::string prefix;
    std::string separator;
    std::string suffix;
};

struct FittedPrompt {
    std::vector<int32_t> term_ids;
    std::vector<int32_t> context_ids;
    size_t n_terms = 0; // a leading run of the input terms
    std::string terms_text;
};

// The non-empty vocabulary terms of the run parameters, in order.
std::vector<std::string> terms(const transcribe_run_params *params);

// Without leading and trailing ASCII white space.
std::string strip(const std::string &text);

std::string join(const std::vector<std::string> &parts, const std::string &separator);

// prefix + terms joined by separator + suffix; empty for no terms.
std::string terms_text(const std::vector<std::string> &terms, size_t n, const TermsFormat &format);

// 0 when the text holds no special token of the tokenizer; 1 (logged with the label) otherwise.
int check_plain_text(const Tokenizer &tokenizer, const std::string &text, const char *label);

// check_plain_text, then Tokenizer::encode of a non-empty text.
int encode_plain(const Tokenizer &tokenizer, const std::string &text, std::vector<int32_t> &out, const char *label);

// Terms before context, the end of the context before its start.
int fit_terms_and_context(const Tokenizer &tokenizer, const std::vector<std::string> &terms,
                          const TermsFormat &format, const std::string &context, int64_t budget, const char *name,
                          FittedPrompt &out);

} // namespace transcribe::prompting
