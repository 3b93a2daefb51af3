// The running program, driven through test control against the stand-in service: a screen
// recording from start to stop, the relay ending it, a refused create, quitting while it records and
// a restart in the middle of one.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <set>
#include <thread>

#include "e2e_harness.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kStartLimit = 15s; // countdown of 3 s, create call, relay and capture
constexpr auto kStopLimit = 30s;  // uploads get up to 20 s

bool phase_is(const json &s, const char *phase) { return s.value("phase", "") == phase; }

class RecordingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = program.unavailable()) GTEST_SKIP() << *reason;
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << "---- program log ----\n" << program.program_log() << "\n";
    }

    void launch() { ASSERT_TRUE(program.launch()) << "no control file\n" << program.program_log(); }

    // record.start, then the Recording phase with `id`.
    void start_recording(const std::string &id) {
        ASSERT_EQ(program.command("record.start").json, json({{"ok", true}}));
        auto [reached, state] = program.wait_for(
            [](const json &s) { return phase_is(s, "recording") || phase_is(s, "failed"); }, kStartLimit);
        ASSERT_TRUE(reached && phase_is(state, "recording")) << state.dump();
        ASSERT_EQ(state["recordingId"], id);
    }

    std::pair<bool, json> wait_phase(const char *phase, std::chrono::milliseconds limit) {
        return program.wait_for([phase](const json &s) { return phase_is(s, phase); }, limit);
    }

    ProgramUnderTest program;
};

TEST_F(RecordingE2E, StartPauseResumeStopSendsEverySegmentAndLeavesNothingBehind) {
    program.script_recordings({{"e2eRecording", "/ws/e2eRecording"}});
    launch();
    start_recording("e2eRecording");

    std::this_thread::sleep_for(3s);
    ASSERT_EQ(program.command("record.pause").json, json({{"ok", true}}));
    auto [paused, paused_state] = program.wait_for([](const json &s) { return s.value("paused", false); }, 5s);
    ASSERT_TRUE(paused) << paused_state.dump();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(program.command("record.resume").json, json({{"ok", true}}));
    auto [resumed, resumed_state] = program.wait_for([](const json &s) { return !s.value("paused", true); }, 5s);
    ASSERT_TRUE(resumed) << resumed_state.dump();
    std::this_thread::sleep_for(1s);

    ASSERT_EQ(program.command("record.stop").json, json({{"ok", true}}));
    auto [stopped, state] = wait_phase("idle", kStopLimit);
    ASSERT_TRUE(stopped) << state.dump();

    auto seen = program.requests_of("e2eRecording");
    ASSERT_EQ(seen.creates.size(), 1u);
    EXPECT_EQ(json::parse(seen.creates[0].body),
              json({{"displaySurface", "monitor"}, {"mode", "silent"}, {"purpose", "findings"}}));
    EXPECT_GE(seen.segments.size(), 4u) << "about 4 s were recorded";
    EXPECT_TRUE(numbered_without_gap(seen.segments));

    ASSERT_EQ(seen.stops.size(), 1u);
    auto body = nlohmann::ordered_json::parse(seen.stops[0].body);
    std::vector<std::string> keys;
    for (auto &[key, value] : body.items()) keys.push_back(key);
    ASSERT_GE(keys.size(), 5u) << seen.stops[0].body;
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
              (std::vector<std::string>{"reason", "durationMs", "expectedVideoChunks", "audioGaps", "relayOwner"}));
    EXPECT_EQ(body["reason"], "user");
    EXPECT_EQ(body["relayOwner"], "owner-e2eRecording");
    std::set<std::uint32_t> distinct(seen.segments.begin(), seen.segments.end());
    EXPECT_EQ(body["expectedVideoChunks"], distinct.size());
    // The pause is left out of the recording's length.
    EXPECT_GE(body["durationMs"].get<std::uint64_t>(), 4000u);
    EXPECT_LT(body["durationMs"].get<std::uint64_t>(), 6000u);

    EXPECT_EQ(program.data_files(), std::vector<std::string>{}) << "journal and segment files must be gone";
}

TEST_F(RecordingE2E, TheRelayEndingStopsTheRecordingWithItsSentence) {
    struct Case {
        std::string id;
        std::string relay_reason;
        std::string stop_reason;
        std::optional<std::string> sentence; // none: back to Idle
    };
    const std::vector<Case> cases = {
        {"e2eSupersede", "superseded", "disconnected", "Another device took over this recording."},
        {"e2eNotRecord", "recording_not_recording", "disconnected", "The server had already ended this recording."},
        {"e2eOwnerNeed", "relay_owner_required", "disconnected",
         "This version of Tolva is too old for the server. Update it."},
        {"e2eServerCap", "server_cap", "server_cap", std::nullopt},
        {"e2eOtherEnds", "finished", "disconnected", std::nullopt},
    };
    std::vector<ScriptedRecording> scripted;
    for (const auto &c : cases) scripted.push_back({c.id, "/ws/" + c.id});
    program.script_recordings(scripted);
    launch();

    for (const auto &c : cases) {
        SCOPED_TRACE(c.relay_reason);
        start_recording(c.id);
        auto &relay = program.service().relay("/ws/" + c.id);
        ASSERT_TRUE(relay.wait_handshakes(1));
        relay.close(1000, c.relay_reason);

        auto [ended, state] = program.wait_for(
            [](const json &s) { return phase_is(s, "idle") || phase_is(s, "failed"); }, kStopLimit);
        ASSERT_TRUE(ended) << state.dump();
        if (c.sentence) {
            EXPECT_TRUE(phase_is(state, "failed")) << state.dump();
            EXPECT_EQ(state["error"], *c.sentence);
        } else {
            EXPECT_TRUE(phase_is(state, "idle")) << state.dump();
        }
        auto seen = program.requests_of(c.id);
        ASSERT_EQ(seen.stops.size(), 1u);
        EXPECT_EQ(json::parse(seen.stops[0].body)["reason"], c.stop_reason);
        EXPECT_TRUE(numbered_without_gap(seen.segments));
    }
    EXPECT_EQ(program.data_files(), std::vector<std::string>{});
}

TEST_F(RecordingE2E, AFailedCreateLeavesNothingBehind) {
    program.service().on("POST", "/api/recordings",
                         ServiceReply{.status = 503, .body = R"({"error":"busy","message":"Recording is paused for maintenance."})"});
    launch();
    ASSERT_EQ(program.command("record.start").json, json({{"ok", true}}));
    auto [failed, state] = wait_phase("failed", kStartLimit);
    ASSERT_TRUE(failed) << state.dump();
    EXPECT_TRUE(state["error"].is_string() && !state["error"].get<std::string>().empty()) << state.dump();
    EXPECT_TRUE(state["recordingId"].is_null());

    EXPECT_EQ(program.service().requests_to("/api/recordings").size(), 1u);
    for (const auto &request : program.service().requests())
        EXPECT_EQ(request.path.rfind("/api/recordings/", 0), std::string::npos) << request.method << " " << request.target;
    EXPECT_EQ(program.data_files(), std::vector<std::string>{});
}

TEST_F(RecordingE2E, QuittingDuringARecordingWaitsForItToFinish) {
    program.script_recordings({{"e2eQuitting1", "/ws/e2eQuitting1"}});
    launch();
    start_recording("e2eQuitting1");
    std::this_thread::sleep_for(2s);

    auto exit_status = program.stop(SIGTERM, kStopLimit);
    ASSERT_TRUE(exit_status.has_value()) << "the program did not end after finishing the recording";
    EXPECT_EQ(*exit_status, 0);

    auto seen = program.requests_of("e2eQuitting1");
    ASSERT_EQ(seen.stops.size(), 1u) << "the recording was not stopped before the exit";
    auto body = json::parse(seen.stops[0].body);
    EXPECT_EQ(body["reason"], "user");
    std::set<std::uint32_t> distinct(seen.segments.begin(), seen.segments.end());
    EXPECT_GE(distinct.size(), 2u);
    EXPECT_EQ(body["expectedVideoChunks"], distinct.size());
    EXPECT_TRUE(numbered_without_gap(seen.segments));
    EXPECT_EQ(program.data_files(), std::vector<std::string>{});
}

TEST_F(RecordingE2E, ARestartInTheMiddleOfARecordingFinishesItsUploadWithNothingLost) {
    const std::string id = "e2eRestarted";
    program.script_recordings({{id, "/ws/" + id}});
    // First run: no segment upload gets through, so everything recorded waits on disk.
    std::atomic<bool> accept_segments{false};
    std::mutex lock;
    std::set<std::uint32_t> received;
    program.service().on("POST", "/api/recordings/" + id + "/video-chunks", [&](const ServiceRequest &request) {
        auto seq = request.query_value("seq");
        if (!seq) return ServiceReply{.body = R"({"ok":true})"};
        if (!accept_segments.load()) return ServiceReply{.status = 503, .body = R"({"error":"unavailable"})"};
        std::lock_guard guard(lock);
        received.insert(static_cast<std::uint32_t>(std::stoul(*seq)));
        return ServiceReply{.body = R"({"ok":true})"};
    });
    program.service().on("GET", "/api/recordings/" + id + "/video-chunks", [&](const ServiceRequest &request) {
        auto declared = std::stoul(request.query_value("declared").value_or("0"));
        json missing = json::array();
        std::lock_guard guard(lock);
        for (std::uint32_t seq = 0; seq < declared; ++seq)
            if (!received.count(seq)) missing.push_back(seq);
        return ServiceReply{.body = json({{"missing", missing}}).dump()};
    });

    launch();
    start_recording(id);
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(program.stop(SIGKILL, 5s).has_value());
    auto left = program.data_files();
    ASSERT_FALSE(left.empty()) << "the killed recording left no journal or segments";

    // Second run: the drain takes the journal up and delivers what the first run had recorded.
    accept_segments = true;
    launch();
    auto done = [&] {
        return program.requests_of(id).stops.size() >= 1 && program.data_files().empty();
    };
    for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(done()) << "left: " << program.data_files().size() << " files";

    auto seen = program.requests_of(id);
    std::vector<std::uint32_t> delivered(received.begin(), received.end());
    EXPECT_TRUE(numbered_without_gap(delivered));
    EXPECT_GE(delivered.size(), 2u);
    auto stop = json::parse(seen.stops.back().body);
    EXPECT_EQ(stop["expectedVideoChunks"], delivered.size());
    std::size_t segment_files = std::count_if(left.begin(), left.end(), [&](const std::string &f) {
        return f.rfind("segments/", 0) == 0;
    });
    EXPECT_GE(delivered.size(), segment_files) << "a segment on disk was not delivered";
}

} // namespace
} // namespace tolva::test
