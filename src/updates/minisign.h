// Signatures in minisign's format, checked with libsodium. The trusted comment names the version a
// package was signed for ("version:<text>", one tab-separated field), so that a package signed for
// one version cannot be offered as another. Free of std::expected, so that the fuzz build reads
// these as they are; update_signature.h gives them the program's result type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolva {

struct MinisignKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
};

// The configured key: base64 of a minisign public key file's text; its bare key line, as it is or
// in base64, too. None with the reason in `error`.
std::optional<MinisignKey> read_minisign_key_text(std::string_view configured, std::string &error);

// The package bytes against the manifest's signature (base64 of a .minisig file's text), for the
// manifest's version: "" when it is a fully valid signature by this key for this version, else why not.
std::string package_signature_failure(std::string_view package, std::string_view signature, const MinisignKey &key,
                                      std::string_view version);
// The same check for a package file of `size` bytes, read from the descriptor in pieces from its start.
std::string package_file_signature_failure(int fd, std::uint64_t size, std::string_view signature,
                                           const MinisignKey &key, std::string_view version);

} // namespace tolva
