// UTF-8 codec, code-point classes, the byte map and the pre-tokenizers.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocks/unicode.h"

namespace u = transcribe::unicode;

namespace {

using Words = std::vector<std::string>;

// Maps a byte-level word back to its plain bytes.
std::string unmap(const std::string &word) {
    // Each turn decodes one character just to move offset past it, then looks up the bytes in
    // between as a single mapped character. The word "\xC4\xA0" is two bytes long but gives back
    // one byte, 0x20.
    std::string out;
    size_t offset = 0;
    while (offset < word.size()) {
        const size_t start = offset;
        u::cpt_from_utf8(word, offset);
        const int b = u::unicode_to_byte(word.substr(start, offset - start));
        // unicode_to_byte reports a miss as -1, which a cast to char would turn into 0xFF, so it
        // has to be caught before push_back.
        if (b < 0) throw std::runtime_error("character outside the byte map");
        out.push_back(static_cast<char>(b));
    }
    return out;
}

// Order and word count stay as they are, so the result can be compared one to one with a table of
// plain words.
Words unmap_all(const Words &words) {
    Words out;
    for (const auto &w : words) out.push_back(unmap(w));
    return out;
}

// Catches std::invalid_argument only; another exception type leaves the test body and gtest
// reports it as a failure. A call that returns normally yields a text that matches none of the
// expected messages.
std::string throw_message(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace

TEST(Utf8, EncodesEachLengthAndRejectsOutOfRange) {
    // The rows sit on both sides of each change of length: 0x7F/0x80, 0x7FF/0x800 and
    // 0xFFFF/0x10000. U+0800 splits into the bits 0000, 100000 and 000000, hence E0 A0 80. NUL is
    // built with a count because the literal "\0" would make an empty string.
    struct Case {
        uint32_t cpt;
        std::string bytes;
    } cases[] = {
        {0x00, std::string(1, '\0')}, {0x7F, "\x7F"},         {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},          {0x800, "\xE0\xA0\x80"}, {0xD800, "\xED\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},     {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(u::cpt_to_utf8(c.cpt), c.bytes) << std::hex << c.cpt;
        // The decoder moves offset on by the bytes it used, so it must end exactly at the size of
        // the encoded character.
        size_t offset = 0;
        EXPECT_EQ(u::cpt_from_utf8(c.bytes, offset), c.cpt) << std::hex << c.cpt;
        EXPECT_EQ(offset, c.bytes.size());
        // char may be signed, so the cast gives the lead byte its value from 0 to 255 before the
        // length lookup.
        EXPECT_EQ(u::len_utf8(static_cast<uint8_t>(c.bytes[0])), c.bytes.size());
    }
    // 0x110000 is the first value past the last code point, U+10FFFF, which the table above still
    // encodes.
    EXPECT_EQ(throw_message([] { u::cpt_to_utf8(0x110000); }), "transcribe::unicode: codepoint out of range");
}

// The length is no proof of validity: nibbles 8 to B give 1, C and D give 2, E gives 3 and F gives
// 4. A stray continuation byte therefore counts as one byte, and 0xFF as four, although the
// decoder refuses both as lead bytes.
TEST(Utf8, LeadByteLengthsComeFromTheHighNibble) {
    EXPECT_EQ(u::len_utf8(0x41), 1u);
    EXPECT_EQ(u::len_utf8(0x80), 1u); // continuation
    EXPECT_EQ(u::len_utf8(0xBF), 1u);
    EXPECT_EQ(u::len_utf8(0xC0), 2u);
    EXPECT_EQ(u::len_utf8(0xDF), 2u);
    EXPECT_EQ(u::len_utf8(0xEF), 3u);
    EXPECT_EQ(u::len_utf8(0xF0), 4u);
    EXPECT_EQ(u::len_utf8(0xFF), 4u);
}

TEST(Utf8, MalformedInputThrowsTheFixedMessages) {
    // The message names the length that the lead byte announces, whether the text stops short
    // ("\xC3") or a later byte is no continuation ("\xC3(", where 0x28 does not start with the
    // bits 10). 0xF8 is refused as a lead byte even though len_utf8 gives 4 for its nibble.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"\xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
        {"\xC3(", "transcribe::unicode: malformed UTF-8 (2-byte)"},
        {"\xE2\x82", "transcribe::unicode: malformed UTF-8 (3-byte)"},
        {"\xE2(\xAC", "transcribe::unicode: malformed UTF-8 (3-byte)"},
        {"\xF0\x9F\x98", "transcribe::unicode: malformed UTF-8 (4-byte)"},
        {"\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
        {"\xBF", "transcribe::unicode: malformed UTF-8 lead byte"},
        {"\xF8\x80\x80\x80\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
        {"ok\xFF", "transcribe::unicode: malformed UTF-8 lead byte"},
    };
    for (const auto &c : cases) {
        // One bad byte fails the whole call: "ok\xFF" throws and does not return the two good
        // characters before it.
        EXPECT_EQ(throw_message([&] { u::cpts_from_utf8(c.text); }), c.message) << c.text;
    }
    // Reading past the end is refused rather than read out of bounds.
    EXPECT_EQ(throw_message([] {
                  // Offset 3 equals the size of "abc", the value a finished loop ends with.
                  // Callers have to test offset < size before each read, as unmap does.
                  size_t offset = 3;
                  u::cpt_from_utf8("abc", offset);
              }),
              "transcribe::unicode: malformed UTF-8 lead byte");
}

TEST(Utf8, OverlongFormsAndSurrogatesAreAccepted) {
    // C0 80 carries only zero payload bits, so it decodes to 0 although NUL has a one-byte form.
    // Code that compares encoded bytes can't assume one spelling per code point.
    EXPECT_EQ(u::cpts_from_utf8("\xC0\x80"), std::vector<uint32_t>{0});
    EXPECT_EQ(u::cpts_from_utf8("\xED\xA0\x80"), std::vector<uint32_t>{0xD800});
    // One character of each length in a row, which shows that every step starts where the last one
    // ended.
    EXPECT_EQ(u::cpts_from_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
              (std::vector<uint32_t>{0x61, 0xE9, 0x20AC, 0x1F600}));
    EXPECT_TRUE(u::cpts_from_utf8("").empty());
}

TEST(CodepointFlags, FollowUnicode15_1) {
    // The low byte holds the class and 0x100 comes on top of it: the space has 0x108 and the line
    // feed 0x180. An unassigned code point such as U+0378 still has a class bit, 0x001, while
    // values past U+10FFFF get 0x000 and do not throw.
    struct Case {
        uint32_t cpt;
        uint16_t flags;
    } cases[] = {
        {0x0020, 0x108},  {0x000A, 0x180},  {0x3000, 0x108},  {0x00B2, 0x002},  {0xE000, 0x080},
        {0x10D40, 0x001}, // assigned only from Unicode 16.0 on
        {0x0041, 0x004},  {0x0301, 0x010},  {0x0021, 0x020},  {0x002B, 0x040},  {0x1F600, 0x040},
        {0x0085, 0x180},  {0x00A0, 0x108},  {0x2028, 0x108},  {0x200B, 0x080},  {0x0378, 0x001},
        {0x20000, 0x004}, {0xE0001, 0x080}, {0x10FFFF, 0x001}, {0xD800, 0x080}, {0x110000, 0x000},
        {0xFFFFFFFF, 0x000}, {0x1D7CE, 0x002}, {0x16FE4, 0x010},
    };
    for (const auto &c : cases) EXPECT_EQ(u::flags_from_cpt(c.cpt), c.flags) << std::hex << "U+" << c.cpt;
}

TEST(CodepointFlags, EveryAssignedCodePointHasExactlyOneClass) {
    // A step of 7 samples the range to keep the loop short; being odd, it still passes through all
    // low-byte values.
    for (uint32_t cpt = 0; cpt < 0x110000; cpt += 7) {
        // The mask drops 0x100, which white space sets beside its class; without it the space,
        // 0x108, would count as two bits.
        const uint16_t classes = u::flags_from_cpt(cpt) & 0xFF;
        // classes & (classes - 1) clears the lowest set bit, so it is zero only for a single bit:
        // 0x80 & 0x7F is 0, but 0x0C & 0x0B leaves 0x08. The separate test for zero is needed
        // because 0 would pass as well.
        ASSERT_TRUE(classes != 0 && (classes & (classes - 1)) == 0) << std::hex << cpt;
    }
}

// Range rows: both ends of a range count, gaps and the outsides find nothing, the row's values come back.
TEST(RangeRows, FindTheRowHoldingTheCodePoint) {
    // Each row is first, last, value, with the rows in ascending order and not overlapping. 0x30
    // to 0x30 is a range of one code point.
    const uint32_t rows[] = {0x10, 0x1F, 7, 0x30, 0x30, 8, 0x100, 0x10FFFF, 9};
    const struct {
        uint32_t cp;
        int value; // -1: no row
    } cases[] = {{0x0F, -1}, {0x10, 7}, {0x1F, 7}, {0x20, -1}, {0x30, 8}, {0x31, -1}, {0x100, 9}, {0x10FFFF, 9}};
    for (const auto &c : cases) {
        // The second argument counts array elements, not rows: 9 here for three rows of width 3.
        const uint32_t *r = u::find_range_row(rows, std::size(rows), 3, c.cp);
        EXPECT_EQ(r == nullptr ? -1 : static_cast<int>(r[2]), c.value) << std::hex << c.cp;
    }
    // A length of zero finds nothing, even with a valid pointer.
    EXPECT_EQ(u::find_range_row(rows, 0, 3, 0x10), nullptr);
    // With width 2 the rows hold only the range and no value. The result points at the start of
    // the row, so 0x489 gives pairs + 2, and 0x400 falls into the gap between the two rows.
    const uint32_t pairs[] = {0x300, 0x36F, 0x483, 0x489};
    EXPECT_EQ(u::find_range_row(pairs, std::size(pairs), 2, 0x489), pairs + 2);
    EXPECT_EQ(u::find_range_row(pairs, std::size(pairs), 2, 0x400), nullptr);
}

TEST(ByteMap, MapsPrintableBytesToThemselvesAndTheRestFromU0100) {
    // The bytes without a character of their own are numbered upwards from U+0100 in byte order.
    // 0x00 to 0x20 take the first 33 places, so 0x7F comes next at U+0121, 0x80 to 0xA0 follow up
    // to U+0142, and 0xAD is last at U+0143.
    EXPECT_EQ(u::byte_to_unicode(0x20), "\xC4\xA0"); // U+0120
    EXPECT_EQ(u::byte_to_unicode(0x00), "\xC4\x80"); // U+0100
    EXPECT_EQ(u::byte_to_unicode(0x0A), "\xC4\x8A"); // U+010A
    EXPECT_EQ(u::byte_to_unicode(0x7F), "\xC4\xA1"); // U+0121
    EXPECT_EQ(u::byte_to_unicode(0xA0), "\xC5\x82"); // U+0142
    EXPECT_EQ(u::byte_to_unicode(0xAD), "\xC5\x83"); // U+0143
    EXPECT_EQ(u::byte_to_unicode(0x21), "!");
    EXPECT_EQ(u::byte_to_unicode(0xE9), "\xC3\xA9");
    // A full round trip also proves that no two bytes share a character, since the reverse lookup
    // could return only one of them.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(u::unicode_to_byte(u::byte_to_unicode(static_cast<uint8_t>(b))), b);
    }
}

TEST(ByteMap, ReverseLookupRefusesWhatIsNotOneMappedCharacter) {
    EXPECT_EQ(u::unicode_to_byte("\xC4\xA0"), 0x20);
    // Refusals come back as -1, not as exceptions, even for the malformed "\xC4" that
    // cpt_from_utf8 would throw on.
    EXPECT_EQ(u::unicode_to_byte(""), -1);
    EXPECT_EQ(u::unicode_to_byte("\xC4\xA0\xC4\xA0"), -1); // two characters
    EXPECT_EQ(u::unicode_to_byte("\xC5\x84"), -1);         // U+0144, past the map
    EXPECT_EQ(u::unicode_to_byte(" "), -1);                // the space byte is not its own character
    EXPECT_EQ(u::unicode_to_byte("\xC4"), -1);             // malformed
}

// One row of a splitter table. The words are plain text even where the splitter returns mapped
// characters, and joined together they give the text again.
struct SplitCase {
    const char *name;
    std::string text;
    Words words;
};

class PretokenizerTable : public ::testing::Test {
protected:
    // Set mapped for a splitter whose words are written in byte-map characters; they are then
    // decoded before the comparison. A mismatch does not end the loop, so one run reports all
    // failing rows by label and name.
    static void run(const char *label, Words (*split)(const std::string &), bool mapped,
                    const std::vector<SplitCase> &cases) {
        for (const auto &c : cases) {
            Words got = split(c.text);
            if (mapped) got = unmap_all(got);
            EXPECT_EQ(got, c.words) << label << ": " << c.name;
        }
    }
};

TEST_F(PretokenizerTable, Qwen2) {
    // Letters may take one character in front of them, be it a space, a tab or a combining mark,
    // but digits take none: "abc 123" leaves the space as its own word. The literal before "ber"
    // is broken off because b and e are hex digits and would be read as part of the \xBC escape.
    run("qwen2", u::pretokenize_qwen2, true,
        {
            {"digits one per word", "abc 123", {"abc", " ", "1", "2", "3"}},
            {"upper-case contraction", "I'LL go", {"I", "'LL", " go"}},
            {"lower-case contraction", "don't", {"don", "'t"}},
            {"trailing single space", "hi ", {"hi", " "}},
            {"last space leads the word", "hi  there", {"hi", " ", " there"}},
            {"newlines end at the last one", "x  \n y", {"x", "  \n", " y"}},
            {"newline run", "a\n\nb", {"a", "\n\n", "b"}},
            {"punctuation takes newlines", "hello!!\n\nworld", {"hello", "!!\n\n", "world"}},
            {"space before punctuation", " ...", {" ..."}},
            {"number with point", "3.14", {"3", ".", "1", "4"}},
            {"non-ASCII letters", "caf\xC3\xA9 \xC3\xBC" "ber", {"caf\xC3\xA9", " \xC3\xBC" "ber"}},
            {"mark starts the next letters", "e\xCC\x81x", {"e", "\xCC\x81x"}},
            {"tab before a word", "\tword", {"\tword"}},
            {"empty", "", {}},
        });
}

TEST_F(PretokenizerTable, Granite) {
    // Digits are grouped from the left, so 1234567 leaves the single 7 at the end, not at the
    // front.
    run("granite", u::pretokenize_granite, true,
        {
            {"digits in threes", "1234567", {"123", "456", "7"}},
            {"no newlines after punctuation", "ab!!\n", {"ab", "!!", "\n"}},
            {"contraction", "WE'RE", {"WE", "'RE"}},
        });
    // The same text through the other splitter pins down the difference: here the newline stays
    // with the punctuation.
    run("qwen2", u::pretokenize_qwen2, true, {{"newlines after punctuation", "ab!!\n", {"ab", "!!\n"}}});
}

TEST_F(PretokenizerTable, Tekken) {
    // Letters outside ASCII count as both cases, so "a\xC3\x89" "b" is not split before its
    // capital. In "\xC3\x89\xC3\x89" "AB " the run of capitals still needs a lower-case letter to
    // end on; it gives back B and A, ends on the second \xC3\x89, and AB becomes a word of
    // capitals alone.
    run("tekken", u::pretokenize_tekken, true,
        {
            {"split before a capital", "helloWorld", {"hello", "World"}},
            {"capitals then lower case", "HELLOworld", {"HELLOworld"}},
            {"capitals alone", "HELLO", {"HELLO"}},
            {"space prefix", " hello", {" hello"}},
            {"capitals then word", "HELLO world", {"HELLO", " world"}},
            {"digits one per word", "a12b", {"a", "1", "2", "b"}},
            {"no contractions", "don't", {"don", "'t"}},
            {"punctuation takes newlines and slashes", "x ...\n/y", {"x", " ...\n/", "y"}},
            {"non-ASCII letters join both cases", "a\xC3\x89" "b", {"a\xC3\x89" "b"}},
            {"give back to the last two-case letter", "\xC3\x89\xC3\x89" "AB ",
             {"\xC3\x89\xC3\x89", "AB", " "}},
            {"trailing spaces", "a  ", {"a", "  "}},
            {"tab prefix", "a\tb", {"a", "\tb"}},
            {"white space before a word", "a \n\n b", {"a", " \n\n", " b"}},
        });
}

TEST_F(PretokenizerTable, Gpt2) {
    // White space before a word falls apart into single characters, with the last space joining
    // the word, while a run at the end of the text stays whole. A number keeps its full length and
    // its leading space.
    run("gpt2", u::pretokenize_gpt2, true,
        {
            {"three spaces before a word", "   hello", {" ", " ", " hello"}},
            {"upper-case is no contraction", "I'LL", {"I", "'", "LL"}},
            {"contraction", "it's", {"it", "'s"}},
            {"three-letter contraction", "we've", {"we", "'ve"}},
            {"white space at the end", "a   ", {"a", "   "}},
            {"newlines one per word", "hi\n\nthere", {"hi", "\n", "\n", "there"}},
            {"number run", "x 12345", {"x", " 12345"}},
            {"punctuation run without newline", "x !?\ny", {"x", " !?", "\n", "y"}},
            {"space then tab", "a \tb", {"a", " ", "\t", "b"}},
            {"single trailing space", "a ", {"a", " "}},
        });
    // Checked without unmapping: the space becomes U+0120, and the two bytes C3 A9 become the
    // characters U+00C3 and U+00A9, each written in two bytes.
    EXPECT_EQ(u::pretokenize_gpt2(" \xC3\xA9"), Words{"\xC4\xA0\xC3\x83\xC2\xA9"});
    // The same split, but the words keep the bytes of the text, so they must not go through unmap.
    EXPECT_EQ(u::pretokenize_gpt2_raw_bytes("h\xC3\xA9llo w\xC3\xB6rld  !"),
              (Words{"h\xC3\xA9llo", " w\xC3\xB6rld", " ", " !"}));
}

TEST(Pretokenizers, MalformedTextThrowsTheDecoderMessage) {
    using Fn = Words (*)(const std::string &);
    for (Fn f : {u::pretokenize_qwen2, u::pretokenize_granite, u::pretokenize_tekken, u::pretokenize_gpt2,
                 u::pretokenize_gpt2_raw_bytes}) {
        // The text starts well and breaks off inside its last character; the call throws instead
        // of returning the words before it.
        EXPECT_EQ(throw_message([&] { f("ok \xE2\x82"); }), "transcribe::unicode: malformed UTF-8 (3-byte)");
    }
}

// The words always cover the whole text in order, whatever mix of classes it holds.
TEST(Pretokenizers, WordsCoverTheTextInOrder) {
    // The space is listed twice to make runs of spaces, where the splitters differ most, more
    // frequent.
    const std::vector<uint32_t> alphabet = {'a', 'Z', 'q', '7', ' ', ' ', '\n', '\r', '\t', '\'', 's', 'L',
                                            '!', '/', '.', 0xE9, 0xC9, 0x301, 0x3000, 0x4E2D, 0x1F600, 0x2028,
                                            0x0661, 0x00A0, 0x200B};
    // The seed is fixed and the numbers are reduced with %, not with a library distribution, so
    // the texts are the same with every standard library.
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 2000; ++iter) {
        std::string text;
        // Lengths run from 0 to 23, so the empty text is covered too.
        const int n = static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) text += u::cpt_to_utf8(alphabet[rng() % alphabet.size()]);
        auto joined = [](const Words &ws) {
            std::string s;
            for (const auto &w : ws) {
                // An empty word would not change the joined text and would go unnoticed without
                // this check. It has to be an EXPECT, because ASSERT returns void and the lambda
                // returns a string.
                EXPECT_FALSE(w.empty());
                s += w;
            }
            return s;
        };
        EXPECT_EQ(joined(unmap_all(u::pretokenize_qwen2(text))), text);
        EXPECT_EQ(joined(unmap_all(u::pretokenize_granite(text))), text);
        EXPECT_EQ(joined(unmap_all(u::pretokenize_tekken(text))), text);
        EXPECT_EQ(joined(unmap_all(u::pretokenize_gpt2(text))), text);
        EXPECT_EQ(joined(u::pretokenize_gpt2_raw_bytes(text)), text);
        // Stops at the first text that fails and prints it, since the comparisons themselves don't
        // name the input.
        if (HasFailure()) FAIL() << "text: " << text;
    }
}
