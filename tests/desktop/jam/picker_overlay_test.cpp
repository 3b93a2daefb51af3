// The picker's GTK overlay on a real X server (Xvfb split into two XRandR monitors) under metacity
// without a compositor: what it covers and what stays visible, the highlight over the hovered
// window, and clicks and Escape from xdotool reaching the picker's flows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app_fixture.h"
#include "child_process.h"
#include "jam/jam_picker.h"
#include "platform/global_shortcuts.h"
#include "platform/picker_overlay.h"
#include "recording/recording.h"
#include "state/settings.h"
#include "windows/hotkey.h"

// Last: Xlib's macros (None, Status) would break the program's own headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

#include "gtk_display.h"
#include "x11_window_manager.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using platform::Rect;

constexpr int kWidth = 1280, kHeight = 800;
constexpr std::uint32_t kLeftBlue = 0x3050A0, kRightGreen = 0x20C040, kDesktopGrey = 0x808080;
constexpr std::uint32_t kAccent = 0xF65344;

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%06x", v);
    return text;
}

Display *xdisplay() { return gdk_x11_get_default_xdisplay(); }

// The screen as two monitors side by side, the left one holding the server's only output.
bool split_into_two_monitors() {
    Display *dpy = xdisplay();
    const Window root = DefaultRootWindow(dpy);
    XRRScreenResources *resources = XRRGetScreenResources(dpy, root);
    if (!resources || resources->noutput < 1) {
        if (resources) XRRFreeScreenResources(resources);
        return false;
    }
    RROutput output = resources->outputs[0];
    XRRMonitorInfo left{XInternAtom(dpy, "LEFT", False), True, False, 1, 0, 0, kWidth / 2, kHeight, 169, 212, &output};
    XRRMonitorInfo right{XInternAtom(dpy, "RIGHT", False), False, False, 0, kWidth / 2, 0, kWidth / 2, kHeight,
                         169, 212, nullptr};
    XRRSetMonitor(dpy, root, &left);
    XRRSetMonitor(dpy, root, &right);
    XRRFreeScreenResources(resources);
    XSync(dpy, False);
    int count = 0;
    XRRMonitorInfo *now = XRRGetMonitors(dpy, root, True, &count);
    if (now) XRRFreeMonitors(now);
    return count == 2;
}

// A grey desktop, so that a black window would show.
bool paint_desktop_grey() {
    Display *dpy = xdisplay();
    XSetWindowBackground(dpy, DefaultRootWindow(dpy), kDesktopGrey);
    XClearWindow(dpy, DefaultRootWindow(dpy));
    XSync(dpy, False);
    return true;
}

// One display for the whole suite: GTK stays on the display it was first opened on.
struct Desktop {
    test::GtkDisplay display{kWidth, kHeight};
    bool ready = display.ok() && test::window_manager_ready(xdisplay()) && split_into_two_monitors() && paint_desktop_grey();
};
Desktop &desktop() {
    static Desktop d;
    return d;
}

// Another program's window (pid 1) of one colour, without decorations so that it is its own frame.
Window other_app_window(const char *title, int x, int y, int w, int h, std::uint32_t rgb) {
    Display *dpy = xdisplay();
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, unsigned(w), unsigned(h), 0, 0, rgb);
    const unsigned long pid = 1;
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&pid), 1);
    XStoreName(dpy, win, title);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x, hints.y = y, hints.width = w, hints.height = h;
    XSetWMNormalHints(dpy, win, &hints);
    const unsigned long motif[5] = {2, 0, 0, 0, 0}; // decorations given, none of them
    const Atom atom = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    XChangeProperty(dpy, win, atom, atom, 32, PropModeReplace, reinterpret_cast<const unsigned char *>(motif), 5);
    XMapWindow(dpy, win);
    XSync(dpy, False);
    return win;
}

std::uint32_t pixel(int x, int y) {
    XImage *img = XGetImage(xdisplay(), DefaultRootWindow(xdisplay()), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xDEADBEEF;
    const auto value = static_cast<std::uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
    return value;
}

// Within one step per channel: the toolkit may round a colour the other way.
bool near(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 1) return false;
    return true;
}

bool dark(std::uint32_t rgb) { return ((rgb >> 16) & 0xff) < 0x30 && ((rgb >> 8) & 0xff) < 0x30 && (rgb & 0xff) < 0x30; }

// Some pixel of `r` is near white.
bool has_white_text(const Rect &r) {
    XImage *img = XGetImage(xdisplay(), DefaultRootWindow(xdisplay()), int(r.x), int(r.y), unsigned(r.width),
                            unsigned(r.height), AllPlanes, ZPixmap);
    if (!img) return false;
    bool found = false;
    for (int y = 0; y < img->height && !found; ++y)
        for (int x = 0; x < img->width && !found; ++x)
            found = near(static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF, 0xFFFFFF);
    XDestroyImage(img);
    return found;
}

struct OverlayWindow {
    Rect frame;
    bool input_only = false;
};

// The mapped top-level windows that carry this process's pid: the overlay's.
std::vector<OverlayWindow> our_windows() {
    Display *dpy = xdisplay();
    Window root_ret, parent;
    Window *children = nullptr;
    unsigned int n = 0;
    std::vector<OverlayWindow> out;
    XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n);
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || !a.override_redirect) continue;
        Atom type;
        int format;
        unsigned long items = 0, rest = 0;
        unsigned char *data = nullptr;
        XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &rest, &data);
        const bool ours = data && items == 1 && *reinterpret_cast<unsigned long *>(data) == unsigned(getpid());
        if (data) XFree(data);
        if (ours)
            out.push_back({Rect{double(a.x), double(a.y), double(a.width), double(a.height)}, a.c_class == InputOnly});
    }
    if (children) XFree(children);
    return out;
}

// The bars: our drawn windows 16 pixels under the top of a monitor.
std::vector<Rect> bars() {
    std::vector<Rect> out;
    for (const auto &w : our_windows())
        if (!w.input_only && w.frame.y == 16) out.push_back(w.frame);
    std::sort(out.begin(), out.end(), [](const Rect &a, const Rect &b) { return a.x < b.x; });
    return out;
}

void xdotool(const std::vector<std::string> &args) {
    auto result = test::run_process("/usr/bin/xdotool", args, "", {{"DISPLAY", desktop().display.display()}}, 30);
    EXPECT_EQ(result.exit_status, 0) << result.err;
}

void screenshot(const std::string &name) {
    std::filesystem::create_directories(TOLVA_ARTIFACTS_DIR);
    const auto path = std::filesystem::path(TOLVA_ARTIFACTS_DIR) / name;
    (void)test::run_process("/usr/bin/import", {"-window", "root", path.string()}, "",
                            {{"DISPLAY", desktop().display.display()}}, 30);
}

// The Escape grab goes to the real shortcuts; the picker's flag says whether the picker is open.
class PickerSurfaces final : public PhaseSurfaces {
public:
    explicit PickerSurfaces(App &app) : app_(app) {}
    void set_escape_grab(bool wanted) override { tolva::set_escape_grab(app_, wanted); }
    void show_screen_border(bool) override {}
    void start_window_border(std::uint32_t) override {}
    void hide_border() override {}
    void show_island() override {}
    void hide_island_later() override {}
    void set_island_click_through(bool) override {}
    bool island_exists() override { return false; }
    bool jam_picker_open() override {
        auto picker = jam_picker(app_);
        return picker && picker->picker_open.load();
    }
    std::optional<std::uint32_t> recorded_window() override { return std::nullopt; }

private:
    App &app_;
};

struct OverlayTest : ::testing::Test, test::AppFixture {
    OverlayTest() : AppFixture(test::AppSetup{.accounts_enabled = false, .record_surfaces = false}) {}

    void SetUp() override {
        if (!desktop().display.ok()) GTEST_SKIP() << "Xvfb or GTK could not start here";
        ASSERT_TRUE(desktop().ready) << "metacity did not start, or the screen could not be split into two monitors";
        Settings settings;
        settings.jam_enabled = true;
        save_settings(settings, *app);
        auto source = platform::open_x11_screen_source();
        ASSERT_TRUE(source) << source.error();
        RecordingEnvironment env;
        env.screen = std::shared_ptr<platform::ScreenSource>(std::move(*source));
        install_recording(*app, std::move(env));
        picker = install_jam_picker(*app, JamPickerEnvironment{overlay, static_cast<std::int32_t>(getpid()), {}, {}});
        picker->start = [this](const std::shared_ptr<Controller> &, std::uint32_t id) { started.push_back(id); };
        app->hooks.show_popover = [this] { ++popovers; };
        app->surfaces = &surfaces;
        left = other_app_window("Left notes", 100, 200, 400, 300, kLeftBlue);
        right = other_app_window("Right sheet", 800, 150, 400, 400, kRightGreen);
        ASSERT_TRUE(pump([&] { return pixel(300, 350) == kLeftBlue && pixel(1000, 350) == kRightGreen; }))
            << "the test windows did not appear";
    }

    void TearDown() override {
        if (!picker) return;
        hide_picker_overlay(ctl);
        pump([&] { return our_windows().empty(); });
        with_clock_running(
            [&] {
                tasks->wait_idle();
                EXPECT_TRUE(dedicated_threads().join_all(30s));
            },
            std::chrono::hours(1));
        shell.run_main_queue();
        for (Window w : {left, right})
            if (w) XDestroyWindow(xdisplay(), w);
        XSync(xdisplay(), False);
        app->surfaces = nullptr;
        app.reset(); // the shortcuts' connection closes here
    }

    // Runs GTK and the program's main-thread work until `done`.
    bool pump(const std::function<bool()> &done, bool hover_ticks = false) {
        return test::pump_until([&] {
            shell.run_main_queue();
            tasks->wait_idle();
            shell.run_main_queue();
            if (hover_ticks) clock.advance(kHoverTick);
            return done();
        });
    }

    void open_overlay() {
        tasks->spawn([ctl = ctl] { open_jam_picker(ctl); });
        ASSERT_TRUE(pump([&] { return bars().size() == 2 && picker->overlay_up.load(); }))
            << our_windows().size() << " overlay windows";
    }

    std::shared_ptr<platform::PickerOverlay> overlay = platform::make_gtk_picker_overlay();
    PickerSurfaces surfaces{*app};
    std::shared_ptr<JamPicker> picker;
    std::vector<std::uint32_t> started;
    int popovers = 0;
    Window left = 0, right = 0;
};

TEST_F(OverlayTest, CoversEveryMonitorAndLeavesTheDesktopVisible) {
    open_overlay();
    // An input-only window over each monitor takes the clicks.
    std::vector<Rect> catchers;
    for (const auto &w : our_windows())
        if (w.input_only) catchers.push_back(w.frame);
    ASSERT_EQ(catchers.size(), 2u);
    std::sort(catchers.begin(), catchers.end(), [](const Rect &a, const Rect &b) { return a.x < b.x; });
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(catchers[i].x, i * kWidth / 2.0);
        EXPECT_EQ(catchers[i].y, 0);
        EXPECT_EQ(catchers[i].width, kWidth / 2);
        EXPECT_EQ(catchers[i].height, kHeight);
    }
    // One bar per monitor, centred in it.
    const auto found = bars();
    ASSERT_EQ(found.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const Rect &bar = found[i];
        EXPECT_NEAR(bar.x + bar.width / 2, kWidth / 4.0 + i * kWidth / 2.0, 1.0);
        EXPECT_GT(bar.width, 200);
        EXPECT_LT(bar.width, kWidth / 2);
        // Drawn over the grey desktop: its left padding is the bar's dark fill, and its words are white.
        const int x = int(bar.x) + 5, y = int(bar.y + bar.height / 2);
        EXPECT_TRUE(pump([&] { return dark(pixel(x, y)) && has_white_text(bar); }))
            << i << ": " << hex(pixel(x, y));
    }
    screenshot("picker_overlay.png");
    // Outside the bars the desktop and its windows show as they are: no opaque cover.
    EXPECT_EQ(pixel(20, 600), kDesktopGrey);
    EXPECT_EQ(pixel(700, 700), kDesktopGrey);
    EXPECT_EQ(pixel(300, 350), kLeftBlue);
    EXPECT_EQ(pixel(1000, 350), kRightGreen);
    EXPECT_EQ(pixel(120, 480), kLeftBlue);
    EXPECT_TRUE(ctl->current_snapshot().jam.picker.has_value());
    EXPECT_TRUE(picker->picker_open.load());
}

TEST_F(OverlayTest, HoverOutlinesTheWindowAndAClickPicksIt) {
    open_overlay();
    xdotool({"mousemove", "1000", "500"});
    // The hover loop outlines the window under the pointer: the frame's edge is the accent, its
    // inside still the window.
    ASSERT_TRUE(pump([&] { return near(pixel(801, 300), kAccent); }, true)) << hex(pixel(801, 300));
    EXPECT_EQ(pixel(820, 300), kRightGreen);
    EXPECT_EQ(pixel(1000, 300), kRightGreen);
    screenshot("picker_overlay_hover.png");
    // Nothing reaches the window itself: the click is the picker's.
    xdotool({"click", "1"});
    ASSERT_TRUE(pump([&] { return !started.empty(); })) << "the click did not reach the start";
    EXPECT_EQ(started, std::vector<std::uint32_t>{static_cast<std::uint32_t>(right)});
    EXPECT_TRUE(pump([&] { return our_windows().empty(); })) << "the overlay stayed after the pick";
    EXPECT_FALSE(picker->overlay_up.load());
}

TEST_F(OverlayTest, ClickOutsideAnyWindowClosesThePicker) {
    open_overlay();
    xdotool({"mousemove", "600", "700", "click", "3"});
    ASSERT_TRUE(pump([&] { return !ctl->current_snapshot().jam.picker.has_value(); }));
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(pump([&] { return our_windows().empty(); }));
    EXPECT_EQ(popovers, 0);
}

TEST_F(OverlayTest, ChooseFromAListShowsThePopoversList) {
    open_overlay();
    // The list button closes the bar on the right of the second monitor's bar.
    const Rect bar = bars()[1];
    const int x = int(bar.x + bar.width) - 14 - 6, y = int(bar.y + bar.height / 2);
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    ASSERT_TRUE(pump([&] { return popovers == 1; }));
    EXPECT_TRUE(pump([&] { return our_windows().empty(); }));
    const auto view = ctl->current_snapshot().jam.picker;
    ASSERT_TRUE(view.has_value()) << "the list stays for the popover";
    std::vector<std::uint32_t> ids;
    for (const auto &w : view->windows) ids.push_back(w.id);
    EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<std::uint32_t>(left)), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<std::uint32_t>(right)), ids.end());
    EXPECT_TRUE(started.empty());
}

TEST_F(OverlayTest, EscapeClosesOverlayAndPicker) {
    auto opened = platform::open_x11_global_shortcuts([this](std::function<void()> work) { shell.run_on_main(work); });
    ASSERT_TRUE(opened) << opened.error();
    install_hotkeys(*app, std::move(*opened));
    open_overlay();
    auto hotkeys = app->state<Hotkeys>();
    ASSERT_TRUE(pump([&] { return hotkeys->is_registered(kEscapeShortcut); })) << "Escape was not taken";
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pump([&] { return !ctl->current_snapshot().jam.picker.has_value(); }));
    EXPECT_TRUE(pump([&] { return our_windows().empty(); }));
    EXPECT_FALSE(picker->picker_open.load());
    EXPECT_TRUE(pump([&] { return !hotkeys->is_registered(kEscapeShortcut); })) << "Escape was not given back";
}

} // namespace
} // namespace tolva
