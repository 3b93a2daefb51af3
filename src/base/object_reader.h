// The parts of strict JSON reading that need no result type of the newer standard library, so that
// tools built by an older compiler (the fuzz targets) read files exactly as the program does.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_shape.h"

namespace tolva {

// Reads a JSON document in `shape` (what the reader looks at) and refuses any object, kept or passed
// over, that names one key twice; `reason` gets why not.
std::optional<nlohmann::json> parse_json_once_per_key(std::string_view text, const JsonShape &shape,
                                                      std::string *reason = nullptr);

// Reads the members of one object; the first failure is kept and later reads give defaults.
class ObjectReader {
public:
    explicit ObjectReader(const nlohmann::json &value, std::string_view what = "an object");

    std::string text(std::string_view key);                         // required
    std::string text_or(std::string_view key, std::string fallback); // absent gives the fallback; null fails
    std::optional<std::string> optional_text(std::string_view key);  // absent or null gives none
    std::uint64_t u64(std::string_view key);                         // required, a non-negative integer
    std::optional<std::uint64_t> optional_u64(std::string_view key);
    // The member under either spelling; both present fails.
    std::optional<std::uint64_t> optional_u64_either(std::string_view key, std::string_view alternate);
    bool boolean(std::string_view key);
    bool boolean_or(std::string_view key, bool fallback);         // absent gives the fallback; null fails
    std::optional<bool> optional_boolean(std::string_view key);  // absent or null gives none
    // The member itself, or none when absent; a required one that is missing fails.
    const nlohmann::json *member(std::string_view key, bool required = false);

    bool ok() const { return !error_; }
    const std::optional<std::string> &error() const { return error_; }
    void fail(std::string reason);

private:
    const nlohmann::json *find(std::string_view key);
    const nlohmann::json *object_ = nullptr;
    std::optional<std::string> error_;
};

} // namespace tolva
