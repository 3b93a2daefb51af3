/*
 * Turns one JSON value into a C++ value, or throws a JsonReadError that says what was found and
 * what was wanted. Each reader checks the stored type before it calls get, so the library's own
 * conversions, such as boolean to number, are not reached. The unsigned readers share one range
 * check and differ only in limit and wording. The list reader passes its elements through the
 * string reader, so the first element that is not a string ends the read.
 */
#include "base/json_reader.h"

#include <limits>

namespace tolva {

using nlohmann::json;

std::string describe_json(const json &v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    default: return "map";
    }
}

void json_wrong_type(const json &v, std::string_view wanted) {
    throw JsonReadError{"invalid type: " + describe_json(v) + ", expected " + std::string(wanted)};
}

std::string read_json_string(const json &v) {
    if (!v.is_string()) json_wrong_type(v, "a string");
    return v.get<std::string>();
}

bool read_json_bool(const json &v) {
    if (!v.is_boolean()) json_wrong_type(v, "a boolean");
    return v.get<bool>();
}

namespace {

// An unsigned integer up to `max`; a negative or larger integer is a wrong value, anything else a
// wrong type.
std::uint64_t read_unsigned(const json &v, std::uint64_t max, std::string_view wanted) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    // The library stores a value built from a signed integer as signed even when it is not
    // negative: json(5) made from an int is read here. The check for >= 0 must come before the
    // cast, which would turn -1 into a huge number.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    // -1 read as u32 gives "invalid value: integer `-1`, expected u32", while 2.0 falls through to
    // "invalid type: floating point `2.0`, expected u32".
    if (v.is_number_integer())
        throw JsonReadError{"invalid value: integer `" + v.dump() + "`, expected " + std::string(wanted)};
    json_wrong_type(v, wanted);
}

} // namespace

std::uint32_t read_json_u32(const json &v) {
    return static_cast<std::uint32_t>(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t read_json_u64(const json &v) {
    return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::size_t read_json_index(const json &v) {
    return static_cast<std::size_t>(read_unsigned(v, std::numeric_limits<std::size_t>::max(), "usize"));
}

double read_json_f64(const json &v) {
    if (!v.is_number()) json_wrong_type(v, "f64");
    return v.get<double>();
}

std::vector<std::string> read_json_strings(const json &v) {
    if (!v.is_array()) json_wrong_type(v, "a sequence");
    std::vector<std::string> out;
    for (const auto &item : v) out.push_back(read_json_string(item));
    return out;
}

} // namespace tolva
