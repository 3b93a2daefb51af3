// The access token's persistent copy: one keyring item per service origin, read once at start-up (with a
// one-time carry-over from the earlier product's item), written after a sign-in, deleted by a sign-out.
// The item is bound to the origin's scheme as well as its host and port, so a token kept for an https
// origin is never handed to the same host over plain http.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/keyring.h"

namespace tolva {

inline constexpr std::string_view kKeyringService = "app.tolva.desktop";
inline constexpr std::string_view kEarlierKeyringService = "app.vantle.desktop";
// Every access token the service gives begins with this.
inline constexpr std::string_view kTokenPrefix = "tva_";
// The earlier product's production host, the second account name of the carry-over.
inline constexpr std::string_view kEarlierProductionHost = "app.vantle.com";

// The origin's host, with ":port" when the origin names a port other than its scheme's default; the text
// unchanged when it is not a URL with a host.
std::string keychain_account(std::string_view origin);

// The attributes of this program's item for the origin; none when no item can be named for it.
std::optional<platform::KeyringAttributes> keychain_entry(std::string_view origin);

// Writes the token; a failure is logged and otherwise ignored.
void store_token(platform::Keyring &keyring, std::string_view origin, const std::string &token);

// The saved token of the origin when it has the token prefix, else one carried over from the earlier
// product's item (https origins only), else none. `production_origin` decides the second carry-over name.
std::optional<std::string> load_saved_token(platform::Keyring &keyring, std::string_view origin,
                                            std::string_view production_origin);

// Deletes the origin's item; a failure (a missing item too) is ignored.
void delete_saved_token(platform::Keyring &keyring, std::string_view origin);

} // namespace tolva
