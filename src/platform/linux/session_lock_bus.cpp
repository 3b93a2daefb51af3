#include "platform/session_lock.h"

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <string>

#include "platform/linux/private_bus.h"

namespace tolva::platform {
namespace {

// A lock query is one small answer; a bus that takes longer is treated as saying nothing.
constexpr int kLockQueryTimeoutMs = 500;
// Joining a bus that runs already is local work; one that takes longer (paused, or a peer that
// accepts the socket and then says nothing) is treated as saying nothing too.
constexpr std::chrono::milliseconds kLockBusSetupLimit{1000};

// A private connection with a time limit on every step: the shared GLib connection to a bus ends the
// process when that bus goes away, and joins a silent bus without a limit.
class LockBus {
public:
    explicit LockBus(std::string (*address)()) : address_(address) {}

    // The answer of one call; null when the bus, the service or the call failed.
    GVariant *call(const char *service, const char *path, const char *interface, const char *method,
                   GVariant *arguments, const GVariantType *reply_type) {
        if (!bus_ || g_dbus_connection_is_closed(bus_.get())) bus_ = open_private_bus(address_(), kLockBusSetupLimit);
        if (!bus_) {
            if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
            return nullptr;
        }
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(bus_.get(), service, path, interface, method, arguments,
                                                      reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, kLockQueryTimeoutMs,
                                                      nullptr, &error);
        if (error) g_error_free(error);
        return reply;
    }

private:
    std::string (*address_)();
    PrivateBus bus_;
};

// The boolean inside a one-element reply, through one variant layer when there is one.
std::optional<bool> lock_reply_flag(GVariant *reply) {
    if (!reply) return std::nullopt;
    std::optional<bool> flag;
    GVariant *child = g_variant_get_child_value(reply, 0);
    GVariant *inner = g_variant_is_of_type(child, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(child)
                                                                          : g_variant_ref(child);
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) flag = g_variant_get_boolean(inner) != FALSE;
    g_variant_unref(inner);
    g_variant_unref(child);
    g_variant_unref(reply);
    return flag;
}

class BusSessionLock final : public SessionLock {
public:
    std::optional<bool> locked() override {
        std::lock_guard lock(mutex_);
        // "auto" is the session of the calling process.
        const auto hint = lock_reply_flag(system_.call(
            "org.freedesktop.login1", "/org/freedesktop/login1/session/auto", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), G_VARIANT_TYPE("(v)")));
        if (hint == true) return true;
        const auto saver = lock_reply_flag(session_.call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                         "org.freedesktop.ScreenSaver", "GetActive", nullptr,
                                                         G_VARIANT_TYPE("(b)")));
        if (saver == true) return true;
        if (hint || saver) return false;
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    LockBus system_{system_bus_address};
    LockBus session_{session_bus_address};
};

} // namespace

std::unique_ptr<SessionLock> make_session_lock() { return std::make_unique<BusSessionLock>(); }

} // namespace tolva::platform
