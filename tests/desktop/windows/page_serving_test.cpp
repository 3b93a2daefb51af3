// The embedded pages as the windows get them: every file of the page build, decompressed exactly,
// with its content type; HTML pages with the security policy naming every script's hash and fresh
// nonces; the lookup steps of a request path.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "windows/embedded_pages.h"
#include "windows/page_serving.h"
#include "temp_dir.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// Gives the hash in the form a content security policy lists it, single quotes included. It is
// worked out here from the plain bytes, so the served policy is checked against an independent
// result.
std::string sha256_source(const std::string &bytes) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    // The 32 bytes of the digest become 44 characters of base64 and a closing zero byte, which
    // fits. The returned length leaves that zero byte out.
    unsigned char text[64];
    int w = EVP_EncodeBlock(text, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char *>(text), static_cast<std::size_t>(w)) + "'";
}

// Packs test pages the way the embedded ones are kept, as one complete brotli stream.
std::string brotli(const std::string &bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    // Goes in as the room available and comes back as the length written; the string is then cut
    // to it, since the unused zero bytes are not part of the stream.
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const uint8_t *>(bytes.data()), &size, reinterpret_cast<uint8_t *>(out.data()));
    out.resize(size);
    return out;
}

// The files of the page build, as the build wrote them (manifest.json is not served).
std::map<std::string, std::string> dist_files() {
    std::map<std::string, std::string> files;
    fs::path dist = TOLVA_WEB_DIST;
    for (const auto &entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file() || entry.path().filename() == "manifest.json") continue;
        // The key is built like a request path, with a leading slash and forward slashes on every
        // platform, for example "/assets/runtime.js", so it can be passed directly to the serving
        // code.
        files["/" + fs::relative(entry.path(), dist).generic_string()] = test::read_file(entry.path());
    }
    return files;
}

const AppContext &context() {
    // Built on first use and then shared by the tests that serve the real pages.
    static const AppContext c = generated_context(embedded_pages());
    return c;
}

TEST(EmbeddedPages, EveryBuiltFileIsServedExactlyWithItsTypeAndOnlyPagesCarryThePolicy) {
    auto files = dist_files();
    // Guards against an empty or incomplete build folder, with which the loop below would pass
    // without checking much.
    ASSERT_GE(files.size(), 4u);
    ASSERT_TRUE(files.contains("/popover.html"));
    ASSERT_TRUE(files.contains("/island.html"));
    // The loop finds built files that are not embedded; equal counts also rule out embedded ones
    // that the build does not have.
    EXPECT_EQ(context().pages.size(), files.size());
    // Totals are compared, not single files, because a file that is already compressed, such as a
    // font, may not shrink.
    std::size_t stored = 0, plain = 0;
    for (const auto &[path, bytes] : files) {
        auto response = serve_page(context(), path);
        ASSERT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.body, bytes) << path; // fonts too, although kept as brotli streams
        stored += context().pages.at(path).bytes.size();
        plain += bytes.size();
        // An extension not listed here gives "?", which matches no real type, so a new kind of
        // file fails until its type is added.
        auto ext = fs::path(path).extension().string();
        std::string type = ext == ".html" ? "text/html" : ext == ".js" ? "text/javascript"
                           : ext == ".css" ? "text/css" : ext == ".woff2" ? "font/woff2" : "?";
        EXPECT_EQ(response.content_type, type) << path;
        EXPECT_EQ(response.content_security_policy.has_value(), ext == ".html") << path;
    }
    EXPECT_LT(stored, plain); // kept compressed in the program
}

TEST(EmbeddedPages, EveryPagePolicyIsTheConfiguredOneWithAllScriptHashes) {
    // Every script of the build is hashed, not only those a page loads, so both pages are expected
    // to carry the same policy. The hashes are sorted as text because the policy is compared as
    // one string.
    std::vector<std::string> hashes;
    for (const auto &[path, bytes] : dist_files())
        if (path.ends_with(".js")) hashes.push_back(sha256_source(bytes));
    std::sort(hashes.begin(), hashes.end());
    ASSERT_FALSE(hashes.empty());
    std::string script_src = "script-src 'self'";
    for (const auto &h : hashes) script_src += " " + h;
    std::string expected = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
                           script_src + "; connect-src ipc: http://ipc.localhost";
    for (const auto &page : {"/popover.html", "/island.html"}) {
        auto response = serve_page(context(), page);
        ASSERT_TRUE(response.content_security_policy) << page;
        EXPECT_EQ(*response.content_security_policy, expected) << page;
    }
    // The configured text itself stays as it is: hashes go only into the served header.
    EXPECT_EQ(context().config.content_security_policy.find("sha256"), std::string::npos);
}

TEST(EmbeddedPages, RequestPathsResolveThroughTheLookupSteps) {
    struct Case {
        const char *request;
        int status;
        const char *same_as; // the file whose bytes come back
    };
    // "/island?x#y" shows several steps at once: without its query and fragment it is "/island",
    // which is found once ".html" is added. A trailing slash is dropped as well, but "/" alone
    // leads to no default page, and a path with ".." is not resolved to the page it points at.
    for (const auto &c : std::initializer_list<Case>{
             {"/popover.html", 200, "/popover.html"},
             {"/popover.html?from=tray", 200, "/popover.html"},
             {"/popover.html#top", 200, "/popover.html"},
             {"/popover.html/", 200, "/popover.html"},
             {"/popover", 200, "/popover.html"},
             {"/island?x#y", 200, "/island.html"},
             {"/assets/runtime.js?v=1", 200, "/assets/runtime.js"},
             {"/", 404, nullptr},
             {"", 404, nullptr},
             {"/index.html", 404, nullptr},
             {"/nothing.js", 404, nullptr},
             {"/../popover.html", 404, nullptr},
         }) {
        auto response = serve_page(context(), c.request);
        EXPECT_EQ(response.status, c.status) << c.request;
        // A found path must give the same bytes as the plain name; a path that is not found must
        // give no body at all.
        if (c.same_as) EXPECT_EQ(response.body, serve_page(context(), c.same_as).body) << c.request;
        else EXPECT_TRUE(response.body.empty()) << c.request;
    }
}

// A page with nonce placeholders, as a page with an inline style element would carry them.
AppContext nonce_context() {
    static const std::string page =
        "<html><head><style nonce=\"__TOLVA_STYLE_NONCE__\">body{margin:0}</style>"
        "<script type=\"module\" nonce=\"__TOLVA_SCRIPT_NONCE__\" src=\"/a.js\"></script></head></html>";
    // Static, so the packed bytes outlive this function, whose returned context is built on them.
    static const std::string packed_page = brotli(page);
    static const std::string packed_script = brotli("export const a = 1;\n");
    PageTable pages;
    pages["/settings.html"] = EmbeddedAsset{packed_page, "text/html", {}};
    // The hash is taken from the plain script, which is what a browser receives and checks, not
    // from the packed bytes.
    pages["/a.js"] = EmbeddedAsset{packed_script, "text/javascript", {sha256_source("export const a = 1;\n")}};
    return generated_context(std::move(pages));
}

TEST(PagePolicy, EachResponseDrawsFreshNoncesThatItsOwnPageCarries) {
    auto c = nonce_context();
    // Collects the nonces of both responses. Two responses with two nonces each must give four
    // different values, so neither a repeat between responses nor one shared by style and script
    // passes.
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        auto response = serve_page(c, "/settings.html");
        ASSERT_EQ(response.status, 200);
        std::smatch style, script;
        // Matching digits also proves that the placeholder was replaced, since its text would not
        // match.
        ASSERT_TRUE(std::regex_search(response.body, style, std::regex("<style nonce=\"([0-9]+)\">")));
        ASSERT_TRUE(std::regex_search(response.body, script, std::regex("<script type=\"module\" nonce=\"([0-9]+)\"")));
        const auto &policy = *response.content_security_policy;
        // The nonce is taken from the body and looked for in the header, because a browser applies
        // the element only when the two agree.
        EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' 'nonce-" + style[1].str() + "'"), std::string::npos)
            << policy;
        EXPECT_NE(policy.find("script-src 'self' 'nonce-" + script[1].str() + "' " + sha256_source("export const a = 1;\n")),
                  std::string::npos)
            << policy;
        EXPECT_TRUE(seen.insert(style[1].str()).second);
        EXPECT_TRUE(seen.insert(script[1].str()).second);
    }
}

TEST(PagePolicy, NoncesAreTheDecimalTextOfTheDrawnNumbers) {
    auto c = nonce_context();
    // Starts at the largest unsigned 64-bit number, which a signed or narrower conversion would
    // print differently. Each draw is one lower, so the text also shows the order: the script
    // takes the first number although the style stands earlier in the page.
    std::uint64_t next = 18446744073709551615ull;
    auto response = serve_page(c, "/settings.html", [&] { return next--; });
    // Script placeholders are filled first, then style ones.
    EXPECT_NE(response.body.find("nonce=\"18446744073709551615\" src"), std::string::npos) << response.body;
    EXPECT_NE(response.body.find("<style nonce=\"18446744073709551614\">"), std::string::npos) << response.body;
}

TEST(PagePolicy, ADamagedStreamIsAnErrorNotAPage) {
    PageTable pages;
    // Plain text stored where a packed stream belongs, so unpacking has to fail.
    pages["/broken.html"] = EmbeddedAsset{"not brotli at all", "text/html", {}};
    auto c = generated_context(std::move(pages));
    auto response = serve_page(c, "/broken.html");
    EXPECT_NE(response.status, 200);
    // The entry is typed as HTML, but the error response must not carry a page's policy.
    EXPECT_FALSE(response.content_security_policy);
}

} // namespace
} // namespace tolva
