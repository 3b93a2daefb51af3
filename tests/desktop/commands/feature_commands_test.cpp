// The feature commands through the dispatcher: links, the clipboard, notices, the meetings folder,
// the recordings list against the stand-in service, and the refusals of features not in the program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands_fixture.h"
#include "eventually.h"
#include "jam/jam_attachments.h"
#include "jam/jam_picker.h"
#include "platform/fakes/fake_permissions.h"
#include "state/settings.h"
#include "windows/onboarding.h"
#include "state/publication.h"
#include "stand_in_service.h"

namespace tolva::test {
namespace {

using nlohmann::json;

struct FeatureCommands : CommandsFixture, ::testing::Test {};

TEST_F(FeatureCommands, OpenLinkOpensOnlyTheServicesOwnPages) {
    struct Case {
        std::string url;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"https://tolva.test/r/abcdefghijkl", true},
        {"https://tolva.test/terms", true},
        {"https://tolva.test/", true},
        {"https://tolva.test", false},               // the bare origin
        {"https://tolva.test.evil.example/r/x", false}, // another host that starts alike
        {"https://tolva.test@evil.example/", false},
        {"https://TOLVA.test/r/x", false},           // byte comparison
        {"http://tolva.test/r/x", false},
        {"https://evil.example/?u=https://tolva.test/", false},
        {"/etc/passwd", false},
        {"", false},
    };
    for (const auto &c : cases) {
        // A refused link is answered with null just like an opened one, so only the growth of the
        // opened list tells them apart.
        std::size_t before = shell.opened().size();
        EXPECT_TRUE(ok("open_link", {{"url", c.url}}).is_null()) << c.url;
        EXPECT_EQ(shell.opened().size(), before + (c.opens ? 1 : 0)) << c.url;
        if (c.opens && !shell.opened().empty()) {
            EXPECT_EQ(shell.opened().back(), c.url);
        }
    }
}

TEST_F(FeatureCommands, OpenLinkWithoutAServiceOriginOpensNothing) {
    // With an empty origin, a rule of origin plus slash would shrink to "/" and let
    // /home/user/file through. This case needs its own refusal.
    ctl->publish([](Snapshot &s) { s.server.clear(); });
    EXPECT_TRUE(ok("open_link", {{"url", "/home/user/file"}}).is_null());
    EXPECT_TRUE(shell.opened().empty());
}

TEST_F(FeatureCommands, OpenRecordingOpensTheLastRecordingsPage) {
    EXPECT_TRUE(ok("open_recording").is_null());
    EXPECT_TRUE(shell.opened().empty());
    ctl->publish([](Snapshot &s) { s.url = "https://tolva.test/r/abcdefghijkl"; });
    EXPECT_TRUE(ok("open_recording").is_null());
    EXPECT_EQ(shell.opened(), std::vector<std::string>{"https://tolva.test/r/abcdefghijkl"});
    shell.open_error = "no browser";
    EXPECT_TRUE(ok("open_recording").is_null()); // an opener failure is dropped
}

TEST_F(FeatureCommands, CopyUrlPublishesTheOutcome) {
    std::size_t events = shell.count(kStateEvent);
    EXPECT_TRUE(ok("copy_url").is_null()); // nothing to copy: no state event
    EXPECT_EQ(shell.count(kStateEvent), events);
    EXPECT_TRUE(clipboard->texts().empty());

    ctl->publish([](Snapshot &s) { s.url = "https://tolva.test/r/abcdefghijkl"; });
    EXPECT_TRUE(ok("copy_url").is_null());
    EXPECT_EQ(clipboard->texts(), std::vector<std::string>{"https://tolva.test/r/abcdefghijkl"});
    EXPECT_EQ(states().back()["copied"], true);

    // A failed write is not a rejection. It still publishes one state event, which takes copied
    // from true back to false, so the page learns of the failure from the state.
    clipboard->fail_with = "clipboard busy";
    events = shell.count(kStateEvent);
    EXPECT_TRUE(ok("copy_url").is_null());
    EXPECT_EQ(shell.count(kStateEvent), events + 1);
    EXPECT_EQ(states().back()["copied"], false);
}

TEST_F(FeatureCommands, DismissClearsTheNoticeAndAFailedPhase) {
    ctl->publish([](Snapshot &s) {
        s.phase = Phase::Failed;
        s.error = "The service did not answer";
        s.notice = "Something";
    });
    EXPECT_TRUE(ok("dismiss").is_null());
    auto state = states().back();
    EXPECT_TRUE(state["notice"].is_null());
    EXPECT_EQ(state["phase"], "idle");
    EXPECT_TRUE(state["error"].is_null());
}

TEST_F(FeatureCommands, DismissDuringARecordingOnlyClearsTheNotice) {
    // Only the notice may go here: resetting the phase, as dismiss does after a failure, would
    // show a running recording as idle.
    ctl->publish([](Snapshot &s) {
        s.phase = Phase::Recording;
        s.notice = "Something";
    });
    EXPECT_TRUE(ok("dismiss").is_null());
    auto state = states().back();
    EXPECT_TRUE(state["notice"].is_null());
    EXPECT_EQ(state["phase"], "recording");
}

TEST_F(FeatureCommands, ADismissedNoticesOwnTimerDoesNothing) {
    show_notice(*ctl, "Mic is taken", std::chrono::seconds(4));
    // The notice's timer has to be asleep on the fake clock before the clock is advanced, or the
    // advance could pass before the sleep begins and never wake it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_TRUE(ok("dismiss").is_null());
    // Both counts are taken after the dismissal, so that what the dismissal itself published or
    // hid is not blamed on the timer.
    std::size_t events = shell.count(kStateEvent);
    auto hides = std::count(surfaces.calls.begin(), surfaces.calls.end(), "island:hide-later");
    // Five seconds is past the notice's four, so the timer does wake. The unchanged counts show
    // that it finds its notice gone and neither publishes nor hides the island.
    clock.advance(std::chrono::seconds(5));
    tasks->wait_idle();
    EXPECT_EQ(shell.count(kStateEvent), events);
    EXPECT_EQ(std::count(surfaces.calls.begin(), surfaces.calls.end(), "island:hide-later"), hides);
}

TEST_F(FeatureCommands, CancelMeetingStartActsOnlyWhileAMeetingStarts) {
    EXPECT_TRUE(ok("cancel_meeting_start").is_null());
    // The command answers null whether it acts or not, so the flag itself is read.
    EXPECT_FALSE(ctl->meeting_start_cancelled.load());
    ctl->publish([](Snapshot &s) { s.phase = Phase::MeetingStarting; });
    EXPECT_TRUE(ok("cancel_meeting_start").is_null());
    EXPECT_TRUE(ctl->meeting_start_cancelled.load());
}

TEST_F(FeatureCommands, MeetingsRevealCreatesAndOpensTheMeetingsFolder) {
    EXPECT_TRUE(ok("meetings_reveal").is_null());
    // The test does not make this folder itself; it is expected to exist only because the command
    // was run.
    auto dir = *app->paths().data_dir / "meetings";
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(shell.opened(), std::vector<std::string>{dir.string()});
    shell.open_error = "no file manager";
    EXPECT_TRUE(ok("meetings_reveal").is_null()); // an opener failure is dropped
}

TEST_F(FeatureCommands, SignOutCancelClearsTheQuestion) {
    ctl->publish([](Snapshot &s) { s.sign_out.confirm = true; });
    EXPECT_TRUE(ok("sign_out_cancel").is_null());
    EXPECT_EQ(states().back()["signOut"]["confirm"], false);
}

TEST_F(FeatureCommands, CaptureFrameDropsOtherReasonsSilently) {
    // All four are well-formed strings, so reading the arguments succeeds and the reason is judged
    // by its exact text. Other case, a trailing space and an unknown word get the same null
    // answer, with no error for the page.
    for (const char *reason : {"Baseline", "POST_CHANGE", "deixis ", "other"})
        EXPECT_TRUE(ok("capture_frame", {{"atMs", 10}, {"live", false}, {"reason", reason}}).is_null()) << reason;
}

TEST_F(FeatureCommands, RecordingsListAnswersTheServicesRowsFromATask) {
    StandInService service;
    json rows = json::array();
    // Ten rows more than the command passes on: the answer is the first 50 in the service's order,
    // rec0 to rec49, and rec50 to rec59 are dropped.
    for (int i = 0; i < 60; ++i) rows.push_back({{"id", "rec" + std::to_string(i)}, {"state", "ready"}});
    service.on("POST", "/api/recordings/mine", ServiceReply{.body = json{{"recordings", rows}}.dump()});
    ctl->publish([&](Snapshot &s) { s.server = service.origin(); });
    ctl->set_token("tok");

    auto answer = ok("recordings_list");
    ASSERT_TRUE(answer.is_array());
    ASSERT_EQ(answer.size(), 50u);
    EXPECT_EQ(answer[0]["id"], "rec0");
    EXPECT_EQ(answer[49]["id"], "rec49");
    EXPECT_NE(log.threads().back(), std::this_thread::get_id());
    auto sent = service.requests_to("/api/recordings/mine");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"ids":[]})");

    // The page gets a fixed sentence, without the status code the service sent.
    service.on("POST", "/api/recordings/mine", ServiceReply{.status = 503});
    EXPECT_EQ(rejected("recordings_list"), "Couldn't load your recordings.");
}

TEST_F(FeatureCommands, SignInAnswersAtOnceWhileTheBrowserSignInRuns) {
    StandInService service;
    service.on("POST", "/api/desktop/token", ServiceReply{.body = R"({"token":"tva_app","user":{"email":"a@b.c"}})"});
    ctl->publish([&](Snapshot &s) { s.server = service.origin(); });
    EXPECT_TRUE(ok("sign_in").is_null());
    // The answer is already in while signingIn is still true: the command only starts the sign-in,
    // and the rest of the test plays the browser that ends it.
    EXPECT_EQ(states().back()["signingIn"], true);
    ASSERT_EQ(shell.opened().size(), 1u);
    const std::string url = shell.opened()[0];
    ASSERT_EQ(url.rfind(service.origin() + "/desktop/signin?port=", 0), 0u);

    // The browser comes back; the task ends signed in.
    auto value = [&](const std::string &name) {
        // Takes the text between "name=" and the next "&", or the end of the URL:
        // port=5000&state=ab gives 5000 for port and ab for state. The name has to be in the URL,
        // since a failed find is not checked.
        auto at = url.find(name + "=") + name.size() + 1;
        return url.substr(at, url.find('&', at) == std::string::npos ? std::string::npos : url.find('&', at) - at);
    };
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The program listens on the loopback address at the port it put in the sign-in URL, which is
    // where the browser is sent back to.
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(value("port"))));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Sends back the state from the URL, which ties this callback to the sign-in that was started.
    // The code is then exchanged at the token address stubbed above.
    std::string request = "GET /callback?state=" + value("state") + "&code=c HTTP/1.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    // Reads until the program closes its end, so the socket is not closed while a response is
    // still being written.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
    // The token is stored by the sign-in task, not by the command's answer, so it may be read only
    // once the tasks are done.
    tasks->wait_idle();
    EXPECT_EQ(ctl->token(), "tva_app");
    EXPECT_FALSE(ctl->current_snapshot().signing_in);
}

TEST_F(FeatureCommands, AttachCommandsReachTheAttachmentStore) {
    auto store = attachment_store(*app);
    {
        // Held only to the closing brace. The attachment commands run on a task thread and use
        // this same store, so a lock kept longer could block them while this thread waits for
        // their answer.
        std::lock_guard lock(store->lock);
        store->records.push_back(jam::AttachmentRecord{"docs/a.md", "a", "docs", 1, 1});
        store->records.push_back(jam::AttachmentRecord{"b.md", "b", "b.md", 1, 1});
    }
    // Without a chooser a pick finds nothing and changes nothing.
    EXPECT_TRUE(ok("jam_attach_pick", {{"fromIsland", true}}).is_null());
    EXPECT_TRUE(ok("jam_attach_remove", {{"path", "docs"}}).is_null());
    // Removing "docs" takes out docs/a.md, whose third field is docs, although its own path
    // differs. b.md stays, so 2 records become 1 item.
    EXPECT_EQ(ctl->current_snapshot().jam.attachments.items.size(), 1u);
    EXPECT_TRUE(ok("jam_attach_clear").is_null());
    std::lock_guard lock(store->lock);
    EXPECT_TRUE(store->records.empty());
    EXPECT_EQ(store->revision, 1u);
    // The store's lock is still held here. The call is answered because a missing path is rejected
    // before the store is needed; a call that had to take the lock would be stuck until the wait
    // ran out.
    EXPECT_TRUE(rejected("jam_attach_remove").find("path") != std::string::npos);
}

TEST_F(FeatureCommands, JamCommandsReachThePickerAndTheStart) {
    install_jam_picker(*app, JamPickerEnvironment{});
    ctl->publish([](Snapshot &s) { s.jam.picker = WindowPicker{false, {}, std::nullopt}; });
    // Nothing was listed, so the start finds no such window and says so.
    EXPECT_TRUE(ok("jam_start", {{"windowId", 7}}).is_null());
    // jam_start answers null before its outcome is known, so the status is read only after its
    // task has ended.
    tasks->wait_idle();
    Snapshot s = ctl->current_snapshot();
    EXPECT_EQ(s.jam.status, std::optional<std::string>("That window is not available any more."));
    EXPECT_FALSE(s.jam.picker.has_value());

    // Opened again because the failed start closed the picker, which would leave jam_close_picker
    // nothing to close.
    ctl->publish([](Snapshot &st) { st.jam.picker = WindowPicker{false, {}, std::nullopt}; });
    EXPECT_TRUE(ok("jam_close_picker").is_null());
    EXPECT_FALSE(ctl->current_snapshot().jam.picker.has_value());

    ctl->publish([](Snapshot &st) { st.jam.supported = false; });
    // Jam is switched on in the settings so that the notice below comes from the server's lack of
    // support and not from the user's own setting.
    save_settings([] {
        Settings settings;
        settings.jam_enabled = true;
        return settings;
    }(), *app);
    EXPECT_TRUE(ok("jam_toggle").is_null());
    // The notice's timer sleeps on the fake clock, so the task is not waited for.
    EXPECT_TRUE(test::eventually(
        [&] { return ctl->current_snapshot().notice == std::optional<std::string>("This server does not have Jam"); }));
}

TEST_F(FeatureCommands, PermissionCommandsAnswerNullAndLeaveTheSystemWorkToTheMainThread) {
    auto permissions = std::make_shared<platform::FakePermissions>();
    permissions->set_accessibility(false);
    install_onboarding(*app, permissions, std::nullopt);
    // This hook belongs to the app and is separate from the one in CommandServices, but both write
    // to window_calls. The single entry expected below means the popover was hidden once in all.
    app->hooks.hide_popover = [this] { window_calls.push_back("hide:popover"); };
    register_dictator();
    using platform::SettingsPane;

    EXPECT_TRUE(ok("request_mic").is_null());
    EXPECT_TRUE(ok("set_open_at_login", {{"on", true}}).is_null());
    EXPECT_TRUE(ctl->current_snapshot().open_at_login);
    EXPECT_TRUE(ok("open_screen_settings").is_null());
    EXPECT_TRUE(shell.window_exists(kOnboardingWindow));
    EXPECT_EQ(window_calls, std::vector<std::string>{"hide:popover"});

    // The accessibility prompt is handed to the main thread, not waited for.
    EXPECT_TRUE(ok("dictation_allow_typing").is_null());
    EXPECT_TRUE(permissions->panes().empty());
    EXPECT_TRUE(ok("open_keyboard_settings").is_null());
    shell.run_main_queue();
    // Keyboard comes first although it was asked for second, because the accessibility pane had to
    // wait until the main queue was run.
    EXPECT_EQ(permissions->panes(), (std::vector<SettingsPane>{SettingsPane::Keyboard, SettingsPane::Accessibility}));

    EXPECT_TRUE(ok("finish_onboarding").is_null());
    EXPECT_FALSE(shell.window_exists(kOnboardingWindow));
    EXPECT_TRUE(settings_deserialize(*app).onboarded);
    // Finishing onboarding leaves a timer asleep on the fake clock, so the clock has to run for
    // the tasks to become idle.
    with_clock_running([&] { tasks->wait_idle(); }, std::chrono::hours(1));
}

} // namespace
} // namespace tolva::test
