/*
 * Splits text into grapheme clusters, normalises it to NFKC, folds case and strips white space,
 * with lookups in sorted constant tables. String input is first decoded from UTF-8, and the
 * whole-text functions then work on code points and encode the result again. Cluster splitting and
 * stripping instead keep byte offsets, so their results refer to the caller's original bytes.
 * Cluster splitting classifies each code point, asks GraphemeState whether a boundary precedes it,
 * and then feeds it to that state. NFKC runs three passes in a fixed order: decompose, sort the
 * marks, compose. The state lives in locals, apart from a composition threshold computed once per
 * process.
 */
#include "blocks/unicode_text.h"

#include <algorithm>
#include <mutex>

#include "blocks/unicode.h"
#include "blocks/unicode_tables.h"

namespace transcribe::unicode {

namespace t = tables;

namespace {

// Nothing here fails: a malformed byte is U+FFFD, consuming one byte.
constexpr auto kReplace = Utf8Errors::Replace;

// ASCII below 0x7F is settled without a search, while 0x7F itself goes to the table. A code point
// in no row counts as GC_OTHER.
int grapheme_class(uint32_t cp) {
    if (cp < 0x7F) {
        if (cp == 0x0A) return t::GC_LF;
        if (cp == 0x0D) return t::GC_CR;
        return cp < 0x20 ? t::GC_CONTROL : t::GC_OTHER;
    }
    const uint32_t *r = find_range_row(t::kGraphemeCat, t::kGraphemeCat_count, 3, cp);
    return r != nullptr ? static_cast<int>(r[2]) : t::GC_OTHER;
}

bool is_incb_linker(uint32_t cp) {
    return std::binary_search(t::kInCBLinker, t::kInCBLinker + t::kInCBLinker_count, cp);
}

// The comparison with 0x300 spares the search for lower code points, so no table row may start
// below it.
bool is_incb_extend(uint32_t cp) {
    return cp >= 0x300 && find_range_row(t::kInCBExtend, t::kInCBExtend_count, 2, cp) != nullptr;
}

bool is_control_class(int c) { return c == t::GC_CR || c == t::GC_LF || c == t::GC_CONTROL; }

// Whether a cluster boundary falls between the previous class p and the current class c.
struct GraphemeState {
    bool consonant = false; // a Consonant followed only by InCB Extend or Linker code points
    bool linker = false;    // ... of which at least one Linker
    // True while the text before the boundary ends in a pictograph followed by nothing but Extend
    // code points.
    bool pictograph = false;
    // True when such a sequence has just been closed by one ZWJ; a second ZWJ clears it again.
    bool pictograph_zwj = false;
    // True when the run of regional indicators that ends at the previous code point has an odd
    // length.
    bool ri_odd = false;

    // Must be called before advance() takes in c, because the flags describe the text up to and
    // including p. The rules run in order and the first match decides.
    bool breaks(int p, int c) const {
        using namespace t;
        // Has to precede the control test below, which would otherwise split CR LF into two
        // clusters.
        if (p == GC_CR && c == GC_LF) return false;
        if (is_control_class(p) || is_control_class(c)) return true;
        if (p == GC_L && (c == GC_L || c == GC_V || c == GC_LV || c == GC_LVT)) return false;
        if ((p == GC_LV || p == GC_V) && (c == GC_V || c == GC_T)) return false;
        if ((p == GC_LVT || p == GC_T) && c == GC_T) return false;
        if (c == GC_EXTEND || c == GC_ZWJ || c == GC_SPACING_MARK || p == GC_PREPEND) return false;
        if (c == GC_CONSONANT && consonant && linker) return false;
        if (c == GC_EXTENDED_PICTOGRAPHIC && pictograph_zwj) return false;
        // Pairs flags from the left: with four indicators ri_odd is true, false, true before the
        // second, third and fourth, so the only break falls before the third.
        if (p == GC_REGIONAL_INDICATOR && c == GC_REGIONAL_INDICATOR && ri_odd) return false;
        return true;
    }

    void advance(int c, uint32_t cp) {
        // ASCII can neither continue nor start a conjunct, emoji or flag sequence, so the whole
        // state is reset without table searches.
        if (cp < 0x80) {
            *this = GraphemeState{};
            return;
        }
        // A linker leaves consonant alone, so consonant, linker, consonant stays joined. An Extend
        // code point changes neither flag, and anything else restarts the sequence.
        if (is_incb_linker(cp)) {
            linker = true;
        } else if (!is_incb_extend(cp)) {
            consonant = c == t::GC_CONSONANT;
            linker = false;
        }
        if (c == t::GC_EXTENDED_PICTOGRAPHIC) {
            pictograph = true;
            pictograph_zwj = false;
        } else if (c == t::GC_EXTEND) {
            pictograph_zwj = false;
        } else if (c == t::GC_ZWJ) {
            // The pictograph flag moves into pictograph_zwj, so a following pictograph joins only
            // when this ZWJ came after a pictograph and its Extend marks.
            pictograph_zwj = pictograph;
            pictograph = false;
        } else {
            pictograph = false;
            pictograph_zwj = false;
        }
        ri_odd = c == t::GC_REGIONAL_INDICATOR ? !ri_odd : false;
    }
};

// The (start * 256 + length) entry of a sorted (code point, packed) index, or 0.
uint32_t find_packed(const uint32_t *index, size_t n_values, uint32_t cp) {
    // Lower-bound search over pairs, so the index must be sorted by code point. Zero can stand for
    // "absent" because a real entry has a length of at least one in its low byte.
    const size_t n = n_values / 2;
    size_t lo = 0, hi = n;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (index[2 * mid] < cp) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < n && index[2 * lo] == cp ? index[2 * lo + 1] : 0;
}

int combining_class(uint32_t cp) {
    if (cp < 0x300) return 0;
    const uint32_t *r = find_range_row(t::kCcc, t::kCcc_count, 3, cp);
    return r != nullptr ? static_cast<int>(r[2]) : 0;
}

// The smallest second code point in the composition table, computed once under call_once. nfkc_cps
// skips composite() for anything lower. Hangul vowels and finals are composed by arithmetic and
// not counted here, so the result must not exceed 0x1161.
uint32_t compose_threshold() {
    static uint32_t threshold = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        uint32_t lowest = 0xFFFFFFFFu;
        for (size_t i = 0; i < t::kCompose_count / 3; ++i) lowest = std::min(lowest, t::kCompose[3 * i + 1]);
        threshold = lowest;
    });
    return threshold;
}

uint32_t composite(uint32_t first, uint32_t second) {
    // Leading consonant plus vowel: 0x1112 and 0x1161 give 0xAC00 + (18 * 21 + 0) * 28 = 0xD558.
    if (first >= 0x1100 && first <= 0x1112 && second >= 0x1161 && second <= 0x1175) {
        return 0xAC00 + ((first - 0x1100) * 21 + (second - 0x1161)) * 28;
    }
    // Only a syllable without a final, a multiple of 28 from 0xAC00, can take one: 0xD558 and
    // 0x11AB give 0xD558 + 4 = 0xD55C.
    if (first >= 0xAC00 && first <= 0xD7A3 && (first - 0xAC00) % 28 == 0 && second >= 0x11A8 && second <= 0x11C2) {
        return first + (second - 0x11A7);
    }
    // The other pairs are triples (first, second, composite) sorted by first, then second. Zero
    // means that the pair does not compose.
    size_t lo = 0, hi = t::kCompose_count / 3;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const uint32_t *e = t::kCompose + 3 * mid;
        if (e[0] < first || (e[0] == first && e[1] < second)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < t::kCompose_count / 3 && t::kCompose[3 * lo] == first && t::kCompose[3 * lo + 1] == second) {
        return t::kCompose[3 * lo + 2];
    }
    return 0;
}

} // namespace

// Finds the last run start not above cp and returns that run's letter. The table must begin at 0,
// or a lower cp would index before it.
char major_class(uint32_t cp) {
    const uint32_t *end = t::kMajorStart + t::kMajorStart_count;
    const uint32_t *it = std::upper_bound(t::kMajorStart, end, cp);
    return t::kMajorClass[(it - t::kMajorStart) - 1];
}

bool is_py_digit(uint32_t cp) {
    if (cp >= '0' && cp <= '9') return true;
    return find_range_row(t::kPyDigit, t::kPyDigit_count, 2, cp) != nullptr;
}

std::vector<uint32_t> nfkc_cps(const std::vector<uint32_t> &in) {
    std::vector<uint32_t> d;
    d.reserve(in.size() + 8);
    for (uint32_t cp : in) {
        if (cp >= 0xAC00 && cp <= 0xD7A3) {
            // The inverse of composite(), with 588 = 21 * 28. For 0xD55C, s is 10588, which gives
            // 18, 0 and 4: 0x1112, 0x1161, 0x11AB.
            const uint32_t s = cp - 0xAC00;
            d.push_back(0x1100 + s / 588);
            d.push_back(0x1161 + (s % 588) / 28);
            if (s % 28 != 0) d.push_back(0x11A7 + s % 28);
            continue;
        }
        const uint32_t packed = cp > 0x9F ? find_packed(t::kNfkdIndex, t::kNfkdIndex_count, cp) : 0;
        if (packed == 0) {
            d.push_back(cp);
            continue;
        }
        // The slice is copied without another lookup, so the table must hold complete
        // decompositions.
        const uint32_t *data = t::kNfkdData + (packed >> 8);
        d.insert(d.end(), data, data + (packed & 0xFF));
    }
    // Canonical order: stable sort of every run of two or more non-starters.
    for (size_t i = 0; i < d.size();) {
        if (combining_class(d[i]) == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < d.size() && combining_class(d[j]) != 0) ++j;
        if (j - i >= 2) {
            // The sort has to be stable: marks of equal class keep their order, which is
            // significant in canonical ordering.
            std::stable_sort(d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(j),
                             [](uint32_t a, uint32_t b) { return combining_class(a) < combining_class(b); });
        }
        i = j;
    }
    if (d.empty()) return d;
    std::vector<uint32_t> out;
    out.reserve(d.size());
    out.push_back(d[0]);
    size_t starter = 0;
    // When the text begins with a mark, 256 exceeds every combining class, so the code point after
    // it fails both tests below and is not composed into it.
    int last_class = combining_class(d[0]) != 0 ? 256 : 0;
    const uint32_t threshold = compose_threshold();
    for (size_t i = 1; i < d.size(); ++i) {
        const uint32_t ch = d[i];
        const int cc = combining_class(ch);
        const uint32_t comp = ch >= threshold ? composite(out[starter], ch) : 0;
        // A mark reaches the starter only if nothing was kept in between or the last kept mark has
        // a lower class. For a, 0x0323, 0x0302 the starter becomes 0x1EA1 and then 0x1EAD;
        // last_class stays 0 because a composed mark is not kept.
        if (comp != 0 && (last_class == 0 || last_class < cc)) {
            out[starter] = comp;
            continue;
        }
        out.push_back(ch);
        if (cc == 0) starter = out.size() - 1;
        last_class = cc;
    }
    return out;
}

// ASCII is folded by arithmetic. Other code points may expand, as U+00DF does to two letters, so
// the result is appended rather than returned.
void casefold_append(std::vector<uint32_t> &out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        return;
    }
    const uint32_t packed = find_packed(t::kFoldIndex, t::kFoldIndex_count, cp);
    if (packed == 0) {
        out.push_back(cp);
        return;
    }
    const uint32_t *data = t::kFoldData + (packed >> 8);
    out.insert(out.end(), data, data + (packed & 0xFF));
}

std::string nfkc(const std::string &text) { return utf8_from_cpts(nfkc_cps(cpts_from_utf8(text, kReplace))); }

std::string casefold(const std::string &text) {
    std::vector<uint32_t> out;
    for (uint32_t cp : cpts_from_utf8(text, kReplace)) casefold_append(out, cp);
    return utf8_from_cpts(out);
}

bool is_py_space(uint32_t cp) { return std::binary_search(t::kPySpace, t::kPySpace + t::kPySpace_count, cp); }

// For "a\r\nb" the result is 0, 1, 3, 4. The first code point is handled before the loop because
// no class precedes it.
std::vector<size_t> grapheme_bounds(const char *bytes, size_t len) {
    std::vector<size_t> bounds{0};
    if (len == 0) return bounds;
    GraphemeState state;
    size_t pos = 0;
    uint32_t cp = decode_utf8(bytes, len, pos, kReplace);
    int prev = grapheme_class(cp);
    state.advance(prev, cp);
    while (pos < len) {
        const size_t start = pos;
        cp = decode_utf8(bytes, len, pos, kReplace);
        const int cls = grapheme_class(cp);
        if (state.breaks(prev, cls)) bounds.push_back(start);
        state.advance(cls, cp);
        prev = cls;
    }
    bounds.push_back(len);
    return bounds;
}

// One forward pass notes the start of the first non-space and the end of the last. A start is
// always below len, so first == len means none was found. The result is cut from the original
// bytes, so malformed ones inside it survive unchanged.
std::string py_strip(const std::string &text) {
    const char *s = text.data();
    const size_t len = text.size();
    size_t pos = 0, first = len, last = 0;
    while (pos < len) {
        const size_t start = pos;
        const uint32_t cp = decode_utf8(s, len, pos, kReplace);
        if (is_py_space(cp)) continue;
        if (first == len) first = start;
        last = pos;
    }
    if (first == len) return std::string();
    return text.substr(first, last - first);
}

} // namespace transcribe::unicode
