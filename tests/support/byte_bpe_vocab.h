// A small byte-level BPE vocabulary for the fixtures of the decoder-only families: the 256 byte
// pieces first (id = byte value, "\xC4\x8A" standing for the newline), then one piece per merge rule,
// then the family's ordinary words, then its special pieces marked control.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_recipe.h"

namespace tolva::test {

struct ByteBpeVocab {
    std::vector<std::string> tokens;
    std::vector<int32_t> types;      // 1 normal, 3 control
    std::vector<std::string> merges; // "left right", in rank order

    // The id of `piece`; throws when it is not there.
    int32_t id(const std::string &piece) const;
    // The id of `piece`, or 0 when a recipe dropped it (so that a file still names an id).
    int32_t id_or_zero(const std::string &piece) const;
    int32_t size() const { return static_cast<int32_t>(tokens.size()); }
};

// A few merge rules spelling "hello" and " world", for fixtures whose texts need some merged pieces.
const std::vector<std::string> &hello_world_merges();

// `merges` are rules over byte-level text ("h e", then "he l", ...); each adds the merged piece.
ByteBpeVocab byte_bpe_vocab(const std::vector<std::string> &merges, const std::vector<std::string> &words,
                            const std::vector<std::string> &specials);

// The byte-level image of a UTF-8 text (each byte as its piece), as merge rules and words are written.
std::string byte_level(const std::string &text);

// The "tokenizer.ggml.*" keys of the vocabulary ("gpt2" model, "qwen2" pre-tokenizer).
KvList byte_bpe_keys(const ByteBpeVocab &vocab, int32_t bos_id, int32_t eos_id);

} // namespace tolva::test
