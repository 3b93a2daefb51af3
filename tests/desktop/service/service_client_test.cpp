// The service client wired into the program: the Controller as the sign-in's host, the session refresh's
// client and forgetting, and the recordings_list command, against the stand-in service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/app.h"
#include "state/controller.h"
#include "platform/fakes/fake_clock.h"
#include "platform/fakes/memory_keyring.h"
#include "platform/fakes/fake_shell.h"
#include "service/service_client.h"
#include "service/session.h"
#include "service/sign_in.h"
#include "service_fixture.h"
#include "stand_in_service.h"
#include "base/task_runtime.h"
#include "service/token_store.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;

class ServiceClientInApp : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<App>(shell, clock, tasks, AppPaths{});
        Snapshot initial;
        initial.server = service.origin();
        ctl = Controller::create(*app, initial);
        app->manage(ctl);
        install_service_client(*app, keyring);
        // Counting replaces the drain itself; the counter is atomic because the hook may run on a
        // pool thread.
        app->hooks.run_outbox_drain = [this](const std::shared_ptr<Controller> &) { ++outbox_runs; };
    }
    // Work still on the pool may use the keyring, the Controller or the counter captured through
    // `this`, so it has to end before the members are destroyed.
    void TearDown() override { tasks.wait_idle(); }

    // Members are destroyed in reverse order, so ctl and app go before the pool, clock and shell
    // that app was built with. Keep that order when adding one.
    StandInService service;
    platform::FakeShell shell;
    platform::FakeClock clock;
    ThreadPool tasks;
    std::unique_ptr<App> app;
    std::shared_ptr<Controller> ctl;
    std::shared_ptr<platform::MemoryKeyring> keyring = std::make_shared<platform::MemoryKeyring>();
    std::atomic<int> outbox_runs{0};
};

// Sends one callback and throws the answer away. The loop blocks until the listener closes the
// connection, so on return the browser's side of the sign-in is over, though the program's side
// may not be.
void browser_callback(std::uint16_t port, const std::string &target) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    std::string request = "GET " + target + " HTTP/1.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
}

TEST_F(ServiceClientInApp, SignInPublishesTheAccountThroughTheController) {
    service.on("POST", "/api/desktop/token", ServiceReply{.body = R"({"token":"tva_app","user":{"email":"a@b.c"}})"});
    // A note left from an earlier sign-out, set so that its absence at the end shows that signing
    // in cleared it.
    ctl->publish([](Snapshot &s) { s.sign_out.note = "Uploads will finish after you sign in again"; });
    sign_in_command(ctl, keyring);

    // The page is opened before the command returns, so the URL can be read without waiting.
    auto opened = shell.opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(ctl->current_snapshot().signing_in);
    browser_callback(static_cast<std::uint16_t>(std::stoi(query_value(opened[0], "port"))),
                     "/callback?state=" + query_value(opened[0], "state") + "&code=c");
    // The browser may have its answer while the pool is still finishing, so the results are read
    // only once the pool is idle.
    tasks.wait_idle();

    auto snapshot = ctl->current_snapshot();
    EXPECT_FALSE(snapshot.signing_in);
    ASSERT_TRUE(snapshot.account);
    EXPECT_EQ(snapshot.account->email, "a@b.c");
    EXPECT_EQ(snapshot.accounts_enabled, true);
    EXPECT_FALSE(snapshot.sign_out.note);
    EXPECT_EQ(ctl->token(), "tva_app");
    EXPECT_EQ(load_saved_token(*keyring, service.origin(), "https://tolva.app"), "tva_app");
    EXPECT_EQ(outbox_runs.load(), 1);
    // A lower bound: the note above, the start of the sign-in and its result make three
    // publications, and further ones do no harm.
    EXPECT_GE(shell.count("tolva://state"), 3u);
}

TEST_F(ServiceClientInApp, ASignedOutSessionForgetsTheSignIn) {
    // The token is put in both the keyring and the Controller, so the checks below show that both
    // places are emptied.
    store_token(*keyring, service.origin(), "tva_revoked");
    ctl->set_token("tva_revoked");
    ctl->publish([](Snapshot &s) { s.account = Account{"a@b.c", std::nullopt}; });
    // The service still offers accounts but has ended this session, so accounts_enabled must
    // become true while the account goes.
    service.on("GET", "/api/mobile/session", ServiceReply{.body = R"({"accounts":true,"signedOut":true})"});

    refresh_session(*ctl);

    EXPECT_EQ(service.requests()[0].header("authorization"), "Bearer tva_revoked");
    EXPECT_EQ(ctl->token(), std::nullopt);
    EXPECT_EQ(load_saved_token(*keyring, service.origin(), "https://tolva.app"), std::nullopt);
    auto snapshot = ctl->current_snapshot();
    EXPECT_FALSE(snapshot.account);
    EXPECT_EQ(snapshot.accounts_enabled, true);
}

TEST_F(ServiceClientInApp, RecordingsListUsesTheOriginAndTokenOfTheMoment) {
    // Set after the client was installed in SetUp, so the header below proves that the token is
    // read at the call and not at installation.
    ctl->set_token("tva_now");
    service.on("POST", "/api/recordings/mine", ServiceReply{.body = R"({"recordings":[{"id":"a"}]})"});
    auto rows = recordings_list_command(*ctl);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(service.requests()[0].header("authorization"), "Bearer tva_now");
}

} // namespace
} // namespace tolva::test
