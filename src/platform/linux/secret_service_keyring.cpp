/*
 * Stores, finds and deletes secrets in the desktop's Secret Service through libsecret's blocking
 * calls. Each operation puts pointers to the attribute strings into a short-lived GLib hash table,
 * passes it on with the one shared schema, and turns the GError outcome into a std::expected.
 * Reading tells an absent item from a failure: the first is an empty optional, the second an error
 * text. No state is kept between calls.
 */
#include "platform/keyring.h"

#include <libsecret/secret.h>

namespace tolva::platform {

namespace {

// Items of any schema match (an earlier program's items among them); the attributes decide.
const SecretSchema *token_schema() {
    // The attribute list ends at the null name, so a new attribute goes before that entry.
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

// Frees the table alone on scope exit: it is made without destroy functions, so keys and values
// stay with the caller.
struct GHashTableOwner {
    GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
    ~GHashTableOwner() { g_hash_table_unref(table); }
};

// The table borrows the strings of `attributes`, which outlives it.
void fill(GHashTableOwner &owner, const KeyringAttributes &attributes) {
    for (const auto &[name, value] : attributes)
        g_hash_table_insert(owner.table, const_cast<char *>(name.c_str()), const_cast<char *>(value.c_str()));
}

// Takes ownership of the error and frees it after copying the message, so the caller must not use
// it again.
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
        // Null without an error means that nothing matched, which is a normal answer and not a
        // failure.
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
        // A false result without an error counts as a failure too; take_error then supplies its
        // fallback text.
        if (error || !stored) return std::unexpected(take_error(error));
        return {};
    }

    std::expected<void, std::string> remove(const KeyringAttributes &attributes) override {
        GHashTableOwner table;
        fill(table, attributes);
        GError *error = nullptr;
        gboolean removed = secret_password_clearv_sync(token_schema(), table.table, nullptr, &error);
        if (error) return std::unexpected(take_error(error));
        // Here absence is an error, unlike in read.
        if (!removed) return std::unexpected("no such item");
        return {};
    }
};

} // namespace

std::unique_ptr<Keyring> make_secret_service_keyring() { return std::make_unique<SecretServiceKeyring>(); }

} // namespace tolva::platform
