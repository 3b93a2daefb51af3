// Update packages are accepted only with a valid minisign signature by the configured key, made for
// the version the feed offers; these give the checks of minisign.h the program's result type.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "updates/minisign.h"

namespace tolva {

inline std::expected<MinisignKey, std::string> read_minisign_key(std::string_view configured) {
    std::string error;
    auto key = read_minisign_key_text(configured, error);
    if (!key) return std::unexpected(std::move(error));
    return *key;
}

// Anything but a fully valid signature by this key for this version is refused.
inline std::expected<void, std::string> verify_package(std::string_view package, std::string_view signature,
                                                       const MinisignKey &key, std::string_view version) {
    auto failure = package_signature_failure(package, signature, key, version);
    if (!failure.empty()) return std::unexpected(std::move(failure));
    return {};
}

inline std::expected<void, std::string> verify_package_file(int fd, std::uint64_t size, std::string_view signature,
                                                            const MinisignKey &key, std::string_view version) {
    auto failure = package_file_signature_failure(fd, size, signature, key, version);
    if (!failure.empty()) return std::unexpected(std::move(failure));
    return {};
}

} // namespace tolva
