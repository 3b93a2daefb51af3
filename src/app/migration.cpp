/*
 * Carries an earlier app's data folder over into this one, entry by entry. Present targets win,
 * except that settings.json is replaced until the target's own settings say onboarding was done.
 * Folders on both sides are merged through their direct children. The marker is written after the
 * loop, so a crash midway leaves it absent and the next call goes through whatever is still in the
 * earlier folder. Errors end a step or skip an entry without reaching the caller.
 */
#include "app/migration.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/strict_json.h"
#include "state/settings.h"

namespace tolva {

namespace fs = std::filesystem;

namespace {

// File names as text for comparisons and the log; invalid bytes become U+FFFD.
std::string name_text(const fs::path &name) {
    const std::string &bytes = name.native();
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::string out;
    for (std::int32_t at = 0; at < length;) {
        const std::int32_t start = at;
        UChar32 c = 0;
        // Moves `at` past one character and sets `c` negative for an ill-formed sequence. The
        // bytes 61 FF 62 come out as "a", U+FFFD, "b".
        U8_NEXT(data, at, length, c);
        if (c < 0) out += "\uFFFD";
        else out.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    }
    return out;
}

bool path_present(const fs::path &path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool folder_at(const fs::path &path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// A plain rename with no copy as fallback: when it fails, for instance across file systems, the
// entry stays where it was.
bool moved_to(const fs::path &from, const fs::path &to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec;
}

// Both settings files are read as the existence tests here see them, through a final link; whatever
// is no regular file, or is larger than a settings file can be, counts as unreadable.
std::optional<std::string> settings_bytes(const fs::path &path, std::string_view consequence) {
    auto bytes = read_regular_file(path, kSettingsFileMaxBytes, FinalLink::Follow);
    if (!bytes) {
        warn_refused_file_once(kDefaultTarget, path, bytes.error(), consequence);
        return std::nullopt;
    }
    return std::move(*bytes);
}

// The settings of a user who finished onboarding here are theirs: the earlier ones do not replace them.
bool onboarded_here(const fs::path &target) {
    // Tested first so that a missing target, the usual first run, does not log a refused file.
    if (!path_present(target)) return false;
    auto text = settings_bytes(target, "the earlier app's settings replace it");
    if (!text) return false;
    static const JsonShape shape = JsonShape::object({{"onboarded", JsonShape::value()}});
    auto document = parse_strict_json(*text, shape);
    if (!document || !document->is_object()) return false;
    auto found = document->find("onboarded");
    // A missing key, a non-boolean value or false all count as not onboarded, so the earlier
    // settings are then copied over the target.
    return found != document->end() && found->is_boolean() && found->get<bool>();
}

// Through a temporary name, so that a crash mid-copy leaves the target as it was.
bool copied_settings(const fs::path &source, const fs::path &target, const std::optional<WriteInterruption> &interrupt) {
    auto bytes = settings_bytes(source, "the earlier app's settings are not carried over");
    std::error_code ec;
    auto permissions = fs::status(source, ec).permissions();
    if (!bytes || ec) return false;
    auto mode = static_cast<mode_t>(permissions & fs::perms::mask);
    if (!write_file_atomically(target, *bytes, mode, interrupt)) return false;
    // The mode given at creation is reduced by the umask, so the source's bits are set again here:
    // 0664 under umask 022 is created as 0644 and ends as 0664. A failure here does not undo the
    // copy.
    fs::permissions(target, permissions & fs::perms::mask, fs::perm_options::replace, ec);
    return true;
}

void merge_folder(const fs::path &source, const fs::path &target, const std::string &name,
                  std::vector<std::string> &carried) {
    std::error_code ec;
    fs::directory_iterator inner(source, ec);
    if (ec) return;
    for (; inner != fs::directory_iterator(); inner.increment(ec)) {
        if (ec) break;
        const fs::path inner_name = inner->path().filename();
        // A name taken on both sides stays in the earlier folder, even when both are folders,
        // since the merge does not go deeper.
        if (path_present(target / inner_name)) continue;
        if (moved_to(inner->path(), target / inner_name)) carried.push_back(name + "/" + name_text(inner_name));
    }
}

} // namespace

void migrate_from_earlier_app(const fs::path &data_dir, const std::optional<WriteInterruption> &interrupt) {
    const fs::path marker = data_dir / kMigrationMarker;
    const fs::path earlier = data_dir.parent_path() / kEarlierAppFolder;
    // Without an earlier folder no marker is written, so one that appears later is still carried
    // over.
    if (path_present(marker) || !folder_at(earlier)) return;
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec || !folder_at(data_dir)) return;
    fs::directory_iterator entries(earlier, ec);
    if (ec) return;

    std::vector<std::string> carried;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        const fs::path name = entries->path().filename();
        const std::string text = name_text(name);
        // Built from the raw name, not from `text`, whose replaced bytes would point to another
        // file.
        const fs::path source = earlier / name, target = data_dir / name;
        if (text == "settings.json") {
            // Copied rather than moved, so the earlier app keeps its own settings.
            if (!onboarded_here(target) && copied_settings(source, target, interrupt)) carried.push_back(text);
        } else if (!path_present(target)) {
            if (moved_to(source, target)) carried.push_back(text);
        } else if (folder_at(source) && folder_at(target)) {
            merge_folder(source, target, text, carried);
        }
    }
    (void)write_file_atomically(marker, "");

    if (!carried.empty()) {
        std::string list;
        for (const auto &item : carried) list += (list.empty() ? "" : ", ") + item;
        log_target(kDefaultTarget)->info("[tolva] carried over from {}: {}", kEarlierAppFolder, list);
    }
}

} // namespace tolva
