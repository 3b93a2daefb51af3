// CPU time of this process, and of a command-line tool fed on its standard input, for benchmarks
// that set our cost beside a tool doing the same work.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tolva::bench {

inline double cpu_seconds(const rusage &r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Every thread of this process so far.
inline double self_cpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return cpu_seconds(r);
}

// Writes all of `bytes` to `fd`; false when the reader went away.
inline bool write_all(int fd, const void *bytes, std::size_t size) {
    const auto *at = static_cast<const char *>(bytes);
    while (size > 0) {
        const ssize_t n = write(fd, at, size);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Runs `args` (the program first, found on PATH) with standard error discarded while `feed` writes
// its standard input; the tool's CPU seconds, or -1 when it did not end well.
inline double tool_cpu_seconds(const std::vector<std::string> &args, const std::function<void(int fd)> &feed) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        if (!freopen("/dev/null", "w", stderr)) _exit(126);
        std::vector<char *> argv;
        for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[0]);
    feed(fds[1]);
    close(fds[1]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return cpu_seconds(usage);
}

} // namespace tolva::bench
