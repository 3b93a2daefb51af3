// The picker's listing of real windows: GTK windows of this process on Xvfb under metacity, and one
// bare X window, read through the X11 screen source.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <X11/Xutil.h>

#include <algorithm>
#include <fstream>

#include "gtk_display.h"
#include "x11_window_manager.h"
#include "jam/jam_pick.h"

namespace tolva {
namespace {

// Not this process: the test's own windows stand for another application's.
constexpr std::int32_t kSomeoneElse = 1;

GtkWidget *gtk_test_window(const char *title, const char *app_class, int x, int width, int height) {
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(GTK_WINDOW(window), "jam-test", app_class);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_widget_set_size_request(window, width, height);
    gtk_window_move(GTK_WINDOW(window), x, 40);
    return window;
}

std::uint32_t xid(GtkWidget *window) {
    return static_cast<std::uint32_t>(GDK_WINDOW_XID(gtk_widget_get_window(window)));
}

std::string own_process_name() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(PickerListing, OffersTheRightWindowsFrontToBack) {
    test::GtkDisplay desktop(1280, 800);
    if (!desktop.ok()) GTEST_SKIP() << "Xvfb or GTK could not start here";
    ASSERT_TRUE(test::window_manager_ready(gdk_x11_get_default_xdisplay())) << "metacity did not start";
    auto source = platform::open_x11_screen_source();
    ASSERT_TRUE(source) << source.error();

    GtkWidget *back = gtk_test_window("Back notes", "Notes", 40, 420, 360);
    GtkWidget *narrow = gtk_test_window("Narrow", "Notes", 500, 150, 360);
    GtkWidget *above = gtk_test_window("Always on top", "Notes", 700, 420, 300);
    gtk_window_set_keep_above(GTK_WINDOW(above), TRUE);
    GtkWidget *minimised = gtk_test_window("Minimised", "Notes", 300, 420, 360);
    GtkWidget *front = gtk_test_window("notes", "Notes", 80, 420, 360); // same name as the app but for case
    for (GtkWidget *w : {back, narrow, above, minimised}) gtk_widget_show_all(w);
    // Minimised once the window manager has it on screen, as a user would.
    ASSERT_TRUE(test::pump_until([&] { return gtk_widget_get_mapped(minimised); }));
    gtk_window_iconify(GTK_WINDOW(minimised));

    // A bare X window without a class: its app name is its process's name.
    Display *dpy = gdk_x11_get_default_xdisplay();
    const Window bare = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 600, 420, 300, 200, 0, 0, 0x336699);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(dpy, bare, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&pid), 1);
    XStoreName(dpy, bare, "Plain X window");
    XSizeHints placed{};
    placed.flags = USPosition | USSize;
    placed.x = 600, placed.y = 420, placed.width = 300, placed.height = 200;
    XSetWMNormalHints(dpy, bare, &placed);
    XMapWindow(dpy, bare);
    XSync(dpy, False);
    gtk_widget_show_all(front);
    gtk_window_present(GTK_WINDOW(front));

    const std::string app = own_process_name();
    const std::vector<jam::JamPickerWindow> want = {
        {xid(front), "Notes", ""}, {static_cast<std::uint32_t>(bare), app, "Plain X window"}, {xid(back), "Notes", "Back notes"}};
    std::vector<jam::JamPickerWindow> got;
    std::vector<jam::ListedWindow> listed;
    const bool settled = test::pump_until([&] {
        auto l = list_shareable_windows(**source);
        if (!l) return false;
        listed = std::move(*l);
        got = jam::window_candidates(listed, kSomeoneElse);
        return got == want;
    });
    std::string seen;
    for (const auto &w : listed)
        seen += "\n" + std::to_string(w.window_id) + " " + w.app + " / " + w.title + " order " +
                (w.cg_order ? std::to_string(*w.cg_order) : "-") + " layer " + std::to_string(w.layer) +
                (w.on_screen ? "" : " hidden") + " " + std::to_string(w.frame.width) + "x" + std::to_string(w.frame.height);
    EXPECT_TRUE(settled) << "the window manager settled on another listing:" << seen;
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i].id, want[i].id) << i << ": " << got[i].app << " / " << got[i].title;
    for (const auto &w : listed) {
        if (w.window_id == xid(above)) { EXPECT_NE(w.layer, 0) << "keep-above"; }
        if (w.window_id == xid(narrow)) { EXPECT_EQ(w.frame.width, 150); }
        EXPECT_NE(w.window_id, xid(minimised)) << "a minimised window is not on screen";
    }
    EXPECT_TRUE(jam::window_candidates(listed, getpid()).empty()) << "this program's own windows are never offered";

    // The bounds list: the keep-above window is in front, and a nearly transparent window lets the
    // pointer through to what lies beneath it (here the desktop).
    const std::vector<std::uint32_t> offered = {xid(front), static_cast<std::uint32_t>(bare), xid(back)};
    auto bounds = window_bounds_list(**source);
    ASSERT_FALSE(bounds.empty());
    auto position = [&](std::uint32_t id) {
        return std::find_if(bounds.begin(), bounds.end(), [&](const jam::WindowBounds &b) { return b.number == id; }) -
               bounds.begin();
    };
    EXPECT_LT(position(xid(above)), position(xid(front)));
    EXPECT_LT(position(xid(front)), position(static_cast<std::uint32_t>(bare)));
    EXPECT_LT(position(static_cast<std::uint32_t>(bare)), position(xid(back)));
    EXPECT_EQ(jam::hit_window(bounds, offered, kSomeoneElse, 100, 100), xid(front)) << "over the back window too";
    // A point inside the bare window where the window manager put it (decorations move it a little).
    ASSERT_LT(position(static_cast<std::uint32_t>(bare)), static_cast<std::ptrdiff_t>(bounds.size()));
    const auto &bare_bounds = bounds[static_cast<std::size_t>(position(static_cast<std::uint32_t>(bare)))];
    const double bx = bare_bounds.x + 20, by = bare_bounds.y + 20;
    EXPECT_EQ(jam::hit_window(bounds, offered, kSomeoneElse, bx, by), bare);
    const unsigned long faint = 0x0A3D70Aul; // 0.04 of full opacity
    XChangeProperty(dpy, bare, XInternAtom(dpy, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&faint), 1);
    XSync(dpy, False);
    bounds = window_bounds_list(**source);
    EXPECT_EQ(jam::hit_window(bounds, offered, kSomeoneElse, bx, by), std::nullopt);

    XDestroyWindow(dpy, bare);
    for (GtkWidget *w : {back, narrow, above, minimised, front}) gtk_widget_destroy(w);
    test::pump_until([] { return true; });
}

} // namespace
} // namespace tolva
