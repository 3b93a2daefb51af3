// Whether bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Text from the environment, the file system and other programs is checked with it before use.
#pragma once

#include <string_view>

namespace tolva {

bool valid_utf8(std::string_view text);

} // namespace tolva
