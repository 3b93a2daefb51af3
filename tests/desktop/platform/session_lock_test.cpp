// The session's lock as the screen saver of a private session bus tells it, with no system bus (so
// no logind): a screen saver that is on locks, one that is off does not, and no answer is unknown,
// also from a bus that is paused or says nothing at all, within the watcher's time limits.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accessibility_bus.h"
#include "eventually.h"
#include "platform/session_lock.h"
#include "temp_dir.h"
#include "timed_call.h"
#include "virtual_display.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kNoSystemBus = "unix:path=/nonexistent/tolva-test-system-bus";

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
    setenv("DBUS_SYSTEM_BUS_ADDRESS", kNoSystemBus, 1);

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

// A socket where a bus should be: it accepts every connection and never says a word.
class SilentBus {
public:
    SilentBus() : path_(dir_.path() / "bus") {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        ready_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 16) == 0;
        thread_ = std::thread([this] { accept_until_stopped(); });
    }
    ~SilentBus() {
        stopping_ = true;
        thread_.join();
        hang_up();
        if (listener_ >= 0) ::close(listener_);
    }
    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + path_.string(); }
    // Closes what it accepted, so that a caller waiting on it without a limit is let go.
    void hang_up() {
        std::lock_guard lock(mutex_);
        for (int fd : accepted_) ::close(fd);
        accepted_.clear();
    }

private:
    void accept_until_stopped() {
        while (!stopping_ && ready_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lock(mutex_);
            if (fd >= 0) accepted_.push_back(fd);
        }
    }

    tolva::test::TempDir dir_;
    std::filesystem::path path_;
    int listener_ = -1;
    bool ready_ = false;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> accepted_;
    std::thread thread_;
};

// Each bus costs at most a second to join and half a second to answer; beyond that, for a busy machine.
constexpr double kMostSecondsPerBus = 1.5;
constexpr double kSlackSeconds = 2.0;

// A bus that accepts the connection and then says nothing is no answer, within the limit, every time.
TEST(SessionLock, ABusThatSaysNothingIsUnknownWithinTheLimit) {
    SilentBus silent;
    ASSERT_TRUE(silent.ready());
    struct Case {
        const char *what;
        std::string system, session;
        int silent_buses;
    };
    const Case cases[] = {
        {"a silent session bus", kNoSystemBus, silent.address(), 1},
        {"a silent system bus and a silent session bus", silent.address(), silent.address(), 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", c.system.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", c.session.c_str(), 1);
        auto lock = tolva::platform::make_session_lock();
        for (int round = 0; round < 2; ++round) {
            const auto answer = tolva::test::timed([&] { return lock->locked(); }, 30s, [&] { silent.hang_up(); });
            ASSERT_TRUE(answer.in_time) << "the watcher waited on the silent bus for " << answer.seconds << " s";
            EXPECT_EQ(answer.value, std::nullopt);
            EXPECT_LT(answer.seconds, c.silent_buses * kMostSecondsPerBus + kSlackSeconds);
            std::cout << c.what << ", round " << round << ": " << answer.seconds << " s\n";
        }
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// A dbus-daemon stopped with SIGSTOP, under a watcher that is connected and under one that joins it
// now: no answer within the limit, and the answers come back once it resumes.
TEST(SessionLock, AStoppedBusIsUnknownWithinTheLimitUntilItResumes) {
    tolva::test::SessionBus bus;
    if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon here";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", kNoSystemBus, 1);
    StandInScreenSaver saver(bus.address(), true);
    ASSERT_TRUE(saver.ready());
    auto connected = tolva::platform::make_session_lock();
    ASSERT_EQ(connected->locked(), std::optional<bool>(true));

    tolva::test::PausedProcess paused(bus.pid());
    const auto release = [&] { paused.resume(); };
    auto joining = tolva::platform::make_session_lock();
    for (auto *lock : {connected.get(), joining.get()}) {
        const auto answer = tolva::test::timed([&] { return lock->locked(); }, 30s, release);
        ASSERT_TRUE(answer.in_time) << "the watcher waited on the stopped bus for " << answer.seconds << " s";
        EXPECT_EQ(answer.value, std::nullopt);
        EXPECT_LT(answer.seconds, kMostSecondsPerBus + kSlackSeconds);
        std::cout << (lock == connected.get() ? "connected" : "joining") << ": " << answer.seconds << " s\n";
    }

    paused.resume();
    for (auto *lock : {connected.get(), joining.get()})
        EXPECT_TRUE(tolva::test::eventually([&] { return lock->locked() == std::optional<bool>(true); }, 30s))
            << "the watcher did not hear the bus again";
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
