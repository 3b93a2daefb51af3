/*
 * Pulls typed members out of one parsed JSON object and keeps the first failure, so a caller can
 * read its fields in a row and test ok() once at the end. A failed read returns an empty, false or
 * zero default, which means nothing until ok() is checked. The optional readers rule out absent
 * and null first, then hand over to the required reader for the type check.
 */
#include "base/object_reader.h"


namespace tolva {

namespace {

std::string backticked(std::string_view key) { return "`" + std::string(key) + "`"; }

} // namespace

std::optional<nlohmann::json> parse_json_once_per_key(std::string_view text, const JsonShape &shape,
                                                      std::string *reason) {
    return read_json_shape(text, shape, RepeatedKeys::RefusedAnywhere, reason);
}

ObjectReader::ObjectReader(const nlohmann::json &value, std::string_view what) {
    if (value.is_object())
        object_ = &value;
    else
        fail("invalid type: expected " + std::string(what));
}

void ObjectReader::fail(std::string reason) {
    if (!error_) error_ = std::move(reason);
}

// The pointer leads into the caller's JSON value, which must outlive this reader.
const nlohmann::json *ObjectReader::find(std::string_view key) {
    if (!object_) return nullptr;
    auto found = object_->find(key);
    return found == object_->end() ? nullptr : &*found;
}

const nlohmann::json *ObjectReader::member(std::string_view key, bool required) {
    auto value = find(key);
    // Without an object the constructor has already recorded its type error, so no missing field
    // is reported on top.
    if (!value && required && object_) fail("missing field " + backticked(key));
    return value;
}

std::string ObjectReader::text(std::string_view key) {
    auto value = member(key, true);
    if (!value) return {};
    if (!value->is_string()) {
        fail("invalid type for " + backticked(key) + ": expected a string");
        return {};
    }
    return value->get<std::string>();
}

std::string ObjectReader::text_or(std::string_view key, std::string fallback) {
    if (!find(key)) return fallback;
    return text(key);
}

std::optional<std::string> ObjectReader::optional_text(std::string_view key) {
    auto value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    return text(key);
}

std::uint64_t ObjectReader::u64(std::string_view key) {
    auto value = member(key, true);
    if (!value) return 0;
    // nlohmann's own parser stores a plain non-negative integer as unsigned, so 5 passes while -1
    // and 5.0 fail. A value built in code from a signed int fails as well, even when positive.
    if (!value->is_number_unsigned()) {
        fail("invalid type for " + backticked(key) + ": expected an unsigned 64-bit integer");
        return 0;
    }
    return value->get<std::uint64_t>();
}

std::optional<std::uint64_t> ObjectReader::optional_u64(std::string_view key) {
    auto value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    return u64(key);
}

std::optional<std::uint64_t> ObjectReader::optional_u64_either(std::string_view key, std::string_view alternate) {
    // Presence alone counts, so a null under one spelling beside a number under the other is still
    // a duplicate.
    bool first = find(key) != nullptr, second = find(alternate) != nullptr;
    if (first && second) {
        fail("duplicate field " + backticked(key));
        return std::nullopt;
    }
    // With neither spelling present this reads `key`, which is absent and gives none.
    return optional_u64(second ? alternate : key);
}

bool ObjectReader::boolean(std::string_view key) {
    auto value = member(key, true);
    if (!value) return false;
    if (!value->is_boolean()) {
        fail("invalid type for " + backticked(key) + ": expected a boolean");
        return false;
    }
    return value->get<bool>();
}

bool ObjectReader::boolean_or(std::string_view key, bool fallback) {
    if (!find(key)) return fallback;
    return boolean(key);
}

std::optional<bool> ObjectReader::optional_boolean(std::string_view key) {
    auto value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    return boolean(key);
}

} // namespace tolva
