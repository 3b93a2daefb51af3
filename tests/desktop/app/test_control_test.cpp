// The test-control server: who gets in, how much it reads, how many it serves at once, and what
// each command runs.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/test_control.h"
#include "dictation/dictation_session.h"
#include "testctl_fixture.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kBearer = "Bearer " + kToken;

class FakeSurfaces final : public PhaseSurfaces {
public:
    void set_escape_grab(bool) override {}
    void show_screen_border(bool) override {}
    void start_window_border(std::uint32_t) override {}
    void hide_border() override {}
    void show_island() override {}
    void hide_island_later() override {}
    void set_island_click_through(bool) override {}
    bool island_exists() override { return false; }
    bool jam_picker_open() override { return picker_open; }
    std::optional<std::uint32_t> recorded_window() override { return std::nullopt; }
    bool picker_open = false;
};

// Operations that record which ran, with what.
struct OpLog {
    std::mutex lock;
    std::vector<std::string> calls;
    bool mark_answer = false;

    void add(std::string call) {
        std::lock_guard guard(lock);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> taken() {
        std::lock_guard guard(lock);
        return std::exchange(calls, {});
    }

    TestControlOps ops() {
        TestControlOps ops;
        auto named = [this](std::string name) {
            return [this, name](const std::shared_ptr<Controller> &ctl) { add(ctl ? name : name + " without ctl"); };
        };
        ops.record_start = named("record.start");
        ops.record_stop = named("record.stop");
        ops.record_discard = named("record.discard");
        ops.record_pause = named("record.pause");
        ops.record_resume = named("record.resume");
        ops.jam_open = named("jam.open");
        ops.jam_stop = named("jam.stop");
        ops.meeting_start = named("meeting.start");
        ops.meeting_stop = named("meeting.stop");
        ops.jam_start = [this](const std::shared_ptr<Controller> &, std::uint32_t window) {
            add("jam.start " + std::to_string(window));
        };
        ops.meeting_mark = [this](Controller &) {
            add("meeting.mark");
            return mark_answer;
        };
        return ops;
    }
};

struct ServerTest : ::testing::Test {
    void SetUp() override { fixture.app->surfaces = &surfaces; }

    void serve(TestControlOps ops, TestControlLimits limits = {}) {
        auto made = TestControlServer::listen(*fixture.app, kToken, std::move(ops), limits);
        ASSERT_TRUE(made.has_value()) << made.error();
        server = std::move(*made);
        ASSERT_TRUE(server->start().has_value());
        server->open();
        port = server->port();
        ASSERT_NE(port, 0);
    }

    Reply send(const std::string &request) {
        auto raw = send_raw(port, request);
        EXPECT_FALSE(raw.timed_out);
        auto reply = parse_reply(raw.bytes);
        EXPECT_TRUE(reply.has_value()) << "no answer to: " << request.substr(0, 80);
        return reply.value_or(Reply{});
    }

    TestControlApp fixture;
    FakeSurfaces surfaces;
    OpLog log;
    std::unique_ptr<TestControlServer> server;
    std::uint16_t port = 0;
};

TEST_F(ServerTest, OnlyTheExactBearerTokenGetsIn) {
    serve(log.ops());
    std::string near_miss = kToken;
    near_miss.back() = near_miss.back() == 'f' ? 'e' : 'f';
    struct Case {
        const char *what;
        std::string method;
        std::optional<std::string> authorization;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"no header", "POST", std::nullopt, 401, R"({"error":"unauthorized"})"},
        {"no header, GET", "GET", std::nullopt, 401, R"({"error":"unauthorized"})"},
        {"bearer in lower case", "POST", "bearer " + kToken, 401, R"({"error":"unauthorized"})"},
        {"one character differs", "POST", "Bearer " + near_miss, 401, R"({"error":"unauthorized"})"},
        {"one character differs, GET", "GET", "Bearer " + near_miss, 401, R"({"error":"unauthorized"})"},
        {"token cut short", "POST", "Bearer " + kToken.substr(0, 47), 401, R"({"error":"unauthorized"})"},
        {"token with one more", "POST", "Bearer " + kToken + "0", 401, R"({"error":"unauthorized"})"},
        {"two spaces", "POST", "Bearer  " + kToken, 401, R"({"error":"unauthorized"})"},
        {"token alone", "POST", kToken, 401, R"({"error":"unauthorized"})"},
        {"empty", "POST", "", 401, R"({"error":"unauthorized"})"},
        {"right token, GET", "GET", kBearer, 405, R"({"error":"POST only"})"},
        {"right token, PUT", "PUT", kBearer, 405, R"({"error":"POST only"})"},
        {"right token, POST", "POST", kBearer, 200, R"({"ok":true})"},
    };
    for (const auto &c : cases) {
        auto reply = send(post("dictate.start", c.authorization, "", c.method));
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.body, c.body) << c.what;
        EXPECT_EQ(reply.content_type, "application/json") << c.what;
    }
    EXPECT_TRUE(log.taken().empty()) << "no operation may run for a refused request";
}

TEST_F(ServerTest, AnswersCarryTheReasonOkAndCloseTheConnection) {
    serve(log.ops());
    auto raw = send_raw(port, post("snapshot", std::nullopt));
    ASSERT_FALSE(raw.timed_out);
    EXPECT_EQ(raw.bytes, "HTTP/1.1 401 OK\r\ncontent-type: application/json\r\ncontent-length: 24\r\n"
                         "connection: close\r\n\r\n{\"error\":\"unauthorized\"}");
}

TEST_F(ServerTest, EachCommandRunsItsOperation) {
    serve(log.ops());
    struct Case {
        std::string word;
        std::string body;
        unsigned status;
        std::string answer;
        std::vector<std::string> ran;
    };
    const std::vector<Case> cases = {
        {"record.start", "", 200, R"({"ok":true})", {"record.start"}},
        {"record.stop", "", 200, R"({"ok":true})", {"record.stop"}},
        {"record.discard", "", 200, R"({"ok":true})", {"record.discard"}},
        {"record.pause", "", 200, R"({"ok":true})", {"record.pause"}},
        {"record.resume", "", 200, R"({"ok":true})", {"record.resume"}},
        {"jam.open", "", 200, R"({"ok":true})", {"jam.open"}},
        {"jam.stop", "", 200, R"({"ok":true})", {"jam.stop"}},
        {"meeting.start", "", 200, R"({"ok":true})", {"meeting.start"}},
        {"meeting.stop", "", 200, R"({"ok":true})", {"meeting.stop"}},
        {"meeting.mark", "", 200, R"({"ok":false})", {"meeting.mark"}},
        {"dictate.start", "", 200, R"({"ok":true})", {}},
        {"dictate.stop", "", 200, R"({"ok":true})", {}},
        {"jam.start", R"({"windowId":42})", 200, R"({"ok":true})", {"jam.start 42"}},
        {"jam.start", R"({"windowId":4294967297})", 200, R"({"ok":true})", {"jam.start 1"}},
        {"jam.start", R"({"windowId":"42"})", 400, R"({"error":"windowId is required"})", {}},
        {"jam.start", R"({"windowId":-1})", 400, R"({"error":"windowId is required"})", {}},
        {"jam.start", R"({"windowId":4.5})", 400, R"({"error":"windowId is required"})", {}},
        {"jam.start", R"([42])", 400, R"({"error":"windowId is required"})", {}},
        {"jam.start", "", 400, R"({"error":"windowId is required"})", {}},
        {"jam.start", R"({"windowId":42)", 400, R"({"error":"windowId is required"})", {}},
        {"/record.start", "", 200, R"({"ok":true})", {"record.start"}},
        {"snapshot/", "", 400, R"({"error":"unknown command snapshot/"})", {}},
        {"snapshot?x=1", "", 400, R"({"error":"unknown command snapshot?x=1"})", {}},
        {"record.rewind", "", 400, R"({"error":"unknown command record.rewind"})", {}},
        {"", "", 400, R"({"error":"unknown command "})", {}},
    };
    for (const auto &c : cases) {
        auto reply = send(post(c.word, kBearer, c.body));
        EXPECT_EQ(reply.status, c.status) << c.word << " " << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.word << " " << c.body;
        fixture.tasks->wait_idle();
        EXPECT_EQ(log.taken(), c.ran) << c.word << " " << c.body;
    }
    log.mark_answer = true;
    EXPECT_EQ(send(post("meeting.mark", kBearer)).body, R"({"ok":true})");
}

TEST_F(ServerTest, SpawnedCommandsAnswerBeforeTheirOperationEnds) {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    TestControlOps ops;
    ops.record_stop = [&](const std::shared_ptr<Controller> &) {
        while (!release.load()) std::this_thread::sleep_for(1ms);
        finished = true;
    };
    serve(std::move(ops));
    auto reply = send(post("record.stop", kBearer));
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_FALSE(finished.load());
    release = true;
    fixture.tasks->wait_idle();
    EXPECT_TRUE(finished.load());
}

TEST_F(ServerTest, AFeatureMissingFromTheProgramSaysSo) {
    serve(TestControlOps{});
    for (std::string word : {"record.start", "record.stop", "record.discard", "record.pause", "record.resume",
                             "jam.open", "jam.stop",
                             "meeting.start", "meeting.stop", "meeting.mark"}) {
        auto reply = send(post(word, kBearer));
        EXPECT_EQ(reply.status, 400u) << word;
        EXPECT_EQ(reply.json, nlohmann::json({{"error", word + " is not available"}})) << word;
    }
    EXPECT_EQ(send(post("jam.start", kBearer, R"({"windowId":1})")).json,
              nlohmann::json({{"error", "jam.start is not available"}}));
}

TEST_F(ServerTest, AnOperationThatThrowsDoesNotTakeTheServerDown) {
    TestControlOps ops;
    ops.meeting_mark = [](Controller &) -> bool { throw std::runtime_error("marks are broken"); };
    serve(std::move(ops));
    auto reply = send(post("meeting.mark", kBearer));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, R"({"error":"marks are broken"})");
    EXPECT_EQ(send(post("dictate.start", kBearer)).status, 200u);
}

TEST_F(ServerTest, SnapshotReportsTheStateInKeyOrder) {
    TestControlOps ops;
    ops.jam_run = [](Controller &) {
        return nlohmann::json{{"window", 7}, {"engine", true}, {"echoCancelled", false}};
    };
    serve(std::move(ops));
    fixture.ctl->publish([](Snapshot &s) {
        s.phase = Phase::Recording;
        s.recording_id = "abcdefghijkl";
        s.mic_permission = kMicGranted;
        s.screen_permission = true;
        s.dictation.accessibility = true;
        s.dictation.needs_input_monitoring = true;
    });
    surfaces.picker_open = true;
    set_last_dictation("hello there");

    auto reply = send(post("snapshot", kBearer));
    ASSERT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.body.starts_with(R"({"jamPicking":true,"jamRun":{"echoCancelled":false,"engine":true,"window":7},)"
                                       R"("lastDictation":"hello there","permissions":{"accessibility":true,)"
                                       R"("inputMonitoring":false,"mic":"Granted","screen":true},"snapshot":{)"))
        << reply.body;
    EXPECT_EQ(reply.json["snapshot"]["phase"], "recording");
    EXPECT_EQ(reply.json["snapshot"]["recordingId"], "abcdefghijkl");
    EXPECT_EQ(reply.json["snapshot"]["server"], "http://127.0.0.1:8787");
    EXPECT_EQ(reply.json["snapshot"], snapshot_to_value(fixture.ctl->current_snapshot()));
}

TEST_F(ServerTest, SnapshotWithoutAJamReportsNull) {
    serve(TestControlOps{});
    auto reply = send(post("snapshot", kBearer, "not json"));
    ASSERT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.json["jamRun"].is_null());
    EXPECT_EQ(reply.json["permissions"]["mic"], "Undetermined");
}

TEST_F(ServerTest, ABodyAtTheLimitIsReadAndALongerOneIsCutThere) {
    serve(log.ops());
    std::string json_text = R"({"windowId":42})";
    std::string at_limit = json_text + std::string(65536 - json_text.size(), ' ');
    auto reply = send(post("jam.start", kBearer, at_limit));
    EXPECT_EQ(reply.body, R"({"ok":true})");
    fixture.tasks->wait_idle();
    EXPECT_EQ(log.taken(), std::vector<std::string>{"jam.start 42"});

    // Announced and sent beyond the limit: the first 65,536 bytes are the body, and the rest, never
    // read, does not keep the answer from arriving.
    const std::string cut_short = R"({"windowId":42,"pad":")" + std::string(100000, 'x') + R"("})";
    reply = send(post("jam.start", kBearer, cut_short));
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, R"({"error":"windowId is required"})");
    reply = send(post("jam.start", kBearer, at_limit + std::string(100000, ' ')));
    EXPECT_EQ(reply.body, R"({"ok":true})") << "what the first 65,536 bytes hold is run";
    fixture.tasks->wait_idle();
    EXPECT_EQ(log.taken(), std::vector<std::string>{"jam.start 42"});
}

TEST(AnnouncedBodyLength, AnUnsignedNumberWithAnOptionalPlusElseNothing) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"12", 12},      {"+12", 12},   {" \t+12 \r\n", 12}, {"0", 0},  {"007", 7},
        {"65536", 65536}, {"65537", 65536}, {"18446744073709551615", 65536},
        {"18446744073709551616", 0}, {"99999999999999999999999", 0}, // beyond 64 bits
        {"ten", 0},      {"-5", 0},     {"12abc", 0},      {"1 2", 0}, {"", 0},
        {"+", 0},        {"++12", 0},   {"+-12", 0},       {"0x10", 0}, {"1.5", 0},
    };
    for (const auto &[value, length] : cases) EXPECT_EQ(announced_body_length(value, 65536), length) << value;
}

// The body is as long as the content-length says, read the forgiving way: a value that is not a
// number announces no body and the command runs without one; a missing token still answers 401.
TEST_F(ServerTest, TheCommandRunsWithTheBodyItsContentLengthAnnounced) {
    serve(log.ops());
    const std::string window = R"({"windowId":7})"; // 14 bytes
    struct Case {
        const char *what;
        std::string word;
        std::string length;
        std::string body;
        std::string answer;
        std::vector<std::string> ran;
    };
    const std::vector<Case> cases = {
        {"not a number: no body", "jam.start", "ten", window, R"({"error":"windowId is required"})", {}},
        {"not a number, a command without a body", "record.start", "ten", window, R"({"ok":true})",
         {"record.start"}},
        {"negative", "record.start", "-5", "{}", R"({"ok":true})", {"record.start"}},
        {"a plus sign", "jam.start", "+14", window, R"({"ok":true})", {"jam.start 7"}},
        {"+12 reads twelve bytes of fourteen", "jam.start", "+12", window, R"({"error":"windowId is required"})", {}},
        {"beyond 64 bits: no body", "jam.start", "18446744073709551616", window,
         R"({"error":"windowId is required"})", {}},
        {"the largest 64-bit number is cut to the limit", "jam.start", "18446744073709551615",
         window + std::string(65536 - window.size(), ' '), R"({"ok":true})", {"jam.start 7"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto head = "POST /" + c.word + " HTTP/1.1\r\ncontent-length: " + c.length + "\r\n";
        auto reply = send(head + "authorization: " + kBearer + "\r\n\r\n" + c.body);
        EXPECT_EQ(reply.status, c.answer == R"({"ok":true})" ? 200u : 400u);
        EXPECT_EQ(reply.body, c.answer);
        fixture.tasks->wait_idle();
        EXPECT_EQ(log.taken(), c.ran);
        EXPECT_EQ(send(head + "\r\n" + c.body).status, 401u) << "without the token";
    }
    fixture.tasks->wait_idle();
    EXPECT_TRUE(log.taken().empty()) << "nothing runs without the token";
}

// "+12" is twelve bytes, not none: with eleven sent the server waits for the twelfth.
TEST_F(ServerTest, AnAnnouncedBodyIsWaitedForUntilTheReadTimeOut) {
    TestControlLimits limits;
    limits.read_timeout = 300ms;
    serve(log.ops(), limits);
    const std::string head = "POST /record.start HTTP/1.1\r\nauthorization: " + kBearer + "\r\ncontent-length: +12\r\n\r\n";
    auto raw = send_raw(port, head + std::string(11, ' '), 3000ms);
    EXPECT_FALSE(raw.timed_out);
    EXPECT_EQ(raw.bytes, "") << "closed without an answer";
    EXPECT_EQ(send(head + std::string(12, ' ')).status, 200u);
    fixture.tasks->wait_idle();
    EXPECT_EQ(log.taken(), std::vector<std::string>{"record.start"});
}

TEST_F(ServerTest, AnOversizeHeadIsClosedWithoutAnAnswer) {
    serve(log.ops());
    std::string request = "POST /record.start HTTP/1.1\r\nauthorization: " + kBearer + "\r\nx-padding: " +
                          std::string(9000, 'a') + "\r\ncontent-length: 0\r\n\r\n";
    auto raw = send_raw(port, request);
    EXPECT_FALSE(raw.timed_out);
    EXPECT_EQ(raw.bytes, "");
    std::string long_line = "POST /" + std::string(9000, 'r') + " HTTP/1.1\r\nauthorization: " + kBearer + "\r\n\r\n";
    raw = send_raw(port, long_line);
    EXPECT_FALSE(raw.timed_out);
    EXPECT_EQ(raw.bytes, "");
    fixture.tasks->wait_idle();
    EXPECT_TRUE(log.taken().empty());
    // The server goes on serving.
    EXPECT_EQ(send(post("dictate.stop", kBearer)).status, 200u);
}

TEST_F(ServerTest, ARequestThatStopsArrivingIsClosedAfterTheReadTimeOut) {
    TestControlLimits limits;
    limits.read_timeout = 200ms;
    serve(log.ops(), limits);
    struct Case {
        const char *what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"nothing sent", ""},
        {"half a request line", "POST /reco"},
        {"a head cut short that announces a body",
         "POST /jam.start HTTP/1.1\r\nauthorization: " + kBearer + "\r\ncontent-length: 20\r\n"},
        {"body shorter than announced",
         "POST /jam.start HTTP/1.1\r\nauthorization: " + kBearer + "\r\ncontent-length: 20\r\n\r\n{\"windowId\""},
    };
    for (const auto &c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto raw = send_raw(port, c.bytes, 3000ms);
        EXPECT_FALSE(raw.timed_out) << c.what;
        EXPECT_EQ(raw.bytes, "") << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms) << c.what;
    }
    fixture.tasks->wait_idle();
    EXPECT_TRUE(log.taken().empty());
}

// A head that ends without its empty line is taken as it stands once the time limit passes; lines
// ending in a bare LF are header lines like any other, and a last line cut off by the limit counts
// for nothing.
TEST_F(ServerTest, AHeadCutShortByTheTimeLimitIsServed) {
    TestControlLimits limits;
    limits.read_timeout = 300ms;
    serve(log.ops(), limits);
    const std::string auth = "authorization: " + kBearer;
    struct Case {
        const char *what;
        std::string bytes;
        unsigned status;
    };
    const Case cases[] = {
        {"lines ending in LF", "POST /record.start HTTP/1.1\n" + auth + "\ncontent-length: 0\n\n", 200},
        {"lines ending in CR LF, no empty line", "POST /record.start HTTP/1.1\r\n" + auth + "\r\n", 200},
        {"a last line without its line feed", "POST /record.start HTTP/1.1\r\n" + auth, 401},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        const auto reply = parse_reply(send_raw(port, c.bytes, 10s).bytes);
        ASSERT_TRUE(reply) << "answered";
        EXPECT_EQ(reply->status, c.status);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "answered once the time limit passed";
    }
    fixture.tasks->wait_idle();
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"record.start", "record.start"}));
}

// A client that closes its sending side ends the head there: it is answered at once, its last line
// counted even without a line feed. A body it announced can no longer come: no answer.
TEST_F(ServerTest, AHeadEndedByTheEndOfTheStreamIsServedAtOnce) {
    TestControlLimits limits;
    limits.read_timeout = 60s; // an answer within seconds comes from the end of the stream
    serve(log.ops(), limits);
    const std::string auth = "authorization: " + kBearer;
    struct Case {
        const char *what;
        std::string bytes;
        unsigned status; // 0: closed without an answer
    };
    const Case cases[] = {
        {"lines ending in LF", "POST /record.start HTTP/1.1\n" + auth + "\ncontent-length: 0\n\n", 200},
        {"a last line without its line feed", "POST /record.start HTTP/1.1\r\n" + auth, 200},
        {"a request line alone", "POST /record.start HTTP/1.1", 401},
        {"a body announced", "POST /jam.start HTTP/1.1\n" + auth + "\ncontent-length: 15\n", 0},
        {"nothing at all", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        const auto raw = send_raw(port, c.bytes, 30s, AfterSending::CloseSendingSide);
        EXPECT_FALSE(raw.timed_out);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "not left waiting for the time limit";
        const auto reply = parse_reply(raw.bytes);
        EXPECT_EQ(reply ? reply->status : 0u, c.status) << raw.bytes;
    }
    fixture.tasks->wait_idle();
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"record.start", "record.start"}));
}

// Idle connections do not keep a request with the token from its answer: 32 of them are open and
// served (accepted and waiting for their request) while it is answered within a second.
TEST_F(ServerTest, ARequestIsAnsweredWhileManyIdleConnectionsAreOpen) {
    TestControlLimits limits; // the program's own ceiling
    limits.read_timeout = 60s; // the idle ones stay open however slowly a loaded machine runs the test
    serve(log.ops(), limits);
    std::vector<std::unique_ptr<IdleConnection>> idle;
    for (int i = 0; i < 32; ++i) idle.push_back(std::make_unique<IdleConnection>(port));
    // Connections are accepted in the order they came: once a later one is answered, all 32 are held
    // by the server.
    ASSERT_EQ(send(post("dictate.start", kBearer)).status, 200u);
    for (auto &connection : idle) ASSERT_FALSE(connection->closed_by_peer(0ms)) << "an idle connection was closed";

    const auto sent = std::chrono::steady_clock::now();
    const auto reply = send(post("dictate.stop", kBearer));
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(reply.status, 200u);
    EXPECT_LT(took, 1s) << std::chrono::duration<double>(took).count() << " s";
    for (auto &connection : idle) EXPECT_FALSE(connection->closed_by_peer(0ms)) << "an idle connection was closed";
}

// Beyond the ceiling a connection is not refused: it waits for one of the others to end.
TEST_F(ServerTest, AConnectionBeyondTheCeilingWaitsForAFreeSlot) {
    TestControlLimits limits;
    limits.max_connections = 2;
    limits.read_timeout = 60s;
    serve(log.ops(), limits);
    auto first = std::make_unique<IdleConnection>(port);
    IdleConnection second(port);
    std::optional<RawReply> waiting;
    std::atomic<bool> returned{false};
    std::thread third([&] {
        waiting = send_raw(port, post("dictate.start", kBearer), 30s);
        returned = true;
    });
    // A refused connection would be closed in this time, and a served one answered.
    EXPECT_FALSE(second.closed_by_peer(300ms));
    EXPECT_FALSE(returned.load()) << "the third connection was not kept waiting";
    first.reset();
    third.join();
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->timed_out);
    auto reply = parse_reply(waiting->bytes);
    ASSERT_TRUE(reply) << "the waiting request was not answered";
    EXPECT_EQ(reply->status, 200u);
}

TEST_F(ServerTest, ServesConnectionsInParallel) {
    serve(log.ops());
    IdleConnection idle(port); // a slow client does not hold the others up
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            auto raw = send_raw(port, post("dictate.start", kBearer));
            auto reply = parse_reply(raw.bytes);
            if (reply && reply->status == 200) ++answered;
        });
    for (auto &client : clients) client.join();
    EXPECT_EQ(answered.load(), 8);
}

// A non-loopback address of this machine, if it has one.
std::optional<std::string> outside_address() {
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (auto *item = list; item && !found; item = item->ifa_next) {
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET) continue;
        auto address = reinterpret_cast<sockaddr_in *>(item->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        found = ::inet_ntop(AF_INET, &address, text, sizeof text);
    }
    ::freeifaddrs(list);
    return found;
}

TEST_F(ServerTest, NothingListensOutsideTheLoopbackAddress) {
    serve(log.ops());
    auto address = outside_address();
    if (!address) GTEST_SKIP() << "this machine has no address outside the loopback network";
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address->c_str(), &target.sin_addr);
    int connected = ::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target);
    int error = errno;
    ::close(fd);
    EXPECT_NE(connected, 0) << "the server answered on " << *address;
    EXPECT_EQ(error, ECONNREFUSED);
}

TEST_F(ServerTest, StopClosesTheListenerAndOpenConnections) {
    serve(log.ops());
    IdleConnection idle(port);
    // Accepted in the order they came: once a later one is answered, the idle one is held by the
    // server, and the stop has an open connection to close (not one still in the listener's queue).
    ASSERT_EQ(send(post("snapshot", kBearer)).status, 200u);
    server->stop();
    EXPECT_TRUE(idle.closed_by_peer(2000ms));
    EXPECT_THROW(send_raw(port, post("snapshot", kBearer)), std::runtime_error);
}

TEST(LoopbackOrigin, OnlyPlainHttpOnTheLoopbackHostQualifies) {
    struct Case {
        const char *origin;
        bool qualifies;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8787", true},
        {"http://localhost:3000/", true},
        {"http://127.0.0.1:8787/", true},
        {"http://localhost", true},
        {"http://localhost:", true},
        {"http://localhost?x=1", true},
        {"http://localhost#top", true},
        {"http://LOCALHOST:3000", false},
        {"http://[::1]:8787", false},
        {"http://localhost:80a", false},
        {"http://user@localhost:3000", false},
        {"http://127.0.0.2:8787", false},
        {"https://127.0.0.1:8787", false},
        {"https://tolva.app", false},
        {"HTTP://localhost", false},
        {"http://", false},
        {"http://localhost.evil.test", false},
        {"http://localhost:3000@evil.test", false},
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(is_loopback_origin(c.origin), c.qualifies) << c.origin;
}

TEST(HexLower, TwoLowerCaseDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(hex_lower(bytes), "000fa0ff5c");
    EXPECT_EQ(hex_lower({}), "");
}

} // namespace
} // namespace tolva::test
