// Whether bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Text from the environment, the file system and other programs is checked with it before use.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolva {

bool valid_utf8(std::string_view text);

// The length (1 to 4) of the well-formed character that starts at `i`, or 0 when none does; then
// `refused` is the index of the first byte that no well-formed text could hold in its place, or the
// text's size when the text ends inside the character.
std::size_t utf8_character_length(std::string_view text, std::size_t i, std::size_t &refused);

} // namespace tolva
