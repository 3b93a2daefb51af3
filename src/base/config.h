// The configuration compiled into the program: identity, the pages' content security policy, the
// link scheme and the updater's feed and key. Nothing is read from a configuration file.
//
// The production origin and the updater's public key are build settings (CMake cache variables
// TOLVA_PRODUCTION_ORIGIN and TOLVA_UPDATER_PUBKEY) whose defaults are the values below.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolva {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;   // pre-release identifiers, without the "-"
    std::string build; // build metadata, without the "+"
    // Precedence: numbers first, then a release above its pre-releases; build metadata is ignored.
    std::strong_ordering operator<=>(const SemVer &other) const;
    bool operator==(const SemVer &other) const;
    std::string text() const;
    static std::optional<SemVer> parse(std::string_view text);
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints; // with {{target}}, {{arch}}, {{current_version}}
    std::string pubkey;                 // base64 of a minisign public key file
    bool require_signed_version = true;
};

struct EmbeddedConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string content_security_policy;
    std::optional<std::string> dev_content_security_policy;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    // Facility name to its JSON settings: "deep-link" and "updater".
    std::map<std::string, nlohmann::json> plugins;
    UpdaterConfig updater;
    std::string url_scheme;
};

// One embedded page file, as the page table holds it.
struct EmbeddedAsset {
    std::string_view bytes; // compressed, in the program's read-only data
    std::string mime_type;
    std::vector<std::string> script_hashes;
};
using PageTable = std::map<std::string, EmbeddedAsset>;

struct AppContext {
    EmbeddedConfig config;
    PageTable pages;
    // 32 x 32 straight RGBA, 4,096 bytes, in read-only data.
    std::string_view default_window_icon;
    PackageInfo package;
};

inline constexpr std::string_view kProductName = "Tolva";
inline constexpr std::string_view kVersion = "0.1.12";
inline constexpr std::string_view kIdentifier = "app.tolva.desktop";
inline constexpr std::string_view kUrlScheme = "tolva";
// The two addresses of the shell's command bridge, the pages' only connection sources.
inline constexpr std::string_view kBridgeScheme = "ipc:";
inline constexpr std::string_view kBridgeOrigin = "http://ipc.localhost";
inline constexpr std::string_view kUpdatePathAndQuery =
    "/api/desktop/update?target={{target}}&arch={{arch}}&current_version={{current_version}}";

// The service origin of the production build (no trailing "/").
std::string_view production_origin();
// The updater's minisign public key (152 characters of base64).
std::string_view updater_pubkey();

// Takt's reverse-domain application identifier (build setting TOLVA_TAKT_IDENTIFIER): it names
// Takt's folder, and marks Takt as a dictation tool that is never a call.
std::string_view takt_identifier();

// The updater's section of the configuration.
UpdaterConfig embedded_updater_config();

// The whole context, identical on every start. Throws only when a built-in value cannot be parsed.
AppContext generated_context(PageTable pages);

// The update feed address with the placeholders filled for this program.
std::string update_endpoint(const UpdaterConfig &updater, std::string_view current_version);

} // namespace tolva
