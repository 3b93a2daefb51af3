/*
 * Covers the calls for meetings, Jams, the recordings list and polished text: what they send, and
 * how strictly their answers are read. Most tests script the service, make one call, then compare
 * its outcome and the recorded request. The body builders and the decoders for the list and the
 * polish answer are also called directly, without a network. Meeting and handover calls report
 * "answered" plus a status instead of an error, while the Jam and list calls return an error that
 * can be examined.
 */
#include <gtest/gtest.h>

#include "service/meeting_jam_list_endpoints.h"
#include "service_fixture.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;

class MeetingJamListEndpoints : public ServiceTest {};

TEST_F(MeetingJamListEndpoints, MeetingCreateGivesAnOutcomeNeverAnError) {
    struct Case {
        ServiceReply reply;
        bool answered;
        // Compared just for answered rows, so the 0 in the others is a filler and not an expected
        // value.
        std::uint16_t status;
        std::optional<std::string> id;
        bool meeting;
        std::optional<std::uint64_t> cap_ms;
        std::optional<std::string> relay_owner;
    };
    // Success is reported as 201 even when the service said 200, and it needs an id. A 503 still
    // counts as answered and keeps its status. A 200 without an id, one whose "meeting" is the
    // number 1 instead of a boolean, and a reply that comes too late all count as not answered.
    // Null and absent mean the same for capMs and relayOwner.
    const std::vector<Case> cases = {
        {{.status = 201, .body = R"({"id":"m1"})"}, true, 201, "m1", false, std::nullopt, std::nullopt},
        {{.status = 200, .body = R"({"id":"m2","meeting":true,"capMs":7200000,"relayOwner":"o"})"}, true, 201, "m2", true,
         7200000u, "o"},
        {{.status = 200, .body = R"({"id":"m3","capMs":null,"relayOwner":null})"}, true, 201, "m3", false, std::nullopt,
         std::nullopt},
        {{.status = 503, .body = R"({"error":"busy"})"}, true, 503, std::nullopt, false, std::nullopt, std::nullopt},
        {{.status = 200, .body = "{}"}, false, 0, std::nullopt, false, std::nullopt, std::nullopt},
        {{.status = 200, .body = R"({"id":"m","meeting":1})"}, false, 0, std::nullopt, false, std::nullopt, std::nullopt},
        {slow_reply(R"({"id":"late"})"), false, 0, std::nullopt, false, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        service.on("POST", "/api/recordings", c.reply);
        auto outcome = create_meeting_recording(client("tva_t"));
        EXPECT_EQ(outcome.answered, c.answered) << c.reply.body;
        if (c.answered) {
            EXPECT_EQ(outcome.status, c.status) << c.reply.body;
        }
        EXPECT_EQ(outcome.id, c.id) << c.reply.body;
        EXPECT_EQ(outcome.meeting, c.meeting) << c.reply.body;
        EXPECT_EQ(outcome.cap_ms, c.cap_ms) << c.reply.body;
        EXPECT_EQ(outcome.relay_owner, c.relay_owner) << c.reply.body;
    }
    // All rows send the same request, so looking at the first one is enough.
    auto request = service.requests()[0];
    EXPECT_EQ(request.body, R"({"capture":"audio","meeting":true,"offline":true})");
    EXPECT_EQ(request.header("authorization"), "Bearer tva_t");
    EXPECT_EQ(last_deadline(), 20s);

    // A refused connection also ends as an unanswered outcome and not as an error.
    EXPECT_FALSE(create_meeting_recording(client("tva_t", refused_origin())).answered);
}

TEST_F(MeetingJamListEndpoints, HandOverCallsReadAnyStatus) {
    const nlohmann::json transcript = {{"segments", {{{"start_ms", 0}, {"text", "hi"}}}}};
    service.on("POST", kRecordingPath + "/offline-handover",
               ServiceReply{.status = 409, .body = R"({"error":"x","missing":[0,2,"y",-4]})"});
    auto handover = post_offline_handover(client("tva_t"), kRecordingId, transcript, "own");
    EXPECT_TRUE(handover.answered);
    EXPECT_EQ(handover.status, 409);
    EXPECT_EQ(handover.code, "x");
    // Entries of "missing" that are no sequence number are dropped one by one: the string "y" and
    // -4 go, 0 and 2 stay, and the rest of the answer is still used.
    EXPECT_EQ(handover.missing, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(last_deadline(), 60s);
    auto request = service.requests()[0];
    EXPECT_EQ(request.body, transcript.dump());
    EXPECT_EQ(request.header("x-tolva-relay-owner"), "own");
    EXPECT_EQ(request.header("authorization"), "Bearer tva_t");
    EXPECT_EQ(request.header("content-type"), "application/json");

    // An empty body is no failure here: the status stands, the code is "" and nothing is missing.
    service.on("POST", kRecordingPath + "/offline-handover", ServiceReply{.status = 200});
    handover = post_offline_handover(client(), kRecordingId, transcript, std::nullopt);
    EXPECT_TRUE(handover.answered);
    EXPECT_EQ(handover.status, 200);
    EXPECT_EQ(handover.code, "");
    EXPECT_TRUE(handover.missing.empty());

    service.on("POST", kRecordingPath + "/meeting-transcript",
               ServiceReply{.status = 500, .body = "<html>down</html>", .content_type = "text/html"});
    // A body that is not JSON costs just the code; the status still reaches the caller, who can
    // tell a server failure from silence.
    auto posted = post_meeting_transcript(client(), kRecordingId, transcript.dump(), std::nullopt);
    EXPECT_TRUE(posted.answered);
    EXPECT_EQ(posted.status, 500);
    EXPECT_EQ(posted.code, "");

    service.on("POST", kRecordingPath + "/meeting-transcript",
               ServiceReply{.body = R"({"error":"gone","missing":[1]})"});
    posted = post_meeting_transcript(client(), kRecordingId, transcript.dump(), std::nullopt);
    EXPECT_EQ(posted.code, "gone");
    // Unlike the handover call, this one leaves "missing" empty even when the answer carries a
    // list.
    EXPECT_TRUE(posted.missing.empty());

    service.on("POST", kRecordingPath + "/meeting-transcript", slow_reply());
    EXPECT_FALSE(post_meeting_transcript(client(), kRecordingId, transcript.dump(), std::nullopt).answered);
}

TEST_F(MeetingJamListEndpoints, JamContextSendsFilesAndRevision) {
    EXPECT_EQ(jam_context_body({}, 3), R"({"files":[],"revision":3})");
    // The last two values are the size and the word count: "hello" is 5 bytes and 1 word. Both are
    // given by the caller. Keys come out in alphabetical order because nlohmann::json sorts them,
    // which makes comparing the whole text possible.
    EXPECT_EQ(jam_context_body({{"/a/b.txt", "hello", 5, 1}}, 4),
              R"({"files":[{"bytes":5,"path":"/a/b.txt","text":"hello","words":1}],"revision":4})");

    service.on("POST", kRecordingPath + "/jam/context", ServiceReply{.status = 204});
    ASSERT_TRUE(post_jam_context(client("tva_t"), kRecordingId, {}, 7, "own"));
    auto request = service.requests()[0];
    EXPECT_EQ(request.body, R"({"files":[],"revision":7})");
    EXPECT_EQ(request.header("x-tolva-relay-owner"), "own");
    EXPECT_EQ(last_deadline(), 10s);

    service.on("DELETE", kRecordingPath + "/jam/context", ServiceReply{.status = 401});
    auto cleared = clear_jam_context(client(), kRecordingId, "own");
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message, "You were signed out. Sign in again.");
    // Index 1, since the POST above was the first request of this test.
    request = service.requests()[1];
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.header("x-tolva-relay-owner"), "own");
    EXPECT_EQ(last_deadline(), 10s);
}

TEST_F(MeetingJamListEndpoints, JamWindowSendsSortedKeysWithUrlAlwaysPresent) {
    // The fields are app, title, text, words, time in milliseconds, source and address. "one two"
    // goes with 2 words at 4500 ms and comes out as "words":2 and "atMs":4500.
    JamWindowText page{"Safari", "Docs", "one two", 2, 4500, "page", std::string("https://x.test/a")};
    EXPECT_EQ(jam_window_body(page), R"({"app":"Safari","atMs":4500,"source":"page","text":"one two","title":"Docs",)"
                                     R"("url":"https://x.test/a","words":2})");
    JamWindowText no_address{"Safari", "", "", 0, 0, "page", std::nullopt};
    EXPECT_EQ(jam_window_body(no_address),
              R"({"app":"Safari","atMs":0,"source":"page","text":"","title":"","url":null,"words":0})");
    // Broken UTF-8 from another program is sent with replacement characters, not dropped or thrown.
    JamWindowText broken{"Term", "t", "ok \xFF end", 3, 1, "scrollback", std::nullopt};
    // The single byte FF turns into EF BF BD, the UTF-8 form of U+FFFD. The space after \xBD is
    // needed: a hex escape takes in all hex digits that follow, so the "e" of "end" would become
    // part of it.
    EXPECT_NE(jam_window_body(broken).find("ok \xEF\xBF\xBD end"), std::string::npos);

    service.on("POST", kRecordingPath + "/jam/window", ServiceReply{.status = 204});
    ASSERT_TRUE(post_jam_window(client("tva_t"), kRecordingId, "own", page));
    auto request = service.requests()[0];
    EXPECT_EQ(request.body, jam_window_body(page));
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("authorization"), "Bearer tva_t");
    EXPECT_EQ(request.header("x-tolva-relay-owner"), "own");
    EXPECT_EQ(last_deadline(), 10s);

    service.on("POST", kRecordingPath + "/jam/window", ServiceReply{.status = 503});
    auto refused = post_jam_window(client(), kRecordingId, std::nullopt, page);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_status(503));
    // Without an owner the header is left out altogether, not sent empty.
    EXPECT_FALSE(service.requests()[1].has_header("x-tolva-relay-owner"));
}

TEST_F(MeetingJamListEndpoints, ListRowsAreDecodedStrictly) {
    struct Case {
        std::string body;
        bool ok;
        std::size_t rows;
    };
    // An absent list means no rows, but null or a top-level array is refused. Unknown keys such as
    // "more" are ignored. stoppedAt and stopped_at name the same field, so giving both counts as a
    // repeated key, just like two titles. Numbers have to be whole and not negative, which rules
    // out 1500.5, -3 and true. One bad row fails the whole answer: the second row without an id
    // takes the valid first one down with it.
    const std::vector<Case> cases = {
        {R"({})", true, 0},
        {R"({"recordings":[]})", true, 0},
        {R"({"recordings":[{"id":"a","created_at":5}],"more":1})", true, 1},
        {R"({"recordings":[{"id":"a","stoppedAt":1,"stopped_at":2}]})", false, 0},
        {R"({"recordings":[{"id":"a","meeting":true}]})", false, 0},
        {R"({"recordings":[{"id":"a","durationMs":1500.5}]})", false, 0},
        {R"({"recordings":[{"id":"a","durationMs":-3}]})", false, 0},
        {R"({"recordings":[{"id":"a","state":null}]})", false, 0},
        {R"({"recordings":[{"id":"a"},{"state":"ready"}]})", false, 0},
        {R"({"recordings":null})", false, 0},
        {R"({"recordings":[{"id":"a","title":"x","title":"y"}]})", false, 0},
        {"[]", false, 0},
    };
    for (const auto &c : cases) {
        auto answer = read_mine_answer(c.body);
        EXPECT_EQ(bool(answer), c.ok) << c.body;
        if (answer) {
            EXPECT_EQ(answer->recordings.size(), c.rows) << c.body;
        }
    }
    // The old spelling created_at is read but written back as createdAt. An absent state becomes
    // "", while the other absent fields are written as null instead of being left out, so the keys
    // of a row stay the same.
    auto one = read_mine_answer(R"({"recordings":[{"id":"a","created_at":5}]})");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->recordings[0].created_at, 5u);
    EXPECT_EQ(one->recordings[0].state, "");
    EXPECT_EQ(mine_row_json(one->recordings[0]).dump(),
              R"({"id":"a","state":"","createdAt":5,"stoppedAt":null,"durationMs":null,"title":null,"capture":null,)"
              R"("meeting":null,"jam":null})");
}

TEST_F(MeetingJamListEndpoints, ListRequestPostsAnEmptyIdList) {
    service.on("POST", "/api/recordings/mine",
               ServiceReply{.body = R"({"recordings":[{"id":"a","state":"ready","durationMs":3,"jam":1}]})"});
    auto answer = request_recordings_list(client("tva_t"));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->recordings.size(), 1u);
    EXPECT_EQ(answer->recordings[0].jam, 1u);
    auto request = service.requests()[0];
    // The ids key is sent even when empty; the bearer token is what ties this request to an
    // account.
    EXPECT_EQ(request.body, R"({"ids":[]})");
    EXPECT_EQ(request.header("authorization"), "Bearer tva_t");
    EXPECT_FALSE(request.has_header("x-tolva-relay-owner"));
    EXPECT_EQ(last_deadline(), 15s);
}

TEST(PolishAnswer, NeedsItsText) {
    EXPECT_EQ(read_polish_answer(R"({"text":"Hello.","model":"x"})")->text, "Hello.");
    // An answer without text, or with text that is not a string, is refused, while an extra key
    // such as "model" does no harm.
    EXPECT_FALSE(read_polish_answer(R"({"model":"x"})"));
    EXPECT_FALSE(read_polish_answer(R"({"text":5})"));
}

} // namespace
} // namespace tolva::test
