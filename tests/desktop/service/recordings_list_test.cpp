/*
 * Checks how the list of recordings is asked for and rewritten: the service's rows come in with
 * their own spelling and extras, and go out as JSON rows of a fixed form, at most fifty. Failures
 * of different kinds end in one sentence for the user, and the log line alone tells them apart.
 */
#include <gtest/gtest.h>

#include "fake_account_host.h"
#include "service/recordings_list.h"
#include "service_fixture.h"

namespace tolva::test {
namespace {

class RecordingsList : public ServiceTest {};

std::string rows_body(int count) {
    auto rows = nlohmann::json::array();
    for (int i = 0; i < count; ++i) rows.push_back({{"id", "r" + std::to_string(i)}, {"state", "ready"}});
    return nlohmann::json{{"recordings", rows}}.dump();
}

// Of the 60 rows r0 to r59 the first 50 are kept, so the last one is r49. The request sends an
// empty ids list, not a body without the key.
TEST_F(RecordingsList, AnswersAtMostFiftyRowsInTheServicesOrder) {
    service.on("POST", "/api/recordings/mine", ServiceReply{.body = rows_body(60)});
    auto rows = recordings_list(client("tva_t"));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 50u);
    EXPECT_EQ((*rows)[0]["id"], "r0");
    EXPECT_EQ((*rows)[49]["id"], "r49");
    EXPECT_EQ(service.requests()[0].body, R"({"ids":[]})");
}

TEST_F(RecordingsList, WritesEveryRowWithAllNineKeys) {
    service.on("POST", "/api/recordings/mine",
               ServiceReply{.body = R"({"recordings":[{"id":"a","stopped_at":9,"capture":"audio","extra":true}],"next":1})"});
    auto rows = recordings_list(client(std::nullopt));
    ASSERT_TRUE(rows);
    // A missing state becomes an empty string, the other missing values null. stopped_at in the
    // reply comes out as stoppedAt; extra and next are dropped.
    EXPECT_EQ(rows->dump(), R"([{"id":"a","state":"","createdAt":null,"stoppedAt":9,"durationMs":null,"title":null,)"
                            R"("capture":"audio","meeting":null,"jam":null}])");
    EXPECT_FALSE(service.requests()[0].has_header("authorization"));

    for (std::string body : {"{}", R"({"recordings":[]})"}) {
        service.on("POST", "/api/recordings/mine", ServiceReply{.body = body});
        auto empty = recordings_list(client());
        ASSERT_TRUE(empty) << body;
        EXPECT_EQ(empty->dump(), "[]");
    }
}

TEST_F(RecordingsList, EveryFailureGivesOneSentenceAndLogsItsKind) {
    struct Case {
        ServiceReply reply;
        std::string kind;
    };
    // One faulty row, without an id or with a fractional duration, fails the whole list. An error
    // status is logged as server; an unreadable answer counts as network, like none at all.
    const std::vector<Case> cases = {
        {{.status = 503}, "server"},
        {{.status = 401, .body = R"({"error":"sign_in_required"})"}, "server"},
        {{.body = R"({"recordings":[{"state":"ready"}]})"}, "network"},
        {{.body = R"({"recordings":[{"id":"a","durationMs":1500.5}]})"}, "network"},
        {{.body = "<html>"}, "network"},
        {slow_reply(), "network"},
        {{.drop = true}, "network"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        service.on("POST", "/api/recordings/mine", c.reply);
        auto rows = recordings_list(client());
        ASSERT_FALSE(rows) << c.reply.body;
        EXPECT_EQ(rows.error(), "Couldn't load your recordings.");
        EXPECT_EQ(log.text(), "[tolva/recordings] list failed: " + c.kind + "\n") << c.reply.body;
    }
}

} // namespace
} // namespace tolva::test
