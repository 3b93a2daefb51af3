/*
 * Parses and orders version numbers, and assembles the settings compiled into the program. The
 * origin, an identifier and the updater's key are macros that a build may define beforehand.
 * generated_context gathers the constants, the updater settings and the caller's pages into one
 * AppContext, and parses the built-in version on the way, throwing if that fails. The updater's
 * endpoint stays a template until update_endpoint fills in its placeholders.
 */
#include "base/config.h"

#include <charconv>
#include <stdexcept>

#ifndef TOLVA_PRODUCTION_ORIGIN
// Must contain "://": the functions below take what follows it as the host.
#define TOLVA_PRODUCTION_ORIGIN "https://tolva.app"
#endif
#ifndef TOLVA_TAKT_IDENTIFIER
#define TOLVA_TAKT_IDENTIFIER "com.takt.takt"
#endif
#ifndef TOLVA_UPDATER_PUBKEY
#define TOLVA_UPDATER_PUBKEY                                                                                            \
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEVDNjU0QzU0MDY5ODIwQQpSV1FLZ21sQXhWVEdUcEJ4REE5Njg3NUJzdUtu" \
    "ZkdENk9hd0N3OTY2em40SzVKTW1CRlY2Q3Y5Swo="
#endif

namespace tolva {

namespace {

// Takes plain decimal digits only: "0" passes, while "01", "+1", "1x" and a number beyond 64 bits
// are refused. from_chars stops at the first foreign character, hence the check that it reached
// the end.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool valid_identifiers(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches a dot at either end as well as two in a row: after the last dot of "rc." the
        // remaining text is empty.
        if (id.empty()) return false;
        for (char c : id)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
    // A release ranks above every pre-release of the same numbers.
    if (a == b) return std::strong_ordering::equal;
    if (a.empty()) return std::strong_ordering::greater;
    if (b.empty()) return std::strong_ordering::less;
    while (true) {
        auto da = a.find('.'), db = b.find('.');
        auto ia = a.substr(0, da), ib = b.substr(0, db);
        bool na = all_digits(ia), nb = all_digits(ib);
        std::strong_ordering c = std::strong_ordering::equal;
        // Digits are compared by length and then as text, so "9" comes before "10" and no run of
        // digits can overflow. An identifier of digits ranks below one with letters: "1" before
        // "alpha".
        if (na && nb) c = ia.size() != ib.size() ? ia.size() <=> ib.size() : ia.compare(ib) <=> 0;
        else if (na != nb) c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        else c = ia.compare(ib) <=> 0;
        if (c != 0) return c;
        // Equal so far and at least one side has run out: the side with identifiers left ranks
        // higher, so "rc" comes before "rc.1".
        if (da == std::string_view::npos || db == std::string_view::npos)
            return (da == std::string_view::npos) == (db == std::string_view::npos)
                       ? std::strong_ordering::equal
                       : (da == std::string_view::npos ? std::strong_ordering::less : std::strong_ordering::greater);
        a.remove_prefix(da + 1);
        b.remove_prefix(db + 1);
    }
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as an empty text is found at any position.
void replace_all(std::string &text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

} // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    // The build part is cut off first because it may contain hyphens: "1.0.0+a-b" has the build
    // "a-b" and no pre-release. After that the first hyphen starts the pre-release, which may hold
    // more of them, as in "1.0.0-rc-1".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre)) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t *parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = parse_number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return v;
}

// The build part takes no part in the order, so 1.0.0+a and 1.0.0+b also count as equal in
// operator==, though their texts differ.
std::strong_ordering SemVer::operator<=>(const SemVer &o) const {
    if (auto c = major <=> o.major; c != 0) return c;
    if (auto c = minor <=> o.minor; c != 0) return c;
    if (auto c = patch <=> o.patch; c != 0) return c;
    return compare_pre(pre, o.pre);
}

bool SemVer::operator==(const SemVer &o) const { return (*this <=> o) == 0; }

// Writes the form that parse reads, leaving out the "-" or "+" of an empty part, since parse
// refuses a sign with nothing after it.
std::string SemVer::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::string_view production_origin() { return TOLVA_PRODUCTION_ORIGIN; }
std::string_view updater_pubkey() { return TOLVA_UPDATER_PUBKEY; }

std::string_view takt_identifier() { return TOLVA_TAKT_IDENTIFIER; }

UpdaterConfig embedded_updater_config() {
    UpdaterConfig updater;
    // The origin's own scheme is dropped and https put in its place, so updates are asked for over
    // https even when a build sets an http origin.
    updater.endpoints = {"https://" + std::string(production_origin().substr(production_origin().find("://") + 3)) +
                         std::string(kUpdatePathAndQuery)};
    updater.pubkey = std::string(updater_pubkey());
    updater.require_signed_version = true;
    return updater;
}

AppContext generated_context(PageTable pages) {
    EmbeddedConfig c;
    c.product_name = std::string(kProductName);
    c.version = std::string(kVersion);
    c.identifier = std::string(kIdentifier);
    // connect-src overrides default-src for connections, so the pages reach the bridge only
    // because its scheme and origin are listed here. Inline styles are allowed, inline scripts are
    // not.
    c.content_security_policy = std::string("default-src 'self'; img-src 'self' data:; style-src 'self' "
                                            "'unsafe-inline'; script-src 'self'; connect-src ") +
                                std::string(kBridgeScheme) + " " + std::string(kBridgeOrigin);
    c.dev_url = "http://localhost:1431/";
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.png"};
    c.url_scheme = std::string(kUrlScheme);
    c.updater = embedded_updater_config();
    c.plugins["deep-link"] = {{"desktop", {{"schemes", {std::string(kUrlScheme)}}}}};
    // Endpoints and key are copied from c.updater, which must therefore be set first. The flag is
    // written out by itself and has to be changed together with the one in
    // embedded_updater_config.
    c.plugins["updater"] = {{"endpoints", c.updater.endpoints},
                            {"pubkey", c.updater.pubkey},
                            {"requireSignedVersion", true}};

    // Parsed before `c` is moved away below; the result owns its strings and outlives the move.
    // The check also guards the use of *version further down.
    auto version = SemVer::parse(c.version);
    if (!version || !c.dev_url.starts_with("http://")) throw std::runtime_error("the built-in configuration is invalid");

    AppContext context;
    context.config = std::move(c);
    context.pages = std::move(pages);
    context.package = PackageInfo{"Tolva", *version, "",
                                  "Tolva: a tray recorder for " +
                                      std::string(production_origin().substr(production_origin().find("://") + 3)),
                                  "tolva-desktop"};
    return context;
}

// Uses the first endpoint and ignores the others; without any, the result is an empty string.
// Target and architecture are fixed, and a placeholder not named here stays in the address as it
// is.
std::string update_endpoint(const UpdaterConfig &updater, std::string_view current_version) {
    if (updater.endpoints.empty()) return {};
    std::string url = updater.endpoints.front();
    replace_all(url, "{{target}}", "linux");
    replace_all(url, "{{arch}}", "x86_64");
    replace_all(url, "{{current_version}}", current_version);
    return url;
}

} // namespace tolva
