/*
 * Checks how a sign-in token is kept in a keyring under the address of its service: how the item
 * is named, how it is stored, loaded and deleted, and how a token is taken over from an earlier
 * kind of item. The tests run against an in-memory keyring that can be told to fail. A load tries
 * the origin's own item first, then the earlier ones, and saves what it takes over under its own
 * name. Failures of the keyring come back as "no token" or as a log line, not as exceptions.
 */
#include <gtest/gtest.h>

#include "captured_log.h"
#include "platform/fakes/memory_keyring.h"
#include "service/token_store.h"

namespace tolva::test {
namespace {

using platform::KeyringAttributes;
using platform::MemoryKeyring;

// Passed to each load as the production origin; only a load for this very origin also looks under
// the earlier production host.
const std::string kProduction = "https://tolva.app";

// Earlier items have another service name and no scheme, so they never match an entry of the
// present form, even for the same account.
KeyringAttributes earlier_item(const std::string &account) {
    return {{"service", "app.vantle.desktop"}, {"account", account}};
}

TEST(KeychainAccount, NamesHostAndAnyNonDefaultPort) {
    // The default port of the scheme is dropped (443 for https, 80 for http), the host is put in
    // lower case and slashes at the end go. Text that is not a web address comes back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://tolva.app", "tolva.app"},
        {"https://tolva.app/", "tolva.app"},
        {"https://tolva.app:443", "tolva.app"},
        {"http://localhost:80", "localhost"},
        {"https://tolva.app:8443", "tolva.app:8443"},
        {"http://127.0.0.1:3000", "127.0.0.1:3000"},
        {"http://Dev.Example.COM:3000//", "dev.example.com:3000"},
        {"not a url", "not a url"},
        {"localhost:3000", "localhost:3000"},
        {"", ""},
    };
    for (const auto &[origin, account] : cases) EXPECT_EQ(keychain_account(origin), account) << origin;
}

TEST(KeychainEntry, BindsServiceAccountAndScheme) {
    auto entry = keychain_entry("https://tolva.app:8443");
    ASSERT_TRUE(entry);
    // The account name does not tell http from https, so the scheme is an attribute of its own.
    EXPECT_EQ(*entry, (KeyringAttributes{{"service", "app.tolva.desktop"}, {"account", "tolva.app:8443"}, {"scheme", "https"}}));
    // An empty origin names no account, so it has no entry at all.
    EXPECT_FALSE(keychain_entry(""));
}

TEST(TokenStore, StoresAndLoadsPerOrigin) {
    MemoryKeyring keyring;
    store_token(keyring, "https://tolva.app/", "tva_one");
    store_token(keyring, "http://localhost:3000", "tva_two");
    EXPECT_EQ(load_saved_token(keyring, "https://tolva.app", kProduction), "tva_one");
    EXPECT_EQ(load_saved_token(keyring, "http://localhost:3000", kProduction), "tva_two");
    EXPECT_EQ(load_saved_token(keyring, "http://localhost:3001", kProduction), std::nullopt);
    store_token(keyring, "https://tolva.app", "tva_three");
    EXPECT_EQ(load_saved_token(keyring, "https://tolva.app", kProduction), "tva_three");
    // Three stores leave two items: the third replaced the first, since the slash at the end makes
    // no difference.
    EXPECT_EQ(keyring.items().size(), 2u);
}

TEST(TokenStore, AnHttpsTokenIsNeverGivenToTheSameHostOverHttp) {
    MemoryKeyring keyring;
    store_token(keyring, "https://tolva.app", "tva_secure");
    // Both origins have the account tolva.app, so only the scheme keeps them apart.
    EXPECT_EQ(load_saved_token(keyring, "http://tolva.app", kProduction), std::nullopt);
    EXPECT_EQ(load_saved_token(keyring, "http://tolva.app:443", kProduction), std::nullopt);
    store_token(keyring, "http://tolva.app", "tva_plain");
    EXPECT_EQ(load_saved_token(keyring, "https://tolva.app", kProduction), "tva_secure");
    // Deleting follows the same rule as loading: the http item goes and the https one stays.
    delete_saved_token(keyring, "http://tolva.app");
    EXPECT_EQ(load_saved_token(keyring, "https://tolva.app", kProduction), "tva_secure");
}

// A keyring that refuses the token (a prompt the person cancelled, a locked collection): the reason
// goes to the log, in this system's words.
TEST(TokenStore, AStoreTheKeyringRefusesIsLoggedWithItsReason) {
    MemoryKeyring keyring;
    keyring.fail_writes(true);
    CapturedLog log({"tolva_app_lib::auth"});
    store_token(keyring, "https://tolva.app", "tva_refused");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    // The text is compared whole, which also shows that the token itself is not written to the
    // log.
    EXPECT_EQ(lines[0].text, "[tolva/auth] could not store the token in the keyring: the keyring is locked");
    EXPECT_TRUE(keyring.items().empty());
}

TEST(TokenStore, TextWithoutThePrefixIsIgnoredAndReplacedByACarryOver) {
    MemoryKeyring keyring;
    // This text lacks the tva_ prefix, so the load passes over it as if nothing were stored and
    // goes on to the earlier item.
    store_token(keyring, "https://tolva.app", "garbage");
    keyring.write(earlier_item("tolva.app"), "earlier", "tva_earlier");
    EXPECT_EQ(load_saved_token(keyring, "https://tolva.app", kProduction), "tva_earlier");
    // The carried-over token now sits in this program's own item; the earlier item is left alone.
    keyring.remove(earlier_item("tolva.app"));
    // With the earlier item gone, only a saved copy can give this answer.
    EXPECT_EQ(load_saved_token(keyring, "https://tolva.app", kProduction), "tva_earlier");
}

TEST(TokenStore, CarryOverFollowsItsOrderAndRules) {
    {
        MemoryKeyring keyring; // the production origin also looks under the earlier production host
        keyring.write(earlier_item(std::string(kEarlierProductionHost)), "earlier", "tva_old_host");
        EXPECT_EQ(load_saved_token(keyring, kProduction, kProduction), "tva_old_host");
    }
    {
        MemoryKeyring keyring; // the current account name comes first
        keyring.write(earlier_item("tolva.app"), "earlier", "tva_same_host");
        keyring.write(earlier_item(std::string(kEarlierProductionHost)), "earlier", "tva_old_host");
        EXPECT_EQ(load_saved_token(keyring, kProduction, kProduction), "tva_same_host");
    }
    {
        MemoryKeyring keyring; // another origin never reaches the earlier production host
        keyring.write(earlier_item(std::string(kEarlierProductionHost)), "earlier", "tva_old_host");
        EXPECT_EQ(load_saved_token(keyring, "https://staging.tolva.app", kProduction), std::nullopt);
    }
    {
        MemoryKeyring keyring; // an earlier token without the prefix is not carried
        keyring.write(earlier_item("tolva.app"), "earlier", "old-format");
        EXPECT_EQ(load_saved_token(keyring, kProduction, kProduction), std::nullopt);
        // Still just the earlier item: a token that is refused is not written under the new name
        // either.
        EXPECT_EQ(keyring.items().size(), 1u);
    }
    {
        MemoryKeyring keyring; // never carried to a plain-http origin
        keyring.write(earlier_item("localhost:3000"), "earlier", "tva_dev");
        EXPECT_EQ(load_saved_token(keyring, "http://localhost:3000", kProduction), std::nullopt);
    }
}

TEST(TokenStore, KeyringFailuresAreQuiet) {
    MemoryKeyring keyring;
    keyring.fail_writes(true);
    store_token(keyring, "https://tolva.app", "tva_x"); // logged, not thrown
    EXPECT_TRUE(keyring.items().empty());
    // Deleting while writes fail must not throw; the call itself is the check.
    delete_saved_token(keyring, "https://tolva.app");
    keyring.fail_writes(false);
    // Stored successfully this time, so the empty result below comes from the failing read and not
    // from an empty keyring.
    store_token(keyring, "https://tolva.app", "tva_x");
    keyring.fail_reads(true);
    EXPECT_EQ(load_saved_token(keyring, "https://tolva.app", kProduction), std::nullopt);
}

} // namespace
} // namespace tolva::test
