// The keyring of the unit tests: items in memory, and failures on demand.
#pragma once

#include <mutex>
#include <vector>

#include "platform/keyring.h"

namespace tolva::platform {

// Each operation locks the mutex, so a test may switch failures on or inspect items while another
// thread uses the keyring.
class MemoryKeyring final : public Keyring {
public:
    struct Item {
        KeyringAttributes attributes;
        std::string label;
        std::string secret;
    };

    std::expected<std::optional<std::string>, std::string> read(const KeyringAttributes &attributes) override;
    std::expected<void, std::string> write(const KeyringAttributes &attributes, const std::string &label,
                                           const std::string &secret) override;
    std::expected<void, std::string> remove(const KeyringAttributes &attributes) override;

    // Returns a copy taken under the lock, so later writes do not alter it.
    std::vector<Item> items() const;
    void fail_reads(bool fail);
    // Also makes remove() fail; reads keep working.
    void fail_writes(bool fail);

private:
    // Mutable because items() is const yet must lock.
    mutable std::mutex mutex_;
    std::vector<Item> items_;
    bool fail_reads_ = false;
    bool fail_writes_ = false;
};

} // namespace tolva::platform
