#include "accessibility_bus.h"

#include <signal.h>

#include <vector>

#include "child_process.h"

namespace tolva::test {
namespace {

// What `gdbus call` printed ("('text',)", "(uint32 42,)"), or none when the call failed.
std::optional<std::string> gdbus_call(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"call"};
    all.insert(all.end(), args.begin(), args.end());
    auto result = run_process("/usr/bin/gdbus", all, "", {}, 20);
    if (result.exit_status != 0) return std::nullopt;
    return result.out;
}

// The process that owns `name` on the bus at `address`; the bus's own name gives the daemon.
std::optional<pid_t> owner_pid(const std::string &address, const std::string &name) {
    auto out = gdbus_call({"--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
    if (!out) return std::nullopt;
    const auto number = out->find("uint32 ");
    if (number == std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(out->substr(number + 7)));
}

} // namespace

std::optional<AccessibilityBus> AccessibilityBus::find() {
    auto out = gdbus_call(
        {"--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"});
    if (!out) return std::nullopt;
    const auto open = out->find('\''), close = out->rfind('\'');
    if (open == std::string::npos || close <= open) return std::nullopt;
    AccessibilityBus bus;
    bus.address = out->substr(open + 1, close - open - 1);
    // Asking for the registry's owner starts the registry on the bus when it is not running.
    (void)gdbus_call({"--address", bus.address, "--dest", "org.a11y.atspi.Registry", "--object-path",
                      "/org/a11y/atspi/accessible/root", "--method", "org.a11y.atspi.Accessible.GetRole"});
    auto daemon = owner_pid(bus.address, "org.freedesktop.DBus");
    auto registry = owner_pid(bus.address, "org.a11y.atspi.Registry");
    if (!daemon || !registry) return std::nullopt;
    bus.daemon = *daemon;
    bus.registry = *registry;
    return bus;
}

PausedProcess::PausedProcess(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }

void PausedProcess::resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = 0;
}

} // namespace tolva::test
