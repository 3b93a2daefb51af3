#include "platform/linux/private_bus.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolva::platform {

void PrivateBusClose::operator()(GDBusConnection *bus) const {
    if (!bus) return;
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
}

PrivateBus open_private_bus(const std::string &address, std::chrono::milliseconds limit) {
    if (address.empty()) return nullptr;
    // GLib's connect, handshake and Hello each wait on the cancellable: a watchdog cancels it when
    // the limit passes, which is the only way to bound a bus that accepts the socket and then says nothing.
    GCancellable *cancel = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancel);
    });
    GError *error = nullptr;
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, &error);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    g_object_unref(cancel);
    if (error) g_error_free(error);
    return PrivateBus(bus);
}

namespace {

std::string bus_address(GBusType type) {
    GError *error = nullptr;
    gchar *address = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
    if (error) g_error_free(error);
    std::string out = address ? address : "";
    g_free(address);
    return out;
}

} // namespace

std::string session_bus_address() { return bus_address(G_BUS_TYPE_SESSION); }
std::string system_bus_address() { return bus_address(G_BUS_TYPE_SYSTEM); }

} // namespace tolva::platform
