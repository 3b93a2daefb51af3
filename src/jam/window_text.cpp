/*
 * Decides when a window's text is due for another read and hashes text, both without keeping state
 * of their own.
 */
#include "jam/window_text.h"

namespace tolva::jam {

bool window_text_due(const WindowTextState &state, std::uint64_t now_ms) {
    if (!state.read_once) return true;
    // A clock at or behind the last read counts as no time passed; the unsigned subtraction would
    // wrap.
    const std::uint64_t since = now_ms > state.last_read_ms ? now_ms - state.last_read_ms : 0;
    return state.refresh_wanted && since >= kWindowTextSpacingMs;
}

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace tolva::jam
