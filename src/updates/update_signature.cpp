/*
 * Checks minisign signatures of update packages with libsodium, for a package in memory or behind
 * a file descriptor. Both ways decode the signature with parse_signature and let its algorithm
 * letters decide whether the signed message is the package itself or its hash. signature_failure
 * then checks the package signature, the trusted comment and the version, in that order. Failures
 * travel as texts, and an empty string means that the signature holds.
 */
#include "updates/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <cstring>
#include <optional>
#include <vector>

namespace tolva {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space belongs to the prefix: its length is cut off the line to get the exact bytes that the
// global signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    if (sodium_init() < 0) return std::nullopt;
    // Four characters give three bytes, and the extra three cover an incomplete last group. A key
    // line of 56 characters gets 56 / 4 * 3 + 3 = 45 bytes of room for its 42.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char *end = nullptr;
    // No characters are set to be skipped, so a space or line end stops the decoding. Because
    // `end` is passed, libsodium reports where it stopped instead of failing on leftover text,
    // hence the comparison with the text's end.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// The view points into `bytes`, so the vector must outlive it and every line cut from it.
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
        // After a final line end nothing is left and the loop stops, so "a\r\nb\n" gives "a" and
        // "b" without an empty third line.
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A key line decodes to 42 bytes: the letters "Ed", 8 bytes of key id and 32 bytes of public key.
std::optional<MinisignKey> key_line(std::string_view line) {
    auto bytes = from_base64(line);
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
    MinisignKey key;
    std::memcpy(key.id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

// The comment is a row of fields separated by tabs, and one whole field has to match.
// "timestamp:1\tversion:1.2.3" names 1.2.3 but not 1.2, which a plain substring search would
// accept.
bool names_version(std::string_view comment, std::string_view version) {
    while (true) {
        std::size_t tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        if (field.starts_with("version:") && field.substr(8) == version) return true;
        if (tab == std::string_view::npos) return false;
        comment.remove_prefix(tab + 1);
    }
}

} // namespace

std::optional<MinisignKey> read_minisign_key_text(std::string_view configured, std::string &error) {
    // The key may be configured as its bare line or as base64 of a whole key file. A bare line is
    // base64 too, so it is tried first; decoded as a file it would give raw key bytes instead of
    // lines.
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

namespace {

// A signature line and its trusted comment, read from the manifest's text.
struct ParsedSignature {
    std::array<std::uint8_t, 2> algorithm{};
    std::vector<std::uint8_t> line;   // algorithm, key id, package signature
    std::vector<std::uint8_t> global; // over the package signature and the trusted comment
    std::string comment;
    // Skips the 2 algorithm bytes and the 8 bytes of key id. Valid only once parse_signature has
    // found `line` to be 74 bytes long, and only while `line` is unchanged.
    const std::uint8_t *package_signature() const { return line.data() + 10; }
    // "ED" signs a hash of the package, "Ed" the package itself.
    bool prehashed() const { return algorithm[0] == 'E' && algorithm[1] == 'D'; }
};

// Returns the reason for a refusal, or an empty string. `parsed` may already be filled when a
// later check refuses, so it is usable only after an empty answer. Nothing is verified
// cryptographically yet.
std::string parse_signature(std::string_view signature, const MinisignKey &key, ParsedSignature &parsed) {
    auto text = from_base64(signature);
    if (!text) return "the update's signature is not base64";
    auto lines = lines_of(bytes_text(*text));
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return "the update's signature is not a minisign signature";
    auto signature_line = from_base64(lines[1]);
    auto global = from_base64(lines[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. These sizes make the fixed
    // offsets used later valid.
    if (!signature_line || signature_line->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return "the update's signature is not a minisign signature";
    parsed.line = std::move(*signature_line);
    parsed.global = std::move(*global);
    parsed.algorithm = {parsed.line[0], parsed.line[1]};
    parsed.comment = std::string(lines[2].substr(kTrusted.size()));
    // The id is not proof of the signer; comparing it first gives a clearer reason than a
    // signature that does not match.
    if (std::memcmp(parsed.line.data() + 2, key.id.data(), key.id.size()) != 0)
        return "the update was signed with another key";
    if (!(parsed.algorithm[0] == 'E' && (parsed.algorithm[1] == 'd' || parsed.algorithm[1] == 'D')))
        return "the update's signature uses an unknown algorithm";
    return "";
}

// `message` is the package itself, or its BLAKE2b-512 hash for a prehashed signature.
std::string signature_failure(const ParsedSignature &parsed, const std::uint8_t *message, std::size_t size,
                              const MinisignKey &key, std::string_view version) {
    if (crypto_sign_verify_detached(parsed.package_signature(), message, size, key.key.data()) != 0)
        return "the update's signature does not match it";
    // The global signature covers the 64 signature bytes followed by the comment, which ties the
    // comment to this one package.
    std::vector<std::uint8_t> signed_comment(parsed.package_signature(), parsed.package_signature() + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), parsed.comment.begin(), parsed.comment.end());
    if (crypto_sign_verify_detached(parsed.global.data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
        return "the update's trusted comment is not signed";
    // The version is read after the comment has been verified, since until then its text proves
    // nothing. This check refuses a correctly signed package of another version.
    if (!names_version(parsed.comment, version)) return "the update was not signed for this version";
    return "";
}

} // namespace

std::string package_signature_failure(std::string_view package, std::string_view signature, const MinisignKey &key,
                                      std::string_view version) {
    ParsedSignature parsed;
    if (auto failure = parse_signature(signature, key, parsed); !failure.empty()) return failure;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(package.data());
    if (!parsed.prehashed()) return signature_failure(parsed, bytes, package.size(), key, version);
    // The largest output size, 64 bytes, is the BLAKE2b-512 the prehashed form signs; another
    // length would give a different hash.
    std::vector<std::uint8_t> hash(crypto_generichash_BYTES_MAX);
    crypto_generichash(hash.data(), hash.size(), bytes, package.size(), nullptr, 0);
    return signature_failure(parsed, hash.data(), hash.size(), key, version);
}

std::string package_file_signature_failure(int fd, std::uint64_t size, std::string_view signature,
                                           const MinisignKey &key, std::string_view version) {
    ParsedSignature parsed;
    if (auto failure = parse_signature(signature, key, parsed); !failure.empty()) return failure;
    if (!parsed.prehashed()) {
        // The older form signs the package itself: the file is mapped, not read into memory.
        if (size == 0) return signature_failure(parsed, nullptr, 0, key, version);
        // mmap refuses a length of zero, which is why an empty package is handled before it. The
        // descriptor stays open and belongs to the caller.
        void *mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) return "the update package cannot be read";
        // Kept in a variable so that the mapping is released whether the check succeeds or fails.
        auto failure = signature_failure(parsed, static_cast<const std::uint8_t *>(mapped), size, key, version);
        ::munmap(mapped, size);
        return failure;
    }
    crypto_generichash_state state;
    std::vector<std::uint8_t> hash(crypto_generichash_BYTES_MAX);
    crypto_generichash_init(&state, nullptr, 0, hash.size());
    // Reading in pieces of 1 MiB keeps the memory use the same for any package size.
    std::vector<std::uint8_t> piece(1 << 20);
    for (std::uint64_t at = 0; at < size;) {
        // pread takes its own offset, so hashing starts at byte 0 wherever the descriptor stands
        // and does not move it. The minimum stops at `size`: 2.5 MiB are read as at most 1, 1 and
        // 0.5 MiB.
        const ssize_t got = ::pread(fd, piece.data(), std::min<std::uint64_t>(piece.size(), size - at),
                                    static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        // Zero means that the file ended before `size` bytes; it is refused here, as the loop
        // would otherwise make no progress.
        if (got <= 0) return "the update package cannot be read";
        crypto_generichash_update(&state, piece.data(), static_cast<std::size_t>(got));
        at += static_cast<std::uint64_t>(got);
    }
    crypto_generichash_final(&state, hash.data(), hash.size());
    return signature_failure(parsed, hash.data(), hash.size(), key, version);
}

} // namespace tolva
