// Strict reading of the service's answers into records: a key repeated inside one object, a missing required
// member or a member of another type fails the whole answer with a short reason; unknown keys are ignored.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "base/object_reader.h"

namespace tolva {

// Reads a JSON document in `shape` and refuses any object that names one key twice.
std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text, const JsonShape &shape);

} // namespace tolva
