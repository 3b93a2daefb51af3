// The setup sequence on fakes: origin and token for the run, the Controller's first state, the tray
// with its one item, the windows made ahead of use, and the shell's parts installed by `run`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "commands/commands.h"
#include "base/config.h"
#include "base/log.h"
#include "state/controller.h"
#include "platform/fakes/fake_accessibility_context.h"
#include "platform/fakes/fake_audio_input.h"
#include "platform/fakes/fake_clipboard.h"
#include "platform/fakes/fake_clock.h"
#include "platform/fakes/memory_keyring.h"
#include "platform/fakes/fake_panel_window.h"
#include "platform/fakes/fake_shell.h"
#include "platform/fakes/synthetic_screen_source.h"
#include "captured_log.h"
#include "outbox/outbox.h"
#include "recording/recording.h"
#include "stand_in_service.h"
#include "app/run.h"
#include "state/settings.h"
#include "app/setup.h"
#include "jam/context_readers.h"
#include "jam/jam_picker.h"
#include "base/task_runtime.h"
#include "temp_dir.h"
#include "test_control_client.h"
#include "service/token_store.h"

namespace tolva {
namespace {

// Runs the setup, and the helpers it is built from, on a fake shell, clock, keyring and panels,
// then tests what was installed by using it: tray callbacks are called, page commands invoked and
// their replies caught. SetupWorld holds the fakes and the SetupDeps, which a test changes before
// setup_app; afterwards run_main_queue carries out the window work that was posted. The last test
// goes through `run` to see what it installs in the shell. The helper here makes an environment
// lookup from a map, in which an empty value counts as unset.
EnvLookup env_of(std::map<std::string, std::string> values) {
    // The map is copied into the lookup, which therefore stays usable after the argument is gone.
    return [values](const char *name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
}

TEST(ServiceOrigin, EnvironmentThenSettingsThenProductionWithoutTrailingSlashes) {
    Settings stored;
    stored.server = "http://dev.example:8080/";
    Settings none;
    struct Case {
        std::map<std::string, std::string> env;
        const Settings *settings;
        std::string expected;
    };
    for (const auto &c : std::vector<Case>{
             {{{"TOLVA_SERVER", "   "}}, &stored, "http://dev.example:8080"},
             {{{"TOLVA_SERVER", " \t "}}, &none, std::string(production_origin())},
             {{{"TOLVA_SERVER", "http://127.0.0.1:4000//"}}, &stored, "http://127.0.0.1:4000"},
             {{{"TOLVA_SERVER", " http://localhost:1 "}}, &none, " http://localhost:1 "}, // taken as given
             {{{"TOLVA_SERVER", "http://bad\xff.example"}}, &stored, "http://dev.example:8080"},
             {{}, &stored, "http://dev.example:8080"},
             {{}, &none, std::string(production_origin())},
         }) {
        EXPECT_EQ(choose_service_origin(*c.settings, env_of(c.env)), c.expected);
    }
}

TEST(StartToken, TheOriginsOwnItemWithThePrefixIsTheToken) {
    platform::MemoryKeyring keyring;
    const std::string origin = "http://127.0.0.1:4000";
    EXPECT_FALSE(load_start_token(keyring, origin));
    store_token(keyring, origin, "tva_");
    EXPECT_EQ(load_start_token(keyring, origin), "tva_"); // four characters equal to the prefix count
    // Replaces the item under the same origin. It lacks the "tva_" prefix, so it is treated as no
    // token at all.
    store_token(keyring, origin, "xyz_abc");
    EXPECT_FALSE(load_start_token(keyring, origin));
}

TEST(StartUpSnapshot, FactsOfTheStartOverTheDefaults) {
    test::TempDir dir;
    Settings settings;
    settings.mic = "USB Mic";
    settings.screen_requested = true;
    // A regular file has to exist here, since can_relaunch below depends on it; its content does
    // not matter.
    auto exe = dir.write("tolva_app", "#!");
    auto s = start_up_snapshot(settings, "http://127.0.0.1:1", exe, {MicInfo{"USB Mic", false}});
    EXPECT_EQ(s.server, "http://127.0.0.1:1");
    EXPECT_EQ(s.mic, "USB Mic");
    EXPECT_EQ(s.mics.size(), 1u);
    EXPECT_TRUE(s.screen_requested);
    EXPECT_TRUE(s.can_relaunch);
    EXPECT_FALSE(s.permission_app);
    EXPECT_EQ(s.cap_ms, 600000u);
    EXPECT_EQ(s.phase, Phase::Idle);
    EXPECT_FALSE(s.hotkey.enabled);
    EXPECT_EQ(s.settings.version, "0.1.12");
    EXPECT_EQ(s.placement.island, "bottom-center");

    // With no executable known there is nothing to start again, so relaunching is not offered.
    auto outside = start_up_snapshot(settings, "x", std::nullopt, {});
    EXPECT_FALSE(outside.can_relaunch);
    // No other app is ever asked about in this program's place.
    EXPECT_FALSE(outside.permission_app);
}

TEST(StartUpSnapshot, DictationIsAvailableWhereTheSpeechWorkerSitsBesideTheProgram) {
    test::TempDir dir;
    const auto exe = dir.write("tolva_app", "#!");
    const auto without = start_up_snapshot(Settings{}, "x", exe, {});
    EXPECT_FALSE(without.dictation.available);
    EXPECT_EQ(without.dictation.unavailable_reason, "Dictation is not available on Intel Macs");
    // The worker is written beside the same executable between two snapshots, so its presence is
    // looked up each time a snapshot is made and not remembered from the first.
    dir.write("tolva-stt-worker", "#!");
    const auto with = start_up_snapshot(Settings{}, "x", exe, {});
    EXPECT_TRUE(with.dictation.available);
    EXPECT_EQ(with.dictation.unavailable_reason, std::nullopt);
}

TEST(InputDevices, NamedDevicesWithTheDefaultMarked) {
    platform::FakeAudioInput audio;
    // Device "b" has no name and is left out, so four devices give three entries. The default is
    // matched by name: id "c" is called "USB", and so is "d".
    audio.devices = {{"a", "Built-in"}, {"b", std::nullopt}, {"c", "USB"}, {"d", "USB"}};
    audio.default_id = "c";
    auto mics = list_input_devices(audio);
    ASSERT_EQ(mics.size(), 3u);
    EXPECT_EQ(mics[0], (MicInfo{"Built-in", false}));
    EXPECT_EQ(mics[1], (MicInfo{"USB", true}));
    EXPECT_EQ(mics[2], (MicInfo{"USB", true})); // same name as the default: both marked
    // A failing device list gives an empty list and no error, so the caller cannot tell it from a
    // machine without microphones.
    audio.list_error = "no server";
    EXPECT_TRUE(list_input_devices(audio).empty());
}

// An app of fakes, ready for the setup.
struct SetupWorld {
    test::TempDir dir;
    platform::FakeShell shell;
    platform::FakeClock clock;
    ThreadPool tasks;
    // Declared after the shell, clock and pool it is built on, so it is destroyed before them.
    std::unique_ptr<App> app;
    SetupDeps deps;
    std::shared_ptr<platform::MemoryKeyring> keyring = std::make_shared<platform::MemoryKeyring>();

    SetupWorld() {
        AppPaths paths;
        paths.data_dir = dir.path() / "data";
        paths.logs_dir = dir.path() / "logs";
        app = std::make_unique<App>(shell, clock, tasks, paths);
        deps.keyring = keyring;
        // The slash at the end is deliberate input: the tests expect the origin without it, in the
        // snapshot and as the keyring's key.
        deps.env = env_of({{"TOLVA_SERVER", "http://127.0.0.1:9/"}});
        deps.executable = dir.write("tolva_app", "");
        deps.panels = shell_panel_builder(shell, [this](const std::string &label) {
            auto window = std::make_unique<platform::FakePanelWindow>();
            // The plain pointer is noted before ownership goes to the caller with the return. It
            // lets a test look at a window it does not own.
            panels[label] = window.get();
            return window;
        });
    }
    // The panel windows the setup had built, by label (they live as long as the app).
    std::map<std::string, platform::FakePanelWindow *> panels;
    // What the setup and the commands started (the drain, the session refresh, the dictation key
    // task, a command that runs as a task) ends before the app it uses goes, as the program ends it
    // when it quits: on a busy machine a spawned command could otherwise still be running, or not yet
    // started, as the app went.
    ~SetupWorld() {
        EXPECT_TRUE(stop_started_work(*app, tasks, std::chrono::seconds(60))) << "work the app started kept running";
    }
};

// SetupWorld is a base of its own so that a test can also make one as a plain object, for a second
// app beside the first or a new one in each turn of a loop.
struct SetupFixture : ::testing::Test, SetupWorld {};

TEST_F(SetupFixture, RegistersTheControllerWithOriginAndToken) {
    store_token(*keyring, "http://127.0.0.1:9", "tva_secret");
    ASSERT_TRUE(setup_app(*app, deps));
    auto ctl = app->controller();
    ASSERT_TRUE(ctl);
    EXPECT_EQ(ctl->current_snapshot().server, "http://127.0.0.1:9");
    EXPECT_EQ(ctl->token(), "tva_secret");
    // The service client's ways in are installed.
    EXPECT_TRUE(app->hooks.new_session_client);
    EXPECT_TRUE(app->hooks.forget_sign_in);
}

TEST_F(SetupFixture, TrayHasOneQuitItemAndQuitEndsAnIdleProgram) {
    ASSERT_TRUE(setup_app(*app, deps));
    auto tray = shell.tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "tolva");
    EXPECT_EQ(tray->tooltip, "Tolva");
    ASSERT_EQ(tray->menu.size(), 1u);
    EXPECT_EQ(tray->menu[0].id, "quit");
    EXPECT_EQ(tray->menu[0].text, "Quit Tolva");
    EXPECT_EQ(tray->menu[0].accelerator, "CmdOrCtrl+Q");
    // setup_app is called here without `run`, so the test connects the exit handler itself. Quit
    // then takes the same path as in the program.
    shell.on_exit_request = [&](platform::ExitRequest &r) { on_run_event(*app, r); };
    // An unknown menu id is ignored, which shows that the exit below comes from "quit" and not
    // from just any menu event.
    tray->on_menu("something-else");
    EXPECT_TRUE(shell.exits().empty());
    tray->on_menu("quit");
    ASSERT_TRUE(shell.wait_for_exit());
    EXPECT_EQ(shell.exits(), std::vector<int>{0});
}

TEST_F(SetupFixture, WindowsAreMadeHiddenAfterSetupAndTheIconTogglesThePopover) {
    ASSERT_TRUE(setup_app(*app, deps));
    EXPECT_FALSE(shell.window_exists("popover")); // posted, not made inside the hook
    // Carries out the window making that the setup posted. The same call is needed after each
    // click below before the popover's state is read.
    shell.run_main_queue();
    auto island = shell.window("island");
    auto popover = shell.window("popover");
    ASSERT_TRUE(island && popover);
    EXPECT_EQ(island->options.page, "island.html");
    EXPECT_TRUE(island->options.panel);
    EXPECT_FALSE(island->options.decorated);
    EXPECT_EQ(popover->options.page, "popover.html");
    EXPECT_EQ(popover->options.width, 320);
    EXPECT_FALSE(popover->options.panel); // the popover takes the focus
    ASSERT_TRUE(panels.contains("popover") && panels.contains("island"));
    EXPECT_FALSE(panels["popover"]->visible());
    EXPECT_FALSE(panels["island"]->visible());
    EXPECT_TRUE(panels["island"]->state().panel);
    EXPECT_TRUE(panels["popover"]->state().overlay);

    auto tray = shell.tray();
    // A click with the icon's rectangle puts the popover under it (points, centred, just below).
    tray->on_click(platform::WindowFrame{1000, 0, 24, 24});
    shell.run_main_queue();
    EXPECT_TRUE(panels["popover"]->visible());
    EXPECT_TRUE(panels["popover"]->focused());
    auto frame = panels["popover"]->frame();
    ASSERT_TRUE(frame);
    // The icon starts at 1000 and is 24 wide, so its centre is 1012. The popover is 320 wide, so
    // half of it is 160 and its left edge has to be at 852.
    EXPECT_EQ(frame->x + 160, 1012);
    // A click without a rectangle still toggles: the popover is up, so this one hides it.
    tray->on_click(std::nullopt);
    shell.run_main_queue();
    EXPECT_FALSE(panels["popover"]->visible());

    // Shown again, it hides when the focus goes elsewhere (after the grace of a fresh show).
    tray->on_click(std::nullopt);
    shell.run_main_queue();
    ASSERT_TRUE(panels["popover"]->visible());
    // Moves the fake clock past the grace of the fresh show, within which a focus loss would not
    // hide the popover.
    clock.advance(std::chrono::seconds(1));
    panels["popover"]->lose_focus();
    shell.run_main_queue();
    EXPECT_FALSE(panels["popover"]->visible());
}

TEST_F(SetupFixture, WindowCommandsOfThePagesReachThePopoverAndTheIsland) {
    ASSERT_TRUE(setup_app(*app, deps));
    shell.run_main_queue();
    // Sends a command as a page of the app's own would, which is what the last `true` says, and
    // runs the main queue so that posted window work is done on return. An empty result means that
    // no reply came.
    auto call = [&](const std::string &window, const std::string &name, nlohmann::json args) {
        std::optional<std::expected<nlohmann::json, std::string>> answer;
        invoke_page_command(*app, {window, name, std::move(args), true}, [&](auto a) { answer = std::move(a); });
        shell.run_main_queue();
        return answer;
    };
    struct Case {
        double asked;
        double height;
    };
    for (auto c : std::vector<Case>{{1000, 640}, {50, 120}, {333.4, 333}})
        ASSERT_EQ(call("popover", "resize_popover", {{"height", c.asked}}), nlohmann::json(nullptr)) << c.asked;
    // These are the sizes after the last request: 333.4 has become a whole 333, and the width is
    // still the one the popover was made with.
    EXPECT_EQ(panels["popover"]->frame()->height, 333);
    EXPECT_EQ(panels["popover"]->frame()->width, 320);

    // While the page's menu is open a focus loss keeps the popover up.
    shell.tray()->on_click(std::nullopt);
    shell.run_main_queue();
    // The grace of a fresh show has to be over first, so that only the open menu can be what keeps
    // the popover up.
    clock.advance(std::chrono::seconds(1));
    ASSERT_EQ(call("popover", "popover_menu_open", {{"open", true}}), nlohmann::json(nullptr));
    panels["popover"]->lose_focus();
    shell.run_main_queue();
    EXPECT_TRUE(panels["popover"]->visible());
    // The focus was lost while the menu was open, so closing the menu hides the popover at once,
    // with no second focus loss needed.
    ASSERT_EQ(call("popover", "popover_menu_open", {{"open", false}}), nlohmann::json(nullptr));
    EXPECT_FALSE(panels["popover"]->visible());

    ASSERT_EQ(call("island", "set_chat_collapsed", {{"collapsed", true}}), nlohmann::json(nullptr));
    EXPECT_TRUE(app->controller()->current_snapshot().placement.chat_collapsed);
    // The choice is written to the settings as well as to the snapshot, so that it can outlast
    // this run.
    EXPECT_EQ(settings_deserialize(*app).island_chat_collapsed, true);
    ASSERT_EQ(call("island", "resize_island", {{"width", 400.0}, {"height", 100.0}}), nlohmann::json(nullptr));
    shell.run_main_queue();
    EXPECT_EQ(panels["island"]->frame()->width, 400);
    EXPECT_EQ(panels["island"]->frame()->height, 100);
}

TEST_F(SetupFixture, ATrayThatCannotBeMadeStopsTheStart) {
    shell.tray_error = "no icon";
    // The tray's error comes back unchanged as the setup's own.
    auto done = setup_app(*app, deps);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no icon");
}

TEST_F(SetupFixture, RecordingIsInstalledWithTheOpenedScreenOrWithoutOne) {
    deps.open_screen = [&]() -> std::expected<std::unique_ptr<platform::ScreenSource>, std::string> {
        return std::make_unique<platform::SyntheticScreenSource>();
    };
    ASSERT_TRUE(setup_app(*app, deps));
    EXPECT_TRUE(app->hooks.finish_before_exit);
    EXPECT_TRUE(recording_environment(*app)->screen);

    SetupWorld failing;
    // Begins before the second setup runs, so that the line it writes about the screen is caught.
    test::CapturedLog log({std::string(kDefaultTarget)});
    failing.deps.open_screen = []() -> std::expected<std::unique_ptr<platform::ScreenSource>, std::string> {
        return std::unexpected(std::string("no X display"));
    };
    // A screen that cannot be opened does not fail the setup, unlike a missing tray: recording is
    // installed without one and the reason is logged.
    ASSERT_TRUE(setup_app(*failing.app, failing.deps));
    EXPECT_FALSE(recording_environment(*failing.app)->screen);
    EXPECT_TRUE(failing.app->hooks.finish_before_exit); // a recording then fails with its own sentence
    EXPECT_EQ(log.count("[tolva] the screen cannot be captured: no X display"), 1u);
}

// The Jam picker's hover preview reads a window as the Jam itself does, through the Jam's own reader
// of the accessibility bus: given none, every window showed "Screen only" whatever the bus offered.
TEST_F(SetupFixture, ThePickersPreviewReadsThroughTheJamsReaders) {
    auto access = std::make_shared<platform::FakeAccessibilityContext>();
    deps.jam_accessibility = access;
    deps.jam_readers = std::make_shared<ContextReaders>(access.get(), nullptr, std::nullopt, clock);
    ASSERT_TRUE(setup_app(*app, deps));
    const auto picker = jam_picker(*app);
    ASSERT_TRUE(picker);
    // Shared pointers are equal only when they hold the same object, so a picker given readers or
    // a bus of its own would fail here even if those worked alike.
    EXPECT_EQ(picker->env().accessibility, deps.jam_accessibility);
    EXPECT_EQ(picker->env().readers, deps.jam_readers);
}

TEST_F(SetupFixture, TheOutboxDrainFinishesAJournalLeftByAnEarlierRun) {
    test::StandInService service;
    service.on("POST", "/api/recordings/AbCdEfGhIjKl/stop", test::ServiceReply{.body = R"({"committed":true})"});
    deps.env = env_of({{"TOLVA_SERVER", service.origin()}});
    store_token(*keyring, service.origin(), "tva_secret");
    Entry left;
    left.id = "AbCdEfGhIjKl";
    left.server = service.origin();
    left.reason = "user";
    // Taken from the fake clock, which is also the app's, so the entry is not old in the app's
    // eyes.
    left.created_at = clock.now_unix_ms();
    // The entry has to lie in the outbox folder of the data directory before the setup, because it
    // is the setup that starts the drain.
    write_outbox_entry(dir.path() / "data" / "outbox", left);

    ASSERT_TRUE(setup_app(*app, deps));
    auto ctl = app->controller();
    // Real time, since the drain talks to a real local server on other threads and the fake clock
    // stands still.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both conditions are needed: outbox_running is also false before the drain has begun, and the
    // request arrives before the drain has dealt with its answer. Waiting for only one could read
    // the results too early.
    while ((ctl->outbox_running.load() || service.requests_to("/api/recordings/AbCdEfGhIjKl/stop").empty()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto stops = service.requests_to("/api/recordings/AbCdEfGhIjKl/stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].header("authorization"), "Bearer tva_secret");
    // The service answered that the recording was committed, so the entry is removed and a later
    // start does not send it again.
    EXPECT_TRUE(list_outbox_entries(dir.path() / "data" / "outbox").empty());
}

TEST_F(SetupFixture, PageCommandsReachTheDispatcherAndTheirAnswersComeBackAsJson) {
    auto clipboard = std::make_shared<platform::FakeClipboard>();
    deps.clipboard = clipboard;
    // Before the setup has run no command is known.
    std::optional<std::expected<nlohmann::json, std::string>> early;
    // The dispatcher is there before the setup but has no commands, so a name that is valid later
    // gets the answer of an unknown one.
    invoke_page_command(*app, {"popover", "get_snapshot", nlohmann::json::object(), true}, [&](auto a) { early = a; });
    ASSERT_TRUE(early);
    EXPECT_EQ(*early, std::unexpected(std::string("Command get_snapshot not found")));

    ASSERT_TRUE(setup_app(*app, deps));
    struct Case {
        std::string name;
        nlohmann::json args;
        std::expected<nlohmann::json, std::string> expected;
    };
    // Names are matched with their case, and arguments by type: the string "true" is not taken for
    // a boolean, and the error names the argument and the command. Commands with nothing to do
    // answer null and not an error.
    const std::vector<Case> cases{
        {"get_snapshot", nlohmann::json::object(), nlohmann::json()}, // checked below
        {"nope", nlohmann::json::object(), std::unexpected(std::string("Command nope not found"))},
        {"GET_SNAPSHOT", nlohmann::json::object(), std::unexpected(std::string("Command GET_SNAPSHOT not found"))},
        {"set_hotkey", {{"on", "true"}},
         std::unexpected(std::string("invalid args `on` for command `set_hotkey`: invalid type: string \"true\", expected a boolean"))},
        {"post_pointer", {{"samples", nlohmann::json::array()}}, nullptr}, // runs as a task; nothing records
        {"copy_url", nlohmann::json::object(), nullptr}, // no recording link: nothing copied, answers null
        {"start_meeting", nlohmann::json::object(), nullptr}, // runs as a task; Meetings are switched off
        {"call_record", nlohmann::json::object(), nullptr}, // no call watcher without a probe: ignored
    };
    for (const auto &c : cases) {
        std::optional<std::expected<nlohmann::json, std::string>> answer;
        invoke_page_command(*app, {"popover", c.name, c.args, true}, [&](auto a) { answer = std::move(a); });
        // The main queue is not run first, so the reply has to be there when the call returns,
        // even for the commands that go on as a task.
        ASSERT_TRUE(answer) << c.name;
        if (c.name == "get_snapshot") {
            ASSERT_TRUE(*answer) << answer->error();
            EXPECT_EQ((**answer)["server"], "http://127.0.0.1:9");
            EXPECT_EQ((**answer)["phase"], "idle");
            continue;
        }
        EXPECT_EQ(*answer, c.expected) << c.name;
    }
    // Checked after the whole table, so it shows that copy_url answered null without writing an
    // empty text to the clipboard.
    EXPECT_TRUE(clipboard->texts().empty());
}

// Against any server but the production one nothing checks for updates: no background task, and
// the settings page's check answers at once.
TEST_F(SetupFixture, UpdatesAreNotCheckedAgainstAnotherServer) {
    test::CapturedLog log({"tolva_app_lib::updater"});
    ASSERT_TRUE(setup_app(*app, deps));
    EXPECT_EQ(log.count("[tolva/update] not checking for updates: a debug build, or a server other than " +
                        std::string(production_origin())),
              1u);
    // A promise and not a plain optional as in the other tests, because this reply may come from
    // another thread. The limit below makes a missing reply fail the test instead of hanging it.
    std::promise<std::expected<nlohmann::json, std::string>> answer;
    invoke_page_command(*app, {"settings", "check_for_updates", nlohmann::json::object(), true},
                        [&](auto a) { answer.set_value(std::move(a)); });
    // May be taken after the call: a promise keeps a value that was set before its future was
    // asked for.
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), nlohmann::json({{"kind", "disabledInDev"}}));
}

TEST_F(SetupFixture, APageOfAnotherOriginIsRefusedBeforeAnyCommandIsLookedUp) {
    auto clipboard = std::make_shared<platform::FakeClipboard>();
    deps.clipboard = clipboard;
    ASSERT_TRUE(setup_app(*app, deps));
    auto ctl = app->controller();
    // A mark that dismiss would clear, so that it can be seen afterwards whether the refused
    // command ran.
    ctl->publish([](Snapshot &s) { s.notice = "Saved"; });
    // One command with an effect, one that only reads and one that does not exist. All three get
    // the same refusal, so a foreign page cannot learn from the answer which names exist.
    for (const char *name : {"dismiss", "get_snapshot", "nope"}) {
        std::optional<std::expected<nlohmann::json, std::string>> answer;
        invoke_page_command(*app, {"popover", name, nlohmann::json::object(), false}, [&](auto a) { answer = a; });
        shell.run_main_queue();
        ASSERT_TRUE(answer) << name;
        EXPECT_EQ(*answer, std::unexpected("Command " + std::string(name) + " not allowed by ACL"));
    }
    EXPECT_EQ(ctl->current_snapshot().notice, "Saved"); // dismiss did not run
}

TEST(SetupTestControl, StartsAfterTheLaunchLinksWhenTheVariableNamesAFile) {
    struct Case {
        std::optional<std::string> variable;
        bool on;
    };
    for (const auto &c : std::vector<Case>{{std::nullopt, false}, {"control.json", true}}) {
        SetupWorld fixture;
        auto path = fixture.dir.path() / "control.json";
        // Answers only for the test control variable and puts the file in this turn's own
        // directory. The lambda refers to the fixture and the case, both of which last until the
        // turn ends.
        fixture.deps.test_control.env = [&](const char *name) -> std::optional<std::string> {
            if (std::string(name) != kTestControlVariable || !c.variable) return std::nullopt;
            return (fixture.dir.path() / *c.variable).string();
        };
        fixture.shell.arguments = {"tolva://record?request=abcdefghijkl"};
        // Empty until the hook runs, so the check below fails both when the links were never
        // handed over and when the control was already on by then.
        std::optional<bool> on_at_links;
        fixture.app->hooks.handle_deep_links = [&](const std::vector<std::string> &) {
            on_at_links = fixture.app->test_control_on.load();
        };
        ASSERT_TRUE(setup_app(*fixture.app, fixture.deps));
        EXPECT_EQ(on_at_links, false); // the links are handed over first
        EXPECT_EQ(fixture.app->test_control_on.load(), c.on);
        EXPECT_EQ(std::filesystem::exists(path), c.on);
        if (!c.on) continue;

        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask leaves the permission bits without the file type. Only the owner may read or
        // write the file, which matters because it holds the token that opens the control port.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(path);
        auto control = nlohmann::json::parse(in);
        // The port and the token are read from the file, as a client would learn them, so the
        // request also shows that what was written there is right.
        auto reply = test::parse_reply(
            test::send_raw(control["port"].get<std::uint16_t>(),
                           test::post("snapshot", "Bearer " + control["token"].get<std::string>()))
                .bytes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->json["snapshot"]["server"], "http://127.0.0.1:9");
        // The same request on the same port with another token, so the 401 can only be due to the
        // token.
        auto refused = test::parse_reply(
            test::send_raw(control["port"].get<std::uint16_t>(), test::post("snapshot", "Bearer wrong")).bytes);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401u);
    }
}

TEST(RunInstalls, PagesVersionCommandsAndTheSecondLaunchHandOver) {
    test::TempDir dir;
    platform::FakeShell shell;
    platform::FakeClock clock;
    AppPaths paths;
    paths.logs_dir = dir.path() / "logs";
    std::vector<std::string> handed;
    std::vector<std::string> commands;
    int code = run(
        shell, clock, paths, {},
        [&](App &app) -> std::expected<void, std::string> {
            app.hooks.handle_deep_links = [&](const std::vector<std::string> &links) { handed = links; };
            // Ends the loop from inside the setup so that `run` returns. The checks below then use
            // what it left installed in the shell.
            shell.request_exit(0);
            return {};
        },
        [&](App &, const platform::PageCall &call, platform::PageReply reply) {
            commands.push_back(call.window + ":" + call.name);
            // Sends the arguments back inside the reply, so the check below shows that they came
            // through to this handler and that its reply reached the page.
            reply(nlohmann::json{{"echo", call.args}});
        });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(shell.app_version(), "0.1.12");
    ASSERT_TRUE(shell.page_server());
    EXPECT_EQ(shell.page_server()("/popover.html").status, 404); // no pages in this table
    auto answer = shell.invoke(platform::PageCall{"popover", "get_snapshot", {{"a", 1}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["echo"]["a"], 1);
    EXPECT_EQ(commands, std::vector<std::string>{"popover:get_snapshot"});
    // The flag is handed on together with the link, in the same order. Picking out the links is
    // not the business of this hand-over.
    shell.second_instance_handler()({"TOLVA://record?request=abcdefghijkl", "--x"}, "/");
    EXPECT_EQ(handed, (std::vector<std::string>{"TOLVA://record?request=abcdefghijkl", "--x"}));
}

} // namespace
} // namespace tolva
