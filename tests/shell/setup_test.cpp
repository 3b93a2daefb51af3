// The setup sequence on fakes: origin and token for the run, the Controller's first state, the tray
// with its one item, the windows made ahead of use, and the shell's parts installed by `run`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "commands.h"
#include "config.h"
#include "controller.h"
#include "platform/fake_audio_input.h"
#include "platform/fake_clock.h"
#include "platform/fake_shell.h"
#include "platform/synthetic_screen_source.h"
#include "captured_log.h"
#include "outbox.h"
#include "recording.h"
#include "stand_in_service.h"
#include "run.h"
#include "settings.h"
#include "setup.h"
#include "task_runtime.h"
#include "temp_dir.h"
#include "test_control_client.h"
#include "token_store.h"

namespace tolva {
namespace {

// The map is captured by value, so the lookup stays usable after this function returns. A variable
// set to an empty string reads the same as one not set at all.
EnvLookup env_of(std::map<std::string, std::string> values) {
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
    // The second store under one origin has to replace the first: were "tva_" still there, the
    // load would return it. A value without the prefix counts as no token.
    store_token(keyring, origin, "xyz_abc");
    EXPECT_FALSE(load_start_token(keyring, origin));
}

TEST(StartUpSnapshot, FactsOfTheStartOverTheDefaults) {
    test::TempDir dir;
    Settings settings;
    settings.mic = "USB Mic";
    settings.screen_requested = true;
    auto exe = dir.write("tolva_app", "#!");
    // The executable's path is a file that exists, which goes with `can_relaunch` being true and
    // no `permission_app`. The settings name the microphone and the list is passed in separately,
    // so neither is looked up on a device here.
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

    // Without an executable path the snapshot cannot offer a relaunch, and `permission_app` is
    // filled with a general phrase in place of a name.
    auto outside = start_up_snapshot(settings, "x", std::nullopt, {});
    EXPECT_FALSE(outside.can_relaunch);
    EXPECT_EQ(outside.permission_app, "the app that started this build");
}

TEST(InputDevices, NamedDevicesWithTheDefaultMarked) {
    platform::FakeAudioInput audio;
    // Device "b" has no name and is left out, so four devices give three entries. The default is
    // found by id "c" but marked by its name "USB", which is why "d" is marked too.
    audio.devices = {{"a", "Built-in"}, {"b", std::nullopt}, {"c", "USB"}, {"d", "USB"}};
    audio.default_id = "c";
    auto mics = list_input_devices(audio);
    ASSERT_EQ(mics.size(), 3u);
    EXPECT_EQ(mics[0], (MicInfo{"Built-in", false}));
    EXPECT_EQ(mics[1], (MicInfo{"USB", true}));
    EXPECT_EQ(mics[2], (MicInfo{"USB", true})); // same name as the default: both marked
    // The devices are still set, so the empty list comes from the error alone: a failed listing
    // gives no microphones and no error to the caller.
    audio.list_error = "no server";
    EXPECT_TRUE(list_input_devices(audio).empty());
}

// `app` is built on the shell, the clock and the pool, so it is declared after them: members are
// destroyed in reverse order, and the App goes first. Keep that order when adding a member.
struct SetupFixture : ::testing::Test {
    test::TempDir dir;
    platform::FakeShell shell;
    platform::FakeClock clock;
    ThreadPool tasks;
    std::unique_ptr<App> app;
    SetupDeps deps;
    // Member initialisers run before the constructor's body, so this exists by the time `deps`
    // takes its share. Tests write tokens through this pointer and the setup reads the same
    // keyring.
    std::shared_ptr<platform::MemoryKeyring> keyring = std::make_shared<platform::MemoryKeyring>();

    SetupFixture() {
        AppPaths paths;
        paths.data_dir = dir.path() / "data";
        paths.logs_dir = dir.path() / "logs";
        app = std::make_unique<App>(shell, clock, tasks, paths);
        deps.keyring = keyring;
        deps.env = env_of({{"TOLVA_SERVER", "http://127.0.0.1:9/"}});
        deps.executable = dir.write("tolva_app", "");
    }
    // The tasks the setup started (drain, session refresh) end before the app they use goes.
    ~SetupFixture() override { tasks.wait_idle(); }
};

TEST_F(SetupFixture, RegistersTheControllerWithOriginAndToken) {
    // Stored before the setup, which loads the token while it builds the Controller, and under the
    // origin without its slash; any other key would leave the Controller signed out.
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
    // The quit item only asks for an exit; this hands the request to `on_run_event`, which
    // decides. With nothing recording, the exit goes through with code 0.
    shell.on_exit_request = [&](platform::ExitRequest &r) { on_run_event(*app, r); };
    // A menu id that is not known must do nothing, so no exit is recorded before "quit" is chosen.
    tray->on_menu("something-else");
    EXPECT_TRUE(shell.exits().empty());
    tray->on_menu("quit");
    ASSERT_TRUE(shell.wait_for_exit());
    EXPECT_EQ(shell.exits(), std::vector<int>{0});
}

TEST_F(SetupFixture, WindowsAreMadeHiddenAfterSetupAndTheIconTogglesThePopover) {
    ASSERT_TRUE(setup_app(*app, deps));
    EXPECT_FALSE(shell.window_exists("popover")); // posted, not made inside the hook
    // The fake shell holds posted work until it is told to run it, so without this call neither
    // window would exist and the lookups below would come back empty.
    shell.run_main_queue();
    auto island = shell.window("island");
    auto popover = shell.window("popover");
    ASSERT_TRUE(island && popover);
    EXPECT_EQ(island->options.page, "island.html");
    EXPECT_TRUE(island->options.panel);
    EXPECT_FALSE(island->visible);
    EXPECT_EQ(popover->options.page, "popover.html");
    EXPECT_EQ(popover->options.width, 320);
    EXPECT_FALSE(popover->visible);

    auto tray = shell.tray();
    // The same click shows a hidden popover and hides a visible one, so the second call depends on
    // the state the first one left.
    tray->on_click(std::nullopt);
    EXPECT_EQ(shell.window_visible("popover"), true);
    tray->on_click(std::nullopt);
    EXPECT_EQ(shell.window_visible("popover"), false);
}

TEST_F(SetupFixture, ATrayThatCannotBeMadeStopsTheStart) {
    // The error must be set before the setup asks for the tray. Its text comes back unchanged as
    // the error of `setup_app`.
    shell.tray_error = "no icon";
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

    SetupFixture failing;
    // The capture has to begin before the second setup, because the message is logged while
    // `setup_app` runs.
    CapturedLog log({std::string(kDefaultTarget)});
    failing.deps.open_screen = []() -> std::expected<std::unique_ptr<platform::ScreenSource>, std::string> {
        return std::unexpected(std::string("no X display"));
    };
    // A screen that cannot be opened is not fatal, unlike the tray: the setup succeeds, the
    // recording environment holds no screen, and the reason is logged exactly once.
    ASSERT_TRUE(setup_app(*failing.app, failing.deps));
    EXPECT_FALSE(recording_environment(*failing.app)->screen);
    EXPECT_TRUE(failing.app->hooks.finish_before_exit); // a recording then fails with its own sentence
    EXPECT_EQ(log.count("[tolva] the screen cannot be captured: no X display"), 1u);
}

TEST_F(SetupFixture, TheOutboxDrainFinishesAJournalLeftByAnEarlierRun) {
    test::StandInService service;
    // The setup starts the drain by itself, so the answer, the token and the journal entry must
    // all be in place before `setup_app` is called.
    service.on("POST", "/api/recordings/AbCdEfGhIjKl/stop", test::ServiceReply{.body = R"({"committed":true})"});
    deps.env = env_of({{"TOLVA_SERVER", service.origin()}});
    store_token(*keyring, service.origin(), "tva_secret");
    Entry left;
    left.id = "AbCdEfGhIjKl";
    // The entry's server, the stored token's key and the configured origin are all the same
    // string; the drain needs that match to send the stop with this token.
    left.server = service.origin();
    left.reason = "user";
    left.created_at = clock.now_unix_ms();
    // This is the outbox below the `data_dir` given to the App in the fixture; written anywhere
    // else, the entry would not be found.
    write_outbox_entry(dir.path() / "data" / "outbox", left);

    ASSERT_TRUE(setup_app(*app, deps));
    auto ctl = app->controller();
    // Real time, not the fake clock, because the service answers over a real connection. The limit
    // turns a drain that never ends into a failed test instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both conditions are needed. `outbox_running` is also false before the drain has begun, and a
    // stop request is already visible while the drain still has the entry to remove.
    while ((ctl->outbox_running.load() || service.requests_to("/api/recordings/AbCdEfGhIjKl/stop").empty()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto stops = service.requests_to("/api/recordings/AbCdEfGhIjKl/stop");
    // Exactly one stop: a drain that sent it twice would fail here. The entry is gone afterwards
    // because the service answered that the recording is committed.
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].header("authorization"), "Bearer tva_secret");
    EXPECT_TRUE(list_outbox_entries(dir.path() / "data" / "outbox").empty());
    // `service` is a local and is destroyed before the fixture's destructor runs, so tasks that
    // may still be talking to it have to end here.
    tasks.wait_idle();
}

TEST_F(SetupFixture, PageCommandsReachTheDispatcherAndTheirAnswersComeBackAsJson) {
    auto clipboard = std::make_shared<platform::FakeClipboard>();
    deps.clipboard = clipboard;
    // Before the setup has run no command is known.
    std::optional<std::expected<nlohmann::json, std::string>> early;
    // The outer optional tells "no answer yet" from an answer that is an error, so a reply that
    // never came cannot pass for a refusal.
    invoke_page_command(*app, {"popover", "get_snapshot", nlohmann::json::object()}, [&](auto a) { early = a; });
    ASSERT_TRUE(early);
    EXPECT_EQ(*early, std::unexpected(std::string("Command get_snapshot not found")));

    ASSERT_TRUE(setup_app(*app, deps));
    struct Case {
        std::string name;
        nlohmann::json args;
        std::expected<nlohmann::json, std::string> expected;
    };
    // Command names are matched with their case, and arguments are not converted: the string
    // "true" is refused where a boolean is expected. `nullptr` stands for a JSON null, which is a
    // successful answer.
    const std::vector<Case> cases{
        {"get_snapshot", nlohmann::json::object(), nlohmann::json()}, // checked below
        {"nope", nlohmann::json::object(), std::unexpected(std::string("Command nope not found"))},
        {"GET_SNAPSHOT", nlohmann::json::object(), std::unexpected(std::string("Command GET_SNAPSHOT not found"))},
        {"set_hotkey", {{"on", "true"}},
         std::unexpected(std::string("invalid args `on` for command `set_hotkey`: invalid type: string \"true\", expected a boolean"))},
        {"post_pointer", {{"samples", nlohmann::json::array()}}, nullptr}, // runs as a task; nothing records
        {"copy_url", nlohmann::json::object(), nullptr}, // no recording link: nothing copied, answers null
        {"start_meeting", nlohmann::json::object(), std::unexpected(std::string("Meetings aren't available in this version yet."))},
    };
    for (const auto &c : cases) {
        std::optional<std::expected<nlohmann::json, std::string>> answer;
        // The callback writes to a local of this round of the loop, so the answer must have
        // arrived by the time the call returns.
        invoke_page_command(*app, {"popover", c.name, c.args}, [&](auto a) { answer = std::move(a); });
        ASSERT_TRUE(answer) << c.name;
        if (c.name == "get_snapshot") {
            ASSERT_TRUE(*answer) << answer->error();
            // The first star opens the optional and the second the expected value; the two
            // assertions above make both steps valid.
            EXPECT_EQ((**answer)["server"], "http://127.0.0.1:9");
            EXPECT_EQ((**answer)["phase"], "idle");
            continue;
        }
        EXPECT_EQ(*answer, c.expected) << c.name;
    }
    EXPECT_TRUE(clipboard->texts().empty());
}

TEST(SetupTestControl, StartsAfterTheLaunchLinksWhenTheVariableNamesAFile) {
    struct Case {
        std::optional<std::string> variable;
        bool on;
    };
    for (const auto &c : std::vector<Case>{{std::nullopt, false}, {"control.json", true}}) {
        SetupFixture fixture;
        auto path = fixture.dir.path() / "control.json";
        // The variable holds a bare file name in the table and is turned into a path inside the
        // scratch folder. Every other name reads as unset, so the test does not depend on the real
        // environment.
        fixture.deps.test_control.env = [&](const char *name) -> std::optional<std::string> {
            if (std::string(name) != kTestControlVariable || !c.variable) return std::nullopt;
            return (fixture.dir.path() / *c.variable).string();
        };
        fixture.shell.arguments = {"tolva://record?request=abcdefghijkl"};
        // Left empty until the link hook runs. Comparing it with `false` later therefore proves
        // two things: the hook was called, and test control was still off at that moment.
        std::optional<bool> on_at_links;
        // The hook and the launch arguments must be set before `setup_app`, which hands the links
        // over during the setup.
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
        // The mask drops the file-type bits that `st_mode` also carries. What remains must be
        // 0600, read and write for the owner only, since the file holds the token.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(path);
        auto control = nlohmann::json::parse(in);
        // The port and token from the file are all a client needs to connect.
        auto reply = test::parse_reply(
            test::send_raw(control["port"].get<std::uint16_t>(),
                           test::post("snapshot", "Bearer " + control["token"].get<std::string>()))
                .bytes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->json["snapshot"]["server"], "http://127.0.0.1:9");
        // The same request with another token is answered 401, so the 200 above was owed to the
        // token and not to an open door.
        auto refused = test::parse_reply(
            test::send_raw(control["port"].get<std::uint16_t>(), test::post("snapshot", "Bearer wrong")).bytes);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401u);
    }
}

TEST(RunInstalls, PagesVersionCommandsAndTheSecondLaunchHandOver) {
    test::TempDir dir;
    platform::FakeShell shell;
    AppPaths paths;
    paths.logs_dir = dir.path() / "logs";
    std::vector<std::string> handed;
    std::vector<std::string> commands;
    int code = run(
        shell, paths, {},
        [&](App &app) -> std::expected<void, std::string> {
            app.hooks.handle_deep_links = [&](const std::vector<std::string> &links) { handed = links; };
            // Asked for during the setup, so that `run` comes back to the test; the 0 given here
            // is the code it returns.
            shell.request_exit(0);
            return {};
        },
        [&](App &, const platform::PageCall &call, platform::PageReply reply) {
            commands.push_back(call.window + ":" + call.name);
            reply(nlohmann::json{{"echo", call.args}});
        });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(shell.app_version(), "0.1.12");
    ASSERT_TRUE(shell.page_server());
    EXPECT_EQ(shell.page_server()("/popover.html").status, 404); // no pages in this table
    // The call travels through the command handler given to `run`, which notes window and name and
    // sends the arguments back, so the echo shows they arrived whole.
    auto answer = shell.invoke(platform::PageCall{"popover", "get_snapshot", {{"a", 1}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["echo"]["a"], 1);
    EXPECT_EQ(commands, std::vector<std::string>{"popover:get_snapshot"});
    // The scheme is recognised in capitals too, and the link is passed on as written. "--x" is no
    // link and is left out.
    shell.second_instance_handler()({"TOLVA://record?request=abcdefghijkl", "--x"}, "/");
    EXPECT_EQ(handed, std::vector<std::string>{"TOLVA://record?request=abcdefghijkl"});
}

} // namespace
} // namespace tolva
