// The running program on a system bus of the test's own whose daemon stops answering (SIGSTOP): stopped
// before the program starts, its windows and a recording's start do not wait for it; stopped while it
// runs, a meeting starts without the sleep and wake watch, at once and without a notice, and its end
// and the program's are not held by the windows.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>

#include "accessibility_bus.h"
#include "child_process.h"
#include "e2e_harness.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A message bus standing in for the system bus.
class SystemBus {
public:
    explicit SystemBus(const fs::path &folder) : socket_(folder / "system_bus_socket") {
        fs::create_directories(folder);
        daemon_ = std::make_unique<BackgroundProcess>(
            "/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--address=" + address()});
        ready_ = eventually([&] { return fs::exists(socket_); }, 20s);
    }
    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + socket_.string(); }
    pid_t pid() const { return daemon_->pid(); }

private:
    fs::path socket_;
    std::unique_ptr<BackgroundProcess> daemon_;
    bool ready_ = false;
};

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

class SystemBusE2E : public MeetingProgramTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(write_settings({{"meetings_live_text", false}}));
        ASSERT_TRUE(bus.ready()) << "no dbus-daemon could start";
    }
    ProgramUnderTest::Launch on_the_bus() const { return {.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}}; }

    SystemBus bus{program.dir().path() / "system_bus"};
};

TEST_F(SystemBusE2E, StoppedBeforeTheStartItHoldsNeitherTheWindowsNorARecording) {
    const std::string id = "e2eSysBusRec";
    program.script_recordings({{id, "/ws/" + id}});
    PausedProcess stopped(bus.pid());
    ASSERT_TRUE(program.launch(on_the_bus())) << "no control file from the program";
    // A countdown and a start need the windows' main loop: with it held, the phase never got past them.
    ASSERT_EQ(program.command("record.start").json, json({{"ok", true}}));
    auto [recording, state] = program.wait_for(
        [](const json &s) { return phase_is(s, "recording") || phase_is(s, "failed"); }, 30s);
    ASSERT_TRUE(recording && phase_is(state, "recording")) << state.dump();
    ASSERT_EQ(program.command("record.stop").json, json({{"ok", true}}));
    auto [idle, after] = program.wait_for([](const json &s) { return phase_is(s, "idle"); }, kStopLimit);
    EXPECT_TRUE(idle) << after.dump();
    EXPECT_EQ(program.requests_of(id).stops.size(), 1u);
}

TEST_F(SystemBusE2E, StoppedWhileTheProgramRunsAMeetingStartsWithoutTheSleepWatch) {
    const std::string id = "e2eSysBusMtg";
    program.script_meetings({{id}});
    ASSERT_TRUE(program.launch(on_the_bus())) << "no control file from the program";
    PausedProcess stopped(bus.pid());
    const auto asked = Clock::now();
    const json state = start_meeting();
    const double took = seconds_since(asked);
    std::cout << "the meeting recorded " << took << " s after it was asked for\n";
    ASSERT_TRUE(phase_is(state, "meetingRecording")) << state.dump();
    // The join of the stopped bus costs its limit of a second; the old wait was 45 s, then a failure.
    EXPECT_LT(took, std::chrono::duration<double>(kStartLimit).count() / 2);
    EXPECT_TRUE(state["notice"].is_null()) << "a notice for what the person need not know: " << state.dump();
    EXPECT_NE(program.program_log().find("[tolva/meeting] could not watch logind for sleep and wake: no answer within"),
              std::string::npos);
    ASSERT_NO_FATAL_FAILURE(stop_meeting());
    const auto sent = Clock::now();
    ASSERT_TRUE(program.stop(SIGTERM, 60s).has_value()) << "the program did not end";
    std::cout << "the program ended " << seconds_since(sent) << " s after SIGTERM\n";
    EXPECT_EQ(program.program_log().find("work still running at exit"), std::string::npos);
}

} // namespace
} // namespace tolva::test
