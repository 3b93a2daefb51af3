// CTC label text: transcript words with their CTC labels, the text normalisation that matches the
// CTC alphabet (NFKC, full case folding, punctuation removed), and the CJK script test.
#include <algorithm>
#include <mutex>

#include "arch/cohere_v2/text_processor.h"
#include "arch/cohere_v2/unicode_tables.h"
#include "blocks/unicode.h"

namespace transcribe::cohere_v2 {

namespace t = tables;

namespace {

std::vector<uint32_t> to_cps(const std::string &text) {
    std::vector<uint32_t> cps;
    cps.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) cps.push_back(detail::utf8_next(text.data(), text.size(), &pos));
    return cps;
}

// Encodes one code point as UTF-8 in one to four bytes. U+00E9 takes the two-byte branch: 0xC0 | 3
// and 0x80 | 0x29 give C3 A9.
void append_cp(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string from_cps(const std::vector<uint32_t> &cps) {
    std::string out;
    out.reserve(cps.size());
    for (uint32_t cp : cps) append_cp(out, cp);
    return out;
}

// The (start * 256 + length) entry of a sorted (code point, packed) index, or 0.
uint32_t find_packed(const uint32_t *index, size_t n_values, uint32_t cp) {
    // n_values counts integers, two per entry. The search finds the first entry not below cp, so
    // the final check must still test for an exact match. Callers unpack the result as start =
    // packed >> 8 and length = packed & 0xFF.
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
    const uint32_t *r = unicode::find_range_row(t::kCcc, t::kCcc_count, 3, cp);
    return r != nullptr ? static_cast<int>(r[2]) : 0;
}

// Each table entry starts a run of one class, so the entry before the first greater start covers
// cp. The table must begin at or below the lowest code point passed in, or the index would be -1.
char major_class(uint32_t cp) {
    const uint32_t *end = t::kMajorStart + t::kMajorStart_count;
    const uint32_t *it = std::upper_bound(t::kMajorStart, end, cp);
    return t::kMajorClass[(it - t::kMajorStart) - 1];
}

bool is_digit(uint32_t cp) {
    if (cp >= '0' && cp <= '9') return true;
    return unicode::find_range_row(t::kPyDigit, t::kPyDigit_count, 2, cp) != nullptr;
}

// The smallest second element of any pair in the composition table, computed once under call_once.
// nfkc_cps skips the pair lookup for code points below it, which covers most plain text. It must
// not exceed 0x1161, or the arithmetic Hangul cases in composite would never be reached.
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

// Returns the single code point that a pair composes to, or 0 if there is none. Hangul is computed
// instead of looked up: 0x1112 + 0x1161 gives 0xAC00 + 18 * 21 * 28 = 0xD558, and adding the final
// 0x11AB gives 0xD55C.
uint32_t composite(uint32_t first, uint32_t second) {
    if (first >= 0x1100 && first <= 0x1112 && second >= 0x1161 && second <= 0x1175) {
        return 0xAC00 + ((first - 0x1100) * 21 + (second - 0x1161)) * 28;
    }
    // A final consonant joins only a syllable that has none yet, which is when the offset is a
    // multiple of 28.
    if (first >= 0xAC00 && first <= 0xD7A3 && (first - 0xAC00) % 28 == 0 && second >= 0x11A8 && second <= 0x11C2) {
        return first + (second - 0x11A7);
    }
    // Binary search over (first, second, composite) triples, which must be sorted by first and
    // then by second.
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

// NFKC in three passes that depend on each other: decompose everything, put combining marks into
// canonical order, then compose in place. Composition relies on the sorted marks to tell whether a
// mark is blocked from its starter.
std::vector<uint32_t> nfkc_cps(const std::vector<uint32_t> &in) {
    std::vector<uint32_t> d;
    d.reserve(in.size() + 8);
    for (uint32_t cp : in) {
        if (cp >= 0xAC00 && cp <= 0xD7A3) {
            // The reverse of the arithmetic in composite, with 588 = 21 * 28. For 0xD55C, s =
            // 10588 gives leading 18, vowel 0 and final 4, so 0x1112, 0x1161, 0x11AB.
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
        const uint32_t *data = t::kNfkdData + (packed >> 8);
        // The inserted sequence is not decomposed again, so the table has to hold full
        // decompositions.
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
            // Stability matters: marks of equal class must keep their order, since swapping them
            // would change the text.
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
    // 256 is above every combining class, so a text that begins with a mark composes nothing onto
    // it until a real starter arrives.
    int last_class = combining_class(d[0]) != 0 ? 256 : 0;
    const uint32_t threshold = compose_threshold();
    for (size_t i = 1; i < d.size(); ++i) {
        const uint32_t ch = d[i];
        const int cc = combining_class(ch);
        const uint32_t comp = ch >= threshold ? composite(out[starter], ch) : 0;
        // A character joins the starter only if nothing stands between them or the last kept mark
        // has a lower class. For e, U+0323 (class 220), U+0302 (class 230), the first pair gives
        // U+1EB9 and the second U+1EC7. last_class stays unchanged after a join because the mark
        // was absorbed.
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

// Appends to out because full folding can turn one code point into several, as U+00DF into two
// letters s.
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

bool is_no_space_language(const std::string &language) { return language == "ja" || language == "zh"; }

bool is_ascii_alnum(uint32_t cp) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

// Han ideographs and kana, including half-width katakana. Hangul is not in the ranges, so Korean
// text counts as letters but not as CJK.
bool is_cjk_letter(uint32_t cp) {
    static const uint32_t kRanges[][2] = {
        {0x4E00, 0x9FFF},   {0x3400, 0x4DBF}, {0x20000, 0x2A6DF}, {0x2A700, 0x2CEAF}, {0xF900, 0xFAFF},
        {0x2F800, 0x2FA1F}, {0x3040, 0x30FF}, {0x31F0, 0x31FF},   {0xFF66, 0xFF9F},
    };
    for (const auto &r : kRanges) {
        if (cp >= r[0] && cp <= r[1]) return true;
    }
    return false;
}

} // namespace

namespace detail {

std::string nfkc(const std::string &text) { return from_cps(nfkc_cps(to_cps(text))); }

std::string casefold(const std::string &text) {
    std::vector<uint32_t> out;
    for (uint32_t cp : to_cps(text)) casefold_append(out, cp);
    return from_cps(out);
}

} // namespace detail

// Spaces are dropped altogether when by_language is false or the language is Japanese or Chinese;
// otherwise a run of whitespace becomes one space. NFKC runs first, so full-width letters and
// digits reach the ASCII branch below.
std::string normalize_ctc_text(const std::string &text, bool by_language, const std::string &language) {
    const bool no_space = !by_language || is_no_space_language(language);
    const std::vector<uint32_t> cps = nfkc_cps(to_cps(text));
    std::vector<uint32_t> out;
    out.reserve(cps.size());
    bool last_space = false;
    const size_t n = cps.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = cps[i];
        if (detail::is_py_space(c)) {
            if (no_space) continue;
            if (!out.empty() && !last_space) {
                out.push_back(' ');
                last_space = true;
            }
            continue;
        }
        last_space = false;
        if (is_ascii_alnum(c)) {
            casefold_append(out, c);
            continue;
        }
        if (c < 0x20 || c == 0x7F) continue;
        switch (major_class(c)) {
        case 'C':
            break;
        case 'P':
        case 'S':
            // A full stop or Arabic decimal separator survives as '.' between two digits, so "3.5"
            // keeps it and "end." loses it. In no-space mode it is kept everywhere.
            if ((c == 0x2E || c == 0x66B) &&
                (no_space || (i > 0 && i + 1 < n && is_digit(cps[i - 1]) && is_digit(cps[i + 1])))) {
                out.push_back('.');
            }
            break;
        default: // L, M, N, Z
            casefold_append(out, c);
            break;
        }
    }
    std::string result = py_strip(from_cps(out));
    if (no_space) result.erase(std::remove(result.begin(), result.end(), ' '), result.end());
    return result;
}

bool is_chinese_or_japanese_script(const std::string &text) {
    int64_t letters = 0, cjk = 0;
    for (uint32_t cp : to_cps(text)) {
        bool letter;
        if (cp < 0x80) {
            letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
        } else {
            letter = major_class(cp) == 'L';
        }
        if (!letter) continue;
        ++letters;
        if (is_cjk_letter(cp)) ++cjk;
    }
    // CJK must be more than half of the letters: 2 of 3 passes (3 < 4), 2 of 4 does not (4 < 4).
    // Text without letters gives false.
    return letters > 0 && letters < 2 * cjk;
}

// Splits the text into words along its token boundaries, then normalises each word and encodes it
// again to get its CTC labels. The displayed word text comes from the original tokens, so it keeps
// case and punctuation that the labels lack.
void TextProcessor::map_to_ctc_labels(const std::string &text, const std::string &language,
                                      std::vector<CtcWord> &words, bool &outside_vocabulary) const {
    words.clear();
    outside_vocabulary = false;
    const std::vector<int32_t> ids = encode(text);
    const bool no_space = is_no_space_language(language);
    std::vector<std::vector<int32_t>> groups;
    for (int32_t id : ids) {
        // A token with the word-start marker opens a new word, and so does the first token even
        // without it. In Japanese and Chinese every token is a word of its own.
        if (no_space || groups.empty() || token(id).compare(0, 3, kWordStartUtf8) == 0) groups.emplace_back();
        groups.back().push_back(id);
    }
    for (const auto &group : groups) {
        CtcWord word;
        word.word_text = tokens_to_string(group.data(), group.size());
        const std::string normalized = normalize_ctc_text(word.word_text, true, language);
        if (!normalized.empty()) {
            for (int32_t id : encode(normalized)) {
                // An id outside the vocabulary counts as -1 and is skipped silently; only -2 in
                // the table reports text the CTC head cannot express.
                const int32_t label = id >= 0 && id < n_tokens() ? ctc_token_to_label[static_cast<size_t>(id)] : -1;
                if (label >= 0) {
                    word.label_ids.push_back(label);
                } else if (label == -2) {
                    outside_vocabulary = true;
                }
            }
        }
        // A word without labels, such as lone punctuation, is still kept so that no transcript
        // text is lost.
        words.push_back(std::move(word));
    }
}

} // namespace transcribe::cohere_v2
