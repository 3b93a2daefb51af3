/*
 * Turns text into the words that byte-level BPE works on, using UTF-8, character-class and
 * byte-map helpers that can also be called alone. A public pretokenize function passes a splitting
 * routine to the shared driver, which decodes the text into a Scan, lets the routine record cut
 * points and then slices the original bytes into words. The splitters are hand-written ordered
 * alternatives: end stays 0 until one matches, so the order of the tests decides the result. They
 * count in code points, and byte offsets return only when the words are built. Malformed UTF-8
 * throws while the Scan is being built, before any splitting. The class table and byte map are
 * built on first use and only read afterwards.
 */
#include "blocks/unicode.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "blocks/unicode_data.h"

namespace transcribe::unicode {

namespace {

constexpr uint32_t kMaxCpt = 0x10FFFF;
constexpr uint32_t kCR = 0x0D;
constexpr uint32_t kLF = 0x0A;
constexpr uint32_t kSpace = 0x20;
constexpr uint32_t kApostrophe = 0x27;

// Built before main: nothing else in this unit's static initialisation reads it.
const std::unordered_set<uint32_t> white_space_set(data::white_space, data::white_space + data::n_white_space);

// Code points below 0x10000 are answered by one array read; higher ones need a binary search in
// ranges, which saves a dense table of over a million entries.
struct FlagsTable {
    std::vector<data::FlagRange> ranges;
    std::vector<uint16_t> dense; // code points below 0x10000

    FlagsTable() : ranges(data::flag_ranges, data::flag_ranges + data::n_flag_ranges), dense(0x10000, 0) {
        // The last range only marks the end, so stopping one short keeps ranges[i + 1] valid.
        for (size_t i = 0; i + 1 < ranges.size(); ++i) {
            const uint32_t first = ranges[i].first;
            if (first >= dense.size()) break;
            // A range that crosses 0x10000 is clipped here; its upper part is still found through
            // ranges.
            const uint32_t end = std::min<uint32_t>(ranges[i + 1].first, static_cast<uint32_t>(dense.size()));
            std::fill(dense.begin() + first, dense.begin() + end, ranges[i].flags);
        }
        // This must follow the fill, which assigns whole values and would wipe the white-space
        // bit. ORing it in keeps the category flags as well.
        for (size_t i = 0; i < data::n_white_space; ++i) {
            if (data::white_space[i] < dense.size()) dense[data::white_space[i]] |= FLAG_WHITESPACE;
        }
    }
};

const FlagsTable &flags_table() {
    static const FlagsTable table;
    return table;
}

// The mapping is one to one, which is what lets byte_of reverse it.
struct ByteMap {
    std::array<std::string, 256> text;
    std::array<uint32_t, 256> cpt{};
    std::unordered_map<uint32_t, uint8_t> byte_of;

    ByteMap() {
        // Printable Latin-1 bytes keep their own code point; the rest move to U+0100 onwards in order.
        uint32_t next = 0x100;
        // Bytes 0x00 to 0x20 become U+0100 to U+0120, so a space turns into U+0120 and a line feed
        // into U+010A. The last moved byte, 0xAD, lands on U+0143.
        for (int b = 0; b < 256; ++b) {
            const bool kept = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            cpt[b] = kept ? static_cast<uint32_t>(b) : next++;
            text[b] = cpt_to_utf8(cpt[b]);
            byte_of.emplace(cpt[b], static_cast<uint8_t>(b));
        }
    }
};

const ByteMap &byte_map() {
    static const ByteMap map;
    return map;
}

[[noreturn]] void throw_malformed(const char *what) { throw std::invalid_argument(what); }

// --- pre-tokenizer scanning ---------------------------------------------------------------

// The code points of a text with their flags and byte offsets, and the cut points found so far.
class Scan {
public:
    explicit Scan(const std::string &text) : text_(text) {
        // The byte count is an upper bound for the number of code points, so these vectors never
        // reallocate during the loop.
        cpts_.reserve(text.size());
        flags_.reserve(text.size());
        offsets_.reserve(text.size() + 1);
        size_t offset = 0;
        while (offset < text.size()) {
            // The offset must be stored before decoding, because cpt_from_utf8 moves it to the
            // next code point.
            offsets_.push_back(offset);
            const uint32_t c = cpt_from_utf8(text, offset);
            cpts_.push_back(c);
            flags_.push_back(flags_from_cpt(c));
        }
        // The extra entry lets a cut at size() be turned into a byte position like any other.
        offsets_.push_back(text.size());
    }

    size_t size() const { return cpts_.size(); }
    bool has(size_t i) const { return i < cpts_.size(); }
    // The value past the end is above every Unicode code point, so the rules can look ahead to i +
    // 1 without a bounds test; flags gives 0 there for the same reason.
    uint32_t cpt(size_t i) const { return has(i) ? cpts_[i] : 0xFFFFFFFFu; }
    uint16_t flags(size_t i) const { return has(i) ? flags_[i] : 0; }

    bool letter(size_t i) const { return flags(i) & FLAG_LETTER; }
    bool number(size_t i) const { return flags(i) & FLAG_NUMBER; }
    bool mark(size_t i) const { return flags(i) & FLAG_MARK; }
    bool white(size_t i) const { return flags(i) & FLAG_WHITESPACE; }
    bool crlf(size_t i) const { return cpt(i) == kCR || cpt(i) == kLF; }
    bool space(size_t i) const { return cpt(i) == kSpace; }
    // Neither letter, number nor white space (and present).
    bool nonword(size_t i) const { return has(i) && !(flags(i) & (FLAG_LETTER | FLAG_NUMBER | FLAG_WHITESPACE)); }

    // Returns i unchanged when the run is empty or i is already past the end.
    size_t run_end(size_t i, bool (Scan::*pred)(size_t) const) const {
        while (has(i) && (this->*pred)(i)) ++i;
        return i;
    }

    // Cuts are exclusive ends in code points. They must increase strictly and finish at size(): a
    // repeated cut would give an empty word, and words drops whatever follows the last one.
    void cut(size_t end) {
        if (cuts_.empty()) cuts_.reserve(cpts_.size() / 4 + 1);
        cuts_.push_back(end);
    }
    const std::vector<size_t> &cuts() const { return cuts_; }

    std::vector<std::string> words(bool map_bytes) const {
        std::vector<std::string> out;
        out.reserve(cuts_.size());
        size_t start = 0;
        for (size_t end : cuts_) {
            const size_t b0 = offsets_[start], b1 = offsets_[end];
            if (map_bytes) {
                std::string w;
                // Mapped characters lie below U+0800, so each byte grows to two at most.
                w.reserve((b1 - b0) * 2);
                for (size_t b = b0; b < b1; ++b) w += byte_to_unicode(static_cast<uint8_t>(text_[b]));
                out.push_back(std::move(w));
            } else {
                out.push_back(text_.substr(b0, b1 - b0));
            }
            start = end;
        }
        return out;
    }

private:
    // Held by reference, so the text must outlive the Scan.
    const std::string &text_;
    std::vector<uint32_t> cpts_;
    std::vector<uint16_t> flags_;
    std::vector<size_t> offsets_;
    std::vector<size_t> cuts_;
};

// The white-space rule shared by qwen2, granite and tekken; p holds white space.
size_t white_space_word_end(const Scan &s, size_t p) {
    const size_t end = s.run_end(p, &Scan::white);
    // Here end stands for no newline found, since a real hit is always smaller.
    size_t last_newline = end;
    for (size_t i = p; i < end; ++i) {
        if (s.crlf(i)) last_newline = i;
    }
    // The word closes after the last newline in the run. In "  \n  x" the first word is the two
    // spaces and the newline; the next call then sees two spaces and leaves the second one for x.
    if (last_newline != end) return last_newline + 1;
    const size_t n = end - p;
    // Without the test for two or more, a single white space would return p itself, and the
    // caller's loop would stop advancing.
    if (n >= 2 && s.has(end)) return end - 1; // the last one starts the next word
    return end;
}

// Case-insensitive (ASCII) contractions 's 't 'm 'd 're 've 'll; returns the end or 0.
size_t contraction_end(const Scan &s, size_t p, bool fold_case) {
    // Zero can mean no match because a real match ends at p + 2 or later.
    if (s.cpt(p) != kApostrophe || !s.has(p + 1)) return 0;
    auto fold = [&](size_t i) { return fold_case ? tolower_ascii(s.cpt(i)) : s.cpt(i); };
    const uint32_t a = fold(p + 1);
    // No word boundary is required after the letter, so "'some" gives "'s" and then "ome".
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return p + 2;
    if (!s.has(p + 2)) return 0;
    const uint32_t b = fold(p + 2);
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return p + 3;
    return 0;
}

// qwen2 and granite differ only in how many digits a number word takes and in the newlines
// that close a run of other characters.
void split_qwen2_like(Scan &s, size_t max_digits, bool newlines_after_other) {
    size_t p = 0;
    while (p < s.size()) {
        size_t end = contraction_end(s, p, true);
        // One leading code point that is neither newline nor digit may join the letters, so "
        // hello" and "(hello" are single words. If p is a letter itself, the run simply continues
        // from p + 1.
        if (end == 0 && !s.crlf(p) && !s.number(p) && (s.letter(p) || s.letter(p + 1))) {
            end = s.run_end(p + 1, &Scan::letter);
        }
        // With max_digits 1, "2024" becomes four words; with 3 it becomes "202" and "4".
        if (end == 0 && s.number(p)) {
            end = p + 1;
            while (end - p < max_digits && s.number(end)) ++end;
        }
        if (end == 0) {
            const size_t q = s.space(p) ? p + 1 : p;
            // For a space that ends the text, q is past the end, the run is empty and end becomes
            // p + 1.
            const bool trailing_space = s.space(p) && !s.has(p + 1);
            if (trailing_space || s.nonword(q)) {
                end = s.run_end(q, &Scan::nonword);
                // With the option on, "!\n\n" is one word; otherwise the newlines fall to the
                // white-space rule.
                if (newlines_after_other) end = s.run_end(end, &Scan::crlf);
            }
        }
        if (end == 0 && s.white(p)) end = white_space_word_end(s, p);
        // Guarantees progress when no rule matched.
        if (end == 0) end = p + 1;
        s.cut(end);
        p = end;
    }
}

// tekken's letter classes: U holds upper-or-other letters and marks (no ASCII a-z), W
// lower-or-other letters and marks (no ASCII A-Z).
bool in_u(const Scan &s, size_t i) {
    // A non-ASCII letter such as é belongs to both classes whatever its case, which is why the U
    // run below may have to give characters back.
    const uint32_t c = s.cpt(i);
    return (s.letter(i) || s.mark(i)) && !(c >= 'a' && c <= 'z');
}
bool in_w(const Scan &s, size_t i) {
    const uint32_t c = s.cpt(i);
    return (s.letter(i) || s.mark(i)) && !(c >= 'A' && c <= 'Z');
}
bool tekken_prefix(const Scan &s, size_t i) { return s.has(i) && !s.crlf(i) && !s.letter(i) && !s.number(i); }

// U* W+ from `from`, giving back from the U run when W+ finds nothing; 0 when it fails.
size_t lower_ending_match(const Scan &s, size_t from) {
    size_t u = from;
    while (s.has(u) && in_u(s, u)) ++u;
    size_t w = u;
    while (s.has(w) && in_w(s, w)) ++w;
    if (w > u) return w;
    // Everything from i to u has already failed in_w, so a W run starting at i - 1 is exactly one
    // long and ends at i. "ÉCOLE" backs up to É and returns 1, while "HELLO" finds nothing and
    // returns 0.
    for (size_t i = u; i > from; --i) {
        if (in_w(s, i - 1)) return i;
    }
    return 0;
}

// U+ W* from `from`; 0 when it fails.
size_t upper_starting_match(const Scan &s, size_t from) {
    size_t u = from;
    while (s.has(u) && in_u(s, u)) ++u;
    if (u == from) return 0;
    while (s.has(u) && in_w(s, u)) ++u;
    return u;
}

void split_tekken(Scan &s) {
    size_t p = 0;
    while (p < s.size()) {
        const bool prefixed = tekken_prefix(s, p);
        size_t end = 0;
        // Lower-ending matches are tried before upper-starting ones, each first with the prefix
        // and then without. " HelloWorld" gives " Hello" and "World"; " NASA" fails both
        // lower-ending tries and is taken whole by the upper-starting one.
        if (prefixed) end = lower_ending_match(s, p + 1);
        if (end == 0) end = lower_ending_match(s, p);
        if (end == 0 && prefixed) end = upper_starting_match(s, p + 1);
        if (end == 0) end = upper_starting_match(s, p);
        if (end == 0 && s.number(p)) end = p + 1;
        if (end == 0) {
            const size_t q = (s.space(p) && s.nonword(p + 1)) ? p + 1 : p;
            if (s.nonword(q)) {
                // Slashes are part of the run already, so the loop below matters once a newline
                // has ended it: "!\n/x" gives "!\n/" and "x".
                end = s.run_end(q, &Scan::nonword);
                while (s.has(end) && (s.crlf(end) || s.cpt(end) == '/')) ++end;
            }
        }
        if (end == 0 && s.white(p)) end = white_space_word_end(s, p);
        if (end == 0) end = p + 1;
        s.cut(end);
        p = end;
    }
}

void split_gpt2(Scan &s) {
    size_t p = 0;
    while (p < s.size()) {
        // Case matters here, so "'S" is split into "'" and "S".
        size_t end = contraction_end(s, p, false);
        if (end == 0) {
            // Only a plain space may lead the next word, and digit runs have no length limit.
            const size_t q = s.space(p) ? p + 1 : p;
            if (s.letter(q)) {
                end = s.run_end(q, &Scan::letter);
            } else if (s.number(q)) {
                end = s.run_end(q, &Scan::number);
            } else if (s.nonword(q)) {
                end = s.run_end(q, &Scan::nonword);
            }
        }
        if (end == 0 && s.white(p)) {
            const size_t run = s.run_end(p, &Scan::white);
            // White space that reaches the end of the text stays together as one word.
            if (run == s.size()) {
                end = run;
            } else {
                // Every white-space code point but the last is a word of its own; the last one
                // may lead the next word.
                for (size_t i = p + 1; i < run; ++i) s.cut(i);
                // Going back to the last white space lets it lead the next word: "a   b" gives
                // "a", " ", " " and " b". On that second visit the run has length 1, so this
                // branch cannot repeat forever.
                if (run - p >= 2) {
                    p = run - 1;
                    continue;
                }
                end = p + 1;
            }
        }
        if (end == 0) end = p + 1;
        s.cut(end);
        p = end;
    }
}

std::vector<std::string> pretokenize(const std::string &text, void (*split)(Scan &), bool map_bytes) {
    if (text.empty()) return {};
    Scan s(text);
    split(s);
    return s.words(map_bytes);
}

} // namespace

size_t len_utf8(uint8_t byte) {
    static const uint8_t lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    // Nothing is validated: 0xF8 gives 4 although cpt_from_utf8 rejects it.
    return lengths[byte >> 4];
}

std::string cpt_to_utf8(uint32_t cpt) {
    std::string out;
    if (cpt < 0x80) {
        out.push_back(static_cast<char>(cpt));
    } else if (cpt < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cpt >> 6)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC. Surrogates also pass through this branch.
        out.push_back(static_cast<char>(0xE0 | (cpt >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= kMaxCpt) {
        out.push_back(static_cast<char>(0xF0 | (cpt >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else {
        throw std::invalid_argument("transcribe::unicode: codepoint out of range");
    }
    return out;
}

// The offset moves only after the whole sequence has been checked, so after a throw it still marks
// the start of the bad sequence.
uint32_t cpt_from_utf8(const std::string &text, size_t &offset) {
    if (offset >= text.size()) throw_malformed("transcribe::unicode: malformed UTF-8 lead byte");
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    // The bounds test makes a sequence cut off by the end of the text malformed instead of reading
    // past it.
    const auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    const size_t o = offset;
    const uint8_t lead = byte(o);
    if (lead < 0x80) {
        offset += 1;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        if (!continuation(o + 1)) throw_malformed("transcribe::unicode: malformed UTF-8 (2-byte)");
        offset += 2;
        return (uint32_t(lead & 0x1F) << 6) | (byte(o + 1) & 0x3F);
    }
    if ((lead & 0xF0) == 0xE0) {
        if (!continuation(o + 1) || !continuation(o + 2)) throw_malformed("transcribe::unicode: malformed UTF-8 (3-byte)");
        offset += 3;
        return (uint32_t(lead & 0x0F) << 12) | (uint32_t(byte(o + 1) & 0x3F) << 6) | (byte(o + 2) & 0x3F);
    }
    if ((lead & 0xF8) == 0xF0) {
        if (!continuation(o + 1) || !continuation(o + 2) || !continuation(o + 3)) {
            throw_malformed("transcribe::unicode: malformed UTF-8 (4-byte)");
        }
        offset += 4;
        return (uint32_t(lead & 0x07) << 18) | (uint32_t(byte(o + 1) & 0x3F) << 12) |
               (uint32_t(byte(o + 2) & 0x3F) << 6) | (byte(o + 3) & 0x3F);
    }
    // Reached by stray continuation bytes and by leads from 0xF8 up.
    throw_malformed("transcribe::unicode: malformed UTF-8 lead byte");
}

std::vector<uint32_t> cpts_from_utf8(const std::string &text) {
    std::vector<uint32_t> out;
    out.reserve(text.size());
    size_t offset = 0;
    while (offset < text.size()) out.push_back(cpt_from_utf8(text, offset));
    return out;
}

const uint32_t *find_range_row(const uint32_t *rows, size_t n_values, size_t stride, uint32_t cp) {
    // n_values counts single integers, not rows, so it must be divided by the stride. The search
    // keeps hi exclusive, and a code point in a gap between two rows ends with lo equal to hi.
    size_t lo = 0, hi = n_values / stride;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const uint32_t *r = rows + stride * mid;
        if (r[1] < cp) {
            lo = mid + 1;
        } else if (r[0] > cp) {
            hi = mid;
        } else {
            return r;
        }
    }
    return nullptr;
}

uint16_t flags_from_cpt(uint32_t cpt) {
    const FlagsTable &t = flags_table();
    if (cpt < t.dense.size()) return t.dense[cpt];
    // Finds the first range starting after cpt; the one before it holds cpt. Values from 0x110000
    // up land on the closing range and get 0.
    auto it = std::upper_bound(t.ranges.begin(), t.ranges.end(), cpt,
                               [](uint32_t c, const data::FlagRange &r) { return c < r.first; });
    uint16_t flags = it == t.ranges.begin() ? 0 : std::prev(it)->flags;
    // The ranges carry no white-space bit of their own here, so it is added as the dense table
    // does.
    if (white_space_set.count(cpt)) flags |= FLAG_WHITESPACE;
    return flags;
}

uint32_t tolower_ascii(uint32_t cpt) { return (cpt >= 'A' && cpt <= 'Z') ? cpt + ('a' - 'A') : cpt; }

// The reference stays valid until program exit because the map is a function-local static.
const std::string &byte_to_unicode(uint8_t byte) { return byte_map().text[byte]; }

int unicode_to_byte(const std::string &utf8) {
    if (utf8.empty()) return -1;
    uint32_t cpt = 0;
    try {
        size_t offset = 0;
        cpt = cpt_from_utf8(utf8, offset);
        // Leftover bytes mean more than one character, which cannot stand for a single byte.
        if (offset != utf8.size()) return -1;
    } catch (const std::invalid_argument &) {
        return -1;
    }
    const auto &map = byte_map().byte_of;
    auto it = map.find(cpt);
    return it == map.end() ? -1 : it->second;
}

std::vector<std::string> pretokenize_qwen2(const std::string &text) {
    // Lambdas without captures convert to the plain function pointer that pretokenize takes, so
    // the two settings are fixed inside the lambda.
    return pretokenize(text, [](Scan &s) { split_qwen2_like(s, 1, true); }, true);
}

std::vector<std::string> pretokenize_granite(const std::string &text) {
    return pretokenize(text, [](Scan &s) { split_qwen2_like(s, 3, false); }, true);
}

std::vector<std::string> pretokenize_tekken(const std::string &text) { return pretokenize(text, split_tekken, true); }

std::vector<std::string> pretokenize_gpt2(const std::string &text) { return pretokenize(text, split_gpt2, true); }

std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string &text) {
    // Uses the same splitter as pretokenize_gpt2, so the cuts are identical and only the byte
    // mapping is skipped.
    return pretokenize(text, split_gpt2, false);
}

} // namespace transcribe::unicode
