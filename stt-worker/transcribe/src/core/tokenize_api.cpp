// transcribe_tokenize: text to ids through the model's tokenizer.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/entry.h"
#include "core/model.h"
#include "blocks/tokenizer.h"

namespace {

// INT_MIN cannot be mistaken for a negated count, because the lowest of those is -INT_MAX.
constexpr int kFailed = INT_MIN;

// One int carries three outcomes: a count from 0 up, a negated count when the buffer is too small,
// or kFailed.
int tokenize(const transcribe_model *model, const char *text, int *tokens, int n_max) {
    if (model == nullptr || text == nullptr) return kFailed;
    const transcribe::Tokenizer *tokenizer = model->tokenizer();
    if (tokenizer == nullptr) return kFailed;
    std::vector<int32_t> ids;
    if (tokenizer->encode(text, ids) != TRANSCRIBE_OK) return kFailed;
    if (ids.size() > static_cast<size_t>(INT_MAX)) return kFailed;
    const int n = static_cast<int>(ids.size());
    // Seven ids against an n_max of 4 give -7 with nothing written, so the caller learns the size
    // to ask for next.
    if (n > n_max) return -n;
    if (tokens == nullptr && n > 0) return kFailed;
    if (n > 0) std::memcpy(tokens, ids.data(), ids.size() * sizeof(int32_t));
    return n;
}

} // namespace

extern "C" int transcribe_tokenize(const transcribe_model *model, const char *text, int *tokens, int n_max) {
    // The ids are copied as raw bytes from int32_t to int, which works only when both have the
    // same size.
    static_assert(sizeof(int) == sizeof(int32_t));
    // Counts may be any int, so the result travels beside the status of the exception guard.
    int result = kFailed;
    const int st = transcribe::guarded("transcribe_tokenize", [&] {
        result = tokenize(model, text, tokens, n_max);
        return TRANSCRIBE_OK;
    });
    return st == TRANSCRIBE_OK ? result : kFailed;
}
