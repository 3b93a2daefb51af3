// The program's updater: the feed over HTTP, the package download checked against the configured
// minisign key, and the install over the app's folder.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/config.h"
#include "app/updater.h"
#include "service/api_client.h"

namespace tolva {

struct FeedUpdaterSettings {
    UpdaterConfig config;
    std::string current_version;
    // The installed app's folder; none when this copy is not installed.
    std::optional<std::filesystem::path> app_dir;
    std::chrono::milliseconds request_timeout = kUpdateRequestTimeout;
    HttpOptions http;
};

// Fails when the key cannot be read or there is no feed address.
std::expected<std::unique_ptr<Updater>, std::string> build_feed_updater(FeedUpdaterSettings settings);

} // namespace tolva
