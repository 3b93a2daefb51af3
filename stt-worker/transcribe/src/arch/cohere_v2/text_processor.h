// The cohere_v2 family's own tokenizer: special tokens, the SentencePiece precompiled character map
// applied per grapheme cluster, byte-fallback BPE over ranked merges, and the CTC label text used for
// word timestamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blocks/tokenizer.h"

struct gguf_context;

namespace transcribe::cohere_v2 {

// "▁" (U+2581), the word-start mark.
inline constexpr const char *kWordStartUtf8 = "\xE2\x96\x81";

// One transcript word with its CTC label indices.
struct CtcWord {
    std::string word_text;
    std::vector<int32_t> label_ids;
};

class TextProcessor {
public:
    struct MergeRule {
        uint64_t key = ~uint64_t{0}; // left id << 32 | right id; all ones: empty
        int32_t rank = 0;
        int32_t result = 0;
    };
    struct AddedNode {
        std::vector<std::pair<uint8_t, int32_t>> children;
        int32_t token_id = -1;
    };

    // Pieces, token types, the piece index and the unknown id, in the engine's shared vocabulary.
    Tokenizer vocab;
    std::vector<int32_t> ctc_token_to_label; // label, -1 none, -2 outside the CTC vocabulary
    std::unordered_map<uint32_t, int32_t> codepoint_ids;
    int32_t ascii_ids[128];
    std::vector<MergeRule> merge_table;
    uint32_t merge_shift = 64;
    int32_t byte_ids[256];
    std::vector<AddedNode> added_nodes;
    std::vector<uint8_t> charsmap;
    std::vector<uint32_t> trie_units;
    bool root_has_child[256];
    size_t normalized_offset = 0;

    TextProcessor();

    // 0, or 4 after one error line.
    int load(const gguf_context *ctx);

    std::vector<int32_t> encode(const std::string &text) const;
    // Transcript text: special and out-of-range ids dropped, white space stripped.
    std::string decode(const int32_t *ids, size_t n) const;
    // Token texts with special tokens kept, not stripped.
    std::string tokens_to_string(const int32_t *ids, size_t n) const;
    std::string normalize(const std::string &text) const;
    void bpe(const std::string &piece, std::vector<int32_t> &out) const;
    const std::string &token(int32_t id) const;
    bool is_special(int32_t id) const;
    const MergeRule *find_merge(int32_t left, int32_t right) const;
    bool charsmap_transform(const char *bytes, size_t len, const char **out, size_t *out_len) const;

    // Words of one transcript piece with their CTC labels; `outside_vocabulary` is set when a token
    // maps outside the CTC alphabet.
    void map_to_ctc_labels(const std::string &text, const std::string &language, std::vector<CtcWord> &words,
                           bool &outside_vocabulary) const;

    int32_t n_tokens() const { return static_cast<int32_t>(vocab.pieces.size()); }

private:
    std::string run_decoder(const std::vector<int32_t> &ids) const;
    void encode_piece(const std::string &text, std::vector<int32_t> &out) const;
};

std::string py_strip(const std::string &text);
// Byte offsets of the extended grapheme clusters: 0, each boundary, then len.
std::vector<size_t> grapheme_bounds(const char *bytes, size_t len);

// Text prepared for matching against the CTC alphabet.
std::string normalize_ctc_text(const std::string &text, bool by_language, const std::string &language);
bool is_chinese_or_japanese_script(const std::string &text);

namespace detail {
std::vector<size_t> grapheme_boundaries(const std::string &text);
std::string nfkc(const std::string &text);
std::string casefold(const std::string &text);
// One code point at `*pos` (advanced); an invalid byte gives U+FFFD and consumes one byte.
uint32_t utf8_next(const char *bytes, size_t len, size_t *pos);
bool utf8_valid(const char *bytes, size_t len);
// Python's str.isspace.
bool is_py_space(uint32_t cp);
} // namespace detail

} // namespace transcribe::cohere_v2
