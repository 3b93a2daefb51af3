// The program's updater: the feed over HTTP, the package download checked against the configured
// minisign key, and the install over the app's folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/config.h"
#include "updates/updater.h"
#include "service/api_client.h"

namespace tolva {

// A package is some tens of megabytes; a download past this, or past the size the feed states, is
// abandoned.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

struct FeedUpdaterSettings {
    UpdaterConfig config;
    std::string current_version;
    // The installed app's folder; none when this copy is not installed.
    std::optional<std::filesystem::path> app_dir;
    std::chrono::milliseconds request_timeout = kUpdateRequestTimeout;
    std::uint64_t max_package_bytes = kMaxPackageBytes;
    HttpOptions http;
};

// Fails when the key cannot be read or there is no feed address.
std::expected<std::unique_ptr<Updater>, std::string> build_feed_updater(FeedUpdaterSettings settings);

} // namespace tolva
