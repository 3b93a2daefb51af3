// Runs through with_keyring.sh: a real gnome-keyring-daemon on a private session bus.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/keyring.h"
#include "service/token_store.h"

namespace tolva::test {
namespace {

TEST(SecretServiceKeyring, StoresReadsAndForgetsTheTokenPerOriginAndScheme) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the private session bus of with_keyring.sh";
    auto keyring = platform::make_secret_service_keyring();
    const std::string origin = "https://tolva.test:8443";

    EXPECT_EQ(load_saved_token(*keyring, origin, "https://tolva.app"), std::nullopt);
    store_token(*keyring, origin, "tva_first");
    store_token(*keyring, origin, "tva_second"); // replaces, never adds a second item
    EXPECT_EQ(load_saved_token(*keyring, origin, "https://tolva.app"), "tva_second");
    EXPECT_EQ(load_saved_token(*keyring, "http://tolva.test:8443", "https://tolva.app"), std::nullopt);

    auto entry = keychain_entry(origin);
    ASSERT_TRUE(entry);
    EXPECT_EQ(keyring->read(*entry).value(), "tva_second");
    EXPECT_TRUE(keyring->remove(*entry));
    EXPECT_EQ(keyring->read(*entry).value(), std::nullopt);
    EXPECT_FALSE(keyring->remove(*entry)); // nothing left to remove

    // An item the earlier product left (written here with its attributes only) is carried over once.
    ASSERT_TRUE(keyring->write({{"service", "app.vantle.desktop"}, {"account", "tolva.test:8443"}}, "earlier", "tva_old"));
    EXPECT_EQ(load_saved_token(*keyring, origin, "https://tolva.app"), "tva_old");
    EXPECT_EQ(keyring->read(*entry).value(), "tva_old");
}

} // namespace
} // namespace tolva::test
