// Where the message buses are, and the system bus kept out of GLib's shared connection. Free of
// GLib's headers, so the program's entry can decide before its window toolkit starts.
#pragma once

#include <string>
#include <vector>

namespace tolva::platform {

// The session bus's and the system bus's addresses (the system bus's from the environment, or its
// default, or as it was before turn_off_shared_system_bus); empty when there is none.
std::string session_bus_address();
std::string system_bus_address();

// WebKit (for its threads' real-time priority) and GIO (for the network monitor of WebKit's network
// process) join the system bus through GLib's shared connection, on their main loops and without a
// time limit: a bus that takes the connection and says nothing holds the windows for good. This
// points that connection, in this process and in the WebKit processes it starts, at no bus, so that
// joining it fails at once; the program's own connections, each with its limits, keep the address.
// Only while the process has a single thread.
void turn_off_shared_system_bus();

// This process's environment for a program it starts (a restart, the browser, a settings tool): the
// system bus's variable as it was before it was turned off.
class ChildEnvironment {
public:
    ChildEnvironment();
    ChildEnvironment(const ChildEnvironment &) = delete;
    ChildEnvironment &operator=(const ChildEnvironment &) = delete;
    // "NAME=value" texts.
    const std::vector<std::string> &variables() const { return variables_; }
    // The same as the null-ended array that exec and spawn take; valid while this lives.
    char **data() { return pointers_.data(); }

private:
    std::vector<std::string> variables_;
    std::vector<char *> pointers_;
};

} // namespace tolva::platform
