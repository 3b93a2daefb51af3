/*
 * Runs child programs over pipes, in two styles that share spawn and exit_status_of. run_process
 * sends one whole input and gathers both outputs in a single poll loop. LineProcess keeps the
 * child alive between calls, holding bytes read past a line's end in pending_ until the next
 * read_line. Its finish closes the input, so a program that reads to end of file can stop, and
 * stores the exit status for later calls. mapped_files stands apart and reads the process's memory
 * map from /proc.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tolva::test {

namespace {

// Starts `program` with its standard input, output and error on new pipes (error on /dev/null when
// `err_pipe` is null); the parent keeps the other ends.
pid_t spawn(const std::string &program, const std::vector<std::string> &args,
            const std::vector<std::pair<std::string, std::string>> &env, int in_pipe[2], int out_pipe[2],
            int *err_pipe) {
    if (pipe(in_pipe) || pipe(out_pipe) || (err_pipe != nullptr && pipe(err_pipe)))
        throw std::runtime_error("pipe failed");
    // Without this, writing to a child that has ended would kill the test itself; now the write
    // fails with EPIPE. The setting covers the whole process and also passes through execv to the
    // child.
    signal(SIGPIPE, SIG_IGN);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        if (err_pipe != nullptr) {
            dup2(err_pipe[1], 2);
            close(err_pipe[0]);
            close(err_pipe[1]);
        } else {
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 2);
            close(null_fd);
        }
        // The child must not keep its copy of the input's write end, or its standard input would
        // never reach end of file.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent; 127 is the shell's code for a command not found.
        _exit(127);
    }
    // If the parent kept the output write ends open, its reads would never see end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (err_pipe != nullptr) close(err_pipe[1]);
    return pid;
}

// A child killed by SIGKILL (9) gives 128 + 9 = 137.
int exit_status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

} // namespace

ProcessResult run_process(const std::string &program, const std::vector<std::string> &args, const std::string &input,
                          const std::vector<std::pair<std::string, std::string>> &env, int timeout_seconds) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    const pid_t pid = spawn(program, args, env, in_pipe, out_pipe, err_pipe);
    // Blocking writes could deadlock on a large input: the child stuck on a full output pipe, the
    // parent stuck on a full input pipe.
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    ProcessResult result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    // The loop closes the input only after a write, so an empty input is closed here.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    char buf[65536];
    while (out_open || err_open) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        // Only open descriptors take a slot, so positions shift: once the output has closed, the
        // error pipe is at 0 and the input at 1.
        pollfd fds[3];
        int n = 0;
        int out_idx = -1, err_idx = -1, in_idx = -1;
        if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; out_idx = n++; }
        if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; err_idx = n++; }
        if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; in_idx = n++; }
        // The 100 ms limit brings the loop back to its deadline check when the child is silent.
        if (poll(fds, static_cast<nfds_t>(n), 100) < 0 && errno != EINTR) break;
        auto drain = [&](int idx, int fd, std::string &sink, bool &open) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) sink.append(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EAGAIN && errno != EINTR)) open = false;
        };
        drain(out_idx, out_pipe[0], result.out, out_open);
        drain(err_idx, err_pipe[0], result.err, err_open);
        if (in_idx >= 0 && (fds[in_idx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = write(in_fd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            // The child no longer reads its input, so the rest counts as written and the
            // descriptor is closed below.
            if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            if (written >= input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_status = exit_status_of(status);
    return result;
}

LineProcess::LineProcess(const std::string &program, const std::vector<std::pair<std::string, std::string>> &env) {
    int in_pipe[2], out_pipe[2];
    pid_ = spawn(program, {}, env, in_pipe, out_pipe, nullptr);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
}

LineProcess::~LineProcess() {
    // A child already reaped must not be signalled, as its pid may belong to another process by
    // now. After the kill, waitpid removes the zombie.
    if (status_ < 0 && finish(5) < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

bool LineProcess::write(const std::string &bytes) {
    size_t done = 0;
    while (in_ >= 0 && done < bytes.size()) {
        const ssize_t w = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return done == bytes.size();
}

std::string LineProcess::read_line(int timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    char buf[4096];
    for (;;) {
        // If one read brings "a\nb\nc", this call returns "a", the next returns "b" without
        // reading, and "c" waits for its newline. A blank line also comes back as an empty string.
        if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        // Each poll gets only the time left, so output arriving in fragments can't stretch the
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd fd{out_, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return "";
        const ssize_t r = read(out_, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return "";
        pending_.append(buf, static_cast<size_t>(r));
    }
}

int LineProcess::finish(int timeout_seconds) {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    // A status already collected is returned at once, since a child can be reaped only once. A
    // time-out returns -1 and leaves the child running, so finish may be called again.
    while (status_ < 0) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = exit_status_of(status);
        } else if (r < 0 || std::chrono::steady_clock::now() > deadline) {
            return -1;
        } else {
            poll(nullptr, 0, 20); // the program is ending; waitpid has no time-out of its own
        }
    }
    return status_;
}

std::set<std::string> mapped_files(int pid, std::string_view name_prefix) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> files;
    for (std::string line; std::getline(maps, line);) {
        // The columns before the path hold no slash, so lines without one, such as the heap, are
        // skipped. A library has several mapped segments, which the set merges.
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::filesystem::path file = line.substr(slash);
        if (file.filename().string().starts_with(name_prefix)) files.insert(file.string());
    }
    return files;
}

} // namespace tolva::test
