// Replacing the installed program with an update package. The installed app is the folder that
// holds the running executable together with the other program files; a package is a .tar.gz
// holding exactly those files by name.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolva {

inline constexpr std::array<std::string_view, 2> kProgramFiles = {"tolva_app", "tolva-stt-worker"};

// The installed app's folder: the running executable's folder when every program file is there.
std::optional<std::filesystem::path> installed_app_dir(const std::optional<std::filesystem::path> &executable);

// Whether this copy may replace itself: the app folder and the folder holding it are writable.
bool can_replace_self(const std::optional<std::filesystem::path> &executable);

// Extracts the package beside the installed files, refusing anything but plain program files, then
// renames each over the installed one. A failure before the renames leaves the app untouched.
std::expected<void, std::string> install_package(const std::filesystem::path &app_dir, std::string_view package);

} // namespace tolva
