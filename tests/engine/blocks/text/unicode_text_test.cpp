// Unicode helpers over whole texts: grapheme clusters, NFKC, case folding and Python's white space.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "blocks/unicode.h"
#include "blocks/unicode_text.h"

namespace u = transcribe::unicode;

namespace {

std::vector<size_t> bounds(const std::string &text) { return u::grapheme_bounds(text.data(), text.size()); }

TEST(PyStrip, RemovesPythonWhiteSpaceAtBothEnds) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {" \t\n\x1c ", ""},
        {"\xE3\x80\x80x\xC2\xA0", "x"},
        {"\xC2\x85 a b \xE2\x80\xA8", "a b"},
        {"\xFF", "\xFF"}, // an invalid byte is not white space
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(u::py_strip(c.in), c.out) << c.in;
}

// Every case of the Unicode 16.0 grapheme-break test file that UTF-8 can express (no surrogates).
TEST(GraphemeClusters, MatchTheUnicodeBreakTests) {
    std::ifstream in(std::string(TOLVA_UCD_16_DIR) + "/auxiliary/GraphemeBreakTest.json");
    ASSERT_TRUE(in) << "GraphemeBreakTest.json not found";
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string json = ss.str();
    size_t checked = 0;
    for (size_t q = json.find('"'); q != std::string::npos; q = json.find('"', q + 1)) {
        const size_t end = json.find('"', q + 1);
        const std::string line = json.substr(q + 1, end - q - 1);
        q = end;
        if (line.rfind("\xC3\xB7", 0) != 0) continue; // "÷"
        std::istringstream words(line);
        std::string word, text;
        std::vector<size_t> expected;
        bool surrogate = false;
        while (words >> word) {
            if (word == "\xC3\xB7") {
                expected.push_back(text.size());
            } else if (word != "\xC3\x97") {
                const auto cp = static_cast<uint32_t>(std::stoul(word, nullptr, 16));
                if (cp >= 0xD800 && cp <= 0xDFFF) surrogate = true;
                text += u::cpt_to_utf8(cp);
            }
        }
        if (surrogate) continue;
        EXPECT_EQ(bounds(text), expected) << line;
        ++checked;
    }
    EXPECT_GT(checked, 500u);
}

TEST(GraphemeClusters, ConjunctsEmojiAndFlags) {
    const struct {
        std::string in;
        std::vector<size_t> bounds;
    } cases[] = {
        {"", {0}},
        {"\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7", {0, 9}},                   // क्ष: GB9c keeps the conjunct
        {"\xE0\xA4\x95\xE0\xA4\xB7", {0, 3, 6}},                            // कष: two clusters
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", {0, 11}},          // woman + ZWJ + laptop
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", {0, 8, 12}},   // three regional indicators
        {"\r\na", {0, 2, 3}},
        {"a\xFF" "b", {0, 1, 2, 3}},                                          // an invalid byte is its own cluster
    };
    for (const auto &c : cases) EXPECT_EQ(bounds(c.in), c.bounds) << c.in;
}

TEST(Normalisation, NfkcAndCaseFoldingFollowTheUnicodeData) {
    const struct {
        const char *in, *nfkc;
    } cases[] = {
        {"e\xCC\x81", "\xC3\xA9"},                                // e + acute composes
        {"a\xCC\x82\xCC\x81", "\xE1\xBA\xA5"},                    // a + circumflex + acute: U+1EA5
        {"a\xCC\x81\xCC\xA3", "\xE1\xBA\xA1\xCC\x81"},            // dot below (220) sorts first, composes
        {"x\xCC\x81\xCC\x80", "x\xCC\x81\xCC\x80"},               // equal classes keep their order
        {"a\xCC\x85\xCC\x81", "a\xCC\x85\xCC\x81"},               // overline (230) blocks the acute
        {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},             // Hangul L + V: U+AC00
        {"\xEA\xB0\x81", "\xEA\xB0\x81"},                         // a syllable with T survives the round trip
        {"\xEF\xAC\x81", "fi"},                                   // ligature
        {"\xE2\x91\xA0", "1"},                                    // circled one
        {"\xE3\x8D\xBF", "\xE6\xA0\xAA\xE5\xBC\x8F\xE4\xBC\x9A\xE7\xA4\xBE"}, // square corporation
    };
    for (const auto &c : cases) EXPECT_EQ(u::nfkc(c.in), c.nfkc) << c.in;
    EXPECT_EQ(u::casefold("Stra\xC3\x9F" "E"), "strasse");
    EXPECT_EQ(u::casefold("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x83");
    EXPECT_EQ(u::casefold("\xEF\xAC\x81"), "fi");
    EXPECT_EQ(u::casefold("\xE1\xBA\x9E"), "ss"); // capital sharp s
}

} // namespace
