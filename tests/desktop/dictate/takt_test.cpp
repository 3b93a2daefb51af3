// Taking over Takt's dictation settings: its bindings translated to our keys and chords, what the
// import takes and leaves, and the note it leaves for the settings page.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "captured_log.h"
#include "json_lists.h"
#include "state/settings.h"
#include "temp_dir.h"
#include "timed_call.h"
#include "dictation/takt.h"

namespace tolva {
namespace {

using nlohmann::json;

// Each row pairs a binding as Takt stores it with the expected result, and nullopt means it cannot
// be taken over. Case and blanks around a part do not count, and modifiers come out in one fixed
// order: "cmd+alt+ctrl+shift+1" gives "Control+Alt+Shift+Command+Digit1". Repeated names for one
// modifier collapse, so "alt+opt+space" is still Option with Space, while an added Shift turns it
// into an ordinary chord. Function keys may stand alone up to F20; a letter may not.
TEST(TaktImport, ConvertsBindings) {
    const std::vector<std::pair<std::string, std::optional<TaktBinding>>> cases = {
        {"option+space", TaktBinding{DictateKey::OptionSpace, std::nullopt}},
        {"alt+opt+space", TaktBinding{DictateKey::OptionSpace, std::nullopt}},
        {"ctrl+shift+d", TaktBinding{DictateKey::Chord, "Control+Shift+KeyD"}},
        {"Ctrl + Shift + K", TaktBinding{DictateKey::Chord, "Control+Shift+KeyK"}},
        {"cmd+alt+ctrl+shift+1", TaktBinding{DictateKey::Chord, "Control+Alt+Shift+Command+Digit1"}},
        {"alt+shift+space", TaktBinding{DictateKey::Chord, "Alt+Shift+Space"}},
        {"super+tab", TaktBinding{DictateKey::Chord, "Command+Tab"}},
        {"meta+return", TaktBinding{DictateKey::Chord, "Command+Enter"}},
        {"control+arrowup", TaktBinding{DictateKey::Chord, "Control+ArrowUp"}},
        {"opt+left", TaktBinding{DictateKey::Chord, "Alt+ArrowLeft"}},
        {"shift+f5", TaktBinding{DictateKey::Chord, "Shift+F5"}},
        {"f5", TaktBinding{DictateKey::Chord, "F5"}},
        {"F20", TaktBinding{DictateKey::Chord, "F20"}},
        {"fn", TaktBinding{DictateKey::Fn, std::nullopt}},
        {" Function ", TaktBinding{DictateKey::Fn, std::nullopt}},
        {"right_option", TaktBinding{DictateKey::RightOption, std::nullopt}},
        {"ROPT", TaktBinding{DictateKey::RightOption, std::nullopt}},
        {"alt_right", TaktBinding{DictateKey::RightOption, std::nullopt}},
        // The reserved chords, Shift alone, a key alone and names that are no keys give nothing.
        {"alt+shift+r", std::nullopt},
        {"shift+a", std::nullopt},
        {"space", std::nullopt},
        {"k", std::nullopt},
        {"hyper+k", std::nullopt},
        {"ctrl+fn", std::nullopt},
        {"ctrl+right_option", std::nullopt},
        {"ctrl+ä", std::nullopt},
        {"ctrl+f", TaktBinding{DictateKey::Chord, "Control+KeyF"}},
        {"f21", std::nullopt},
        {"f256", std::nullopt},
        {"ctrl+escape", std::nullopt},
        {"", std::nullopt},
        {" + + ", std::nullopt},
    };
    // Streaming the binding names the failing row, and EXPECT lets the rows after it run as well.
    for (const auto &[binding, expected] : cases) EXPECT_EQ(convert_takt_binding(binding), expected) << binding;
}

// The initialisers are positional: shortcut, hold or toggle, number of words added, language. The
// sentence lists the parts taken in that order, so {true, true, 2, true} names four parts and
// {true, false, 0, true} leaves out the two in the middle.
TEST(TaktImport, Summary) {
    // With nothing taken there is no sentence at all, which keeps a bare "Imported from Takt:" off
    // the settings page.
    EXPECT_EQ(takt_import_summary({}), std::nullopt);
    EXPECT_EQ(takt_import_summary({false, true, 0, false}), "Imported from Takt: hold or toggle.");
    // One word is written in the singular and two in the plural; a count of zero drops the part.
    EXPECT_EQ(takt_import_summary({false, false, 1, false}), "Imported from Takt: 1 custom word.");
    EXPECT_EQ(takt_import_summary({true, true, 2, true}),
              "Imported from Takt: shortcut, hold or toggle, 2 custom words, language.");
    EXPECT_EQ(takt_import_summary({true, false, 0, true}), "Imported from Takt: shortcut, language.");
}

// GoogleTest builds a new fixture for each test, so tests share neither folder nor log. Within one
// test, a second import replaces the settings file but adds to the same log, so log counts there
// are sums over the imports made so far.
class TaktFile : public ::testing::Test {
protected:
    // Imports from a Takt folder holding `document` as its settings file.
    Settings import(const std::string &document, Settings settings = {}) {
        dir.write("settings_store.json", document);
        // Works on the by-value copy, so a Settings object passed in by a test stays as it was and
        // can be compared afterwards.
        import_takt_settings(settings, dir.path());
        return settings;
    }
    // For documents built as json values. Text that such a value cannot hold, such as broken JSON
    // or a repeated member, goes through the string overload instead.
    Settings import(const json &document, Settings settings = {}) { return import(document.dump(), std::move(settings)); }

    test::TempDir dir;
    test::CapturedLog log{{"tolva_app_lib::dictate"}};
};

TEST_F(TaktFile, ReadsTheSettingsMemberOrTheWholeDocument) {
    auto nested = import(json{{"settings", {{"push_to_talk", true}}}});
    EXPECT_TRUE(nested.takt_import_done);
    // push_to_talk true maps to "hold"; the key stays unset because the document has no binding.
    EXPECT_EQ(nested.dictate_mode, "hold");
    EXPECT_EQ(nested.dictate_key, std::nullopt);
    EXPECT_EQ(nested.takt_import_note, "Imported from Takt: hold or toggle.");
    // Counted before the next import, which also brings in hold or toggle and would log the same
    // sentence again.
    EXPECT_EQ(log.count("[tolva/dictate] Takt import: Imported from Takt: hold or toggle."), 1u);

    // false is a value of its own and imports "toggle"; it is not treated as a missing member.
    EXPECT_EQ(import(json{{"push_to_talk", false}}).dictate_mode, "toggle");

    // A "settings" member that is not an object imports nothing, even beside usable values.
    auto refused = import(json{{"settings", 5}, {"push_to_talk", true}});
    // The flag records that the import has run, not that it found something, so a refused document
    // sets it too.
    EXPECT_TRUE(refused.takt_import_done);
    EXPECT_EQ(refused.dictate_mode, std::nullopt);
    EXPECT_EQ(log.count("[tolva/dictate] no Takt settings to import"), 1u);
}

TEST_F(TaktFile, CustomWords) {
    // Of the five entries one survives: "  Tolva  " is trimmed, the empty string is dropped, 7 and
    // null are no strings, and "tolva" repeats the first word when case is ignored.
    auto s = import(json{{"custom_words", {"  Tolva  ", "", 7, "tolva", nullptr}}});
    EXPECT_EQ(s.dictation_custom_words, std::vector<std::string>{"Tolva"});
    EXPECT_EQ(s.takt_import_note, "Imported from Takt: 1 custom word.");

    // 81 bytes in two-byte letters is too long for Takt's rule even though it is 41 characters.
    std::string long_word;
    for (int i = 0; i < 41; ++i) long_word += "é";
    json many = json::array();
    for (int i = 0; i < 600; ++i) many.push_back("word" + std::to_string(i));
    // Put first so that, if it were accepted, it would push the last expected word out of place.
    many.insert(many.begin(), long_word);
    Settings mine;
    mine.dictation_custom_words = {"Mine", "word3"};
    s = import(json{{"custom_words", many}}, mine);
    // The user's two words keep their places at the front, which leaves 498 of the 500. word3 is
    // already there, so word0 to word498 without word3 fill them exactly, and the note counts the
    // 498 added, not the 500 in the list.
    ASSERT_EQ(s.dictation_custom_words.size(), 500u);
    EXPECT_EQ(s.dictation_custom_words.front(), "Mine");
    EXPECT_EQ(s.dictation_custom_words[1], "word3");
    EXPECT_EQ(s.dictation_custom_words.back(), "word498");
    EXPECT_EQ(s.takt_import_note, "Imported from Takt: 498 custom words.");
}

TEST_F(TaktFile, OnlyFirst500TakenWordsAreMerged) {
    json words = json::array();
    for (int i = 0; i < 600; ++i) words.push_back("w" + std::to_string(i));
    auto s = import(json{{"custom_words", words}});
    ASSERT_EQ(s.dictation_custom_words.size(), 500u);
    // With no words of the user's own, w0 to w499 take all 500 places and w500 to w599 are left
    // out.
    EXPECT_EQ(s.dictation_custom_words.back(), "w499");
    EXPECT_EQ(s.takt_import_note, "Imported from Takt: 500 custom words.");
}

// A later list of words replaces an earlier one, as a tree of the file would have it; a file of the
// largest size spent on one list of empty objects, among the words or beside them, is read in a few
// seconds at most on a busy machine.
TEST_F(TaktFile, WordListsOfAnySize) {
    // Raw text is needed because a json object keeps one value per name and could not carry the
    // repeated member. The explicit std::string picks the text overload; a bare literal would
    // convert to either parameter type and be ambiguous.
    auto s = import(std::string(R"({"custom_words": ["a", "b"], "custom_words": ["c"]})"));
    EXPECT_EQ(s.dictation_custom_words, std::vector<std::string>{"c"});
    // Once there is a "settings" member, a list beside it is ignored, even though it comes later
    // in the file.
    s = import(std::string(R"({"settings": {"custom_words": ["a"]}, "custom_words": ["top"]})"));
    EXPECT_EQ(s.dictation_custom_words, std::vector<std::string>{"a"}) << "the settings member's words";

    for (const char *head : {R"({"custom_words": ["x", )", R"({"custom_words": ["x"], "other": [)"}) {
        SCOPED_TRACE(head);
        // Fills the document up to 4 MiB. At three bytes for "{}" and its comma, that is roughly
        // 1.4 million objects.
        const auto count = test::copies_within(std::uint64_t{4} << 20, head, "{}", "]}");
        const std::string document = test::json_list(head, "{}", "]}", count);
        ASSERT_LE(document.size(), std::size_t{4} << 20);
        const auto imported = test::timed([&] { return import(document); }, std::chrono::seconds(60));
        EXPECT_LT(imported.seconds, 10.0);
        // The objects are no strings and add nothing, so "x" is the one word left under both
        // heads.
        EXPECT_EQ(imported.value.dictation_custom_words, std::vector<std::string>{"x"});
    }
}

TEST_F(TaktFile, Language) {
    // Blanks at the ends are trimmed and the spelling is kept, so "zh_Hant" keeps its underscore.
    // Sixteen letters pass and seventeen do not; a non-ASCII letter, an inner blank, nothing but
    // blanks or a number gives no language.
    const std::vector<std::pair<json, std::optional<std::string>>> cases = {
        {"  pt-BR ", "pt-BR"},
        {"zh_Hant", "zh_Hant"},
        {"abcdefghijklmnop", "abcdefghijklmnop"},
        {"abcdefghijklmnopq", std::nullopt},
        {"dé", std::nullopt},
        {"en US", std::nullopt},
        {"   ", std::nullopt},
        {5, std::nullopt},
    };
    for (const auto &[value, taken] : cases) {
        auto s = import(json{{"selected_language", value}});
        EXPECT_EQ(s.dictation_language, taken) << value.dump();
        // The language is the sole member of the document, so a refused value leaves no note
        // either.
        EXPECT_EQ(s.takt_import_note, taken ? std::optional<std::string>("Imported from Takt: language.") : std::nullopt);
    }
}

TEST_F(TaktFile, ShortcutReplacesKeyAndChord) {
    Settings before;
    // A chord without a dictate_key does not count as the user's choice of shortcut, so the import
    // may replace it.
    before.dictate_chord = "Control+KeyZ";
    auto s = import(json{{"bindings", {{"transcribe", {{"current_binding", "option+space"}}}}}}, before);
    EXPECT_EQ(s.dictate_key, "option-space");
    // The old chord has to go with the old key: it has a meaning only beside the key "chord", and
    // "option-space" needs none.
    EXPECT_EQ(s.dictate_chord, std::nullopt);
    EXPECT_EQ(s.takt_import_note, "Imported from Takt: shortcut.");

    s = import(json{{"bindings", {{"transcribe", {{"current_binding", "ctrl+shift+d"}}}}}});
    EXPECT_EQ(s.dictate_key, "chord");
    EXPECT_EQ(s.dictate_chord, "Control+Shift+KeyD");

    // An unusable binding is skipped; the other values still come in.
    s = import(json{{"bindings", {{"transcribe", {{"current_binding", "alt+shift+r"}}}}}, {"push_to_talk", true}});
    // "alt+shift+r" is one of the reserved chords that convert_takt_binding turns down, so the key
    // stays unset.
    EXPECT_EQ(s.dictate_key, std::nullopt);
    EXPECT_EQ(s.takt_import_note, "Imported from Takt: hold or toggle.");
}

TEST_F(TaktFile, TheUsersOwnChoicesWin) {
    // Each value the document offers meets one already set here. "tolva" differs from the user's
    // "Tolva" in case alone and so adds no word.
    Settings mine;
    mine.dictate_key = "fn";
    mine.dictate_mode = "toggle";
    mine.dictation_language = "fr";
    mine.dictation_custom_words = {"Tolva"};
    mine.takt_import_note = "an older note";
    const json settings = {{"bindings", {{"transcribe", {{"current_binding", "ctrl+shift+d"}}}}},
                           {"push_to_talk", true},
                           {"selected_language", "de"},
                           {"custom_words", {"tolva"}}};
    auto s = import(json{{"settings", settings}}, mine);
    EXPECT_EQ(s.dictate_key, "fn");
    // Key and chord are taken as a pair; keeping "fn" also keeps Takt's chord out.
    EXPECT_EQ(s.dictate_chord, std::nullopt);
    EXPECT_EQ(s.dictate_mode, "toggle");
    EXPECT_EQ(s.dictation_language, "fr");
    EXPECT_EQ(s.dictation_custom_words, std::vector<std::string>{"Tolva"});
    // An import that takes nothing clears the older note instead of leaving it to describe this
    // run.
    EXPECT_EQ(s.takt_import_note, std::nullopt);
    // Usable values were found but none was taken, which is logged differently from a document
    // without usable values.
    EXPECT_EQ(log.count("[tolva/dictate] Takt import: nothing new"), 1u);

    // With only the key set, the rest is still taken.
    Settings key_only;
    key_only.dictate_key = "fn";
    s = import(json{{"bindings", {{"transcribe", {{"current_binding", "ctrl+shift+d"}}}}}, {"push_to_talk", true}},
               key_only);
    EXPECT_EQ(s.dictate_key, "fn");
    EXPECT_EQ(s.takt_import_note, "Imported from Takt: hold or toggle.");
}

TEST_F(TaktFile, NothingToImport) {
    // In order: empty, not JSON, JSON that is no object, objects without values, and values of the
    // wrong type. The last one has a usable push_to_talk, but the byte 0xFF is not valid UTF-8 and
    // the whole document is refused.
    const std::vector<std::string> documents = {"", "not json", "[1, 2]", "\"text\"", "{}", "{\"settings\": {}}",
                                                "{\"push_to_talk\": \"yes\", \"custom_words\": [1, \"\"]}",
                                                "{\"push_to_talk\": true, \"x\": \"\xff\"}"};
    for (const auto &document : documents) {
        Settings before;
        before.dictation_custom_words = {"Tolva"};
        auto s = import(document, before);
        EXPECT_TRUE(s.takt_import_done) << document;
        // Comparing whole Settings objects catches a change to any compared field, not just to
        // those the import is meant to set.
        Settings expected = before;
        expected.takt_import_done = true;
        EXPECT_EQ(s, expected) << document;
    }
    // One line for each document, with the fixture's log adding them up across the loop.
    EXPECT_EQ(log.count("[tolva/dictate] no Takt settings to import"), documents.size());

    Settings none;
    // No Takt folder known, and below a folder that does not exist, end like an empty document:
    // marked as done, with one log line each.
    import_takt_settings(none, std::nullopt);
    EXPECT_TRUE(none.takt_import_done);
    Settings missing;
    import_takt_settings(missing, dir.path() / "no such folder");
    EXPECT_TRUE(missing.takt_import_done);
    EXPECT_EQ(log.count("[tolva/dictate] no Takt settings to import"), documents.size() + 2);
}

} // namespace
} // namespace tolva
