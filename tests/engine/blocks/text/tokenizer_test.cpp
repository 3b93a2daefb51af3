// Encoding and decoding of the three vocabulary kinds over small in-memory vocabularies.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"
#include "blocks/tokenizer.h"
#include "vocab.h"

using transcribe::Tokenizer;
using Ids = std::vector<int32_t>;

namespace {

const std::string SP = "\xE2\x96\x81"; // U+2581, the piece vocabulary's space
const std::string G = "\xC4\xA0";      // U+0120, the byte-level space

// The output starts with -7, so an encoder that appended without clearing would show it in the
// returned ids. The ids are returned on failure too, where callers here ignore them.
Ids encode(const Tokenizer &t, const std::string &text, int expected_status = TRANSCRIBE_OK) {
    Ids out{-7};
    EXPECT_EQ(t.encode(text, out), expected_status) << text;
    return out;
}

Ids encode_pieces(const Tokenizer &t, const std::string &text, bool collapse, int32_t first = 0, int32_t end = -1) {
    Ids out{-7};
    EXPECT_EQ(t.encode_sentencepiece_bpe(text, out, first, end, collapse), TRANSCRIBE_OK) << text;
    return out;
}

// 256 byte characters, then: 256 "aa", 257 "Ġh", 258 "Ġhe", 259 "ll", 260 "Ġhell", 261 "Ġhello",
// 262 "12", 263 "123".
Tokenizer hello_vocab(const std::string &pre = "gpt2") {
    // Ranks follow the order of the second list. "x y" is a rule whose result "xy" is not a piece,
    // which lets a test reach the fallback to single characters.
    return tolva::test::byte_level_vocab({"aa", G + "h", G + "he", "ll", G + "hell", G + "hello", "12", "123"},
                                         {"a a", G + " h", "l l", G + "h e", G + "he ll", G + "hell o", "x y", "1 2",
                                          "12 3"},
                                         pre);
}

// 0 <unk>, 1 <s> (control), 2 ▁, 3 ▁h, 4 e, 5 l, 6 o, 7 h, 8 ▁he, 9 ll, 10 ▁hell, 11 o (duplicate),
// 12 ▁hello, 13 <0x41>, 14 "" (empty), 15 x (control), 16 <0x4a>, 17 <0X41>, 18 f, 19 i, 20 ., 21 ▁f
Tokenizer sentencepiece_vocab() {
    // The second list gives the types by position: 2 for unknown, 3 for control and 6 for the byte
    // pieces 13 and 16. "<0X41>" has type 1, so it is ordinary text. Many expected ids below are
    // positions in this list, so new pieces belong at the end.
    return tolva::test::piece_vocab({"<unk>", "<s>", SP, SP + "h", "e", "l", "o", "h", SP + "he", "ll", SP + "hell",
                                     "o", SP + "hello", "<0x41>", "", "x", "<0x4a>", "<0X41>", "f", "i", ".", SP + "f"},
                                    {2, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 6, 1, 3, 6, 1, 1, 1, 1, 1});
}

} // namespace

TEST(ByteLevelBpe, MergesByRankThenLeftmost) {
    const Tokenizer t = hello_vocab();
    EXPECT_EQ(encode(t, "aaa"), (Ids{256, 'a'}));       // equal ranks: the leftmost pair merges first
    EXPECT_EQ(encode(t, " hello"), (Ids{261}));         // a chain of five merges
    // Without the leading space no rule joins "h" and "e", so the chain never starts and only "ll"
    // merges.
    EXPECT_EQ(encode(t, "hello"), (Ids{'h', 'e', 259, 'o'}));
    EXPECT_EQ(encode(t, "hello hello"), (Ids{'h', 'e', 259, 'o', 261}));
    EXPECT_EQ(encode(t, "xy"), (Ids{'x', 'y'}));        // merged text that is not a piece falls back per character
    EXPECT_EQ(encode(t, "\xC3\xA9"), (Ids{0xC3, 0xA9})); // a non-ASCII letter is two byte characters
    EXPECT_EQ(encode(t, ""), Ids{});
}

TEST(ByteLevelBpe, PreTokenizerChoiceShapesTheWords) {
    // Merges cannot cross words. "1234" as one word, or as "123" and "4", lets "1 2" and then "12
    // 3" apply and gives 263; one digit per word leaves nothing to merge.
    EXPECT_EQ(encode(hello_vocab("gpt2"), "1234"), (Ids{263, '4'}));       // one number word
    EXPECT_EQ(encode(hello_vocab("granite"), "1234"), (Ids{263, '4'}));    // words of three digits
    EXPECT_EQ(encode(hello_vocab("qwen2"), "1234"), (Ids{'1', '2', '3', '4'})); // one digit per word
    EXPECT_EQ(encode(hello_vocab("tekken"), "1234"), (Ids{'1', '2', '3', '4'}));

    tolva::test::LogCapture log;
    EXPECT_EQ(encode(hello_vocab(""), "1234"), (Ids{'1', '2', '3', '4'}));
    EXPECT_EQ(log.messages().size(), 0u);
    // An unknown name still encodes like qwen2 but warns, whereas the empty name above does so
    // silently.
    EXPECT_EQ(encode(hello_vocab("llama-bpe"), "1234"), (Ids{'1', '2', '3', '4'}));
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                             "tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to qwen2"));
}

TEST(ByteLevelBpe, RefusesWithoutMergesOrForeignModels) {
    tolva::test::LogCapture log;
    Tokenizer no_merges = hello_vocab();
    // Only the ranks are removed; the model name and pieces stay. This is a byte-level vocabulary
    // that can decode but not encode, and has_encoder reports it.
    no_merges.merge_ranks.clear();
    encode(no_merges, "hello", TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: \"gpt2\" tokenizer loaded without "
                                                   "tokenizer.ggml.merges; encode unavailable"));
    EXPECT_FALSE(no_merges.has_encoder());

    Tokenizer unigram = sentencepiece_vocab();
    encode(unigram, "hello", TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_FALSE(unigram.has_encoder());
    EXPECT_TRUE(hello_vocab().has_encoder());
}

TEST(ByteLevelBpe, MissingCharacterFailsWithItsName) {
    Tokenizer t = hello_vocab();
    t.pieces['z'] = "<none>";
    // The piece was changed directly in the list, so the lookup by text has to be rebuilt before
    // encode can notice that "z" is gone.
    t.index_pieces();
    tolva::test::LogCapture log;
    encode(t, "az", TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"z\")"));
}

TEST(ByteLevelBpe, MalformedTextThrowsTheCodecError) {
    const Tokenizer t = hello_vocab();
    Ids out;
    // The text ends inside a two-byte character. Callers of encode must expect an exception here,
    // not a status.
    EXPECT_THROW(t.encode("ok\xC3", out), std::invalid_argument);
}

TEST(RawByteBpe, LowerIdsMergeFirstAndBytesFallBack) {
    Tokenizer t;
    tolva::test::LogCapture log;
    // Despite the loader's name, raw-byte pieces are enough to encode with: the id serves as the
    // merge rank, and the empty pre-tokenizer name is accepted.
    ASSERT_EQ(t.load_decode_only_raw_bytes({"bc", "ab", "a", "b", "c", " ", "\xC3", "\xA9", " c"}, {}), TRANSCRIBE_OK);
    EXPECT_TRUE(t.has_encoder());
    EXPECT_EQ(encode(t, "abc"), (Ids{2, 0}));           // "bc" (id 0) beats "ab" (id 1)
    // "ab" and " c" are separate words, and the space belongs to the second, so the result is ids
    // 1 and 8.
    EXPECT_EQ(encode(t, "ab c"), (Ids{1, 8}));
    EXPECT_EQ(encode(t, "\xC3\xA9"), (Ids{6, 7}));
    encode(t, "abz", TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte 0x7A not in vocab"));
}

TEST(RawByteBpe, OnlyGpt2OrNoPreTokenizer) {
    Tokenizer t;
    ASSERT_EQ(t.load_decode_only_raw_bytes({"a", "b", "ab"}, {}), TRANSCRIBE_OK);
    t.pre = "gpt2";
    EXPECT_EQ(encode(t, "ab"), Ids{2});
    t.pre = "qwen2";
    tolva::test::LogCapture log;
    encode(t, "ab", TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(
        log.contains(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"));
    Tokenizer empty;
    // The kind alone is set and there are no pieces, so there is nothing to encode with.
    empty.kind = Tokenizer::KIND_RAW_BYTES;
    encode(empty, "ab", TRANSCRIBE_ERR_GGUF);
}

TEST(SentencePieceBpe, MergesTheLowestIdPairFirst) {
    const Tokenizer t = sentencepiece_vocab();
    // The word becomes U+2581 plus "hello". The merges give ids 3, 8, 9 and 10 in order of id, and
    // then 12 for the whole word.
    EXPECT_EQ(encode_pieces(t, "hello", false), Ids{12});
    EXPECT_EQ(encode_pieces(t, "hello hello", false), (Ids{12, 12}));
    // The end is exclusive. "ll" is id 9 and may not form, so the two "l" stay apart as 5, 5 and
    // the chain stops at id 8.
    EXPECT_EQ(encode_pieces(t, "hello", false, 0, 9), (Ids{8, 5, 5, 6})); // ids from 9 on are out of range
    EXPECT_EQ(encode_pieces(t, "hello", false, -3, 1000), Ids{12});       // negative and too-large bounds widen
}

TEST(SentencePieceBpe, UnknownRunsCollapseToOneId) {
    const Tokenizer t = sentencepiece_vocab();
    // "q", "z" and "w" have no piece and yield a single 0 together. In the next case the known "h"
    // between two unknown characters splits them, so 0 appears twice.
    EXPECT_EQ(encode_pieces(t, "hqzw", false), (Ids{3, 0}));
    EXPECT_EQ(encode_pieces(t, "hqhz", false), (Ids{3, 0, 7, 0}));
    EXPECT_EQ(encode_pieces(t, "x", false), (Ids{2, 0}));   // control pieces are never matched
    EXPECT_EQ(encode_pieces(t, "<s>", false), (Ids{2, 0}));
}

TEST(SentencePieceBpe, SpacesCollapseOnlyWhenAsked) {
    const Tokenizer t = sentencepiece_vocab();
    // Collapsing drops the spaces at both ends and reduces inner runs to one, so just the two
    // words remain.
    EXPECT_EQ(encode_pieces(t, "  hello   hello  ", true), (Ids{12, 12}));
    // One U+2581 is added in front of the text, so three precede the first word: two stay as id 2
    // and the third joins "hello". The three inner spaces behave the same way, and the two at the
    // end stay single.
    EXPECT_EQ(encode_pieces(t, "  hello   hello  ", false), (Ids{2, 2, 12, 2, 2, 12, 2, 2}));
    EXPECT_EQ(encode_pieces(t, "   ", true), Ids{});
    EXPECT_EQ(encode_pieces(t, "", false), Ids{});
}

// Compatibility forms are replaced before merging. The ligature becomes "f" and "i", so "f" can
// join the leading U+2581 as id 21, and the ellipsis becomes three dots. Malformed bytes end up as
// the unknown id here, where encode would throw.
TEST(SentencePieceBpe, NormalisesBeforeSplitting) {
    const Tokenizer t = sentencepiece_vocab();
    EXPECT_EQ(encode_pieces(t, "hello\xC2\xA0hello", false), (Ids{12, 12}));      // no-break space
    EXPECT_EQ(encode_pieces(t, "hello\thello\n", true), (Ids{12, 12}));
    EXPECT_EQ(encode_pieces(t, "\xEF\xBD\x88" "ello", false), Ids{12});           // fullwidth h
    EXPECT_EQ(encode_pieces(t, "\xEF\xAC\x81", false), (Ids{21, 19}));            // fi ligature
    EXPECT_EQ(encode_pieces(t, "\xE2\x80\xA6", false), (Ids{2, 20, 20, 20}));     // ellipsis
    EXPECT_EQ(encode_pieces(t, "h\xC3", false), (Ids{3, 0}));                     // malformed bytes pass through
}

TEST(SentencePieceBpe, NeedsAnUnknownIdAndAPieceModel) {
    Tokenizer t = sentencepiece_vocab();
    Ids out;
    // Starting the range at 2 excludes <unk> at id 0, so no unknown id is found. The call fails
    // even though "hello" itself would need none.
    EXPECT_EQ(t.encode_sentencepiece_bpe("hello", out, 2, -1, false), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(out.empty());
    // An unknown id set explicitly is used even though it lies outside the range that limits
    // matching.
    t.unknown_token_id = 0;
    EXPECT_EQ(t.encode_sentencepiece_bpe("hqz", out, 2, -1, false), TRANSCRIBE_OK);
    EXPECT_EQ(out, (Ids{3, 0}));

    t.model = "bpe";
    EXPECT_EQ(t.encode_sentencepiece_bpe("hello", out, 0, -1, false), TRANSCRIBE_OK);
    // A byte-level vocabulary is refused here, the counterpart of encode refusing piece
    // vocabularies.
    EXPECT_EQ(hello_vocab().encode_sentencepiece_bpe("hello", out, 0, -1, false), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

TEST(Decode, EachKindTurnsIdsIntoBytes) {
    const Tokenizer pieces = sentencepiece_vocab();
    // Covers a word, the two byte pieces that decode to "A" and "J", the ordinary "<0X41>" copied
    // as text, a lone space and "e". The ids -1 and 999 are outside the vocabulary and add
    // nothing.
    const Ids p = {12, 13, 16, 17, 2, 4, -1, 999};
    EXPECT_EQ(pieces.decode(p.data(), static_cast<int64_t>(p.size())), " helloAJ<0X41> e");

    const Tokenizer bytes = hello_vocab();
    // The first 256 ids equal the byte values, so 0xC3 and 0xA9 give back both bytes of one
    // character and 10 is a newline.
    const Ids b = {261, 0xC3, 0xA9, ' ', 10};
    EXPECT_EQ(bytes.decode(b.data(), static_cast<int64_t>(b.size())), " hello\xC3\xA9 \n");

    Tokenizer level;
    ASSERT_EQ(level.load_decode_only_gpt2({G + "hi", "\xE2\x82\xAC", "<|endoftext|>"}, {}), TRANSCRIBE_OK);
    const Ids l = {0, 1, 2};
    EXPECT_EQ(level.decode(l.data(), 3), " hi\xE2\x82\xAC<|endoftext|>"); // characters outside the map are copied

    Tokenizer raw;
    ASSERT_EQ(raw.load_decode_only_raw_bytes({"a", "\xFF", "<|en|>"}, {}), TRANSCRIBE_OK);
    const Ids r = {2, 1, 0};
    EXPECT_EQ(raw.decode(r.data(), 3), "<|en|>\xFF" "a");

    // A null pointer, or a count of zero or less, decodes to an empty string.
    EXPECT_EQ(raw.decode(nullptr, 3), "");
    EXPECT_EQ(raw.decode(r.data(), 0), "");
    EXPECT_EQ(raw.decode(r.data(), -1), "");
}

TEST(Queries, TokenFindAndSpecials) {
    Tokenizer t = sentencepiece_vocab();
    EXPECT_EQ(t.token(-1), "");
    EXPECT_EQ(t.token(static_cast<int32_t>(t.pieces.size())), "");
    EXPECT_EQ(t.token(12), SP + "hello");
    EXPECT_EQ(t.find("o"), 6); // the first id of a duplicated piece wins
    EXPECT_EQ(t.find("nothing"), -1);
    // For added special pieces the last id wins, while the first wins for duplicates in the
    // vocabulary. The ids 40 and 41 lie past the end of the piece list and are still found.
    t.add_special_piece("<|nospeech|>", 40);
    t.add_special_piece("<|nospeech|>", 41);
    EXPECT_EQ(t.find("<|nospeech|>"), 41);

    EXPECT_TRUE(t.is_unknown(0));
    EXPECT_TRUE(t.is_control(1));
    EXPECT_FALSE(t.is_control(2));
    EXPECT_FALSE(t.is_control(-1));
    EXPECT_FALSE(t.is_control(1000));
    EXPECT_TRUE(t.is_strippable_special(0));
    EXPECT_TRUE(t.is_strippable_special(1));
    EXPECT_FALSE(t.is_strippable_special(12));
    // The configured unknown id makes a piece strippable whatever its type, so even an ordinary
    // word now counts.
    t.unknown_token_id = 12;
    EXPECT_TRUE(t.is_strippable_special(12));

    Tokenizer untyped;
    ASSERT_EQ(untyped.load_decode_only_raw_bytes({"<unk>", "a"}, {}), TRANSCRIBE_OK);
    EXPECT_FALSE(untyped.is_control(0));
    // With no type list nothing is control, so "<unk>" is recognised by its text.
    EXPECT_TRUE(untyped.is_strippable_special(0)); // by its text alone
    EXPECT_FALSE(untyped.is_strippable_special(1));
    EXPECT_FALSE(untyped.is_strippable_special(-1));
}

TEST(DecodeOnly, ReplacesTheVocabularyAndSpecials) {
    Tokenizer t = hello_vocab();
    // Gives the tokenizer types and an added piece first, so that the checks after the successful
    // load prove both are discarded.
    t.token_types.assign(t.pieces.size(), 1);
    t.add_special_piece("<x>", 3);
    // An empty list is refused before anything changes; the 256 byte characters and 8 extra pieces
    // are still there.
    EXPECT_EQ(t.load_decode_only_gpt2({}, {}), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(t.model, "gpt2"); // unchanged
    EXPECT_EQ(t.pieces.size(), 264u);

    // The order is unknown, bos, eos, blank. The values are stored as given, although a vocabulary
    // of three pieces has no such ids.
    Tokenizer::DecodeOnlySpecials specials{5, 6, 7, 8};
    ASSERT_EQ(t.load_decode_only_gpt2({"a", "b", "a"}, specials), TRANSCRIBE_OK);
    EXPECT_EQ(t.kind, Tokenizer::KIND_BYTE_LEVEL_BPE);
    EXPECT_TRUE(t.model.empty());
    EXPECT_TRUE(t.pre.empty());
    EXPECT_TRUE(t.token_types.empty());
    EXPECT_TRUE(t.merge_ranks.empty());
    EXPECT_EQ(t.find("<x>"), -1);
    EXPECT_EQ(t.find("a"), 0);
    EXPECT_EQ(t.unknown_token_id, 5);
    EXPECT_EQ(t.bos_token_id, 6);
    EXPECT_EQ(t.eos_token_id, 7);
    EXPECT_EQ(t.blank_token_id, 8);
    // Byte-level encoding needs merges, which this loader clears, so the result can only decode,
    // in contrast to raw-byte pieces loaded the same way.
    EXPECT_FALSE(t.has_encoder());
    Ids out;
    EXPECT_EQ(t.encode("a", out), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}
