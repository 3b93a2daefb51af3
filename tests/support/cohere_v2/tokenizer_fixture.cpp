/*
 * Makes a tokenizer recipe and writes it as GGUF keys. default_tokenizer fills parallel lists in
 * which a token's position is its id, and add_tokenizer stores them along with the character map
 * that build_charsmap compiles from the replacement rules.
 */
#include "tokenizer_fixture.h"

#include <cstdio>
#include <map>
#include <stdexcept>

namespace tolva::test::cohere_v2 {

namespace {

struct Node {
    std::map<uint8_t, int> children;
    int value = -1; // replacement offset
};

} // namespace

// Builds a byte trie of the keys, then lays it out as an array of units followed by the
// replacement texts. Keys must not contain a zero byte, since its child would land on the unit
// that holds the parent's value.
std::vector<uint8_t> build_charsmap(const std::vector<std::pair<std::string, std::string>> &rules) {
    std::vector<Node> nodes(1);
    std::string area;
    for (const auto &[key, replacement] : rules) {
        int node = 0;
        for (unsigned char c : key) {
            auto it = nodes[static_cast<size_t>(node)].children.find(c);
            if (it == nodes[static_cast<size_t>(node)].children.end()) {
                nodes.emplace_back();
                // emplace_back may move the nodes, so the parent is looked up again by index and
                // the old iterator is replaced.
                it = nodes[static_cast<size_t>(node)].children.emplace(c, static_cast<int>(nodes.size() - 1)).first;
            }
            node = it->second;
        }
        // Stores where the zero-terminated replacement starts. If a key occurs twice, the later
        // rule wins.
        nodes[static_cast<size_t>(node)].value = static_cast<int>(area.size());
        area += replacement;
        area += '\0';
    }
    // Node i sits at unit index pos[i]; its children live in block i + 1 (base 256 * (i + 1)).
    std::vector<uint32_t> units(256 * (nodes.size() + 1), 0);
    std::vector<uint32_t> pos(nodes.size(), 0);
    for (size_t i = 0; i < nodes.size(); ++i) {
        const uint32_t base = static_cast<uint32_t>(256 * (i + 1));
        // The low eight bits of base are zero, so OR equals the XOR a reader uses. From the root,
        // "e" (0x65) lands at 256 + 101 = 357.
        for (const auto &[label, child] : nodes[i].children) pos[static_cast<size_t>(child)] = base | label;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        const uint32_t base = static_cast<uint32_t>(256 * (i + 1));
        const uint32_t offset = pos[i] ^ base;
        // The offset is shifted by 10 below, so 21 bits just fit under bit 31, which marks value
        // units.
        if (offset >= (1u << 21)) throw std::runtime_error("charsmap too large for the test builder");
        uint32_t unit = offset << 10;
        if (i > 0) unit |= pos[i] & 0xFF;
        if (nodes[i].value >= 0) {
            // Bit 8 tells the reader that a key ends here and that the value lies at the node's
            // base.
            unit |= 1u << 8;
            units[base] = 0x80000000u | static_cast<uint32_t>(nodes[i].value);
        }
        units[pos[i]] = unit;
    }
    std::vector<uint8_t> out;
    auto put32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    // The size of the unit array in bytes comes first, so a reader can find where the texts begin.
    put32(static_cast<uint32_t>(units.size() * 4));
    for (uint32_t u : units) put32(u);
    out.insert(out.end(), area.begin(), area.end());
    return out;
}

TokenizerRecipe default_tokenizer(bool byte_tokens) {
    TokenizerRecipe s;
    auto add = [&](const std::string &text, int32_t type, int32_t label) {
        s.tokens.push_back(text);
        s.types.push_back(type);
        s.labels.push_back(label);
    };
    // The order fixes the ids: the default keys expect end-of-text at 1, and the first letter gets
    // 3.
    add("<unk>", 2, -1);
    add("<|eot|>", 3, -1);
    add("\xE2\x96\x81", 1, -1); // ▁
    int32_t label = 0;
    for (char c = 'a'; c <= 'z'; ++c) add(std::string(1, c), 1, label++);
    for (char c = '0'; c <= '9'; ++c) add(std::string(1, c), 1, label++);
    add(".", 1, label++);
    add(",", 1, -1);
    add("H", 1, -1);
    add("\xE2\x96\x81" "a", 1, 0);
    add("\xE2\x96\x81" "b", 1, 1);
    add("aa", 1, -1);
    add("\xE2\x96\x81" "Hel", 1, -1);
    add("lo", 1, -1);
    add("b c", 1, -1);
    add("ab c", 1, -1);
    add("\xC3\xA9", 1, -2); // é: outside the CTC alphabet
    add("\xE4\xB8\xAD", 1, -1); // 中
    // Appended last, so the ids of the other tokens are the same with and without byte tokens.
    if (byte_tokens) {
        for (int b = 0; b < 256; ++b) {
            char name[8];
            std::snprintf(name, sizeof(name), "<0x%02X>", b);
            add(name, 6, -1);
        }
    }
    // "a b c" has two spaces, but only the split "a" + "b c" consists of known tokens; it gives
    // "ab c".
    s.merges = {"\xE2\x96\x81 a", "\xE2\x96\x81 b", "a a", "a b c", "l o"};
    // Letters and spaces pass unchanged; fullwidth A becomes A, "e" and "e" + acute have rules.
    s.charsmap_rules = {
        {"\xEF\xBC\xA1", "A"},
        {"e", "e"},
        {"e\xCC\x81", "\xC3\xA9"},
        {"\xCC\x81", "'"},
    };
    return s;
}

void add_tokenizer(GgufFixture &g, const TokenizerRecipe &recipe) {
    g.strings("tokenizer.ggml.tokens", recipe.tokens);
    g.i32s("tokenizer.ggml.token_type", recipe.types);
    g.i32s("stt.cohere_v2.ctc.token_to_label", recipe.labels);
    g.u32("tokenizer.ggml.unknown_token_id", recipe.unk_id);
    g.bytes("tokenizer.ggml.precompiled_charsmap", build_charsmap(recipe.charsmap_rules));
    g.strings("tokenizer.ggml.merges", recipe.merges);
}

// Answers the first match and throws when there is none, so a misspelt token cannot pass as an id.
int32_t id_of(const TokenizerRecipe &recipe, const std::string &token) {
    for (size_t i = 0; i < recipe.tokens.size(); ++i) {
        if (recipe.tokens[i] == token) return static_cast<int32_t>(i);
    }
    throw std::runtime_error("no token " + token);
}

} // namespace tolva::test::cohere_v2
