// GLib's shared connection to the system bus turned off, as the program does first thing: joining it
// fails at once however the bus behaves, the program's own connections keep its address, and the
// programs it starts get the variable back as it was.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/linux/bus_address.h"
#include "silent_socket.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char *kVariable = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr const char *kDefaultAddress = "unix:path=/var/run/dbus/system_bus_socket";

// What the turned-off process sees, written to standard error; true when all of it holds.
bool turned_off_as_expected(const std::optional<std::string> &variable) {
    bool ok = true;
    auto expect = [&](bool holds, const std::string &what) {
        if (!holds) std::cerr << "not so: " << what << "\n";
        ok = ok && holds;
    };
    if (variable) setenv(kVariable, variable->c_str(), 1);
    else unsetenv(kVariable);
    tolva::platform::turn_off_shared_system_bus();

    // A join that waits on the stopped bus is let go after a while, so the case fails instead of hanging.
    GCancellable *cancel = g_cancellable_new();
    std::thread watchdog([cancel] {
        std::this_thread::sleep_for(10s);
        g_cancellable_cancel(cancel);
    });
    watchdog.detach();
    const auto began = std::chrono::steady_clock::now();
    GError *error = nullptr;
    GDBusConnection *shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancel, &error);
    const auto took = std::chrono::steady_clock::now() - began;
    expect(!shared, "joining the shared system-bus connection fails");
    expect(took < 5s, "and at once");
    if (shared) g_object_unref(shared);
    g_clear_error(&error);

    expect(tolva::platform::system_bus_address() == variable.value_or(kDefaultAddress),
           "the program's own connections keep the address");
    std::optional<std::string> handed;
    const tolva::platform::ChildEnvironment environment;
    for (const auto &entry : environment.variables())
        if (entry.rfind(std::string(kVariable) + "=", 0) == 0) handed = entry.substr(entry.find('=') + 1);
    expect(handed == variable, "a program it starts gets the variable as it was");
    return ok;
}

TEST(SharedSystemBus, TurnedOffItIsNotJoinedWhileTheProgramKeepsTheAddress) {
    // The process's environment changes for good: each case runs in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A bus that takes the connection and says nothing, as one whose daemon is stopped: a socket that
    // listens and never accepts. No process of its own, so none outlives the case.
    tolva::test::TempDir dir;
    tolva::test::SilentSocket silent(dir.path() / "system_bus_socket");
    ASSERT_TRUE(silent.ready());
    const std::string address = "unix:path=" + silent.path().string();
    struct Case {
        const char *what;
        std::optional<std::string> variable;
    };
    const Case cases[] = {
        {"a bus that says nothing", address},
        {"the variable unset", std::nullopt},
        {"the variable empty", std::string()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The case's process runs this test afresh, folder and all, and ends without its destructors.
        EXPECT_EXIT(
            {
                const bool ok = turned_off_as_expected(c.variable);
                std::error_code ignored;
                fs::remove_all(dir.path(), ignored);
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
