// Signed update packages in minisign's format, checked with libsodium. The trusted comment names the
// version it was signed for ("version:<text>", one tab-separated field), so that a package signed
// for one version cannot be offered as another.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolva {

struct MinisignKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
};

// The configured key: base64 of a minisign public key file's text; its bare key line, as it is or in base64, too.
std::expected<MinisignKey, std::string> read_minisign_key(std::string_view configured);

// The package bytes against the manifest's signature (base64 of a .minisig file's text), for the
// manifest's version. Anything but a fully valid signature by this key for this version is refused.
std::expected<void, std::string> verify_package(std::string_view package, std::string_view signature,
                                                const MinisignKey &key, std::string_view version);

} // namespace tolva
