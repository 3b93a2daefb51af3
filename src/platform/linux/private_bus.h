// Private D-Bus connections whose every step has a time limit. GLib's shared bus connections end the
// process when their bus goes away, and connecting to a bus that is paused waits for ever; these
// give an error instead, so a bus in any state costs at most the limit.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/linux/bus_address.h"

namespace tolva::platform {

struct PrivateBusClose {
    void operator()(GDBusConnection *bus) const;
};
// Closed without waiting (a paused peer never takes the last bytes) and released.
using PrivateBus = std::unique_ptr<GDBusConnection, PrivateBusClose>;

// A connection to the message bus at `address`, authenticated and registered within `limit`; null
// when any step fails or the limit passes first, with the reason in `failure` when one is given.
PrivateBus open_private_bus(const std::string &address, std::chrono::milliseconds limit,
                            std::string *failure = nullptr);

} // namespace tolva::platform
