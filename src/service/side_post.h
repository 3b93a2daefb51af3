// Best-effort posts of data beside a recording (frame stills, accessibility snapshots, pointer
// samples, signals): three attempts of 5 s each, without pauses. Nothing here reaches the user.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "service/api_client.h"

namespace tolva {

inline constexpr int kSidePostAttempts = 3;
inline constexpr std::chrono::milliseconds kSidePostLimit{5000};

// Raw bytes, or a JSON value sent compactly with the JSON content type.
using SidePostBody = std::variant<std::string, nlohmann::json>;

// POSTs `body` to `url` with the handle's client and bearer token (and the relay-owner header when
// `owner` is given). A 2xx answer is success; no answer or 5xx is tried again up to three attempts
// in all; any other status fails at once. The error is that of the last attempt.
std::expected<void, ApiError> post_with_retries(const ApiClient &api, const std::string &url, const SidePostBody &body,
                                                const std::optional<std::string> &content_type,
                                                const std::optional<std::string> &owner);

// A query value percent-encoded byte by byte: only A-Z, a-z, 0-9 and "-._~" stay as they are.
std::string percent_encode_query_value(std::string_view value);

} // namespace tolva
