/*
 * Maps a service origin to one keyring item and reads, writes or removes the access token kept
 * there. Loading, storing and deleting all name the item through keychain_entry, so they agree on
 * it for equivalent origins. Loading falls back to items under the earlier service name and stores
 * a token found there under the current one. No state is held here; the keyring is passed to each
 * call.
 */
#include "service/token_store.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/log_targets.h"

namespace tolva {

namespace {

struct ParsedOrigin {
    std::string scheme; // lower case
    std::string host;   // lower case
    // Empty when the origin's text names no port: url_part asks libcurl without flags, so no
    // default is filled in.
    std::optional<std::string> port;
};

std::string lower(std::string text) {
    // The unsigned char parameter matters, because std::tolower is undefined for negative char
    // values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::optional<std::string> url_part(CURLU *url, CURLUPart part) {
    char *value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

std::optional<ParsedOrigin> parse_origin(std::string_view origin) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return std::nullopt;
    std::string text(origin);
    // The flag accepts schemes this libcurl cannot transfer. No scheme is guessed, so a bare host
    // name without one fails here.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    return ParsedOrigin{lower(*scheme), lower(*host), url_part(url.get(), CURLUPART_PORT)};
}

std::optional<std::string> default_port(const std::string &scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return std::nullopt;
}

platform::KeyringAttributes item_attributes(std::string_view service, const std::string &account,
                                            std::optional<std::string> scheme) {
    platform::KeyringAttributes attributes{{"service", std::string(service)}, {"account", account}};
    if (scheme) attributes["scheme"] = *scheme;
    return attributes;
}

bool has_token_prefix(const std::optional<std::string> &token) {
    return token && token->starts_with(kTokenPrefix);
}

} // namespace

std::string keychain_account(std::string_view origin) {
    auto parsed = parse_origin(origin);
    if (!parsed) return std::string(origin);
    // An https origin on port 443 yields the bare host, while an http origin on port 443 keeps
    // ":443". For a scheme default_port does not know, the comparison is with an empty optional,
    // so a named port stays.
    if (parsed->port && parsed->port != default_port(parsed->scheme)) return parsed->host + ":" + *parsed->port;
    return parsed->host;
}

std::optional<platform::KeyringAttributes> keychain_entry(std::string_view origin) {
    auto account = keychain_account(origin);
    // Only an empty origin gets here with an empty account, since parse_origin rejects an empty
    // host.
    if (account.empty()) return std::nullopt;
    auto parsed = parse_origin(origin);
    return item_attributes(kKeyringService, account, parsed ? parsed->scheme : std::string());
}

void store_token(platform::Keyring &keyring, std::string_view origin, const std::string &token) {
    auto entry = keychain_entry(origin);
    if (!entry) return;
    auto label = "Tolva sign-in for " + keychain_account(origin);
    if (auto written = keyring.write(*entry, label, token); !written)
        log_error(kAuthTarget, "[tolva/auth] could not store the token in the keyring: {}", written.error());
}

std::optional<std::string> load_saved_token(platform::Keyring &keyring, std::string_view origin,
                                            std::string_view production_origin) {
    auto entry = keychain_entry(origin);
    if (!entry) return std::nullopt;
    // A failed read, a missing item and a token without the prefix all fall through to the
    // carry-over.
    if (auto saved = keyring.read(*entry); saved && has_token_prefix(*saved)) return **saved;

    // The earlier product kept its tokens for https origins only; never offer one to a plain-http origin.
    auto parsed = parse_origin(origin);
    if (!parsed || parsed->scheme != "https") return std::nullopt;
    std::vector<std::string> accounts{keychain_account(origin)};
    // Account names are compared rather than origins, so letter case or an explicit default port
    // makes no difference.
    if (accounts[0] == keychain_account(production_origin)) accounts.emplace_back(kEarlierProductionHost);
    for (const auto &account : accounts) {
        auto earlier = keyring.read(item_attributes(kEarlierKeyringService, account, std::nullopt));
        if (!earlier || !has_token_prefix(*earlier)) continue;
        // A failed store is only logged; the caller still gets the token.
        store_token(keyring, origin, **earlier);
        log_info(kAuthTarget, "[tolva/auth] carried the sign-in over from {}", kEarlierKeyringService);
        return **earlier;
    }
    return std::nullopt;
}

void delete_saved_token(platform::Keyring &keyring, std::string_view origin) {
    if (auto entry = keychain_entry(origin)) (void)keyring.remove(*entry);
}

} // namespace tolva
