// The real program on a virtual display and a private session bus: it starts, registers its tray
// icon with a stand-in tray host, shows the popover with its page drawn when the tray menu asks,
// hands a second launch's arguments to the running process, builds the settings window when the
// popover's menu asks for it, and ends with status 0 on "Quit Tolva".
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "temp_dir.h"
#include "test_control_client.h"
#include "virtual_display.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous limits: on a loaded two-core machine a web process alone can take tens of seconds to draw.
bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A tray host as desktop panels run it: the StatusNotifierWatcher on the session bus, which items
// register with; the test then drives the item's menu over the dbusmenu interface.
class TrayHost {
public:
    explicit TrayHost(const std::string &address) {
        thread_ = std::thread([this, address] { run(address); });
        wait_for([&] { return ready_.load(); }, 10s);
    }
    ~TrayHost() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool ready() const { return ready_ && connection_; }

    // The registered item's bus name and object path.
    std::optional<std::pair<std::string, std::string>> item() {
        std::lock_guard lock(mutex_);
        return item_;
    }

    // Labels of the item's menu (mnemonic underscores removed) with their ids.
    std::map<std::string, int> menu() {
        std::map<std::string, int> entries;
        auto menu_path = menu_object();
        if (!menu_path) return entries;
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(
            connection_, item()->first.c_str(), menu_path->c_str(), "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            if (error) g_error_free(error);
            return entries;
        }
        GVariant *layout = g_variant_get_child_value(reply, 1);
        collect(layout, entries);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return entries;
    }

    bool click(int id) {
        GError *error = nullptr;
        auto menu_path = menu_object();
        if (!menu_path) return false;
        GVariant *reply = g_dbus_connection_call_sync(
            connection_, item()->first.c_str(), menu_path->c_str(), "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &error);
        if (!reply) {
            if (error) g_error_free(error);
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

    std::optional<std::string> property(const char *name) {
        auto it = item();
        if (!it) return std::nullopt;
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(connection_, it->first.c_str(), it->second.c_str(),
                                                      "org.freedesktop.DBus.Properties", "Get",
                                                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            if (error) g_error_free(error);
            return std::nullopt;
        }
        GVariant *inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        std::string text = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
                                   g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                               ? g_variant_get_string(inner, nullptr)
                               : "";
        g_variant_unref(inner);
        g_variant_unref(reply);
        return text;
    }

private:
    std::optional<std::string> menu_object() { return property("Menu"); }

    static void collect(GVariant *node, std::map<std::string, int> &entries) {
        gint32 id = 0;
        GVariant *props = nullptr, *children = nullptr;
        g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
        const char *label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label) && label) {
            std::string text;
            for (const char *c = label; *c; ++c)
                if (*c != '_') text += *c;
            entries[text] = id;
        }
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant *boxed = g_variant_get_child_value(children, i);
            GVariant *child = g_variant_get_variant(boxed);
            collect(child, entries);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(props);
        g_variant_unref(children);
    }

    void run(const std::string &address) {
        GMainContext *context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GError *error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            if (error) g_error_free(error);
            ready_ = true;
            return;
        }
        static const char *xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
          <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
          <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
          <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
          <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
          <property name="ProtocolVersion" type="i" access="read"/>
          <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
          <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
          <signal name="StatusNotifierHostRegistered"/>
        </interface></node>)";
        GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection *, const gchar *sender, const gchar *, const gchar *, const gchar *method,
               GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data) {
                auto *self = static_cast<TrayHost *>(data);
                if (std::string(method) == "RegisterStatusNotifierItem") {
                    const char *service = nullptr;
                    g_variant_get(parameters, "(&s)", &service);
                    std::lock_guard lock(self->mutex_);
                    if (service[0] == '/') self->item_ = std::make_pair(std::string(sender), std::string(service));
                    else self->item_ = std::make_pair(std::string(service), std::string("/StatusNotifierItem"));
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *property, GError **,
               gpointer data) -> GVariant * {
                auto *self = static_cast<TrayHost *>(data);
                std::string name = property;
                if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                if (name == "ProtocolVersion") return g_variant_new_int32(0);
                std::lock_guard lock(self->mutex_);
                std::vector<const char *> items;
                if (self->item_) items.push_back(self->item_->first.c_str());
                return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
            },
            nullptr, {}};
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant *owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        loop_ = g_main_loop_new(context, FALSE);
        ready_ = true;
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        g_object_unref(connection_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    std::atomic<bool> ready_{false};
    GMainLoop *loop_ = nullptr;
    GDBusConnection *connection_ = nullptr;
    std::mutex mutex_;
    std::optional<std::pair<std::string, std::string>> item_;
};

// Top-level windows of the display: id, title, width, viewable.
struct XWindow {
    Window id;
    std::string title;
    int width, height;
    bool viewable;
    int x = 0, y = 0;
};

std::vector<XWindow> x_windows() {
    std::vector<XWindow> out;
    Display *display = XOpenDisplay(nullptr);
    if (!display) return out;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
            char *name = nullptr;
            std::string title;
            if (XFetchName(display, children[i], &name) && name) {
                title = name;
                XFree(name);
            }
            out.push_back({children[i], title, attributes.width, attributes.height, attributes.map_state == IsViewable,
                           attributes.x, attributes.y});
        }
        if (children) XFree(children);
    }
    XCloseDisplay(display);
    return out;
}

std::optional<XWindow> popover_window() {
    for (const auto &w : x_windows())
        if (w.title == "Tolva" && w.width == 320) return w;
    return std::nullopt;
}

std::optional<XWindow> settings_window() {
    for (const auto &w : x_windows())
        if (w.title == "Tolva" && w.width == 660) return w;
    return std::nullopt;
}

// Takes a picture of a window into `shot`; how many colours it holds (a blank window has one).
std::size_t colours_in_picture(Window id, const fs::path &shot) {
    auto taken = test::run_process("/usr/bin/import", {"-window", std::to_string(id), shot.string()}, "", {}, 30);
    if (taken.exit_status != 0) return 0;
    cairo_surface_t *image = cairo_image_surface_create_from_png(shot.c_str());
    std::set<std::uint32_t> colours;
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(image);
        auto *pixels = cairo_image_surface_get_data(image);
        int stride = cairo_image_surface_get_stride(image);
        for (int y = 0; y < cairo_image_surface_get_height(image); ++y)
            for (int x = 0; x < cairo_image_surface_get_width(image); ++x)
                colours.insert(*reinterpret_cast<std::uint32_t *>(pixels + y * stride + x * 4));
    }
    cairo_surface_destroy(image);
    return colours.size();
}

struct ProgramTest : ::testing::Test {
    static inline test::VirtualDisplay *display = nullptr;
    static inline test::SessionBus *bus = nullptr;
    static inline Display *keeper = nullptr;
    static void SetUpTestSuite() {
        display = new test::VirtualDisplay;
        bus = new test::SessionBus;
        // An X server resets itself whenever its last client leaves, and refuses connections while it
        // does: the test holds one connection for the whole suite, so the program's own start (and
        // the window queries below, which come and go) never meet a reset.
        wait_for([] { return (keeper = XOpenDisplay(nullptr)) != nullptr; }, 10s);
        // A window listed by the tree query may be gone by the time its attributes are read: that
        // query fails, instead of Xlib's default handler ending the test process.
        XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    }
    static void TearDownTestSuite() {
        if (keeper) XCloseDisplay(keeper);
        keeper = nullptr;
        delete bus;
        delete display;
    }

    test::TempDir dir;
    fs::path log = dir.path() / "program.log";

    std::vector<std::pair<std::string, std::string>> env() {
        fs::create_directories(dir.path() / "run");
        fs::permissions(dir.path() / "run", fs::perms::owner_all);
        return {{"HOME", dir.path().string()},
                {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                {"XDG_DATA_HOME", (dir.path() / "data").string()},
                {"XDG_STATE_HOME", (dir.path() / "state").string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                // A closed loopback port: nothing leaves the machine.
                {"TOLVA_SERVER", "http://127.0.0.1:9"},
                {"NO_AT_BRIDGE", "1"},
                {"TOLVA_LOG", "info,tolva_app_lib::window=debug"}};
    }
};

TEST_F(ProgramTest, StartsShowsThePopoverFromTheTrayAndQuits) {
    ASSERT_TRUE(display->ok() && bus->ok()) << "no virtual display or session bus";
    TrayHost tray(bus->address());
    ASSERT_TRUE(tray.ready());
    test::BackgroundProcess program(TOLVA_APP_PATH, {}, env(), log);

    // The tray icon registers with the host; its menu holds the popover's entry and "Quit Tolva".
    ASSERT_TRUE(wait_for([&] { return tray.item().has_value(); })) << test::read_file(log);
    EXPECT_EQ(tray.property("Title"), "Tolva");
    std::map<std::string, int> menu;
    ASSERT_TRUE(wait_for([&] { return (menu = tray.menu()).contains("Quit Tolva"); })) << test::read_file(log);
    ASSERT_TRUE(menu.contains("Open Tolva"));

    // The popover exists ahead of use, hidden.
    ASSERT_TRUE(wait_for([&] { return popover_window().has_value(); })) << test::read_file(log);
    EXPECT_FALSE(popover_window()->viewable);

    ASSERT_TRUE(tray.click(menu["Open Tolva"]));
    ASSERT_TRUE(wait_for([&] { return popover_window() && popover_window()->viewable; })) << test::read_file(log);
    // The page asks the program for its state (get_snapshot, dictation_refresh), draws its card once
    // it holds a Snapshot, then sends the card's height with resize_popover: the window leaves its
    // first height for a taller one. Without the dispatcher it keeps its first height.
    EXPECT_TRUE(wait_for([&] {
        auto w = popover_window();
        return w && w->height != 260 && w->height > 120;
    })) << "the popover page never sized itself to a drawn card: " << (popover_window() ? popover_window()->height : -1)
        << "\n" << test::read_file(log);
    // A picture of it, kept as a build artifact, once the page is drawn (a blank window has one colour).
    fs::create_directories(TOLVA_ARTIFACTS_DIR);
    auto shot = fs::path(TOLVA_ARTIFACTS_DIR) / "popover-program.png";
    EXPECT_TRUE(wait_for([&] { return colours_in_picture(popover_window()->id, shot) > 20; }, 60s)) << "the popover shows no drawn page\n"
                                                                        << test::read_file(log);

    // A second click on the entry hides it again.
    ASSERT_TRUE(tray.click(menu["Open Tolva"]));
    EXPECT_TRUE(wait_for([&] { return popover_window() && !popover_window()->viewable; }));

    // A second launch hands its arguments over and ends; the first keeps running.
    auto second = test::run_process(TOLVA_APP_PATH, {"tolva://record?request=abcdefghijkl"}, "", env(), 30);
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_TRUE(wait_for([&] { return test::read_file(log).find("a second launch handed over 1 argument") != std::string::npos; }))
        << test::read_file(log);
    EXPECT_TRUE(program.running());

    ASSERT_TRUE(tray.click(menu["Quit Tolva"]));
    EXPECT_EQ(program.wait(10s), 0) << test::read_file(log);
}

TEST_F(ProgramTest, SettingsFromThePopoverMenuBuildsTheSettingsWindowThatShowsItsPage) {
    ASSERT_TRUE(display->ok() && bus->ok()) << "no virtual display or session bus";
    TrayHost tray(bus->address());
    ASSERT_TRUE(tray.ready());
    test::BackgroundProcess program(TOLVA_APP_PATH, {}, env(), log);
    std::map<std::string, int> menu;
    ASSERT_TRUE(wait_for([&] { return (menu = tray.menu()).contains("Open Tolva"); })) << test::read_file(log);
    ASSERT_TRUE(wait_for([&] { return popover_window().has_value(); })) << test::read_file(log);
    EXPECT_FALSE(settings_window()) << "the settings window is built only when asked for";

    ASSERT_TRUE(tray.click(menu["Open Tolva"]));
    ASSERT_TRUE(wait_for([&] {
        auto w = popover_window();
        return w && w->viewable && w->height != 260 && w->height > 120;
    })) << test::read_file(log);
    // "More" sits at the right end of the card's header; its menu's first entry is "Settings…".
    auto popover = std::to_string(popover_window()->id);
    auto clicked = test::run_process("/usr/bin/xdotool", {"mousemove", "--window", popover, "283", "33", "click", "1"}, "", {}, 30);
    ASSERT_EQ(clicked.exit_status, 0) << clicked.err;
    // The menu: a small window named after the program; its first entry is near its top.
    std::optional<XWindow> popup;
    ASSERT_TRUE(wait_for([&] {
        for (const auto &w : x_windows())
            if (w.viewable && w.title != "Tolva" && w.width > 60 && w.width < 400 && w.height > 40) popup = w;
        return popup.has_value();
    })) << "the menu did not open\n" << test::read_file(log);
    // A menu takes clicks only once it holds the pointer, which a busy machine may take a while to
    // give it: click its first entry again for as long as the menu stays open.
    auto settings_shown = [&] { return settings_window() && settings_window()->viewable; };
    auto menu_open = [&] {
        for (const auto &w : x_windows())
            if (w.id == popup->id && w.viewable) return true;
        return false;
    };
    ASSERT_TRUE(wait_for([&] {
        if (settings_shown()) return true;
        if (menu_open())
            (void)test::run_process("/usr/bin/xdotool", {"mousemove", std::to_string(popup->x + 30),
                                                         std::to_string(popup->y + 14), "click", "1"}, "", {}, 30);
        return wait_for(settings_shown, 2s);
    })) << "no settings window appeared\n" << test::read_file(log);
    EXPECT_EQ(settings_window()->height, 620);
    fs::create_directories(TOLVA_ARTIFACTS_DIR);
    auto shot = fs::path(TOLVA_ARTIFACTS_DIR) / "settings-program.png";
    EXPECT_TRUE(wait_for([&] { return colours_in_picture(settings_window()->id, shot) > 20; }, 60s))
        << "the settings window shows no drawn page\n" << test::read_file(log);
    EXPECT_TRUE(program.running());
    EXPECT_EQ(test::read_file(log).find("[tolva/ui] settings:"), std::string::npos) << test::read_file(log);
    EXPECT_EQ(program.stop(SIGTERM, 10s), 0) << test::read_file(log);
}

TEST_F(ProgramTest, ARunWithoutTrayHostKeepsRunningAndEndsOnTerminate) {
    ASSERT_TRUE(display->ok() && bus->ok());
    test::BackgroundProcess program(TOLVA_APP_PATH, {"--non-unique"}, env(), log);
    ASSERT_TRUE(wait_for([&] { return popover_window().has_value(); })) << test::read_file(log);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(program.running()) << test::read_file(log);
    EXPECT_EQ(program.stop(SIGTERM, 10s), 0) << test::read_file(log);
}

TEST_F(ProgramTest, TestControlIsServedOnlyWhenTheVariableNamesAFile) {
    ASSERT_TRUE(display->ok() && bus->ok());
    auto control = dir.path() / "control.json";
    {
        // Without the variable: the start goes through (the popover is made after the setup) and no file appears.
        test::BackgroundProcess program(TOLVA_APP_PATH, {"--non-unique"}, env(), log);
        ASSERT_TRUE(wait_for([&] { return popover_window().has_value(); })) << test::read_file(log);
        EXPECT_FALSE(fs::exists(control));
        EXPECT_EQ(program.stop(SIGTERM, 10s), 0) << test::read_file(log);
    }
    auto with_control = env();
    with_control.emplace_back("TOLVA_TEST_CONTROL", control.string());
    test::BackgroundProcess program(TOLVA_APP_PATH, {"--non-unique"}, with_control, log);
    nlohmann::json file;
    ASSERT_TRUE(wait_for([&] {
        if (!fs::exists(control)) return false;
        file = nlohmann::json::parse(test::read_file(control), nullptr, false);
        return file.is_object();
    })) << test::read_file(log);
    struct stat st {};
    ASSERT_EQ(::stat(control.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file["pid"], program.pid());
    auto port = file["port"].get<std::uint16_t>();
    auto reply = test::parse_reply(test::send_raw(port, test::post("snapshot", "Bearer " + file["token"].get<std::string>())).bytes);
    ASSERT_TRUE(reply) << test::read_file(log);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->json["snapshot"]["server"], "http://127.0.0.1:9");
    EXPECT_EQ(reply->json["snapshot"]["phase"], "idle");
    auto refused = test::parse_reply(test::send_raw(port, test::post("snapshot", "Bearer " + std::string(48, '0'))).bytes);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u);
    EXPECT_EQ(program.stop(SIGTERM, 10s), 0) << test::read_file(log);
}

} // namespace
} // namespace tolva
