// Side posts and frame stills against the stand-in service.
#include "recording/frame_upload.h"
#include "service/side_post.h"

#include "captured_log.h"
#include "stand_in_service.h"
#include "solid_frame.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

using namespace std::chrono_literals;
using test::jpeg_size;
using test::solid_frame;
using test::ServiceReply;

TEST(SidePost, RetriesAndRefusals) {
    // In this table 500, 503, 507 and a dropped connection are tried again, up to three attempts,
    // while 302, 401, 404 and 429 end the post at once. The last attempt decides the error: 507
    // followed by 404 makes two requests and reports the 404.
    struct Case {
        const char *what;
        std::vector<ServiceReply> replies;
        std::size_t attempts;
        bool ok;
        std::string error;
    } cases[] = {
        {"accepted", {{.status = 201}}, 1, true, ""},
        {"busy three times", {{.status = 503}}, 3, false, "Tolva is busy right now. Try again in a minute."},
        {"server error, then accepted", {{.status = 500}, {.status = 204}}, 2, true, ""},
        {"dropped twice, then accepted", {{.drop = true}, {.drop = true}, {.status = 200}}, 3, true, ""},
        {"not found", {{.status = 404}}, 1, false, "The server answered 404."},
        {"too many", {{.status = 429}}, 1, false,
         "Too many recordings from this network. Try again in a few minutes."},
        {"signed out", {{.status = 401}}, 1, false, "You were signed out. Sign in again."},
        {"out of space, then not found", {{.status = 507}, {.status = 404}}, 2, false, "The server answered 404."},
        {"redirect is no success", {{.status = 302}}, 1, false, "The server answered 302."},
    };
    for (const auto &c : cases) {
        test::StandInService service;
        // The last scripted reply also serves later attempts: the busy case lists a single 503 and
        // expects three requests.
        service.script("POST", "/side", c.replies);
        auto api = new_api_client(service.origin(), "bearer-1");
        auto result = post_with_retries(api, service.origin() + "/side", std::string("abc"), std::nullopt, std::nullopt);
        EXPECT_EQ(service.requests_to("/side").size(), c.attempts) << c.what;
        EXPECT_EQ(result.has_value(), c.ok) << c.what;
        // The error is read only when a failure was expected and did happen, because a successful
        // result holds none; a mismatch is already reported above.
        if (!c.ok && !result) {
            EXPECT_EQ(result.error().text(), c.error) << c.what;
        }
    }
}

TEST(SidePost, DroppedEveryTimeGivesTheLastTransportError) {
    test::StandInService service;
    service.on("POST", "/side", ServiceReply{.drop = true});
    auto api = new_api_client(service.origin(), std::nullopt);
    auto result = post_with_retries(api, service.origin() + "/side", std::string("x"), std::nullopt, std::nullopt);
    ASSERT_FALSE(result);
    // A dropped connection brings no status, so the caller tells this case by the error's kind.
    EXPECT_EQ(result.error().kind, ApiError::Kind::Transport);
    EXPECT_EQ(service.requests_to("/side").size(), 3u);
}

TEST(SidePost, EachAttemptHasFiveSecondsAndTimesOut) {
    test::StandInService service;
    service.on("POST", "/side", ServiceReply{.delay = 2s});
    std::vector<std::chrono::milliseconds> deadlines;
    std::mutex mutex;
    HttpOptions options;
    // The limit cuts the real wait to 100 ms, well below the 2 s delay of the reply, so three
    // timeouts take a fraction of a second. The observer still sees the deadline that was asked
    // for.
    options.deadline_limit = 100ms;
    options.observe = [&](const HttpRequest &request) {
        std::lock_guard lock(mutex);
        deadlines.push_back(request.deadline);
    };
    auto api = new_api_client(service.origin(), std::nullopt, options);
    auto result = post_with_retries(api, service.origin() + "/side", std::string("x"), std::nullopt, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "The server took too long to answer.");
    // Three entries show that a timeout is tried again and that each attempt gets the full five
    // seconds, not a share of one total.
    EXPECT_EQ(deadlines, (std::vector<std::chrono::milliseconds>{5000ms, 5000ms, 5000ms}));
}

TEST(SidePost, HeadersAndBodies) {
    test::StandInService service;
    service.on("POST", "/side", ServiceReply{.status = 200});
    auto api = new_api_client(service.origin(), "bearer-1");

    // The explicit length covers two raw bytes and four letters. The bytes are not valid UTF-8, so
    // the body must pass through as binary.
    ASSERT_TRUE(post_with_retries(api, service.origin() + "/side", std::string("\xFF\xD8jpeg", 6),
                                  std::string("image/jpeg"), std::string("owner-7")));
    // No content type is given, so the JSON body must bring its own. The keys arrive sorted, a
    // before b, because nlohmann::json keeps objects in key order.
    ASSERT_TRUE(post_with_retries(api, service.origin() + "/side", nlohmann::json{{"b", 2}, {"a", "x"}}, std::nullopt,
                                  std::nullopt));
    auto tokenless = new_api_client(service.origin(), std::nullopt);
    // An empty text body without a type must not produce a content-type header.
    ASSERT_TRUE(post_with_retries(tokenless, service.origin() + "/side", std::string(), std::nullopt, std::nullopt));

    auto requests = service.requests_to("/side");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer bearer-1");
    EXPECT_EQ(requests[0].header("x-tolva-relay-owner"), "owner-7");
    EXPECT_EQ(requests[0].header("content-type"), "image/jpeg");
    EXPECT_EQ(requests[0].body, std::string("\xFF\xD8jpeg", 6));

    EXPECT_FALSE(requests[1].has_header("x-tolva-relay-owner"));
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
    EXPECT_EQ(requests[1].body, R"({"a":"x","b":2})");

    EXPECT_FALSE(requests[2].has_header("authorization"));
    EXPECT_FALSE(requests[2].has_header("content-type"));
}

TEST(FrameUrl, ReasonIsPercentEncoded) {
    // Letters, digits and the marks - . _ ~ stay as they are, and every other byte becomes a
    // percent sign with two hex digits. Encoding goes by byte, so the two-byte é turns into
    // %C3%A9, and a space is %20, not a plus. Left raw, the second reason would add a width
    // parameter of its own to the address.
    struct Case {
        std::string reason, encoded;
    } cases[] = {
        {"click", "click"},
        {"a&width=9999", "a%26width%3D9999"},
        {"two words", "two%20words"},
        {"plus+hash#q?", "plus%2Bhash%23q%3F"},
        {"caf\xC3\xA9 \xE2\x9C\x93", "caf%C3%A9%20%E2%9C%93"},
        {"safe-._~", "safe-._~"},
        {"", ""},
        {"100%", "100%25"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(percent_encode_query_value(c.reason), c.encoded) << c.reason;
        EXPECT_EQ(frame_upload_url("https://tolva.test", "abcdefghijkl", 1234, c.reason, 1600, 900),
                  "https://tolva.test/api/recordings/abcdefghijkl/frames?tMs=1234&reason=" + c.encoded +
                      "&width=1600&height=900");
    }
}

// Holds both ends of the relay channel, so a test can read what an upload queued without a relay
// running.
class FrameUploadTest : public ::testing::Test {
protected:
    FrameUploadTest() {
        auto [sender, receiver] = make_channel<RelayCommand>(kRelayCommandCapacity);
        relay_ = std::move(sender);
        relay_rx_ = std::move(receiver);
    }

    FrameUploadTarget target() {
        // The owner is passed as a callback that reads owner_ when called, so the upload sees the
        // value of that moment.
        return FrameUploadTarget{api_, kId, capture_, relay_, [this] { return owner_; }};
    }

    // Empties the queue without blocking and keeps only the images. Other commands are thrown
    // away, and a second call returns only what was queued since.
    std::vector<Bytes> relayed_images() {
        std::vector<Bytes> images;
        RelayCommand command;
        while (relay_rx_.try_recv(command) == Receiver<RelayCommand>::Status::Item)
            if (auto *image = std::get_if<RelayCommand::Image>(&command.value)) images.push_back(image->jpeg);
        return images;
    }

    static constexpr const char *kId = "abcdefghijkl";
    // The path contains kId and must change together with it.
    static constexpr const char *kPath = "/api/recordings/abcdefghijkl/frames";
    test::CapturedLog log_{{"tolva_app_lib::session"}};
    test::StandInService service_;
    ApiClient api_ = new_api_client(service_.origin(), "bearer-1");
    CaptureShared capture_;
    RelayCommandSender relay_;
    Receiver<RelayCommand> relay_rx_;
    std::optional<std::string> owner_ = "owner-1";
};

TEST_F(FrameUploadTest, UploadsTheStillAndRelaysTheLiveCopy) {
    service_.on("POST", kPath, ServiceReply{.status = 201});
    capture_.latest_frame = solid_frame(1920, 1080, 200);
    // The frame is 1920 by 1080. The posted still has a long side of 1600, which gives 1080 * 1600
    // / 1920 = 900; the live copy has 384, which gives 216.
    EXPECT_TRUE(upload_frame_to(target(), 4321, "page click & more", kLiveMaxSide, true));

    auto requests = service_.requests_to(kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "tMs=4321&reason=page%20click%20%26%20more&width=1600&height=900");
    EXPECT_EQ(requests[0].header("content-type"), "image/jpeg");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer bearer-1");
    EXPECT_EQ(requests[0].header("x-tolva-relay-owner"), "owner-1");
    EXPECT_EQ(jpeg_size(requests[0].body), (std::pair<int, int>{1600, 900}));

    auto images = relayed_images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(jpeg_size(std::string(images[0].begin(), images[0].end())), (std::pair<int, int>{384, 216}));
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(FrameUploadTest, LiveCopyOnlyWhenAskedAndAtItsSize) {
    service_.on("POST", kPath, ServiceReply{.status = 200});
    capture_.latest_frame = solid_frame(3024, 1964, 30);
    EXPECT_TRUE(upload_frame_to(target(), 1, "r", kLiveMaxSide, false));
    // Reading the queue here also empties it, so the one image found later must come from the
    // second upload.
    EXPECT_TRUE(relayed_images().empty());
    EXPECT_TRUE(upload_frame_to(target(), 2, "r", kLiveMaxSideJam, true));
    auto images = relayed_images();
    ASSERT_EQ(images.size(), 1u);
    // The side passed in sets only the live copy: 1964 * 1280 / 3024 is about 831.3, so 831. The
    // posted still keeps its width of 1600 and gets 1964 * 1600 / 3024, about 1039.1, so 1039.
    EXPECT_EQ(jpeg_size(std::string(images[0].begin(), images[0].end())), (std::pair<int, int>{1280, 831}));
    auto requests = service_.requests_to(kPath);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].query_value("width"), "1600");
    EXPECT_EQ(requests[1].query_value("height"), "1039");
}

TEST_F(FrameUploadTest, NoFrameDoesNothing) {
    service_.on("POST", kPath, ServiceReply{.status = 200});
    // No frame has been captured yet, so the call returns false before it posts, relays or logs
    // anything.
    EXPECT_FALSE(upload_frame_to(target(), 1, "r", kLiveMaxSide, true));
    EXPECT_EQ(service_.request_count(), 0u);
    EXPECT_TRUE(relayed_images().empty());
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(FrameUploadTest, FailureLogsOnceAfterTheAttempts) {
    struct Case {
        unsigned status;
        std::size_t attempts;
        std::string line;
    } cases[] = {
        {503, 3, "[tolva/frames] 77: Tolva is busy right now. Try again in a minute."},
        {404, 1, "[tolva/frames] 77: The server answered 404."},
    };
    capture_.latest_frame = solid_frame(64, 48, 10);
    for (const auto &c : cases) {
        // Both cases share one fixture, so the request log is emptied and the count below covers
        // only this case.
        service_.clear_log();
        service_.on("POST", kPath, ServiceReply{.status = c.status});
        test::CapturedLog log({"tolva_app_lib::session"});
        EXPECT_FALSE(upload_frame_to(target(), 77, "r", kLiveMaxSide, false));
        EXPECT_EQ(service_.requests_to(kPath).size(), c.attempts) << c.status;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.status;
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        // The number in the line is the frame time passed to the upload, and the text is the error
        // of the last attempt.
        EXPECT_EQ(lines[0].text, c.line);
    }
}

TEST_F(FrameUploadTest, FullOrClosedRelayDropsTheLiveCopyButUploads) {
    service_.on("POST", kPath, ServiceReply{.status = 200});
    capture_.latest_frame = solid_frame(640, 480, 90);
    // Audio fills every slot of the queue, so there is no room for the image. The upload must drop
    // the copy and not wait for space, since nothing reads the queue meanwhile.
    for (std::size_t i = 0; i < kRelayCommandCapacity; ++i)
        relay_send_audio(relay_, RelayCommand{RelayCommand::Audio{PcmChunk{{1}, 0}}});
    EXPECT_TRUE(upload_frame_to(target(), 5, "r", kLiveMaxSide, true));
    // This also drains the audio, so the next upload meets a closed channel and not a full one.
    EXPECT_TRUE(relayed_images().empty());
    relay_rx_.close();
    EXPECT_TRUE(upload_frame_to(target(), 6, "r", kLiveMaxSide, true));
    EXPECT_EQ(service_.requests_to(kPath).size(), 2u);
}

TEST_F(FrameUploadTest, OwnerTokenIsReadAtTheUpload) {
    service_.on("POST", kPath, ServiceReply{.status = 200});
    capture_.latest_frame = solid_frame(32, 32, 0);
    // With no owner the header must be left out altogether, not sent empty.
    owner_.reset();
    EXPECT_TRUE(upload_frame_to(target(), 1, "r", kLiveMaxSide, false));
    owner_ = "owner-2";
    EXPECT_TRUE(upload_frame_to(target(), 2, "r", kLiveMaxSide, false));
    auto requests = service_.requests_to(kPath);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].has_header("x-tolva-relay-owner"));
    EXPECT_EQ(requests[1].header("x-tolva-relay-owner"), "owner-2");
}

} // namespace
} // namespace tolva
