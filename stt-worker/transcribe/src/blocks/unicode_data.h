// Tables generated at build time from the Unicode Character Database (see gen_unicode_tables.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace transcribe::unicode::data {

struct FlagRange {
    uint32_t first; // flags hold from here up to the next range's first code point
    uint16_t flags;
};

// Sorted by first code point; the last range starts at 0x110000 with flags 0.
extern const FlagRange flag_ranges[];
extern const size_t n_flag_ranges;

// The code points with the White_Space property, sorted.
extern const uint32_t white_space[];
extern const size_t n_white_space;

} // namespace transcribe::unicode::data
