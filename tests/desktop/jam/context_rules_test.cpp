// The pure rules of the window text: window choice, assembly, script output, clipping, script texts,
// recognised lines and the choice among readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "jam/context.h"

namespace tolva::jam {
namespace {

// NaN compares unequal to everything, itself included, so a window with such a coordinate can be
// matched by its title but not by its frame.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Also the default frame of window(), so a window built from a title alone matches by frame; cases
// about titles pass another frame.
const ScreenFrame kFrame{100, 50, 800, 600};

AxWindow window(std::string title, ScreenFrame frame = kFrame) { return AxWindow{std::move(title), frame}; }

std::string words(std::size_t n, std::string_view word = "w") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += word;
    }
    return out;
}

TEST(WindowMatch, FramesAndTitles) {
    struct Case {
        const char *what;
        ScreenFrame frame;
        std::string title, target_title;
        bool frames, titles;
    };
    // The tolerance is 4 points inclusive and applies to x, y, width and height separately, in
    // both directions: 103, 47, 803 and 597 are each 3 off and match, while one value 5 off is
    // enough to fail. Titles are trimmed on both sides but keep their letter case. A blank title
    // does not even match another blank one, so untitled windows are not taken for each other.
    const Case cases[] = {
        {"same", kFrame, "Doc", "Doc", true, true},
        {"3 points off on every side", {103, 47, 803, 597}, "Doc", "Doc", true, true},
        {"4 points off", {104, 50, 800, 600}, "Doc", "Doc", true, true},
        {"5 points off", {105, 50, 800, 600}, "Doc", "Doc", false, true},
        {"NaN position", {kNaN, 50, 800, 600}, "Doc", "Doc", false, true},
        {"NaN size", {100, 50, 800, kNaN}, "Doc", "Doc", false, true},
        {"titles trimmed", kFrame, "  Doc \n", "\tDoc", true, true},
        {"letter case counts", kFrame, "doc", "Doc", true, false},
        {"empty picked title", kFrame, "", "", true, false},
        {"blank picked title", kFrame, "  ", "  ", true, false},
    };
    for (const auto &c : cases) {
        const AxWindow w = window(c.title, c.frame);
        EXPECT_EQ(frames_match(kFrame, w), c.frames) << c.what;
        EXPECT_EQ(titles_match(c.target_title, w), c.titles) << c.what;
        // The combined test has to be exactly the conjunction of the two, as the first rule of
        // choose_window depends on both.
        EXPECT_EQ(frame_and_title_match(kFrame, c.target_title, w), c.frames && c.titles) << c.what;
    }
    EXPECT_FALSE(frames_match({kNaN, kNaN, kNaN, kNaN}, window("", {kNaN, kNaN, kNaN, kNaN}))) << "NaN never matches NaN";
}

TEST(WindowMatch, ChoiceRules) {
    const ScreenFrame elsewhere{500, 500, 300, 200};
    struct Case {
        const char *what;
        std::vector<AxWindow> windows;
        std::string title;
        std::optional<std::size_t> chosen;
    };
    // The rules run in order: frame and title together, then a single frame match, then a single
    // title match, then the only window there is. Two candidates under the second or third rule do
    // not lead to a guess; the search goes on and may end with nothing. With A, B and a moved Doc,
    // for example, two frames match, so the title decides and gives index 2. Two full matches are
    // the exception, where the first is taken.
    const Case cases[] = {
        {"rule 1: the titled one of two same-frame windows", {window("Other"), window("Doc")}, "Doc", 1},
        {"rule 1: the first of two full matches", {window("Doc"), window("Doc")}, "Doc", 0},
        {"rule 2: the one frame match", {window("A", elsewhere), window("B")}, "Doc", 1},
        {"rule 2 fails on two frame matches; neither titled", {window("A"), window("B")}, "Doc", std::nullopt},
        {"rule 3: the one title match, moved", {window("A"), window("B"), window("Doc", elsewhere)}, "Doc", 2},
        {"rule 3 fails on two title matches", {window("Doc", elsewhere), window("Doc", elsewhere)}, "Doc", std::nullopt},
        {"rule 4: the only window", {window("A", elsewhere)}, "", 0},
        {"moved by 5 points: matched by title", {window("Doc", {105, 50, 800, 600}), window("X", elsewhere)}, "Doc", 0},
        {"no windows", {}, "Doc", std::nullopt},
        {"nothing matches among two", {window("A", elsewhere), window("B", elsewhere)}, "", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(choose_window(c.windows, kFrame, c.title), c.chosen) << c.what;
}

TEST(TextRoles, TableAndPasswordField) {
    struct Case {
        const char *role;
        bool multi_line;
        std::optional<std::string_view> text_role;
    };
    // Within this table the multi-line flag matters for "text" alone, where it picks area or
    // field. "password text" gives nothing for either value, which keeps such fields out of the
    // window text. No role for panel or frame means that they add no text themselves; their
    // children can still be read.
    const Case cases[] = {
        {"label", false, "AXStaticText"},       {"static", false, "AXStaticText"},
        {"text", true, "AXTextArea"},           {"text", false, "AXTextField"},
        {"entry", false, "AXTextField"},        {"heading", false, "AXHeading"},
        {"link", false, "AXLink"},              {"push button", false, "AXButton"},
        {"table cell", false, "AXCell"},        {"document web", false, "AXWebArea"},
        {"document frame", false, "AXWebArea"}, {"check box", false, "AXCheckBox"},
        {"radio button", false, "AXRadioButton"}, {"combo box", false, "AXPopUpButton"},
        {"menu item", false, "AXMenuItem"},     {"page tab", false, "AXTab"},
        {"password text", false, std::nullopt}, {"password text", true, std::nullopt},
        {"panel", false, std::nullopt},         {"frame", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(text_role(c.role, c.multi_line), c.text_role) << c.role;
}

TEST(WindowTextAssembly, Cases) {
    struct Case {
        const char *what;
        std::vector<std::string> parts;
        std::string text;
    };
    // Duplicates are compared after trimming and against the last part kept, so a skipped blank
    // part between two equal ones does not bring the second back. The literal is broken after \x01
    // because a hex escape takes every hex digit that follows and would swallow the c.
    const Case cases[] = {
        {"one per line, trimmed", {"  Title ", "Body\t"}, "Title\nBody"},
        {"carriage returns break lines", {"a\rb\r\nc"}, "a\nb\n\nc"},
        {"form feeds and other controls vanish, tabs stay", {"a\fb\x01" "c\td\u0085e"}, "abc\td" "e"},
        {"consecutive duplicates once", {"Same", "Same", " Same "}, "Same"},
        {"a repeat after another part survives", {"Same", "Other", "Same"}, "Same\nOther\nSame"},
        {"empty parts skipped, not counted as the last", {"Same", "  ", "Same", "\f"}, "Same"},
        {"nothing", {}, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(assemble_window_text(c.parts), c.text) << c.what;
}

TEST(WindowTextAssembly, CutAt200000Characters) {
    // Multi-byte characters: the cut counts characters, not bytes.
    const std::string first(199'990, 'a');
    // Each of these characters takes two bytes, so a cut that counted bytes would keep fewer of
    // them and could split one.
    std::string second;
    for (int i = 0; i < 20; ++i) second += "\u00e9";
    // 199,990 characters and one separator leave room for 9 of the 20, which makes 200,000. The
    // limit is then reached and the third part is not added.
    auto text = assemble_window_text({first, second, "never"});
    EXPECT_EQ(count_chars(text), 200'000u);
    // The first part is pure ASCII, so its character count is also the byte offset of the
    // separator.
    EXPECT_EQ(text.substr(199'990, 1), "\n");
    EXPECT_TRUE(text.ends_with("\u00e9")) << "the second part's first 9 characters fit";
    EXPECT_EQ(text.find("never"), std::string::npos);

    // No room beyond the separator: the separator is trimmed away and nothing is added.
    text = assemble_window_text({std::string(199'999, 'a'), "more"});
    EXPECT_EQ(text, std::string(199'999, 'a'));
    // The cut leaves trailing white space of the kept piece trimmed.
    text = assemble_window_text({std::string(199'996, 'a'), "b  c"});
    // After 199,996 characters and the separator there is room for three: "b" and two spaces.
    // Trimming removes the spaces, so the result ends two characters short of the limit.
    EXPECT_EQ(text, std::string(199'996, 'a') + "\nb");
}

// Two limits apply together, 200,000 characters and 409,600 bytes, and the one reached first
// decides. One-byte text meets the character limit, wide text the byte limit.
TEST(ClipHead, CharacterAndByteLimits) {
    EXPECT_EQ(clip_head("short"), "short");
    EXPECT_EQ(clip_head(std::string(300'000, 'x')).size(), 200'000u);
    // Three-byte characters: 409,600 bytes hold 136,533 of them; the cut never splits one.
    std::string wide;
    for (int i = 0; i < 140'000; ++i) wide += "\u20ac";
    const auto clipped = clip_head(wide);
    // 409,600 / 3 is 136,533 with a remainder of 1. That last byte stays unused, so the result is
    // 409,599 bytes long.
    EXPECT_EQ(clipped.size(), 136'533u * 3);
    EXPECT_LE(clipped.size(), kTextMaxBytes);
    // Exactly at the byte limit with a four-byte character straddling it.
    const std::string edge = std::string(409'598, 'a') + "\U0001F600";
    // The text is one-byte up to the last character, so the character limit decides: 200,000
    // letters remain and the wide character lies beyond the cut.
    EXPECT_EQ(clip_head(edge), std::string(409'598, 'a').substr(0, 200'000));
    // 100,000 bytes and 77,400 x 4 = 309,600 bytes add up to 409,600, with 177,400 characters.
    // Neither limit is exceeded, so nothing may be cut.
    const std::string at_limit = std::string(100'000, 'a') + [] {
        std::string s;
        for (int i = 0; i < 77'400; ++i) s += "\U0001F600";
        return s;
    }();
    EXPECT_EQ(clip_head(at_limit).size(), 100'000u + 77'400u * 4) << "409,600 bytes exactly are kept";
}

TEST(ScriptOutputSplit, BrowserAddresses) {
    struct Case {
        const char *what;
        std::string output;
        std::optional<std::string> url;
        std::string text;
    };
    const Case cases[] = {
        {"address and page", "https://example.com/a\x1e Page text \n", "https://example.com/a", "Page text"},
        {"letter case kept", " HTTP://Example.COM \x1ePage", "HTTP://Example.COM", "Page"},
        {"leading separator", "\x1ePage text", std::nullopt, "Page text"},
        {"ftp address", "ftp://example.com\x1ePage", std::nullopt, "Page"},
        {"space inside the address", "https://exa mple.com\x1ePage", std::nullopt, "Page"},
        {"no-break space inside", "https://exa\u00a0mple.com\x1ePage", std::nullopt, "Page"},
        {"control character inside", "https://exa\u0085mple.com\x1ePage", std::nullopt, "Page"},
        {"no separator: all text", "https://example.com Page", std::nullopt, "https://example.com Page"},
        {"only the first separator splits", "http://a.b\x1ex\x1ey", "http://a.b", "x\x1ey"},
        {"CRLF and CR", "http://a.b\x1e" "a\r\nb\rc\r\n", "http://a.b", "a\nb\nc"},
        {"long address", "https://" + std::string(1992, 'a') + "\x1ep", "https://" + std::string(1992, 'a'), "p"},
        {"too long address", "https://" + std::string(1993, 'a') + "\x1ep", std::nullopt, "p"},
    };
    for (const auto &c : cases) {
        // The first argument says that the output comes from a page script. It decides whether the
        // separator has a meaning and which end of a long text is kept.
        const auto out = split_script_output(true, c.output);
        EXPECT_EQ(out.url, c.url) << c.what;
        EXPECT_EQ(out.text, c.text) << c.what;
        EXPECT_TRUE(out.is_page) << c.what;
    }
    // For a terminal the separator is ordinary text and no address is looked for. Trimming is done
    // at the end alone, because white space at the start can be indentation.
    const auto terminal = split_script_output(false, "https://a.b\x1e  line\r\n");
    EXPECT_EQ(terminal.url, std::nullopt);
    EXPECT_EQ(terminal.text, "https://a.b\x1e  line") << "terminal text keeps its start";
    EXPECT_FALSE(terminal.is_page);
}

TEST(ScriptOutputSplit, LongSafariPageKeepsItsHead) {
    std::string page;
    for (int i = 0; i < 30'000; ++i) page += "line " + std::to_string(10'000 + i) + "\n"; // 11 bytes each
    // The loop makes 330,000 bytes, so this shortens the page to 300,000.
    page.resize(300'000, 'x');
    const auto out = split_script_output(true, "https://a.b\x1e" + page);
    // A page is cut without regard to lines: 18,181 lines of 11 bytes fill 199,991, and the last 9
    // characters are the start of the next line.
    EXPECT_EQ(out.text, page.substr(0, 200'000));
}

TEST(ScriptOutputSplit, LongTerminalKeepsItsEnd) {
    // 300,000 characters whose kept end starts in the middle of a line: that partial line goes.
    std::string scroll;
    // 25,000 lines of 12 bytes fill the 300,000 exactly, so the text ends with a line break.
    for (int i = 0; scroll.size() < 300'000; ++i) scroll += "line " + std::to_string(100'000 + i) + "\n"; // 12 bytes
    scroll.resize(300'000);
    const auto out = split_script_output(false, scroll);
    // A terminal keeps its last 200,000 characters, where the newest output is. Offset 100,000
    // lies 4 bytes into a line, since 8,333 x 12 = 99,996, so the first break follows at offset 7
    // of the kept part.
    const std::string kept = scroll.substr(100'000);
    const auto first_break = kept.find('\n');
    ASSERT_LT(first_break, 400u);
    // Takes off the partial line with its break and also the final line break, which is trimmed
    // from the end of the output.
    EXPECT_EQ(out.text, kept.substr(first_break + 1, kept.size() - first_break - 1 - (kept.ends_with('\n') ? 1 : 0)));
    EXPECT_TRUE(out.text.starts_with("line ")) << "begins with a whole line";

    // A first line break further in than 400 bytes is left alone.
    std::string long_line = std::string(100'000, 'a') + std::string(500, 'b') + "\nend";
    // The cut removes just the 100,000 leading letters, so the kept part opens with 500 characters
    // before its first break. That is past the 400 bytes searched, and dropping so much would lose
    // real text.
    long_line.resize(300'000, 'c');
    long_line[100'000 + 500] = '\n';
    const auto kept_long = split_script_output(false, long_line).text;
    EXPECT_EQ(kept_long, long_line.substr(100'000));

    // Nothing cut: the first partial line stays.
    EXPECT_EQ(split_script_output(false, "partial\nrest  \n\n").text, "partial\nrest");

    // Multi-byte terminal text is cut to 409,600 bytes from the front, on whole characters.
    std::string wide;
    // 150,000 characters are below the character limit but take 450,000 bytes, so the byte limit
    // alone decides. There is no line break that could shorten the text further.
    for (int i = 0; i < 150'000; ++i) wide += "\u20ac";
    const auto cut = split_script_output(false, wide).text;
    EXPECT_EQ(cut.size(), 136'533u * 3);
}

TEST(AutomationDenied, Texts) {
    struct Case {
        const char *err;
        bool denied;
    };
    // Either sign is enough: the "(-1743)" code, or the English phrase in any letter case. The
    // spelling "authorised" is not recognised, and another error code such as -1728 is an ordinary
    // failure, not a denial.
    const Case cases[] = {
        {"execution error: Not authorized to send Apple events to Safari. (-1743)", true},
        {"(-1743)", true},
        {"NOT AUTHORIZED TO SEND APPLE EVENTS", true},
        {"not authorised to send apple events", false},
        {"execution error: Can't get window 1. (-1728)", false},
        {"-174", false},
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(is_automation_denied(c.err), c.denied) << c.err;
}

TEST(RecognisedLines, OrderWithinRowsAndDown) {
    struct Case {
        const char *what;
        std::vector<OcrLine> lines;
        std::string text;
    };
    const Case cases[] = {
        {"top to bottom", {{0.1, 0.2, "low"}, {0.1, 0.9, "high"}, {0.1, 0.5, "mid"}}, "high\nmid\nlow"},
        {"one row within 0.01: left to right", {{0.6, 0.805, "right"}, {0.1, 0.8, "left"}}, "left\nright"},
        {"0.01 apart: two rows", {{0.6, 0.79, "lower"}, {0.1, 0.8, "upper"}}, "upper\nlower"},
        {"trimmed, empty lines dropped", {{0, 0.9, "  a  "}, {0, 0.5, " \t"}, {0, 0.1, "b"}}, "a\nb"},
        {"stable for equal positions", {{0.2, 0.5, "first"}, {0.2, 0.5, "second"}}, "first\nsecond"},
        {"none", {}, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(join_ocr_lines(c.lines), c.text) << c.what;
}

TEST(ReaderChoice, MostWordsWins) {
    // Same word count, once with an address and once without: the last field decides whether a
    // winning script is reported as Page or as Scrollback.
    const ScriptOutput page15{words(15, "page"), "https://a.b", true};
    const ScriptOutput scroll15{words(15, "term"), std::nullopt, false};
    struct Case {
        const char *what;
        std::optional<std::string> ax;
        std::optional<ScriptOutput> script;
        std::optional<std::string> ocr;
        std::optional<ContextSource> source;
        std::optional<std::string> url;
    };
    // The script wins a tie with accessibility, and recognition needs strictly more words than the
    // better of the two: 15 are not enough against 15, 16 are. From 20 words on, recognised text
    // is not considered, so 25 accessibility words stand against 90. The address found by the
    // script is kept whichever reader wins. A reader with blank text counts as zero words and
    // cannot be chosen.
    const Case cases[] = {
        {"15/15 tie: the script", words(15, "ax"), page15, std::nullopt, ContextSource::Page, "https://a.b"},
        {"15/15 tie, OCR 15: the script", words(15, "ax"), page15, words(15, "ocr"), ContextSource::Page, "https://a.b"},
        {"15/15 tie, OCR 16: OCR, keeping the url", words(15, "ax"), page15, words(16, "ocr"), ContextSource::Ocr,
         "https://a.b"},
        {"terminal tie", words(15, "ax"), scroll15, std::nullopt, ContextSource::Scrollback, std::nullopt},
        {"more AX words, url kept", words(16, "ax"), page15, std::nullopt, ContextSource::Ax, "https://a.b"},
        {"25 AX words beat more OCR words", words(25, "ax"), std::nullopt, words(90, "ocr"), ContextSource::Ax,
         std::nullopt},
        {"empty script text: AX", words(3, "ax"), ScriptOutput{"", "https://a.b", true}, std::nullopt, ContextSource::Ax,
         "https://a.b"},
        {"nothing but OCR", std::nullopt, std::nullopt, words(2, "ocr"), ContextSource::Ocr, std::nullopt},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"white space only", std::string(" \n "), std::nullopt, std::string("\t"), std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto chosen = choose_context(c.ax, c.script, c.ocr);
        // An assertion, so a case with a wrong presence stops here before the expected source is
        // dereferenced.
        ASSERT_EQ(chosen.has_value(), c.source.has_value()) << c.what;
        if (!chosen) continue;
        EXPECT_EQ(chosen->source, *c.source) << c.what;
        EXPECT_EQ(chosen->url, c.url) << c.what;
    }
    // The larger of the two counts is compared with 20, not their sum: 15 and 15 still want
    // recognition, and so does 19 alone, while 20 from one reader is enough to skip it.
    EXPECT_TRUE(recognition_wanted(15, 15));
    EXPECT_TRUE(recognition_wanted(19, 0));
    EXPECT_FALSE(recognition_wanted(25, 0)) << "25 AX words: no recognition even without a script";
    EXPECT_FALSE(recognition_wanted(0, 20));
    EXPECT_EQ(choose_context(std::string(300'000, 'a'), std::nullopt, std::nullopt)->text.size(), 200'000u)
        << "AX text is clipped";
}

TEST(Words, UnicodeWhiteSpace) {
    EXPECT_EQ(count_words(""), 0u);
    EXPECT_EQ(count_words("  one\ttwo\nthree  "), 3u);
    EXPECT_EQ(count_words("a\u00a0b\u2003c\u3000d"), 4u) << "no-break, em and ideographic spaces separate";
    // The accented letters take several bytes in UTF-8 but must not end a word.
    EXPECT_EQ(count_words("caf\u00e9 na\u00efve"), 2u);
}

TEST(ScriptApps, Table) {
    struct Case {
        const char *app;
        std::optional<ScriptKind> kind;
        std::string_view name;
    };
    // The name is trimmed and compared without regard to letter case, and variants such as
    // "chrome" or "Safari Technology Preview" lead to the listed app. The returned name replaces
    // the given one because it goes into the script's tell line: "Brave" has to become "Brave
    // Browser" there. Apps without an entry get no script.
    const Case cases[] = {
        {"  GOOGLE Chrome beta ", ScriptKind::Chromium, "Google Chrome"},
        {"chrome", ScriptKind::Chromium, "Google Chrome"},
        {"Brave", ScriptKind::Chromium, "Brave Browser"},
        {"Chromium", ScriptKind::Chromium, "Chromium"},
        {"Microsoft Edge", ScriptKind::Chromium, "Microsoft Edge"},
        {"Arc", ScriptKind::Arc, "Arc"},
        {"Safari Technology Preview", ScriptKind::Safari, "Safari"},
        {"Terminal", ScriptKind::Terminal, "Terminal"},
        {"iTerm", ScriptKind::ITerm2, "iTerm2"},
        {"gedit", std::nullopt, ""},
        {"Firefox", std::nullopt, ""},
    };
    for (const auto &c : cases) {
        const auto app = script_app(c.app);
        ASSERT_EQ(app.has_value(), c.kind.has_value()) << c.app;
        if (!app) continue;
        EXPECT_EQ(app->kind, *c.kind) << c.app;
        EXPECT_EQ(app->app_name, c.name) << c.app;
    }
    EXPECT_TRUE(is_page_script(ScriptKind::Arc));
    EXPECT_FALSE(is_page_script(ScriptKind::ITerm2));
    EXPECT_TRUE(builds_tree_on_request(" Visual Studio Code "));
    EXPECT_TRUE(builds_tree_on_request("code - insiders"));
    // This list is separate from the script table: Safari has a script but is not asked to build
    // its tree.
    EXPECT_FALSE(builds_tree_on_request("Safari"));
}

// The window title arrives as the first argument of the script. The script text therefore depends
// on the app alone and needs no escaping of titles.
const std::string kOpening = "on run argv\n"
                             "  set wanted to item 1 of argv\n";
// Counts the windows with the wanted name and gives up with an empty string unless there is
// exactly one, so two windows of the same title are not confused. The try block is inside the
// loop, so a window whose name cannot be read is passed over without ending the search.
const std::string kWindowSearch = "    set target to missing value\n"
                                  "    set found to 0\n"
                                  "    repeat with w in windows\n"
                                  "      try\n"
                                  "        if (name of w as text) is wanted then\n"
                                  "          set target to w\n"
                                  "          set found to found + 1\n"
                                  "        end if\n"
                                  "      end try\n"
                                  "    end repeat\n"
                                  "    if found is not 1 then return \"\"\n";
// No line break at the end; the test checks this for every script as well.
const std::string kClosing = "  end tell\n"
                             "end run";

// Address and page text are read in separate try blocks, so if one fails it stays empty and the
// other is still returned. Character 30 between them is the \x1e at which split_script_output
// divides the text; an empty address gives a leading separator, which is read as a page without an
// address.
std::string browser_body(std::string_view tab, std::string_view page_line) {
    return "    set t to " + std::string(tab) + "\n" +
           "    set u to \"\"\n"
           "    try\n"
           "      set u to URL of t\n"
           "    end try\n"
           "    set b to \"\"\n"
           "    try\n"
           "      " + std::string(page_line) + "\n" +
           "    end try\n"
           "    return u & (ASCII character 30) & b\n";
}

TEST(ScriptTexts, ByteForByte) {
    struct Case {
        ScriptApp app;
        std::string expected;
    };
    // The two terminals return their text without a separator, which fits split_script_output with
    // false as its first argument. The three browser kinds share one body and differ in the tab
    // and in the line that reads the page: Arc runs the JavaScript inside a tell to the tab,
    // Chromium browsers name the tab in the execute command, and Safari gives its text directly.
    // The JavaScript yields an empty string for a document without a body.
    const Case cases[] = {
        {{ScriptKind::Terminal, "Terminal"},
         kOpening + "  tell application \"Terminal\"\n" + kWindowSearch + "    return history of selected tab of target\n" +
             kClosing},
        {{ScriptKind::ITerm2, "iTerm2"},
         kOpening + "  tell application \"iTerm2\"\n" + kWindowSearch +
             "    return contents of current session of current tab of target\n" + kClosing},
        {{ScriptKind::Safari, "Safari"},
         kOpening + "  tell application \"Safari\"\n" + kWindowSearch +
             browser_body("current tab of target", "set b to text of t") + kClosing},
        {{ScriptKind::Arc, "Arc"},
         kOpening + "  tell application \"Arc\"\n" + kWindowSearch +
             browser_body("active tab of target",
                          "tell t to set b to (execute javascript \"document.body ? document.body.innerText : ''\")") +
             kClosing},
        {{ScriptKind::Chromium, "Brave Browser"},
         kOpening + "  tell application \"Brave Browser\"\n" + kWindowSearch +
             browser_body("active tab of target",
                          "set b to (execute t javascript \"document.body ? document.body.innerText : ''\")") +
             kClosing},
    };
    for (const auto &c : cases) {
        const std::string script = compose_script(c.app);
        EXPECT_EQ(script, c.expected) << c.app.app_name;
        EXPECT_EQ(script.find("front window"), std::string::npos) << "never falls back to the front window";
        EXPECT_FALSE(script.ends_with('\n'));
    }
}

} // namespace
} // namespace tolva::jam
