/*
 * Builds a small byte-level tokenizer vocabulary and turns it into model file keys. An id is
 * nothing but a position in `tokens`, so the order in which pieces are appended fixes every id,
 * and `types` must grow in step with it.
 */
#include "byte_bpe_vocab.h"

#include <stdexcept>

#include "blocks/unicode.h"

namespace tolva::test {

// A linear search that returns the first match, so a piece present twice gives its lowest id.
int32_t ByteBpeVocab::id(const std::string &piece) const {
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == piece) return static_cast<int32_t>(i);
    }
    throw std::invalid_argument("piece not in the vocabulary: " + piece);
}

int32_t ByteBpeVocab::id_or_zero(const std::string &piece) const {
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == piece) return static_cast<int32_t>(i);
    }
    return 0;
}

// Each side of a rule is a single byte piece or the result of an earlier rule. Placed right after
// the 256 bytes, "he" gets id 256 and "hello" 259.
const std::vector<std::string> &hello_world_merges() {
    static const std::vector<std::string> m = {"h e", "l l", "he ll", "hell o", "\xC4\xA0 w", "o r", "\xC4\xA0w or",
                                               "\xC4\xA0wor l", "\xC4\xA0worl d"};
    return m;
}

std::string byte_level(const std::string &text) {
    std::string out;
    for (unsigned char c : text) out += transcribe::unicode::byte_to_unicode(c);
    return out;
}

ByteBpeVocab byte_bpe_vocab(const std::vector<std::string> &merges, const std::vector<std::string> &words,
                            const std::vector<std::string> &specials) {
    ByteBpeVocab v;
    for (int b = 0; b < 256; ++b) v.tokens.push_back(transcribe::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
    for (const std::string &rule : merges) {
        // The first space is the separator: a space inside the text is written as "\xC4\xA0",
        // never as a plain one.
        const size_t space = rule.find(' ');
        if (space == std::string::npos) throw std::invalid_argument("merge without a space: " + rule);
        v.tokens.push_back(rule.substr(0, space) + rule.substr(space + 1));
        v.merges.push_back(rule);
    }
    v.tokens.insert(v.tokens.end(), words.begin(), words.end());
    // Marks everything so far as normal, so it must stay after the words and before the specials,
    // which add their own type.
    v.types.assign(v.tokens.size(), 1);
    for (const std::string &s : specials) {
        v.tokens.push_back(s);
        v.types.push_back(3);
    }
    return v;
}

KvList byte_bpe_keys(const ByteBpeVocab &vocab, int32_t bos_id, int32_t eos_id) {
    return {
        {"tokenizer.ggml.model", std::string("gpt2")},
        {"tokenizer.ggml.pre", std::string("qwen2")},
        {"tokenizer.ggml.tokens", vocab.tokens},
        {"tokenizer.ggml.token_type", vocab.types},
        {"tokenizer.ggml.merges", vocab.merges},
        {"tokenizer.ggml.bos_token_id", uint32_t(bos_id)},
        {"tokenizer.ggml.eos_token_id", uint32_t(eos_id)},
    };
}

} // namespace tolva::test
