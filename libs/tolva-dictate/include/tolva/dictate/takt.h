// Taking over what a user set up in Takt, another dictation app: once, at the first start, its
// dictation shortcut, hold or toggle, custom words and language, where the user has not chosen
// their own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolva/dictate/keys.h"

namespace tolva {

struct Settings;

// Takt's data folder inside the XDG data folder ("~/.local/share").
std::filesystem::path takt_settings_dir(const std::filesystem::path &data_home);

struct TaktBinding {
    DictateKey kind = DictateKey::Fn;
    std::optional<std::string> chord;
    bool operator==(const TaktBinding &) const = default;
};
// Takt's "ctrl+shift+d" style binding as a key kind and chord; none when it cannot start dictation.
std::optional<TaktBinding> convert_takt_binding(std::string_view binding);

// The next string element of Takt's word list, trimmed, of 1 to 80 bytes; other elements are skipped.
std::optional<std::string> next_takt_custom_word(nlohmann::json::const_iterator &at, nlohmann::json::const_iterator end);

struct ImportedParts {
    bool shortcut = false;
    bool mode = false;
    std::size_t custom_words = 0;
    bool language = false;
};
// "Imported from Takt: shortcut, 2 custom words." or none when nothing was taken.
std::optional<std::string> takt_import_summary(const ImportedParts &parts);

// Marks the import done and takes what Takt's settings file in `takt_dir` holds into `settings`
// (the caller saves them). No folder, or a missing or broken file, imports nothing.
void import_takt_settings(Settings &settings, const std::optional<std::filesystem::path> &takt_dir);

} // namespace tolva
