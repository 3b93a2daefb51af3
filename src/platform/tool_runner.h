// Runs a command-line tool as a child process, without a shell, with a deadline: its standard
// output and error are collected, its standard input is the null device.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace tolva::platform {

struct ToolRun {
    enum class End {
        Exited,     // `exit_status` holds the exit code, or 128 + the signal that ended it
        NotStarted, // the tool could not be started
        TimedOut,   // killed at the deadline, or waiting for it failed
    };
    End end = End::NotStarted;
    int exit_status = -1;
    std::string out; // empty unless it exited
    std::string err;
};

class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    // Blocks until the tool ends or `deadline` has passed since its start.
    virtual ToolRun run(const std::string &tool, const std::vector<std::string> &args,
                        std::chrono::milliseconds deadline) = 0;
};

// posix_spawn with pipes drained by two threads; the child is polled every 20 ms on `clock`.
std::unique_ptr<ToolRunner> make_posix_tool_runner(Clock &clock);

} // namespace tolva::platform
