// Typed reading of one JSON value, with the reader's own wording for what is wrong: "invalid type:
// {found}, expected {wanted}" or "invalid value: {found}, expected {wanted}". Command arguments and
// the settings patches read their values through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolva {

// A value that is not of the wanted type or range; `text` is the reader's description.
struct JsonReadError {
    std::string text;
};

// How the reader names a value in its messages: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"a\"", "sequence", "map".
std::string describe_json(const nlohmann::json &value);

// Each throws JsonReadError when the value does not fit.
[[noreturn]] void json_wrong_type(const nlohmann::json &value, std::string_view wanted);
std::string read_json_string(const nlohmann::json &value);
bool read_json_bool(const nlohmann::json &value);
// Integers only: a number written with a fraction or exponent is refused, even 2.0.
std::uint32_t read_json_u32(const nlohmann::json &value);
std::uint64_t read_json_u64(const nlohmann::json &value);
// A pointer-sized unsigned integer.
std::size_t read_json_index(const nlohmann::json &value);
// Any JSON number.
double read_json_f64(const nlohmann::json &value);
std::vector<std::string> read_json_strings(const nlohmann::json &value);

} // namespace tolva
