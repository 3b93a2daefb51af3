// A small cohere_v2 tokenizer written into GGUF keys: tokens, types, CTC labels, merges and a
// precompiled character map built from (key, replacement) rules.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gguf_fixture.h"

namespace tolva::test::cohere_v2 {

// A Darts-clone double array in the SentencePiece precompiled-charsmap layout: each trie node gets a
// block of 256 units of its own, which keeps the builder trivial for a handful of rules.
std::vector<uint8_t> build_charsmap(const std::vector<std::pair<std::string, std::string>> &rules);

struct TokenizerRecipe {
    std::vector<std::string> tokens;
    std::vector<int32_t> types;  // 1 normal, 2 unknown, 3 control
    std::vector<int32_t> labels; // CTC label per token
    std::vector<std::string> merges;
    std::vector<std::pair<std::string, std::string>> charsmap_rules;
    uint32_t unk_id = 0;
};

// Tokens: "<unk>" (unknown), "<|eot|>" (control), "▁", letters, a few merged pieces; labels for
// letters and the space; "<0x..>" byte tokens when `byte_tokens` is set.
TokenizerRecipe default_tokenizer(bool byte_tokens);

void add_tokenizer(GgufFixture &g, const TokenizerRecipe &recipe);

int32_t id_of(const TokenizerRecipe &recipe, const std::string &token);

} // namespace tolva::test::cohere_v2
