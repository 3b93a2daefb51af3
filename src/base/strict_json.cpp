/*
 * Turns the optional document and separate reason of parse_json_once_per_key into one
 * std::expected that holds either of them.
 */
#include "base/strict_json.h"

namespace tolva {

std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text, const JsonShape &shape) {
    std::string reason;
    auto parsed = parse_json_once_per_key(text, shape, &reason);
    if (!parsed) return std::unexpected(std::move(reason));
    return std::move(*parsed);
}

} // namespace tolva
