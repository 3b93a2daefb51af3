// The account records the service sends and the session calls: the session check and the session end.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "service/api_client.h"
#include "service/session.h" // UserInfo and SessionInfo

namespace tolva {

class JsonShape;
class ObjectReader;

// What read_user_info looks at of a UserInfo object.
const JsonShape &user_info_shape();
// Reads a UserInfo object; failures go to the reader of the enclosing record.
UserInfo read_user_info(const nlohmann::json &value, ObjectReader &outer);
std::expected<SessionInfo, ApiError> read_session_info(std::string_view body);

// GET /api/mobile/session (15 s).
std::expected<SessionInfo, ApiError> fetch_session(const ApiClient &api);
// DELETE /api/mobile/session (10 s); callers go on whatever it answers.
std::expected<void, ApiError> delete_session(const ApiClient &api);

} // namespace tolva
