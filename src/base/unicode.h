// The Unicode facts dictation text needs: code points of UTF-8 text, White_Space, letters and
// numbers, and the full lower- and upper-case mappings (not the one-character ones).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolva {

// The code point at `pos` of valid UTF-8 text; `pos` moves past it.
char32_t next_code_point(std::string_view text, std::size_t &pos);
void append_code_point(std::string &out, char32_t c);
std::u32string code_points(std::string_view text);
// Text from outside made safe to match and to hand on: every ill-formed sequence becomes U+FFFD.
std::string replace_invalid_utf8(std::string_view text);
std::size_t scalar_count(std::string_view text);

bool is_white_space(char32_t c);
// ASCII letters and digits, and every character with the Alphabetic property or a number category.
bool is_alphanumeric(char32_t c);
// ASCII letters, and non-ASCII characters with the Alphabetic property.
bool is_letter(char32_t c);
// ASCII capitals, and non-ASCII characters with the Uppercase property.
bool is_uppercase_letter(char32_t c);

std::string lower_case(std::string_view text);
std::string upper_case(std::string_view text);
std::string ascii_lower_case(std::string_view text);
std::string trim_white_space(std::string_view text);
bool is_blank(std::string_view text);
// The maximal runs of characters that are not White_Space.
std::vector<std::string_view> white_space_tokens(std::string_view text);

} // namespace tolva
