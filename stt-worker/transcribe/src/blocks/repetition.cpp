#include "blocks/repetition.h"

#include <algorithm>

#include "core/env.h"
#include "core/log.h"

namespace transcribe {
namespace {

bool guard_disabled() {
    static const bool disabled = env::flag("TRANSCRIBE_NO_REPETITION_GUARD");
    return disabled;
}

// True when every one of the last k - l tokens equals the token l places before it.
bool ends_periodic(const std::vector<int32_t> &t, size_t l, size_t k) {
    const size_t n = t.size();
    if (n < k) return false;
    for (size_t j = n - (k - l); j < n; ++j)
        if (t[j] != t[j - l]) return false;
    return true;
}

// Drops trailing copies of the last l-token block while the block before it is the same; one copy stays.
void cut_repeats(std::vector<int32_t> &t, size_t l) {
    while (t.size() >= 2 * l && std::equal(t.end() - static_cast<std::ptrdiff_t>(l), t.end(),
                                           t.end() - static_cast<std::ptrdiff_t>(2 * l)))
        t.resize(t.size() - l);
}

// K = R * L with S = span clamped to [lo, hi] and R = max(ceil(S / L), min_repeats).
size_t window(size_t l, size_t span_per_token, size_t lo, size_t hi, size_t min_repeats) {
    const size_t s = std::clamp(span_per_token * l, lo, hi);
    const size_t r = std::max((s + l - 1) / l, min_repeats);
    return r * l;
}

} // namespace

bool stop_on_repetition(std::vector<int32_t> &tokens, const char *tag, int level) {
    if (guard_disabled()) return false;
    for (size_t l = 1; l <= 128; ++l) {
        if (!ends_periodic(tokens, l, window(l, 8, 64, 192, 4))) continue;
        cut_repeats(tokens, l);
        log_msg(level,
                "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens "
                "kept). The transcript may be incomplete.",
                tag, static_cast<int>(l), static_cast<int>(tokens.size()));
        return true;
    }
    return false;
}

void trim_repetition_at_budget_stop(std::vector<int32_t> &tokens, const char *tag, int level) {
    if (guard_disabled()) return;
    for (size_t l = 1; l <= 256; ++l) {
        if (!ends_periodic(tokens, l, window(l, 3, 32, 768, 3))) continue;
        const size_t before = tokens.size();
        cut_repeats(tokens, l);
        log_msg(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", tag,
                static_cast<int>(before - tokens.size()), static_cast<int>(l));
        return;
    }
}

} // namespace transcribe
