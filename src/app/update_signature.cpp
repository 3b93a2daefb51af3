/*
 * Decodes a minisign public key and checks an update package against a minisign signature, using
 * libsodium for base64, hashing and Ed25519. read_minisign_key_text yields the MinisignKey that
 * package_signature_failure needs. That function checks in a fixed order: the layout, the key id,
 * the package signature, the signature over the trusted comment, and last the version named in
 * that comment. It returns an empty string on success and the reason for refusal otherwise.
 */
#include "app/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace tolva {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// Unlike kUntrusted this includes the space after the colon, because its length is used to cut out
// the exact comment text that was signed.
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    if (sodium_init() < 0) return std::nullopt;
    // Room for the largest result: a 56-character key line gets 45 bytes and fills 42.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char *end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still reports
    // success, so `end` must be compared with the end of the text. No characters are ignored, so
    // even a trailing newline is refused.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

std::string_view bytes_text(const std::vector<std::uint8_t> &bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// The file's lines without their line ends; a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<MinisignKey> key_line(std::string_view line) {
    auto bytes = from_base64(line);
    // A key line decodes to 42 bytes: the two letters "Ed", 8 bytes of key id and 32 bytes of
    // public key.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
    MinisignKey key;
    std::memcpy(key.id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

bool names_version(std::string_view comment, std::string_view version) {
    while (true) {
        std::size_t tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        // The value must match in full: the field "version:1.2.0" matches "1.2.0" but not "1.2". 8
        // is the length of "version:".
        if (field.starts_with("version:") && field.substr(8) == version) return true;
        if (tab == std::string_view::npos) return false;
        comment.remove_prefix(tab + 1);
    }
}

} // namespace

std::optional<MinisignKey> read_minisign_key_text(std::string_view configured, std::string &error) {
    // A bare key line is itself valid base64, so it is tried first; decoding it as a file's text
    // would give binary data with no key line in it.
    if (auto bare = key_line(configured)) return *bare;
    auto text = from_base64(configured);
    if (!text) {
        error = "the update key is not base64";
        return std::nullopt;
    }
    auto lines = lines_of(bytes_text(*text));
    std::optional<MinisignKey> key;
    if (lines.size() >= 2 && lines[0].starts_with(kUntrusted)) key = key_line(lines[1]);
    else if (lines.size() == 1) key = key_line(lines[0]);
    if (!key) error = "the update key is not a minisign key";
    return key;
}

std::string package_signature_failure(std::string_view package, std::string_view signature, const MinisignKey &key,
                                      std::string_view version) {
    auto text = from_base64(signature);
    if (!text) return "the update's signature is not base64";
    auto lines = lines_of(bytes_text(*text));
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return "the update's signature is not a minisign signature";
    auto signature_line = from_base64(lines[1]);
    auto global = from_base64(lines[3]);
    // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, hence the offsets 2 and 10
    // below.
    if (!signature_line || signature_line->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return "the update's signature is not a minisign signature";

    const std::uint8_t *algorithm = signature_line->data();
    const std::uint8_t *key_id = algorithm + 2;
    const std::uint8_t *package_signature = algorithm + 10;
    if (std::memcmp(key_id, key.id.data(), key.id.size()) != 0)
        return "the update was signed with another key";

    std::vector<std::uint8_t> message;
    if (algorithm[0] == 'E' && algorithm[1] == 'd') {
        message.assign(package.begin(), package.end());
    } else if (algorithm[0] == 'E' && algorithm[1] == 'D') {
        // "ED" signs the 64-byte BLAKE2b hash of the package, while "Ed" signs the package bytes
        // themselves.
        message.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash(message.data(), message.size(), reinterpret_cast<const unsigned char *>(package.data()),
                           package.size(), nullptr, 0);
    } else {
        return "the update's signature uses an unknown algorithm";
    }
    if (crypto_sign_verify_detached(package_signature, message.data(), message.size(), key.key.data()) != 0)
        return "the update's signature does not match it";

    std::string_view comment = lines[2].substr(kTrusted.size());
    // The second signature covers the 64 signature bytes followed by the comment without its
    // prefix, which ties the comment to this package.
    std::vector<std::uint8_t> signed_comment(package_signature, package_signature + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
        return "the update's trusted comment is not signed";
    // Comes last because the comment's words count for nothing until the signature over them has
    // been verified.
    if (!names_version(comment, version)) return "the update was not signed for this version";
    return "";
}

} // namespace tolva
