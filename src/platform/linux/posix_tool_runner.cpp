// A tool as a child process: posix_spawn (no shell, so no argument is ever interpreted), standard
// input from /dev/null, standard output and error drained by one thread each so that a chatty tool
// never blocks on a full pipe, and the child polled without blocking until it ends or its deadline
// passes. A child past its deadline is killed and reaped at once; its pipe readers finish alone.
#include "platform/tool_runner.h"
#include "platform/linux/bus_address.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

namespace tolva::platform {
namespace {

constexpr std::chrono::milliseconds kPollEvery{20};

struct Pipe {
    int read = -1, write = -1;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void close_all() {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
        read = write = -1;
    }
};

// Reads `fd` to its end into a buffer the reader owns together with the runner.
std::thread drain(int fd, std::shared_ptr<std::string> into) {
    return std::thread([fd, into] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) into->append(buffer, static_cast<std::size_t>(n));
            else if (n < 0 && errno == EINTR) continue;
            else break;
        }
        close(fd);
    });
}

int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

class PosixToolRunner final : public ToolRunner {
public:
    explicit PosixToolRunner(Clock &clock) : clock_(clock) {}

    ToolRun run(const std::string &tool, const std::vector<std::string> &args, std::chrono::milliseconds deadline) override {
        Pipe out, err;
        if (!out.open() || !err.open()) {
            out.close_all();
            err.close_all();
            return {};
        }
        const auto pid = spawn(tool, args, out.write, err.write);
        close(out.write);
        close(err.write);
        if (!pid) {
            close(out.read);
            close(err.read);
            return {};
        }
        auto out_bytes = std::make_shared<std::string>();
        auto err_bytes = std::make_shared<std::string>();
        std::thread out_reader = drain(out.read, out_bytes);
        std::thread err_reader = drain(err.read, err_bytes);

        const auto status = wait_for(*pid, clock_.deadline_in(deadline));
        if (!status) {
            out_reader.detach();
            err_reader.detach();
            return ToolRun{.end = ToolRun::End::TimedOut};
        }
        out_reader.join();
        err_reader.join();
        return ToolRun{ToolRun::End::Exited, status_code(*status), std::move(*out_bytes), std::move(*err_bytes)};
    }

private:
    static std::optional<pid_t> spawn(const std::string &tool, const std::vector<std::string> &args, int out, int err) {
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, err, 2);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(tool.c_str()));
        for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        ChildEnvironment environment;
        const int failed = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environment.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed) return std::nullopt;
        return pid;
    }

    // The child's wait status; none when the deadline passed or waiting failed, after killing and
    // reaping it.
    std::optional<int> wait_for(pid_t pid, std::uint64_t deadline_ms) {
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) return status;
            if ((done < 0 && errno != EINTR) || clock_.monotonic_ms() >= deadline_ms || clock_.waits_ended()) break;
            clock_.sleep_for(kPollEvery);
        }
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::nullopt;
    }

    Clock &clock_;
};

} // namespace

std::unique_ptr<ToolRunner> make_posix_tool_runner(Clock &clock) { return std::make_unique<PosixToolRunner>(clock); }

} // namespace tolva::platform
