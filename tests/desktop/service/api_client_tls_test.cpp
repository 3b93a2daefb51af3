// The API client over TLS against the stand-in behind a private authority: it trusts what OpenSSL's
// defaults trust (a person adds an authority through SSL_CERT_FILE or SSL_CERT_DIR), sends nothing to
// a server it cannot verify, and logs libcurl's reason beside the sentence a person sees.
#include <gtest/gtest.h>

#include "captured_log.h"
#include "service/api_client.h"
#include "service_fixture.h"
#include "stand_in_service.h"
#include "temp_dir.h"
#include "tls_front.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;

const std::string kUnreachable = "Could not reach the server. Check your connection.";
const std::string kUnknownIssuer = "SSL certificate problem: unable to get local issuer certificate";
const std::string kWrongName = "SSL: no alternative certificate subject name matches target host name '127.0.0.1'";

// The stand-in behind a TLS front, an authority that signed the front's certificate and one that did
// not, each written where SSL_CERT_FILE and SSL_CERT_DIR can name it.
class ApiClientTls : public ::testing::Test {
protected:
    void SetUp() override {
        service.on("GET", "/api/check", ServiceReply{.body = R"({"ok":true})"});
        ours.write_certificate(dir.path() / "ours.pem");
        ours.write_hashed(dir.path() / "ours");
        other.write_certificate(dir.path() / "other.pem");
        std::filesystem::create_directories(dir.path() / "empty");
    }

    std::expected<HttpResponse, ApiError> check(const std::string &origin) {
        return new_api_client(origin, "tva_secret").call(ApiCall{"GET", "/api/check", 20s, Auth::Bearer});
    }

    StandInService service;
    TestAuthority ours{"Tolva Private Authority"};
    TestAuthority other{"Someone Else's Authority"};
    TempDir dir;
    CapturedLog log{{"tolva_app_lib::api"}};
};

TEST_F(ApiClientTls, TrustsThePrivateAuthorityOnlyWhereOpenSslIsToldOfIt) {
    TlsFront named_right(ours.issue({"IP:127.0.0.1", "DNS:localhost"}), service.port());
    TlsFront named_wrong(ours.issue({"DNS:elsewhere.invalid"}), service.port());
    struct Case {
        const char *name;
        const TlsFront &front;
        std::string file, folder; // SSL_CERT_FILE and SSL_CERT_DIR, "" for unset
        std::optional<std::string> reason;
    };
    const auto d = dir.path().string();
    const Case cases[] = {
        {"through SSL_CERT_FILE", named_right, d + "/ours.pem", "", std::nullopt},
        {"through SSL_CERT_DIR", named_right, "", d + "/ours", std::nullopt},
        {"the system's store alone", named_right, "", "", kUnknownIssuer},
        {"another authority", named_right, d + "/other.pem", d + "/empty", kUnknownIssuer},
        {"a certificate for another name", named_wrong, d + "/ours.pem", "", kWrongName},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_log();
        TrustSetting trust(c.file, c.folder);
        auto answer = check(c.front.origin());
        if (!c.reason) {
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(answer->body, R"({"ok":true})");
            EXPECT_EQ(service.requests_to("/api/check").size(), 1u);
            continue;
        }
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, ApiError::Kind::Transport);
        EXPECT_EQ(answer.error().message, kUnreachable);
        EXPECT_EQ(service.request_count(), 0u) << "nothing reaches a server that is not verified";
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().text, "[tolva/http] GET " + c.front.origin() + "/api/check: " + kUnreachable + " (" + *c.reason + ")");
        EXPECT_EQ(lines.back().level, spdlog::level::warn);
    }
}

// A client that keeps failing the same way says why once, so a retry loop against a server that stays
// away does not fill the log; the reason is told again once it changed or a call went through.
TEST_F(ApiClientTls, ARepeatedReasonIsLoggedOnceUntilItChanges) {
    TlsFront front(ours.issue({"IP:127.0.0.1"}), service.port());
    TlsFront misnamed(ours.issue({"DNS:elsewhere.invalid"}), service.port());
    TrustSetting trust(dir.path() / "ours.pem", "");
    const ApiCall call{"GET", "/api/check", 20s, Auth::Bearer};
    // Three handles on one HTTP client, as the uploader's retries share theirs.
    auto good = new_api_client(front.origin(), "tva_secret");
    const ApiClient wrong{trim_origin(misnamed.origin()), "tva_secret", good.http};
    std::string refused = refused_origin();
    const ApiClient away{"https://" + refused.substr(refused.find("://") + 3), "tva_secret", good.http};

    EXPECT_FALSE(wrong.call(call));
    EXPECT_FALSE(wrong.call(call));
    EXPECT_EQ(log.count(kWrongName), 1u);
    ASSERT_TRUE(good.call(call));
    EXPECT_FALSE(wrong.call(call));
    EXPECT_EQ(log.count(kWrongName), 2u);
    auto refusal = away.call(call);
    ASSERT_FALSE(refusal);
    EXPECT_EQ(refusal.error().message, kUnreachable);
    EXPECT_EQ(log.count("[tolva/http] GET " + away.origin + "/api/check: " + kUnreachable + " (Failed to connect to "),
              1u);
    EXPECT_EQ(log.count("[tolva/http]"), 3u);
}

} // namespace
} // namespace tolva::test
