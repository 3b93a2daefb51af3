// Runs a program as a child process with given standard input bytes; collects output and exit status.
#pragma once

#include <set>
#include <string>
#include <string_view>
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

// The files mapped into a running process whose names begin with `name_prefix` ("libggml-cpu").
std::set<std::string> mapped_files(int pid, std::string_view name_prefix);

// A program that the test talks to while it runs: requests written to its standard input, one reply
// line read back at a time (standard error is discarded). The destructor closes its input and, if
// it has not ended within a few seconds, kills it.
class LineProcess {
public:
    LineProcess(const std::string &program, const std::vector<std::pair<std::string, std::string>> &env = {});
    ~LineProcess();
    LineProcess(const LineProcess &) = delete;
    LineProcess &operator=(const LineProcess &) = delete;

    int pid() const { return pid_; }
    bool write(const std::string &bytes);
    // The next line without its newline; empty when the program ended or the deadline passed first.
    std::string read_line(int timeout_seconds = 60);
    // Closes the input and waits for the exit status (128 + signal number for a killed program).
    int finish(int timeout_seconds = 30);

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string pending_;
};

} // namespace tolva::test
