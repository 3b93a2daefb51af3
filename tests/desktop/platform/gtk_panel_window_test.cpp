// The GTK panel window on a real X server (Xvfb, started here): the island and the popover end up
// where the placement puts them, click-through empties the window's input shape, and the pointer,
// button and monitor queries read the server.
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gtk_display.h"
#include "platform/linux/gtk_panel_window.h"
#include "virtual_display.h"
#include "window_fixture.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace tolva::test {
namespace {

// The expected positions in the tests below are worked out by hand from this size, so a change
// here means recalculating them.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// One Xvfb for the test program.
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A failed start leaves display_ empty, and that is what makes each GtkWindows test skip
        // itself with problem_ as the reason.
        server_.emplace(kScreenWidth, kScreenHeight);
        if (!server_->ok()) {
            problem_ = "Xvfb could not be started (is the xvfb package installed?)";
            return;
        }
        display_ = server_->display();
        // Must be set before gtk_init_check runs. The fixture talks to GDK through its X11 calls,
        // which need an X11 display even when the desktop session offers another backend.
        setenv("GDK_BACKEND", "x11", 1);
    }
    void TearDown() override { server_.reset(); }
    static inline std::string problem_;
    static inline std::string display_;

private:
    // Optional, so that the server starts in SetUp and not when the environment object is built
    // during static initialisation.
    std::optional<VirtualDisplay> server_;
};

// Registers the environment before main runs. GoogleTest takes ownership of the object and deletes
// it.
const auto *const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

struct RealGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
    // Visibility is part of the comparison, so waiting for a geometry also waits for the window to
    // be mapped or unmapped.
    bool operator==(const RealGeometry &) const = default;
};

struct GtkWindows : ::testing::Test, WindowFixture {
    GtkWindows() : WindowFixture(false) {}

    void SetUp() override {
        if (XvfbEnvironment::display_.empty()) GTEST_SKIP() << "no X server: " << XvfbEnvironment::problem_;
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK could not open " << XvfbEnvironment::display_;
        xdisplay = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        PanelBuilder build = [this](const platform::PanelOptions &options)
            -> std::expected<std::unique_ptr<platform::PanelWindow>, std::string> {
            GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
            gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
            gtk_widget_set_size_request(window, 32, 32); // a page may ask for less than it starts with
            auto panel = std::make_unique<platform::GtkPanelWindow>(GTK_WINDOW(window));
            g_object_unref(g_object_ref_sink(window)); // the wrapper holds the reference now
            (options.label == "island" ? gtk_island : gtk_popover) = GTK_WINDOW(window);
            return panel;
        };
        install(build);
        // The tests share one server, so the pointer would otherwise stay where the previous test
        // left it.
        warp_pointer(100, 100);
    }

    void warp_pointer(int x, int y) {
        XWarpPointer(xdisplay, None, DefaultRootWindow(xdisplay), 0, 0, 0, 0, x, y);
        // Waits until the server has handled the move, so a pointer query that follows reads the
        // new position.
        XSync(xdisplay, False);
    }

    // Runs GTK's loop and the main-thread queue until `done` holds; false after 20 s.
    bool run_until(const std::function<bool()> &done) {
        // The queue runs before the check, so `done` sees the effect of queued work in the same
        // round.
        return test::pump_until([&] {
            shell.run_main_queue();
            return done();
        });
    }

    // The window's real geometry once it is `want`, or as it stands when it never gets there.
    RealGeometry settle(GtkWindow *window, const RealGeometry &want) {
        RealGeometry got;
        // The assignment keeps the latest reading, so after a timeout the caller compares against
        // the real values.
        run_until([&] { return (got = geometry(window)) == want; });
        return got;
    }

    RealGeometry geometry(GtkWindow *window) {
        RealGeometry g;
        GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window));
        // Before the widget is realized there is no X window to ask. The zeroed, not viewable
        // result matches none of the wanted geometries, so settle keeps waiting.
        if (!gdk) return g;
        XSync(xdisplay, False);
        Window xid = gdk_x11_window_get_xid(gdk);
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(xdisplay, xid, &attributes)) return g;
        Window child = 0;
        // The x and y in the attributes are relative to the parent window. Translating the
        // window's own origin to the root gives screen coordinates whatever the parent is.
        XTranslateCoordinates(xdisplay, xid, DefaultRootWindow(xdisplay), 0, 0, &g.x, &g.y, &child);
        g.width = attributes.width;
        g.height = attributes.height;
        g.viewable = attributes.map_state == IsViewable;
        return g;
    }

    // Counts the rectangles of the window's input shape: 0 means clicks fall through, while a
    // window with no shape set reports one covering it all. The window must already be realized.
    // The starting -1 satisfies neither condition the tests wait for.
    int input_rectangles(GtkWindow *window) {
        XSync(xdisplay, False);
        int count = -1, ordering = 0;
        XRectangle *rects = XShapeGetRectangles(xdisplay, gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))),
                                                ShapeInput, &count, &ordering);
        if (rects) XFree(rects);
        return count;
    }

    Display *xdisplay = nullptr;
    // Set by the builder in SetUp and null until it has run for that window, so tests wait for
    // them first. They are plain pointers that own nothing.
    GtkWindow *gtk_island = nullptr;
    GtkWindow *gtk_popover = nullptr;
};

TEST_F(GtkWindows, IslandIsPlacedResizedAndMadeClickThroughOnTheServer) {
    show_island(*app);
    ASSERT_TRUE(main_until([&] { return gtk_island != nullptr; }));
    // Bottom-centre of a 1280 x 800 screen without panels: 70 points above the bottom edge.
    const RealGeometry placed{490, 648, 300, 82, true};
    // x is (1280 - 300) / 2 = 490 and y is 800 - 70 - 82 = 648.
    EXPECT_EQ(settle(gtk_island, placed), placed);
    EXPECT_FALSE(gtk_window_get_accept_focus(gtk_island));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(gtk_island));
    EXPECT_EQ(gtk_window_get_type_hint(gtk_island), GDK_WINDOW_TYPE_HINT_UTILITY);

    set_island_click_through(*app, true);
    EXPECT_TRUE(run_until([&] { return input_rectangles(gtk_island) == 0; })) << "clicks still land on the island";
    set_island_click_through(*app, false);
    EXPECT_TRUE(run_until([&] { return input_rectangles(gtk_island) >= 1; }))
        << "the island did not become clickable again";

    // Wider and taller: the bottom-centre anchor keeps the centre and the bottom edge.
    resize_island(*app, 400, 120);
    const RealGeometry resized{440, 610, 400, 120, true};
    // The centre stays at 490 + 150 = 640, giving x = 640 - 200 = 440. The bottom stays at 648 +
    // 82 = 730, giving y = 730 - 120 = 610.
    EXPECT_EQ(settle(gtk_island, resized), resized);
}

TEST_F(GtkWindows, IslandOnTheTopRightAnchor) {
    Settings settings;
    settings.island_anchor = "top-right";
    // Stored before the island is shown, so that its first placement already uses this anchor.
    store_settings(settings);
    warp_pointer(1200, 700);
    show_island(*app);
    ASSERT_TRUE(main_until([&] { return gtk_island != nullptr; }));
    const RealGeometry placed{980, 0, 300, 82, true};
    // Flush with the corner: 1280 - 300 = 980 and y = 0, with no margin like the 70 points at the
    // bottom.
    EXPECT_EQ(settle(gtk_island, placed), placed);
}

TEST_F(GtkWindows, PopoverDropsDownUnderTheTrayIcon) {
    show_popover(*app, place::TrayRect{1000, 0, true, 44, 24, true});
    ASSERT_TRUE(main_until([&] { return gtk_popover != nullptr; }));
    const RealGeometry placed{862, 28, 320, 260, true};
    // Centred under the icon: 1000 + 44 / 2 = 1022, less half of 320, is 862. The top is the
    // icon's 24 plus a gap of 4.
    EXPECT_EQ(settle(gtk_popover, placed), placed);

    resize_popover(*app, 1000);
    const RealGeometry taller{862, 28, 320, 640, true};
    // The requested height of 1000 is cut to 640, while the top edge and the width stay as they
    // were.
    EXPECT_EQ(settle(gtk_popover, taller), taller);

    hide_popover(*app);
    RealGeometry hidden = taller;
    hidden.viewable = false;
    // An unmapped X window keeps its position and size, so only the visibility differs.
    EXPECT_EQ(settle(gtk_popover, hidden), hidden);
}

TEST_F(GtkWindows, PointerButtonAndMonitorsComeFromTheServer) {
    GtkWidget *widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    platform::GtkPanelWindow window(GTK_WINDOW(widget));
    g_object_unref(g_object_ref_sink(widget));

    auto monitors = window.monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].frame, (place::Rect{0, 0, kScreenWidth, kScreenHeight}));
    // No panel reserves space on this server, so the work area equals the whole frame.
    EXPECT_EQ(monitors[0].work_area, (place::Rect{0, 0, kScreenWidth, kScreenHeight}));
    EXPECT_EQ(window.scale_factor(), std::optional<double>(1.0));

    warp_pointer(321, 123);
    // The two coordinates differ, so swapped axes would fail here.
    EXPECT_EQ(window.pointer(), (std::optional<place::Point>(place::Point{321, 123})));
    EXPECT_FALSE(window.primary_button_down());
    // XTest makes the server itself see a press, so the query reads real button state. The release
    // below also keeps the button from staying down for later tests on the same server.
    XTestFakeButtonEvent(xdisplay, 1, True, CurrentTime);
    XSync(xdisplay, False);
    EXPECT_TRUE(window.primary_button_down());
    XTestFakeButtonEvent(xdisplay, 1, False, CurrentTime);
    XSync(xdisplay, False);
    EXPECT_FALSE(window.primary_button_down());
}

} // namespace
} // namespace tolva::test
