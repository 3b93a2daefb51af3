/*
 * Checks bytes one UTF-8 character at a time: the lead byte fixes the length and the range of the
 * second byte, later bytes need only the form 10xxxxxx, and whole texts are checked by stepping on
 * by each length found.
 */
#include "base/utf8.h"

#include <cstdint>

namespace tolva {

namespace {

// The bytes that may follow a lead byte second: the narrower ranges after E0, ED, F0 and F4 keep out
// overlong forms, surrogates and everything above U+10FFFF.
struct SecondByte {
    std::uint8_t low = 0x80, high = 0xBF;
};

SecondByte second_byte_after(std::uint8_t lead) {
    switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {};
    }
}

} // namespace

// Needs i below text.size(), and writes `refused` only when it returns 0.
std::size_t utf8_character_length(std::string_view text, std::size_t i, std::size_t &refused) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) return 1;
    // C0, C1 and F5 to FF start no valid character, so they get 0 just like a stray continuation
    // byte.
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0) {
        refused = i;
        return 0;
    }
    const auto second = second_byte_after(lead);
    for (std::size_t k = 1; k < length; ++k) {
        // For E2 82 at the end of the text, k = 2 lands here.
        if (i + k == text.size()) {
            refused = text.size();
            return 0;
        }
        const auto byte = static_cast<std::uint8_t>(text[i + k]);
        const bool fits = k == 1 ? byte >= second.low && byte <= second.high : (byte & 0xC0) == 0x80;
        if (!fits) {
            refused = i + k;
            return 0;
        }
    }
    return length;
}

bool valid_utf8(std::string_view text) {
    std::size_t refused = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto length = utf8_character_length(text, i, refused);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

} // namespace tolva
