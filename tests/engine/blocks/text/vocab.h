// Small in-memory vocabularies for the text tests.
#pragma once

#include <string>
#include <vector>

#include "blocks/tokenizer.h"
#include "blocks/unicode.h"

namespace tolva::test {

// Byte-level BPE: the 256 byte characters at ids 0..255 (id = byte value), then `extra` pieces,
// with the merge rules in rank order ("left right").
inline transcribe::Tokenizer byte_level_vocab(const std::vector<std::string> &extra,
                                              const std::vector<std::string> &merges,
                                              const std::string &pre = "gpt2") {
    transcribe::Tokenizer t;
    t.model = "gpt2";
    t.pre = pre;
    t.kind = transcribe::Tokenizer::KIND_BYTE_LEVEL_BPE;
    for (int b = 0; b < 256; ++b) t.pieces.push_back(transcribe::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
    for (const auto &p : extra) t.pieces.push_back(p);
    t.index_pieces();
    for (size_t i = 0; i < merges.size(); ++i) {
        const std::string &rule = merges[i];
        const size_t space = rule.find(' ', 1);
        t.merge_ranks.emplace(rule.substr(0, space) + '\x1F' + rule.substr(space + 1), static_cast<int32_t>(i));
    }
    return t;
}

inline transcribe::Tokenizer piece_vocab(const std::vector<std::string> &pieces, const std::vector<int32_t> &types,
                                         const std::string &model = "unigram") {
    transcribe::Tokenizer t;
    t.model = model;
    t.pre = "qwen2";
    t.kind = transcribe::Tokenizer::KIND_PIECES;
    t.pieces = pieces;
    t.token_types = types;
    t.index_pieces();
    return t;
}

} // namespace tolva::test
