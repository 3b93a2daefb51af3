// The user's keyring (the Secret Service on Linux): secret texts found by their attributes. A read
// matches every item that carries at least the attributes asked for; a write replaces the item with
// exactly those attributes.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tolva::platform {

using KeyringAttributes = std::map<std::string, std::string>;

class Keyring {
public:
    virtual ~Keyring() = default;
    // The secret of the first matching item; none when there is none; an error text when the keyring failed.
    virtual std::expected<std::optional<std::string>, std::string> read(const KeyringAttributes &attributes) = 0;
    virtual std::expected<void, std::string> write(const KeyringAttributes &attributes, const std::string &label,
                                                   const std::string &secret) = 0;
    // Removes every matching item; removing nothing is an error too ("no such item").
    virtual std::expected<void, std::string> remove(const KeyringAttributes &attributes) = 0;
};

// libsecret on the session bus.
std::unique_ptr<Keyring> make_secret_service_keyring();

} // namespace tolva::platform
