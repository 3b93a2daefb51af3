// Quitting never waits out a timer: a second after a pause (whose allowance runs for minutes) and a
// second after a record prompt went up (it goes away by itself only after a minute), SIGTERM ends the
// program once the recording is finished, without the exit's wait for work still running.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "child_process.h"
#include "e2e_harness.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The exit gives work still running 15 s before it gives up; a quit that waited out a timer took that
// long. Far below it, and generous for a busy machine: the pause's quit still finishes the recording.
constexpr auto kQuitLimit = 8s;
constexpr const char *kGaveUp = "work still running at exit";

class QuitE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = program.unavailable()) FAIL() << *reason;
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- program output ----\n" << program.program_log() << "\n";
    }

    void pause_a_recording() {
        const std::string id = "e2eQuitPause";
        program.script_recordings({{id, "/ws/" + id}});
        ASSERT_TRUE(program.launch()) << "no control file from the program";
        ASSERT_EQ(program.command("record.start").json, json({{"ok", true}}));
        auto [recording, state] = program.wait_for(
            [](const json &s) { return phase_is(s, "recording") || phase_is(s, "failed"); }, 30s);
        ASSERT_TRUE(recording && phase_is(state, "recording")) << state.dump();
        ASSERT_EQ(program.command("record.pause").json, json({{"ok", true}}));
        auto [paused, paused_state] = program.wait_for([](const json &s) { return s.value("paused", false); }, 10s);
        ASSERT_TRUE(paused) << paused_state.dump();
    }

    void put_up_a_record_prompt() {
        program.service().on("GET", "/api/recording-requests/QuitPrompt01",
                             ServiceReply{.body = R"({"id":"QuitPrompt01","status":"open","brief":"Show it"})"});
        ASSERT_TRUE(program.launch({.unique = true})) << "no control file from the program";
        // A second launch hands its link to the running program.
        auto second = run_process(TOLVA_APP_PATH, {"tolva://record?request=QuitPrompt01"}, "", program.program_env(), 60);
        ASSERT_EQ(second.exit_status, 0) << second.out << second.err;
        auto [asking, state] = program.wait_for([](const json &s) { return phase_is(s, "asking"); }, 30s);
        ASSERT_TRUE(asking) << state.dump();
    }

    ProgramUnderTest program;
};

TEST_F(QuitE2E, ASecondAfterAPauseOrAPromptTheProgramEndsWithoutWaitingOutATimer) {
    struct Case {
        const char *what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a paused recording", [this] { pause_a_recording(); }},
        {"a record prompt", [this] { put_up_a_record_prompt(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.arrange());
        // The second the scenario is about, not a wait for something to happen.
        std::this_thread::sleep_for(1s);
        const std::size_t log_before = program.program_log().size();
        const auto sent = Clock::now();
        const auto status = program.stop(SIGTERM, 60s);
        const auto took = std::chrono::duration<double>(Clock::now() - sent).count();
        std::cout << c.what << ": the program ended " << took << " s after SIGTERM\n";
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        EXPECT_EQ(*status, 0);
        EXPECT_LT(took, std::chrono::duration<double>(kQuitLimit).count());
        EXPECT_EQ(program.program_log().find(kGaveUp, log_before), std::string::npos) << "the exit waited for a task to end";
    }
}

} // namespace
} // namespace tolva::test
