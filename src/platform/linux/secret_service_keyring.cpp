#include "platform/keyring.h"

#include <libsecret/secret.h>

#include <algorithm>

namespace tolva::platform {

namespace {

bool matches(const KeyringAttributes &item, const KeyringAttributes &query) {
    return std::all_of(query.begin(), query.end(), [&](const auto &pair) {
        auto found = item.find(pair.first);
        return found != item.end() && found->second == pair.second;
    });
}

// Items of any schema match (an earlier program's items among them); the attributes decide.
const SecretSchema *token_schema() {
    static const SecretSchema schema = {"app.tolva.desktop.Token",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"scheme", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

struct GHashTableOwner {
    GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
    ~GHashTableOwner() { g_hash_table_unref(table); }
};

// The table borrows the strings of `attributes`, which outlives it.
void fill(GHashTableOwner &owner, const KeyringAttributes &attributes) {
    for (const auto &[name, value] : attributes)
        g_hash_table_insert(owner.table, const_cast<char *>(name.c_str()), const_cast<char *>(value.c_str()));
}

std::string take_error(GError *error) {
    std::string text = error && error->message ? error->message : "unknown keyring error";
    if (error) g_error_free(error);
    return text;
}

class SecretServiceKeyring final : public Keyring {
public:
    std::expected<std::optional<std::string>, std::string> read(const KeyringAttributes &attributes) override {
        GHashTableOwner table;
        fill(table, attributes);
        GError *error = nullptr;
        gchar *secret = secret_password_lookupv_sync(token_schema(), table.table, nullptr, &error);
        if (error) return std::unexpected(take_error(error));
        if (!secret) return std::optional<std::string>{};
        std::string text(secret);
        secret_password_free(secret);
        return std::optional<std::string>{std::move(text)};
    }

    std::expected<void, std::string> write(const KeyringAttributes &attributes, const std::string &label,
                                           const std::string &secret) override {
        GHashTableOwner table;
        fill(table, attributes);
        GError *error = nullptr;
        gboolean stored = secret_password_storev_sync(token_schema(), table.table, SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), secret.c_str(), nullptr, &error);
        if (error || !stored) return std::unexpected(take_error(error));
        return {};
    }

    std::expected<void, std::string> remove(const KeyringAttributes &attributes) override {
        GHashTableOwner table;
        fill(table, attributes);
        GError *error = nullptr;
        gboolean removed = secret_password_clearv_sync(token_schema(), table.table, nullptr, &error);
        if (error) return std::unexpected(take_error(error));
        if (!removed) return std::unexpected("no such item");
        return {};
    }
};

} // namespace

std::unique_ptr<Keyring> make_secret_service_keyring() { return std::make_unique<SecretServiceKeyring>(); }

std::expected<std::optional<std::string>, std::string> MemoryKeyring::read(const KeyringAttributes &attributes) {
    std::lock_guard lock(mutex_);
    if (fail_reads_) return std::unexpected("the keyring is locked");
    for (const auto &item : items_)
        if (matches(item.attributes, attributes)) return std::optional<std::string>{item.secret};
    return std::optional<std::string>{};
}

std::expected<void, std::string> MemoryKeyring::write(const KeyringAttributes &attributes, const std::string &label,
                                                      const std::string &secret) {
    std::lock_guard lock(mutex_);
    if (fail_writes_) return std::unexpected("the keyring is locked");
    std::erase_if(items_, [&](const Item &item) { return item.attributes == attributes; });
    items_.push_back({attributes, label, secret});
    return {};
}

std::expected<void, std::string> MemoryKeyring::remove(const KeyringAttributes &attributes) {
    std::lock_guard lock(mutex_);
    if (fail_writes_) return std::unexpected("the keyring is locked");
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
