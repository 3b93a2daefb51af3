// The rules that tell a call app from any other user of the microphone, and the status line.
#include <gtest/gtest.h>

#include "dictation/takt.h"
#include "meeting/detect.h"

namespace tolva {
namespace {

using Kind = CallApp::Kind;

// An entry matches the same text or the same text followed by a dot, with letter case ignored.
// "us.zoomed" begins with "us.zoom", but the next character is "e" and not a dot, so it fails;
// "com.microsoft.teams2" fails against "com.microsoft.teams" for the same reason.
TEST(CallDetect, BundleMatchesWholeDottedPrefixesWithoutCase) {
    struct Case {
        const char *bundle;
        const char *entry;
        bool matches;
    } cases[] = {
        {"us.zoom.xos", "us.zoom", true},
        {"us.zoom", "us.zoom", true},
        {"US.ZOOM.xos", "us.zoom", true},
        {"us.zoomed", "us.zoom", false},
        {"us.zoo", "us.zoom", false},
        {"", "us.zoom", false},
        {"xus.zoom", "us.zoom", false},
        {"com.microsoft.teams2", "com.microsoft.teams", false},
        {"com.microsoft.teams2.helper", "com.microsoft.teams2", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bundle_matches(c.bundle, c.entry), c.matches) << c.bundle << " against " << c.entry;
}

// A native call app is known by its bundle alone. A browser counts only when one of the windows
// belongs to that same browser and its title starts with "Meet", a space, a hyphen or dash, and
// another space; either half without the other gives no app.
TEST(CallDetect, CallAppOfBundlesAndMeetWindows) {
    // Several rows share this one window, so it yields Meet when Chrome holds the microphone and
    // nothing when Safari does or the bundle is empty.
    const std::vector<WindowTitle> chrome_meet{{"com.google.Chrome", "Meet - abc-defg-hij - Chromium"}};
    struct Case {
        const char *what;
        std::string bundle;
        std::vector<WindowTitle> windows;
        // Kind converts to CallApp without a cast, so the rows can name a bare kind; Meet also
        // needs its browser and goes through CallApp::meet.
        std::optional<CallApp> app;
    } cases[] = {
        {"zoom helper", "us.zoom.xos", {}, Kind::Zoom},
        {"flatpak zoom", "us.zoom.Zoom", {}, Kind::Zoom},
        {"lookalike", "us.zoomed", {}, std::nullopt},
        {"teams new", "com.microsoft.teams2", {}, Kind::Teams},
        {"whatsapp bare", "WhatsApp", {}, Kind::WhatsApp},
        {"webex", "Cisco-Systems.Spark", {}, Kind::Webex},
        {"empty", "", chrome_meet, std::nullopt},
        {"ourselves", "app.tolva", {}, std::nullopt},
        {"ourselves, any sub-identifier", "app.tolva.desktop", {}, std::nullopt},
        {"takt", std::string(takt_identifier()), {}, std::nullopt},
        {"recorder", "com.obsproject.obs-studio", {}, std::nullopt},
        {"chrome with a meet tab", "com.google.Chrome", chrome_meet, CallApp::meet(Browser::Chrome)},
        {"chrome helper with a meet tab", "com.google.Chrome.helper", chrome_meet, CallApp::meet(Browser::Chrome)},
        {"en dash", "org.mozilla.firefox", {{"org.mozilla.firefox", "Meet \u2013 x"}}, CallApp::meet(Browser::Firefox)},
        {"em dash", "com.brave.Browser", {{"com.brave.Browser", "Meet \u2014 x"}}, CallApp::meet(Browser::Brave)},
        {"webkit is safari", "com.apple.WebKit", {{"com.apple.Safari", "Meet - x"}}, CallApp::meet(Browser::Safari)},
        {"title only the prefix", "com.google.Chrome", {{"com.google.Chrome", "Meet - "}}, CallApp::meet(Browser::Chrome)},
        {"title shorter than the prefix", "com.google.Chrome", {{"com.google.Chrome", "Meet -"}}, std::nullopt},
        {"meet tab in chrome, safari records", "com.apple.Safari", chrome_meet, std::nullopt},
        {"browser without windows", "com.google.Chrome", {}, std::nullopt},
        {"other title", "com.google.Chrome", {{"com.google.Chrome", "Meeting notes - Docs"}}, std::nullopt},
        {"meet title owned by a non-browser", "com.google.Chrome", {{"gedit", "Meet - abc"}}, std::nullopt},
        {"a non-browser with a meet title", "gedit", {{"gedit", "Meet - abc"}}, std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(call_app_of(c.bundle, c.windows), c.app) << c.what;
}

// Some bundles do not resemble the browser they map to: org.mozilla.plugincontainer counts as
// Firefox. A call app such as Zoom is not a browser and gives nothing.
TEST(CallDetect, BrowserOfLeavesIgnoredAndUnknownOut) {
    EXPECT_EQ(browser_of("com.google.Chrome"), Browser::Chrome);
    EXPECT_EQ(browser_of("org.mozilla.plugincontainer"), Browser::Firefox);
    EXPECT_EQ(browser_of("company.thebrowser.Browser"), Browser::Arc);
    EXPECT_EQ(browser_of("com.microsoft.edgemac"), Browser::Edge);
    EXPECT_EQ(browser_of("us.zoom.xos"), std::nullopt);
    EXPECT_EQ(browser_of(""), std::nullopt);
}

// Meet values differ by browser when compared, Chrome before Brave, but the label shown to the
// user leaves the browser out.
TEST(CallDetect, CallAppOrderPutsEveryMeetAfterDiscord) {
    EXPECT_LT(CallApp(Kind::Zoom), CallApp(Kind::Teams));
    EXPECT_LT(CallApp(Kind::Discord), CallApp::meet(Browser::Chrome));
    EXPECT_LT(CallApp::meet(Browser::Chrome), CallApp::meet(Browser::Brave));
    EXPECT_EQ(call_app_label(CallApp::meet(Browser::Firefox)), "Google Meet");
    EXPECT_EQ(call_app_label(Kind::FaceTime), "FaceTime call");
}

// A flatpak id that is present wins and is returned unchanged. Otherwise the binary name is looked
// up without regard to case: "ZOOM" becomes "us.zoom.xos". A name that is not in the table, such
// as "parec", passes through as it is, and two empty inputs give an empty id.
TEST(CallDetect, StreamIdentityOnLinux) {
    struct Case {
        const char *flatpak;
        const char *binary;
        const char *bundle;
    } cases[] = {
        {"us.zoom.Zoom", "zoom", "us.zoom.Zoom"},
        {"", "zoom", "us.zoom.xos"},
        {"", "ZOOM", "us.zoom.xos"},
        {"", "chromium", "com.google.Chrome"},
        {"", "google-chrome", "com.google.Chrome"},
        {"", "firefox-esr", "org.mozilla.firefox"},
        {"", "teams-for-linux", "com.microsoft.teams2"},
        {"", "msedge", "com.microsoft.edgemac"},
        {"", "obs", "com.obsproject.obs-studio"},
        {"", "tolva_app", "app.tolva"},
        {"", "parec", "parec"},
        {"", "", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(stream_bundle_id(c.flatpak, c.binary), c.bundle) << c.binary;
    // Through the identity table, the Linux names reach the rows they stand for.
    EXPECT_EQ(call_app_of(bundle_of_binary("discord"), {}), CallApp(Kind::Discord));
    EXPECT_EQ(call_app_of(bundle_of_binary("slack"), {}), CallApp(Kind::Slack));
    EXPECT_EQ(call_app_of(bundle_of_binary("webex"), {}), CallApp(Kind::Webex));
    // The app's own binary first becomes "app.tolva", which call_app_of leaves out, so its own
    // recording does not pass for a call.
    EXPECT_EQ(call_app_of(bundle_of_binary("tolva_app"), {}), std::nullopt);
}

TEST(CallDetect, MicUserLabels) {
    // The four entries cover a call app, a process with no bundle, which is named by its pid, a
    // browser, and an entry whose last field is false, which gets no label.
    const std::vector<AudioProcess> processes{
        {"us.zoom.xos", 10, true}, {"", 42, true}, {"com.google.Chrome", 11, true}, {"parec", 12, false}};
    const std::vector<WindowTitle> windows{{"com.google.Chrome", "Meet - abc-defg-hij"}};
    EXPECT_EQ(mic_user_labels(processes, windows),
              (std::vector<std::string>{"us.zoom.xos=Zoom call", "pid42", "com.google.Chrome=Google Meet"}));
    // Without the window titles Chrome is still listed as a microphone user, but loses the
    // "=Google Meet" part.
    EXPECT_EQ(mic_user_labels(processes, {}),
              (std::vector<std::string>{"us.zoom.xos=Zoom call", "pid42", "com.google.Chrome"}));
}

// The line has three parts: what the probe read, the app mode, and what the island shows.
TEST(CallDetect, StatusLineForms) {
    ProbeResult processes;
    processes.kind = ProbeResult::Kind::Processes;
    // The two Zoom processes collapse into one label and the labels come out sorted, so Safari is
    // printed first although it is listed third. Slack is left out because its last field is
    // false.
    processes.processes = {{"us.zoom.xos", 3, true}, {"us.zoom.xos", 4, true}, {"com.apple.Safari", 5, true},
                           {"slack", 6, false}};
    ProbeResult none;
    // A read that succeeded and found nobody prints "input: none", unlike the default result
    // below, which prints "no read".
    none.kind = ProbeResult::Kind::Processes;
    ProbeResult device;
    device.kind = ProbeResult::Kind::Device;
    device.front_bundle = "us.zoom.xos";
    device.mic_running = true;
    // With neither the front app nor the running flag set, the line shows "?" and "idle".
    ProbeResult device_unknown_front;
    device_unknown_front.kind = ProbeResult::Kind::Device;
    const ProbeResult unknown;
    const CallQuestion asking{CallQuestion::Kind::Asking, Kind::Zoom, 1, "Zoom call"};
    // The text stays empty here because the ending form prints fixed words; only the asking form
    // quotes its text.
    const CallQuestion ending{CallQuestion::Kind::EndingSoon, Kind::Zoom, 1, {}};

    struct Case {
        // The row holds a reference, so the probe results above must outlive the table.
        const ProbeResult &probe;
        AppMode mode;
        CallQuestion question;
        const char *line;
    } cases[] = {
        {processes, AppMode::Free, asking,
         "input: com.apple.Safari, us.zoom.xos=Zoom call | mode Free | island asking \"Zoom call\""},
        {none, AppMode::Busy, {}, "input: none | mode Busy | island idle"},
        {device, AppMode::MeetingRecording, ending,
         "device input running \u00b7 front us.zoom.xos =Zoom call | mode MeetingRecording | island ending soon (countdown)"},
        {device_unknown_front, AppMode::MeetingStarting, {},
         "device input idle \u00b7 front ? | mode MeetingStarting | island idle"},
        {unknown, AppMode::Free, {}, "no read | mode Free | island idle"},
    };
    for (const auto &c : cases) EXPECT_EQ(status_line(c.probe, c.mode, c.question), c.line);
}

} // namespace
} // namespace tolva
