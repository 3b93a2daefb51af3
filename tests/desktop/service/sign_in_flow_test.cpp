// The browser sign-in end to end: the command, a test client in place of the browser, the stand-in service
// for the token call, and the host's keyring, token slot and publications.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "fake_account_host.h"
#include "service/sign_in.h"
#include "service_fixture.h"
#include "stand_in_service.h"
#include "service/token_store.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;

// The browser's side of one callback request.
class Browser {
public:
    explicit Browser(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        // Ends a read after ten seconds, so an unanswered browser shows up as a failed comparison
        // and not as a hang.
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Browser() { ::close(fd_); }
    void get(const std::string &target) {
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
    // True while nothing has been written back yet.
    bool nothing_received() {
        char byte;
        // MSG_PEEK leaves a byte that has come in place for read_all, and MSG_DONTWAIT makes the
        // check return at once. Data gives 1 and a closed connection gives 0, so both count as
        // something received; only an open, silent connection gives true.
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    std::string read_all() {
        std::string answer;
        char buffer[4096];
        // Stops at a close, an error or the time-out and returns what had come by then.
        for (ssize_t got; (got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
        return answer;
    }

private:
    int fd_ = -1;
};

class SignInFlow : public ::testing::Test {
protected:
    // A token from before the sign-in, so the failing tests can show that it is kept.
    void SetUp() override { host->set_token("tva_before"); }

    // Starts the command and returns the URL the browser was sent to.
    std::string start(CallbackLimits limits = {5s, 3s, 10ms}) {
        // The page is opened before sign_in returns. The host is read under its lock because the
        // rest of the sign-in goes on in the background.
        sign_in(host, limits);
        auto opened = host->locked([&] { return host->opened; });
        EXPECT_EQ(opened.size(), 1u);
        return opened.empty() ? "" : opened[0];
    }

    StandInService service;
    // The extra slash at the end checks that addresses are tidied: the page URL must not get a
    // double slash, and the token must be found under the origin without it.
    std::shared_ptr<FakeAccountHost> host = std::make_shared<FakeAccountHost>(service.origin() + "/");
    LogCapture log;
};

TEST_F(SignInFlow, AGoodCallbackSignsInAndOnlyThenAnswersTheBrowser) {
    // Declared before the handler that captures it by reference. It is filled before the valid
    // callback is sent, and only that callback leads to the token call, so the handler never meets
    // an empty pointer.
    std::unique_ptr<Browser> browser;
    std::atomic<bool> browser_waited{false};
    service.on("POST", "/api/desktop/token", [&](const ServiceRequest &) {
        browser_waited = browser->nothing_received(); // the browser has no page yet while the token is asked for
        return ServiceReply{.body = R"({"token":"tva_granted","user":{"email":"ann@example.com","name":"Ann"}})"};
    });

    auto url = start();
    EXPECT_TRUE(url.starts_with(service.origin() + "/desktop/signin?port="));
    EXPECT_TRUE(host->signing_in());
    auto port = static_cast<std::uint16_t>(std::stoi(query_value(url, "port")));
    auto state = query_value(url, "state");
    EXPECT_EQ(state.size(), 32u);

    // A wrong state first: 400 and the sign-in keeps waiting.
    {
        // The stray client reads its whole answer and closes before the real one connects, which
        // shows that the port still serves after a refusal.
        Browser stray(port);
        stray.get("/callback?state=nope&code=x");
        EXPECT_TRUE(stray.read_all().starts_with("HTTP/1.1 400 Bad Request\r\n"));
    }
    browser = std::make_unique<Browser>(port);
    // The code stands before the state here, so the order of the pairs does not matter.
    browser->get("/callback?code=the-code&state=" + state);
    // The fields of the host are read directly below, so the background work must have ended
    // first. The browser's answer waits in its socket meanwhile.
    host->wait_tasks();

    EXPECT_TRUE(browser_waited);
    EXPECT_EQ(browser->read_all(), callback_answer(200, sign_in_page(kSignedInMessage)));

    auto requests = service.requests_to("/api/desktop/token");
    // Only the valid callback led to a token call; the stray one caused none.
    ASSERT_EQ(requests.size(), 1u);
    auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["code"], "the-code");
    EXPECT_EQ(body["deviceLabel"], "Desk");
    // The page got only the challenge and the token call sends the verifier, so hashing the
    // verifier must give that same challenge.
    EXPECT_EQ(pkce_challenge(body["verifier"].get<std::string>()), query_value(url, "challenge"));
    EXPECT_FALSE(requests[0].has_header("authorization"));

    EXPECT_EQ(host->token(), "tva_granted");
    EXPECT_EQ(load_saved_token(host->keyring(), service.origin(), "https://tolva.app"), "tva_granted");
    EXPECT_EQ(host->account, (UserInfo{"ann@example.com", "Ann"}));
    EXPECT_TRUE(host->accounts_enabled);
    EXPECT_FALSE(host->signing_in());
    EXPECT_EQ(host->outbox_wakes, 1);
    // One publication at the start and one at the end: success is announced as a single step,
    // without a separate signingIn=false.
    EXPECT_EQ(host->publications, (std::vector<std::string>{"signingIn", "signedIn"}));
    EXPECT_EQ(log.text().find(state), std::string::npos); // secrets never reach the log
    EXPECT_EQ(log.text().find("the-code"), std::string::npos);
}

TEST_F(SignInFlow, AFailedExchangeLeavesEverythingAsItWas) {
    // The callback itself is good, so the failure comes after the browser has been accepted and is
    // still waiting for its page.
    service.on("POST", "/api/desktop/token", ServiceReply{.status = 503});
    auto url = start();
    Browser browser(static_cast<std::uint16_t>(std::stoi(query_value(url, "port"))));
    browser.get("/callback?state=" + query_value(url, "state") + "&code=c");
    host->wait_tasks();

    // The browser gets status 200 although the sign-in failed; only the text of the page tells the
    // difference.
    EXPECT_EQ(browser.read_all(), callback_answer(200, sign_in_page(kNotFinishedMessage)));
    EXPECT_EQ(host->token(), "tva_before");
    EXPECT_TRUE(host->keyring_.items().empty());
    EXPECT_FALSE(host->account);
    EXPECT_FALSE(host->signing_in());
    EXPECT_EQ(host->outbox_wakes, 0);
    // The end is published as signingIn=false and not as signedOut, since the earlier token stays
    // in use.
    EXPECT_EQ(host->publications, (std::vector<std::string>{"signingIn", "signingIn=false"}));
    EXPECT_NE(log.text().find("[tolva/auth] sign-in did not finish: Tolva is busy right now. Try again in a minute."),
              std::string::npos);
}

TEST_F(SignInFlow, AGrantWithoutTheUserFailsTheSignIn) {
    // The token alone would be usable, but a grant without its user is refused whole, so the
    // earlier token stays.
    service.on("POST", "/api/desktop/token", ServiceReply{.body = R"({"token":"tva_granted"})"});
    auto url = start();
    Browser browser(static_cast<std::uint16_t>(std::stoi(query_value(url, "port"))));
    browser.get("/callback?state=" + query_value(url, "state") + "&code=c");
    host->wait_tasks();
    EXPECT_EQ(host->token(), "tva_before");
    EXPECT_FALSE(host->account);
    EXPECT_NE(log.text().find("[tolva/auth] sign-in did not finish: "), std::string::npos);
}

TEST_F(SignInFlow, NoCallbackBeforeTheDeadlineTimesOut) {
    start({200ms, 3s, 10ms});
    host->wait_tasks();
    EXPECT_FALSE(host->signing_in());
    EXPECT_EQ(host->token(), "tva_before");
    // Without a code there is nothing to exchange, so the service is never called.
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_NE(log.text().find("[tolva/auth] sign-in did not finish: Sign-in timed out."), std::string::npos);
}

TEST_F(SignInFlow, ASecondSignInWhileOneRunsDoesNothing) {
    // No browser answers in this test; the short limit lets the first sign-in end by itself.
    auto url = start({300ms, 3s, 10ms});
    sign_in(host, {300ms, 3s, 10ms});
    EXPECT_EQ(host->locked([&] { return host->opened.size(); }), 1u);
    host->wait_tasks();
    // One pair of publications for two commands: the second neither opens a page nor announces a
    // start or an end.
    EXPECT_EQ(host->publications, (std::vector<std::string>{"signingIn", "signingIn=false"}));
}

TEST_F(SignInFlow, TheBlankComputerNameIsSentAsComputer) {
    // Only white space, so the label falls back to "Computer" on its way into the token call.
    host->name = " \n";
    service.on("POST", "/api/desktop/token", ServiceReply{.body = R"({"token":"tva_g","user":{"email":"e"}})"});
    auto url = start();
    Browser browser(static_cast<std::uint16_t>(std::stoi(query_value(url, "port"))));
    browser.get("/callback?state=" + query_value(url, "state") + "&code=c");
    host->wait_tasks();
    EXPECT_EQ(nlohmann::json::parse(service.requests()[0].body)["deviceLabel"], "Computer");
    // The name is optional in a grant, unlike the email, and stays unset when the service leaves
    // it out.
    EXPECT_EQ(host->account, (UserInfo{"e", std::nullopt}));
}

TEST(ForgetSignIn, DeletesTheItemEmptiesTheTokenAndClearsTheAccount) {
    FakeAccountHost host("https://tolva.app");
    store_token(host.keyring(), "https://tolva.app", "tva_kept");
    // A token for another address, there to show that forgetting deletes only the item of the
    // host's own origin.
    store_token(host.keyring(), "https://other.app", "tva_other");
    host.set_token("tva_kept");
    host.account = UserInfo{"a@b.c", {}};
    forget_sign_in(host);
    EXPECT_EQ(host.token(), std::nullopt);
    EXPECT_FALSE(host.account);
    EXPECT_EQ(load_saved_token(host.keyring(), "https://tolva.app", "https://tolva.app"), std::nullopt);
    EXPECT_EQ(load_saved_token(host.keyring(), "https://other.app", "https://tolva.app"), "tva_other");

    // Without any item it still clears the token and the account.
    host.set_token("tva_again");
    host.account = UserInfo{"a@b.c", {}};
    // The keyring has no item for this origin any more, yet the sign-out is carried through and
    // published a second time.
    forget_sign_in(host);
    EXPECT_EQ(host.token(), std::nullopt);
    EXPECT_FALSE(host.account);
    EXPECT_EQ(host.publications, (std::vector<std::string>{"signedOut", "signedOut"}));
}

} // namespace
} // namespace tolva::test
