// How dictation is started and what it does with its text, as the settings hold it: the key kind
// and chord, hold or toggle, paste or copy, the language and the custom words; how a chord is
// checked and shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_cleanup.h"

namespace tolva {

struct Settings;

enum class DictateKey : std::uint8_t { OptionSpace = 0, RightOption = 1, Fn = 2, Chord = 3 };

// The stored name: "option-space", "right-option", "fn" or "chord".
std::string_view dictate_key_name(DictateKey key);
// Trimmed, exact names; any other text is fn.
DictateKey parse_dictate_key(std::string_view text);
// "toggle" (trimmed) toggles; anything else, and nothing, holds.
bool is_toggle_mode(const std::optional<std::string> &mode);
// "copy" (trimmed) only copies; anything else pastes.
bool is_copy_output(const std::optional<std::string> &paste);
// The trimmed language, or "auto" when none is set.
std::string dictation_language(const Settings &settings);
// What the text clean-up takes from the settings: the language and the custom words.
TextOptions text_options_from_settings(const Settings &settings);

// None when the chord ("Control+Alt+KeyD") can start dictation, else the sentence to show.
std::optional<std::string> parse_shortcut(std::string_view chord);
// The chord as people read it: "Ctrl+Alt+D", "Shift+Super+Space", "F13".
std::string format_shortcut(std::string_view chord);
std::string key_kind_label(DictateKey key, const std::optional<std::string> &chord);

// The stored chord when it is usable, else none.
std::optional<std::string> valid_dictate_chord(const Settings &settings);
// The key that starts dictation: a new user's key when none is chosen, and Alt+Space for a chord
// kind whose chord is unusable.
DictateKey effective_dictate_key(const Settings &settings);

// Trimmed, 1 to 80 characters, no line breaks, no repeat ignoring case (the first spelling stays);
// at most 500.
std::vector<std::string> normalize_custom_words(const std::vector<std::string> &words);

} // namespace tolva
