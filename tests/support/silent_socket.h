// A Unix socket that listens and never accepts: a connection to it is made and then hears nothing, as
// from a server or bus whose daemon is stopped. No process of its own, so nothing outlives a test.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace tolva::test {

class SilentSocket {
public:
    explicit SilentSocket(std::filesystem::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::snprintf(where.sun_path, sizeof where.sun_path, "%s", path_.c_str());
        ready_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0 && ::listen(fd_, 16) == 0;
    }
    ~SilentSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentSocket(const SilentSocket &) = delete;
    SilentSocket &operator=(const SilentSocket &) = delete;

    bool ready() const { return ready_; }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool ready_ = false;
};

} // namespace tolva::test
