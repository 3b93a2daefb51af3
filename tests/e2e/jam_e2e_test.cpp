// A Jam in the running program on a window of the GTK test program, under metacity: the picker's
// listing, the start with its create call, relay and window segments, the stop, and a service
// without Jam.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>

#include "command_output.h"
#include "media_probe.h"
#include "jam_e2e_fixture.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The same id goes into the scripted recording, its relay path and each request lookup, so the
// three must stay equal for the test to find its own traffic.
constexpr const char *kJamId = "jam_e2e00001";
// Compared for equality with the state's notice, so a change to the wording shown to the user has
// to be made here too.
constexpr const char *kNoJam = "This server does not have Jam";

// Counts afresh over all the relay's frames at each call, so it can be polled until enough have
// come. The length test stands before the index: a frame of 9 bytes or fewer is passed over and
// its fifth byte is not read.
std::size_t microphone_frames(StandInRelay &relay) {
    std::size_t n = 0;
    for (const auto &frame : relay.frames())
        if (frame.kind == StandInRelay::Frame::Kind::Binary && frame.data.size() > 9 && frame.data[4] == 2) ++n;
    return n;
}

// Gives the first text message whose type is "start", or none while it has yet to arrive, which is
// why the caller polls before it dereferences the result.
std::optional<json> start_message(StandInRelay &relay) {
    for (const auto &frame : relay.frames())
        if (frame.kind == StandInRelay::Frame::Kind::Text) {
            auto message = json::parse(frame.data, nullptr, false);
            if (message.value("type", "") == "start") return message;
        }
    return std::nullopt;
}

TEST_F(JamE2E, AJamOnThePickedWindowRecordsItWithTheMicrophoneAndStops) {
    // Scripted before jam.start, since the create call that follows is answered from this list.
    program.script_recordings({ScriptedRecording{kJamId, std::string("/relay/") + kJamId, 600'000, true}});
    const json entry = listed_test_window();
    ASSERT_TRUE(entry.is_object());
    const std::uint32_t id = entry["id"];

    ASSERT_EQ(program.command("jam.start", json{{"windowId", id}}.dump()).json, json({{"ok", true}}));
    // Waiting for "failed" as well ends the poll at once when the start goes wrong, instead of
    // using up the 30 s; the assertion then has to check which phase it was.
    auto [recording, state] = program.wait_for(
        [](const json &s) { return phase_is(s, "recording") || phase_is(s, "failed"); }, 30s);
    ASSERT_TRUE(recording && phase_is(state, "recording")) << state.dump();
    EXPECT_EQ(field(state, "/jam/active"), true);
    EXPECT_EQ(field(state, "/jam/window"), entry["app"].get<std::string>() + ": Jam test window 1");

    const auto creates = program.requests_of(kJamId).creates;
    ASSERT_EQ(creates.size(), 1u);
    // The whole object is compared, so an extra or missing member fails too. A body that is not
    // JSON parses to a discarded value, which fails the comparison without throwing.
    EXPECT_EQ(json::parse(creates[0].body, nullptr, false),
              (json{{"displaySurface", "window"}, {"jam", true}, {"window", {{"app", entry["app"]}, {"title", entry["title"]}}}}));

    // The machine's voice engine runs with echo cancellation (PulseAudio with WebRTC processing).
    const json run = program.command("snapshot").json["jamRun"];
    EXPECT_EQ(run, (json{{"echoCancelled", true}, {"engine", true}, {"window", id}}));
    StandInRelay &relay = program.service().relay(std::string("/relay/") + kJamId);
    ASSERT_TRUE(eventually([&] { return start_message(relay).has_value(); }, 10s));
    EXPECT_EQ(start_message(relay)->value("echoCancellation", false), true);
    ASSERT_TRUE(eventually([&] { return microphone_frames(relay) >= 10; }, 10s)) << "microphone frames at the relay";
    // At least two segments are needed before the stop, so that the joined file has a boundary for
    // the later decoding and timing checks to cross.
    ASSERT_TRUE(eventually([&] { return program.requests_of(kJamId).segments.size() >= 2; }, 20s))
        << "window segments uploaded";

    EXPECT_EQ(program.command("jam.stop").json, json({{"ok", true}}));
    // The reply to jam.stop does not show that the Jam has ended; the requests are counted only
    // once the phase is idle.
    auto [idle, after] = program.wait_for([](const json &s) { return phase_is(s, "idle"); }, 40s);
    ASSERT_TRUE(idle) << after.dump();
    EXPECT_EQ(field(after, "/jam/active"), false);
    const RecordingRequests requests = program.requests_of(kJamId);
    EXPECT_EQ(requests.stops.size(), 1u);
    EXPECT_TRUE(program.command("snapshot").json["jamRun"].is_null());

    // The segments together: the window's video and the engine's 16 kHz mono audio.
    std::vector<std::pair<std::uint32_t, const ServiceRequest *>> ordered;
    // Number and request are paired by index, and the pointers stay valid because `requests` is a
    // local copy. Arrivals 0, 2, 1 are written as 0, 1, 2.
    for (std::size_t i = 0; i < requests.segments.size(); ++i)
        ordered.emplace_back(requests.segments[i], &requests.segment_requests[i]);
    std::sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    const auto whole = program.dir().path() / "jam.mp4";
    {
        // The inner scope closes the stream, so every byte is on disk before ffprobe opens the
        // file.
        std::ofstream out(whole, std::ios::binary);
        for (const auto &[seq, request] : ordered) out << request->body;
    }
    // ffprobe prints fields in its own order, not the order asked for: rate comes before channels,
    // hence "aac,16000,1" below.
    const std::string streams = command_output("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of csv=p=0 '" +
                                               whole.string() + "'");
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,16000,1"), std::string::npos) << streams;
    // Joined in order they decode without a complaint, their times rising across every chunk.
    EXPECT_EQ(decode_complaints(whole.string()), "");
    const auto packets = probe_packets(whole.string());
    expect_times_rise(packets, 0, "video");
    expect_times_rise(packets, 1, "audio");
}

TEST_F(JamE2E, AServiceWithoutJamIsRememberedAndTheNextOpenRefused) {
    // The refusal must be in place before jam.start, which still answers ok: the 403 shows up
    // later, in the state.
    program.service().on("POST", "/api/recordings", ServiceReply{403, R"({"error":"jam_not_enabled"})"});
    const json entry = listed_test_window();
    ASSERT_TRUE(entry.is_object());
    ASSERT_EQ(program.command("jam.start", json{{"windowId", entry["id"]}}.dump()).json, json({{"ok", true}}));
    // Both conditions must hold in one state, so the checks below do not read a Jam that is still
    // winding down.
    auto [refused, state] = program.wait_for(
        [](const json &s) { return field(s, "/notice") == kNoJam && phase_is(s, "idle"); }, 30s);
    ASSERT_TRUE(refused) << state.dump();
    EXPECT_EQ(field(state, "/jam/supported"), false);
    EXPECT_EQ(field(state, "/jam/active"), false);
    EXPECT_TRUE(program.command("snapshot").json["jamRun"].is_null());

    // The command answers ok even when the open is refused, so the refusal can be seen only by the
    // picker staying absent. Here the time-out is the expected result, and a passing run waits the
    // full 1.5 s.
    EXPECT_EQ(program.command("jam.open").json, json({{"ok", true}}));
    // A refused open never lists: no picker shows within a while that a listing would have needed.
    auto [listed, later] = program.wait_for([](const json &s) { return !field(s, "/jam/picker").is_null(); }, 1500ms);
    EXPECT_FALSE(listed) << later.dump();
}

} // namespace
} // namespace tolva::test
