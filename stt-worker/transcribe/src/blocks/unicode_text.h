// Unicode helpers over whole texts: extended grapheme clusters (Unicode 16.0), NFKC and full case
// folding (UCD 15.1), general-category and digit classes, and Python's white space. Nothing here
// fails: a malformed byte is read as U+FFFD, consuming one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::unicode {

// Byte offsets of the extended grapheme clusters: 0, each boundary, then len. An empty input gives {0}.
std::vector<size_t> grapheme_bounds(const char *bytes, size_t len);

// Compatibility decomposition, canonical order, canonical composition.
std::vector<uint32_t> nfkc_cps(const std::vector<uint32_t> &cps);
std::string nfkc(const std::string &text);

// Full case folding (statuses C and F) of one code point, appended to `out`.
void casefold_append(std::vector<uint32_t> &out, uint32_t cp);
std::string casefold(const std::string &text);

// The first letter of the code point's General_Category ('C' when unassigned).
char major_class(uint32_t cp);
// Python's str.isdigit on one code point: Numeric_Type Decimal or Digit.
bool is_py_digit(uint32_t cp);
// Python's str.isspace on one code point.
bool is_py_space(uint32_t cp);
// The text without leading and trailing Python white space.
std::string py_strip(const std::string &text);

} // namespace transcribe::unicode
