/*
 * Pins down what the API client sends and how it turns answers and failed connections into an
 * ApiError. The CheckAnswer tests pass hand-made responses to check_answer() without a network,
 * while the ApiClientTest ones make real calls to the fixture's service and inspect the requests
 * it recorded. An HTTP answer outside the 2xx range gives kind Status with the number, a code and
 * a sentence; a failure without an answer gives kind Transport.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service/api_client.h"
#include "service/recording_endpoints.h"
#include "service_fixture.h"

namespace tolva::test {

// Binding to port 0 lets the system pick a free port, whose number has to be read before the
// acceptor closes. Once it is closed nothing listens there, so a connection attempt is refused at
// once instead of running into a deadline. It sits outside the unnamed namespace because tests in
// other source files call it too.
std::string refused_origin() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return "http://127.0.0.1:" + std::to_string(port);
}

namespace {

using namespace std::chrono_literals;

struct AnswerCase {
    unsigned status;
    std::string body;
    std::string code;
    std::string message;
};

TEST(CheckAnswer, TurnsEachStatusIntoItsSentence) {
    // The code is the body's "error" when that is a string, so 7 or an HTML page gives "". A known
    // code goes before the status: 429 with daily_limit speaks of the day's minutes, not of the
    // network. For daily_limit the body's own message wins if it is a string with more than blanks
    // in it, and it is kept untrimmed, as "  Come back tomorrow. " shows. A status without a
    // sentence of its own falls back to its number.
    const std::vector<AnswerCase> cases = {
        {401, "", "", "You were signed out. Sign in again."},
        {401, R"({"error":"sign_in_required"})", "sign_in_required", "Sign in to keep recording."},
        {401, R"({"error":7})", "", "You were signed out. Sign in again."},
        {403, R"({"error":"jam_not_enabled"})", "jam_not_enabled", "The server refused this app. Check the server address."},
        {409, R"({"error":"request_unavailable"})", "request_unavailable", "That request has expired or isn't yours"},
        {409, R"({"error":"other"})", "other", "The server answered 409."},
        {429, "", "", "Too many recordings from this network. Try again in a few minutes."},
        {503, "<html>busy</html>", "", "Tolva is busy right now. Try again in a minute."},
        {507, "{}", "", "The server is out of space. Try again later."},
        {500, "<html><body>oops</body></html>", "", "The server answered 500."},
        {404, R"({"error":"daily_limit","message":"   "})", "daily_limit",
         "You've recorded the most minutes for one day. Try again later."},
        {404, R"({"error":"daily_limit","message":"  Come back tomorrow. "})", "daily_limit", "  Come back tomorrow. "},
        {429, R"({"error":"daily_limit"})", "daily_limit", "You've recorded the most minutes for one day. Try again later."},
        {400, R"({"error":"daily_limit","message":5})", "daily_limit",
         "You've recorded the most minutes for one day. Try again later."},
        {302, "", "", "The server answered 302."},
    };
    for (const auto &c : cases) {
        auto checked = check_answer(HttpResponse{static_cast<std::uint16_t>(c.status), c.body});
        ASSERT_FALSE(checked) << c.status << " " << c.body;
        EXPECT_EQ(checked.error().kind, ApiError::Kind::Status);
        EXPECT_EQ(checked.error().status, c.status);
        EXPECT_EQ(checked.error().code, c.code) << c.status << " " << c.body;
        EXPECT_EQ(checked.error().message, c.message) << c.status << " " << c.body;
    }
}

TEST(CheckAnswer, EveryTwoHundredIsSuccessAndLeavesTheBody) {
    // 299 has no standard meaning, so it shows that the whole range counts and not a list of known
    // codes.
    for (std::uint16_t status : {200, 201, 204, 299}) {
        auto checked = check_answer(HttpResponse{status, "body"});
        ASSERT_TRUE(checked) << status;
        EXPECT_EQ(checked->body, "body");
    }
}

class ApiClientTest : public ServiceTest {};

TEST_F(ApiClientTest, TrailingSlashesOfTheOriginAreDropped) {
    for (std::string suffix : {"", "/", "//"}) {
        auto api = client("tva_x", service.origin() + suffix);
        EXPECT_EQ(api.origin, service.origin());
        // The result is left alone because the test is about the path the service saw: an
        // untrimmed origin would give "//api/recordings/...".
        delete_recording(api, "abcdefghijkl");
    }
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto &request : requests) EXPECT_EQ(request.target, "/api/recordings/abcdefghijkl");
}

TEST_F(ApiClientTest, SendsTheUserAgentAcceptAndBearerButNoOwnerUnlessGiven) {
    service.on("POST", "/api/recordings/abcdefghijkl/video-chunks", ServiceReply{.status = 204});
    ASSERT_TRUE(upload_segment(client("tva_secret"), "abcdefghijkl", 1, "x", std::nullopt));
    ASSERT_TRUE(upload_segment(client(std::nullopt), "abcdefghijkl", 2, "x", "owner-1"));

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("user-agent"), "TolvaForMac/0.1.12");
    EXPECT_EQ(requests[0].header("accept"), "*/*");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tva_secret");
    EXPECT_FALSE(requests[0].has_header("x-tolva-relay-owner"));
    EXPECT_FALSE(requests[1].has_header("authorization"));
    EXPECT_EQ(requests[1].header("x-tolva-relay-owner"), "owner-1");
    // libcurl can add "Expect: 100-continue" to an upload by itself and then hold the body back
    // for the server's go-ahead, so its absence is checked explicitly.
    EXPECT_FALSE(requests[1].has_header("expect"));
}

TEST_F(ApiClientTest, ABodylessPostCarriesNoContentType) {
    service.on("POST", "/api/recordings/abcdefghijkl/video-chunks", ServiceReply{.status = 200});
    EXPECT_EQ(declare_video_total(client(), "abcdefghijkl", std::nullopt, 3), DeclareOutcome::Declared);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has_header("content-type"));
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(ApiClientTest, ADeadlineThatPassesIsATimeOut) {
    service.on("GET", "/api/recordings/abcdefghijkl/video-chunks", slow_reply());
    auto started = std::chrono::steady_clock::now();
    auto missing = ask_missing_segments(client(), "abcdefghijkl", 4);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ApiError::Kind::Transport);
    EXPECT_EQ(missing.error().message, "The server took too long to answer.");
    EXPECT_EQ(last_deadline(), 10s);
    // The call asks for 10 s but has to give up within 3 s, so the deadline that is recorded and
    // the time really waited are separate values here. The steady clock keeps a change of the
    // system time out of the measurement.
    EXPECT_LT(took, 3000ms);
}

TEST_F(ApiClientTest, ARefusedConnectionCannotReachTheServer) {
    auto missing = ask_missing_segments(client("tva_x", refused_origin()), "abcdefghijkl", 4);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ApiError::Kind::Transport);
    EXPECT_EQ(missing.error().message, "Could not reach the server. Check your connection.");
}

TEST_F(ApiClientTest, ADroppedConnectionGivesTheClientsOwnText) {
    service.on("GET", "/api/recordings/abcdefghijkl/video-chunks", ServiceReply{.drop = true});
    auto missing = ask_missing_segments(client(), "abcdefghijkl", 4);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ApiError::Kind::Transport);
    // The wording for a dropped connection is not fixed, so the test asks just for some text that
    // is neither of the two fixed sentences.
    EXPECT_FALSE(missing.error().message.empty());
    EXPECT_NE(missing.error().message, "The server took too long to answer.");
    EXPECT_NE(missing.error().message, "Could not reach the server. Check your connection.");
}

TEST_F(ApiClientTest, AnOwnerWithControlCharactersIsNeverSent) {
    // A carriage return and line feed inside a header value would end that header and start a
    // second one, here "X-Evil: 1". The call has to fail before anything goes out, hence the
    // request count of 0.
    auto sent = upload_segment(client(), "abcdefghijkl", 0, "x", std::string("own\r\nX-Evil: 1"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ApiError::Kind::Transport);
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(ApiClientTest, OneHandleServesSeveralThreadsAtOnce) {
    service.on("POST", "/api/recordings/abcdefghijkl/video-chunks", ServiceReply{.status = 200});
    auto api = client();
    std::vector<std::thread> uploads;
    std::atomic<int> succeeded{0};
    // The threads share one client by reference but take seq by value, since the loop changes it
    // while they run. They are joined before the counter is read and before the client goes out of
    // scope.
    for (std::uint32_t seq = 0; seq < 8; ++seq)
        uploads.emplace_back([&, seq] {
            if (upload_segment(api, "abcdefghijkl", seq, std::string(1000, 'v'), std::nullopt)) ++succeeded;
        });
    for (auto &upload : uploads) upload.join();
    EXPECT_EQ(succeeded.load(), 8);
    EXPECT_EQ(service.request_count(), 8u);
}

} // namespace
} // namespace tolva::test
