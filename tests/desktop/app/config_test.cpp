// The compiled-in configuration and version ordering.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "base/config.h"
#include "app/run.h"

namespace tolva {
namespace {

// Compares the generated configuration, the update address, the updater key and version ordering
// with values written out in the tests. The configuration tests each build their own context
// through generated_context, while the last test gets one from build_context_on_big_stack and
// expects the same version. The key test decodes base64 twice with the helper here, first the
// whole key file and then its key line.
std::string base64_decode(const std::string &text) {
    // Decoding turns 4 characters into 3 bytes, so a buffer as long as the text is always large
    // enough.
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    // The decoder counts the padding as zero bytes.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --n;
    // For "QQ==" the decoder returns 3, the two padding signs bring it down to 1, and the string
    // shrinks from 4 bytes to "A".
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TEST(ConfigTest, IdentityPolicyAndLinks) {
    auto context = generated_context({});
    const auto &c = context.config;
    EXPECT_EQ(c.product_name, "Tolva");
    EXPECT_EQ(c.version, "0.1.12");
    EXPECT_EQ(c.identifier, "app.tolva.desktop");
    EXPECT_EQ(c.content_security_policy, "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                                         "script-src 'self'; connect-src ipc: http://ipc.localhost");
    EXPECT_FALSE(c.dev_content_security_policy);
    EXPECT_EQ(c.dev_url, "http://localhost:1431/");
    EXPECT_EQ(c.url_scheme, "tolva");
    EXPECT_EQ(c.plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["tolva"]}})");
    EXPECT_EQ(c.plugins.at("updater")["requireSignedVersion"], true);
    EXPECT_EQ(context.package.package_name, "tolva-desktop");
    EXPECT_EQ(context.package.version.text(), "0.1.12");
    const std::string origin(production_origin());
    EXPECT_EQ(context.package.description, "Tolva: a tray recorder for " + origin.substr(origin.find("://") + 3));
}

TEST(ConfigTest, SameOnEveryStart) {
    auto a = generated_context({});
    auto b = generated_context({});
    EXPECT_EQ(a.config.content_security_policy, b.config.content_security_policy);
    EXPECT_EQ(a.config.updater.endpoints, b.config.updater.endpoints);
    EXPECT_EQ(a.config.updater.pubkey, b.config.updater.pubkey);
    EXPECT_EQ(a.package.description, b.package.description);
}

// The configured endpoint keeps its placeholders; update_endpoint replaces them. The expected
// result has linux, x86_64 and the version written in, so it changes with the platform or the
// release.
TEST(ConfigTest, UpdateEndpointIsFilledForThisProgram) {
    auto c = generated_context({}).config;
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    EXPECT_EQ(c.updater.endpoints[0], "https://" + std::string(production_origin().substr(8)) +
                                          "/api/desktop/update?target={{target}}&arch={{arch}}&current_version={{current_version}}");
    EXPECT_EQ(update_endpoint(c.updater, "0.1.12"),
              std::string(production_origin()) + "/api/desktop/update?target=linux&arch=x86_64&current_version=0.1.12");
}

TEST(ConfigTest, UpdaterKeyIsAMinisignPublicKey) {
    auto key = std::string(updater_pubkey());
    EXPECT_EQ(key.size(), 152u);
    auto file = base64_decode(key);
    auto newline = file.find('\n');
    // Without a newline, newline + 1 would wrap to 0 and the whole text would be taken for the key
    // line.
    ASSERT_NE(newline, std::string::npos);
    EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
    auto key_line = file.substr(newline + 1);
    ASSERT_TRUE(key_line.ends_with("\n"));
    key_line.pop_back();
    auto raw = base64_decode(key_line);
    // A minisign public key is 2 bytes of algorithm, 8 of key id and 32 of Ed25519 key, 42 in all.
    ASSERT_EQ(raw.size(), 42u);
    EXPECT_EQ(raw.substr(0, 2), "Ed");
}

TEST(SemVerTest, ParsesAndOrdersByNumbers) {
    auto v = SemVer::parse("0.1.12");
    ASSERT_TRUE(v);
    // Compared as text, "12" would sort before "9"; this holds only when the parts are compared as
    // numbers.
    EXPECT_GT(*v, *SemVer::parse("0.1.9"));
    EXPECT_LT(*v, *SemVer::parse("0.2.0"));
    EXPECT_LT(*SemVer::parse("1.0.0-alpha"), *SemVer::parse("1.0.0"));
    EXPECT_LT(*SemVer::parse("1.0.0-alpha.2"), *SemVer::parse("1.0.0-alpha.10"));
    EXPECT_LT(*SemVer::parse("1.0.0-alpha"), *SemVer::parse("1.0.0-alpha.1"));
    EXPECT_LT(*SemVer::parse("1.0.0-1"), *SemVer::parse("1.0.0-beta"));
    // Build metadata after the plus sign takes no part in comparison, yet text() must give it
    // back, as the next check shows.
    EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
    EXPECT_EQ(SemVer::parse("1.2.3-rc.1+build.5")->text(), "1.2.3-rc.1+build.5");
    // Rejected forms include too few or too many parts, a leading zero, an empty pre-release part
    // and a "v" prefix.
    for (auto bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "v1.2.3", "1.2.-3"})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(ContextThread, BuildsOnItsOwnBigStack) {
    PageTable pages;
    pages["popover.html"] = EmbeddedAsset{"<html>", "text/html", {}};
    auto context = build_context_on_big_stack(std::move(pages));
    ASSERT_TRUE(context);
    // The page moved in must come back out in the finished context.
    EXPECT_EQ(context->pages.count("popover.html"), 1u);
    EXPECT_EQ(context->config.version, "0.1.12");
}

} // namespace
} // namespace tolva
