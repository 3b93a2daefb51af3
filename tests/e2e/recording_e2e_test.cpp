// The running program, driven through test control against the stand-in service: a screen
// recording from start to stop with a pause, the relay ending it, refused creates, quitting while it
// records and a restart in the middle of one.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <cmath>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <set>
#include <thread>

#include "child_process.h"
#include "e2e_harness.h"
#include "temp_dir.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kStartLimit = 20s; // countdown of 3 s, create call, relay and capture
constexpr auto kStopLimit = 40s;  // uploads get up to 20 s

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::vector<std::string> keys_of(const std::string &body) {
    std::vector<std::string> keys;
    auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    if (parsed.is_object())
        for (auto &[key, value] : parsed.items()) keys.push_back(key);
    return keys;
}

std::vector<std::string> relay_texts(StandInRelay &relay) {
    std::vector<std::string> texts;
    for (const auto &frame : relay.frames())
        if (frame.kind == StandInRelay::Frame::Kind::Text) texts.push_back(json::parse(frame.data, nullptr, false).value("type", ""));
    return texts;
}

// What the relay saw, for failure messages.
std::string describe(StandInRelay &relay) {
    std::string out = std::to_string(relay.upgrades()) + " upgrade(s);";
    for (const auto &frame : relay.frames()) {
        auto on = "[" + std::to_string(frame.connection) + "]";
        if (frame.kind == StandInRelay::Frame::Kind::Binary) out += " bin" + on;
        else out += (frame.kind == StandInRelay::Frame::Kind::Close ? " close" : " text") + on + ":" + frame.data;
    }
    return out;
}

class RecordingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // A machine that should run these tests but cannot start a daemon fails here, with the reason.
        if (auto reason = program.unavailable()) FAIL() << *reason;
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << "---- program output ----\n" << program.program_log() << "\n";
    }

    void launch() { ASSERT_TRUE(program.launch()) << "no control file from the program"; }

    // record.start, and the countdown seen (a Failed or Idle of an earlier start is left behind).
    void begin_start() {
        ASSERT_EQ(program.command("record.start").json, json({{"ok", true}}));
        auto [counting, state] = program.wait_for(
            [](const json &s) { return phase_is(s, "countdown") || phase_is(s, "starting") || phase_is(s, "recording"); },
            10s);
        ASSERT_TRUE(counting) << state.dump();
    }

    // record.start, then the Recording phase with `id`.
    void start_recording(const std::string &id) {
        ASSERT_NO_FATAL_FAILURE(begin_start());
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
    const std::string id = "e2eRecording";
    program.script_recordings({{id, "/ws/" + id}});
    ASSERT_NO_FATAL_FAILURE(launch());

    auto start_sent = Clock::now();
    ASSERT_NO_FATAL_FAILURE(start_recording(id));
    auto recording_seen = Clock::now();
    auto &relay = program.service().relay("/ws/" + id);
    ASSERT_TRUE(relay.wait_handshakes(1));

    std::this_thread::sleep_for(2500ms);
    auto pause_sent = Clock::now();
    ASSERT_EQ(program.command("record.pause").json, json({{"ok", true}}));
    auto [paused, paused_state] = program.wait_for([](const json &s) { return s.value("paused", false); }, 10s);
    ASSERT_TRUE(paused) << paused_state.dump();
    auto paused_seen = Clock::now();
    EXPECT_TRUE(paused_state["pausedAt"].is_number()) << paused_state.dump();
    EXPECT_TRUE(phase_is(paused_state, "recording")) << "a pause is not a phase of its own";

    std::this_thread::sleep_for(2000ms);
    auto resume_sent = Clock::now();
    ASSERT_EQ(program.command("record.resume").json, json({{"ok", true}}));
    auto [resumed, resumed_state] = program.wait_for([](const json &s) { return !s.value("paused", true); }, 10s);
    ASSERT_TRUE(resumed) << resumed_state.dump();
    auto resumed_seen = Clock::now();
    EXPECT_TRUE(resumed_state["pausedAt"].is_null());

    std::this_thread::sleep_for(1500ms);
    auto stop_sent = Clock::now();
    ASSERT_EQ(program.command("record.stop").json, json({{"ok", true}}));
    auto [finishing, finishing_state] =
        program.wait_for([](const json &s) { return !phase_is(s, "recording"); }, kStopLimit);
    ASSERT_TRUE(finishing) << finishing_state.dump();
    auto finishing_seen = Clock::now();
    auto [stopped, state] = wait_phase("idle", kStopLimit);
    ASSERT_TRUE(stopped) << state.dump();
    EXPECT_FALSE(state.value("paused", true));
    EXPECT_EQ(state["recordingId"], id) << "the last recording stays shown";

    auto seen = program.requests_of(id);
    ASSERT_EQ(seen.creates.size(), 1u);
    EXPECT_EQ(seen.creates[0].body, R"({"displaySurface":"monitor","mode":"silent","purpose":"findings"})");
    EXPECT_EQ(seen.creates[0].header("authorization"), kBearer);

    // Segments: the initialisation segment first, then one per second, none missing, each as MP4
    // with the relay owner.
    ASSERT_FALSE(seen.segment_requests.empty());
    EXPECT_TRUE(numbered_without_gap(seen.segments)) << ::testing::PrintToString(seen.segments);
    std::set<std::uint32_t> distinct(seen.segments.begin(), seen.segments.end());
    EXPECT_GE(distinct.size(), 4u) << "about 4 s were recorded";
    for (const auto &request : seen.segment_requests) {
        EXPECT_EQ(request.header("content-type"), "video/mp4");
        EXPECT_EQ(request.header("x-tolva-relay-owner"), "owner-" + id);
        if (request.query_value("seq") == "0") EXPECT_EQ(request.body.substr(4, 4), "ftyp") << "segment 0 is the init segment";
        else EXPECT_NE(request.body.find("moof"), std::string::npos) << "a media segment holds a fragment";
    }

    // The stop body, keys in their declared order.
    ASSERT_EQ(seen.stops.size(), 1u);
    EXPECT_EQ(seen.stops[0].header("authorization"), kBearer);
    EXPECT_EQ(keys_of(seen.stops[0].body),
              (std::vector<std::string>{"reason", "durationMs", "expectedVideoChunks", "audioGaps", "relayOwner",
                                        "clickToFinishMs", "clickToStopMs"}))
        << seen.stops[0].body;
    auto body = json::parse(seen.stops[0].body);
    EXPECT_EQ(body["reason"], "user");
    EXPECT_EQ(body["relayOwner"], "owner-" + id);
    EXPECT_EQ(body["expectedVideoChunks"], distinct.size());
    EXPECT_TRUE(seen.declares.empty()) << "a committed stop declares nothing";
    // The pause is left out of the length: bounds from what the test saw of each step.
    auto duration = body["durationMs"].get<std::uint64_t>();
    auto shortest = ms_between(recording_seen, pause_sent) + ms_between(resumed_seen, stop_sent);
    auto longest = ms_between(start_sent + 3s, paused_seen) + ms_between(resume_sent, finishing_seen);
    EXPECT_GE(duration, shortest);
    EXPECT_LE(duration, longest);

    // The relay heard the pause, the resume and the finish, in that order, and carried audio. The
    // relay's own task sends the finish once the stop hands it over, which can be after the program
    // shows Idle.
    EXPECT_TRUE(eventually([&] { return relay_texts(relay).size() >= 4; })) << describe(relay);
    EXPECT_EQ(relay_texts(relay), (std::vector<std::string>{"start", "pause", "resume", "finish"}));
    auto frames = relay.frames();
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                            [](const auto &f) { return f.kind == StandInRelay::Frame::Kind::Binary; }))
        << "no microphone audio reached the relay";

    EXPECT_EQ(program.recording_files(), std::vector<std::string>{}) << "journal and segment files must be gone";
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
        {"e2eOtherEnds", "Superseded", "disconnected", std::nullopt}, // the texts are compared exactly
    };
    std::vector<ScriptedRecording> scripted;
    for (const auto &c : cases) scripted.push_back({c.id, "/ws/" + c.id});
    program.script_recordings(scripted);
    ASSERT_NO_FATAL_FAILURE(launch());

    for (const auto &c : cases) {
        SCOPED_TRACE(c.relay_reason);
        ASSERT_NO_FATAL_FAILURE(start_recording(c.id));
        auto &relay = program.service().relay("/ws/" + c.id);
        // The first frame (the relay's "start") shows the connection is up; the relay ends at once,
        // so the stop comes within the recording's first moments.
        ASSERT_TRUE(relay.wait_frames(1, 10s));
        relay.close(1000, c.relay_reason);

        auto [ended, state] = program.wait_for(
            [](const json &s) { return phase_is(s, "idle") || phase_is(s, "failed"); }, kStopLimit);
        ASSERT_TRUE(ended) << state.dump() << "\nrelay: " << describe(relay);
        if (c.sentence) {
            // Failed comes after the stop flow's Idle: wait for it.
            auto [failed, failed_state] = wait_phase("failed", 10s);
            ASSERT_TRUE(failed) << failed_state.dump();
            EXPECT_EQ(failed_state["error"], *c.sentence);
        } else {
            std::this_thread::sleep_for(300ms);
            auto settled = program.snapshot();
            EXPECT_TRUE(phase_is(settled, "idle")) << settled.dump();
            EXPECT_TRUE(settled["error"].is_null()) << settled.dump();
        }
        auto seen = program.requests_of(c.id);
        ASSERT_EQ(seen.stops.size(), 1u);
        auto body = json::parse(seen.stops[0].body);
        EXPECT_EQ(body["reason"], c.stop_reason);
        EXPECT_TRUE(numbered_without_gap(seen.segments));
        std::set<std::uint32_t> distinct(seen.segments.begin(), seen.segments.end());
        EXPECT_EQ(body["expectedVideoChunks"], distinct.size());
        EXPECT_EQ(program.recording_files(), std::vector<std::string>{});
    }
}

// What ffprobe reads of one track of the recording's segments joined in their order.
struct TrackFacts {
    double length = 0; // first sample to the end of the last, in seconds
    std::size_t packets = 0;
    std::size_t without_length = 0;  // packets stated to last 0
    std::size_t not_after_last = 0;  // packets whose decode time does not rise
};

std::map<std::string, TrackFacts> probe_tracks(const std::vector<ServiceRequest> &segment_requests) {
    std::vector<const ServiceRequest *> ordered;
    for (const auto &r : segment_requests) ordered.push_back(&r);
    std::sort(ordered.begin(), ordered.end(), [](const ServiceRequest *a, const ServiceRequest *b) {
        return std::stoul(a->query_value("seq").value_or("0")) < std::stoul(b->query_value("seq").value_or("0"));
    });
    TempDir dir;
    const std::string file = dir.file("recording.mp4");
    {
        std::ofstream out(file, std::ios::binary);
        for (const auto *r : ordered) out << r->body;
    }
    auto probed = run_process("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "packet=codec_type,pts_time,dts_time,duration_time",
                                                   "-of", "csv=p=0", file}, "", {}, 60);
    std::map<std::string, TrackFacts> tracks;
    std::map<std::string, std::array<double, 3>> seen; // first start, last end, last decode time
    std::istringstream in(probed.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string type, pts, dts, duration;
        if (!std::getline(fields, type, ',') || !std::getline(fields, pts, ',') || !std::getline(fields, dts, ',') ||
            !std::getline(fields, duration, ','))
            continue;
        char *rest = nullptr;
        const double start = std::strtod(pts.c_str(), &rest);
        if (rest == pts.c_str()) continue; // "N/A"
        const double decode = std::strtod(dts.c_str(), nullptr);
        // ffprobe gives no length ("N/A") for the first audio packet of a fragmented file, as it does
        // for one the ffmpeg tool writes: only a stated length can be 0.
        const bool stated = duration != "N/A";
        const double lasts = stated ? std::strtod(duration.c_str(), nullptr) : 0;
        auto &facts = tracks[type];
        auto [it, fresh] = seen.try_emplace(type, std::array<double, 3>{start, start + lasts, decode});
        if (!fresh) {
            if (decode <= it->second[2]) ++facts.not_after_last;
            it->second = {std::min(it->second[0], start), std::max(it->second[1], start + lasts), decode};
        }
        if (stated && lasts <= 0) ++facts.without_length;
        ++facts.packets;
        facts.length = it->second[1] - it->second[0];
    }
    return tracks;
}

// A window of the virtual display that the test moves with xdotool.
class MovingWindow {
public:
    MovingWindow(const std::string &title, int width, int height, int x, int y)
        // Dark grey all over: unlike black or white it differs from the root window's pattern however
        // the capture samples it.
        : process_("/usr/bin/xlogo", {"-title", title, "-bg", "#404040", "-fg", "#404040", "-geometry",
                                      std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                                          std::to_string(y)}) {
        // xdotool gives up at the first X error, and a window of the program that closes while the
        // search walks the tree is one: ask again until the deadline.
        const auto deadline = Clock::now() + 30s;
        while (id_.empty() && Clock::now() < deadline) {
            auto found = run_process("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, "", {}, 20);
            id_ = found.out.substr(0, found.out.find('\n'));
            if (id_.empty()) {
                complaint_ = found.err;
                std::this_thread::sleep_for(100ms);
            }
        }
    }
    bool ok() const { return !id_.empty(); }
    const std::string &complaint() const { return complaint_; }
    void move(int x, int y) {
        (void)run_process("/usr/bin/xdotool", {"windowmove", "--sync", id_, std::to_string(x), std::to_string(y)}, "", {}, 20);
    }

private:
    BackgroundProcess process_;
    std::string id_;
    std::string complaint_;
};

TEST_F(RecordingE2E, TheIslandsDetectorReportsScreenChangesAndAnswersTheStopAtOnce) {
    const std::string id = "e2eDetector1";
    program.script_recordings({{id, "/ws/" + id}});
    ASSERT_NO_FATAL_FAILURE(launch());
    // A large window that jumps about, and a small one that creeps like a pointer: the screen
    // capture draws no cursor, so the small window stands in for it.
    MovingWindow large("tolva-e2e-large", 480, 320, 80, 80);
    MovingWindow small("tolva-e2e-small", 16, 16, 600, 600);
    ASSERT_TRUE(large.ok() && small.ok()) << "xlogo windows did not appear: " << large.complaint() << small.complaint();
    ASSERT_NO_FATAL_FAILURE(start_recording(id));

    std::this_thread::sleep_for(1500ms); // the baseline frame and a still screen
    for (int i = 0; i < 4; ++i) {
        large.move(i % 2 ? 80 : 700, i % 2 ? 80 : 400);
        std::this_thread::sleep_for(700ms);
    }
    for (int i = 1; i <= 16; ++i) {
        small.move(600 + 24 * i, 600);
        std::this_thread::sleep_for(250ms);
    }
    std::this_thread::sleep_for(500ms);

    ASSERT_EQ(program.command("record.stop").json, json({{"ok", true}}));
    auto [stopped, state] = wait_phase("idle", kStopLimit);
    ASSERT_TRUE(stopped) << state.dump();

    auto path = "/api/recordings/" + id;
    auto signals = program.service().requests_to(path + "/signals");
    auto pointer = program.service().requests_to(path + "/pointer");
    std::set<std::string> kinds;
    for (const auto &request : signals) {
        EXPECT_EQ(request.header("authorization"), kBearer);
        EXPECT_EQ(request.header("x-tolva-relay-owner"), "owner-" + id);
        auto body = json::parse(request.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << request.body;
        kinds.insert(body.value("kind", ""));
        EXPECT_LE(body["tMs"].get<std::uint64_t>(), body["tEndMs"].get<std::uint64_t>()) << request.body;
    }
    EXPECT_TRUE(kinds.contains("nav") || kinds.contains("local_change")) << ::testing::PrintToString(kinds);

    std::size_t samples = 0;
    for (const auto &request : pointer) {
        EXPECT_EQ(request.header("authorization"), kBearer);
        EXPECT_EQ(request.header("x-tolva-relay-owner"), "owner-" + id);
        auto body = json::parse(request.body, nullptr, false);
        ASSERT_TRUE(body.is_object() && body["samples"].is_array()) << request.body;
        for (const auto &sample : body["samples"]) {
            EXPECT_TRUE(sample["x"].is_number() && sample["y"].is_number() && sample["tMs"].is_number()) << sample;
            ++samples;
        }
    }
    EXPECT_GE(samples, 5u) << "the creeping window gave no pointer track";
    EXPECT_FALSE(program.service().requests_to(path + "/frames").empty()) << "no frame was captured";

    // The stop waits for the island's flush, at most 1.5 s; an island that answers ends the wait early.
    auto seen = program.requests_of(id);
    ASSERT_EQ(seen.stops.size(), 1u);
    auto click_to_finish = json::parse(seen.stops[0].body)["clickToFinishMs"].get<std::uint64_t>();
    auto tracks = probe_tracks(seen.segment_requests);
    ASSERT_TRUE(tracks.contains("video") && tracks.contains("audio"));
    const auto &video = tracks["video"], &audio = tracks["audio"];
    std::cout << "[ figures  ] clickToFinishMs " << click_to_finish << ", " << signals.size() << " signal(s), "
              << samples << " pointer sample(s), video " << video.length << " s, audio " << audio.length << " s\n";
    EXPECT_LT(click_to_finish, 1000u);
    // The capture stops right after the click, so the pictures end with the sound.
    EXPECT_LT(std::abs(video.length - audio.length), 0.3);
    // Every audio sample lasts, and decode times only rise, the first ones after the first picture too.
    EXPECT_GT(audio.packets, 100u);
    EXPECT_EQ(audio.without_length, 0u);
    EXPECT_EQ(audio.not_after_last, 0u);
}

TEST_F(RecordingE2E, ARefusedCreateLeavesNothingBehind) {
    struct Case {
        const char *what;
        ServiceReply create;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"busy", {.status = 503, .body = R"({"error":"busy"})"}, "Tolva is busy right now. Try again in a minute."},
        {"daily limit",
         {.status = 429, .body = R"({"error":"daily_limit","message":"You have used today's 60 minutes."})"},
         "You have used today's 60 minutes."},
        {"an id that is not a recording id",
         {.status = 201, .body = R"({"id":"../../etc/x","capMs":600000,"wsAudioPath":"/ws/x"})"},
         "The server answered with something Tolva does not recognise. Nothing was recorded."},
    };
    ASSERT_NO_FATAL_FAILURE(launch());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        program.service().clear_log();
        program.service().on("POST", "/api/recordings", c.create);
        ASSERT_NO_FATAL_FAILURE(begin_start());
        auto [failed, state] = wait_phase("failed", kStartLimit);
        ASSERT_TRUE(failed) << state.dump();
        EXPECT_EQ(state["error"], c.sentence);
        EXPECT_TRUE(state["recordingId"].is_null()) << state.dump();

        EXPECT_EQ(program.service().requests_to("/api/recordings").size(), 1u);
        for (const auto &request : program.service().requests())
            EXPECT_NE(request.path.rfind("/api/recordings/", 0), 0u) << request.method << " " << request.target;
        EXPECT_EQ(program.recording_files(), std::vector<std::string>{});
    }
}

TEST_F(RecordingE2E, QuittingDuringARecordingWaitsForItToFinish) {
    const std::string id = "e2eQuitting1";
    program.script_recordings({{id, "/ws/" + id}});
    // A slow stop answer: the program must still be there to take it.
    program.service().on("POST", "/api/recordings/" + id + "/stop",
                         ServiceReply{.body = R"({"committed":true})", .delay = 1500ms});
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(start_recording(id));
    std::this_thread::sleep_for(2s);

    auto term_sent = Clock::now();
    auto exit_status = program.stop(SIGTERM, kStopLimit);
    auto ended = Clock::now();
    ASSERT_TRUE(exit_status.has_value()) << "the program did not end after finishing the recording";
    EXPECT_EQ(*exit_status, 0) << "the program's own end failed after the recording was finished";
    EXPECT_GE(ms_between(term_sent, ended), 1500u) << "the program ended before the stop call was answered";

    auto seen = program.requests_of(id);
    ASSERT_EQ(seen.stops.size(), 1u) << "the recording was not stopped before the exit";
    auto body = json::parse(seen.stops[0].body);
    EXPECT_EQ(body["reason"], "user");
    std::set<std::uint32_t> distinct(seen.segments.begin(), seen.segments.end());
    EXPECT_GE(distinct.size(), 2u);
    EXPECT_EQ(body["expectedVideoChunks"], distinct.size());
    EXPECT_TRUE(numbered_without_gap(seen.segments));
    EXPECT_EQ(program.recording_files(), std::vector<std::string>{});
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

    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(start_recording(id));
    // The kill comes once the journal counts two segments: on a busy machine the first ones take
    // longer than any fixed wait.
    auto journal_path = program.data_dir() / "outbox" / (id + ".json");
    auto read_journal = [&] {
        std::ifstream journal_file(journal_path);
        return json::parse(journal_file, nullptr, false);
    };
    EXPECT_TRUE(eventually(
        [&] {
            auto j = read_journal();
            return j.is_object() && j.contains("total") && j["total"].is_number_unsigned() &&
                   j["total"].get<std::uint32_t>() >= 2;
        },
        60s))
        << "the journal never counted two segments";
    // A killed program that holds much memory may take a while to be reaped on a busy machine.
    ASSERT_TRUE(program.stop(SIGKILL, 30s).has_value());
    EXPECT_TRUE(program.requests_of(id).stops.empty());

    // What the killed run left: its journal and its segment files.
    auto journal = read_journal();
    ASSERT_TRUE(journal.is_object()) << "no readable journal at " << journal_path;
    auto total = journal["total"].get<std::uint32_t>();
    ASSERT_GE(total, 2u) << journal.dump();
    EXPECT_EQ(journal["stopped"], false);
    std::set<std::uint32_t> on_disk;
    for (const auto &file : program.recording_files()) {
        auto prefix = "segments/" + id + "/";
        if (file.rfind(prefix, 0) != 0) continue;
        auto name = file.substr(prefix.size());
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            on_disk.insert(static_cast<std::uint32_t>(std::stoul(name)));
    }
    for (std::uint32_t seq = 0; seq < total; ++seq) EXPECT_TRUE(on_disk.count(seq)) << "segment " << seq << " is not on disk";

    // Second run: the drain at start-up takes the journal up and delivers everything.
    accept_segments = true;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(eventually([&] { return !program.requests_of(id).stops.empty() && program.recording_files().empty(); },
                           30s))
        << "left: " << ::testing::PrintToString(program.recording_files());

    {
        std::lock_guard guard(lock);
        for (auto seq : on_disk) EXPECT_TRUE(received.count(seq)) << "segment " << seq << " was lost";
    }
    auto seen = program.requests_of(id);
    ASSERT_EQ(seen.stops.size(), 1u);
    EXPECT_EQ(seen.stops[0].header("authorization"), kBearer) << "the journal's own server gets the sign-in";
    EXPECT_EQ(keys_of(seen.stops[0].body),
              (std::vector<std::string>{"reason", "durationMs", "expectedVideoChunks", "audioGaps", "relayOwner"}));
    auto stop = json::parse(seen.stops[0].body);
    EXPECT_EQ(stop["expectedVideoChunks"], total);
    EXPECT_EQ(stop["reason"], journal["reason"]);
    EXPECT_EQ(stop["relayOwner"], "owner-" + id);
    auto phase = program.snapshot();
    EXPECT_TRUE(phase_is(phase, "idle")) << phase.dump();
}

} // namespace
} // namespace tolva::test
