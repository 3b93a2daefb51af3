// Text primitives under the tokenizer: a strict UTF-8 codec, code-point classes (UCD 15.1),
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

// Decodes one code point at `offset` and advances past it; malformed input throws
// std::invalid_argument. Overlong forms and surrogates are accepted.
uint32_t cpt_from_utf8(const std::string &text, size_t &offset);

// Every code point of the text; the first malformed sequence throws.
std::vector<uint32_t> cpts_from_utf8(const std::string &text);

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
