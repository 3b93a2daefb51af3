#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "service_fixture.h"
#include "service/sign_in.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;

// A browser stand-in: sends raw bytes to the listener and reads whatever comes back until it closes.
class BrowserClient {
public:
    explicit BrowserClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        // Ten seconds bound each read, so a listener that neither answers nor closes fails the
        // test instead of hanging it.
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~BrowserClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // The listener may already have closed the connection, as with the flood below; MSG_NOSIGNAL
    // keeps such a send from ending the test process with SIGPIPE.
    void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything until the server closes ("" when it closed without a word).
    std::string read_all() {
        std::string answer;
        char buffer[4096];
        for (;;) {
            auto got = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero means closed and a negative value means an error, a reset or the time-out;
            // either way the bytes so far are the answer.
            if (got <= 0) return answer;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    // Takes the request line without its line end, adds a Host header and the blank line that ends
    // the request, then reads until the server closes.
    std::string request(const std::string &line) {
        send(line + "\r\nHost: 127.0.0.1\r\n\r\n");
        return read_all();
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The temporary client lives to the end of the full expression, so its socket closes only after
// the answer has been read.
std::string get(std::uint16_t port, const std::string &target) {
    return BrowserClient(port).request("GET " + target + " HTTP/1.1");
}


TEST(SignInParts, RandomTextsAndTheChallenge) {
    // Base64 turns 3 bytes into 4 characters: 24 bytes give 32 and 48 give 64. Both counts divide
    // by three, so no padding arises.
    auto state = random_base64(24), verifier = random_base64(48);
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_NE(state, random_base64(24));
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    // Reference digest from `openssl dgst -sha256 -binary | base64`, made URL-safe and unpadded.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92IxyJ3bnUw9TaSdBZ7yZy8I5bAM"), "x6X3tGf5gnksdgjTFivfYcIHpAI_rdgqTUrTiN2rr2g");
    // A SHA-256 digest has 256 bits, and at 6 bits a character that takes 43 characters without
    // padding.
    EXPECT_EQ(pkce_challenge(verifier).size(), 43u);
    EXPECT_EQ(sign_in_browser_url("https://tolva.app", 50123, "st", "ch"),
              "https://tolva.app/desktop/signin?port=50123&state=st&challenge=ch");
}

TEST(SignInParts, AnswersAreExactBytes) {
    auto page = sign_in_page(kDidNotMatchMessage);
    EXPECT_TRUE(page.starts_with("<!doctype html><meta charset=\"utf-8\"><title>Tolva</title>\n<body style=\"margin:0;"
                                 "height:100vh;display:grid;place-items:center;background:#0c0c0e;color:#f2f3f4;font:15px "
                                 "-apple-system,system-ui,sans-serif\">\n<div style=\"text-align:center\"><svg width=\"56\" "
                                 "height=\"56\" viewBox=\"0 0 100 100\" role=\"img\" aria-label=\"Tolva\">"));
    EXPECT_TRUE(page.ends_with("</svg><p style=\"margin:16px 0 0\">That sign-in did not match. Start again from the "
                               "tray.</p></div></body>"));
    // An empty body leaves out the content-type header but still states its length of 0.
    EXPECT_EQ(callback_answer(404, ""), "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(callback_answer(400, "abc"),
              "HTTP/1.1 400 Bad Request\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 3\r\n"
              "connection: close\r\n\r\nabc");
    auto signed_in = sign_in_page(kSignedInMessage);
    EXPECT_TRUE(signed_in.ends_with("Tolva is signed in.</p>\n<p style=\"color:#8b9099;margin:0\">You can close this "
                                    "tab and click the tray icon.</p></div></body>"));
    EXPECT_TRUE(sign_in_page(kNotFinishedMessage)
                    .ends_with("<p style=\"margin:16px 0 0\">Tolva could not finish signing in. Start again from the "
                               "tray.</p></div></body>"));
}

// Opens a fresh listener for each test and lets the test thread act as the browser while the wait
// runs elsewhere.
class CallbackServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = CallbackListener::open();
        ASSERT_TRUE(opened) << opened.error();
        listener.emplace(std::move(*opened));
    }
    // The first limit bounds the whole wait and the second the reading of one request. A future
    // from std::async blocks in its destructor, so even a test that returns early waits for the
    // thread before the listener is destroyed.
    std::future<std::expected<CallbackCode, std::string>> serve(CallbackLimits limits = {5s, 3s, 10ms}) {
        return std::async(std::launch::async,
                          [this, limits] { return serve_sign_in_callback(*listener, kState, limits); });
    }
    std::uint16_t port() const { return listener->port(); }

    const std::string kState = "S7aTe-valUE_0123456789abcdefghij";
    std::optional<CallbackListener> listener;
};

TEST_F(CallbackServer, WrongPathsAndStatesKeepWaitingUntilAValidCallback) {
    auto outcome = serve();
    // None of these four requests ends the wait. Another path gets 404; the callback path with a
    // wrong or missing state gets 400 and the page saying so.
    EXPECT_EQ(get(port(), "/favicon.ico"), callback_answer(404, ""));
    EXPECT_EQ(get(port(), "/"), callback_answer(404, ""));
    EXPECT_EQ(get(port(), "/callback?state=wrong&code=c1"), callback_answer(400, sign_in_page(kDidNotMatchMessage)));
    EXPECT_EQ(get(port(), "/callback?code=c1"), callback_answer(400, sign_in_page(kDidNotMatchMessage)));

    // The state pair given twice: the last one counts. The method is not examined.
    BrowserClient browser(port());
    // The code also shows the decoding: both %20 and + become a space, so a%20b+c arrives as "a b
    // c".
    browser.send("POST /callback?state=wrong&code=a%20b+c&state=" + kState + " HTTP/1.1\r\n\r\n");
    auto result = outcome.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->code, "a b c");
    // Nothing is said to the browser before the exchange has ended.
    result->browser.answer(200, sign_in_page(kSignedInMessage));
    EXPECT_EQ(browser.read_all(), callback_answer(200, sign_in_page(kSignedInMessage)));
}

TEST_F(CallbackServer, AnEmptyCodeIsAccepted) {
    auto outcome = serve();
    BrowserClient browser(port());
    // A code that is present but empty is passed on as it is; only a missing code counts as a
    // mismatch, as the next test shows.
    browser.send("GET /callback?state=" + kState + "&code= HTTP/1.1\r\n\r\n");
    auto result = outcome.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, "");
}

TEST_F(CallbackServer, TheRightStateWithoutACodeEndsTheSignIn) {
    auto outcome = serve();
    // Unlike a wrong state, which gets 400 and leaves the wait running, the right state without a
    // code gets the same page with status 200 and ends the wait with an error.
    EXPECT_EQ(get(port(), "/callback?state=" + kState), callback_answer(200, sign_in_page(kDidNotMatchMessage)));
    auto result = outcome.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The sign-in link did not match. Try again from the tray.");
}

TEST_F(CallbackServer, SlowOversizedAndBrokenRequestsAreDroppedSilently) {
    // One wait outlives all four bad clients. The read limit is cut to 300ms so that the silent
    // client is dropped quickly.
    auto outcome = serve({5s, 300ms, 10ms});
    {
        BrowserClient silent(port()); // connects and says nothing: dropped after the read limit
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(silent.read_all(), "");
        // The bound is a little under 300ms because the clock here starts after the connection was
        // made, when the listener's limit may already be running.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    }
    {
        BrowserClient flood(port());
        flood.send(std::string(9000, 'a'));
        EXPECT_EQ(flood.read_all(), "");
    }
    {
        BrowserClient bad(port());
        // The request is complete but its bytes are not valid UTF-8, so it is closed without even
        // a 400.
        bad.send("GET /callback?state=\xff\xfe HTTP/1.1\r\n\r\n");
        EXPECT_EQ(bad.read_all(), "");
    }
    {
        BrowserClient closes(port());
        // The scope ends in the middle of the request line, so the listener sees the connection
        // close before a whole request has come.
        closes.send("GET /callb");
    }
    BrowserClient browser(port());
    browser.send("GET /callback?state=" + kState + "&code=ok HTTP/1.1\r\n\r\n");
    auto result = outcome.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, "ok");
    // Assigning an empty connection (-1) lets go of the one held before, which closes it, and the
    // browser reads an end with no bytes.
    result->browser = BrowserConnection(-1); // closed unanswered
    EXPECT_EQ(browser.read_all(), "");
}

TEST_F(CallbackServer, NoCallbackBeforeTheDeadlineTimesOut) {
    // Taken before the wait starts, so the elapsed time cannot come out shorter than the wait
    // itself.
    auto started = std::chrono::steady_clock::now();
    auto result = serve({200ms, 3s, 10ms}).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Sign-in timed out.");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

class TokenExchange : public ServiceTest {};

TEST_F(TokenExchange, PostsCodeVerifierAndLabelWithoutAuthorization) {
    service.on("POST", "/api/desktop/token",
               ServiceReply{.body = R"({"token":"tva_new","user":{"email":"a@b.c","name":"Ann"},"expires":1})"});
    // The client holds an older token on purpose, so the missing authorization header below proves
    // that this call leaves it out. The unknown "expires" field in the reply does no harm.
    auto grant = exchange_sign_in_code(client("tva_old"), "the-code", "the-verifier", "Desk");
    ASSERT_TRUE(grant) << grant.error().message;
    EXPECT_EQ(grant->token, "tva_new");
    EXPECT_EQ(grant->user, (UserInfo{"a@b.c", "Ann"}));
    auto request = service.requests()[0];
    EXPECT_EQ(request.body, R"({"code":"the-code","verifier":"the-verifier","deviceLabel":"Desk"})");
    EXPECT_FALSE(request.has_header("authorization"));
    EXPECT_FALSE(request.has_header("x-tolva-relay-owner"));
    // The fixture records the deadline the call asked for, so 20s is seen here although the
    // fixture limits the real wait to one second.
    EXPECT_EQ(last_deadline(), 20s);

    // A grant is refused when the user is missing, when the token is given twice, when the user
    // has no email, and when the token is missing.
    for (std::string body : {R"({"token":"tva_new"})", R"({"token":"a","token":"b","user":{"email":"e"}})",
                             R"({"token":"a","user":{"name":"n"}})", R"({"user":{"email":"e"}})"})
        EXPECT_FALSE(read_token_grant(body)) << body;
}

TEST(DeviceLabel, FallsBackToComputer) {
    // White space is trimmed at both ends. A name that is then empty, is absent or is not valid
    // UTF-8 becomes "Computer".
    EXPECT_EQ(device_label(std::string("  Studio desk \n")), "Studio desk");
    EXPECT_EQ(device_label(std::string(" \t\n")), "Computer");
    EXPECT_EQ(device_label(std::nullopt), "Computer");
    EXPECT_EQ(device_label(std::string("bad\xff")), "Computer");
}

} // namespace
} // namespace tolva::test
