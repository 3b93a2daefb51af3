// The dictation key settings: chords checked and shown, key kinds and their labels, and the
// custom words as they are stored.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "state/settings.h"
#include "state/dictation_settings.h"

namespace tolva {
namespace {

// Despite its name, `parse_shortcut` returns a complaint to show the user; an empty result means
// that the chord can be used.
TEST(DictationKeys, ParseShortcut) {
    const std::string unusable = "That isn't a shortcut Tolva can use.";
    // Names are matched whole and with their capitals, so "space" and "Ctrl" are refused. F1 to
    // F20 may stand alone, while other keys need a modifier besides Shift. A repeated modifier is
    // tolerated but adds nothing, so Shift twice is still Shift alone. The app's own Alt+Shift
    // chords are taken in either order of the modifiers, and adding Control frees them again.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Command+Shift+Space", std::nullopt},
        {"Control+Alt+KeyD", std::nullopt},
        {"Alt+Alt+Digit7", std::nullopt},
        {"Control+ArrowLeft", std::nullopt},
        {"Command+Tab", std::nullopt},
        {"Shift+Control+Enter", std::nullopt},
        {"F13", std::nullopt},
        {"F1", std::nullopt},
        {"F20", std::nullopt},
        {"Shift+F5", std::nullopt},
        {"F21", unusable},
        {"F0", unusable},
        {"F", unusable},
        {"Control+Keyd", unusable},
        {"Control+KeyDD", unusable},
        {"Control+Digit10", unusable},
        {"Control+space", unusable},
        {"control+KeyA", unusable},
        {"Ctrl+KeyA", unusable},
        {"Control++KeyA", unusable},
        {"Control+KeyA+", unusable},
        {"", unusable},
        {"Shift+KeyA", "Add Alt, Ctrl or Super: Shift alone is typing."},
        {"Shift+Shift+Space", "Add Alt, Ctrl or Super: Shift alone is typing."},
        {"KeyA", "Hold Alt, Ctrl or Super with the key."},
        {"Space", "Hold Alt, Ctrl or Super with the key."},
        {"Alt+Shift+KeyR", "Alt+Shift+R starts and stops a recording."},
        {"Shift+Alt+KeyM", "Alt+Shift+M records a meeting and stops it."},
        {"Alt+Shift+KeyJ", "Alt+Shift+J starts and stops a Jam."},
        {"Control+Alt+Shift+KeyM", std::nullopt},
        {"Alt+Shift+KeyK", std::nullopt},
    };
    for (const auto &[chord, message] : cases) EXPECT_EQ(parse_shortcut(chord), message) << chord;
}

// Labels have a fixed order, Ctrl, Alt, Shift, Super, however the chord was stored.
// "Alt+Control+Digit7" therefore shows as "Ctrl+Alt+7", with the doubled modifiers merged and the
// Key and Digit prefixes dropped.
TEST(DictationKeys, FormatShortcutAndKindLabels) {
    const std::vector<std::pair<std::string, std::string>> chords = {
        {"Command+Shift+Space", "Shift+Super+Space"},
        {"Control+Alt+KeyD", "Ctrl+Alt+D"},
        {"Alt+Control+Digit7", "Ctrl+Alt+7"},
        {"Command+Command+Tab", "Super+Tab"},
        {"Control+Enter", "Ctrl+Enter"},
        {"Alt+ArrowUp", "Alt+↑"},
        {"Alt+ArrowDown", "Alt+↓"},
        {"Alt+ArrowLeft", "Alt+←"},
        {"Alt+ArrowRight", "Alt+→"},
        {"F13", "F13"},
        {"Shift+Control+Alt+Command+KeyX", "Ctrl+Alt+Shift+Super+X"},
    };
    for (const auto &[chord, label] : chords) EXPECT_EQ(format_shortcut(chord), label) << chord;

    EXPECT_EQ(key_kind_label(DictateKey::Fn, std::nullopt), "Fn");
    EXPECT_EQ(key_kind_label(DictateKey::RightOption, std::nullopt), "Right Alt");
    EXPECT_EQ(key_kind_label(DictateKey::OptionSpace, std::nullopt), "Alt+Space");
    // A stored chord is ignored unless the kind is Chord, and a Chord without one is shown as
    // Alt+Space, the key that `effective_dictate_key` falls back to.
    EXPECT_EQ(key_kind_label(DictateKey::OptionSpace, "Control+KeyD"), "Alt+Space");
    EXPECT_EQ(key_kind_label(DictateKey::Chord, std::nullopt), "Alt+Space");
    EXPECT_EQ(key_kind_label(DictateKey::Chord, "Control+KeyD"), "Ctrl+D");
}

TEST(DictationKeys, StoredValues) {
    // Blanks and line ends around the value are trimmed, but capitals count. Anything not
    // recognised, an empty value included, becomes Fn.
    const std::vector<std::pair<std::string, DictateKey>> keys = {
        {"option-space", DictateKey::OptionSpace}, {" right-option\n", DictateKey::RightOption},
        {"chord", DictateKey::Chord},              {"Chord", DictateKey::Fn},
        {"fn", DictateKey::Fn},                    {"", DictateKey::Fn},
        {"option space", DictateKey::Fn},
    };
    for (const auto &[text, key] : keys) EXPECT_EQ(parse_dictate_key(text), key) << text;

    // These two follow the same rule, trimmed and then compared exactly, and a missing or unknown
    // value is false.
    EXPECT_TRUE(is_toggle_mode(" toggle "));
    EXPECT_FALSE(is_toggle_mode("Toggle"));
    EXPECT_FALSE(is_toggle_mode("hold"));
    EXPECT_FALSE(is_toggle_mode(std::nullopt));
    EXPECT_TRUE(is_copy_output("copy\t"));
    EXPECT_FALSE(is_copy_output("paste"));
    EXPECT_FALSE(is_copy_output(std::nullopt));

    Settings s;
    EXPECT_EQ(dictation_language(s), "auto");
    // A value of nothing but blanks counts as unset, so the language falls back to "auto" and not
    // to an empty code.
    s.dictation_language = "  ";
    EXPECT_EQ(dictation_language(s), "auto");
    s.dictation_language = " de-AT ";
    EXPECT_EQ(dictation_language(s), "de-AT");
    s.dictation_custom_words = {"Tolva"};
    auto options = text_options_from_settings(s);
    EXPECT_EQ(options.language, "de-AT");
    EXPECT_EQ(options.custom_words, std::vector<std::string>{"Tolva"});
    // Neither setting was touched above, so these are the defaults as they reach the text options.
    EXPECT_FALSE(options.filler_words);
    EXPECT_FALSE(options.corrections);
    EXPECT_DOUBLE_EQ(options.fuzzy_threshold, 0.18);
}

TEST(DictationKeys, EffectiveKey) {
    struct Case {
        bool onboarded;
        std::optional<std::string> key, chord;
        DictateKey effective;
        // What `valid_dictate_chord` gives: the chord if it passes the shortcut rules, otherwise
        // nothing.
        std::optional<std::string> usable_chord;
    };
    // With no key stored, the default depends on onboarding: right Option before it, Option+Space
    // after. A Chord whose chord is missing or refused, such as Shift+KeyD, falls back to
    // Option+Space. The last row shows that the chord is judged on its own, even when another kind
    // of key is chosen.
    const std::vector<Case> cases = {
        {false, std::nullopt, std::nullopt, DictateKey::RightOption, std::nullopt},
        {true, std::nullopt, std::nullopt, DictateKey::OptionSpace, std::nullopt},
        {true, "fn", std::nullopt, DictateKey::Fn, std::nullopt},
        {true, "chord", "Control+KeyD", DictateKey::Chord, "Control+KeyD"},
        {true, "chord", "Shift+KeyD", DictateKey::OptionSpace, std::nullopt},
        {true, "chord", std::nullopt, DictateKey::OptionSpace, std::nullopt},
        {false, "right-option", "Control+KeyD", DictateKey::RightOption, "Control+KeyD"},
    };
    for (const auto &c : cases) {
        Settings s;
        s.onboarded = c.onboarded;
        s.dictate_key = c.key;
        s.dictate_chord = c.chord;
        EXPECT_EQ(effective_dictate_key(s), c.effective) << c.key.value_or("none");
        EXPECT_EQ(valid_dictate_chord(s), c.usable_chord) << c.chord.value_or("none");
    }
}

// Repeats a whole string because `std::string(80, c)` repeats a single byte, and "ä" takes two
// bytes in UTF-8.
std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(DictationKeys, NormalizeCustomWords) {
    struct Case {
        std::vector<std::string> in, out;
    };
    // Words are trimmed, wide and no-break spaces included. Those that are empty, longer than 80
    // characters or broken by a line end are dropped, not shortened. Of words differing only in
    // case the first spelling stays. "İ" lowers to "i" plus a combining dot, so the second
    // Istanbul repeats the first, while the plain one is a different word.
    const std::vector<Case> cases = {
        {{"Tolva", "  tolva  ", "", std::string(81, 'a'), "two\nlines", "cr\rhere"}, {"Tolva"}},
        // 80 characters count code points, not bytes.
        {{repeated("ä", 80), repeated("ä", 81)}, {repeated("ä", 80)}},
        {{std::string(80, 'a'), "\u3000 spaced\u00A0"}, {std::string(80, 'a'), "spaced"}},
        // Repeats found by the full lower-case mapping outside ASCII.
        {{"ÄRGER", "ärger", "Ωmega", "ωMEGA"}, {"ÄRGER", "Ωmega"}},
        {{"İstanbul", "i\u0307stanbul", "istanbul"}, {"İstanbul", "istanbul"}},
    };
    for (const auto &c : cases) EXPECT_EQ(normalize_custom_words(c.in), c.out);

    std::vector<std::string> many;
    // 600 entries but 550 different words, as 550 to 599 wrap round to word0 to word49. The list
    // is cut at 500 in its original order, so the last one kept is word499.
    for (int i = 0; i < 600; ++i) many.push_back("word" + std::to_string(i % 550));
    auto kept = normalize_custom_words(many);
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept.back(), "word499");
}

} // namespace
} // namespace tolva
