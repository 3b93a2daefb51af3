// Jams started and stopped in the real program while the accessibility bus is stopped, paused or
// killed at a random moment of each: the program keeps running through every round, and each Jam
// still records and stops. The program's own widgets are on that bus too (its accessibility bridge
// is on), as on a desktop.
//
// CI runs one round of each fault; TOLVA_JAM_BUS_ROUNDS asks for more (30 by hand), and
// TOLVA_JAM_BUS_SEED repeats a run's random moments.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include "accessibility_bus.h"
#include "e2e_harness.h"
#include "eventually.h"
#include "jam_window.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

enum class Fault { Stopped, Paused, Killed };
constexpr const char *kFaultNames[] = {"stopped", "paused", "killed"};

unsigned long env_number(const char *name, unsigned long fallback) {
    const char *text = std::getenv(name);
    return text && *text ? std::strtoul(text, nullptr, 10) : fallback;
}

std::string recording_id(int round) {
    std::string digits = std::to_string(round);
    return "jambus" + std::string(6 - digits.size(), '0') + digits;
}

TEST(JamAccessibilityBusE2E, JamsKeepTheProgramRunningWhileTheBusFails) {
    const int rounds = static_cast<int>(env_number("TOLVA_JAM_BUS_ROUNDS", 3));
    const unsigned long seed = env_number("TOLVA_JAM_BUS_SEED", std::random_device{}());
    std::cout << "rounds " << rounds << ", seed " << seed << "\n";
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));

    ProgramUnderTest program;
    if (auto reason = program.unavailable()) FAIL() << *reason;
    std::filesystem::create_directories(program.data_dir());
    std::ofstream(program.data_dir() / "settings.json") << json{{"jam_enabled", true}, {"onboarded", true}}.dump();
    BackgroundProcess wm("/usr/bin/metacity", std::vector<std::string>{"--compositor=none", "--sm-disable"},
                         std::vector<std::pair<std::string, std::string>>{{"DISPLAY", program.display().display()}});
    std::vector<ScriptedRecording> recordings;
    for (int round = 0; round < rounds; ++round) {
        recordings.push_back({recording_id(round), "/relay/" + recording_id(round), 600'000, true});
        program.service().on("POST", "/api/recordings/" + recording_id(round) + "/jam/window", ServiceReply{.status = 204});
    }
    program.script_recordings(recordings);
    ASSERT_TRUE(program.launch(ProgramUnderTest::Launch{.accessible = true})) << "no control file from the program";

    std::optional<JamTestWindow> window;
    int counts[3] = {}, alive = 0, recorded = 0, stopped = 0, texts = 0;
    for (int round = 0; round < rounds; ++round) {
        const Fault fault = static_cast<Fault>(round % 3);
        // A window that registered on a bus that has gone since is started again, on the bus of now.
        if (!window || !window->process.running() || (round > 0 && static_cast<Fault>((round - 1) % 3) != Fault::Paused)) {
            window.reset();
            window.emplace(program.display(), program.dir(), std::vector<std::string>{"--labels", "300"});
            ASSERT_TRUE(window->ready) << "the test window did not come up";
        }
        auto bus = AccessibilityBus::find();
        ASSERT_TRUE(bus) << "round " << round << ": no accessibility bus came up";
        const json entry = listed_jam_window(program, "Jam test window 1");
        ASSERT_TRUE(entry.is_object()) << "round " << round;

        // The fault lands at a random moment of the first 2.5 s after the start, on a thread of its
        // own: before, during or after the start and the first window read.
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(random));
        std::optional<PausedProcess> paused;
        ASSERT_EQ(program.command("jam.start", json{{"windowId", entry["id"]}}.dump()).json, json({{"ok", true}}));
        std::thread fault_at([&, started = std::chrono::steady_clock::now()] {
            std::this_thread::sleep_until(started + delay);
            if (fault == Fault::Paused) paused.emplace(bus->daemon);
            else kill(bus->daemon, fault == Fault::Stopped ? SIGTERM : SIGKILL);
        });
        auto [recording, state] = program.wait_for(
            [&](const json &s) { return phase_is(s, "recording") || phase_is(s, "failed") || !program.running(); }, 60s);
        fault_at.join();
        ++counts[round % 3];
        recorded += recording && phase_is(state, "recording");
        EXPECT_TRUE(recording && phase_is(state, "recording")) << "round " << round << ": " << state.dump();

        // The Jam's first window read is due at its first tick; it has run (or is stuck on the bus)
        // once the recording has gone on for a few seconds.
        const std::string id = recording_id(round);
        const std::string window_path = "/api/recordings/" + id + "/jam/window";
        eventually([&] { return program.requests_of(id).segments.size() >= 2 || !program.running(); }, 30s);
        EXPECT_EQ(program.command("jam.stop").json, json({{"ok", true}})) << "round " << round;
        auto [idle, after] = program.wait_for([&](const json &s) { return phase_is(s, "idle") || !program.running(); }, 60s);
        stopped += idle && phase_is(after, "idle");
        EXPECT_TRUE(idle && phase_is(after, "idle")) << "round " << round << ": " << after.dump();
        if (paused) paused->resume();
        texts += !program.service().requests_to(window_path).empty();
        const bool running = program.running();
        alive += running;
        std::cout << "round " << round << ": bus " << kFaultNames[round % 3] << " after " << delay.count()
                  << " ms; program " << (running ? "running" : "ENDED") << std::endl;
        ASSERT_TRUE(running) << "the program ended in round " << round << "\n" << program.program_log();
    }
    const std::string log = program.program_log();
    std::size_t warnings = 0;
    for (auto at = log.find("accessibility bus is out of reach"); at != std::string::npos;
         at = log.find("accessibility bus is out of reach", at + 1))
        ++warnings;
    std::cout << rounds << " rounds (bus stopped " << counts[0] << ", paused " << counts[1] << ", killed " << counts[2]
              << "): program running after " << alive << ", Jam recording in " << recorded << ", stopped in " << stopped
              << ", window text delivered in " << texts << "; " << warnings << " out-of-reach warnings\n";
    EXPECT_EQ(log.find("dbind-ERROR"), std::string::npos) << log;
}

} // namespace
} // namespace tolva::test
