// When the picked window's text is read again, and the hash that tells whether it changed.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolva::jam {

// Reads are spaced by this much recording time, however often the screen changes.
inline constexpr std::uint64_t kWindowTextSpacingMs = 3000;

struct WindowTextState {
    bool read_once = false;
    std::uint64_t last_read_ms = 0; // recording clock when the last read finished
    bool has_hash = false; // last_hash is of text the server accepted or is being sent
    std::uint64_t last_hash = 0;
    bool refresh_wanted = false; // the screen changed since the last read
    bool delivery_owed = false;  // the server did not take the last text and may take it later
};

// The first read of a Jam is due at once; later ones only after a change, 3,000 ms after the last.
bool window_text_due(const WindowTextState &state, std::uint64_t now_ms);

// 64-bit FNV-1a over the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);

} // namespace tolva::jam
