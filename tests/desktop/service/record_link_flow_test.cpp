// A record link from delivery to prompt against the stand-in service, with time on the fake clock:
// the debounce, every refusal, the sign-in and session checks, and the prompt going up or not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "app/run.h"
#include "captured_log.h"
#include "recording/recording.h"
#include "recording/record_link.h"
#include "stand_in_service.h"
#include "state/controller.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;

// Twelve characters, a length the link parser accepts; the other request ids used below are just
// as long, so they differ from this one by value alone.
constexpr const char *kId = "abcdefghijkl";
constexpr const char *kLink = "tolva://record?request=abcdefghijkl";
const std::string kRequestPath = std::string("/api/recording-requests/") + kId;
const std::string kSessionPath = "/api/mobile/session";

// Builds the service's answer about a request. Tests that need a missing or repeated key write the
// JSON by hand, because a JSON object built here cannot hold either.
std::string request_body(const std::string &id, const std::string &status, const std::string &brief = "Show the bug") {
    return nlohmann::json{{"id", id}, {"status", status}, {"brief", brief}}.dump();
}
std::string session_body(bool signed_out) {
    return nlohmann::json{{"accounts", true}, {"user", nullptr}, {"signedOut", signed_out}}.dump();
}

// A base class of its own so that the service exists before AppFixture: bases are built in the
// order they are listed, and AppFixture's constructor already needs service.origin(). In return
// the service outlives the app when the fixture is destroyed.
struct WithService {
    StandInService service;
};

struct LinkFixture : WithService, AppFixture {
    LinkFixture() : AppFixture(AppSetup{.server = service.origin(), .accounts_enabled = true, .record_surfaces = false}) {
        ctl->set_token("token-1");
        install_recording(*app, RecordingEnvironment{});
        install_record_links(*app);
        app->hooks.show_popover = [this] { ++popover_shown; };
        app->hooks.hide_popover = [this] { ++popover_hidden; };
        // Dropping the token as well as counting leaves the controller signed out, as a flow that
        // forgot the sign-in would expect to find it.
        app->hooks.forget_sign_in = [this](Controller &c) {
            ++sign_ins_forgotten;
            c.set_token(std::nullopt);
        };
    }

    // One flow on the test's thread; the prompt's time-out (if any) waits on the fake clock.
    void flow() { record_link_flow(ctl, kId); }
    // Gives the notices in the order they appeared. A notice stays in the state while other fields
    // change, so equal neighbours are merged: the states "A", "A", none, "B" give "A", "B". The
    // same notice shown twice in a row therefore counts once.
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const auto &s : states())
            if (s["notice"].is_string() && (out.empty() || out.back() != s["notice"].get<std::string>()))
                out.push_back(s["notice"].get<std::string>());
        return out;
    }
    std::optional<PendingRequest> request() { return ctl->current_snapshot().request; }

    // Atomic because the deep link tests run the flow on another thread while the test's own
    // thread looks on.
    std::atomic<int> popover_shown{0};
    std::atomic<int> popover_hidden{0};
    std::atomic<int> sign_ins_forgotten{0};
};

TEST(RecordLinkFlow, RefusalsBeforeAskingTheServiceShowTheirNotice) {
    struct Case {
        const char *name;
        std::function<void(Snapshot &)> setup;
        std::optional<std::string> notice; // none: only a log line
    };
    // A Jam also has the phase Recording, so its flag has to be looked at before the phase or the
    // notice would be "Already recording". A prompt that is up for another request stays as it is,
    // and nothing is shown to the person.
    const Case cases[] = {
        {"sign-out running", [](Snapshot &s) { s.sign_out.working = true; }, "Finishing sign out first"},
        {"recording", [](Snapshot &s) { s.phase = Phase::Recording; }, "Already recording"},
        {"counting down", [](Snapshot &s) { s.phase = Phase::Countdown; }, "Already recording"},
        {"meeting", [](Snapshot &s) { s.phase = Phase::MeetingRecording; }, "Finish recording the meeting first"},
        {"jam", [](Snapshot &s) { s.phase = Phase::Recording, s.jam.active = true; }, "Finish the Jam first"},
        {"dictating", [](Snapshot &s) { s.phase = Phase::Dictating; }, "Finish dictating first"},
        {"prompt already up for another request",
         [](Snapshot &s) {
             s.phase = Phase::Asking;
             s.request = PendingRequest{"zzzzzzzzzzzz", "other"};
         },
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row, because the time of the last accepted link would otherwise
        // make the next row's link count as a repeat.
        LinkFixture f;
        f.ctl->publish(c.setup);
        const Snapshot before = f.ctl->current_snapshot();
        f.flow();
        if (c.notice) EXPECT_EQ(f.notices(), std::vector<std::string>{*c.notice});
        else EXPECT_TRUE(f.notices().empty());
        EXPECT_EQ(f.ctl->phase(), before.phase);
        EXPECT_EQ(f.request(), before.request);
        // These refusals are decided from local state alone, before any request goes out.
        EXPECT_EQ(f.service.request_count(), 0u);
    }
}

TEST(RecordLinkFlow, AnOpenRequestPutsUpThePromptWithTheCleanedBrief) {
    LinkFixture f;
    CapturedLog log({"tolva_app_lib::session"});
    // A failure left over from an earlier recording does not block a link, unlike the busy phases
    // above.
    f.ctl->publish([](Snapshot &s) { s.phase = Phase::Failed, s.error = "old failure"; });
    f.service.on("GET", kRequestPath, ServiceReply{200, request_body(kId, "open", "Please\t show\n the rest")});
    f.flow();
    EXPECT_EQ(f.ctl->phase(), Phase::Asking);
    // The tab and the space after it become one space, and the text from the line break on is
    // dropped, so "Please\t show\n the rest" ends up as "Please show".
    EXPECT_EQ(f.request(), (PendingRequest{kId, "Please show"}));
    EXPECT_FALSE(f.ctl->current_snapshot().error.has_value()) << "the earlier failure is cleared";
    EXPECT_EQ(f.ctl->prompt_generation.load(), 1u);
    EXPECT_EQ(f.popover_hidden.load(), 1);
    EXPECT_EQ(log.count("asking: waiting for Record"), 1u);
    auto calls = f.service.requests_to(kRequestPath);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].header("authorization"), "Bearer token-1");

    // The prompt's own time-out takes it down after 60 s.
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    f.clock.advance(60s);
    // Moving the clock just wakes the waiting task; the state is checked after that task has
    // finished its work.
    f.tasks->wait_idle();
    EXPECT_EQ(f.ctl->phase(), Phase::Idle);
    EXPECT_FALSE(f.request().has_value());
}

TEST(RecordLinkFlow, EachServiceAnswerLeadsToItsOutcome) {
    struct Case {
        const char *name;
        ServiceReply request;
        std::optional<ServiceReply> session; // none: the session is not asked
        std::optional<std::string> notice;
        bool signed_out;
    };
    const std::string expired = "That request has expired or isn't yours";
    const std::string unreachable = "Couldn't reach Tolva to check that request";
    // A 401 signs the person out without a further question. A 404, a 410, or a readable answer
    // that is not an open request with this id leads to the session check, as the cause may be a
    // lost sign-in. If the session says signed out, the sign-in is forgotten and no notice is
    // shown; if it says signed in or fails itself, the request counts as expired. A server error,
    // a dropped connection or an unreadable body says nothing about the request and gets the
    // "couldn't reach" notice.
    const Case cases[] = {
        {"401", ServiceReply{401, R"({"error":"unauthorized"})"}, std::nullopt, std::nullopt, true},
        {"404, still signed in", ServiceReply{404, "{}"}, ServiceReply{200, session_body(false)}, expired, false},
        {"410, signed out", ServiceReply{410, "{}"}, ServiceReply{200, session_body(true)}, std::nullopt, true},
        {"404, session call fails", ServiceReply{404, "{}"}, ServiceReply{500, "{}"}, expired, false},
        {"closed request", ServiceReply{200, request_body(kId, "closed")}, ServiceReply{200, session_body(false)},
         expired, false},
        {"status absent", ServiceReply{200, R"({"id":"abcdefghijkl"})"}, ServiceReply{200, session_body(false)},
         expired, false},
        {"another request's id", ServiceReply{200, request_body("zzzzzzzzzzzz", "open")},
         ServiceReply{200, session_body(false)}, expired, false},
        {"closed request, signed out", ServiceReply{200, request_body(kId, "closed")},
         ServiceReply{200, session_body(true)}, std::nullopt, true},
        {"server error", ServiceReply{500, "{}"}, std::nullopt, unreachable, false},
        {"no answer", ServiceReply{.drop = true}, std::nullopt, unreachable, false},
        {"not JSON", ServiceReply{200, "<html>"}, std::nullopt, unreachable, false},
        {"id missing", ServiceReply{200, R"({"status":"open"})"}, std::nullopt, unreachable, false},
        {"repeated key", ServiceReply{200, R"({"id":"abcdefghijkl","status":"open","status":"open"})"}, std::nullopt,
         unreachable, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LinkFixture f;
        f.service.on("GET", kRequestPath, c.request);
        if (c.session) f.service.on("GET", kSessionPath, *c.session);
        f.flow();
        EXPECT_EQ(f.ctl->phase(), Phase::Idle);
        EXPECT_FALSE(f.request().has_value());
        if (c.notice) EXPECT_EQ(f.notices(), std::vector<std::string>{*c.notice});
        else EXPECT_TRUE(f.notices().empty());
        // Counting the session calls proves which answers lead to the second question, including
        // the rows where it must not be asked.
        EXPECT_EQ(f.service.requests_to(kSessionPath).size(), c.session ? 1u : 0u);
        EXPECT_EQ(f.sign_ins_forgotten.load(), c.signed_out ? 1 : 0);
        // The popover opens together with forgetting the sign-in, so a person who gets no notice
        // still sees where to sign in.
        EXPECT_EQ(f.popover_shown.load(), c.signed_out ? 1 : 0);
    }
}

TEST(RecordLinkFlow, SignInNeededOpensThePopoverWithoutAskingAboutTheRequest) {
    LinkFixture f;
    // The fixture starts with a token, so it has to be taken away for this test.
    f.ctl->set_token(std::nullopt);
    f.flow();
    EXPECT_EQ(f.popover_shown.load(), 1);
    EXPECT_EQ(f.service.requests_to(kRequestPath).size(), 0u);
    EXPECT_EQ(f.ctl->phase(), Phase::Idle);
}

TEST(RecordLinkFlow, ThePromptWaitsForOnboardingAndForAFreePhase) {
    {
        SCOPED_TRACE("onboarding incomplete");
        LinkFixture f;
        f.service.on("GET", kRequestPath, ServiceReply{200, request_body(kId, "open")});
        int asked = 0;
        f.app->hooks.ensure_onboarded = [&](bool screen) {
            EXPECT_TRUE(screen);
            ++asked;
            // Answering false stops the flow after the request was found open, without a prompt
            // and without a notice.
            return false;
        };
        f.flow();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(f.ctl->phase(), Phase::Idle);
        EXPECT_TRUE(f.notices().empty());
    }
    {
        SCOPED_TRACE("a recording started while the request was checked");
        LinkFixture f;
        // The handler runs while the flow waits for its answer, so the phase changes in the middle
        // of the check. The request is open and the early phase test has passed, which means the
        // phase must be looked at again afterwards.
        f.service.on("GET", kRequestPath, [&f](const ServiceRequest &) {
            f.ctl->publish([](Snapshot &s) { s.phase = Phase::Starting; });
            return ServiceReply{200, request_body(kId, "open")};
        });
        f.flow();
        EXPECT_EQ(f.ctl->phase(), Phase::Starting);
        EXPECT_FALSE(f.request().has_value());
        EXPECT_EQ(f.notices(), std::vector<std::string>{"Already recording"});
    }
    {
        SCOPED_TRACE("the phase changes between the check and the prompt");
        LinkFixture f;
        f.ctl->publish([](Snapshot &s) { s.phase = Phase::Failed; });
        // The onboarding hook is the last point at which a test can step in before the prompt. A
        // countdown begun here has to win, so the prompt may go up just if the phase is still free
        // at that very moment.
        f.app->hooks.ensure_onboarded = [&f](bool) {
            f.ctl->publish([](Snapshot &s) { s.phase = Phase::Countdown; });
            return true;
        };
        f.service.on("GET", kRequestPath, ServiceReply{200, request_body(kId, "open")});
        f.flow();
        EXPECT_EQ(f.ctl->phase(), Phase::Countdown);
        EXPECT_EQ(f.notices(), std::vector<std::string>{"Already recording"});
        // Still 0, so no prompt was put up and then taken down again.
        EXPECT_EQ(f.ctl->prompt_generation.load(), 0u);
    }
}

TEST(RecordLinkFlow, LinksWithinTwoSecondsOfTheLastAcceptedOneAreIgnored) {
    LinkFixture f;
    CapturedLog log({"tolva_app_lib::link"});
    f.service.on("GET", kRequestPath, ServiceReply{404, "{}"});
    f.service.on("GET", kSessionPath, ServiceReply{200, session_body(false)});
    f.flow(); // t = 0
    f.clock.advance(1500ms);
    f.flow(); // 1.5 s: ignored, and the stored time stays at 0
    f.clock.advance(1000ms);
    // This link comes 1 s after the ignored one. Had the ignored link moved the stored time, this
    // one would be within 2 s as well, and steady clicking could hold links off without end.
    f.flow(); // 2.5 s after the first: handled
    f.clock.advance(1999ms);
    f.flow(); // 1.999 s after the third: ignored
    // Four links in all: those at 0 s and 2.5 s are handled, those at 1.5 s and 4.499 s are not.
    EXPECT_EQ(log.count("a record link arrived"), 2u);
    EXPECT_EQ(log.count("within 2 s of the last one"), 2u);
    EXPECT_EQ(f.service.requests_to(kRequestPath).size(), 2u);
}

TEST(DeepLinks, ABatchActsOnItsFirstValidLinkAndLogsTheRestWithoutTheirText) {
    LinkFixture f;
    CapturedLog log({"tolva_app_lib", "tolva_app_lib::link", "tolva_app_lib::session"});
    f.service.on("GET", kRequestPath, ServiceReply{200, request_body(kId, "open")});
    // The first link has a 13-character id and is refused, so the second is the first valid one.
    // The third is valid too but comes after it and is just noted; the last is no recording link
    // at all.
    f.app->hooks.handle_deep_links(
        {"tolva://record?request=secret-token1", kLink, "tolva://record?request=zzzzzzzzzzzz", "mailto:secret"});
    // The flow runs on another thread here, so the test waits for its last log line before it
    // looks at the state.
    ASSERT_TRUE(log.wait_for("asking: waiting", 1, 20s));
    EXPECT_EQ(f.request(), (PendingRequest{kId, "Show the bug"}));
    // The length is that of the whole link: 23 bytes up to and including "request=" plus 13 for
    // the id.
    EXPECT_EQ(log.count("ignored a link: request id is the wrong length (36 bytes)"), 1u);
    EXPECT_EQ(log.count("ignored a link: not a recording link (13 bytes)"), 1u);
    EXPECT_EQ(log.count("more than one link at once; acting on the first"), 1u);
    // A refused link may carry something private, so the log gives its length and the reason but
    // not its text.
    for (const auto &line : log.lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
    EXPECT_EQ(f.service.requests_to(kRequestPath).size(), 1u);
}

TEST(DeepLinks, ASecondLaunchLogsEveryArgumentThatIsNoLinkByItsLength) {
    LinkFixture f;
    CapturedLog log({"tolva_app_lib", "tolva_app_lib::link", "tolva_app_lib::session"});
    f.service.on("GET", kRequestPath, ServiceReply{200, request_body(kId, "open")});
    // The real link comes last, so each argument before it has to be passed over without ending
    // the search. The empty argument is logged as well, with 0 bytes.
    forward_second_instance_args(*f.app, {"--help", "javascript:alert(1)", "--gapplication-service", "--", "", kLink}, "/");
    ASSERT_TRUE(log.wait_for("asking: waiting", 1, 20s));
    for (const char *length : {"(6 bytes)", "(19 bytes)", "(22 bytes)", "(2 bytes)", "(0 bytes)"})
        EXPECT_EQ(log.count(std::string("[tolva/link] ignored a link: not a recording link ") + length), 1u) << length;
    for (const auto &line : log.lines()) EXPECT_EQ(line.text.find("alert"), std::string::npos) << line.text;
    EXPECT_EQ(f.request(), (PendingRequest{kId, "Show the bug"}));
}

TEST(DeepLinks, ALinkBeforeTheControllerIsIgnored) {
    LinkFixture f;
    CapturedLog log({"tolva_app_lib", "tolva_app_lib::link"});
    TempDir dir;
    ThreadPool pool;
    // An App with no controller attached, next to the fixture's complete one. The folder and the
    // pool are declared before it because it is built from them and has to be destroyed first.
    App bare(f.shell, f.clock, pool, app_paths_below(dir.path()));
    handle_deep_links(bare, {kLink, kLink});
    // Lets work that was queued by mistake finish, so that the request count of 0 below means
    // something.
    pool.wait_idle();
    EXPECT_EQ(log.count("a link arrived before the app was ready; ignored"), 1u);
    EXPECT_EQ(log.count("more than one link at once"), 1u);
    EXPECT_EQ(f.service.request_count(), 0u);
}

} // namespace
} // namespace tolva::test
