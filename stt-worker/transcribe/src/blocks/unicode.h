// Text primitives under the tokenizers: a strict UTF-8 codec, code-point classes (UCD 15.1),
// GPT-2's byte-to-character map and the hand-written pre-tokenizers of byte-level BPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::unicode {

enum : uint16_t {
    FLAG_UNASSIGNED = 0x001,  // General Category Cn
    FLAG_NUMBER = 0x002,      // N
    FLAG_LETTER = 0x004,      // L
    FLAG_SEPARATOR = 0x008,   // Z
    FLAG_MARK = 0x010,        // M
    FLAG_PUNCTUATION = 0x020, // P
    FLAG_SYMBOL = 0x040,      // S
    FLAG_OTHER = 0x080,       // Cc, Cf, Cs, Co
    FLAG_WHITESPACE = 0x100,  // White_Space property
};

// Length of the UTF-8 sequence a byte starts, from its high four bits (continuation bytes give 1).
size_t len_utf8(uint8_t byte);

// UTF-8 bytes of a code point; throws std::invalid_argument above 0x10FFFF.
std::string cpt_to_utf8(uint32_t cpt);
// The same bytes appended to `out`.
void append_utf8(std::string &out, uint32_t cpt);

// What decoding does with a malformed sequence: a bad lead byte, a cut-off sequence, a bad
// continuation byte, an overlong form, a surrogate or a value above U+10FFFF.
enum class Utf8Errors {
    Throw,   // std::invalid_argument with a fixed message naming the sequence's length
    Replace, // U+FFFD, consuming exactly one byte so that decoding resumes at the next byte
};

// Decodes one code point at `offset` and advances past it.
uint32_t decode_utf8(const char *bytes, size_t len, size_t &offset, Utf8Errors errors);

// decode_utf8 on a string, throwing on malformed input.
uint32_t cpt_from_utf8(const std::string &text, size_t &offset);

// Every code point of the text, a malformed sequence handled as `errors` says.
std::vector<uint32_t> cpts_from_utf8(const std::string &text, Utf8Errors errors = Utf8Errors::Throw);

// UTF-8 of a sequence of code points; throws std::invalid_argument above 0x10FFFF.
std::string utf8_from_cpts(const std::vector<uint32_t> &cpts);

// Whether the bytes are UTF-8 without a malformed sequence.
bool utf8_valid(const char *bytes, size_t len);

uint16_t flags_from_cpt(uint32_t cpt);

// The row holding cp in a table of sorted, disjoint rows of `stride` values each, the first two being
// the range's first and last code point; null when no range holds it.
const uint32_t *find_range_row(const uint32_t *rows, size_t n_values, size_t stride, uint32_t cp);

uint32_t tolower_ascii(uint32_t cpt);

// GPT-2 byte-level character of a byte, as UTF-8.
const std::string &byte_to_unicode(uint8_t byte);

// The byte whose character `utf8` is, or -1 (empty, malformed, several characters, not in the map).
int unicode_to_byte(const std::string &utf8);

// Words of the text, each byte mapped through byte_to_unicode. A malformed text throws.
std::vector<std::string> pretokenize_qwen2(const std::string &text);
std::vector<std::string> pretokenize_granite(const std::string &text);
std::vector<std::string> pretokenize_tekken(const std::string &text);
std::vector<std::string> pretokenize_gpt2(const std::string &text);

// The words of pretokenize_gpt2 as plain UTF-8.
std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string &text);

} // namespace transcribe::unicode
