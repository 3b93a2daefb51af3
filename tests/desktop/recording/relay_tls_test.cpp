// The relay over TLS to the stand-in relay behind a private authority: it trusts what OpenSSL's
// defaults trust, so an authority added through SSL_CERT_FILE or SSL_CERT_DIR works, and it opens
// nothing to a server it cannot verify; its log names the cause.
#include "recording/relay.h"

#include "captured_log.h"
#include "platform/fakes/fake_clock.h"
#include "stand_in_service.h"
#include "temp_dir.h"
#include "tls_front.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tolva {
namespace {

using namespace std::chrono_literals;

// The frame is compared as one string, so the order of its keys and the lack of spaces count as
// much as the values. The relayOwner in it is the "own-1" handed to start_relay below.
const std::string kStart = R"({"audioRecovery":false,"echoCancellation":false,"relayOwner":"own-1","sampleRate":16000,"type":"start"})";

TEST(RelayTls, TrustsThePrivateAuthorityOnlyWhereOpenSslIsToldOfIt) {
    test::TestAuthority ours("Tolva Private Authority");
    test::TestAuthority other("Someone Else's Authority");
    test::TempDir dir;
    const auto d = dir.path().string();
    ours.write_certificate(dir.path() / "ours.pem");
    ours.write_hashed(dir.path() / "ours");
    other.write_certificate(dir.path() / "other.pem");
    std::filesystem::create_directories(dir.path() / "empty");
    // Both certificates come from the same authority and differ only in the name they are issued
    // for. The last case can therefore fail on the name alone, even though its chain is trusted.
    const auto named_right = ours.issue({"IP:127.0.0.1"});
    const auto named_wrong = ours.issue({"DNS:elsewhere.invalid"});
    struct Case {
        const char *name;
        // This is a reference, so the identities above must outlive the table.
        const test::TlsIdentity &identity;
        std::string file, folder; // SSL_CERT_FILE and SSL_CERT_DIR, "" for unset
        bool trusted;
    };
    const Case cases[] = {
        {"through SSL_CERT_FILE", named_right, d + "/ours.pem", "", true},
        {"through SSL_CERT_DIR", named_right, "", d + "/ours", true},
        {"the system's store alone", named_right, "", "", false},
        {"another authority", named_right, d + "/other.pem", d + "/empty", false},
        {"a certificate for another name", named_wrong, d + "/ours.pem", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::StandInService service;
        test::StandInRelay &standin = service.relay("/r");
        test::TlsFront front(c.identity, service.port());
        test::CapturedLog log{{"tolva_app_lib::relay"}};
        // The trust setting has to be in place before start_relay, because the relay may connect
        // as soon as it starts.
        test::TrustSetting trust(c.file, c.folder);
        platform::FakeClock clock;
        auto [sender, events] = make_channel<RelayEvent>();
        auto handle = start_relay(relay_address(front.origin(), "/r").value(), std::string("own-1"), nullptr, false,
                                  std::move(sender), RelayOptions{&clock});
        if (c.trusted) {
            ASSERT_TRUE(standin.wait_frames(1));
            EXPECT_EQ(standin.frames().at(0).data, kStart);
        } else {
            // Waiting for the log line comes first: it shows that an attempt was made and failed.
            // Without it the two checks below would also pass before the relay had tried anything.
            ASSERT_TRUE(log.wait_for("[tolva/relay] connect failed: TLS: certificate verify failed"));
            EXPECT_TRUE(standin.handshakes().empty()) << "nothing reaches a server that is not verified";
            EXPECT_EQ(service.request_count(), 0u);
        }
        // Ends the relay: the queue closes, and the clock runs through whatever it waits for.
        handle.commands.reset();
        bool ended = false;
        // The deadline runs on the real clock, since the fake one moves only when this loop
        // advances it. Each pass drains the events, then moves the relay's time on by a second and
        // gives its thread 2 ms to react. The relay holds a pointer to this iteration's clock, so
        // it should have ended before the clock goes out of scope.
        for (auto until = std::chrono::steady_clock::now() + 30s; !ended && std::chrono::steady_clock::now() < until;) {
            RelayEvent ignored;
            while (true) {
                auto status = events.try_recv(ignored);
                if (status == Receiver<RelayEvent>::Status::Closed) ended = true;
                // Closed and a queue that is empty for now both leave the inner loop; only Closed
                // also ends the outer one.
                if (status != Receiver<RelayEvent>::Status::Item) break;
            }
            clock.advance(1s);
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(ended);
    }
    EXPECT_TRUE(wait_for_relays_to_end(5s));
}

} // namespace
} // namespace tolva
