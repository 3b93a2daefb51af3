// A virtual X display (Xvfb) for tests of windows, and long-running child programs beside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eventually.h"
#include "temp_dir.h"

namespace tolva::test {

// A program running in the background; stopped (SIGTERM, then SIGKILL) when destroyed. Its
// standard output and error go to `log_file` when one is given.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string &program, const std::vector<std::string> &args,
                      const std::vector<std::pair<std::string, std::string>> &env = {},
                      const std::optional<std::filesystem::path> &log_file = std::nullopt);
    // Takes over a child this process started.
    explicit BackgroundProcess(pid_t child) : pid_(child) {}
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Sends `signal` and waits for the end; the exit code, 128 + signal number, or none on time-out.
    std::optional<int> stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the end without sending anything.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Xvfb on a display number of this process's own, `width` x `height` at 24 bits, no TCP, with any
// further server arguments ("-extension", "XTEST" switches that extension off). Sets DISPLAY for
// this process.
class VirtualDisplay {
public:
    explicit VirtualDisplay(int width = 1280, int height = 800, const std::vector<std::string> &server_args = {});
    ~VirtualDisplay();
    // ":<n>", or empty when Xvfb could not start.
    const std::string &display() const { return display_; }
    bool ok() const { return !display_.empty(); }

private:
    std::optional<BackgroundProcess> server_;
    std::string display_;
};

// A private D-Bus session bus (dbus-daemon --session). Sets DBUS_SESSION_BUS_ADDRESS for this process.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    const std::string &address() const { return address_; }
    bool ok() const { return !address_.empty(); }
    // The bus's dbus-daemon, for tests that pause it.
    pid_t pid() const { return daemon_ ? daemon_->pid() : 0; }

private:
    // The bus's own runtime folder: the accessibility bus it starts on demand keeps its socket there,
    // which would otherwise be one path shared by every test's bus and replaced under a running one.
    TempDir runtime_;
    std::optional<BackgroundProcess> daemon_;
    std::string address_;
};

} // namespace tolva::test
