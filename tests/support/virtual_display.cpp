#include "virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tolva::test {

namespace {

pid_t spawn(const std::string &program, const std::vector<std::string> &args,
            const std::vector<std::pair<std::string, std::string>> &env, int out_fd, int keep_fd) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A test that is killed takes its display and bus down with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (out_fd >= 0) {
            dup2(out_fd, 1);
            dup2(out_fd, 2);
        }
        // Nothing else of the test's descriptors leaks into the child.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keep_fd) close(fd);
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Reads one line from `fd` within `limit`; none on time-out or end of file.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

} // namespace

BackgroundProcess::BackgroundProcess(const std::string &program, const std::vector<std::string> &args,
                                     const std::vector<std::pair<std::string, std::string>> &env,
                                     const std::optional<std::filesystem::path> &log_file) {
    int out = -1;
    if (log_file) out = open(log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = spawn(program, args, env, out, -1);
    if (out >= 0) close(out);
}

BackgroundProcess::~BackgroundProcess() {
    if (running() && !stop(SIGTERM, std::chrono::seconds(5))) stop(SIGKILL, std::chrono::seconds(5));
}

bool BackgroundProcess::running() {
    if (status_ || pid_ <= 0) return false;
    return !wait(std::chrono::milliseconds(0));
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        if (done < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> BackgroundProcess::stop(int signal, std::chrono::milliseconds limit) {
    if (status_) return status_;
    kill(pid_, signal);
    return wait(limit);
}

namespace {

// Xvfb probes display numbers from 0 up under -displayfd; two servers starting at once in parallel
// tests can then step on each other's socket and a client of one finds no server. Each test process
// asks for numbers of its own instead (derived from its pid, so processes alive together differ), and
// moves on when a number is taken.
int first_display_number() { return 1000 + static_cast<int>(getpid() % 20000) * 3; }

} // namespace

VirtualDisplay::VirtualDisplay(int width, int height, const std::vector<std::string> &server_args) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const int first = first_display_number();
    for (int number = first; number < first + 3 && display_.empty(); ++number) {
        int fds[2];
        if (pipe(fds) != 0) return;
        // Xvfb writes the display number to the descriptor once it accepts connections. Without
        // -noreset it resets whenever its last client leaves, and a program connecting just then
        // finds no display.
        std::vector<std::string> args = {":" + std::to_string(number), "-displayfd", std::to_string(fds[1]),
                                         "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
        args.insert(args.end(), server_args.begin(), server_args.end());
        pid_t pid = spawn("Xvfb", args,
                          {}, open("/dev/null", O_WRONLY | O_CLOEXEC), fds[1]);
        close(fds[1]);
        auto reported = read_line(fds[0], std::chrono::seconds(20));
        close(fds[0]);
        if (!reported || *reported != std::to_string(number)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            continue;
        }
        server_.emplace(pid);
        display_ = ":" + *reported;
    }
    if (!display_.empty()) setenv("DISPLAY", display_.c_str(), 1);
}

VirtualDisplay::~VirtualDisplay() = default;

SessionBus::SessionBus() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t pid = spawn("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=" + std::to_string(fds[1])},
                      {{"XDG_RUNTIME_DIR", runtime_.path().string()}}, open("/dev/null", O_WRONLY | O_CLOEXEC), fds[1]);
    close(fds[1]);
    auto address = read_line(fds[0], std::chrono::seconds(10));
    close(fds[0]);
    if (!address || address->empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return;
    }
    daemon_.emplace(pid);
    address_ = *address;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() = default;

} // namespace tolva::test
