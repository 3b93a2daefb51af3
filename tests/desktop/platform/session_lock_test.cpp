// The session's lock as the screen saver of a private session bus tells it, with no system bus (so
// no logind): a screen saver that is on locks, one that is off does not, and no answer is unknown.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/session_lock.h"
#include "virtual_display.h"

namespace {

constexpr const char *kScreenSaverXml = R"(<node><interface name="org.freedesktop.ScreenSaver">
  <method name="GetActive"><arg type="b" direction="out"/></method></interface></node>)";

// org.freedesktop.ScreenSaver on a connection of its own, answering from a thread of its own.
class StandInScreenSaver {
public:
    StandInScreenSaver(const std::string &address, bool active) : active_(active) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_context_push_thread_default(context_);
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (connection_) {
            node_ = g_dbus_node_info_new_for_xml(kScreenSaverXml, nullptr);
            static const GDBusInterfaceVTable vtable{&StandInScreenSaver::on_call, nullptr, nullptr, {}};
            object_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/ScreenSaver",
                                                        node_->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant *owned = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            named_ = owned != nullptr;
            if (owned) g_variant_unref(owned);
        }
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~StandInScreenSaver() {
        g_main_loop_quit(loop_);
        thread_.join();
        if (connection_) {
            if (object_) g_dbus_connection_unregister_object(connection_, object_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (node_) g_dbus_node_info_unref(node_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool ready() const { return named_; }
    int asked() const { return asked_.load(); }

private:
    static void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
                        GDBusMethodInvocation *invocation, gpointer self) {
        auto *saver = static_cast<StandInScreenSaver *>(self);
        ++saver->asked_;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", saver->active_ ? TRUE : FALSE));
    }

    bool active_;
    std::atomic<int> asked_{0};
    bool named_ = false;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    GDBusConnection *connection_ = nullptr;
    GDBusNodeInfo *node_ = nullptr;
    guint object_ = 0;
    std::thread thread_;
};

TEST(SessionLock, TheScreenSaverOfTheSessionBusTellsItAndNoAnswerIsUnknown) {
    tolva::test::SessionBus bus;
    if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon here";
    // No logind: the system bus is a socket that does not exist.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolva-test-system-bus", 1);

    EXPECT_EQ(tolva::platform::make_session_lock()->locked(), std::nullopt) << "nobody to ask";
    for (bool active : {false, true}) {
        StandInScreenSaver saver(bus.address(), active);
        ASSERT_TRUE(saver.ready());
        auto lock = tolva::platform::make_session_lock();
        EXPECT_EQ(lock->locked(), std::optional<bool>(active)) << (active ? "screen saver on" : "screen saver off");
        EXPECT_EQ(lock->locked(), std::optional<bool>(active)) << "asked again on the same connection";
        EXPECT_EQ(saver.asked(), 2);
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
