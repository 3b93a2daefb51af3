/*
 * Replaces a file as a whole and reads one back as a whole. The writer fills a sibling file,
 * flushes and closes it, and only then renames it over the target, so a failure before the rename
 * leaves the old content in place. Each failing step after the open also removes the sibling,
 * except in a test interruption.
 */
#include "app/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tolva {

namespace {

std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// Loops because a write may take fewer bytes than asked: if 4 of 10 go out, the next call starts
// at byte 4 with 6 left.
bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void sync_folder(const std::filesystem::path &folder) {
    // A bare file name has an empty parent path, which means the current folder.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream bytes;
    bytes << in.rdbuf();
    // An empty file sets the fail bit on `bytes`, not on `in`, so it yields an empty string rather
    // than none.
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

std::filesystem::path temporary_path(const std::filesystem::path &path) {
    auto tmp = path;
    tmp += ".tmp";
    return tmp;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path &path, std::string_view bytes,
                                                       mode_t mode, const std::optional<WriteInterruption> &interrupt) {
    auto tmp = temporary_path(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno_text("open"));
    if (interrupt) {
        write_all(fd, bytes.data(), std::min(interrupt->after_bytes, bytes.size()));
        ::close(fd);
        return std::unexpected(std::string("write interrupted"));
    }
    if (!write_all(fd, bytes.data(), bytes.size())) {
        // Taken before the clean-up calls, which may change errno.
        auto error = errno_text("write");
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(error);
    }
    if (::fsync(fd) != 0) {
        auto error = errno_text("fsync");
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(error);
    }
    if (::close(fd) != 0) {
        auto error = errno_text("close");
        ::unlink(tmp.c_str());
        return std::unexpected(error);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto error = errno_text("rename");
        ::unlink(tmp.c_str());
        return std::unexpected(error);
    }
    sync_folder(path.parent_path());
    return {};
}

} // namespace tolva
