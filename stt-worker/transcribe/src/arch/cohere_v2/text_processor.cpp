/*
 * Turns text into token ids and ids back into text, using tables that load fills from GGUF
 * metadata, so load has to succeed first. Encoding matches special tokens on the raw bytes, then
 * splits the text between them into grapheme clusters, maps these through a precompiled character
 * trie, marks word starts and merges symbols in rank order. Decoding reverses the marks, joins
 * byte tokens back into UTF-8 and drops one leading space. Both directions share one UTF-8 reader,
 * which yields U+FFFD for a malformed byte and moves on by one, so scans over bad input still end.
 */
#include "arch/cohere_v2/text_processor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <queue>

#include "arch/cohere_v2/unicode_tables.h"
#include "blocks/unicode.h"
#include "gguf.h"
#include "core/log.h"
#include "transcribe.h"

namespace transcribe::cohere_v2 {

namespace t = tables;

namespace detail {

// Needs *pos < len, as the lead byte is read unchecked. Malformed input returns U+FFFD and
// consumes one byte, so the next call retries at the following byte. Example: E2 96 81 starts with
// 2, becomes 0x96 after the second byte and 0x2581 after the third, and *pos grows by 3.
uint32_t utf8_next(const char *bytes, size_t len, size_t *pos) {
    const auto *s = reinterpret_cast<const unsigned char *>(bytes);
    const size_t i = *pos;
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
        *pos = i + 1;
        return b0;
    }
    int extra = 0;
    uint32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
    } else {
        *pos = i + 1;
        return 0xFFFD;
    }
    // len - i counts the lead byte too, so a three-byte lead (extra = 2) with only 2 bytes left
    // fails here, before the loop could read past the end.
    if (len - i <= static_cast<size_t>(extra)) {
        *pos = i + 1;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char b = s[i + static_cast<size_t>(k)];
        if ((b & 0xC0) != 0x80) {
            *pos = i + 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point that needs this many continuation bytes. It rejects overlong forms: C0
    // 80 decodes to 0, which is below 0x80. Index 0 is not used, because one-byte characters have
    // already returned.
    static const uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        *pos = i + 1;
        return 0xFFFD;
    }
    *pos = i + 1 + static_cast<size_t>(extra);
    return cp;
}

// The binary search relies on kPySpace being sorted in ascending order.
bool is_py_space(uint32_t cp) { return std::binary_search(t::kPySpace, t::kPySpace + t::kPySpace_count, cp); }

bool utf8_valid(const char *bytes, size_t len) {
    size_t pos = 0;
    while (pos < len) {
        const size_t start = pos;
        const uint32_t cp = utf8_next(bytes, len, &pos);
        // A replacement that consumed one byte is an error unless the byte really was EF BF BD.
        if (cp == 0xFFFD && pos - start == 1) return false;
    }
    return true;
}

std::vector<size_t> grapheme_boundaries(const std::string &text) { return grapheme_bounds(text.data(), text.size()); }

} // namespace detail

namespace {

using detail::is_py_space;
using detail::utf8_next;

constexpr const char *kLogTag = "cohere_v2";

// ASCII below 0x7F is classified without a table search; 0x7F itself goes to the table. Code
// points in no table row count as GC_OTHER.
int grapheme_class(uint32_t cp) {
    if (cp < 0x7F) {
        if (cp == 0x0A) return t::GC_LF;
        if (cp == 0x0D) return t::GC_CR;
        return cp < 0x20 ? t::GC_CONTROL : t::GC_OTHER;
    }
    const uint32_t *r = unicode::find_range_row(t::kGraphemeCat, t::kGraphemeCat_count, 3, cp);
    return r != nullptr ? static_cast<int>(r[2]) : t::GC_OTHER;
}

bool is_incb_linker(uint32_t cp) {
    return std::binary_search(t::kInCBLinker, t::kInCBLinker + t::kInCBLinker_count, cp);
}

// The test against 0x300 spares low code points the range search.
bool is_incb_extend(uint32_t cp) {
    return cp >= 0x300 && unicode::find_range_row(t::kInCBExtend, t::kInCBExtend_count, 2, cp) != nullptr;
}

bool is_control_class(int c) { return c == t::GC_CR || c == t::GC_LF || c == t::GC_CONTROL; }

// Whether a cluster boundary falls between the previous class p and the current class c.
struct GraphemeState {
    bool consonant = false; // a Consonant followed only by InCB Extend or Linker code points
    bool linker = false;    // ... of which at least one Linker
    // True after a pictograph that only GC_EXTEND code points have followed; this is what allows a
    // joiner to arm pictograph_zwj.
    bool pictograph = false;
    // True only directly after a ZWJ that ended such a run. An Extend after the ZWJ clears it
    // again.
    bool pictograph_zwj = false;
    // True when the run of regional indicators up to the previous code point has odd length, so
    // the next one completes a pair.
    bool ri_odd = false;

    // Uses the state as it stood after p, so it must be called before advance(c). The order of the
    // tests matters: CR LF has to be kept together before the control test, which would split it.
    bool breaks(int p, int c) const {
        using namespace t;
        if (p == GC_CR && c == GC_LF) return false;
        // Comes before the Extend test, so a combining mark after a newline starts a cluster of
        // its own.
        if (is_control_class(p) || is_control_class(c)) return true;
        if (p == GC_L && (c == GC_L || c == GC_V || c == GC_LV || c == GC_LVT)) return false;
        if ((p == GC_LV || p == GC_V) && (c == GC_V || c == GC_T)) return false;
        if ((p == GC_LVT || p == GC_T) && c == GC_T) return false;
        if (c == GC_EXTEND || c == GC_ZWJ || c == GC_SPACING_MARK || p == GC_PREPEND) return false;
        // Keeps a conjunct whole: a consonant joins the previous cluster if a consonant came
        // before and a linker lies in between.
        if (c == GC_CONSONANT && consonant && linker) return false;
        if (c == GC_EXTENDED_PICTOGRAPHIC && pictograph_zwj) return false;
        // Flags pair up from the left. With four indicators ri_odd runs true, false, true, false,
        // so the only break falls before the third.
        if (p == GC_REGIONAL_INDICATOR && c == GC_REGIONAL_INDICATOR && ri_odd) return false;
        return true;
    }

    // Folds one code point into the state, once breaks has been asked about it. An ASCII code
    // point ends every sequence tracked here, so the whole state is reset.
    void advance(int c, uint32_t cp) {
        if (cp < 0x80) {
            *this = GraphemeState{};
            return;
        }
        if (is_incb_linker(cp)) {
            linker = true;
        } else if (!is_incb_extend(cp)) {
            // A code point that neither extends nor links restarts the tracking. Clearing linker
            // here means that a linker seen before the consonant does not count.
            consonant = c == t::GC_CONSONANT;
            linker = false;
        }
        if (c == t::GC_EXTENDED_PICTOGRAPHIC) {
            pictograph = true;
            pictograph_zwj = false;
        } else if (c == t::GC_EXTEND) {
            pictograph_zwj = false;
        } else if (c == t::GC_ZWJ) {
            pictograph_zwj = pictograph;
            pictograph = false;
        } else {
            pictograph = false;
            pictograph_zwj = false;
        }
        ri_odd = c == t::GC_REGIONAL_INDICATOR ? !ri_odd : false;
    }
};

// Double-array unit fields of the precompiled character map.
uint32_t unit_offset(uint32_t u) { return (u >> 10) << ((u & 0x200) >> 6); }
// Bit 31 stays in the mask, so a unit that has it set can never equal a byte label from 1 to 255.
uint32_t unit_label(uint32_t u) { return u & 0x800000FFu; }
// Bit 8 says that a key ends at this unit and that a value unit hangs below it.
bool unit_has_leaf(uint32_t u) { return ((u >> 8) & 1) != 0; }

// Logs and hands back the error code, so that load can report and leave in one statement.
int fail(const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: tokenizer: %s", kLogTag, message);
    return TRANSCRIBE_ERR_GGUF;
}

// GGUF readers: false when the key is absent or of another type.
bool read_str_array(const gguf_context *ctx, const char *key, std::vector<std::string> &out) {
    // An empty array is accepted and gives an empty vector; callers that need entries check for
    // that themselves. A false return can leave out partly filled.
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) {
        return false;
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    out.clear();
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char *s = gguf_get_arr_str(ctx, id, i);
        if (s == nullptr) return false;
        out.emplace_back(s);
    }
    return true;
}

bool read_i32_array(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_INT32) {
        return false;
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    out.assign(n, 0);
    if (n > 0) {
        const void *data = gguf_get_arr_data(ctx, id);
        if (data == nullptr) return false;
        std::memcpy(out.data(), data, n * sizeof(int32_t));
    }
    return true;
}

// The value is widened to 64 bits, so a uint32 above the int32 range stays positive and the
// caller's range check rejects it.
bool read_id(const gguf_context *ctx, const char *key, int64_t &out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return false;
    const gguf_type type = gguf_get_kv_type(ctx, id);
    if (type == GGUF_TYPE_UINT32) {
        out = gguf_get_val_u32(ctx, id);
        return true;
    }
    if (type == GGUF_TYPE_INT32) {
        out = gguf_get_val_i32(ctx, id);
        return true;
    }
    return false;
}

bool read_u8_array(const gguf_context *ctx, const char *key, std::vector<uint8_t> &out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return false;
    const gguf_type type = gguf_get_arr_type(ctx, id);
    // Both signed and unsigned byte arrays are accepted, since the bytes are copied unchanged.
    if (type != GGUF_TYPE_UINT8 && type != GGUF_TYPE_INT8) return false;
    const size_t n = gguf_get_arr_n(ctx, id);
    out.assign(n, 0);
    if (n > 0) {
        const void *data = gguf_get_arr_data(ctx, id);
        if (data == nullptr) return false;
        std::memcpy(out.data(), data, n);
    }
    return true;
}

// Packs a pair into one key: (5, 7) becomes 0x0000000500000007. The casts through uint32_t stop a
// negative right id from filling the upper half with ones. The all-ones key marks an empty slot,
// and only the pair (-1, -1) would produce it.
uint64_t merge_key(int32_t left, int32_t right) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// Returns the start of each cluster and then len, so n clusters give n + 1 offsets. "e", U+0301
// and "x" take 1 + 2 + 1 bytes and give {0, 3, 4}. Empty input gives {0}, which callers read as no
// clusters.
std::vector<size_t> grapheme_bounds(const char *bytes, size_t len) {
    std::vector<size_t> bounds{0};
    if (len == 0) return bounds;
    GraphemeState state;
    size_t pos = 0;
    uint32_t cp = utf8_next(bytes, len, &pos);
    int prev = grapheme_class(cp);
    state.advance(prev, cp);
    while (pos < len) {
        const size_t start = pos;
        cp = utf8_next(bytes, len, &pos);
        const int cls = grapheme_class(cp);
        if (state.breaks(prev, cls)) bounds.push_back(start);
        state.advance(cls, cp);
        prev = cls;
    }
    bounds.push_back(len);
    return bounds;
}

// One forward pass remembers where the first non-space starts and where the last one ends. For "
// a b " these are 2 and 5, so the three bytes "a b" remain. If first is still len, the text was
// empty or all space.
std::string py_strip(const std::string &text) {
    const char *s = text.data();
    const size_t len = text.size();
    size_t pos = 0, first = len, last = 0;
    while (pos < len) {
        const size_t start = pos;
        const uint32_t cp = utf8_next(s, len, &pos);
        if (is_py_space(cp)) continue;
        if (first == len) first = start;
        last = pos;
    }
    if (first == len) return std::string();
    return text.substr(first, last - first);
}

// -1 means that no token exists for this character or byte, and a false root entry means that no
// charsmap key starts with this byte.
TextProcessor::TextProcessor() {
    std::fill(std::begin(ascii_ids), std::end(ascii_ids), -1);
    std::fill(std::begin(byte_ids), std::end(byte_ids), -1);
    std::fill(std::begin(root_has_child), std::end(root_has_child), false);
}

// The order of steps matters: the piece index must exist before byte names and merges are looked
// up, and codepoint_ids must be filled before ascii_ids is copied from it. A failure returns at
// once and leaves the members filled so far.
int TextProcessor::load(const gguf_context *ctx) {
    std::vector<std::string> &tokens = vocab.pieces;
    std::vector<int32_t> &token_types = vocab.token_types;
    if (ctx == nullptr || !read_str_array(ctx, "tokenizer.ggml.tokens", tokens) || tokens.empty()) {
        return fail("tokenizer.ggml.tokens missing or not a string array");
    }
    const size_t n = tokens.size();
    if (!read_i32_array(ctx, "tokenizer.ggml.token_type", token_types) || token_types.size() != n) {
        return fail("tokenizer.ggml.token_type missing or not int32[n_tokens]");
    }
    if (!read_i32_array(ctx, "stt.cohere_v2.ctc.token_to_label", ctc_token_to_label) ||
        ctc_token_to_label.size() != n) {
        return fail("stt.cohere_v2.ctc.token_to_label missing or not int32[n_tokens]");
    }
    // Negative labels are allowed only as the sentinels -1 and -2.
    for (int32_t label : ctc_token_to_label) {
        if (label < -2) return fail("stt.cohere_v2.ctc.token_to_label holds an unknown sentinel");
    }
    int64_t unk = -1;
    if (!read_id(ctx, "tokenizer.ggml.unknown_token_id", unk) || unk < 0 || unk >= static_cast<int64_t>(n)) {
        return fail("tokenizer.ggml.unknown_token_id missing or out of range");
    }
    vocab.unknown_token_id = static_cast<int32_t>(unk);
    if (!read_u8_array(ctx, "tokenizer.ggml.precompiled_charsmap", charsmap)) {
        return fail("tokenizer.ggml.precompiled_charsmap missing or not a byte array");
    }
    std::vector<std::string> merges;
    if (!read_str_array(ctx, "tokenizer.ggml.merges", merges)) {
        return fail("tokenizer.ggml.merges missing or not a string array");
    }

    vocab.index_pieces();
    // The index is keyed by text, so it has fewer entries than there are tokens when two share the
    // same text.
    if (vocab.piece_ids.size() != n) return fail("duplicate token in tokenizer.ggml.tokens");
    // Node 0 is the root of a byte trie over the special tokens, which encode walks.
    added_nodes.assign(1, AddedNode{});
    for (size_t j = 0; j < n; ++j) {
        const std::string &text = tokens[j];
        const auto id = static_cast<int32_t>(j);
        if (!text.empty()) {
            size_t pos = 0;
            const uint32_t cp = utf8_next(text.data(), text.size(), &pos);
            // Tells a token that really is U+FFFD, which takes three bytes, from a malformed first
            // byte, which gives the same value after one. Only genuine single-character tokens
            // enter codepoint_ids.
            const bool genuine = cp != 0xFFFD || pos > 1;
            if (pos == text.size() && genuine) codepoint_ids.emplace(cp, id);
        }
        if (token_types[j] == 2 || token_types[j] == 3) {
            // An empty token would put its id on the root, a node that encode never tests for a
            // match.
            if (text.empty()) return fail("empty special token");
            int32_t node = 0;
            for (unsigned char b : text) {
                int32_t next = -1;
                for (const auto &child : added_nodes[static_cast<size_t>(node)].children) {
                    if (child.first == b) {
                        next = child.second;
                        break;
                    }
                }
                if (next < 0) {
                    next = static_cast<int32_t>(added_nodes.size());
                    // The parent is reached by index each time, because emplace_back on
                    // added_nodes may move the nodes and leave a held reference dangling.
                    added_nodes[static_cast<size_t>(node)].children.emplace_back(b, next);
                    added_nodes.emplace_back();
                }
                node = next;
            }
            added_nodes[static_cast<size_t>(node)].token_id = id;
        }
    }

    // Byte tokens are named "<0x00>" to "<0xFF>" with upper-case digits; six characters and the
    // terminator fit in name. A byte without such a token gets -1.
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof(name), "<0x%02X>", b);
        byte_ids[b] = vocab.find(name);
    }
    for (uint32_t c = 0; c < 128; ++c) {
        const auto it = codepoint_ids.find(c);
        ascii_ids[c] = it == codepoint_ids.end() ? -1 : it->second;
    }

    // The capacity is a power of two and at least twice the number of merges, so the table is at
    // most half full and every probe reaches an empty slot. For 1000 merges it becomes 2048,
    // log2_capacity is 11 and merge_shift is 53.
    size_t capacity = 16;
    uint32_t log2_capacity = 4;
    while (capacity < 2 * merges.size()) {
        capacity *= 2;
        ++log2_capacity;
    }
    merge_shift = 64 - log2_capacity;
    merge_table.assign(capacity, MergeRule{});
    for (size_t k = 0; k < merges.size(); ++k) {
        const std::string &rule = merges[k];
        const size_t space = rule.find(' ');
        if (space == std::string::npos) return fail("tokenizer.ggml.merges entry without a space");
        const std::string left = rule.substr(0, space);
        const std::string right = rule.substr(space + 1);
        const int32_t l = vocab.find(left);
        const int32_t r = vocab.find(right);
        const int32_t m = vocab.find(left + right);
        if (l < 0 || r < 0 || m < 0) return fail("tokenizer.ggml.merges entry outside the vocabulary");
        const uint64_t key = merge_key(l, r);
        // The multiplication spreads the key, and the shift keeps the top log2_capacity bits, so
        // the slot is always inside the table. find_merge must use the same formula.
        size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> merge_shift);
        // Steps past slots taken by other pairs and wraps at the end. A pair listed twice stops at
        // its own slot, where the later rank replaces the earlier one.
        while (merge_table[slot].key != ~uint64_t{0} && merge_table[slot].key != key) {
            slot = (slot + 1) & (capacity - 1);
        }
        merge_table[slot] = MergeRule{key, static_cast<int32_t>(k), m};
    }

    // The layout is a 32-bit little-endian trie size in bytes, the trie units, and then the
    // replacement strings up to the end.
    if (charsmap.size() < 4) return fail("precompiled charsmap too short");
    const uint32_t trie_bytes = static_cast<uint32_t>(charsmap[0]) | static_cast<uint32_t>(charsmap[1]) << 8 |
                                static_cast<uint32_t>(charsmap[2]) << 16 | static_cast<uint32_t>(charsmap[3]) << 24;
    const uint64_t n_units = trie_bytes / 4;
    // The sum is done in 64 bits: with trie_bytes at 0xFFFFFFFC, 4 * n_units + 4 would wrap to 0
    // in 32 bits and pass the test.
    if (trie_bytes < 4 || charsmap.size() < 4 * n_units + 4) {
        return fail("precompiled charsmap: trie size out of range");
    }
    trie_units.resize(static_cast<size_t>(n_units));
    for (size_t i = 0; i < trie_units.size(); ++i) {
        const uint8_t *p = charsmap.data() + 4 + 4 * i;
        // Units are put together byte by byte, so neither the host's byte order nor the alignment
        // of the data matters.
        trie_units[i] = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    normalized_offset = static_cast<size_t>(4 * n_units + 4);
    // The whole string area is checked in one go; the NUL terminators pass because NUL is valid
    // UTF-8.
    if (!detail::utf8_valid(reinterpret_cast<const char *>(charsmap.data()) + normalized_offset,
                            charsmap.size() - normalized_offset)) {
        return fail("precompiled charsmap: normalized strings are not UTF-8");
    }
    const uint32_t root = unit_offset(trie_units[0]);
    // Records which first bytes have a branch at the root, so that normalize can copy most plain
    // bytes without a trie walk. Byte 0 is left out, as charsmap_transform refuses it.
    for (uint32_t b = 1; b < 256; ++b) {
        const uint32_t idx = root ^ b;
        root_has_child[b] = idx < trie_units.size() && unit_label(trie_units[idx]) == b;
    }
    return TRANSCRIBE_OK;
}

// Ids out of range give a reference to a static empty string, so the result can always be bound to
// a reference.
const std::string &TextProcessor::token(int32_t id) const {
    static const std::string empty;
    if (id < 0 || id >= n_tokens()) return empty;
    return vocab.pieces[static_cast<size_t>(id)];
}

bool TextProcessor::is_special(int32_t id) const {
    if (id < 0 || id >= n_tokens()) return false;
    return vocab.is_unknown(id) || vocab.is_control(id);
}

// Repeats the hash and probing of load. An empty slot proves the pair absent, because load would
// have used that slot for it.
const TextProcessor::MergeRule *TextProcessor::find_merge(int32_t left, int32_t right) const {
    if (merge_table.empty()) return nullptr;
    const uint64_t key = merge_key(left, right);
    const size_t mask = merge_table.size() - 1;
    size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> merge_shift);
    while (merge_table[slot].key != ~uint64_t{0}) {
        if (merge_table[slot].key == key) return &merge_table[slot];
        slot = (slot + 1) & mask;
    }
    return nullptr;
}

// Walks the trie byte by byte and stops at the shortest prefix that is a key; the caller then
// replaces the whole range it passed in. On success *out points into charsmap, so it stays valid
// only while charsmap is unchanged.
bool TextProcessor::charsmap_transform(const char *bytes, size_t len, const char **out, size_t *out_len) const {
    if (trie_units.empty()) return false;
    const size_t n_units = trie_units.size();
    uint32_t r = unit_offset(trie_units[0]);
    for (size_t i = 0; i < len; ++i) {
        const uint32_t c = static_cast<unsigned char>(bytes[i]);
        if (c == 0) return false;
        const uint32_t idx = r ^ c;
        if (idx >= n_units) return false;
        const uint32_t u = trie_units[idx];
        if (unit_label(u) != c) return false;
        // Moves r to the base of this unit's children. A child for byte c sits at r ^ c, and the
        // value unit, if there is one, sits at r itself.
        r = idx ^ unit_offset(u);
        if (!unit_has_leaf(u)) continue;
        if (r >= n_units) return false;
        const size_t area = charsmap.size() - normalized_offset;
        const size_t v = trie_units[r] & 0x7FFFFFFFu;
        // v is an offset into the string area. The check keeps start inside charsmap, and the
        // bounded memchr lets a last string without a terminator end with the buffer.
        if (v > area) return false;
        const char *start = reinterpret_cast<const char *>(charsmap.data()) + normalized_offset + v;
        const void *nul = std::memchr(start, 0, area - v);
        *out = start;
        *out_len = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - start) : area - v;
        return true;
    }
    return false;
}

// Works through the text in three steps per cluster: copy a single byte without a trie branch,
// else try the cluster as a whole, else map its code points one by one. Word-start marks are added
// afterwards, so "a b" becomes mark, a, mark, b.
std::string TextProcessor::normalize(const std::string &text) const {
    const std::vector<size_t> bounds = grapheme_bounds(text.data(), text.size());
    std::string body;
    body.reserve(text.size() + 8);
    const char *replacement = nullptr;
    size_t replacement_len = 0;
    for (size_t c = 0; c + 1 < bounds.size(); ++c) {
        const char *p = text.data() + bounds[c];
        const size_t n = bounds[c + 1] - bounds[c];
        if (n == 1 && !root_has_child[static_cast<unsigned char>(p[0])]) {
            body += p[0];
            continue;
        }
        // Only clusters of up to 5 bytes are looked up whole, so a letter with its combining mark
        // can map to one composed form. Longer clusters go straight to the code point loop.
        if (n <= 5 && charsmap_transform(p, n, &replacement, &replacement_len)) {
            body.append(replacement, replacement_len);
            continue;
        }
        size_t pos = 0;
        while (pos < n) {
            const size_t start = pos;
            utf8_next(p, n, &pos);
            // A replacement may be empty, which removes the code point from the text.
            if (charsmap_transform(p + start, pos - start, &replacement, &replacement_len)) {
                body.append(replacement, replacement_len);
            } else {
                body.append(p + start, pos - start);
            }
        }
    }
    // Text that was mapped away entirely stays empty, so no lone mark is turned into a token.
    if (body.empty()) return body;
    std::string out;
    out.reserve(2 * body.size() + 3);
    out += kWordStartUtf8;
    for (char ch : body) {
        if (ch == ' ') {
            out += kWordStartUtf8;
        } else {
            out += ch;
        }
    }
    return out;
}

// Splits the piece into one symbol per known character, then keeps merging the neighbours with the
// best rank. With rules "a b" (rank 0) and "ab c" (rank 1), "abc" first becomes ab, c; that merge
// queues the second rule, and one id is left.
void TextProcessor::bpe(const std::string &piece, std::vector<int32_t> &out) const {
    // The symbols form a linked list inside a vector. A symbol merged away keeps its slot with len
    // 0, so the indices stored in the heap remain valid.
    struct Symbol {
        int32_t id;
        int32_t prev;
        int32_t next;
        size_t len;
    };
    std::vector<Symbol> symbols;
    symbols.reserve(piece.size());
    auto push = [&](int32_t id, size_t len) {
        const auto index = static_cast<int32_t>(symbols.size());
        symbols.push_back(Symbol{id, index - 1, -1, len});
        if (index > 0) symbols[static_cast<size_t>(index - 1)].next = index;
    };
    size_t pending_unknown = 0;
    size_t pos = 0;
    while (pos < piece.size()) {
        const size_t start = pos;
        const uint32_t cp = utf8_next(piece.data(), piece.size(), &pos);
        const size_t len = pos - start;
        int32_t id = -1;
        if (cp <= 127) {
            id = ascii_ids[cp];
        } else {
            const auto it = codepoint_ids.find(cp);
            if (it != codepoint_ids.end()) id = it->second;
        }
        if (id >= 0) {
            if (pending_unknown > 0) {
                push(vocab.unknown_token_id, pending_unknown);
                pending_unknown = 0;
            }
            push(id, len);
            continue;
        }
        bool all_bytes = true;
        // Byte tokens are used only if every byte of the character has one, so a character is
        // never split between byte tokens and the unknown token.
        for (size_t k = start; k < pos; ++k) all_bytes = all_bytes && byte_ids[static_cast<unsigned char>(piece[k])] >= 0;
        if (all_bytes) {
            for (size_t k = start; k < pos; ++k) push(byte_ids[static_cast<unsigned char>(piece[k])], 1);
        } else {
            pending_unknown += len;
        }
    }
    if (pending_unknown > 0) push(vocab.unknown_token_id, pending_unknown);

    struct Merge {
        uint64_t order; // rank << 32 | left position
        int32_t result;
        bool operator>(const Merge &o) const { return order > o.order; }
    };
    // std::greater puts the smallest order on top: lower rank first and, within a rank, the
    // leftmost pair. Rank 2 at position 5 comes before rank 3 at position 0.
    std::priority_queue<Merge, std::vector<Merge>, std::greater<Merge>> heap;
    auto try_push = [&](int32_t left) {
        if (left < 0) return;
        const Symbol &l = symbols[static_cast<size_t>(left)];
        if (l.next < 0) return;
        const MergeRule *rule = find_merge(l.id, symbols[static_cast<size_t>(l.next)].id);
        if (rule == nullptr) return;
        heap.push(Merge{(static_cast<uint64_t>(static_cast<uint32_t>(rule->rank)) << 32) | static_cast<uint32_t>(left),
                        rule->result});
    };
    // Starting at 1 keeps i - 1 from wrapping when there are no symbols.
    for (size_t i = 1; i < symbols.size(); ++i) try_push(static_cast<int32_t>(i - 1));
    while (!heap.empty()) {
        const Merge top = heap.top();
        heap.pop();
        const auto left = static_cast<int32_t>(top.order & 0xFFFFFFFFu);
        Symbol &l = symbols[static_cast<size_t>(left)];
        // Heap entries are not removed when their symbols change, so each is checked when popped.
        // Length 0 means that the left symbol was merged into another, and no next means that its
        // partner is gone.
        if (l.len == 0 || l.next < 0) continue;
        Symbol &r = symbols[static_cast<size_t>(l.next)];
        const MergeRule *rule = find_merge(l.id, r.id);
        // The left symbol may have a new id or a new neighbour since the entry was queued; the
        // merge goes ahead only if the current pair still gives the same result.
        if (rule == nullptr || rule->result != top.result) continue;
        l.id = top.result;
        l.len += r.len;
        r.len = 0;
        l.next = r.next;
        if (l.next >= 0) symbols[static_cast<size_t>(l.next)].prev = left;
        // Only the pairs on either side of the merged symbol are new, so only these are queued.
        // try_push ignores a missing neighbour.
        try_push(l.prev);
        try_push(left);
    }
    for (const Symbol &s : symbols) {
        if (s.len > 0) out.push_back(s.id);
    }
}

void TextProcessor::encode_piece(const std::string &text, std::vector<int32_t> &out) const {
    if (text.empty()) return;
    const std::string normalized = normalize(text);
    if (!normalized.empty()) bpe(normalized, out);
}

// Tries the special tokens at each byte position and encodes the text between matches. A special
// token's bytes are never normalized, and each stretch of text gets its own word-start mark,
// including one that follows a special token directly.
std::vector<int32_t> TextProcessor::encode(const std::string &text) const {
    std::vector<int32_t> out;
    out.reserve(text.size() / 3 + 4);
    size_t last = 0, pos = 0;
    while (pos < text.size()) {
        int32_t node = 0, match = -1;
        size_t match_end = pos;
        for (size_t j = pos; j < text.size() && !added_nodes.empty(); ++j) {
            const auto b = static_cast<uint8_t>(text[j]);
            int32_t next = -1;
            for (const auto &child : added_nodes[static_cast<size_t>(node)].children) {
                if (child.first == b) {
                    next = child.second;
                    break;
                }
            }
            if (next < 0) break;
            node = next;
            // The walk goes on after a match, so the longest special token wins over one that is
            // its prefix.
            if (added_nodes[static_cast<size_t>(node)].token_id >= 0) {
                match = added_nodes[static_cast<size_t>(node)].token_id;
                match_end = j + 1;
            }
        }
        if (match >= 0) {
            encode_piece(text.substr(last, pos - last), out);
            out.push_back(match);
            pos = match_end;
            last = pos;
        } else {
            ++pos;
        }
    }
    // With last at the end of the text, substr gives an empty string and encode_piece adds
    // nothing.
    encode_piece(text.substr(last), out);
    return out;
}

// Byte tokens are collected in pending, because one character may be spread over several of them,
// and are written out when another kind of token or the end arrives.
std::string TextProcessor::run_decoder(const std::vector<int32_t> &ids) const {
    std::string out;
    std::string pending;
    auto flush = [&]() {
        if (pending.empty()) return;
        if (detail::utf8_valid(pending.data(), pending.size())) {
            out += pending;
        } else {
            // A byte run that is not valid UTF-8 as a whole gives one U+FFFD per byte, its valid
            // parts included: E2 96 alone becomes two of them.
            for (size_t i = 0; i < pending.size(); ++i) out += "\xEF\xBF\xBD";
        }
        pending.clear();
    };
    const std::string mark = kWordStartUtf8;
    for (int32_t id : ids) {
        const std::string &text = token(id);
        std::string copy;
        copy.reserve(text.size());
        for (size_t i = 0; i < text.size();) {
            if (text.compare(i, mark.size(), mark) == 0) {
                copy += ' ';
                i += mark.size();
            } else {
                copy += text[i++];
            }
        }
        // Recognises a byte token by its shape; "<0xE2>" adds the byte 14 * 16 + 2 = 226.
        // Lower-case digits are accepted too.
        if (copy.size() == 6 && copy.compare(0, 3, "<0x") == 0 && copy[5] == '>' && hex_digit(copy[3]) >= 0 &&
            hex_digit(copy[4]) >= 0) {
            pending += static_cast<char>(hex_digit(copy[3]) * 16 + hex_digit(copy[4]));
            continue;
        }
        flush();
        out += copy;
    }
    flush();
    // Takes off the one space that comes from the mark normalize puts at the start; further
    // leading spaces stay.
    if (!out.empty() && out[0] == ' ') out.erase(0, 1);
    return out;
}

// Special and out-of-range ids are dropped before decoding, so byte tokens on both sides of a
// dropped id still join into one character.
std::string TextProcessor::decode(const int32_t *ids, size_t n) const {
    std::vector<int32_t> kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (ids[i] >= 0 && ids[i] < n_tokens() && !is_special(ids[i])) kept.push_back(ids[i]);
    }
    return py_strip(run_decoder(kept));
}

// Unlike decode, keeps special tokens as their text and does not strip the result; only
// out-of-range ids are dropped.
std::string TextProcessor::tokens_to_string(const int32_t *ids, size_t n) const {
    std::vector<int32_t> kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (ids[i] >= 0 && ids[i] < n_tokens()) kept.push_back(ids[i]);
    }
    return run_decoder(kept);
}

} // namespace transcribe::cohere_v2
