// The Linux permissions against the real servers: Xvfb with and without XTEST, a PulseAudio daemon
// that lets the client in, one that turns it away and none at all; the autostart entry in a scratch
// configuration folder; the settings tool started with its panel.
#include "platform/permissions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "state/quit.h"
#include "silent_socket.h"
#include "temp_dir.h"
#include "virtual_display.h"

namespace tolva::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::unique_ptr<Permissions> permissions(LinuxPermissionsOptions options = {}) {
    return make_linux_permissions(std::move(options));
}

TEST(LinuxPermissions, AnXServerWithXtestAndXInputAllowsEverything) {
    test::VirtualDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb cannot start here";
    auto p = permissions();
    EXPECT_TRUE(p->screen());
    EXPECT_TRUE(p->request_screen());
    EXPECT_TRUE(p->accessibility());
    EXPECT_TRUE(p->listen_events());
    EXPECT_TRUE(p->request_listen_events());
}

TEST(LinuxPermissions, WithoutXtestNothingCanBeTypedIntoOtherApps) {
    test::VirtualDisplay display(640, 480, {"-extension", "XTEST"});
    if (!display.ok()) GTEST_SKIP() << "Xvfb cannot start here";
    auto p = permissions();
    EXPECT_FALSE(p->accessibility());
    EXPECT_TRUE(p->screen());
    EXPECT_TRUE(p->listen_events());
}

TEST(LinuxPermissions, WithoutADisplayTheScreenAndTheKeysAreOutOfReach) {
    // A display number whose socket does not exist.
    setenv("DISPLAY", ":59999", 1);
    auto p = permissions();
    EXPECT_FALSE(p->screen());
    EXPECT_FALSE(p->accessibility());
    EXPECT_FALSE(p->listen_events());
}

// A PulseAudio daemon of the test's own on a socket in a scratch folder.
class PulseServer {
public:
    // `as_other_user` runs the daemon as "nobody": a client of another user must show the daemon's
    // cookie, which the test's client lacks. Only root can start it that way.
    PulseServer(const fs::path &dir, bool as_other_user) : socket_(dir / "sock" / "pulse.sock") {
        const std::string d = dir.string();
        for (const char *sub : {"", "/srv", "/srv/rt", "/sock", "/client"}) mkdir((d + sub).c_str(), 0755);
        std::vector<std::string> args = {"--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                                         "--realtime=no", "--high-priority=no", "--disable-shm=yes",
                                         "--load=module-native-protocol-unix socket=" + socket_.string() +
                                             (as_other_user ? "" : " auth-anonymous=1"),
                                         "--load=module-null-sink sink_name=micfeed rate=48000",
                                         "--load=module-remap-source master=micfeed.monitor source_name=mic"};
        std::string program = "pulseaudio";
        if (as_other_user) {
            const passwd *nobody = getpwnam("nobody");
            if (geteuid() != 0 || !nobody) return;
            // The daemon's user must reach its folders through the scratch folder.
            std::error_code ec;
            fs::permissions(dir.parent_path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
            for (const char *sub : {"/srv", "/srv/rt", "/sock"})
                if (chown((d + sub).c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return;
            args.insert(args.begin(), {"--reuid=" + std::to_string(nobody->pw_uid),
                                       "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", program});
            program = "setpriv";
        }
        daemon_.emplace(program, args,
                        std::vector<std::pair<std::string, std::string>>{{"HOME", d + "/srv"},
                                                                         {"XDG_RUNTIME_DIR", d + "/srv/rt"},
                                                                         {"PULSE_RUNTIME_PATH", d + "/srv/rt/pulse"},
                                                                         {"XDG_CONFIG_HOME", d + "/srv/.config"}});
        // The client side: a home of its own and a cookie the daemon has never seen.
        std::ofstream(d + "/client/cookie", std::ios::binary) << std::string(256, '\x5a');
        setenv("HOME", (d + "/client").c_str(), 1);
        setenv("PULSE_COOKIE", (d + "/client/cookie").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
    }
    bool listening() {
        return daemon_ && eventually([&] { return fs::exists(socket_); });
    }

private:
    fs::path socket_;
    std::optional<test::BackgroundProcess> daemon_;
};

TEST(LinuxPermissions, MicrophoneIsWhatThePulseAudioServerAnswers) {
    test::TempDir dir;
    const char *home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    {
        // No server at the named socket: no sound server, and asking again finds none either.
        setenv("PULSE_SERVER", ("unix:" + (dir.path() / "none.sock").string()).c_str(), 1);
        auto p = permissions();
        EXPECT_EQ(p->microphone(), MicAccess::NoSoundServer);
        p->request_microphone();
        EXPECT_EQ(p->microphone(), MicAccess::NoSoundServer);
    }
    {
        // A socket that takes the connection and never answers (a server that hangs): no sound server
        // either, within the deadline of the question.
        test::SilentSocket silent(dir.path() / "silent.sock");
        ASSERT_TRUE(silent.ready());
        setenv("PULSE_SERVER", ("unix:" + silent.path().string()).c_str(), 1);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(permissions()->microphone(), MicAccess::NoSoundServer);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    }
    {
        PulseServer server(dir.path() / "open", false);
        if (!server.listening()) GTEST_SKIP() << "no PulseAudio daemon can start here";
        auto p = permissions();
        EXPECT_TRUE(eventually([&] { return p->microphone() == MicAccess::Granted; }));
    }
    {
        PulseServer server(dir.path() / "closed", true);
        if (!server.listening()) GTEST_SKIP() << "a daemon of another user needs root";
        auto p = permissions();
        EXPECT_TRUE(eventually([&] { return p->microphone() == MicAccess::Denied; }));
    }
    setenv("HOME", saved_home.c_str(), 1);
    unsetenv("PULSE_COOKIE");
    unsetenv("PULSE_SERVER");
}

TEST(LinuxPermissions, OpenAtLoginIsAnAutostartEntryStartingThisProgram) {
    test::TempDir dir;
    const auto program = running_executable();
    ASSERT_TRUE(program);
    auto p = permissions({program, dir.path() / "config"});
    const fs::path entry = dir.path() / "config" / "autostart" / "tolva.desktop";
    EXPECT_EQ(p->open_at_login(), false);

    ASSERT_TRUE(p->set_open_at_login(true));
    EXPECT_EQ(p->open_at_login(), true);
    const std::string text = read_file(entry);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"" + program->string() + "\"\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));

    // An entry switched off by the desktop counts as off.
    std::ofstream(entry, std::ios::app) << "Hidden = true\n";
    EXPECT_EQ(p->open_at_login(), false);
    std::ofstream(entry) << "[Desktop Entry]\nExec=x\n[Desktop Action Other]\nHidden=true\n";
    EXPECT_EQ(p->open_at_login(), true);

    ASSERT_TRUE(p->set_open_at_login(false));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(p->open_at_login(), false);
    EXPECT_TRUE(p->set_open_at_login(false)); // nothing to remove is no failure

    // Without a configuration folder there is nowhere to put it.
    auto homeless = permissions({program, std::nullopt});
    EXPECT_FALSE(homeless->open_at_login());
    EXPECT_FALSE(homeless->set_open_at_login(true));
}

TEST(DesktopExecValue, QuotesTheProgramAsOneArgument) {
    struct Case {
        const char *program;
        const char *value;
    };
    const std::vector<Case> cases = {
        {"/usr/bin/tolva_app", R"("/usr/bin/tolva_app")"},
        {"/opt/My Apps/tolva", R"("/opt/My Apps/tolva")"},
        {"/opt/a\"b/tolva", R"("/opt/a\\"b/tolva")"},
        {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
        {"/opt/100%/tolva", R"("/opt/100%%/tolva")"},
    };
    for (const auto &c : cases) EXPECT_EQ(desktop_exec_value(c.program), c.value) << c.program;
}

TEST(LinuxPermissions, PanesStartTheSettingsToolOnTheNearestPanel) {
    test::TempDir dir;
    const fs::path log = dir.path() / "panels.log";
    const fs::path tool = dir.path() / "settings-tool";
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\n";
    fs::permissions(tool, fs::perms::owner_all);
    auto p = permissions({std::nullopt, std::nullopt, tool.string()});
    // Raw key events have no panel: nothing starts, so the next pane's line follows the last one.
    const std::vector<std::pair<SettingsPane, std::optional<std::string>>> panes = {
        {SettingsPane::Microphone, "sound"},      {SettingsPane::ScreenCapture, "privacy"},
        {SettingsPane::Accessibility, "privacy"}, {SettingsPane::ListenEvent, std::nullopt},
        {SettingsPane::Keyboard, "keyboard"},
    };
    std::string expected;
    for (const auto &[pane, panel] : panes) {
        p->open_pane(pane);
        if (!panel) continue;
        expected += *panel + "\n";
        // Never waited for: the line shows up when the tool has run.
        EXPECT_TRUE(eventually([&] { return read_file(log) == expected; })) << *panel << ": " << read_file(log);
    }

    // No such tool: nothing starts and nothing fails.
    auto missing = permissions({std::nullopt, std::nullopt, "tolva-no-such-settings-tool"});
    missing->open_pane(SettingsPane::Keyboard);
    EXPECT_EQ(read_file(log), expected);
}

} // namespace
} // namespace tolva::platform
