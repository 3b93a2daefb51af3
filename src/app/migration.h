// Carries the files of the earlier app ("app.vantle.desktop", the data folder's sibling) over once
// per data folder: entries are moved, folders on both sides merged one level deep, and settings.json
// copied unless the user has already been through onboarding here.
#pragma once

#include <filesystem>
#include <optional>

#include "base/atomic_file.h"

namespace tolva {

inline constexpr const char *kEarlierAppFolder = "app.vantle.desktop";
inline constexpr const char *kMigrationMarker = ".migrated-from-app.vantle.desktop";

// Every failure is absorbed; the marker is written only when the earlier folder could be listed.
// `interrupt` (tests only) cuts the settings copy as a crash would.
void migrate_from_earlier_app(const std::filesystem::path &data_dir,
                              const std::optional<WriteInterruption> &interrupt = std::nullopt);

} // namespace tolva
