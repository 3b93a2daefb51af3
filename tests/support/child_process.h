// Runs a program as a child process with given standard input bytes; collects output and exit status.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tolva::test {

struct ProcessResult {
    std::string out;
    std::string err;
    int exit_status = -1; // exit code, or 128 + signal number
};

// `env` entries are added to (or replace) the inherited environment.
ProcessResult run_process(const std::string &program, const std::vector<std::string> &args, const std::string &input,
                          const std::vector<std::pair<std::string, std::string>> &env = {}, int timeout_seconds = 60);

} // namespace tolva::test
