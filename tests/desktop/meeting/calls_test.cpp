// The call watcher on a scripted probe and the fake clock, the prompt's three answers through the
// command dispatcher with a real meeting start on fakes, and the calls log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "commands/commands.h"
#include "eventually.h"
#include "meeting/calls.h"
#include "meeting_rig.h"
#include "platform/fakes/fake_call_probe.h"
#include "service/session.h"
#include "windows/onboarding.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const AudioProcess kZoom{"us.zoom.xos", 101, true};
const AudioProcess kZoomQuiet{"us.zoom.xos", 101, false};
const AudioProcess kTeams{"com.microsoft.teams2", 102, true};
const AudioProcess kTeamsQuiet{"com.microsoft.teams2", 102, false};
const AudioProcess kSlack{"com.tinyspeck.slackmacgap", 103, true};

ProbeResult processes(std::vector<AudioProcess> list) {
    ProbeResult probe;
    probe.kind = ProbeResult::Kind::Processes;
    probe.processes = std::move(list);
    return probe;
}

ProbeResult device(std::string front, bool running) {
    ProbeResult probe;
    probe.kind = ProbeResult::Kind::Device;
    probe.front_bundle = std::move(front);
    probe.mic_running = running;
    return probe;
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// A program with Meetings on, onboarded and the service known to record meetings, and the watcher's
// state registered; the test runs the cycles itself.
struct CallsRig {
    test::MeetingRig m;
    std::shared_ptr<platform::FakeCallProbe> probe = std::make_shared<platform::FakeCallProbe>();
    fs::path log_path = m.f.dir.path() / "logs" / "calls.log";
    std::shared_ptr<Calls> calls;
    std::uint64_t t0 = 0;

    CallsRig() {
        fs::create_directories(log_path.parent_path());
        calls = std::make_shared<Calls>(probe, log_path, true, true);
        m.f.app->manage(calls);
        apply_settings_to_state(*m.f.ctl);
        m.f.ctl->publish([](Snapshot &s) { s.meeting.supported = true; });
        t0 = m.f.clock.now_unix_ms();
        CommandServices services;
        m.f.app->manage(std::make_shared<CommandDispatcher>(*m.f.app, std::move(services)));
    }

    // Moves the clock to `ms` after the start and runs one cycle.
    void cycle_at(std::uint64_t ms) {
        const std::uint64_t now = m.f.clock.now_unix_ms();
        if (t0 + ms > now) m.f.clock.advance(std::chrono::milliseconds(t0 + ms - now));
        call_watch_cycle(*m.f.app, calls);
    }

    // The prompt as "none" or "<kind> <label> @<until, ms after the start>".
    std::string prompt() {
        auto call = m.f.ctl->current_snapshot().meeting.call;
        if (!call) return "none";
        return call->kind + " " + call->label + " @" + std::to_string(call->until_ms - t0);
    }

    std::string log() { return read_file(log_path); }

    // Invokes a command as a page does and waits for its answer.
    std::expected<nlohmann::json, std::string> command(const std::string &name) {
        std::mutex lock;
        std::optional<std::expected<nlohmann::json, std::string>> answer;
        invoke_page_command(*m.f.app, {"island", name, nlohmann::json::object(), true}, [&](auto a) {
            std::lock_guard hold(lock);
            answer = std::move(a);
        });
        EXPECT_TRUE(test::eventually([&] {
            std::lock_guard hold(lock);
            return answer.has_value();
        })) << name << " was not answered";
        std::lock_guard hold(lock);
        return answer.value_or(std::unexpected(std::string("no answer")));
    }

    void set_phase(Phase phase) {
        m.f.ctl->publish([phase](Snapshot &s) { s.phase = phase; });
    }
};

// One cycle of a timeline: what the probe answers from then on, what happens before the cycle, and
// the prompt afterwards ("" leaves it unchecked); " +stop" marks the cycle that stops the meeting.
struct Cycle {
    std::uint64_t ms;
    std::optional<ProbeResult> probe;
    std::string expect;
    std::function<void(CallsRig &)> before = {};
};

struct Timeline {
    const char *name;
    std::vector<Cycle> cycles;
};

// Cycles once a second from `from` to `to` seconds (inclusive), each expecting `expect`.
void every_second(std::vector<Cycle> &cycles, int from, int to, const std::string &expect) {
    for (int s = from; s <= to; ++s) cycles.push_back({static_cast<std::uint64_t>(s) * 1000, std::nullopt, expect});
}

Timeline with_seconds(const char *name, std::vector<Cycle> marks, std::vector<std::tuple<int, int, std::string>> spans) {
    Timeline timeline{name, {}};
    for (auto &[from, to, expect] : spans) every_second(timeline.cycles, from, to, expect);
    for (auto &mark : marks) {
        auto same = std::find_if(timeline.cycles.begin(), timeline.cycles.end(),
                                 [&](const Cycle &c) { return c.ms == mark.ms; });
        if (same == timeline.cycles.end()) timeline.cycles.push_back(std::move(mark));
        else {
            if (mark.probe) same->probe = std::move(mark.probe);
            if (!mark.expect.empty()) same->expect = mark.expect;
            if (mark.before) same->before = std::move(mark.before);
        }
    }
    std::sort(timeline.cycles.begin(), timeline.cycles.end(), [](const Cycle &a, const Cycle &b) { return a.ms < b.ms; });
    return timeline;
}

auto phase(Phase p) {
    return [p](CallsRig &rig) { rig.set_phase(p); };
}
auto command(const char *name) {
    return [name](CallsRig &rig) { EXPECT_TRUE(rig.command(name)) << name; };
}

TEST(CallWatcher, Timelines) {
    const std::vector<Timeline> timelines = {
        {"4.9 s of use asks nothing, 5 s asks for 20 s",
         {{0, processes({kZoom}), "none"}, {4900, std::nullopt, "none"}, {5000, std::nullopt, "asking Zoom call @25000"},
          {24900, std::nullopt, "asking Zoom call @25000"}, {25000, std::nullopt, "none"}}},
        with_seconds("two apps in one cycle: CallApp order first, the other after the first question ends",
                     {{0, processes({kSlack, kTeams}), ""}, {6000, std::nullopt, "", command("call_dismiss")}},
                     {{0, 4, "none"}, {5, 5, "asking Teams call @25000"}, {6, 25, "asking Slack call @26000"},
                      {26, 40, "none"}}),
        with_seconds("a timed-out question is not asked again until 30 s without use",
                     {{0, processes({kZoom}), ""}, {41000, processes({}), ""}, {71000, processes({kZoom}), ""}},
                     {{5, 24, "asking Zoom call @25000"}, {25, 75, "none"}, {76, 76, "asking Zoom call @96000"}}),
        with_seconds("a dismissed app that stays in use is not asked again",
                     {{0, processes({kZoom}), ""}, {6000, std::nullopt, "", command("call_dismiss")}},
                     {{5, 5, "asking Zoom call @25000"}, {6, 60, "none"}}),
        with_seconds("a recorded Teams call ends 60 s after its last use, then 10 s later the meeting stops",
                     {{0, processes({kTeams}), ""},
                      {6000, std::nullopt, "", phase(Phase::MeetingRecording)},
                      {10000, processes({kTeamsQuiet}), ""},
                      {79000, std::nullopt, "none +stop"}},
                     {{6, 68, "none"}, {69, 78, "endingSoon Call ended @79000"}, {80, 85, "none"}}),
        with_seconds("microphone use coming back cancels the countdown",
                     {{0, processes({kTeams}), ""},
                      {6000, std::nullopt, "", phase(Phase::MeetingRecording)},
                      {10000, processes({kTeamsQuiet}), ""},
                      {72000, processes({kTeams}), ""}},
                     {{69, 71, "endingSoon Call ended @79000"}, {72, 95, "none"}}),
        with_seconds("quitting the call app starts the countdown at the next cycle",
                     {{0, processes({kZoom}), ""},
                      {6000, std::nullopt, "", phase(Phase::MeetingRecording)},
                      {20000, processes({}), ""},
                      {30000, std::nullopt, "none +stop"}},
                     {{6, 19, "none"}, {20, 29, "endingSoon Call ended @30000"}}),
        with_seconds("Keep recording stops the watching until the meeting ends",
                     {{0, processes({kZoom}), ""},
                      {6000, std::nullopt, "", phase(Phase::MeetingRecording)},
                      {20000, processes({}), ""},
                      {22000, std::nullopt, "", command("call_keep_recording")}},
                     {{20, 21, "endingSoon Call ended @30000"}, {22, 45, "none"}}),
        with_seconds("a meeting started from the popover adopts the app in use longest",
                     {{0, processes({kSlack}), ""},
                      {0, std::nullopt, "", phase(Phase::MeetingStarting)},
                      {2000, processes({kSlack, kZoom}), ""},
                      {10000, std::nullopt, "", phase(Phase::MeetingRecording)},
                      {15000, processes({kZoom}), ""}},
                     {{0, 14, "none"}, {15, 15, "endingSoon Call ended @25000"}}),
        with_seconds("the app that is not the recorded call leaves no countdown behind",
                     {{0, processes({kSlack}), ""},
                      {0, std::nullopt, "", phase(Phase::MeetingStarting)},
                      {2000, processes({kSlack, kZoom}), ""},
                      {10000, std::nullopt, "", phase(Phase::MeetingRecording)},
                      {15000, processes({kSlack}), ""}},
                     {{0, 40, "none"}}),
        with_seconds("device probes ask about a \"Call\" and do not watch its end",
                     {{0, device("us.zoom.xos", true), ""},
                      {6000, std::nullopt, "", phase(Phase::MeetingRecording)},
                      {7000, device("us.zoom.xos", false), ""}},
                     {{5, 5, "asking Call @25000"}, {6, 90, "none"}}),
    };
    for (const auto &timeline : timelines) {
        SCOPED_TRACE(timeline.name);
        CallsRig rig;
        for (const auto &cycle : timeline.cycles) {
            if (cycle.probe) rig.probe->set(*cycle.probe);
            if (cycle.before) cycle.before(rig);
            const std::size_t stops = count_of(rig.log(), "countdown ran out: stopping the meeting");
            rig.cycle_at(cycle.ms);
            if (cycle.expect.empty()) continue;
            const bool stopped = count_of(rig.log(), "countdown ran out: stopping the meeting") > stops;
            EXPECT_EQ(rig.prompt() + (stopped ? " +stop" : ""), cycle.expect) << "at " << cycle.ms << " ms";
        }
    }
}

// Each cause of Busy hides an open question and lets no new one up; the island follows while Idle.
TEST(CallWatcher, EveryBusyCauseHidesThePrompt) {
    struct Cause {
        const char *name;
        std::function<void(CallsRig &)> apply;
    } causes[] = {
        {"a notice", [](CallsRig &r) { r.m.f.ctl->publish([](Snapshot &s) { s.notice = "Saved"; }); }},
        {"the onboarding window",
         [](CallsRig &r) { ASSERT_TRUE(r.m.f.shell.create_window({.label = std::string(kOnboardingWindow)})); }},
        {"a sign-out at work", [](CallsRig &r) { r.m.f.ctl->publish([](Snapshot &s) { s.sign_out.working = true; }); }},
        {"the sign-out question", [](CallsRig &r) { r.m.f.ctl->publish([](Snapshot &s) { s.sign_out.confirm = true; }); }},
        {"onboarding not finished", [](CallsRig &r) { r.calls->onboarded.store(false); }},
        {"accounts without an account",
         [](CallsRig &r) { r.m.f.ctl->publish([](Snapshot &s) { s.accounts_enabled = true; }); }},
        {"a sign-in", [](CallsRig &r) { r.m.f.ctl->publish([](Snapshot &s) { s.signing_in = true; }); }},
        {"the island held for dictation", [](CallsRig &r) { r.m.f.ctl->island_hold.store(true); }},
        {"a capability check while the answer is unknown",
         [](CallsRig &r) {
             r.m.f.ctl->publish([](Snapshot &s) { s.meeting.supported.reset(); });
             r.calls->check_in_flight.store(true);
         }},
        {"a dictation", [](CallsRig &r) { r.set_phase(Phase::Dictating); }},
    };
    for (const auto &cause : causes) {
        SCOPED_TRACE(cause.name);
        CallsRig rig;
        rig.probe->set(processes({kZoom}));
        rig.cycle_at(0);
        rig.cycle_at(5000);
        ASSERT_EQ(rig.prompt(), "asking Zoom call @25000");
        rig.m.f.surfaces.calls.clear();
        cause.apply(rig);
        rig.cycle_at(6000);
        EXPECT_EQ(rig.prompt(), "none");
        rig.cycle_at(12000);
        EXPECT_EQ(rig.prompt(), "none");
        EXPECT_NE(rig.log().find("| mode Busy | island idle"), std::string::npos);
    }
}

// A service whose session call waits until the test lets it answer.
class HeldSessionClient final : public SessionClient {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        int calls = 0;
    };
    explicit HeldSessionClient(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::expected<SessionInfo, std::string> fetch_session() override {
        std::unique_lock lock(gate_->mutex);
        ++gate_->calls;
        gate_->cv.wait(lock, [&] { return gate_->open; });
        gate_->open = false;
        return std::unexpected(std::string("connection refused"));
    }

private:
    std::shared_ptr<Gate> gate_;
};

TEST(CallWatcher, TheCapabilityCheckRunsAtOnceThenAtMostEveryTenMinutesWithTheModeBusy) {
    CallsRig rig;
    test::CapturedLog log({"tolva_app_lib::calls"});
    auto gate = std::make_shared<HeldSessionClient::Gate>();
    rig.m.f.app->hooks.new_session_client = [gate](const std::string &, const std::optional<std::string> &) {
        return std::make_unique<HeldSessionClient>(gate);
    };
    auto checks = [&] {
        std::lock_guard lock(gate->mutex);
        return gate->calls;
    };
    auto answer = [&] {
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->cv.notify_all();
        EXPECT_TRUE(test::eventually([&] { return !rig.calls->check_in_flight.load(); }));
    };
    rig.m.f.ctl->publish([](Snapshot &s) { s.meeting.supported.reset(); });
    rig.probe->set(processes({kZoom}));

    rig.cycle_at(0);
    ASSERT_TRUE(test::eventually([&] { return checks() == 1; }));
    rig.cycle_at(5000);
    EXPECT_EQ(rig.prompt(), "none") << "no question while the service is being asked";
    EXPECT_EQ(call_watch_mode(*rig.m.f.ctl, rig.m.f.ctl->current_snapshot(), *rig.calls), AppMode::Busy);
    answer();
    EXPECT_EQ(log.count("[tolva/calls] could not ask the server about meetings: connection refused"), 1u);
    rig.cycle_at(6000);
    EXPECT_EQ(rig.prompt(), "asking Zoom call @26000");

    rig.cycle_at(599'999);
    EXPECT_EQ(checks(), 1);
    rig.cycle_at(600'000);
    EXPECT_TRUE(test::eventually([&] { return checks() == 2; }));
    answer();
}

TEST(CallWatcher, TurnedOffItForgetsEverythingAndSaysSo) {
    CallsRig rig;
    rig.probe->set(processes({kZoom}));
    rig.cycle_at(0);
    rig.cycle_at(5000);
    ASSERT_EQ(rig.prompt(), "asking Zoom call @25000");
    update_settings(*rig.m.f.app, [](Settings &s) { s.meetings_ask_calls = false; });
    apply_call_settings(*rig.m.f.app);
    EXPECT_FALSE(rig.calls->watch.load());
    const int probes = rig.probe->probes();
    rig.cycle_at(6000);
    EXPECT_EQ(rig.prompt(), "none");
    EXPECT_EQ(rig.probe->probes(), probes) << "nobody is probed while off";
    EXPECT_TRUE(rig.calls->state.tracked.empty());
    EXPECT_EQ(count_of(rig.log(), "off (setting, PulseAudio output or server)"), 1u);
    rig.cycle_at(66000);
    EXPECT_EQ(count_of(rig.log(), "off (setting, PulseAudio output or server)"), 1u) << "written once while it holds";
}

TEST(CallWatcher, TheLoopWaitsASecondAndWakesEarlyForSettings) {
    CallsRig rig;
    ThreadPool loop;
    loop.spawn([&] { call_watch_loop(*rig.m.f.app, rig.calls); });
    ASSERT_TRUE(rig.m.f.clock.wait_for_pending(1000ms));
    const int before = rig.probe->probes();
    rig.calls->wake.notify_one();
    EXPECT_TRUE(test::eventually([&] { return rig.probe->probes() > before; }));
    EXPECT_EQ(rig.probe->own_pid(), static_cast<std::int32_t>(::getpid()));
    rig.calls->stopping.store(true);
    rig.calls->wake.notify_one();
    loop.wait_idle();
}

// ---- the prompt's answers ----

TEST(CallCommands, RecordWhileAskedStartsTheMeetingForThatApp) {
    CallsRig rig;
    rig.probe->set(processes({kZoom}));
    rig.cycle_at(0);
    rig.cycle_at(5000);
    ASSERT_EQ(rig.prompt(), "asking Zoom call @25000");
    EXPECT_TRUE(rig.command("call_record"));
    ASSERT_TRUE(test::eventually([&] { return rig.log().find("meeting started for Zoom call") != std::string::npos; }));
    EXPECT_NE(rig.log().find("Record pressed for Zoom call\n"), std::string::npos);
    EXPECT_EQ(rig.m.state().phase, Phase::MeetingRecording);
    rig.cycle_at(6000);
    EXPECT_EQ(rig.prompt(), "none") << "the watcher removes the prompt";
    EXPECT_EQ(rig.calls->state.call_app, CallApp(CallApp::Kind::Zoom));
    EXPECT_FALSE(rig.calls->state.pressed);
}

TEST(CallCommands, RecordAfterTheQuestionWentStartsAnyway) {
    CallsRig rig;
    EXPECT_TRUE(rig.command("call_record"));
    EXPECT_TRUE(test::eventually(
        [&] { return rig.log().find("meeting started for a call whose question had gone") != std::string::npos; }));
    EXPECT_NE(rig.log().find("Record pressed for a call whose question had gone"), std::string::npos);
}

TEST(CallCommands, ASecondRecordWhileStartingIsIgnored) {
    CallsRig rig;
    rig.m.tap->hold_opens(true);
    EXPECT_TRUE(rig.command("call_record"));
    ASSERT_TRUE(test::eventually([&] { return rig.m.state().phase == Phase::MeetingStarting; }));
    EXPECT_TRUE(rig.command("call_record"));
    EXPECT_EQ(count_of(rig.log(), "Record pressed: already starting"), 1u);
    rig.m.tap->hold_opens(false);
    EXPECT_TRUE(test::eventually([&] { return !rig.calls->starting.load(); }));
    EXPECT_EQ(count_of(rig.log(), "meeting started for"), 1u);
}

TEST(CallCommands, ARefusedStartIsLoggedAndRemovesThePrompt) {
    CallsRig rig;
    test::CapturedLog log({"tolva_app_lib::calls"});
    rig.probe->set(processes({kZoom}));
    rig.cycle_at(0);
    rig.cycle_at(5000);
    ASSERT_EQ(rig.prompt(), "asking Zoom call @25000");
    rig.set_phase(Phase::Recording);
    EXPECT_TRUE(rig.command("call_record"));
    ASSERT_TRUE(test::eventually([&] { return !rig.calls->starting.load(); }));
    EXPECT_NE(rig.log().find("start_meeting refused/failed for Zoom call: phase=Recording status=None error=None\n"),
              std::string::npos);
    EXPECT_EQ(log.count("[tolva/calls] start_meeting did not start for Zoom call: phase=Recording, "
                        "notice=Some(\"Finish the recording first\"), status=None, error=None"),
              1u);
    EXPECT_EQ(rig.prompt(), "none");
}

TEST(CallCommands, WithoutTheWatcherTheAnswersResolveAndDoNothing) {
    test::MeetingRig m;
    m.f.app->manage(std::make_shared<CommandDispatcher>(*m.f.app, CommandServices{}));
    test::CapturedLog log({"tolva_app_lib::calls"});
    for (const char *name : {"call_record", "call_dismiss", "call_keep_recording"}) {
        std::atomic<bool> answered{false};
        invoke_page_command(*m.f.app, {"island", name, nlohmann::json::object(), true}, [&](auto a) {
            EXPECT_TRUE(a) << name;
            answered.store(true);
        });
        EXPECT_TRUE(test::eventually([&] { return answered.load(); })) << name;
    }
    EXPECT_EQ(log.count("[tolva/calls] call_record ignored: Calls state unavailable"), 1u);
    EXPECT_EQ(m.state().phase, Phase::Idle);
}

TEST(CallPrompt, TheIslandShowsForAQuestionAndHidesAfterItWhileIdle) {
    CallsRig rig;
    auto &surfaces = rig.m.f.surfaces.calls;
    surfaces.clear();
    set_call_prompt(*rig.m.f.ctl, CallPrompt{"asking", "Zoom call", 1});
    set_call_prompt(*rig.m.f.ctl, CallPrompt{"asking", "Zoom call", 1}); // the same prompt: nothing
    set_call_prompt(*rig.m.f.ctl, std::nullopt);
    EXPECT_EQ(surfaces, (std::vector<std::string>{"island:show", "island:hide-later"}));
    EXPECT_EQ(rig.m.f.states().back()["meeting"]["call"], nullptr);
}

// ---- the calls log ----

TEST(CallsLogFile, LinesCarryTheUtcTime) {
    EXPECT_EQ(calls_log_line(1'772'719'629'000ULL, "Record pressed for Zoom call"),
              "2026-03-05 14:07:09Z  Record pressed for Zoom call\n");
    EXPECT_EQ(calls_log_line(951'782'400'999ULL, "x"), "2000-02-29 00:00:00Z  x\n");
    EXPECT_EQ(calls_log_line(0, "x"), "1970-01-01 00:00:00Z  x\n");
}

TEST(CallsLogFile, RotatesOnlyAboveAMillionBytes) {
    for (std::size_t size : {1'000'000u, 1'000'001u}) {
        test::TempDir dir;
        const fs::path path = dir.path() / "calls.log";
        std::ofstream(path) << std::string(size, 'x');
        CallsLog log(path);
        log.write("next", 0);
        const bool rotated = size > kCallsLogRotateBytes;
        EXPECT_EQ(fs::exists(dir.path() / "calls.log.1"), rotated) << size;
        EXPECT_EQ(fs::file_size(path), rotated ? 27u : size + 27u) << size;
    }
}

TEST(CallsLogFile, StatusLinesAreWrittenOnceUntilAnotherMessage) {
    test::TempDir dir;
    const fs::path path = dir.path() / "calls.log";
    CallsLog log(path);
    log.status_if_changed("input: none | mode Free | island idle", 0);
    log.status_if_changed("input: none | mode Free | island idle", 1000);
    log.write("Record pressed for Zoom call", 2000);
    log.status_if_changed("input: none | mode Free | island idle", 3000);
    EXPECT_EQ(read_file(path), "1970-01-01 00:00:00Z  input: none | mode Free | island idle\n"
                               "1970-01-01 00:00:02Z  Record pressed for Zoom call\n"
                               "1970-01-01 00:00:03Z  input: none | mode Free | island idle\n");
    CallsLog nowhere(std::nullopt);
    nowhere.write("lost", 0); // without a folder nothing is written, and nothing fails
}

TEST(CallsLogFile, DebugFormOfOptionalTexts) {
    EXPECT_EQ(debug_optional_text(std::nullopt), "None");
    EXPECT_EQ(debug_optional_text(std::string("Finish the Jam first")), "Some(\"Finish the Jam first\")");
    EXPECT_EQ(debug_optional_text(std::string("a \"b\"\\\n\t")), "Some(\"a \\\"b\\\"\\\\\\n\\t\")");
    EXPECT_EQ(debug_optional_text(std::string("\x01")), "Some(\"\\u{1}\")");
}

} // namespace
} // namespace tolva
