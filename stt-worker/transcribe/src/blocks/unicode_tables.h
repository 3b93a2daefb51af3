// Grapheme, normalisation, case-folding and class tables, generated at build time from the UCD
// (gen_unicode_tables.py). Grapheme data is Unicode 16.0; everything else is 15.1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace transcribe::unicode::tables {

// Grapheme-break classes; the numbering is the generator's.
enum GraphemeClass : uint8_t {
    GC_OTHER, GC_CR, GC_LF, GC_CONTROL, GC_EXTEND, GC_ZWJ, GC_REGIONAL_INDICATOR, GC_PREPEND, GC_SPACING_MARK,
    GC_L, GC_V, GC_T, GC_LV, GC_LVT, GC_EXTENDED_PICTOGRAPHIC, GC_CONSONANT,
};

// Triples (first, last, class) from U+007F up, sorted and disjoint.
extern const uint32_t kGraphemeCat[];
extern const size_t kGraphemeCat_count;
// Indic_Conjunct_Break=Linker code points, sorted.
extern const uint32_t kInCBLinker[];
extern const size_t kInCBLinker_count;
// Pairs (first, last) of Indic_Conjunct_Break=Extend, sorted.
extern const uint32_t kInCBExtend[];
extern const size_t kInCBExtend_count;
// The code points Python's str.isspace accepts, sorted.
extern const uint32_t kPySpace[];
extern const size_t kPySpace_count;
// Pairs (code point, start * 256 + length) into kNfkdData: full compatibility decompositions.
extern const uint32_t kNfkdIndex[];
extern const size_t kNfkdIndex_count;
extern const uint32_t kNfkdData[];
extern const size_t kNfkdData_count;
// Triples (first, last, canonical combining class).
extern const uint32_t kCcc[];
extern const size_t kCcc_count;
// Triples (first, second, composite) sorted by (first, second): the primary composites.
extern const uint32_t kCompose[];
extern const size_t kCompose_count;
// Pairs (code point, start * 256 + length) into kFoldData: full case folding (statuses C and F).
extern const uint32_t kFoldIndex[];
extern const size_t kFoldIndex_count;
extern const uint32_t kFoldData[];
extern const size_t kFoldData_count;
// Range starts with the first letter of their General_Category (C for unassigned).
extern const uint32_t kMajorStart[];
extern const size_t kMajorStart_count;
extern const char kMajorClass[];
// Pairs (first, last) of Numeric_Type Decimal or Digit.
extern const uint32_t kPyDigit[];
extern const size_t kPyDigit_count;

} // namespace transcribe::unicode::tables
