/*
 * Checks how a session answer is decoded and how the calls that fetch and end a session look on
 * the wire. The first test hands bodies straight to read_session_info() with no service involved;
 * the second scripts the fixture's service, calls it through a client and then reads back the
 * requests it recorded. Those requests pile up in order through the test, so the indexes 0 and 1
 * depend on the order of the calls.
 */
#include <gtest/gtest.h>

#include "service/account.h"
#include "service_fixture.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;

TEST(SessionInfoReading, FollowsPresenceRules) {
    struct Case {
        std::string body;
        bool ok;
        bool accounts = false;
        bool signed_out = false;
        std::optional<bool> meetings;
        std::optional<UserInfo> user;
    };
    // Absent and null count the same for meetings, user and a user's name. signedOut may be absent
    // but not null, and accounts must be there as a boolean. A user without an email, or a key
    // repeated at either level, spoils the whole body.
    const std::vector<Case> cases = {
        {R"({"accounts":true})", true, true, false, std::nullopt, std::nullopt},
        {R"({"accounts":false,"signedOut":true,"meetings":null,"user":null})", true, false, true, std::nullopt, std::nullopt},
        {R"({"accounts":true,"meetings":false,"user":{"email":"a@b.c"}})", true, true, false, false, UserInfo{"a@b.c", {}}},
        {R"({"accounts":true,"user":{"email":"a@b.c","name":null}})", true, true, false, std::nullopt, UserInfo{"a@b.c", {}}},
        {R"({"accounts":true,"user":{"email":"a@b.c","name":"Ann","plan":"x"}})", true, true, false, std::nullopt,
         UserInfo{"a@b.c", "Ann"}},
        {R"({"signedOut":true})", false},
        {R"({"accounts":true,"user":{"name":"Ann"}})", false},
        {R"({"accounts":"yes"})", false},
        {R"({"accounts":true,"accounts":false})", false},
        {R"({"accounts":true,"user":{"email":"a","email":"b"}})", false},
        {R"({"accounts":true,"signedOut":null})", false},
        {"", false},
    };
    for (const auto &c : cases) {
        auto session = read_session_info(c.body);
        ASSERT_EQ(bool(session), c.ok) << c.body;
        // A refused body leaves no session to dereference, so the row ends once the kind of error
        // is checked.
        if (!session) {
            EXPECT_EQ(session.error().kind, ApiError::Kind::Transport);
            continue;
        }
        EXPECT_EQ(session->accounts, c.accounts) << c.body;
        EXPECT_EQ(session->signed_out, c.signed_out) << c.body;
        EXPECT_EQ(session->meetings, c.meetings) << c.body;
        EXPECT_EQ(session->user, c.user) << c.body;
    }
}

class SessionCalls : public ServiceTest {};

TEST_F(SessionCalls, CheckAndEndTheSession) {
    service.on("GET", "/api/mobile/session", ServiceReply{.body = R"({"accounts":true,"user":{"email":"a@b.c"}})"});
    auto session = fetch_session(client("tva_t"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user->email, "a@b.c");
    EXPECT_EQ(last_deadline(), 15s);
    auto request = service.requests()[0];
    EXPECT_EQ(request.header("authorization"), "Bearer tva_t");
    EXPECT_FALSE(request.has_header("x-tolva-relay-owner"));

    fetch_session(client(std::nullopt));
    EXPECT_FALSE(service.requests()[1].has_header("authorization"));

    // Scripting the same route again replaces its reply for the calls that follow.
    service.on("GET", "/api/mobile/session", slow_reply());
    auto late = fetch_session(client());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "The server took too long to answer.");

    service.on("DELETE", "/api/mobile/session", ServiceReply{.status = 204});
    EXPECT_TRUE(delete_session(client("tva_t")));
    EXPECT_EQ(last_deadline(), 10s);
    // The path was asked with GET before, so the DELETE is the last entry recorded for it.
    auto ended = service.requests_to("/api/mobile/session").back();
    EXPECT_EQ(ended.method, "DELETE");
    EXPECT_EQ(ended.header("authorization"), "Bearer tva_t");
    EXPECT_EQ(ended.body, "");

    service.on("DELETE", "/api/mobile/session", ServiceReply{.status = 401});
    EXPECT_FALSE(delete_session(client("tva_t")));
}

} // namespace
} // namespace tolva::test
