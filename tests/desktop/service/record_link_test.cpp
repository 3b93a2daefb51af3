// Record links as text: which links are taken and why the others are not, and the one line of a
// request's brief that the prompt shows.
#include <gtest/gtest.h>

#include <string>

#include "recording/record_link.h"

namespace tolva::test {
namespace {

// The cases fix which reason wins when a link breaks several rules: the scheme up to its colon, in
// upper or lower case, comes first, then the rest of the prefix letter for letter, then the
// characters of the id, and its length last. So an id of a! is BadCharacter although it is also
// too short, and a good link with &from=mail after it is BadCharacter, not WrongLength. Without
// its colon tolva is NotRecording, while tolva: gets past the scheme and is NotRecord.
TEST(RecordLink, AcceptsOnlyTheExactFormAndNamesWhyNot) {
    struct Case {
        std::string link;
        std::optional<LinkRejection> rejected; // none: accepted with the id below
        std::string id;
    };
    const std::string good = "tolva://record?request=abcdefghijkl";
    const Case cases[] = {
        {good, std::nullopt, "abcdefghijkl"},
        {"TOLVA://record?request=abcdefghijkl", std::nullopt, "abcdefghijkl"},
        {"ToLvA://record?request=AZaz09-_xy_Z", std::nullopt, "AZaz09-_xy_Z"},
        {"tolva://Record?request=abcdefghijkl", LinkRejection::NotRecord, ""},
        {"tolva://record?Request=abcdefghijkl", LinkRejection::NotRecord, ""},
        {"tolva:record?request=abcdefghijkl", LinkRejection::NotRecord, ""},
        {"tolva:", LinkRejection::NotRecord, ""},
        {"https://record?request=abcdefghijkl", LinkRejection::NotRecording, ""},
        {"tolvax://record?request=abcdefghijkl", LinkRejection::NotRecording, ""},
        {" tolva://record?request=abcdefghijkl", LinkRejection::NotRecording, ""},
        {"tolva", LinkRejection::NotRecording, ""},
        {"", LinkRejection::NotRecording, ""},
        {"tolva://record?request=abcdefghijk", LinkRejection::WrongLength, ""},
        {"tolva://record?request=abcdefghijklm", LinkRejection::WrongLength, ""},
        {"tolva://record?request=", LinkRejection::WrongLength, ""},
        {good + "&from=mail", LinkRejection::BadCharacter, ""},
        {good + " ", LinkRejection::BadCharacter, ""},
        {"tolva://record?request=abcdefghijk!", LinkRejection::BadCharacter, ""},
        {"tolva://record?request=abc%41efghijk", LinkRejection::BadCharacter, ""},
        {"tolva://record?request=abcdefghijk\xC3\xA9", LinkRejection::BadCharacter, ""},
        {"tolva://record?request=a!", LinkRejection::BadCharacter, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        auto parsed = parse_record_link(c.link);
        if (!c.rejected) {
            // A failed ASSERT leaves the whole test, not just this round: it keeps the dereference
            // below from reading an empty result, and the cases after it are not run.
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(*parsed, c.id);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), *c.rejected);
        }
    }
}

TEST(RecordLink, EachRejectionHasItsLogText) {
    EXPECT_EQ(link_rejection_text(LinkRejection::NotRecording), "not a recording link");
    EXPECT_EQ(link_rejection_text(LinkRejection::NotRecord), "not a record link");
    EXPECT_EQ(link_rejection_text(LinkRejection::WrongLength), "request id is the wrong length");
    EXPECT_EQ(link_rejection_text(LinkRejection::BadCharacter), "request id has a character it may not");
}

std::string repeated(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Two kinds of unseen characters are treated differently: controls vanish, while format characters
// are spelled out in brackets as U+ and at least four hex digits, so U+00AD keeps its zeros and
// U+E0041 its five digits.
TEST(CleanBrief, GivesTheFirstLineWithItsWhiteSpaceCollapsedAndInvisiblesShown) {
    struct Case {
        const char *name;
        std::string brief;
        std::string line;
    };
    const std::string ellipsis = "\u2026";
    // A line over 80 characters keeps 79 and gains the ellipsis, 80 in all. With 78 letters, a
    // space and 30 more, the 79th is the space, which goes before the ellipsis is added. The 4000
    // limit counts raw input, so after 3999 spaces just the x of xyz is read. The controls case is
    // joined from pieces because a hex escape takes in the hex digits after it: \x01b would be one
    // escape.
    const Case cases[] = {
        {"two lines, tab and space runs", "  Show\t the   login\t\tbug  \nthen the second", "Show the login bug"},
        {"only white space and breaks", "   \n\t \r\n  \u2029 ", ""},
        {"empty", "", ""},
        {"blank first lines are skipped", "\n \n\tfind me\nnot me", "find me"},
        {"carriage return ends a line", "first\rsecond", "first"},
        {"line separator ends a line", "first\u2028second", "first"},
        {"unicode spaces collapse", "a\u00A0\u00A0b\u3000c\u2003d", "a b c d"},
        {"controls are dropped", std::string("a\x01") + "b\x7F" + "c\u0085d\u009Fe", "abcde"},
        {"zero-width space", "a\u200Bb", "a\u27E6U+200B\u27E7b"},
        {"tag letter", "x\U000E0041", "x\u27E6U+E0041\u27E7"},
        {"soft hyphen pads to four digits", "\u00AD", "\u27E6U+00AD\u27E7"},
        {"byte order mark and variation selector", "\uFEFF\uFE0F", "\u27E6U+FEFF\u27E7\u27E6U+FE0F\u27E7"},
        {"an ordinary non-ASCII text stays", "Zeig mir den Fehler \u2014 bitte", "Zeig mir den Fehler \u2014 bitte"},
        {"80 characters stay whole", repeated("a", 80), repeated("a", 80)},
        {"100 characters are cut at 79", repeated("a", 100), repeated("a", 79) + ellipsis},
        {"the cut drops white space at its end", repeated("a", 78) + " " + repeated("b", 30), repeated("a", 78) + ellipsis},
        {"the cut counts characters, not bytes", repeated("\u00E9", 100), repeated("\u00E9", 79) + ellipsis},
        {"only the first 4000 characters are read", repeated(" ", 3999) + "xyz", "x"},
        {"dropped characters count towards 4000", repeated("\x01", 4000) + "late", ""},
        {"line breaks count towards 4000", repeated("\n", 3998) + "ok", "ok"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_brief(c.brief), c.line);
    }
}

} // namespace
} // namespace tolva::test
