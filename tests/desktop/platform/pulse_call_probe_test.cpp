// The call probe against a PulseAudio daemon and an X server of the test's own, with a small client
// program copied under the names of the apps it stands in for.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "eventually.h"
#include "meeting/detect.h"
#include "platform/call_probe.h"
#include "platform/meeting_tap.h"
#include "pulse_server.h"
#include "virtual_display.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// Each test gets its own daemon in a temporary folder, and the probe is made only once this
// process points at that daemon. The client programs are locals of the tests, so they end before
// these members are torn down.
class PulseCallProbe : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<test::PulseServer>(dir_.path() / "pulse");
        // A skip here returns from SetUp and the test body does not run, so no test ever meets a
        // null probe_.
        if (server_->failure()) GTEST_SKIP() << "no PulseAudio daemon can start here: " << *server_->failure();
        server_->use_in_this_process();
        probe_ = platform::make_pulse_x11_call_probe();
    }

    // The client program under the name `binary`, started with `args`.
    std::unique_ptr<test::BackgroundProcess> start_as(const std::string &binary, const std::vector<std::string> &args) {
        // The counter gives every start a new folder, so the file itself can keep exactly the name
        // the probe has to recognise: the first start of "zoom" runs bin-0/zoom, and a second
        // client runs from bin-1.
        const fs::path folder = dir_.path() / ("bin-" + std::to_string(copies_++));
        fs::create_directories(folder);
        const fs::path program = folder / binary;
        fs::copy_file(TOLVA_CALL_PROBE_CLIENT, program);
        fs::permissions(program, fs::perms::owner_all);
        return std::make_unique<test::BackgroundProcess>(program.string(), args, server_->client_env(),
                                                         dir_.path() / (binary + ".log"));
    }

    // The display outlives the probe, which keeps its connection to it.
    bool start_display() {
        // The probe was already made in SetUp, before there was any display, so it has to find
        // this one at a later probe() call. Tests call this first, ahead of the clients that open
        // windows.
        display_.emplace();
        return display_->ok();
    }

    // Passes this process's own pid, which is how the probe knows which streams to leave out.
    ProbeResult probe() { return probe_->probe_microphone_users(static_cast<std::int32_t>(::getpid())); }

    // The process of `pid` in a probe, once the probe sees it as `running`.
    std::optional<AudioProcess> wait_for(pid_t pid, bool running, ProbeResult *seen = nullptr) {
        // Polls until one probe lists `pid` with exactly the wanted state. Asking for `running ==
        // false` therefore needs the process to be listed and idle; a process that is missing does
        // not count.
        std::optional<AudioProcess> found;
        test::eventually([&] {
            ProbeResult result = probe();
            // EXPECT rather than ASSERT, because a fatal assertion returns void and this lambda
            // returns bool.
            EXPECT_EQ(result.kind, ProbeResult::Kind::Processes);
            for (const auto &process : result.processes)
                if (process.pid == pid && process.running_input == running) found = process;
            // Written only on success, and from the very probe that matched, so a caller can
            // compare processes and windows of one moment.
            if (found && seen) *seen = result;
            return found.has_value();
        });
        return found;
    }

    test::TempDir dir_;
    std::unique_ptr<test::PulseServer> server_;
    // Declared before probe_ and so destroyed after it, which keeps the display up while the probe
    // lets go of its connection.
    std::optional<test::VirtualDisplay> display_;
    std::unique_ptr<platform::CallProbe> probe_;
    int copies_ = 0;
};

TEST_F(PulseCallProbe, ARecordingZoomIsAZoomCallUntilItCorksItsStream) {
    auto zoom = start_as("zoom", {"--record", "mic"});
    auto recording = wait_for(zoom->pid(), true);
    ASSERT_TRUE(recording) << "the recording client was never seen";
    EXPECT_EQ(recording->bundle_id, "us.zoom.xos");
    // The window list is empty: Zoom is told by its process alone, while a browser needs a
    // matching window title.
    EXPECT_EQ(call_app_of(recording->bundle_id, {}), CallApp(CallApp::Kind::Zoom));

    ::kill(zoom->pid(), SIGUSR1);
    // The corked client must stay in the list with `running_input` false; vanishing from it would
    // fail this wait.
    EXPECT_TRUE(wait_for(zoom->pid(), false)) << "a corked stream still counted as microphone use";
    ::kill(zoom->pid(), SIGUSR2);
    EXPECT_TRUE(wait_for(zoom->pid(), true));
}

// The meeting's own capture records from the same microphone; the call app stays in view beside it.
TEST_F(PulseCallProbe, TheCallAppStaysInViewWhileAMeetingCaptures) {
    auto zoom = start_as("zoom", {"--record", "mic"});
    ASSERT_TRUE(wait_for(zoom->pid(), true));
    auto tap = platform::make_pulse_meeting_tap();
    auto device = tap->open(std::nullopt);
    ASSERT_TRUE(device) << device.error();
    ASSERT_TRUE((*device)->start([](std::span<const platform::TapBuffer>, const platform::TapTimeStamp &) {}));
    // The capture's own streams are this process's and stay out of view.
    ProbeResult result = probe();
    // Both checks read the same probe, so the app is in view and this process is out of view at
    // the same moment.
    EXPECT_TRUE(std::any_of(result.processes.begin(), result.processes.end(),
                            [&](const AudioProcess &p) { return p.pid == zoom->pid() && p.running_input; }));
    EXPECT_TRUE(std::none_of(result.processes.begin(), result.processes.end(),
                             [](const AudioProcess &p) { return p.pid == ::getpid(); }));
}

TEST_F(PulseCallProbe, APlaybackOnlyClientIsSeenButNotActive) {
    auto discord = start_as("discord", {"--play", "spk"});
    auto playing = wait_for(discord->pid(), false);
    ASSERT_TRUE(playing) << "the playing client was never seen";
    EXPECT_EQ(playing->bundle_id, "com.hnc.Discord");
    ProbeResult result = probe();
    // Nothing about playing may count as microphone use, in a fresh probe as well as in the one
    // that first showed the client.
    EXPECT_TRUE(std::none_of(result.processes.begin(), result.processes.end(),
                             [&](const AudioProcess &p) { return p.pid == discord->pid() && p.running_input; }));
    EXPECT_TRUE(result.windows.empty()) << "no browser records, so no windows are listed";
}

TEST_F(PulseCallProbe, AMeetWindowOfARecordingChromiumIsGoogleMeet) {
    if (!start_display()) GTEST_SKIP() << "Xvfb could not start here";
    const std::string title = "Meet - abc-defg-hij - Chromium";
    auto chromium = start_as("chromium", {"--record", "mic", "--title", title});
    ProbeResult seen;
    std::optional<AudioProcess> recording;
    // The stream and the window can turn up in either order, so the whole wait is repeated until a
    // single probe holds both.
    ASSERT_TRUE(test::eventually([&] {
        recording = wait_for(chromium->pid(), true, &seen);
        return recording && std::find(seen.windows.begin(), seen.windows.end(),
                                      WindowTitle{"com.google.Chrome", title}) != seen.windows.end();
    })) << "the Meet window was not listed with its owner";
    const auto app = call_app_of(recording->bundle_id, seen.windows);
    // Chromium is reported under Chrome's identifier, so the browser in the result is Chrome.
    ASSERT_EQ(app, CallApp::meet(Browser::Chrome));
    EXPECT_EQ(call_app_label(*app), "Google Meet");
    EXPECT_NE(status_line(seen, AppMode::Free, {}).find("com.google.Chrome=Google Meet"), std::string::npos);
}

TEST_F(PulseCallProbe, TheSameTitleOwnedByANonBrowserGivesNothing) {
    if (!start_display()) GTEST_SKIP() << "Xvfb could not start here";
    const std::string title = "Meet - abc-defg-hij - Chromium";
    auto editor = start_as("gedit", {"--none", "--title", title});
    auto chromium = start_as("chromium", {"--record", "mic"});
    ProbeResult seen;
    std::optional<AudioProcess> recording;
    ASSERT_TRUE(test::eventually([&] {
        recording = wait_for(chromium->pid(), true, &seen);
        // Waiting for the editor's window first gives the last check its meaning: no app is found
        // although the title is listed, and not because the window had yet to appear.
        return recording && std::find(seen.windows.begin(), seen.windows.end(), WindowTitle{"gedit", title}) !=
                                seen.windows.end();
    })) << "the editor's window was not listed with its owner";
    EXPECT_EQ(call_app_of(recording->bundle_id, seen.windows), std::nullopt);
}

} // namespace
} // namespace tolva
