// The accessibility bus that a test's session bus starts on demand (org.a11y.Bus), with the
// processes behind it, for tests that pause, stop or kill it under a running reader.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tolva::test {

struct AccessibilityBus {
    // Asks the session bus of this process for the accessibility bus, starting it when it is not
    // running; none when it does not come up with its registry.
    static std::optional<AccessibilityBus> find();
    std::string address;
    pid_t daemon = 0;   // the accessibility bus's dbus-daemon
    pid_t registry = 0; // at-spi2-registryd
};

// A process stopped with SIGSTOP for as long as this lives, or until `resume`: a test that fails
// half-way never leaves a stopped daemon behind.
class PausedProcess {
public:
    explicit PausedProcess(pid_t pid);
    ~PausedProcess() { resume(); }
    PausedProcess(const PausedProcess &) = delete;
    PausedProcess &operator=(const PausedProcess &) = delete;
    void resume();

private:
    pid_t pid_;
};

} // namespace tolva::test
