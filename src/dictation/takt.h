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

#include "state/dictation_settings.h"

#include "base/config.h" // takt_identifier

namespace tolva {

struct Settings;

// Takt's data folder inside the XDG data folder ("~/.local/share").
std::filesystem::path takt_settings_dir(const std::filesystem::path &data_home);
// Takt's folder beside the program's own data folder; none when the program has no data folder
// (no home to find either in).
std::optional<std::filesystem::path> takt_dir_beside(const std::optional<std::filesystem::path> &app_data_dir);

// Copies the folders and regular files of `source` into `target` (created with its parents);
// links, devices and sockets are skipped. The first error ends the copy and is answered.
std::optional<std::string> copy_model_folder(const std::filesystem::path &source, const std::filesystem::path &target);

struct TaktBinding {
    DictateKey kind = DictateKey::Fn;
    std::optional<std::string> chord;
    bool operator==(const TaktBinding &) const = default;
};
// Takt's "ctrl+shift+d" style binding as a key kind and chord; none when it cannot start dictation.
std::optional<TaktBinding> convert_takt_binding(std::string_view binding);

// One element of Takt's word list as a custom word: a string, trimmed, of 1 to 80 bytes; none for
// anything else.
std::optional<std::string> takt_custom_word(const nlohmann::json &element);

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
