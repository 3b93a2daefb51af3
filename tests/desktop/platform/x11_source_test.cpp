// The X11 screen source against a real X server (Xvfb started by the test).
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "platform/screen_source.h"
#include "virtual_display.h"

namespace {

using namespace tolva::platform;

// The requests are only queued on return; the caller must sync before another connection can count
// on seeing the window.
Window make_window(Display *dpy, int x, int y, int w, int h, unsigned long rgb, long pid) {
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, 0, rgb);
    Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    // Xlib reads format 32 property data as an array of long, even where a long has 64 bits, so
    // the value must be an unsigned long and not a 32-bit integer.
    unsigned long value = static_cast<unsigned long>(pid);
    XChangeProperty(dpy, win, pid_atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char *>(&value), 1);
    XStoreName(dpy, win, "test window");
    XMapWindow(dpy, win);
    return win;
}

TEST(X11ScreenSource, CapturesTheDisplayWithoutOurOwnWindows) {
    tolva::test::VirtualDisplay server(640, 480);
    if (!server.ok()) GTEST_SKIP() << "Xvfb could not start here";
    Display *dpy = XOpenDisplay(server.display().c_str());
    ASSERT_NE(dpy, nullptr);
    // Another app's red window, and one of ours (green) on top of part of it.
    const Window other = make_window(dpy, 100, 100, 200, 100, 0xFF0000, 1);
    // The process id is what marks this window as ours. It covers x 250 to 350 and the red one x
    // 100 to 300, so they overlap from 250 to 300. Frame pixel (135, 70) is screen point (270,
    // 140), inside that overlap.
    const Window ours = make_window(dpy, 250, 120, 100, 60, 0x00FF00, getpid());
    // The source reads through a connection of its own, so both windows must have reached the
    // server first.
    XSync(dpy, False);

    auto source = open_x11_screen_source();
    ASSERT_TRUE(source) << source.error();
    auto content = (*source)->shareable_content();
    ASSERT_TRUE(content);
    ASSERT_EQ(content->displays.size(), 1u);
    EXPECT_EQ(content->displays[0].frame.width, 640);
    EXPECT_EQ(content->displays[0].frame.height, 480);
    EXPECT_DOUBLE_EQ((*source)->main_display_height(), 480);
    bool saw_other = false;
    for (const auto &w : content->windows)
        if (w.id == other) {
            saw_other = true;
            EXPECT_EQ(w.frame.x, 100);
            EXPECT_EQ(w.pid, 1);
            EXPECT_EQ(w.title, "test window");
        }
    EXPECT_TRUE(saw_other);
    EXPECT_TRUE((*source)->pointer_location().has_value());

    std::mutex mu;
    std::condition_variable cv;
    FramePtr last;
    int count = 0;
    CaptureRequest req;
    req.display = content->displays[0].id;
    req.width = 320; // scaled to half
    req.height = 240;
    auto stream = (*source)->start(
        req,
        [&](FramePtr f) {
            // The lock covers the frame and the counter together, as the test's thread reads both
            // while capture goes on.
            std::lock_guard<std::mutex> lock(mu);
            last = std::move(f);
            ++count;
            cv.notify_all();
        },
        nullptr);
    ASSERT_TRUE(stream) << stream.error();
    auto pixel = [&](int x, int y) {
        // Rows are stride bytes apart, which may be more than width times 4. Bytes lie as blue,
        // green, red, alpha, so 00 00 FF reads as 0xFF0000. A frame must have arrived before this
        // is called.
        const uint8_t *p = last->bgra.data() + static_cast<size_t>(y) * last->stride + static_cast<size_t>(x) * 4;
        return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    };
    bool ok = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ok && std::chrono::steady_clock::now() < deadline) {
        std::unique_lock<std::mutex> lock(mu);
        // Waits for a third frame, or 200 ms at most, then looks at the latest one. A wrong
        // picture is not a failure yet: the loop tries again until the deadline, letting go of the
        // lock between passes so new frames can get in.
        cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return count >= 3; });
        if (!last) continue;
        // In half-size frame coordinates: red window at (50..150, 50..100); ours at (125..175, 60..90).
        ok = pixel(70, 70) == 0xFF0000 &&  // the other app's window is visible
             pixel(135, 70) == 0xFF0000 && // under our window: the red window shows through
             pixel(165, 75) == 0x000000;   // under our window, beyond the red one: nothing (black)
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->width, 320);
    EXPECT_EQ(last->height, 240);
    EXPECT_TRUE(ok) << std::hex << pixel(70, 70) << " " << pixel(135, 70) << " " << pixel(165, 75);
    (*stream)->stop();
    XDestroyWindow(dpy, ours);
    XDestroyWindow(dpy, other);
    XCloseDisplay(dpy);
}

} // namespace
