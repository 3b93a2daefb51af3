// The recordings_list command: the user's recordings as the service knows them, at most 50, for the
// popover's panel. Nothing is cached; each call asks the service again.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "service/api_client.h"

namespace tolva {

inline constexpr std::size_t kRecordingsListLimit = 50;
inline constexpr std::string_view kRecordingsListFailed = "Couldn't load your recordings.";

// A JSON array of the first 50 rows (all nine keys each), or the failure text for the page.
std::expected<nlohmann::ordered_json, std::string> recordings_list(const ApiClient &api);

} // namespace tolva
