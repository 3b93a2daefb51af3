// Other programs' windows that close while the program reads them: the readers on the program's own
// X connections answer "absent" and the process lives on.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/front_app_name.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_windows.h"
#include "platform/screen_source.h"
#include "platform/window_presence.h"
#include "virtual_display.h"

namespace {

using namespace tolva::platform;

// Another program's window, titled, owned and classed, then destroyed: its id now names nothing.
Window closed_window(Display *other) {
    Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 10, 10, 50, 40, 0, 0, 0xFFFFFF);
    XStoreName(other, w, "gone soon");
    unsigned long pid = 4242;
    XChangeProperty(other, w, XInternAtom(other, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&pid), 1);
    XClassHint hint{const_cast<char *>("gone"), const_cast<char *>("Gone")};
    XSetClassHint(other, w, &hint);
    XMapWindow(other, w);
    XDestroyWindow(other, w);
    XSync(other, False);
    return w;
}

// Sets a window-list property on the root, as a window manager would, naming `windows`.
void set_root_windows(Display *dpy, const char *name, std::vector<Window> windows) {
    std::vector<unsigned long> ids(windows.begin(), windows.end());
    XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, name, False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(ids.data()), static_cast<int>(ids.size()));
    XSync(dpy, False);
}

// Xvfb, another program's connection to it, and a window of that program's that has closed.
class X11OwnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.ok()) GTEST_SKIP() << "Xvfb could not start here";
        other = XOpenDisplay(server.display().c_str());
        ASSERT_NE(other, nullptr);
        gone = closed_window(other);
    }
    void TearDown() override {
        if (other) XCloseDisplay(other);
    }

    tolva::test::VirtualDisplay server{320, 240};
    Display *other = nullptr;
    Window gone = None;
};

TEST_F(X11OwnDisplay, ReadersOfAClosedWindowAnswerAbsent) {
    OwnDisplay own(open_own_display(server.display().c_str()));
    ASSERT_NE(own, nullptr);
    Display *dpy = own.get();

    EXPECT_EQ(window_title(dpy, gone), "");
    EXPECT_EQ(window_pid(dpy, gone), 0);
    EXPECT_EQ(cardinal_property(dpy, gone, "_NET_WM_PID"), std::nullopt);
    XClassHint hint{};
    EXPECT_FALSE(XGetClassHint(dpy, gone, &hint));
    XWindowAttributes attributes;
    EXPECT_FALSE(XGetWindowAttributes(dpy, gone, &attributes));
    int x = 0, y = 0;
    Window child;
    EXPECT_FALSE(XTranslateCoordinates(dpy, gone, DefaultRootWindow(dpy), 0, 0, &x, &y, &child));
    Window root_ret, parent, *children = nullptr;
    unsigned n = 0;
    EXPECT_FALSE(XQueryTree(dpy, gone, &root_ret, &parent, &children, &n));
    // Requests that get no reply raise their error later, on the next round trip.
    EXPECT_EQ(first_error_of(dpy, [&] { XMapWindow(dpy, gone); }), BadWindow);
    EXPECT_EQ(first_error_of(dpy, [&] { XMapWindow(dpy, DefaultRootWindow(dpy)); }), Success);

    // The connection still serves once the errors are past.
    EXPECT_TRUE(XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &attributes));
    EXPECT_EQ(attributes.width, 320);
}

// The running Jam's check that its window is still there.
TEST_F(X11OwnDisplay, WindowPresenceTellsAClosedWindowFromALiveOne) {
    Window live = XCreateSimpleWindow(other, DefaultRootWindow(other), 20, 20, 60, 40, 0, 0, 0x0000FF);
    XMapWindow(other, live);
    XSync(other, False);

    auto presence = make_x11_window_presence();
    EXPECT_EQ(presence->window_exists(static_cast<std::uint32_t>(live)), std::optional<bool>(true));
    EXPECT_EQ(presence->window_exists(static_cast<std::uint32_t>(gone)), std::optional<bool>(false));
    // An unmapped window is still there: hiding it does not end a Jam, closing it does.
    XUnmapWindow(other, live);
    XSync(other, False);
    EXPECT_EQ(presence->window_exists(static_cast<std::uint32_t>(live)), std::optional<bool>(true));
    XDestroyWindow(other, live);
    XSync(other, False);
    EXPECT_EQ(presence->window_exists(static_cast<std::uint32_t>(live)), std::optional<bool>(false));
}

TEST(X11WindowPresence, WithoutADisplayTheCheckCannotRun) {
    const char *was = std::getenv("DISPLAY");
    const std::string saved = was ? was : "";
    setenv("DISPLAY", ":4711", 1);
    auto presence = make_x11_window_presence();
    EXPECT_EQ(presence->window_exists(12345), std::nullopt);
    if (was) setenv("DISPLAY", saved.c_str(), 1);
    else unsetenv("DISPLAY");
}

// A window manager's lists that still name a window that has closed.
TEST_F(X11OwnDisplay, ScreenSourceAndFrontAppSkipAClosedWindow) {
    Window live = XCreateSimpleWindow(other, DefaultRootWindow(other), 60, 70, 80, 50, 0, 0, 0xFF0000);
    XStoreName(other, live, "still here");
    XMapWindow(other, live);
    set_root_windows(other, "_NET_CLIENT_LIST_STACKING", {gone, live});
    set_root_windows(other, "_NET_ACTIVE_WINDOW", {gone});

    auto front = make_x11_front_app_name();
    EXPECT_EQ(front->front_app_name(), std::nullopt);

    auto source = open_x11_screen_source();
    ASSERT_TRUE(source) << source.error();
    auto content = (*source)->shareable_content();
    ASSERT_TRUE(content);
    ASSERT_EQ(content->windows.size(), 1u);
    EXPECT_EQ(content->windows[0].id, live);
    EXPECT_EQ(content->windows[0].title, "still here");
    for (const auto &bounds : (*source)->window_bounds_list()) EXPECT_NE(bounds.id, gone);

    CaptureRequest request;
    request.window = static_cast<uint32_t>(gone);
    request.width = 50;
    request.height = 40;
    auto stream = (*source)->start(request, [](FramePtr) {}, nullptr);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "the window is not on screen");
}

// Windows opening and closing on another connection while the screen source lists them.
TEST_F(X11OwnDisplay, ListingSurvivesWindowsClosingMeanwhile) {
    auto source = open_x11_screen_source();
    ASSERT_TRUE(source) << source.error();

    std::atomic<bool> stop = false;
    std::atomic<bool> churning = true;
    std::atomic<int> closed = 0;
    std::thread churn([&] {
        Display *churner = XOpenDisplay(server.display().c_str());
        if (!churner) {
            churning = false;
            return;
        }
        while (!stop) {
            Window w = XCreateSimpleWindow(churner, DefaultRootWindow(churner), 5, 5, 30, 30, 0, 0, 0x00FF00);
            XStoreName(churner, w, "brief");
            XMapWindow(churner, w);
            set_root_windows(churner, "_NET_CLIENT_LIST_STACKING", {w});
            XDestroyWindow(churner, w);
            XSync(churner, False);
            ++closed;
        }
        XCloseDisplay(churner);
    });
    // Enough listings to overlap many closings; every one of them answers.
    constexpr int kRounds = 200;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; (i < kRounds || closed < kRounds) && churning && std::chrono::steady_clock::now() < deadline; ++i) {
        auto content = (*source)->shareable_content();
        EXPECT_TRUE(content);
        if (content) {
            for (const auto &window : content->windows) EXPECT_GT(window.frame.width, 0);
        }
        (*source)->window_bounds_list();
    }
    stop = true;
    churn.join();
    EXPECT_GE(closed, kRounds);
}

} // namespace
