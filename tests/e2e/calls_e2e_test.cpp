// Call detection in the real program: a stand-in Zoom (a small PulseAudio client copied as "zoom")
// records from the microphone; the program asks about the call with the island up, records it as a
// meeting when told to, and stops the meeting once Zoom has gone and the countdown has run out. The
// waits are the product's own fixed times (five seconds of use, the ten-second countdown).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "child_process.h"
#include "e2e_harness.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCallMeetingId = "CallE2E_0001";

class CallsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = program.unavailable()) FAIL() << *reason;
    }
    void TearDown() override {
        if (!HasFailure()) return;
        std::cerr << "---- program output ----\n" << program.program_log() << "\n";
        std::cerr << "---- calls log ----\n" << read_file(calls_log_path()) << "\n";
    }

    // The stand-in client, copied under `name`, recording from the program's microphone.
    std::unique_ptr<BackgroundProcess> start_call_app(const std::string &name) {
        const fs::path folder = dir.path() / "bin";
        fs::create_directories(folder);
        const fs::path copy = folder / name;
        fs::copy_file(TOLVA_CALL_PROBE_CLIENT, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_all);
        return std::make_unique<BackgroundProcess>(copy.string(), std::vector<std::string>{"--record", "mic"},
                                                   program.program_env(), dir.path() / (name + ".log"));
    }

    // Some window titled as the program's panels is mapped on the display.
    bool panel_visible() {
        auto found = run_process("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Tolva$"}, "",
                                 program.program_env(), 10);
        return found.exit_status == 0 && !found.out.empty();
    }

    // $XDG_STATE_HOME/Tolva/calls.log of the program.
    fs::path calls_log_path() { return program.data_dir().parent_path().parent_path() / "state" / "Tolva" / "calls.log"; }

    TempDir dir;
    ProgramUnderTest program;
};

TEST_F(CallsE2E, AZoomCallIsAskedAboutRecordedAndStoppedOnceZoomHasGone) {
    fs::create_directories(program.data_dir());
    std::ofstream(program.data_dir() / "settings.json") << R"({"onboarded": true, "meetings_enabled": true})";
    const nlohmann::json created = {{"id", kCallMeetingId}, {"meeting", true}, {"capMs", 3'600'000},
                                    {"relayOwner", "owner-call"}};
    program.service().script("POST", "/api/recordings", {ServiceReply{.status = 201, .body = created.dump()}});
    program.service().on("POST", "/api/recordings/" + kCallMeetingId + "/video-chunks",
                         ServiceReply{.body = R"({"ok":true})"});
    ASSERT_TRUE(program.launch()) << "no control file from the program";

    auto zoom = start_call_app("zoom");
    auto [asked, state] = program.wait_for(
        [](const nlohmann::json &s) { return s["meeting"]["call"].is_object(); }, 60s);
    ASSERT_TRUE(asked) << "no call prompt: " << state.dump();
    EXPECT_EQ(state["meeting"]["call"]["kind"], "asking");
    EXPECT_EQ(state["meeting"]["call"]["label"], "Zoom call");
    EXPECT_TRUE(eventually([&] { return panel_visible(); }, 30s)) << "the island did not show for the question";

    ASSERT_EQ(program.command("meeting.start").status, 200);
    auto [recording, during] = program.wait_for(
        [](const nlohmann::json &s) { return s["phase"] == "meetingRecording"; }, 60s);
    ASSERT_TRUE(recording) << "the meeting did not start: " << during.dump();

    // The watcher takes Zoom as the recorded call at its first cycle of the meeting.
    ASSERT_TRUE(eventually(
        [&] {
            return read_file(calls_log_path()).find("us.zoom.xos=Zoom call | mode MeetingRecording | island idle") !=
                   std::string::npos;
        },
        30s))
        << "the watcher did not follow the meeting";

    zoom->stop(SIGKILL);
    auto [ending, countdown] = program.wait_for(
        [](const nlohmann::json &s) { return s["meeting"]["call"].is_object() && s["meeting"]["call"]["kind"] == "endingSoon"; },
        30s);
    ASSERT_TRUE(ending) << "no countdown after Zoom had gone: " << countdown.dump();
    EXPECT_EQ(countdown["meeting"]["call"]["label"], "Call ended");
    const auto counting_since = std::chrono::steady_clock::now();
    auto [stopped, after] = program.wait_for([](const nlohmann::json &s) { return s["phase"] == "idle"; }, 60s);
    ASSERT_TRUE(stopped) << "the meeting did not stop: " << after.dump();
    EXPECT_GE(std::chrono::steady_clock::now() - counting_since, 8s) << "the countdown was cut short";

    const std::string journal = read_file(program.data_dir() / "meetings" / kCallMeetingId / "journal.json");
    EXPECT_NE(journal.find("\"track_ended\""), std::string::npos) << journal;
    const std::string calls_log = read_file(calls_log_path());
    EXPECT_NE(calls_log.find("us.zoom.xos=Zoom call | mode Free | island asking \"Zoom call\""), std::string::npos)
        << calls_log;
    EXPECT_NE(calls_log.find("| mode MeetingRecording | island ending soon (countdown)"), std::string::npos) << calls_log;
    EXPECT_NE(calls_log.find("countdown ran out: stopping the meeting"), std::string::npos) << calls_log;
}

} // namespace
} // namespace tolva::test
