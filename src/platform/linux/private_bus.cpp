#include "platform/linux/private_bus.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace tolva::platform {

void PrivateBusClose::operator()(GDBusConnection *bus) const {
    if (!bus) return;
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
}

PrivateBus open_private_bus(const std::string &address, std::chrono::milliseconds limit, std::string *failure) {
    if (address.empty()) {
        if (failure) *failure = "no bus address";
        return nullptr;
    }
    // GLib's connect, handshake and Hello each wait on the cancellable: a watchdog cancels it when
    // the limit passes, which is the only way to bound a bus that accepts the socket and then says nothing.
    GCancellable *cancel = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool fired = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, limit, [&] { return done; })) {
            fired = true;
            g_cancellable_cancel(cancel);
        }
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
    if (!bus && failure) {
        if (fired) *failure = "no answer within " + std::to_string(limit.count()) + " ms";
        else *failure = error ? error->message : "the connection failed";
    }
    if (error) g_error_free(error);
    return PrivateBus(bus);
}

namespace {

constexpr const char *kSystemBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";

// The system bus as the program found it before it turned GLib's shared connection off: set once
// at start, like the environment it stands in for.
struct KeptSystemBus {
    std::mutex mutex;
    bool off = false;
    std::string address;                 // for the program's own connections
    std::optional<std::string> variable; // the variable as it was; none when it was unset
};

KeptSystemBus &kept_system_bus() {
    static KeptSystemBus kept;
    return kept;
}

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

std::string system_bus_address() {
    KeptSystemBus &kept = kept_system_bus();
    std::lock_guard lock(kept.mutex);
    return kept.off ? kept.address : bus_address(G_BUS_TYPE_SYSTEM);
}

void turn_off_shared_system_bus() {
    KeptSystemBus &kept = kept_system_bus();
    std::lock_guard lock(kept.mutex);
    if (kept.off) return;
    kept.address = bus_address(G_BUS_TYPE_SYSTEM);
    if (const char *variable = std::getenv(kSystemBusVariable)) kept.variable = variable;
    kept.off = true;
    // An empty address is one that GLib and libdbus refuse at once.
    setenv(kSystemBusVariable, "", 1);
}

ChildEnvironment::ChildEnvironment() {
    KeptSystemBus &kept = kept_system_bus();
    std::lock_guard lock(kept.mutex);
    const std::string prefix = std::string(kSystemBusVariable) + "=";
    for (char **entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        if (kept.off && variable.starts_with(prefix)) continue;
        variables_.emplace_back(variable);
    }
    if (kept.off && kept.variable) variables_.push_back(prefix + *kept.variable);
    for (auto &variable : variables_) pointers_.push_back(variable.data());
    pointers_.push_back(nullptr);
}

} // namespace tolva::platform
