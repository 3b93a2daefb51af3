/*
 * Turns shortcut text into modifier bits and an X keysym name. The parser consumes one modifier
 * per plus sign from the left and treats what remains as the key, so a failure in either part
 * rejects the whole text. Modifiers ignore case, but key names do not.
 */
#include "platform/global_shortcuts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

namespace tolva::platform {
namespace shortcut_text {

std::string lower(std::string_view text) {
    std::string out(text);
    // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<unsigned> modifier_bit(std::string_view name) {
    const std::string low = lower(name);
    if (low == "control" || low == "ctrl") return shortcut_control;
    if (low == "alt" || low == "option") return shortcut_alt;
    if (low == "shift") return shortcut_shift;
    if (low == "command" || low == "super") return shortcut_command;
    return std::nullopt;
}

bool is_upper_letter(std::string_view s) { return s.size() == 1 && s[0] >= 'A' && s[0] <= 'Z'; }
bool is_digit(std::string_view s) { return s.size() == 1 && s[0] >= '0' && s[0] <= '9'; }

// "KeyD" loses its prefix and becomes "d", and "Digit7" becomes "7". A lowercase "r" or "space" is
// refused.
std::optional<std::string> key_keysym(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> named{{
        {"Space", "space"},
        {"Tab", "Tab"},
        {"Enter", "Return"},
        {"Escape", "Escape"},
        {"ArrowUp", "Up"},
        {"ArrowDown", "Down"},
        {"ArrowLeft", "Left"},
        {"ArrowRight", "Right"},
    }};
    for (const auto &[name, keysym] : named)
        if (key == name) return std::string(keysym);
    if (key.starts_with("Key")) key.remove_prefix(3);
    else if (key.starts_with("Digit")) key.remove_prefix(5);
    if (is_upper_letter(key)) return lower(key);
    if (is_digit(key)) return std::string(key);
    // The length limit leaves at most two digits, so std::stoi cannot overflow. "F20" passes,
    // "F21" is out of range and "F05" fails on its leading zero.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' &&
        std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; }) && key[1] != '0') {
        const int number = std::stoi(std::string(key.substr(1)));
        if (number >= 1 && number <= 20) return std::string(key);
    }
    return std::nullopt;
}

} // namespace shortcut_text

std::expected<ParsedShortcut, std::string> parse_global_shortcut(const std::string &shortcut) {
    using namespace shortcut_text;
    ParsedShortcut parsed;
    std::string_view rest = shortcut;
    // "Alt+Shift+R" collects 2 | 4 = 6 and leaves "R" as the key. Repeating a modifier changes
    // nothing, and text without a plus is a bare key.
    for (auto plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
        const auto bit = modifier_bit(rest.substr(0, plus));
        if (!bit) return std::unexpected("unknown modifier in " + shortcut);
        parsed.modifiers |= *bit;
        rest.remove_prefix(plus + 1);
    }
    // After a trailing plus, as in "Alt+", the rest is empty and is rejected here.
    auto keysym = key_keysym(rest);
    if (!keysym) return std::unexpected("unknown key in " + shortcut);
    parsed.keysym_name = std::move(*keysym);
    return parsed;
}

} // namespace tolva::platform
