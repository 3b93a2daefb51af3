// The running program against the stand-in behind TLS with a private certificate authority that the
// person adds through SSL_CERT_FILE: sign-in, a recording's uploads and its relay all go through; a
// server whose certificate names another host gets nothing, and the log says why.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "accessible_tree.h"
#include "e2e_harness.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

class TlsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = program.unavailable()) FAIL() << *reason;
        authority.write_certificate(program.dir().path() / "authority.pem");
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- program output ----\n" << program.program_log() << "\n";
    }

    // The person's browser: the default handler of https links, which follows the sign-in page's
    // redirect back to the program's callback.
    void install_browser() {
        const fs::path script = program.dir().path() / "browser.sh";
        std::ofstream(script) << "#!/bin/sh\nexec /usr/bin/curl -sS -L --max-redirs 2 --cacert \"$SSL_CERT_FILE\" -o /dev/null "
                                 "\"$1\" >>\""
                              << (program.dir().path() / "browser.log").string() << "\" 2>&1\n";
        ::chmod(script.c_str(), 0755);
        fs::create_directories(program.dir().path() / "data" / "applications");
        std::ofstream(program.dir().path() / "data" / "applications" / "e2e-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=E2E Browser\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
        std::ofstream(program.dir().path() / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=e2e-browser.desktop\n";
    }

    // The service's side of a sign-in: the sign-in page sends the browser back with a code, and the code
    // buys a token; the session names the account only to a caller that holds a token.
    void serve_sign_in() {
        program.service().on("GET", "/desktop/signin", [](const ServiceRequest &request) {
            auto port = request.query_value("port").value_or("0");
            auto state = request.query_value("state").value_or("");
            return ServiceReply{.status = 302,
                                .headers = {{"Location", "http://127.0.0.1:" + port + "/callback?state=" + state +
                                                             "&code=code-over-tls"}}};
        });
        program.service().on("POST", "/api/desktop/token",
                             ServiceReply{.body = R"({"token":"tva_overTls","user":{"email":"tls@example.com"}})"});
        program.service().on("GET", "/api/mobile/session", [](const ServiceRequest &request) {
            return ServiceReply{.body = request.has_header("authorization")
                                            ? R"({"accounts":true,"user":{"email":"tls@example.com"}})"
                                            : R"({"accounts":true,"user":null})"};
        });
    }

    TestAuthority authority{"Tolva Private Authority"};
    ProgramUnderTest program;
};

// Test control serves only a plain-HTTP origin, so the program is driven as a person drives it (the
// pages pressed through the accessibility registry) and watched from the service's side.
TEST_F(TlsE2E, APrivateAuthorityInSslCertFileServesSignInUploadsAndTheRelay) {
    program.serve_over_tls(authority.issue({"IP:127.0.0.1"}), program.dir().path() / "authority.pem");
    install_browser();
    serve_sign_in();
    const std::string id = "e2eOverTls01";
    program.script_recordings({{id, "/ws/" + id}});
    ASSERT_TRUE(program.launch({.accessible = true, .test_control = false})) << "the program did not start";
    auto &service = program.service();
    ASSERT_TRUE(eventually([&] { return !service.requests_to("/api/mobile/session").empty(); }, 60s))
        << "the session was never asked for";

    // Sign-in, from the onboarding window or the popover, whichever the program shows.
    ASSERT_TRUE(eventually(
        [&] {
            return press_accessible("tolva_app", "Sign in") || press_accessible("tolva_app", "Sign in with Google") ||
                   (program.click_tray_item("Open Tolva"), false);
        },
        60s))
        << "no Sign in button";
    ASSERT_TRUE(eventually([&] { return !service.requests_to("/api/desktop/token").empty(); }, 60s))
        << "no token call; the browser said: " << read_file(program.dir().path() / "browser.log");
    EXPECT_EQ(json::parse(service.requests_to("/api/desktop/token")[0].body, nullptr, false).value("code", ""),
              "code-over-tls");

    // A recording: the create call, the segments and the relay, all over TLS. Onboarding, once it shows,
    // ends with its finish button.
    ASSERT_TRUE(eventually(
        [&] {
            return press_accessible("tolva_app", "Record your screen & voice Alt+Shift+R") ||
                   (press_accessible("tolva_app", "Done"), program.click_tray_item("Open Tolva"), false);
        },
        60s))
        << "no record action";
    auto &relay = service.relay("/ws/" + id);
    ASSERT_TRUE(relay.wait_frames(1, 60s)) << "the relay heard nothing";
    EXPECT_TRUE(eventually([&] { return program.requests_of(id).segments.size() >= 2; }, 30s)) << "no segment arrived";
    ASSERT_TRUE(eventually(
        [&] {
            return press_accessible("tolva_app", "Stop recording Alt+Shift+R") ||
                   press_accessible("tolva_app", "Stop recording") || (program.click_tray_item("Open Tolva"), false);
        },
        60s))
        << "no stop action";
    ASSERT_TRUE(eventually([&] { return program.requests_of(id).stops.size() == 1; }, 60s)) << "no stop call";

    auto seen = program.requests_of(id);
    ASSERT_EQ(seen.creates.size(), 1u);
    EXPECT_EQ(seen.creates[0].header("authorization"), "Bearer tva_overTls");
    EXPECT_TRUE(numbered_without_gap(seen.segments)) << ::testing::PrintToString(seen.segments);
    EXPECT_EQ(json::parse(relay.frames().at(0).data, nullptr, false).value("type", ""), "start");
    EXPECT_TRUE(eventually([&] { return program.recording_files().empty(); }, 30s)) << "something was not delivered";
    EXPECT_EQ(program.program_log().find("[tolva/http]"), std::string::npos) << "a call failed";
}

TEST_F(TlsE2E, AServerWhoseCertificateNamesAnotherHostGetsNothingAndTheLogSaysWhy) {
    program.serve_over_tls(authority.issue({"DNS:elsewhere.invalid"}), program.dir().path() / "authority.pem");
    ASSERT_TRUE(program.launch({.test_control = false})) << "the program did not start";
    const std::string line = "[tolva/http] GET " + program.origin() +
                             "/api/mobile/session: Could not reach the server. Check your connection. (SSL: no "
                             "alternative certificate subject name matches target host name '127.0.0.1')";
    EXPECT_TRUE(eventually([&] { return program.program_log().find(line) != std::string::npos; }, 60s));
    EXPECT_EQ(program.service().request_count(), 0u);
}

} // namespace
} // namespace tolva::test
