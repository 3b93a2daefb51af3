// Quit and relaunch by phase, exit requests, and second launches.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "gate.h"
#include "state/quit.h"
#include "app/run.h"
#include "recording/recording.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// Checks how the program quits, restarts and takes launch arguments, on fakes that record exits
// and restarts instead of carrying them out. A test publishes a phase into the Controller, makes a
// quit, relaunch or exit request, and compares the codes the shell recorded. In this fixture the
// finishing hook blocks on a gate, so the state can be looked at while a recording is still being
// finished; the gate has to be opened before wait_idle, or a pending finish keeps the pool busy.
// Later tests cover tasks asleep at the program's end, second launches and the run loop.
struct QuitFixture : test::AppFixture {
    std::atomic<int> finished{0};
    test::Gate finish_released;
    std::atomic<int> cancels{0};

    QuitFixture() {
        // Sends the fake shell's exit requests through the app's own handler, which may prevent
        // them. The shell's exits list then holds just the requests that went through.
        shell.on_exit_request = [this](platform::ExitRequest &r) { on_run_event(*app, r); };
        // Stands in for finishing a recording. Idle is published before the count goes up, so a
        // test that reads finished as 1 knows the phase has already changed.
        app->hooks.finish_before_exit = [this](const std::shared_ptr<Controller> &c) {
            finish_released.wait();
            c->publish([](Snapshot &s) { s.phase = Phase::Idle; });
            ++finished;
        };
        app->hooks.cancel_dictation = [this] {
            ++cancels;
            ctl->publish([](Snapshot &s) { s.phase = Phase::Idle; });
        };
    }
    // This body runs before the members and the base are destroyed, so a finish still blocked when
    // a test ends early is let go instead of holding up the teardown.
    ~QuitFixture() { finish_released.open(); }
    void set_phase(Phase p) {
        ctl->publish([p](Snapshot &s) { s.phase = p; });
    }
};

TEST(Quit, ActsAtOnceInIdleAskingAndFailed) {
    // A new fixture for each phase, since recorded exits and the quitting flag would carry over
    // from one phase to the next.
    for (Phase p : {Phase::Idle, Phase::Asking, Phase::Failed}) {
        QuitFixture f;
        f.set_phase(p);
        request_quit(*f.app);
        EXPECT_EQ(f.shell.exits(), std::vector<int>{0}) << phase_text(p);
        EXPECT_EQ(f.finished.load(), 0);
    }
}

TEST(Quit, DuringARecordingFinishesFirstAndASecondQuitExitsAtOnce) {
    QuitFixture f;
    f.set_phase(Phase::Recording);
    request_quit(*f.app);
    EXPECT_TRUE(f.shell.exits().empty());
    EXPECT_TRUE(f.app->quitting.load());
    request_quit(*f.app); // while the first one waits
    EXPECT_EQ(f.shell.exits(), std::vector<int>{0});
    f.finish_released.open();
    f.tasks->wait_idle();
    EXPECT_EQ(f.finished.load(), 1);
    // Two zeros: the second quit exited while the gate was closed, and the first still makes its
    // own exit once its finish is done. The fake shell only records, so the program lives on to
    // show both.
    EXPECT_EQ(f.shell.exits(), (std::vector<int>{0, 0}));
}

TEST(Quit, DuringADictationCancelsItAndExits) {
    for (Phase p : {Phase::Dictating, Phase::Transcribing}) {
        QuitFixture f;
        f.set_phase(p);
        request_quit(*f.app);
        EXPECT_EQ(f.cancels.load(), 1);
        EXPECT_EQ(f.shell.exits(), std::vector<int>{0});
        // Nothing is waited for after a cancel, so the flag that marks a pending quit stays unset.
        EXPECT_FALSE(f.app->quitting.load());
    }
}

TEST(RunEvents, ExitRequestsByCodeAndPhase) {
    {
        QuitFixture f;
        EXPECT_FALSE(f.shell.close_last_window()) << "closing the last window never ends the program";
    }
    {
        QuitFixture f;
        f.set_phase(Phase::Recording);
        // The restart code passes even in a recording and with the gate closed. The waiting for a
        // recording belongs to relaunch, which finishes it before asking for the restart.
        f.shell.request_exit(platform::kRestartExitCode);
        EXPECT_EQ(f.shell.exits(), std::vector<int>{platform::kRestartExitCode});
    }
    {
        QuitFixture f;
        f.set_phase(Phase::MeetingRecording);
        f.shell.request_exit(0); // prevented; the meeting is finished first
        EXPECT_TRUE(f.shell.exits().empty());
        f.shell.request_exit(0); // quitting is set now: goes through
        EXPECT_EQ(f.shell.exits(), std::vector<int>{0});
        f.finish_released.open();
        f.tasks->wait_idle();
        EXPECT_EQ(f.finished.load(), 1);
    }
    {
        QuitFixture f;
        f.shell.request_exit(3);
        EXPECT_EQ(f.shell.exits(), std::vector<int>{3});
    }
}

TEST(Relaunch, IdleRestartsAtOnce) {
    QuitFixture f;
    relaunch(*f.app, *f.ctl, running_executable());
    EXPECT_EQ(f.shell.restarts(), 1);
    // A restart also reaches the exit handler, as a request with the restart code, so both lists
    // show it.
    EXPECT_EQ(f.shell.exits(), std::vector<int>{platform::kRestartExitCode});
}

TEST(Relaunch, DuringAMeetingWaitsAndIgnoresASecondRequest) {
    QuitFixture f;
    f.set_phase(Phase::MeetingRecording);
    relaunch(*f.app, *f.ctl, running_executable());
    // Unlike a second quit, which exits at once, a second relaunch does not cut the finish short:
    // no restart is seen until the gate opens, and then just one.
    relaunch(*f.app, *f.ctl, running_executable());
    EXPECT_EQ(f.shell.restarts(), 0);
    f.finish_released.open();
    f.tasks->wait_idle();
    EXPECT_EQ(f.finished.load(), 1);
    EXPECT_EQ(f.shell.restarts(), 1);
}

TEST(Relaunch, WithoutAProgramToStartAgainClearsCanRelaunch) {
    QuitFixture f;
    f.ctl->publish([](Snapshot &s) { s.can_relaunch = true; });
    // Counted after the publish above, so the comparison sees only what relaunch itself publishes.
    auto before = f.shell.count("tolva://state");
    relaunch(*f.app, *f.ctl, std::nullopt);
    EXPECT_EQ(f.shell.restarts(), 0);
    EXPECT_FALSE(f.ctl->current_snapshot().can_relaunch);
    EXPECT_EQ(f.shell.count("tolva://state"), before + 1);
    relaunch(*f.app, *f.ctl, std::nullopt); // already false: nothing more to publish
    EXPECT_EQ(f.shell.count("tolva://state"), before + 1);
}

TEST(Relaunch, RestartNeedsTheExecutableAsARegularFile) {
    test::TempDir dir;
    auto exe = dir.write("tolva_app", "binary");
    EXPECT_FALSE(no_app_bundle(fs::path(exe)));
    EXPECT_TRUE(no_app_bundle(std::nullopt));
    EXPECT_TRUE(no_app_bundle(dir.path() / "missing"));
    EXPECT_TRUE(no_app_bundle(dir.path()));
    EXPECT_TRUE(no_app_bundle(fs::path("/tmp/\xFF\xFE")));
    EXPECT_FALSE(no_app_bundle(running_executable()));
}

// After an update renamed a new program over the running one, a restart starts the new one.
TEST(Relaunch, StartsTheProgramThatReplacedTheRunningOne) {
    // Two directories, because the first check needs a path ending in " (deleted)" where no such
    // file exists, while the third needs a real file of that very name.
    test::TempDir dir, elsewhere;
    const auto installed = fs::path(dir.write("tolva_app", "the update"));
    const auto odd = fs::path(elsewhere.write("tolva_app (deleted)", "a program named so"));
    // Linux adds " (deleted)" to the link of a running program whose file was removed or replaced.
    // The suffix is dropped when no file has the full name, so "tolva_app (deleted)" gives
    // "tolva_app", where the update now is.
    EXPECT_EQ(program_path_from_link(installed.string() + " (deleted)"), installed);
    EXPECT_EQ(program_path_from_link(installed), installed);
    EXPECT_EQ(program_path_from_link(odd), odd) << "a file of that name is the program itself";
    EXPECT_EQ(program_path_from_link(dir.path() / "gone (deleted)"), dir.path() / "gone");
}

// At the program's end every task asleep on the clock ends at once, the clock standing still, and
// none acts on the way out: a pause's allowance does not resume the recording, a record prompt's
// life does not take the prompt down.
TEST(ProgramEnd, TasksAsleepOnTheClockEndAtOnceAndDoNothing) {
    using std::chrono::milliseconds;
    struct Case {
        const char *what;
        std::function<void(test::AppFixture &)> arrange;
        milliseconds asleep; // the wait the task is in when the program ends
        std::function<void(test::AppFixture &)> check;
    };
    auto rec = std::make_shared<ActiveRecording>();
    rec->id = "rec_abcdefgh";
    rec->clock = std::make_shared<RecordingClock>();
    const Case cases[] = {
        {"a paused recording's allowance",
         [rec](test::AppFixture &f) {
             // Started now and paused at 0 ms, so none of the allowance is used up and the task's
             // wait is the whole kPauseBudgetMs that the case expects.
             rec->clock->started_ms = f.clock.monotonic_ms();
             rec->clock->paused_at_ms = 0;
             f.app->tasks().spawn([rec, ctl = f.ctl] { run_pause_limit(rec, ctl); });
         },
         milliseconds(kPauseBudgetMs),
         [rec](test::AppFixture &f) {
             EXPECT_TRUE(rec->clock->paused_at_ms.has_value()) << "the pause was resumed on the way out";
             for (const auto &state : f.states()) EXPECT_NE(state["notice"], std::string(kPauseLimitReached));
         }},
        {"a record prompt's life",
         [](test::AppFixture &f) {
             f.ctl->publish([](Snapshot &s) {
                 s.phase = Phase::Asking;
                 s.request = PendingRequest{"req-1", "Show it"};
             });
             // The timeout gets the number that has just become current, so it belongs to the
             // prompt on show. With an outdated number the prompt might stay up for another reason
             // and the check would prove little.
             const std::uint64_t generation = ++f.ctl->prompt_generation;
             f.app->tasks().spawn([ctl = f.ctl, generation] { prompt_timeout(ctl, generation); });
         },
         kPromptLife,
         [](test::AppFixture &f) {
             EXPECT_EQ(f.ctl->phase(), Phase::Asking);
             EXPECT_TRUE(f.ctl->current_snapshot().request.has_value()) << "the prompt was taken down on the way out";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::AppFixture f;
        c.arrange(f);
        // The task must really be in its long wait before the stop. Stopped earlier, it might
        // never have slept, and the case would pass without testing anything.
        ASSERT_TRUE(f.clock.wait_for_pending(c.asleep));
        const std::size_t published = f.shell.count("tolva://state");
        // The fake clock is not advanced, so a task that needs its time to pass would still be
        // asleep when the 20 seconds are over.
        EXPECT_TRUE(stop_started_work(*f.app, *f.tasks, std::chrono::seconds(20))) << "a task waited out its time";
        EXPECT_EQ(f.shell.count("tolva://state"), published) << "a task published on the way out";
        c.check(f);
    }
}

TEST(SecondLaunch, EveryArgumentIsHandedOnUnchanged) {
    const std::vector<std::string> cases[] = {
        {"TOLVA://record?request=AbCdEf012345"},
        {},
        {"--help", "javascript:alert(1)", "https://tolva.app", "tolva", "", "--", "--gapplication-service"},
        {"tolva:a", "ToLvA:b", "bad\xff"},
    };
    for (const auto &args : cases) {
        QuitFixture f;
        std::vector<std::vector<std::string>> handed;
        f.app->hooks.handle_deep_links = [&](const std::vector<std::string> &urls) { handed.push_back(urls); };
        forward_second_instance_args(*f.app, args, "/");
        // One call even for an empty list, and no sorting out of flags, empty strings or bytes
        // that are not UTF-8.
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0], args);
    }
}

TEST(LaunchArguments, OnlyRecordLinksAreActedOnAtStart) {
    // The scheme is matched without regard to case and needs its colon: "tolva" has none and
    // "tolv:" is another scheme, so both are dropped. The links kept hold their order and
    // spelling.
    EXPECT_EQ(record_link_arguments({"TOLVA://record?request=AbCdEf012345", "--flag", "tolva", "tolv:", "ToLvA:b"}),
              (std::vector<std::string>{"TOLVA://record?request=AbCdEf012345", "ToLvA:b"}));
    EXPECT_TRUE(record_link_arguments({}).empty());
}

} // namespace
} // namespace tolva

namespace tolva {
namespace {

TEST(RunTest, SetupRunsOnTheLoopAndTheExitCodeComesBack) {
    test::TempDir dir;
    platform::FakeShell shell;
    platform::FakeClock clock;
    AppPaths paths;
    paths.data_dir = dir.path() / "data";
    paths.logs_dir = dir.path() / "logs";
    int setups = 0;
    int code = run(shell, clock, paths, {}, [&](App &app) -> std::expected<void, std::string> {
        ++setups;
        auto ctl = Controller::create(app);
        app.manage(ctl);
        EXPECT_FALSE(shell.close_last_window()); // the loop's own request is prevented
        // Made from inside the setup, this request has a code of 0 and ends the run, where closing
        // the last window did not.
        app.shell().request_exit(0);
        return {};
    });
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(code, 0);
}

TEST(RunTest, FailedSetupStopsTheProgram) {
    test::TempDir dir;
    platform::FakeShell shell;
    platform::FakeClock clock;
    AppPaths paths;
    paths.logs_dir = dir.path() / "logs";
    int code = run(shell, clock, paths, {}, [](App &) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no tray"));
    });
    // The setup made no exit request, so the code comes from its failure alone.
    EXPECT_EQ(code, kContextFailedExitCode);
}

} // namespace
} // namespace tolva
