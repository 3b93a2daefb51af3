/*
 * Checks how text is prepared for CTC alignment: normalisation to the CTC alphabet, the
 * Chinese-or-Japanese script check, and the grouping of tokens into words with label ids. The
 * first two are plain functions run over tables of inputs. The word tests need a tokenizer, so
 * their fixture writes a small GGUF file and loads a TextProcessor from it before each test.
 */
#include <gtest/gtest.h>

#include "arch/cohere_v2/text_processor.h"
#include "gguf.h"
#include "temp_dir.h"
#include "tokenizer_fixture.h"

namespace tolva::test::cohere_v2 {
namespace {

namespace cv2 = transcribe::cohere_v2;

// In the English rows a dot survives between digits ("3.5", and "².³" once the superscripts are
// folded) but is dropped from "e.g.", while the comma in "1,5" goes even between digits.
TEST(CtcText, NormalisesForTheCtcAlphabet) {
    const struct {
        const char *in;
        const char *language;
        // With true, "en" only trims the ends and collapses runs of whitespace; with false, the
        // same "en" loses its spaces altogether.
        bool by_language;
        const char *out;
    } cases[] = {
        {"Hello, World!", "en", true, "hello world"},
        {"3.5 kg", "en", true, "3.5 kg"},
        {"e.g.", "en", true, "eg"},
        {"1,5", "en", true, "15"},
        {"\xC2\xBD", "en", true, "12"},                       // ½: 1, fraction slash, 2
        {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3", "en", true, "abc"}, // fullwidth ABC
        {"Stra\xC3\x9F" "e", "en", true, "strasse"},
        {"\xC4\xB0", "en", true, "i\xCC\x87"},                 // U+0130
        {"\xC2\xB2.\xC2\xB3", "en", true, "2.3"},              // superscripts are digits (and NFKC makes them so)
        {"  a \t b  ", "en", true, "a b"},
        {"\xE4\xB8\xAD \xE6\x96\x87\xE3\x80\x82", "ja", true, "\xE4\xB8\xAD\xE6\x96\x87"}, // 中 文。
        {"\xE4\xB8\xAD\xEF\xBC\x8E", "ja", true, "\xE4\xB8\xAD."}, // fullwidth full stop stays a "."
        {"\xE4\xB8\xAD \xE6\x96\x87", "JA", true, "\xE4\xB8\xAD \xE6\x96\x87"}, // "JA" keeps spaces
        {"a b. c", "en", false, "ab.c"}, // no language rule: every text loses its spaces
        {"x\x01y\x7F", "en", true, "xy"},
        {"", "en", true, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cv2::normalize_ctc_text(c.in, c.by_language, c.language), c.out) << c.in << " / " << c.language;
    }
}

// The share must be strictly above one half. Kana count together with Han characters, Hangul does
// not, and an empty string has to give false although it has no characters to take a share of.
TEST(CtcText, ChineseOrJapaneseScriptTest) {
    const struct {
        const char *in;
        bool cjk;
    } cases[] = {
        {"", false},
        {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", false},                 // Hangul
        {"\xE4\xB8\xAD\xE6\x96\x87latin", false},                        // 2 of 7
        {"\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86\xE3\x81\x88\xE4\xB8\xAD" "a", true}, // 5 of 6
        {"12 34 !", false},
        {"\xE4\xB8\xAD" "a", false}, // exactly half is not more than half
    };
    for (const auto &c : cases) EXPECT_EQ(cv2::is_chinese_or_japanese_script(c.in), c.cjk) << c.in;
}

class CtcWords : public ::testing::Test {
protected:
    void SetUp() override {
        recipe_ = default_tokenizer(false);
        GgufFixture g;
        g.str("general.architecture", "cohere_v2");
        add_tokenizer(g, recipe_);
        const std::string path = dir_.file("tok.gguf");
        ASSERT_TRUE(g.write(path));
        // The first field is no_alloc: metadata is parsed but no tensor data is loaded, which is
        // enough for a tokenizer.
        gguf_init_params params{true, nullptr};
        gguf_context *ctx = gguf_init_from_file(path.c_str(), params);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(tp_.load(ctx), 0);
        // The tests use tp_ after this point, so load must not leave it depending on ctx.
        gguf_free(ctx);
    }
    TempDir dir_;
    TokenizerRecipe recipe_;
    cv2::TextProcessor tp_;
};

TEST_F(CtcWords, GroupsTokensIntoWordsWithTheirLabels) {
    std::vector<cv2::CtcWord> words;
    // Starts as the opposite of the expected result, so the check fails if the call leaves the
    // flag untouched.
    bool outside = true;
    tp_.map_to_ctc_labels("a b", "en", words, outside);
    EXPECT_FALSE(outside);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].word_text, "a");
    EXPECT_EQ(words[0].label_ids, std::vector<int32_t>{0});
    EXPECT_EQ(words[1].word_text, "b");
    EXPECT_EQ(words[1].label_ids, std::vector<int32_t>{1});

    // The same vector is passed again and must shrink from two words to one: results replace the
    // old content. A token without labels still becomes a word, so callers cannot assume that
    // label_ids is non-empty.
    tp_.map_to_ctc_labels(",", "en", words, outside);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].word_text, ",");
    EXPECT_TRUE(words[0].label_ids.empty());

    tp_.map_to_ctc_labels("", "en", words, outside);
    EXPECT_TRUE(words.empty());
}

// The text stays the same and only the language changes: "ja" splits "ab" into words with labels
// {0} and {1}, "en" joins them into one word with {0, 1}.
TEST_F(CtcWords, NoSpaceLanguagesMakeEveryTokenAWord) {
    std::vector<cv2::CtcWord> words;
    bool outside = false;
    tp_.map_to_ctc_labels("ab", "ja", words, outside);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].label_ids, std::vector<int32_t>{0});
    EXPECT_EQ(words[1].word_text, "b");
    EXPECT_EQ(words[1].label_ids, std::vector<int32_t>{1});
    tp_.map_to_ctc_labels("ab", "en", words, outside);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].word_text, "ab");
    EXPECT_EQ(words[0].label_ids, (std::vector<int32_t>{0, 1}));
}

TEST_F(CtcWords, TokensOutsideTheAlphabetSetTheFlag) {
    std::vector<cv2::CtcWord> words;
    bool outside = false;
    tp_.map_to_ctc_labels("\xC3\xA9", "en", words, outside); // é maps to -2
    EXPECT_TRUE(outside);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_TRUE(words[0].label_ids.empty());
    // The flag is still true from the call before, so this also checks that each call resets it.
    tp_.map_to_ctc_labels("\xE4\xB8\xAD", "en", words, outside); // 中 maps to -1: skipped
    EXPECT_FALSE(outside);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_TRUE(words[0].label_ids.empty());
}

} // namespace
} // namespace tolva::test::cohere_v2
