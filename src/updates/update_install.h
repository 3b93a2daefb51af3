// Replacing the installed program with an update package. The installed app is the folder that
// holds the running executable together with the other program files; a package is a .tar.gz
// holding exactly those files by name.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolva {

inline constexpr std::array<std::string_view, 2> kProgramFiles = {"tolva_app", "tolva-stt-worker"};

// A program file is some tens of megabytes; a package holding a larger one is refused.
inline constexpr std::uint64_t kMaxProgramFileBytes = std::uint64_t{1} << 30;

// An update package on disk: a file without a name in the app's folder, so that nothing of it is
// left behind after a failure, an abandoned download or a crash. Copies share the one file, which
// goes when the last copy does.
class UpdatePackage {
public:
    // An empty package file in `folder`.
    static std::expected<UpdatePackage, std::string> create(const std::filesystem::path &folder);
    // A package file in `folder` holding `bytes`.
    static std::expected<UpdatePackage, std::string> holding(const std::filesystem::path &folder, std::string_view bytes);

    // Adds bytes at the end; false on a write failure.
    bool append(std::string_view bytes);
    std::uint64_t size() const;
    int fd() const;
    // The whole package, for checks that need it in memory (tests).
    std::expected<std::string, std::string> read_all() const;

private:
    struct File;
    explicit UpdatePackage(std::shared_ptr<File> file) : file_(std::move(file)) {}
    std::shared_ptr<File> file_;
};

// The installed app's folder: the running executable's folder when every program file is there.
std::optional<std::filesystem::path> installed_app_dir(const std::optional<std::filesystem::path> &executable);

// Whether this copy may replace itself: the app folder and the folder holding it are writable.
bool can_replace_self(const std::optional<std::filesystem::path> &executable);

// Extracts the package beside the installed files, refusing anything but plain program files of at
// most kMaxProgramFileBytes, then renames each over the installed one. A failure before the renames
// leaves the app untouched.
std::expected<void, std::string> install_package(const std::filesystem::path &app_dir, const UpdatePackage &package,
                                                 std::uint64_t max_file_bytes = kMaxProgramFileBytes);

} // namespace tolva
