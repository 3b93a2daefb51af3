// The speech worker client against a scripted stand-in worker: the failure table, a worker that
// died or fell out of step is replaced, the idle watcher on the test clock, racing loads.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "captured_log.h"
#include "dictation_test_support.h"
#include "speech/engine.h"
#include "speech/models.h"
#include "platform/fakes/fake_clock.h"
#include "temp_dir.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::quoted;

// A models folder with the Cohere model "installed" and a stand-in worker scripted by `args`.
struct StandIn {
    // Declared first because the three paths below are initialised from it, and members are
    // initialised in declaration order.
    test::TempDir dir;
    fs::path models = dir.path() / "models";
    fs::path log = dir.path() / "requests.log";
    fs::path worker = dir.path() / "worker.sh";

    explicit StandIn(const std::vector<std::string> &args = {}) {
        fs::create_directories(models / ModelSpec::cohere_nano().folder);
        std::ofstream(models / ModelSpec::cohere_nano().folder / "model.gguf") << "stand-in";
        std::string script = "#!/bin/sh\nexec " + quoted(TOLVA_WORKER_STAND_IN) + " --log " + quoted(log.string());
        for (const auto &arg : args) script += " " + quoted(arg);
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before an engine can start it.
        std::ofstream(worker) << script << "\n";
        fs::permissions(worker, fs::perms::owner_all);
    }

    // "<pid> <cmd>" per request the workers received, in order (only `only` requests when given).
    std::vector<std::pair<pid_t, std::string>> requests(std::string_view only = {}) const {
        // The log is read from the start on each call. A log that does not exist yet gives an
        // empty list, and a last line still lacking its third field ends the loop. That third
        // number is read to stay in step and then dropped.
        std::vector<std::pair<pid_t, std::string>> out;
        std::ifstream in(log);
        pid_t pid;
        std::string cmd;
        std::size_t n;
        while (in >> pid >> cmd >> n)
            if (only.empty() || cmd == only) out.emplace_back(pid, cmd);
        return out;
    }
    bool wait_for_requests(std::size_t count) const {
        // Polls in real time because the worker is a real process that the test clock does not
        // drive. The 30 s are a ceiling for a slow machine: the wait normally ends on the first
        // poll that sees enough lines, and running out returns false so the caller's assertion
        // fails instead of hanging.
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            if (requests().size() >= count) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
};

// A process that has been reaped leaves nothing in /proc; a zombie still does.
bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The clock stands before the engine because the engine is built on it and its idle watcher waits
// on it. Members are destroyed in reverse order, so the clock is still there while the engine
// shuts down.
struct Engine {
    platform::FakeClock clock;
    DictatorEngine speech;
    Engine(const StandIn &stand_in, EngineOptions options = {})
        : speech(stand_in.models, stand_in.worker, [] { return false; }, clock, options) {}
};

const std::vector<float> kSamples(1000, 0.25f);

TEST(SpeechWorkerClient, FailureTable) {
    struct Case {
        const char *name;
        std::vector<std::string> script;
        std::string want;        // the error, or the text when `succeeds`
        // Used where the message ends in the JSON parser's own detail, which the test does not
        // pin.
        bool prefix = false;     // `want` is the error's beginning
        bool succeeds = false;
        bool needs_time_out = false;
    };
    // The rows mark where one failure turns into another. Blanks around the JSON are accepted, but
    // more text after it is not. A reply without "ok" counts as invalid JSON rather than as a
    // refusal, while "ok" true without text is a success with an empty transcript. Refusals of a
    // load and of a transcription have different openings, and both fall back to "unknown error".
    const Case cases[] = {
        {"an ordinary answer", {}, "heard 1000", false, true},
        {"a reply that is not JSON", {"--transcribe", "not json"}, "Invalid JSON from Cohere worker: ", true},
        {"JSON followed by more", {"--transcribe", "{\"ok\":true} x"}, "Invalid JSON from Cohere worker: ", true},
        {"ok false without error", {"--transcribe", "{\"ok\":false}"}, "Cohere transcription failed: unknown error"},
        {"ok false with error", {"--transcribe", "{\"ok\":false,\"error\":\"busy\"}"}, "Cohere transcription failed: busy"},
        {"ok true without text", {"--transcribe", "  {\"ok\":true}  "}, "", false, true},
        {"no ok", {"--transcribe", "{\"text\":\"x\"}"}, "Invalid JSON from Cohere worker: ", true},
        {"a line that is not UTF-8", {"--transcribe", "{\"ok\":true,\"text\":\"\xff\"}"},
         "Cohere worker stdout read error: stream did not contain valid UTF-8"},
        {"no answer in time", {"--transcribe", "silent"}, "Cohere worker timed out after 2s", false, false, true},
        {"death during the request", {"--transcribe", "die"}, "Cohere worker exited unexpectedly"},
        {"load refused", {"--load", "{\"ok\":false,\"error\":\"bad file\"}"}, "Cohere worker load failed: bad file"},
        {"load refused without error", {"--load", "{\"ok\":false}"}, "Cohere worker load failed: unknown error"},
        {"death before the load answer", {"--load", "die"}, "Cohere worker exited unexpectedly"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StandIn stand_in(c.script);
        // The reply deadline is cut to 2 s, which is also the figure in the expected "timed out
        // after 2s" message.
        Engine engine(stand_in, EngineOptions{2s, kIdleCheckPeriod});
        // Transcribing blocks until the worker answers, so it runs on its own thread and leaves
        // this one free to move the clock.
        auto running = std::async(std::launch::async, [&] { return transcribe_samples(engine.speech, kSamples); });
        if (c.needs_time_out) {
            // The first request is the load and the second the transcription. Once both are logged
            // the load has been answered, so the deadline that is then passed belongs to the
            // transcription.
            ASSERT_TRUE(stand_in.wait_for_requests(2));
            // The test clock stands still: only the test moves the reply past its deadline.
            ASSERT_TRUE(engine.clock.advance_pending(2s));
        }
        // The clock never moves otherwise, so every other answer comes from the worker itself.
        auto result = running.get();
        if (c.succeeds) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, c.want);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        // In a prefix case the whole error is printed on failure, because the comparison alone
        // would show just true or false.
        if (c.prefix) EXPECT_TRUE(result.error().starts_with(c.want)) << result.error();
        else EXPECT_EQ(result.error(), c.want);
    }
}

// Calls the loader directly, one case after another on a single engine, so a failed start must
// also leave that engine fit for the next attempt.
TEST(SpeechWorkerClient, StartFailures) {
    StandIn stand_in;
    platform::FakeClock clock;
    SpeechEngine engine(clock);
    auto model = stand_in.models / ModelSpec::cohere_nano().folder;
    struct Case {
        const char *name;
        bool cohere;
        // Empty means no path was configured, which has its own message, apart from a path that
        // leads to nothing.
        std::optional<fs::path> worker;
        std::string want;
    };
    const Case cases[] = {
        {"no worker program", true, stand_in.dir.path() / "absent",
         "Failed to spawn stt worker " + (stand_in.dir.path() / "absent").string() + ": No such file or directory"},
        {"no worker path", true, std::nullopt, "CohereNano requires a tolva-stt-worker binary path"},
        {"not the worker engine", false, stand_in.worker, std::string(kNotOnThisMachine)},
        {"no model file", true, stand_in.worker, "No GGUF model file found in " + stand_in.dir.path().string()},
    };
    for (const auto &c : cases) {
        // This case is picked out by its name, so renaming the row needs a change here too. The
        // temporary folder does contain a model.gguf, but two levels down under models, so the
        // expected error also shows that the search does not descend into subfolders.
        auto path = std::string(c.name) == "no model file" ? stand_in.dir.path() : model;
        auto loaded = load_worker_engine(engine, c.cohere, path, c.worker);
        ASSERT_FALSE(loaded.has_value()) << c.name;
        EXPECT_EQ(loaded.error(), c.want) << c.name;
    }
    EXPECT_FALSE(engine.loaded());
    // Each case fails before a worker has received anything, so the log was never written to.
    EXPECT_TRUE(stand_in.requests().empty());
}

// Nothing is sent for no samples; the worker is not even started.
TEST(SpeechWorkerClient, NoSamplesSendNothing) {
    StandIn stand_in;
    Engine engine(stand_in);
    // Loading first makes the count below meaningful: the one logged request is this load, and the
    // empty transcription adds none.
    ASSERT_TRUE(ensure_model_loaded(engine.speech).has_value());
    auto text = transcribe_samples(engine.speech, {});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "");
    ASSERT_EQ(stand_in.requests().size(), 1u);
    EXPECT_EQ(stand_in.requests()[0].second, "load");
}

// A worker that was killed, timed out, or answered out of turn is stopped and reaped; the next
// transcription starts a new one from the remembered load and gets its own answer.
TEST(SpeechWorkerClient, BrokenWorkerIsReplaced) {
    struct Case {
        const char *name;
        std::vector<std::string> script;
        // One good transcription runs first, then the idle worker is killed, so the failure shows
        // up in the call after it.
        bool kill_first = false;
        bool time_out = false;
    };
    const Case cases[] = {
        {"killed between two calls", {}, true},
        {"timed out", {"--transcribe", "silent"}, false, true},
        {"a stray line before a late answer", {"--transcribe", "garbage\n{\"ok\":true,\"text\":\"late\"}"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The marker file lives outside the worker and so outlasts it. With `--once` the scripted
        // misbehaviour is used up by the first worker, and the replacement, started from the same
        // script, answers normally. Without it the second transcription would fail the same way.
        test::TempDir marker;
        auto script = c.script;
        if (!script.empty()) {
            script.push_back("--once");
            script.push_back((marker.path() / "used").string());
        }
        StandIn stand_in(script);
        Engine engine(stand_in);
        if (c.kill_first) {
            // Entry 0 is the load, so its pid is that of the worker now sitting idle.
            ASSERT_TRUE(transcribe_samples(engine.speech, kSamples).has_value());
            ::kill(stand_in.requests().at(0).first, SIGKILL);
        }
        auto running = std::async(std::launch::async, [&] { return transcribe_samples(engine.speech, kSamples); });
        if (c.time_out) {
            // The default options apply here, so it is the standard reply deadline that has to
            // pass, again after the load has been answered.
            ASSERT_TRUE(stand_in.wait_for_requests(2));
            ASSERT_TRUE(engine.clock.advance_pending(kReplyDeadline));
        }
        auto failed = running.get();
        ASSERT_FALSE(failed.has_value());
        pid_t first = stand_in.requests().at(0).first;
        // Checked at once and without polling: the engine has to stop and reap the worker before
        // it hands the error back. A worker merely killed would still have its /proc entry as a
        // zombie.
        EXPECT_TRUE(process_gone(first)) << "the broken worker was reaped";
        EXPECT_FALSE(engine.speech.engine().loaded());

        auto next = transcribe_samples(engine.speech, kSamples);
        ASSERT_TRUE(next.has_value()) << next.error();
        // In the stray line case this would read "late" if the old worker had been kept, since its
        // overdue reply would be taken as the answer to this request.
        EXPECT_EQ(*next, "heard 1000");
        auto requests = stand_in.requests();
        EXPECT_NE(requests.back().first, first);
        // The last two requests are the replacement's load and then the transcription, although
        // the test never asked for a load again.
        EXPECT_EQ(requests[requests.size() - 2].second, "load");
    }
}

// A refusal is a well-formed answer, so the worker is still in step and there is no reason to pay
// for another load.
TEST(SpeechWorkerClient, RefusedTranscriptionKeepsTheWorker) {
    StandIn stand_in({"--transcribe", "{\"ok\":false,\"error\":\"no\"}"});
    Engine engine(stand_in);
    EXPECT_FALSE(transcribe_samples(engine.speech, kSamples).has_value());
    EXPECT_FALSE(transcribe_samples(engine.speech, kSamples).has_value());
    auto requests = stand_in.requests();
    ASSERT_EQ(requests.size(), 3u); // one load, two transcriptions
    // The second transcription reached the same process that did the load.
    EXPECT_EQ(requests[2].first, requests[0].first);
}

// The idle watcher checks every 10 s on the test clock; a model idle for more than the limit goes.
TEST(SpeechWorkerClient, IdleWatcher) {
    struct Case {
        const char *name;
        std::chrono::milliseconds idle;
        // In seconds, unlike `idle`, and 0 turns the limit off: 600 stands for 600'000 ms, which
        // is still kept, while 600'001 ms is over.
        std::uint64_t limit;
        bool kept;
    };
    const Case cases[] = {
        {"exactly the limit", 600'000ms, 600, true},
        {"a millisecond over", 600'001ms, 600, false},
        {"no limit", 100'000'000ms, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StandIn stand_in;
        Engine engine(stand_in);
        engine.speech.engine().idle_limit_seconds = c.limit;
        // The watcher must already be waiting when the clock jumps, otherwise it could begin its
        // wait after the jump and never see this idle time.
        ASSERT_TRUE(engine.clock.wait_for_pending(kIdleCheckPeriod));
        ASSERT_TRUE(ensure_model_loaded(engine.speech).has_value());
        engine.clock.advance(c.idle);
        // A fresh wait means the watcher woke, made its check and went back to sleep. Asserting
        // before that would race with the unloading.
        ASSERT_TRUE(engine.clock.wait_for_new_wait(kIdleCheckPeriod));
        EXPECT_EQ(engine.speech.engine().loaded(), c.kept);
        pid_t pid = stand_in.requests().at(0).first;
        EXPECT_EQ(process_gone(pid), !c.kept);
        // The load is remembered: the next use starts a worker again.
        ASSERT_TRUE(transcribe_samples(engine.speech, kSamples).has_value());
        // The same pid answers exactly when the model was kept; otherwise a new worker did.
        EXPECT_EQ(stand_in.requests().back().first == pid, c.kept);
    }
}

TEST(SpeechWorkerClient, TranscriptionAcrossTheIdleLimitRunsToItsEnd) {
    test::TempDir gate;
    auto release = gate.path() / "release";
    StandIn stand_in({"--hold", release.string()});
    // The hour-long reply deadline keeps the 700 s jump below from timing the request out, so the
    // idle check is the one thing under test.
    Engine engine(stand_in, EngineOptions{std::chrono::hours(1), kIdleCheckPeriod});
    ASSERT_TRUE(ensure_model_loaded(engine.speech).has_value());
    auto running = std::async(std::launch::async, [&] { return transcribe_samples(engine.speech, kSamples); });
    ASSERT_TRUE(stand_in.wait_for_requests(2));
    // The jump comes while the transcription is held in the worker, so the watcher makes its check
    // with a request still in flight and must leave the engine alone.
    engine.clock.advance(700s);
    ASSERT_TRUE(engine.clock.wait_for_new_wait(kIdleCheckPeriod));
    std::ofstream(release) << "go";
    auto text = running.get();
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "heard 1000");
    auto &speech_engine = engine.speech.engine();
    EXPECT_TRUE(speech_engine.loaded());
    // The end of the transcription counts as use. With the old time kept, the next check would see
    // 700 s of idleness and drop a model that had just been working.
    EXPECT_EQ(speech_engine.last_used_ms.load(), speech_engine.now_ms());
    EXPECT_FALSE(process_gone(stand_in.requests()[0].first));
}

TEST(SpeechWorkerClient, RacingLoadsKeepTheLastAndReapTheFirst) {
    test::TempDir gate;
    auto release = gate.path() / "release";
    StandIn stand_in({"--hold", release.string()});
    platform::FakeClock clock;
    SpeechEngine engine(clock);
    auto model = stand_in.models / ModelSpec::cohere_nano().folder;
    auto first = std::async(std::launch::async, [&] { return load_worker_engine(engine, true, model, stand_in.worker); });
    // The second load starts once the first worker has its request, which fixes the order in the
    // log: entry 0 is the first load and entry 1 the second.
    ASSERT_TRUE(stand_in.wait_for_requests(1));
    auto second = std::async(std::launch::async, [&] { return load_worker_engine(engine, true, model, stand_in.worker); });
    std::ofstream(release) << "go";
    ASSERT_TRUE(first.get().has_value());
    ASSERT_TRUE(second.get().has_value());
    auto requests = stand_in.requests("load"); // the replaced worker may also have seen its quit line
    ASSERT_EQ(requests.size(), 2u);
    // Both callers are told their load succeeded, yet one worker remains. The earlier one has to
    // be reaped by the time both calls are back, or each race would leave a process holding a
    // model.
    EXPECT_TRUE(process_gone(requests[0].first));
    EXPECT_FALSE(process_gone(requests[1].first));
    EXPECT_TRUE(engine.loaded());
}

TEST(SpeechWorkerClient, ModelPathResolution) {
    test::TempDir dir;
    auto folder = dir.path() / "m";
    // A directory whose name ends in .gguf, to show that the extension alone does not make a model
    // file.
    fs::create_directories(folder / "sub.gguf");
    std::ofstream(folder / "upper.GGUF") << "x";
    EXPECT_EQ(resolve_model_file(folder).error(), "No GGUF model file found in " + folder.string())
        << "neither a folder nor capitals count";
    std::ofstream(folder / "a.gguf") << "x";
    std::ofstream(folder / "b.gguf") << "x";
    // Directory order is up to the file system, so the expected file is found by the same kind of
    // walk rather than fixed as a.gguf.
    fs::path listed_first;
    for (const auto &entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".gguf" && entry.is_regular_file()) {
            listed_first = entry.path();
            break;
        }
    EXPECT_EQ(resolve_model_file(folder).value(), listed_first);
    // The known file name wins over the others wherever it is listed.
    std::ofstream(folder / kCohereModelFile) << "x";
    EXPECT_EQ(resolve_model_file(folder).value(), folder / kCohereModelFile);
    // A path to a file is taken as it is, even with the preferred file beside it.
    EXPECT_EQ(resolve_model_file(folder / "a.gguf").value(), folder / "a.gguf");
    // A missing folder gives the same message as one without a model, not a file system error.
    EXPECT_EQ(resolve_model_file(dir.path() / "absent").error(), "No GGUF model file found in " + (dir.path() / "absent").string());
}

// The program has to sit directly in Contents/MacOS of a folder ending in .app. A relative bundle
// is accepted, but a bare ".app" has no name in front of the ending, and a path that stops at
// MacOS names no program.
TEST(SpeechWorkerClient, AppBundlePath) {
    const std::pair<const char *, std::optional<std::string>> cases[] = {
        {"/Applications/Tolva.app/Contents/MacOS/tolva", "/Applications/Tolva.app"},
        {"Tolva.app/Contents/MacOS/tolva", "Tolva.app"},
        {"/x/.app/Contents/MacOS/tolva", std::nullopt},
        {"/x/a.app/Contents/MacOS", std::nullopt},
        {"/x/Tolva/Contents/MacOS/tolva", std::nullopt},
        {"/usr/bin/tolva_app", std::nullopt},
        {"tolva", std::nullopt},
    };
    for (const auto &[path, want] : cases) EXPECT_EQ(app_bundle_path(path), want) << path;
}

} // namespace
} // namespace tolva
