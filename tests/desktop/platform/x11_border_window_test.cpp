// The recording border on a real X server (Xvfb) under a real window manager (metacity): the ring
// shape and colour, clicks passing through it, the window follower on X11 (moves, minimising, the
// size floor), and our own capture keeping the ring out of the recording.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "app_fixture.h"
#include "child_process.h"
#include "platform/border_window.h"
#include "platform/screen_source.h"
#include "virtual_display.h"
#include "windows/border.h"

// Last: Xlib's macros (None, Status) would break the program's own headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "x11_window_manager.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using platform::Rect;

constexpr std::uint32_t kScreenRed = 0xFF3B30;
constexpr std::uint32_t kWindowRed = 0xF65344;


// A point of the screen and the colour it should show.
struct Probe {
    int x, y;
    std::uint32_t rgb;
};

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%06x", v);
    return text;
}

// A window that XQueryTree lists can close before the next request names it (metacity's and
// xdotool's windows come and go), which Xlib's default handler turns into an exit. Such a window is
// no longer of interest; any other error still ends the test.
int pass_over_vanished_windows(Display *dpy, XErrorEvent *error) {
    if (error->error_code == BadWindow) return 0;
    char text[256];
    XGetErrorText(dpy, error->error_code, text, sizeof text);
    std::fprintf(stderr, "X error: %s (request %d)\n", text, int(error->request_code));
    std::abort();
}

class X11Desktop {
public:
    X11Desktop() : server_(640, 480) {
        if (!server_.ok()) return;
        XSetErrorHandler(pass_over_vanished_windows);
        wm_.emplace("/usr/bin/metacity", std::vector<std::string>{"--compositor=none", "--sm-disable"},
                    std::vector<std::pair<std::string, std::string>>{{"DISPLAY", server_.display()}});
        dpy_ = XOpenDisplay(server_.display().c_str());
        if (!dpy_) return;
        wm_ready_ = window_manager_ready(dpy_);
    }
    ~X11Desktop() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr && wm_ready_; }
    Display *dpy() const { return dpy_; }

    // Another program's window (pid 1) of one colour; `decorated` false asks the window manager for
    // no frame, so the window is its own frame.
    Window open_window(int x, int y, int w, int h, unsigned long rgb, bool decorated, long events = 0) {
        Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, unsigned(w), unsigned(h), 0, 0, rgb);
        const unsigned long pid = 1;
        XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&pid), 1);
        XStoreName(dpy_, win, "other app");
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = w;
        hints.height = h;
        XSetWMNormalHints(dpy_, win, &hints);
        if (!decorated) {
            const unsigned long motif[5] = {2, 0, 0, 0, 0}; // decorations given, none of them
            const Atom atom = XInternAtom(dpy_, "_MOTIF_WM_HINTS", False);
            XChangeProperty(dpy_, win, atom, atom, 32, PropModeReplace, reinterpret_cast<const unsigned char *>(motif), 5);
        }
        if (events) XSelectInput(dpy_, win, events);
        XMapWindow(dpy_, win);
        XSync(dpy_, False);
        eventually([&] {
            XWindowAttributes a;
            return XGetWindowAttributes(dpy_, win, &a) && a.map_state == IsViewable;
        });
        return win;
    }

    void xdotool(const std::vector<std::string> &args) {
        auto result = run_process("/usr/bin/xdotool", args, "", {{"DISPLAY", server_.display()}}, 30);
        EXPECT_EQ(result.exit_status, 0) << result.err;
    }

    std::uint32_t pixel(int x, int y) {
        XImage *img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!img) return 0xDEADBEEF;
        const std::uint32_t value = static_cast<std::uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
        XDestroyImage(img);
        return value;
    }

    // Every pixel of the screen as the server has it.
    std::vector<std::uint32_t> screen_pixels() {
        XWindowAttributes root;
        XGetWindowAttributes(dpy_, DefaultRootWindow(dpy_), &root);
        XImage *img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, unsigned(root.width), unsigned(root.height),
                                AllPlanes, ZPixmap);
        std::vector<std::uint32_t> pixels;
        if (!img) return pixels;
        pixels.reserve(std::size_t(root.width) * std::size_t(root.height));
        for (int y = 0; y < root.height; ++y)
            for (int x = 0; x < root.width; ++x) pixels.push_back(std::uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF);
        XDestroyImage(img);
        return pixels;
    }

    // The window manager frames and places new windows on its own time: the screen has settled once
    // each point shows its colour and two reads a moment apart agree.
    bool settled(const std::vector<Probe> &probes) {
        return eventually([&] {
            for (const Probe &p : probes)
                if (pixel(p.x, p.y) != p.rgb) return false;
            const auto first = screen_pixels();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return first == screen_pixels();
        });
    }

    // The border window as the server has it: its rectangle while it is mapped.
    std::optional<Rect> border_on_screen() {
        Window root_ret, parent;
        Window *children = nullptr;
        unsigned int n = 0;
        std::optional<Rect> found;
        XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &n);
        for (unsigned i = 0; i < n; ++i) {
            char *name = nullptr;
            XWindowAttributes a;
            if (XFetchName(dpy_, children[i], &name) && name && std::string(name) == "Tolva recording border" &&
                XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable)
                found = Rect{double(a.x), double(a.y), double(a.width), double(a.height)};
            if (name) XFree(name);
        }
        if (children) XFree(children);
        return found;
    }

    void screenshot(const std::string &name) {
        std::filesystem::create_directories(TOLVA_ARTIFACTS_DIR);
        const auto path = std::filesystem::path(TOLVA_ARTIFACTS_DIR) / name;
        (void)run_process("/usr/bin/import", {"-window", "root", path.string()}, "", {{"DISPLAY", server_.display()}}, 30);
    }

private:
    VirtualDisplay server_;
    std::optional<BackgroundProcess> wm_;
    Display *dpy_ = nullptr;
    bool wm_ready_ = false;
};

struct X11BorderTest : ::testing::Test {
    void SetUp() override {
        if (!desktop.ok()) GTEST_SKIP() << "Xvfb or metacity could not start here";
        auto opened = platform::open_x11_border_window();
        ASSERT_TRUE(opened) << opened.error();
        border_window = std::shared_ptr<platform::BorderWindow>(std::move(*opened));
    }
    X11Desktop desktop;
    std::shared_ptr<platform::BorderWindow> border_window;
};

TEST_F(X11BorderTest, ScreenBorderIsARedRingThatLetsClicksThrough) {
    // A window beneath the left edge that wants clicks, and a green one in the middle.
    const Window beneath = desktop.open_window(0, 100, 200, 200, 0x3050A0, false, ButtonPressMask);
    desktop.open_window(220, 140, 200, 200, 0x20C040, true);
    ASSERT_EQ(border_window->monitors().size(), 1u);
    const Rect screen = border_window->monitors()[0];
    EXPECT_EQ(screen.width, 640);
    EXPECT_EQ(screen.height, 480);
    border_window->draw({screen, 3, kScreenRed, 0, 0});
    ASSERT_TRUE(eventually([&] { return desktop.pixel(1, 200) == kScreenRed; })) << hex(desktop.pixel(1, 200));
    desktop.screenshot("border_screen.png");

    for (const Probe &p : {Probe{0, 0, kScreenRed}, Probe{2, 240, kScreenRed}, Probe{639, 479, kScreenRed},
                           Probe{320, 2, kScreenRed}, Probe{3, 200, 0x3050A0}, Probe{100, 200, 0x3050A0},
                           Probe{300, 250, 0x20C040}})
        EXPECT_EQ(hex(desktop.pixel(p.x, p.y)), hex(p.rgb)) << p.x << "," << p.y;

    // A click on a ring pixel reaches the window beneath.
    desktop.xdotool({"mousemove", "1", "200", "click", "1"});
    bool clicked = eventually([&] {
        XEvent event;
        while (XCheckWindowEvent(desktop.dpy(), beneath, ButtonPressMask, &event))
            if (event.type == ButtonPress) return true;
        return false;
    });
    EXPECT_TRUE(clicked) << "the click stopped at the border";

    border_window->hide();
    ASSERT_TRUE(eventually([&] { return desktop.pixel(1, 200) == 0x3050A0; }));
    EXPECT_FALSE(desktop.border_on_screen());
}

TEST_F(X11BorderTest, WindowQueriesSeeFramesMovesAndMinimising) {
    const Window win = desktop.open_window(100, 100, 200, 150, 0x20C040, true);
    auto tracked = border_window->query_window(static_cast<std::uint32_t>(win));
    ASSERT_TRUE(tracked);
    EXPECT_TRUE(tracked->on_screen);
    // The frame holds the client, with the title bar above it.
    int cx = 0, cy = 0;
    Window child;
    XTranslateCoordinates(desktop.dpy(), win, DefaultRootWindow(desktop.dpy()), 0, 0, &cx, &cy, &child);
    EXPECT_LE(tracked->frame.x, cx);
    EXPECT_LT(tracked->frame.y, cy);
    EXPECT_GE(tracked->frame.width, 200);
    EXPECT_GT(tracked->frame.height, 150);

    desktop.xdotool({"windowminimize", "--sync", std::to_string(win)});
    ASSERT_TRUE(eventually([&] {
        auto t = border_window->query_window(static_cast<std::uint32_t>(win));
        return t && !t->on_screen;
    }));
    desktop.xdotool({"windowactivate", "--sync", std::to_string(win)});
    ASSERT_TRUE(eventually([&] {
        auto t = border_window->query_window(static_cast<std::uint32_t>(win));
        return t && t->on_screen;
    }));

    XDestroyWindow(desktop.dpy(), win);
    XSync(desktop.dpy(), False);
    EXPECT_FALSE(border_window->query_window(static_cast<std::uint32_t>(win))) << "a closed window is not found";
    EXPECT_FALSE(border_window->query_window(0x7FFFFFF)) << "nor one that never was";
}

// The follower against the real window system: each period is one step of the fake clock.
struct X11FollowerTest : X11BorderTest {
    void SetUp() override {
        X11BorderTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        border = std::make_shared<Border>(*app.app, border_window);
        app.app->manage(border);
    }
    // A test that stops early leaves the follower asleep on the fake clock: end it, or the fixture
    // waits for it for ever.
    void TearDown() override {
        if (app.app) {
            hide_border(*app.app);
            app.shell.run_main_queue();
            app.clock.advance(kBorderFollowPeriod);
        }
        X11BorderTest::TearDown();
    }
    // One period passes; the main-thread steps it queued run.
    void period() {
        ASSERT_TRUE(app.clock.wait_for_new_wait(kBorderFollowPeriod));
        app.clock.advance(kBorderFollowPeriod);
        ASSERT_TRUE(app.clock.wait_for_new_wait(kBorderFollowPeriod));
        app.shell.run_main_queue();
        XSync(desktop.dpy(), False);
    }
    AppFixture app;
    std::shared_ptr<Border> border;
};

TEST_F(X11FollowerTest, FollowsAMovedWindowWithinOnePeriodAndHidesWhileMinimised) {
    const Window win = desktop.open_window(100, 100, 200, 150, 0x20C040, true);
    start_window_border(*app.app, static_cast<std::uint32_t>(win));
    ASSERT_TRUE(app.clock.wait_for_new_wait(kBorderFollowPeriod));
    app.shell.run_main_queue();
    const auto frame = border_window->query_window(static_cast<std::uint32_t>(win))->frame;
    auto drawn = desktop.border_on_screen();
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->x, frame.x - 2);
    EXPECT_EQ(drawn->y, frame.y - 2);
    EXPECT_EQ(drawn->width, frame.width + 4);
    EXPECT_EQ(drawn->height, frame.height + 4);
    const int ring_x = int(frame.x) - 1, ring_y = int(frame.y + frame.height / 2);
    EXPECT_TRUE(eventually([&] { return desktop.pixel(ring_x, ring_y) == kWindowRed; }))
        << hex(desktop.pixel(ring_x, ring_y));
    desktop.screenshot("border_window.png");

    desktop.xdotool({"windowmove", "--sync", std::to_string(win), "300", "200"});
    // The window manager moves the frame after xdotool has seen the window move.
    auto moved = frame;
    ASSERT_TRUE(eventually([&] {
        auto t = border_window->query_window(static_cast<std::uint32_t>(win));
        if (t) moved = t->frame;
        return moved.x != frame.x;
    }));
    ASSERT_NO_FATAL_FAILURE(period());
    // The border's own connection delivers its requests on its own time.
    EXPECT_TRUE(eventually([&] {
        drawn = desktop.border_on_screen();
        return drawn && drawn->x == moved.x - 2;
    })) << "one period after the move";
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->x, moved.x - 2) << "one period after the move";
    EXPECT_EQ(drawn->y, moved.y - 2);

    // The window manager finishes each change on its own time; the period starts once it has.
    auto settled = [&](bool on_screen) {
        return eventually([&] {
            auto t = border_window->query_window(static_cast<std::uint32_t>(win));
            return t && t->on_screen == on_screen;
        });
    };
    desktop.xdotool({"windowminimize", "--sync", std::to_string(win)});
    ASSERT_TRUE(settled(false));
    ASSERT_NO_FATAL_FAILURE(period());
    EXPECT_TRUE(eventually([&] { return !desktop.border_on_screen(); })) << "minimised";
    desktop.xdotool({"windowactivate", "--sync", std::to_string(win)});
    ASSERT_TRUE(settled(true));
    ASSERT_NO_FATAL_FAILURE(period());
    EXPECT_TRUE(eventually([&] { return desktop.border_on_screen().has_value(); })) << "back on screen";
    hide_border(*app.app);
    app.shell.run_main_queue();
    EXPECT_TRUE(eventually([&] { return !desktop.border_on_screen(); }));
    app.clock.advance(kBorderFollowPeriod);
}

TEST_F(X11FollowerTest, ASmallWindowGetsItsBorderWhenItGrowsTo40) {
    const Window win = desktop.open_window(100, 100, 100, 30, 0x20C040, false);
    start_window_border(*app.app, static_cast<std::uint32_t>(win));
    ASSERT_TRUE(app.clock.wait_for_new_wait(kBorderFollowPeriod));
    app.shell.run_main_queue();
    EXPECT_FALSE(desktop.border_on_screen()) << "100 x 30";
    desktop.xdotool({"windowsize", "--sync", std::to_string(win), "100", "40"});
    // The window manager finishes the resize on its own time; the period starts once it has.
    ASSERT_TRUE(eventually([&] {
        auto t = border_window->query_window(static_cast<std::uint32_t>(win));
        return t && t->frame.height >= 40;
    })) << "the window never grew";
    ASSERT_NO_FATAL_FAILURE(period());
    decltype(desktop.border_on_screen()) drawn;
    EXPECT_TRUE(eventually([&] { return (drawn = desktop.border_on_screen()).has_value(); }));
    ASSERT_TRUE(drawn) << "100 x 40";
    EXPECT_EQ(drawn->width, 104);
    EXPECT_EQ(drawn->height, 44);
    hide_border(*app.app);
    app.shell.run_main_queue();
    app.clock.advance(kBorderFollowPeriod);
}

// Our own capture of the whole screen with the screen border up.
TEST_F(X11BorderTest, OurScreenRecordingHoldsNoBorder) {
    desktop.open_window(0, 60, 300, 300, 0x3050A0, false);
    const Window framed = desktop.open_window(340, 100, 200, 200, 0x20C040, true);
    // Both grabs must see the same screen: the framed window active, its title bar drawn (the
    // screen's background is black) and nothing moving any more.
    desktop.xdotool({"windowactivate", "--sync", std::to_string(framed)});
    ASSERT_TRUE(eventually([&] { return desktop.pixel(440, 120) != 0x000000; })) << "the title bar was never drawn";
    ASSERT_TRUE(desktop.settled({{150, 210, 0x3050A0}, {440, 220, 0x20C040}})) << "the windows never settled";
    auto source = platform::open_x11_screen_source();
    ASSERT_TRUE(source) << source.error();

    auto grab = [&]() -> platform::FramePtr {
        std::mutex mu;
        std::condition_variable cv;
        platform::FramePtr last;
        int count = 0;
        platform::CaptureRequest request;
        request.display = 1;
        request.width = 640;
        request.height = 480;
        auto stream = (*source)->start(
            request,
            [&](platform::FramePtr f) {
                std::lock_guard lock(mu);
                last = std::move(f);
                ++count;
                cv.notify_all();
            },
            nullptr);
        EXPECT_TRUE(stream) << stream.error();
        if (!stream) return nullptr;
        std::unique_lock lock(mu);
        cv.wait_for(lock, 20s, [&] { return count >= 3; });
        lock.unlock();
        (*stream)->stop();
        return last;
    };
    const auto before = grab();
    ASSERT_TRUE(before);
    border_window->draw({border_window->monitors()[0], 3, kScreenRed, 0, 0});
    ASSERT_TRUE(eventually([&] { return desktop.pixel(1, 1) == kScreenRed; }));
    const auto after = grab();
    ASSERT_TRUE(after);

    auto at = [](const platform::Frame &f, int x, int y) {
        const uint8_t *p = f.bgra.data() + static_cast<size_t>(y) * f.stride + static_cast<size_t>(x) * 4;
        return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
    };
    int red = 0, changed = 0;
    int left = after->width, top = after->height, right = -1, bottom = -1; // what changed, for the message
    for (int y = 0; y < after->height; ++y)
        for (int x = 0; x < after->width; ++x) {
            if (at(*after, x, y) == kScreenRed) ++red;
            const bool ring = x < 3 || y < 3 || x >= after->width - 3 || y >= after->height - 3;
            if (!ring && at(*after, x, y) != at(*before, x, y)) {
                ++changed;
                left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
            }
        }
    EXPECT_EQ(red, 0) << "border-red pixels in the recording";
    EXPECT_EQ(changed, 0) << "pixels away from the ring differ from the recording without the border, within ("
                          << left << "," << top << ")-(" << right << "," << bottom << ")";
    // Where another window lies beneath the ring, the recording shows that window.
    EXPECT_EQ(hex(at(*after, 1, 200)), hex(0x3050A0));
    border_window->hide();
}

} // namespace
} // namespace tolva::test
