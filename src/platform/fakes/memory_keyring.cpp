/*
 * Keeps keyring items in a vector behind one mutex and searches it in insertion order. Reading and
 * removing accept an item that has at least the asked attributes, while writing replaces only an
 * exact match. The failure flags are checked before anything else, so a forced failure leaves the
 * items unchanged.
 */
#include "platform/fakes/memory_keyring.h"

#include <algorithm>

namespace tolva::platform {

namespace {

// An item {a=1, b=2} matches the query {a=1} but not {a=1, c=3}; an empty query matches every
// item.
bool matches(const KeyringAttributes &item, const KeyringAttributes &query) {
    return std::all_of(query.begin(), query.end(), [&](const auto &pair) {
        auto found = item.find(pair.first);
        return found != item.end() && found->second == pair.second;
    });
}

} // namespace

std::expected<std::optional<std::string>, std::string> MemoryKeyring::read(const KeyringAttributes &attributes) {
    std::lock_guard lock(mutex_);
    if (fail_reads_) return std::unexpected("the keyring is locked");
    for (const auto &item : items_)
        if (matches(item.attributes, attributes)) return std::optional<std::string>{item.secret};
    // Finding nothing is a success with an empty value, distinct from the error of a locked
    // keyring.
    return std::optional<std::string>{};
}

std::expected<void, std::string> MemoryKeyring::write(const KeyringAttributes &attributes, const std::string &label,
                                                      const std::string &secret) {
    std::lock_guard lock(mutex_);
    if (fail_writes_) return std::unexpected("the keyring is locked");
    // Writing {a=1} leaves an item {a=1, b=2} in place. A replaced item moves to the end, which
    // can change which match read() finds first.
    std::erase_if(items_, [&](const Item &item) { return item.attributes == attributes; });
    items_.push_back({attributes, label, secret});
    return {};
}

std::expected<void, std::string> MemoryKeyring::remove(const KeyringAttributes &attributes) {
    std::lock_guard lock(mutex_);
    if (fail_writes_) return std::unexpected("the keyring is locked");
    // Removes every match, not just the first.
    auto removed = std::erase_if(items_, [&](const Item &item) { return matches(item.attributes, attributes); });
    if (removed == 0) return std::unexpected("no such item");
    return {};
}

std::vector<MemoryKeyring::Item> MemoryKeyring::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

void MemoryKeyring::fail_reads(bool fail) {
    std::lock_guard lock(mutex_);
    fail_reads_ = fail;
}

void MemoryKeyring::fail_writes(bool fail) {
    std::lock_guard lock(mutex_);
    fail_writes_ = fail;
}

} // namespace tolva::platform
