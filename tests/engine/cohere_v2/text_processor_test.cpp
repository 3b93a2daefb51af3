/*
 * Builds small tokenizers in memory, writes them to GGUF files and loads them back, then checks
 * normalisation, merging, encoding, decoding and CTC label mapping on the result. Expected ids are
 * looked up by token text in the same recipe that was loaded, so the tests don't depend on the
 * vocabulary's numbering. The refusal tests break one part of a valid recipe at a time and expect
 * status 4 with a given error in the log. The last test loads a vocabulary from a text fixture and
 * compares whole encodings with the splits stored beside it.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "arch/cohere_v2/text_processor.h"
#include "gguf.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "tokenizer_fixture.h"

namespace tolva::test::cohere_v2 {
namespace {

using transcribe::cohere_v2::TextProcessor;
namespace cv2 = transcribe::cohere_v2;

// U+2581 in UTF-8, the word mark that stands for a space inside tokens.
const std::string kMark = "\xE2\x96\x81";

// Loads a tokenizer recipe through a GGUF file; the status of TextProcessor::load.
int load_recipe(const TokenizerRecipe &recipe, TextProcessor &tp, const std::function<void(GgufFixture &)> &extra = {}) {
    TempDir dir;
    GgufFixture g;
    g.str("general.architecture", "cohere_v2");
    add_tokenizer(g, recipe);
    // Runs after the standard keys are in place and before the file is written, so a test can add
    // a key of its own.
    if (extra) extra(g);
    const std::string path = dir.file("tok.gguf");
    // -1 means the fixture failed before load ran; it matches neither the 0 nor the 4 the tests
    // compare with.
    if (!g.write(path)) return -1;
    // Reads metadata without allocating tensor data, as the tokenizer lives in the key-value
    // section.
    gguf_init_params params{true, nullptr};
    gguf_context *ctx = gguf_init_from_file(path.c_str(), params);
    if (ctx == nullptr) return -1;
    const int st = tp.load(ctx);
    // The context is gone before a test uses tp, so load must leave nothing in tp that points into
    // it.
    gguf_free(ctx);
    return st;
}

class TextProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        recipe_ = default_tokenizer(false);
        ASSERT_EQ(load_recipe(recipe_, tp_), 0);
    }
    // Looks up whole token texts without running the tokenizer, which keeps expected ids
    // independent of the code under test.
    std::vector<int32_t> ids(std::initializer_list<const char *> texts) const {
        std::vector<int32_t> out;
        for (const char *t : texts) out.push_back(id_of(recipe_, t));
        return out;
    }
    TokenizerRecipe recipe_;
    TextProcessor tp_;
};

// One mark goes in front of non-empty text and one replaces each space, with no trimming or
// collapsing: "a  b" gets one leading mark and two between the letters. Empty text stays empty
// instead of becoming a lone mark.
TEST_F(TextProcessorTest, NormalisesSpacesIntoWordMarks) {
    const struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"a b", kMark + "a" + kMark + "b"},
        {" a", kMark + kMark + "a"},
        {"a  b", kMark + "a" + kMark + kMark + "b"},
        {"", ""},
        {"\xEF\xBC\xA1", kMark + "A"}, // fullwidth A through the character map
    };
    for (const auto &c : cases) EXPECT_EQ(tp_.normalize(c.in), c.out) << c.in;
}

TEST_F(TextProcessorTest, CharacterMapTakesTheShortestMatchPerCluster) {
    // "e" + U+0301 is one 3-byte cluster: the rule of "e" wins and the mark is lost.
    EXPECT_EQ(tp_.normalize("e\xCC\x81"), kMark + "e");
    // Seven bytes: looked up code point by code point, so each mark keeps its own rule.
    EXPECT_EQ(tp_.normalize("e\xCC\x81\xCC\x81\xCC\x81"), kMark + "e'''");
    const char *rep = nullptr;
    size_t n = 0;
    // The replacement comes back as pointer and length, hence the string built from both below.
    ASSERT_TRUE(tp_.charsmap_transform("e\xCC\x81", 3, &rep, &n));
    EXPECT_EQ(std::string(rep, n), "e");
    EXPECT_FALSE(tp_.charsmap_transform("q", 1, &rep, &n));
    // The length is passed explicitly, so the NUL is part of the key. It must not match, although
    // "e" after it has a rule.
    EXPECT_FALSE(tp_.charsmap_transform("\0e", 2, &rep, &n));
}

TEST_F(TextProcessorTest, MergesLeftmostFirstAndSplitsRulesAtTheFirstSpace) {
    std::vector<int32_t> out;
    tp_.bpe(kMark + "aaa", out);
    // The literal is split because a hex escape takes in as many hex digits as follow, and "a" is
    // one.
    EXPECT_EQ(out, ids({"\xE2\x96\x81" "a", "aa"})) << "▁a merges first (rank 0), then a a";
    out.clear();
    tp_.bpe("aaa", out);
    // Both neighbouring pairs are the same rule with the same rank, so position decides: the left
    // pair merges and the last "a" is left over.
    EXPECT_EQ(out, ids({"aa", "a"}));
    // A merge entry is stored as one string, and a right half may itself hold a space. "a b c"
    // therefore reads as "a" plus "b c", not "a b" plus "c".
    const auto *rule = tp_.find_merge(id_of(recipe_, "a"), id_of(recipe_, "b c"));
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->result, id_of(recipe_, "ab c"));
    EXPECT_EQ(rule->rank, 3);
    // Rules are ordered pairs: having a merge for a and b gives none for b and a.
    EXPECT_EQ(tp_.find_merge(id_of(recipe_, "b"), id_of(recipe_, "a")), nullptr);
}

TEST_F(TextProcessorTest, UnknownRunsBecomeOneUnknownTokenWithoutByteTokens) {
    std::vector<int32_t> out;
    tp_.bpe("\xF0\x9F\x98\x80\xF0\x9F\x98\x81" "b", out); // two emoji, then b
    // Eight bytes in two unknown characters give a single id 0, and the known "b" ends the run.
    EXPECT_EQ(out, (std::vector<int32_t>{0, id_of(recipe_, "b")}));
    EXPECT_TRUE(tp_.encode("").empty());
    EXPECT_EQ(tp_.decode(nullptr, 0), "");
}

TEST(TextProcessorBytes, UncoveredCodePointsFallBackToByteTokens) {
    const TokenizerRecipe recipe = default_tokenizer(true);
    TextProcessor tp;
    ASSERT_EQ(load_recipe(recipe, tp), 0);
    std::vector<int32_t> out;
    tp.bpe("\xE2\x82\xAC", out); // €
    // With byte tokens in the vocabulary, the character becomes three tokens, one per UTF-8 byte,
    // instead of the unknown token.
    EXPECT_EQ(out, (std::vector<int32_t>{id_of(recipe, "<0xE2>"), id_of(recipe, "<0x82>"), id_of(recipe, "<0xAC>")}));
    const std::vector<int32_t> hello{id_of(recipe, kMark + "Hel"), id_of(recipe, "lo"), id_of(recipe, "<0xE2>"),
                                     id_of(recipe, "<0x82>"), id_of(recipe, "<0xAC>")};
    // The byte tokens must be joined before they are read as UTF-8, and the first word's mark
    // leaves no leading space.
    EXPECT_EQ(tp.decode(hello.data(), hello.size()), "Hello\xE2\x82\xAC");
    const std::vector<int32_t> broken{id_of(recipe, "<0xE2>"), id_of(recipe, "x")};
    // A lead byte with no continuation becomes U+FFFD, and the "x" after it must survive.
    EXPECT_EQ(tp.decode(broken.data(), broken.size()), "\xEF\xBF\xBDx");
}

TEST_F(TextProcessorTest, DecodeDropsSpecialTokensTokensToStringKeepsThem) {
    // Id 1 is a special token, while -5 and 9999 lie outside the vocabulary. Both functions skip
    // the bad ids without failing; they differ in what they do with id 1.
    const std::vector<int32_t> in{id_of(recipe_, kMark + "a"), 1, -5, 9999, id_of(recipe_, kMark + "b")};
    EXPECT_EQ(tp_.decode(in.data(), in.size()), "a b");
    EXPECT_EQ(tp_.tokens_to_string(in.data(), in.size()), "a<|eot|> b");
    EXPECT_EQ(tp_.token(9999), "");
    EXPECT_FALSE(tp_.is_special(-1));
    EXPECT_TRUE(tp_.is_special(0));
}

TEST_F(TextProcessorTest, SpecialTokensSplitTextAndEachSideGetsItsWordMark) {
    const std::vector<int32_t> got = tp_.encode("a<|eot|>b");
    // The text on either side is normalised separately, so "b" gets a mark although no space
    // precedes it. A special token on its own adds no mark or empty piece.
    EXPECT_EQ(got, ids({"\xE2\x96\x81" "a", "<|eot|>", "\xE2\x96\x81" "b"}));
    EXPECT_EQ(tp_.encode("<|eot|>"), ids({"<|eot|>"}));
}

TEST(TextProcessorLoad, RefusesMalformedTokenizers) {
    using Edit = std::function<void(TokenizerRecipe &)>;
    const struct {
        const char *name;
        Edit edit;
        const char *message;
    } cases[] = {
        {"unknown id equals n_tokens", [](TokenizerRecipe &s) { s.unk_id = static_cast<uint32_t>(s.tokens.size()); },
         "cohere_v2: tokenizer: tokenizer.ggml.unknown_token_id missing or out of range"},
        {"merge outside the vocabulary", [](TokenizerRecipe &s) { s.merges.push_back("q z"); },
         "cohere_v2: tokenizer: tokenizer.ggml.merges entry outside the vocabulary"},
        {"merge without a space", [](TokenizerRecipe &s) { s.merges.push_back("ab"); },
         "cohere_v2: tokenizer: tokenizer.ggml.merges entry without a space"},
        {"duplicate token", [](TokenizerRecipe &s) { s.tokens[4] = "a"; },
         "cohere_v2: tokenizer: duplicate token in tokenizer.ggml.tokens"},
        {"short types", [](TokenizerRecipe &s) { s.types.pop_back(); },
         "cohere_v2: tokenizer: tokenizer.ggml.token_type missing or not int32[n_tokens]"},
        {"short labels", [](TokenizerRecipe &s) { s.labels.pop_back(); },
         "cohere_v2: tokenizer: stt.cohere_v2.ctc.token_to_label missing or not int32[n_tokens]"},
        {"unknown sentinel", [](TokenizerRecipe &s) { s.labels[3] = -3; },
         "cohere_v2: tokenizer: stt.cohere_v2.ctc.token_to_label holds an unknown sentinel"},
        {"empty vocabulary",
         [](TokenizerRecipe &s) {
             // All three arrays are emptied together, so their lengths still agree and the missing
             // vocabulary is what gets reported.
             s.tokens.clear();
             s.types.clear();
             s.labels.clear();
         },
         "cohere_v2: tokenizer: tokenizer.ggml.tokens missing or not a string array"},
    };
    for (const auto &c : cases) {
        // A fresh recipe per case keeps one edit from leaking into the next.
        TokenizerRecipe recipe = default_tokenizer(false);
        c.edit(recipe);
        LogCapture log;
        TextProcessor tp;
        EXPECT_EQ(load_recipe(recipe, tp), 4) << c.name;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.name;
    }
}

TEST(TextProcessorLoad, RefusesBrokenCharacterMaps) {
    // The map starts with a four-byte little-endian trie size, followed by the trie and then the
    // replacement strings. The cases are: too few bytes for the size; a size of 2, which fits the
    // data but not a whole 32-bit unit; a size of 64 with four bytes left; and a valid size
    // followed by a lone UTF-8 lead byte.
    const struct {
        std::vector<uint8_t> map;
        const char *message;
    } cases[] = {
        {{1, 0}, "cohere_v2: tokenizer: precompiled charsmap too short"},
        {{2, 0, 0, 0, 9, 9}, "cohere_v2: tokenizer: precompiled charsmap: trie size out of range"},
        {{64, 0, 0, 0, 0, 0, 0, 0}, "cohere_v2: tokenizer: precompiled charsmap: trie size out of range"},
        {{4, 0, 0, 0, 0, 0, 0, 0, 0xC3}, "cohere_v2: tokenizer: precompiled charsmap: normalized strings are not UTF-8"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        TextProcessor tp;
        EXPECT_EQ(load_recipe(default_tokenizer(false), tp,
                            [&](GgufFixture &g) { g.bytes("tokenizer.ggml.precompiled_charsmap", c.map); }),
                  4);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
    }
}

// The small test model's vocabulary, with SentencePiece's own split of every word the generated speech
// uses: the aligner maps transcript words onto the CTC alphabet through this tokenizer, so a split that
// differs from training's asks the CTC head for labels it never learned to emit.
struct SentencePieceSplits {
    TokenizerRecipe recipe;
    std::vector<std::pair<std::string, std::vector<int32_t>>> splits;
};

// Reads tab-separated token, merge and split lines. A token's id is its position among the token
// lines, so reordering them changes what the split ids mean.
SentencePieceSplits read_splits(const std::string &text) {
    SentencePieceSplits out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        // getline yields no field after a trailing tab, so a line whose last column is empty comes
        // up one short and throws.
        if (f[0] == "token" && f.size() == 4) {
            out.recipe.types.push_back(std::stoi(f[1]));
            out.recipe.labels.push_back(std::stoi(f[2]));
            out.recipe.tokens.push_back(f[3]);
        } else if (f[0] == "merge" && f.size() == 3) {
            out.recipe.merges.push_back(f[1] + " " + f[2]);
        } else if (f[0] == "split" && f.size() == 3) {
            std::vector<int32_t> ids;
            std::istringstream numbers(f[2]);
            for (int32_t id; numbers >> id;) ids.push_back(id);
            out.splits.emplace_back(f[1], std::move(ids));
        } else {
            throw std::runtime_error("bad fixture line: " + line);
        }
    }
    // Must wait until the token lines are read, since the id is found by text.
    out.recipe.unk_id = static_cast<uint32_t>(id_of(out.recipe, "<unk>"));
    return out;
}

TEST(SmallModelVocabulary, SplitsWordsAndSentencesAsSentencePieceDoes) {
    const SentencePieceSplits fx =
        read_splits(read_file(std::string(TOLVA_TEST_SOURCE_DIR) + "/data/small_model/bpe_splits.tsv"));
    // Guards against a truncated fixture, with which the loop below would pass while checking
    // little.
    ASSERT_GT(fx.splits.size(), 300u);
    TextProcessor tp;
    ASSERT_EQ(load_recipe(fx.recipe, tp), 0);
    for (const auto &[text, ids] : fx.splits) {
        EXPECT_EQ(tp.encode(text), ids) << text;
        // The CTC targets training used: every ordinary piece's label, word by word.
        std::vector<int32_t> expected_labels;
        for (int32_t id : ids) {
            // A negative label marks a token with no CTC label of its own, so it is left out of
            // the targets.
            if (fx.recipe.labels[static_cast<size_t>(id)] >= 0) expected_labels.push_back(fx.recipe.labels[static_cast<size_t>(id)]);
        }
        std::vector<cv2::CtcWord> words;
        // Starts as true so that the check below fails unless the call clears it.
        bool outside = true;
        tp.map_to_ctc_labels(text, "en", words, outside);
        std::vector<int32_t> labels;
        std::string joined;
        for (const auto &w : words) {
            labels.insert(labels.end(), w.label_ids.begin(), w.label_ids.end());
            joined += (joined.empty() ? "" : " ") + w.word_text;
        }
        EXPECT_FALSE(outside) << text;
        EXPECT_EQ(labels, expected_labels) << text;
        // Joining the words with single spaces must rebuild the text, which shows that no word was
        // lost, altered or reordered.
        EXPECT_EQ(joined, text);
    }
}

} // namespace
} // namespace tolva::test::cohere_v2
