// The session refresh: what the service says about accounts, the sign-in and meetings.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "state/publication.h"
#include "service/session.h"
#include "state/settings.h"

namespace tolva {
namespace {

struct FakeService {
    std::mutex mutex;
    std::condition_variable cv;
    std::expected<SessionInfo, std::string> answer = std::unexpected(std::string("connection refused"));
    int calls = 0;
    bool hold = false; // answer only when released
    std::vector<std::pair<std::string, std::optional<std::string>>> clients;

    void release() {
        {
            // Changed under the mutex, so a fetch cannot check the flag, miss this change and then
            // sleep through the notification.
            std::lock_guard lock(mutex);
            hold = false;
        }
        cv.notify_all();
    }
};

class FakeSessionClient final : public SessionClient {
public:
    explicit FakeSessionClient(FakeService &service) : service_(service) {}
    std::expected<SessionInfo, std::string> fetch_session() override {
        std::unique_lock lock(service_.mutex);
        // Counted before the wait, so a fetch that is being held already shows as a call.
        ++service_.calls;
        service_.cv.wait(lock, [&] { return !service_.hold; });
        return service_.answer;
    }

private:
    FakeService &service_;
};

struct SessionFixture : test::AppFixture {
    FakeService service;
    int forgets = 0;
    int call_settings = 0;

    SessionFixture() {
        app->hooks.new_session_client = [this](const std::string &origin, const std::optional<std::string> &token) {
            std::lock_guard lock(service.mutex);
            service.clients.emplace_back(origin, token);
            return std::make_unique<FakeSessionClient>(service);
        };
        // Clears the token and the account together, so a test can see that both are gone after a
        // sign-out.
        app->hooks.forget_sign_in = [this](Controller &c) {
            ++forgets;
            c.set_token(std::nullopt);
            c.publish([](Snapshot &s) { s.account.reset(); });
        };
        app->hooks.apply_call_settings = [this] { ++call_settings; };
    }
};

SessionInfo signed_in_answer() {
    SessionInfo info;
    info.user = UserInfo{"ada@example.com", "Ada"};
    info.accounts = true;
    return info;
}

TEST(SessionRefresh, AnswerIsPublished) {
    SessionFixture f;
    f.ctl->set_token("tok");
    f.service.answer = signed_in_answer();
    start_session_refresh(*f.app);
    f.tasks->wait_idle();
    auto s = f.ctl->current_snapshot();
    EXPECT_EQ(s.accounts_enabled, true);
    ASSERT_TRUE(s.account);
    EXPECT_EQ(s.account->email, "ada@example.com");
    EXPECT_EQ(f.service.clients, (decltype(f.service.clients){{"https://tolva.test", "tok"}}));
    EXPECT_FALSE(f.app->session_refresh_running.load());
    EXPECT_EQ(f.states().back()["accountsEnabled"], true);
}

TEST(SessionRefresh, UnreachableServiceChangesNothingAndALaterTriggerRetries) {
    SessionFixture f;
    start_session_refresh(*f.app);
    f.tasks->wait_idle();
    // No value means not yet known, which differs from a known false. A failed fetch leaves it so,
    // and that is why the next trigger asks again.
    EXPECT_FALSE(f.ctl->current_snapshot().accounts_enabled.has_value());
    EXPECT_EQ(f.shell.count(kStateEvent), 0u);
    f.service.answer = signed_in_answer();
    start_session_refresh(*f.app);
    f.tasks->wait_idle();
    EXPECT_EQ(f.service.calls, 2);
    EXPECT_EQ(f.ctl->current_snapshot().accounts_enabled, true);
}

TEST(SessionRefresh, OnceKnownNoFurtherCalls) {
    SessionFixture f;
    SessionInfo none;
    none.accounts = false;
    f.service.answer = none;
    start_session_refresh(*f.app);
    f.tasks->wait_idle();
    // False is an answer too: it counts as known, so the two triggers below make no call.
    EXPECT_EQ(f.ctl->current_snapshot().accounts_enabled, false);
    start_session_refresh(*f.app);
    start_session_refresh(*f.app);
    f.tasks->wait_idle();
    EXPECT_EQ(f.service.calls, 1);
}

TEST(SessionRefresh, TwoQuickTriggersWhileSlowMakeOneCall) {
    SessionFixture f;
    f.service.answer = signed_in_answer();
    // Holding the answer keeps the first refresh unfinished while the second trigger comes.
    // Otherwise the second could find the answer already known and the single call would prove
    // nothing about overlap.
    f.service.hold = true;
    start_session_refresh(*f.app);
    start_session_refresh(*f.app);
    f.service.release();
    f.tasks->wait_idle();
    EXPECT_EQ(f.service.calls, 1);
}

TEST(SessionRefresh, SignedOutForgetsTheSignInFirst) {
    SessionFixture f;
    f.ctl->set_token("stale");
    f.ctl->publish([](Snapshot &s) { s.account = Account{"old@example.com", {}}; });
    SessionInfo out;
    out.signed_out = true;
    out.accounts = true;
    f.service.answer = out;
    refresh_session(*f.ctl);
    EXPECT_EQ(f.forgets, 1);
    EXPECT_FALSE(f.ctl->token());
    EXPECT_FALSE(f.ctl->current_snapshot().account);
    // The rest of the answer is still taken over after the sign-in has been forgotten.
    EXPECT_EQ(f.ctl->current_snapshot().accounts_enabled, true);
}

TEST(SessionRefresh, MeetingsAnswerIsRememberedOnlyWhenGiven) {
    SessionFixture f;
    f.service.answer = signed_in_answer();
    refresh_session(*f.ctl);
    // This answer leaves meetings unset, so nothing is stored and the call settings are not
    // applied again.
    EXPECT_FALSE(settings_deserialize(*f.app).meetings_capability);
    EXPECT_EQ(f.call_settings, 0);

    SessionInfo with_meetings = signed_in_answer();
    with_meetings.meetings = true;
    f.service.answer = with_meetings;
    f.clock.set_unix_ms(42);
    refresh_session(*f.ctl);
    // What is stored is the origin that answered, the answer and the clock's time, here the 42 set
    // above.
    EXPECT_EQ(settings_deserialize(*f.app).meetings_capability, (MeetingsCapability{"https://tolva.test", true, 42}));
    EXPECT_EQ(f.ctl->current_snapshot().meeting.supported, true);
    EXPECT_EQ(f.call_settings, 1);
}

} // namespace
} // namespace tolva
