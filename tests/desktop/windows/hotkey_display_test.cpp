// The shortcuts on a real X server with a window manager (Xvfb and metacity, started by the test):
// Escape reaches the focused window while the program does not want it and is the program's during
// a countdown; Alt+Space held by another client (as many window managers hold it) cannot become the
// dictation key.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_fixture.h"
#include "eventually.h"
#include "platform/global_shortcuts.h"
#include "dictation/dictator.h"
#include "virtual_display.h"
#include "windows/hotkey.h"

// After the program's headers: Xlib's macros (None, Status) would rename their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "x11_window_manager.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// A client with one focused window that records the keys it is sent.
class FocusedWindow {
public:
    explicit FocusedWindow(const std::string &display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 200, 100, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask | FocusChangeMask);
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~FocusedWindow() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    // Gives the window the focus once the window manager has mapped it.
    bool focus() {
        return eventually([&] {
            XWindowAttributes attributes{};
            XGetWindowAttributes(display_, window_, &attributes);
            if (attributes.map_state != IsViewable) return false;
            XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
            XSync(display_, False);
            Window focused = 0;
            int revert = 0;
            XGetInputFocus(display_, &focused, &revert);
            return focused == window_;
        });
    }

    void tap(const char *keysym) {
        const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym));
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }

    // Holds Alt+Space on the root window, as a window manager with a window menu on it does.
    void grab_alt_space() {
        XGrabKey(display_, XKeysymToKeycode(display_, XStringToKeysym("space")), Mod1Mask, DefaultRootWindow(display_),
                 False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
    }

    // Taps Escape, then "a" as a marker, and gives the keys the window received up to the marker.
    std::vector<std::string> escape_then_marker() {
        tap("Escape");
        tap("a");
        std::vector<std::string> keys;
        eventually([&] {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != KeyPress) continue;
                keys.emplace_back(XKeysymToString(XLookupKeysym(&event.xkey, 0)));
            }
            return !keys.empty() && keys.back() == "a";
        });
        return keys;
    }

private:
    Display *display_;
    Window window_ = 0;
};

struct ShortcutsUnderAWindowManager : ::testing::Test, test::AppFixture {
    void SetUp() override {
        if (!server.ok()) GTEST_SKIP() << "Xvfb could not start here";
        std::filesystem::create_directories(data_dir());
        wm.emplace("/usr/bin/metacity", std::vector<std::string>{"--sm-disable"},
                   std::vector<std::pair<std::string, std::string>>{{"DISPLAY", server.display()}});
        ASSERT_TRUE(window_manager_running()) << "metacity did not start";
        auto opened = platform::open_x11_global_shortcuts([](std::function<void()> work) { work(); });
        ASSERT_TRUE(opened) << opened.error();
        install_hotkeys(*app, std::move(*opened));
        window.emplace(server.display());
        ASSERT_TRUE(window->ok());
        ASSERT_TRUE(window->focus());
    }
    void TearDown() override {
        window.reset();
        // A Dictator's key task ends when its channel closes.
        if (auto dictator = app->state<Dictator>()) dictator->close_keys();
        tasks->wait_idle();
        app.reset(); // the shortcuts' connection closes before the display goes
    }

    bool window_manager_running() {
        Display *probe = XOpenDisplay(server.display().c_str());
        if (!probe) return false;
        const bool found = test::window_manager_ready(probe);
        XCloseDisplay(probe);
        return found;
    }

    test::VirtualDisplay server{800, 600};
    std::optional<test::BackgroundProcess> wm;
    std::optional<FocusedWindow> window;
};

TEST_F(ShortcutsUnderAWindowManager, EscapeReachesTheWindowUnlessACountdownWantsIt) {
    EXPECT_EQ(window->escape_then_marker(), (std::vector<std::string>{"Escape", "a"})) << "idle";

    ctl->publish([](Snapshot &s) { s.phase = Phase::Countdown; });
    set_escape_grab(*app, true);
    shell.run_main_queue();
    EXPECT_EQ(window->escape_then_marker(), (std::vector<std::string>{"a"})) << "during the countdown";
    EXPECT_TRUE(eventually([&] { return ctl->countdown_cancelled.load(); })) << "Escape cancelled the countdown";

    ctl->publish([](Snapshot &s) { s.phase = Phase::Idle; });
    set_escape_grab(*app, false);
    shell.run_main_queue();
    EXPECT_EQ(window->escape_then_marker(), (std::vector<std::string>{"Escape", "a"})) << "idle again";
}

TEST_F(ShortcutsUnderAWindowManager, AltSpaceHeldByAnotherClientShowsAsTheDictationKeysError) {
    window->grab_alt_space();
    std::ofstream(data_dir() / "settings.json") << R"({"onboarded":true,"dictate_key":"option-space"})";
    auto dictator = prepare_dictation(*app, ctl, std::nullopt);
    EXPECT_EQ(ctl->current_snapshot().dictation.shortcut_error,
              "Alt+Space is taken by another app or the window manager.");
}

} // namespace
} // namespace tolva
