/*
 * Drives the calls that create, fill, stop and delete a recording against a scripted service and
 * checks both sides: the result the caller gets and the request the service logged. A test
 * registers a reply for a method and path, makes the call through a client, then reads the log.
 * The log grows until it is cleared, so index 0 is the first request since then, not the latest.
 * Other tests need no service and hand bodies straight to the decoders, some of them very large to
 * hold reading to a time limit.
 */
#include <gtest/gtest.h>

#include <functional>

#include "json_lists.h"
#include "service/account.h"
#include "service/meeting_jam_list_endpoints.h"
#include "service/recording_endpoints.h"
#include "service/sign_in.h"
#include "service_fixture.h"
#include "timed_call.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;

// The id here has to equal the fixture's kRecordingId, because the create test compares the
// decoded id with that constant.
const std::string kCreated = R"({"id":"Ab3-_xYz0123","capMs":3600000,"wsAudioPath":"/relay/a"})";

class RecordingEndpoints : public ServiceTest {};

// Bodies are compared as text, so the order of the keys and the escaping of quotes count, not just
// the values. Without a request id the requestId key is left out altogether rather than sent as
// null.
TEST_F(RecordingEndpoints, ScreenCreateSendsThreeOrFourKeysInOrder) {
    EXPECT_EQ(screen_create_body(std::nullopt), R"({"displaySurface":"monitor","mode":"silent","purpose":"findings"})");
    EXPECT_EQ(screen_create_body("req456789012"),
              R"({"displaySurface":"monitor","mode":"silent","purpose":"findings","requestId":"req456789012"})");
    EXPECT_EQ(jam_create_body({"Safari", "Docs \"draft\""}),
              R"({"displaySurface":"window","jam":true,"window":{"app":"Safari","title":"Docs \"draft\""}})");
}

TEST_F(RecordingEndpoints, CreateCallPostsTheBodyWithBearerOnly) {
    service.on("POST", "/api/recordings", ServiceReply{.status = 201, .body = kCreated});
    auto created = create_screen_recording(client("tva_t"), "req456789012");
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(created->id, kRecordingId);
    EXPECT_EQ(created->cap_ms, 3600000u);
    EXPECT_EQ(created->ws_audio_path, "/relay/a");
    // The reply names neither relayOwner nor jam: a missing owner decodes to an empty optional and
    // a missing jam to false, so neither is an error.
    EXPECT_FALSE(created->relay_owner);
    EXPECT_FALSE(created->jam);
    EXPECT_EQ(last_deadline(), 20s);

    auto requests = service.requests_to("/api/recordings");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, screen_create_body("req456789012"));
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tva_t");
    EXPECT_FALSE(requests[0].has_header("x-tolva-relay-owner"));

    // Clearing the log makes the jam request number 0; without it the index below would still find
    // the screen request.
    service.clear_log();
    ASSERT_TRUE(create_jam_recording(client(), {"Notes", "Plan"}));
    EXPECT_EQ(service.requests()[0].body, jam_create_body({"Notes", "Plan"}));
}

// One bad member refuses the whole answer, and unknown members are ignored. Null is not treated
// alike everywhere: relayOwner may be null, jam may not. A key given twice is refused too, unlike
// in read_answer_notes, where the later one counts.
TEST_F(RecordingEndpoints, CreateAnswersAreDecodedStrictly) {
    struct Case {
        std::string body;
        bool ok;
    };
    const std::vector<Case> cases = {
        {kCreated, true},
        {R"({"id":"a","capMs":1,"wsAudioPath":"/w","relayOwner":null,"jam":true,"extra":[1]})", true},
        {R"({"id":"a","capMs":-1,"wsAudioPath":"/w"})", false},
        {R"({"id":"a","capMs":"1","wsAudioPath":"/w"})", false},
        {R"({"id":"a","capMs":1.5,"wsAudioPath":"/w"})", false},
        {R"({"id":"a","capMs":1})", false},
        {R"({"capMs":1,"wsAudioPath":"/w"})", false},
        {R"({"id":"a","capMs":1,"wsAudioPath":"/w","jam":null})", false},
        {R"({"id":"a","id":"b","capMs":1,"wsAudioPath":"/w"})", false},
        {R"([1,2])", false},
        {"not json", false},
    };
    for (const auto &c : cases) {
        auto created = read_created(HttpResponse{200, c.body});
        EXPECT_EQ(bool(created), c.ok) << c.body;
        if (!c.ok) {
            // The status is 200 in these cases, yet the error is Transport: an answer that can't
            // be decoded is reported as if no usable answer had come, not as a refusal by the
            // service.
            EXPECT_EQ(created.error().kind, ApiError::Kind::Transport) << c.body;
        }
    }
    auto full = read_created(HttpResponse{200, R"({"id":"a","capMs":1,"wsAudioPath":"/w","relayOwner":"o","jam":true})"});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->relay_owner, "o");
    EXPECT_TRUE(full->jam);
}

// A refusal keeps two things apart for the caller: the HTTP status, and the code taken from the
// error member of the body.
TEST_F(RecordingEndpoints, CreateFailuresCarryTheirSentence) {
    service.on("POST", "/api/recordings", ServiceReply{.status = 403, .body = R"({"error":"jam_not_enabled"})"});
    auto created = create_jam_recording(client(), {"a", "b"});
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is_status(403));
    EXPECT_EQ(created.error().code, "jam_not_enabled");
}

TEST_F(RecordingEndpoints, SegmentUploadSendsTheBytesUnchanged) {
    service.on("POST", kRecordingPath + "/video-chunks", ServiceReply{.status = 200});
    // The length 7 is needed: the bytes start with a NUL, and a string built from the literal
    // alone would stop there and be empty. The NUL at each end and the 0xFF, which is not valid
    // UTF-8, show that the body is sent as raw bytes.
    std::string bytes("\0\x01mp4\xff\0", 7);
    ASSERT_TRUE(upload_segment(client("tva_t"), kRecordingId, 0, bytes, "owner-9"));
    EXPECT_EQ(last_deadline(), 30s);
    auto request = service.requests()[0];
    EXPECT_EQ(request.target, kRecordingPath + "/video-chunks?seq=0");
    EXPECT_EQ(request.body, bytes);
    EXPECT_EQ(request.header("content-type"), "video/mp4");
    EXPECT_EQ(request.header("authorization"), "Bearer tva_t");
    EXPECT_EQ(request.header("x-tolva-relay-owner"), "owner-9");

    service.on("POST", kRecordingPath + "/video-chunks", ServiceReply{.status = 413});
    // This is the largest 32-bit unsigned number; as a signed value it would come out as -1 in the
    // query. The log was not cleared, so the check below takes the last request, not the first.
    auto refused = upload_segment(client(), kRecordingId, 4294967295u, bytes, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_status(413));
    EXPECT_EQ(service.requests().back().query_value("seq"), "4294967295");
}

// Failures fall into two groups: 400, 404, 410 and 413 are final, while 401, 409, 507, a late
// answer and a dropped connection are plain Failed. A status moved from one group to the other
// changes what the caller is told about the recording, so each one is listed by itself.
TEST_F(RecordingEndpoints, DeclaringTheTotalSortsEachFailure) {
    struct Case {
        ServiceReply reply;
        DeclareOutcome outcome;
    };
    const std::vector<Case> cases = {
        {{.status = 200}, DeclareOutcome::Declared},   {{.status = 204}, DeclareOutcome::Declared},
        {{.status = 400}, DeclareOutcome::RefusedForGood}, {{.status = 404}, DeclareOutcome::RefusedForGood},
        {{.status = 410}, DeclareOutcome::RefusedForGood}, {{.status = 413}, DeclareOutcome::RefusedForGood},
        {{.status = 507}, DeclareOutcome::Failed},     {{.status = 409}, DeclareOutcome::Failed},
        {{.status = 401}, DeclareOutcome::Failed},     {slow_reply(), DeclareOutcome::Failed},
        {{.drop = true}, DeclareOutcome::Failed},
    };
    for (const auto &c : cases) {
        service.on("POST", kRecordingPath + "/video-chunks", c.reply);
        EXPECT_EQ(declare_video_total(client(), kRecordingId, "own", 12), c.outcome) << c.reply.status;
    }
    // Each round sends the same request, so looking at the first one is enough for the target and
    // the header.
    auto request = service.requests()[0];
    EXPECT_EQ(request.target, kRecordingPath + "/video-chunks?commit=1&declared=12");
    EXPECT_EQ(request.header("x-tolva-relay-owner"), "own");
    EXPECT_EQ(last_deadline(), 30s);
}

TEST_F(RecordingEndpoints, MissingSegmentsTakeOnlyNonNegativeIntegers) {
    struct Case {
        std::string body;
        std::vector<std::uint32_t> missing;
    };
    // Elements that don't fit are skipped one by one and the rest keep their order. 4294967296 is
    // one more than 32 bits hold; cut down to 32 bits it would become 0 and the result would be 0,
    // 0, 1 instead of 0, 1. Valid JSON of another shape, even a bare string, means that nothing is
    // missing.
    const std::vector<Case> cases = {
        {R"({"missing":[3,"x",-1,7,2.5]})", {3, 7}},
        {R"({"missing":[0,4294967296,1]})", {0, 1}},
        {R"({"missing":null})", {}},
        {R"({})", {}},
        {R"([])", {}},
        {R"("text")", {}},
    };
    for (const auto &c : cases) {
        service.on("GET", kRecordingPath + "/video-chunks", ServiceReply{.body = c.body});
        auto missing = ask_missing_segments(client("tva_t"), kRecordingId, 9);
        ASSERT_TRUE(missing) << c.body;
        EXPECT_EQ(*missing, c.missing) << c.body;
    }
    // This request came from the client that holds a token, so the missing authorization header
    // shows that the call leaves the token out, not that there was none to send.
    auto request = service.requests()[0];
    EXPECT_EQ(request.target, kRecordingPath + "/video-chunks?declared=9");
    EXPECT_FALSE(request.has_header("authorization"));
    EXPECT_FALSE(request.has_header("x-tolva-relay-owner"));

    // Text that is not JSON must fail rather than give an empty list, since an empty list would
    // read as every segment having arrived.
    service.on("GET", kRecordingPath + "/video-chunks", ServiceReply{.body = "<html>"});
    auto broken = ask_missing_segments(client(), kRecordingId, 9);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ApiError::Kind::Transport);
}

// The notes are read as a tree of the answer would have them: a later member of a name counts, and
// elements of "missing" that are no part number are passed over whatever their shape.
TEST(AnswerNotes, ReadAsLenientlyAsATree) {
    struct Case {
        const char *body;
        // Empty optional: the body is not JSON and there are no notes at all. Empty string: it is
        // JSON, but its last error member is absent or no string.
        std::optional<std::string> code;
        std::vector<std::uint32_t> missing;
    };
    // The later member replaces the earlier one even when its own shape is of no use: a list
    // followed by "x" gives no parts, and "a" followed by an object gives no code. Lists are
    // replaced, not joined, so [5] and then [5,5] give 5 twice, not three times; repeats within
    // one list are kept.
    const Case cases[] = {
        {R"({"error":"gone","missing":[1,[2],{"a":3},4]})", "gone", {1, 4}},
        {R"({"missing":[1],"missing":[2,3]})", "", {2, 3}},
        {R"({"missing":[1],"missing":"x"})", "", {}},
        {R"({"error":"a","error":{"b":1},"missing":[5],"missing":[5,5]})", "", {5, 5}},
        {R"({"error":1,"error":"b"})", "b", {}},
        {R"([{"error":"a"}])", "", {}},
        {"<html>", std::nullopt, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        const auto notes = read_answer_notes(c.body);
        ASSERT_EQ(notes.has_value(), c.code.has_value());
        // The ASSERT above has made sure that both sides are present or both are empty, so past
        // this line the expected code can be dereferenced as well.
        if (!notes) continue;
        EXPECT_EQ(notes->code, *c.code);
        EXPECT_EQ(notes->missing, c.missing);
    }
}

// Every answer the service gives is read in time in step with its size, whatever it holds besides
// what the program reads: 160,000 empty objects in one list (half a megabyte) in well under a second.
TEST(ServiceAnswers, ManyEmptyObjectsInOneListAreReadAtOnce) {
    const std::string objects = json_list("[", "{}", "]", 160'000);
    struct Case {
        const char *what;
        std::string body;
        // Tells whether the decoder gave the result expected for this body, which is not always
        // success: rows without an id must be refused, and the refusal case must still find its
        // code beside the long list.
        std::function<bool(const std::string &)> reads;
    };
    const Case cases[] = {
        {"create", R"({"id":"AbCdEfGhIjKl","capMs":1,"wsAudioPath":"/w","x":)" + objects + "}",
         [](const std::string &body) { return read_created(HttpResponse{201, body}).has_value(); }},
        {"session", R"({"accounts":true,"user":{"email":"e","x":)" + objects + "}}",
         [](const std::string &body) { return read_session_info(body).has_value(); }},
        {"token", R"({"token":"t","user":{"email":"e"},"x":)" + objects + "}",
         [](const std::string &body) { return read_token_grant(body).has_value(); }},
        {"recordings list", R"({"recordings":[{"id":"a","x":)" + objects + "}]}",
         [](const std::string &body) { return read_mine_answer(body).has_value(); }},
        {"recordings list of empty rows", R"({"recordings":)" + objects + "}",
         [](const std::string &body) { return !read_mine_answer(body).has_value(); }},
        {"polish", R"({"text":"t","x":)" + objects + "}",
         [](const std::string &body) { return read_polish_answer(body).has_value(); }},
        {"missing list", R"({"missing":)" + objects + "}",
         [](const std::string &body) { return read_answer_notes(body).has_value(); }},
        {"refusal", R"({"error":"busy","x":)" + objects + "}",
         [](const std::string &body) { return check_answer(HttpResponse{503, body}).error().code == "busy"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = timed([&] { return c.reads(c.body); }, std::chrono::seconds(60));
        EXPECT_LT(read.seconds, 1.0);
        EXPECT_TRUE(read.value);
    }
}

// The stop answer the drain waits for: of 160,000 empty objects, and of the largest size an answer
// may have, it is taken as soon as it has arrived.
TEST_F(RecordingEndpoints, AStopAnswerOfManyEmptyObjectsIsTakenAtOnce) {
    const StopBody body{"user", 1000, 2, {}, std::nullopt, std::nullopt, std::nullopt};
    constexpr std::string_view kHead = R"({"committed":true,"x":[)";
    // The second count is worked out from the size limit, the head and the tail, so the body stays
    // within kMaxAnswerBytes if that limit changes.
    for (const auto count : {std::size_t{160'000}, copies_within(kMaxAnswerBytes, kHead, "{}", "]}")}) {
        SCOPED_TRACE(count);
        service.on("POST", kRecordingPath + "/stop", ServiceReply{.body = json_list(kHead, "{}", "]}", count)});
        // The answer's own time limit, not the tests' second: the largest answer takes a moment to arrive.
        const auto api = new_api_client(service.origin(), "tva_t");
        const auto stopped = timed([&] { return post_stop(api, kRecordingId, body); }, std::chrono::seconds(140));
        ASSERT_TRUE(stopped.value) << stopped.value.error().message;
        EXPECT_TRUE(stopped.value->committed);
        // The largest answer gets ten seconds because its transfer is timed too; the smaller one
        // must be taken within a second.
        EXPECT_LT(stopped.seconds, count == 160'000 ? 1.0 : 10.0);
        service.clear_log();
    }
}

// Absent values are written in two ways: relayOwner stays in the body as null, while the two click
// times are left out. The initialisers go by position, so 700 is clickToFinishMs and 800
// clickToStopMs; swapping those fields in StopBody would still compile and fail only here.
TEST_F(RecordingEndpoints, StopBodyKeepsItsKeyOrder) {
    EXPECT_EQ(stop_body_json({"user", 1234, 5, {}, std::nullopt, std::nullopt, std::nullopt}),
              R"({"reason":"user","durationMs":1234,"expectedVideoChunks":5,"audioGaps":[],"relayOwner":null})");
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps = {{10, 20}, {30, 45}};
    EXPECT_EQ(stop_body_json({"cap", 9, 1, gaps, "own", 700, 800}),
              R"({"reason":"cap","durationMs":9,"expectedVideoChunks":1,"audioGaps":[{"fromMs":10,"toMs":20},)"
              R"({"fromMs":30,"toMs":45}],"relayOwner":"own","clickToFinishMs":700,"clickToStopMs":800})");
}

TEST_F(RecordingEndpoints, StopTriesASecondTimeOnlyWithoutAnAnswer) {
    const StopBody body{"user", 1000, 2, {}, "own", std::nullopt, std::nullopt};
    const std::string path = kRecordingPath + "/stop";

    // The script hands out its replies in order, one for each request: the first attempt gets the
    // slow reply, the second the answer.
    service.script("POST", path, {slow_reply(), ServiceReply{.body = R"({"committed":true})"}});
    auto stopped = post_stop(client("tva_t"), kRecordingId, body);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_TRUE(stopped->committed);
    auto requests = service.requests_to(path);
    ASSERT_EQ(requests.size(), 2u);
    // The repeat must be the same stop, byte for byte. The owner travels inside this body, so
    // unlike a segment upload the request carries no owner header.
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_EQ(requests[1].body, stop_body_json(body));
    EXPECT_EQ(requests[1].header("authorization"), "Bearer tva_t");
    EXPECT_FALSE(requests[1].has_header("x-tolva-relay-owner"));
    EXPECT_EQ(last_deadline(), 10s);

    struct Case {
        ServiceReply first;
        std::size_t requests;
        ApiError::Kind kind;
        std::uint16_t status;
    };
    // What decides on a second attempt is whether an answer came, not whether it was good. 409 is
    // an answer, and so is {} although it lacks committed and counts as Transport, so both stop
    // after one request. A dropped connection gives none and is tried twice; status stays 0 when
    // there is no refusal to report.
    const std::vector<Case> failures = {
        {{.status = 409, .body = R"({"error":"x"})"}, 1, ApiError::Kind::Status, 409},
        {{.body = "{}"}, 1, ApiError::Kind::Transport, 0},
        {{.drop = true}, 2, ApiError::Kind::Transport, 0},
    };
    for (const auto &c : failures) {
        service.clear_log();
        service.on("POST", path, c.first);
        auto failed = post_stop(client(), kRecordingId, body);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, c.kind);
        EXPECT_EQ(failed.error().status, c.status);
        EXPECT_EQ(service.requests_to(path).size(), c.requests);
    }
}

// The call hands back no result, so a refusal, a late answer and a refused connection pass without
// a word to the caller. Three deletes are made but two are logged, as the last goes to an origin
// that refuses the connection.
TEST_F(RecordingEndpoints, DeleteReturnsWhateverHappens) {
    service.on("DELETE", kRecordingPath, ServiceReply{.status = 500});
    delete_recording(client("tva_t"), kRecordingId);
    service.on("DELETE", kRecordingPath, slow_reply());
    delete_recording(client(), kRecordingId);
    delete_recording(client("tva_t", refused_origin()), kRecordingId);
    auto requests = service.requests_to(kRecordingPath);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tva_t");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(last_deadline(), 10s);
}

} // namespace
} // namespace tolva::test
