/*
 * Turns the dictation settings, stored as free text, into values the rest of the program can use,
 * with a fallback where text is missing or unknown. Shortcuts are stored as names joined by plus
 * signs, such as Alt+KeyD; `parse_shortcut` decides whether one is acceptable and
 * `format_shortcut` makes the text to show. `effective_dictate_key` joins the stored kind of key
 * with the chord check to settle which key applies. The functions keep no state, and the tables at
 * the top serve both checking and display.
 */
#include "state/dictation_settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "state/settings.h"
#include "base/unicode.h"

namespace tolva {

namespace {

constexpr std::string_view kNotUsable = "That isn't a shortcut Tolva can use.";

struct Modifier {
    std::string_view name;  // as stored
    std::string_view label; // as shown
};
// The order here is the order of display: `format_shortcut` walks this table, so
// Shift+Control+KeyA is shown as Ctrl+Shift+A.
constexpr std::array<Modifier, 4> kModifiers = {
    {{"Control", "Ctrl"}, {"Alt", "Alt"}, {"Shift", "Shift"}, {"Command", "Super"}}};

// `key` is the stored key name, and `message` is what `parse_shortcut` returns as its refusal.
struct ReservedChord {
    std::string_view key;
    std::string_view message;
};
// Alt+Shift with these keys belongs to the recording, meeting and Jam shortcuts.
constexpr std::array<ReservedChord, 3> kReserved = {{{"KeyR", "Alt+Shift+R starts and stops a recording."},
                                                     {"KeyM", "Alt+Shift+M records a meeting and stops it."},
                                                     {"KeyJ", "Alt+Shift+J starts and stops a Jam."}}};

struct NamedKey {
    std::string_view name;
    std::string_view label;
};
constexpr std::array<NamedKey, 7> kNamedKeys = {{{"Tab", "Tab"},
                                                 {"Space", "Space"},
                                                 {"Enter", "Enter"},
                                                 {"ArrowUp", "↑"},
                                                 {"ArrowDown", "↓"},
                                                 {"ArrowLeft", "←"},
                                                 {"ArrowRight", "→"}}};

// Gives at least one piece, so callers may use `back()` even on empty text; a trailing plus, as in
// "Alt+", gives an empty last piece. The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split_plus(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto plus = text.find('+');
        pieces.push_back(text.substr(0, plus));
        if (plus == std::string_view::npos) return pieces;
        text.remove_prefix(plus + 1);
    }
}

bool is_modifier(std::string_view piece) {
    return std::any_of(kModifiers.begin(), kModifiers.end(), [&](const Modifier &m) { return m.name == piece; });
}

bool is_function_key(std::string_view key) {
    if (key.size() < 2 || key[0] != 'F') return false;
    auto digits = key.substr(1);
    // `from_chars` stops quietly at the first non-digit, so without this check F1x would pass as
    // F1. A number too big for `unsigned` is caught by `ec` below.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    unsigned number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return ec == std::errc() && number >= 1 && number <= 20;
}

bool is_key_name(std::string_view key) {
    if (std::any_of(kNamedKeys.begin(), kNamedKeys.end(), [&](const NamedKey &k) { return k.name == key; })) return true;
    // The length check comes first, which makes the index valid: KeyR has its letter at 3, Digit7
    // its digit at 5.
    if (key.size() == 4 && key.starts_with("Key")) return key[3] >= 'A' && key[3] <= 'Z';
    if (key.size() == 6 && key.starts_with("Digit")) return key[5] >= '0' && key[5] <= '9';
    return is_function_key(key);
}

// Expects a name that `is_key_name` accepts. KeyR gives R and Digit7 gives 7, while function keys
// fall through and show their own name.
std::string key_label(std::string_view key) {
    for (const auto &named : kNamedKeys)
        if (named.name == key) return std::string(named.label);
    if (key.starts_with("Key")) return std::string(key.substr(3));
    if (key.starts_with("Digit")) return std::string(key.substr(5));
    return std::string(key);
}

} // namespace

std::string_view dictate_key_name(DictateKey key) {
    switch (key) {
    case DictateKey::OptionSpace: return "option-space";
    case DictateKey::RightOption: return "right-option";
    case DictateKey::Chord: return "chord";
    case DictateKey::Fn: break;
    }
    return "fn";
}

// Fn is left out of the loop because it is the fallback: "fn", empty text and unknown names all
// end there.
DictateKey parse_dictate_key(std::string_view text) {
    const std::string name = trim_white_space(text);
    for (auto key : {DictateKey::OptionSpace, DictateKey::RightOption, DictateKey::Chord})
        if (name == dictate_key_name(key)) return key;
    return DictateKey::Fn;
}

bool is_toggle_mode(const std::optional<std::string> &mode) { return mode && trim_white_space(*mode) == "toggle"; }

bool is_copy_output(const std::optional<std::string> &paste) { return paste && trim_white_space(*paste) == "copy"; }

// Missing or blank text means "auto", so the result is never empty.
std::string dictation_language(const Settings &settings) {
    std::string language = settings.dictation_language ? trim_white_space(*settings.dictation_language) : "";
    return language.empty() ? "auto" : language;
}

TextOptions text_options_from_settings(const Settings &settings) {
    TextOptions options;
    options.language = dictation_language(settings);
    options.custom_words = settings.dictation_custom_words;
    return options;
}

// The result reads the other way round from most checks: a value is the message that refuses the
// chord, and none means it is accepted. The last piece is the key and the ones before it must be
// modifiers, so "Alt" alone or "KeyA+Alt" is refused.
std::optional<std::string> parse_shortcut(std::string_view chord) {
    auto pieces = split_plus(chord);
    const std::string_view key = pieces.back();
    pieces.pop_back();
    if (!is_key_name(key) || !std::all_of(pieces.begin(), pieces.end(), is_modifier)) return std::string(kNotUsable);
    // Function keys skip the modifier rules: F5 and Shift+F5 are both accepted.
    if (!is_function_key(key)) {
        // Must come before the Shift test, since `all_of` is true for an empty list and a bare key
        // would get the wrong message.
        if (pieces.empty()) return "Hold Alt, Ctrl or Super with the key.";
        if (std::all_of(pieces.begin(), pieces.end(), [](std::string_view m) { return m == "Shift"; }))
            return "Add Alt, Ctrl or Super: Shift alone is typing.";
    }
    // This form of `is_permutation` reads as many elements from the array as there are pieces, so
    // the size test has to come first. Either order of the two matches, but Control+Alt+Shift+KeyR
    // has three modifiers and is not reserved.
    const bool alt_shift = pieces.size() == 2 && std::is_permutation(pieces.begin(), pieces.end(),
                                                                      std::array<std::string_view, 2>{"Alt", "Shift"}.begin());
    if (alt_shift)
        for (const auto &reserved : kReserved)
            if (reserved.key == key) return std::string(reserved.message);
    return std::nullopt;
}

// Does not validate: unknown text is shown as it stands, if several pieces are not modifiers the
// last one wins, and a repeated modifier appears once.
std::string format_shortcut(std::string_view chord) {
    auto pieces = split_plus(chord);
    std::string_view key;
    for (auto piece : pieces)
        if (!is_modifier(piece)) key = piece;
    std::string out;
    auto add = [&out](std::string_view part) {
        if (!out.empty()) out += '+';
        out += part;
    };
    for (const auto &modifier : kModifiers)
        if (std::find(pieces.begin(), pieces.end(), modifier.name) != pieces.end()) add(modifier.label);
    if (!key.empty()) add(key_label(key));
    return out;
}

std::string key_kind_label(DictateKey key, const std::optional<std::string> &chord) {
    switch (key) {
    case DictateKey::Fn: return "Fn";
    case DictateKey::RightOption: return "Right Alt";
    case DictateKey::Chord:
        // A chord kind without a chord falls through to Alt+Space, the same fallback
        // `effective_dictate_key` uses.
        if (chord) return format_shortcut(*chord);
        break;
    case DictateKey::OptionSpace: break;
    }
    return "Alt+Space";
}

std::optional<std::string> valid_dictate_chord(const Settings &settings) {
    // A value from `parse_shortcut` is a refusal, so it leads to none here.
    if (!settings.dictate_chord || parse_shortcut(*settings.dictate_chord)) return std::nullopt;
    return settings.dictate_chord;
}

DictateKey effective_dictate_key(const Settings &settings) {
    // X11 does not see the Fn key on most PC keyboards, so a new user starts on the right Alt key.
    if (!settings.dictate_key) return settings.onboarded ? DictateKey::OptionSpace : DictateKey::RightOption;
    auto key = parse_dictate_key(*settings.dictate_key);
    // Without a usable chord the choice would leave dictation with no key to listen for, so it
    // becomes OptionSpace.
    if (key == DictateKey::Chord && !valid_dictate_chord(settings)) return DictateKey::OptionSpace;
    return key;
}

// Keeps the input order and the first spelling: "Tolva" followed by "tolva" leaves "Tolva". The
// length limit counts characters, not bytes, so 80 two-byte letters pass. Line breaks at the ends
// are trimmed away, while one inside drops the word.
std::vector<std::string> normalize_custom_words(const std::vector<std::string> &words) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto &word : words) {
        std::string trimmed = trim_white_space(word);
        if (trimmed.empty() || scalar_count(trimmed) > 80 || trimmed.find_first_of("\n\r") != std::string::npos)
            continue;
        if (!seen.insert(lower_case(trimmed)).second) continue;
        kept.push_back(std::move(trimmed));
        // Counts kept words, so blanks, duplicates and overlong entries do not use up the 500.
        if (kept.size() == 500) break;
    }
    return kept;
}

} // namespace tolva
