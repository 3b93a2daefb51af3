// A running Jam in the real program on a window of the accessible GTK test program, under metacity:
// the window's text posted once (a first 503 tried again), pictures of the window over the relay,
// and the Jam's end when the window closes.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>

#include "e2e_harness.h"
#include "eventually.h"
#include "jam_window.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char *kTextJamId = "jam_e2e00002";

// Pictures (kind 1) on the relay, as JPEG bytes.
std::vector<std::string> relay_pictures(StandInRelay &relay) {
    std::vector<std::string> out;
    for (const auto &frame : relay.frames())
        if (frame.kind == StandInRelay::Frame::Kind::Binary && frame.data.size() > 5 && frame.data[4] == 1)
            out.push_back(frame.data.substr(5));
    return out;
}

// The longer side of a baseline JPEG from its frame header; 0 when it has none.
int jpeg_longer_side(const std::string &bytes) {
    for (std::size_t i = 2; i + 9 < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) == 0xFF && static_cast<unsigned char>(bytes[i + 1]) == 0xC0) {
            auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
            return std::max(at(i + 7) << 8 | at(i + 8), at(i + 5) << 8 | at(i + 6));
        }
    return 0;
}

TEST(JamWindowE2E, TheWindowTextPicturesAndTheWindowClosing) {
    ProgramUnderTest program;
    if (auto reason = program.unavailable()) FAIL() << *reason;
    fs::create_directories(program.data_dir());
    // Onboarded, so that no onboarding window lies over the picked one.
    std::ofstream(program.data_dir() / "settings.json") << json{{"jam_enabled", true}, {"onboarded", true}}.dump();
    BackgroundProcess wm("/usr/bin/metacity", std::vector<std::string>{"--compositor=none", "--sm-disable"},
                         std::vector<std::pair<std::string, std::string>>{{"DISPLAY", program.display().display()}});
    std::optional<JamTestWindow> window;
    // Enough words early in the window that accessibility alone finds more than 20, even when a busy
    // machine cuts the walk short, so the picture is not read.
    window.emplace(program.display(), program.dir(), std::vector<std::string>{"--labels", "12", "--long-notes"});
    ASSERT_TRUE(window->ready) << "the test window did not come up";
    ASSERT_TRUE(program.launch(ProgramUnderTest::Launch{.accessible = true})) << "no control file from the program";

    const std::string window_path = std::string("/api/recordings/") + kTextJamId + "/jam/window";
    program.script_recordings({ScriptedRecording{kTextJamId, std::string("/relay/") + kTextJamId, 600'000, true}});
    program.service().script("POST", window_path, {ServiceReply{.status = 503}, ServiceReply{.status = 204}});

    const json entry = listed_jam_window(program, "Jam test window 1");
    ASSERT_TRUE(entry.is_object());
    ASSERT_EQ(program.command("jam.start", json{{"windowId", entry["id"]}}.dump()).json, json({{"ok", true}}));
    auto [recording, state] = program.wait_for(
        [](const json &s) { return phase_is(s, "recording") || phase_is(s, "failed"); }, 30s);
    ASSERT_TRUE(recording && phase_is(state, "recording")) << state.dump() << program.program_log();

    // The first post is refused with 503 and tried again about 3 s later. Each post follows a read of
    // the window over AT-SPI (and OCR), which a machine busy with other tests can slow by many
    // seconds: the deadlines are generous, and the spacing's lower bound is what shows the pacing.
    ASSERT_TRUE(eventually([&] { return !program.service().requests_to(window_path).empty(); }, 90s))
        << program.program_log();
    const auto first_seen = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return program.service().requests_to(window_path).size() >= 2; }, 60s))
        << program.program_log();
    const auto retry_after = std::chrono::steady_clock::now() - first_seen;
    EXPECT_GE(retry_after, 2s);
    EXPECT_LE(retry_after, 60s);
    std::cout << "window text retried after " << std::chrono::duration_cast<std::chrono::milliseconds>(retry_after).count()
              << " ms\n";

    const auto posts = program.service().requests_to(window_path);
    // The retry carries the window's text again (a loaded machine may cut a walk short, so not
    // necessarily every label).
    for (const auto &post : posts)
        EXPECT_EQ(json::parse(post.body)["text"].get<std::string>().rfind("Notes of window 1\nFirst label", 0), 0u)
            << post.body;
    const auto body = nlohmann::ordered_json::parse(posts[1].body);
    std::vector<std::string> keys;
    for (const auto &item : body.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "atMs", "source", "text", "title", "url", "words"}));
    // Accessibility's text, unless a machine too busy to answer AT-SPI within the walk's 2 s left it
    // fewer words than the window's picture gave (the choice itself is covered by the context rules'
    // tests and the AT-SPI reader's own).
    EXPECT_TRUE(body["source"] == "ax" || body["source"] == "ocr") << body.dump();
    if (body["source"] != "ax") std::cout << "the window text came from OCR: the accessibility walk was cut short\n";
    EXPECT_EQ(body["title"], "Jam test window 1");
    EXPECT_TRUE(body["url"].is_null());
    const std::string text = body["text"];
    EXPECT_NE(text.find("First label"), std::string::npos) << text;
    EXPECT_NE(text.find("Line one of the notes"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << "a password field is never read";
    EXPECT_EQ(posts[1].header("authorization"), kBearer);

    // A picture of the window once the recording clock reaches 10 s, never over 1,280 pixels a side.
    StandInRelay &relay = program.service().relay(std::string("/relay/") + kTextJamId);
    ASSERT_TRUE(eventually([&] { return !relay_pictures(relay).empty(); }, 20s));
    for (const auto &picture : relay_pictures(relay)) {
        EXPECT_GT(jpeg_longer_side(picture), 0);
        EXPECT_LE(jpeg_longer_side(picture), 1280);
    }
    EXPECT_EQ(program.service().requests_to(window_path).size(), 2u) << "the same text is not sent again";

    // Closing the window ends the Jam within about 2 s: the window check of the Jam's ticks or the
    // capture, whichever notices first.
    const auto closed_at = std::chrono::steady_clock::now();
    window->process.stop(SIGTERM);
    auto [ending, during] = program.wait_for([](const json &s) { return !phase_is(s, "recording"); }, 10s);
    ASSERT_TRUE(ending) << during.dump();
    const auto noticed = std::chrono::steady_clock::now() - closed_at;
    std::cout << "window closing noticed after " << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()
              << " ms\n";
    EXPECT_LE(noticed, 3500ms);
    auto [idle, after] = program.wait_for([](const json &s) { return phase_is(s, "idle"); }, 40s);
    ASSERT_TRUE(idle) << after.dump();
    const auto stops = program.requests_of(kTextJamId).stops;
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(json::parse(stops[0].body).value("reason", ""), "track_ended");
}

} // namespace
} // namespace tolva::test
