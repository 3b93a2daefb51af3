/*
 * Reads regular files up to a size limit and replaces files so that a reader sees either the old
 * content or the new. A write goes to a temporary neighbour, which is flushed, closed and then
 * renamed over the target, in that order; a failure before the rename leaves the target as it was.
 * Both public reads share one routine and differ only in whether a file over the limit is cut or
 * refused.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

#include "base/log.h"

namespace tolva {

namespace {

std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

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

// Flushing the folder makes the rename itself last through a crash. It is best effort: a failure
// is not reported, as the new content is already in place. A bare file name has an empty parent,
// hence the dot.
void sync_folder(const std::filesystem::path &folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

namespace {

// `whole`: a file over the limit is refused rather than cut.
std::expected<std::string, FileRefusal> read_regular(const std::filesystem::path &path, std::size_t max_bytes,
                                                     FinalLink link, bool whole) {
    // Looked at before it is opened, so that no device is ever opened (opening one can act on it);
    // looked at again once open, so that what is read is what was looked at.
    struct stat st {};
    const int looked = link == FinalLink::Refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (looked != 0) return std::unexpected(FileRefusal::CannotOpen);
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileRefusal::NotRegular);
    // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since the check.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (link == FinalLink::Refuse ? O_NOFOLLOW : 0);
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    } file{::open(path.c_str(), flags)};
    if (file.fd < 0) {
        // ELOOP is what opening a link without following it gives; ENXIO a socket.
        if (errno == ELOOP || errno == EINVAL || errno == ENXIO || errno == EISDIR)
            return std::unexpected(FileRefusal::NotRegular);
        return std::unexpected(FileRefusal::CannotOpen);
    }
    if (::fstat(file.fd, &st) != 0) return std::unexpected(FileRefusal::CannotOpen);
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileRefusal::NotRegular);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (whole && size > max_bytes) return std::unexpected(FileRefusal::TooLarge);
    // The size is only a hint (the file may grow while it is read); the limit is what holds, and a
    // whole read takes one byte more to see a file that grew past it.
    const std::size_t cap = whole && max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
    std::string bytes;
    try {
        // The spare byte lets the end of the file show without growing the buffer: under a larger
        // limit a 100-byte file gets 101 bytes, the first read fills 100 and the next returns 0.
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, size + 1)));
        std::size_t filled = 0;
        while (filled < cap) {
            // Reached when the file is longer than its reported size; a full buffer of 101 bytes
            // grows to 4298, or to cap if that is less.
            if (filled == bytes.size()) bytes.resize(std::min(cap, bytes.size() * 2 + 4096));
            const ssize_t got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(FileRefusal::CannotRead);
            }
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        bytes.resize(filled);
    } catch (const std::bad_alloc &) {
        return std::unexpected(FileRefusal::TooLarge);
    }
    // With a limit of 1000, cap is 1001, so a file that grew past the limit during the read yields
    // 1001 bytes and is refused here.
    if (whole && bytes.size() > max_bytes) return std::unexpected(FileRefusal::TooLarge);
    return bytes;
}

} // namespace

std::expected<std::string, FileRefusal> read_regular_file_prefix(const std::filesystem::path &path,
                                                                 std::size_t max_bytes, FinalLink link) {
    return read_regular(path, max_bytes, link, false);
}

std::expected<std::string, FileRefusal> read_regular_file(const std::filesystem::path &path, std::size_t max_bytes,
                                                          FinalLink link) {
    return read_regular(path, max_bytes, link, true);
}

std::string_view file_refusal_text(FileRefusal refusal) {
    switch (refusal) {
    case FileRefusal::NotRegular:
        return "it is not a regular file";
    case FileRefusal::CannotOpen:
        return "it cannot be opened";
    case FileRefusal::CannotRead:
        return "it cannot be read";
    case FileRefusal::TooLarge:
        return "it is larger than such a file can be";
    }
    return "it cannot be read";
}

void warn_refused_file_once(std::string_view target, const std::filesystem::path &path, FileRefusal refusal,
                            std::string_view consequence) {
    // Failures to open or read, which include a missing file, pass without a warning.
    if (refusal != FileRefusal::NotRegular && refusal != FileRefusal::TooLarge) return;
    static std::mutex lock;
    static std::set<std::string> reported;
    {
        std::lock_guard guard(lock);
        // The path and the consequence together form the key, so one file can be reported once for
        // each consequence. The set lasts as long as the process.
        if (!reported.insert(path.string() + '\n' + std::string(consequence)).second) return;
    }
    log_target(target)->warn("[tolva] not reading {}: {}; {}", path.string(), file_refusal_text(refusal), consequence);
}

std::filesystem::path temporary_path(const std::filesystem::path &path) {
    auto tmp = path;
    // Staying in the same folder normally keeps both names on one file system, which rename needs.
    tmp += ".tmp";
    return tmp;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path &path, std::string_view bytes,
                                                       mode_t mode, const std::optional<WriteInterruption> &interrupt) {
    auto tmp = temporary_path(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno_text("open"));
    if (interrupt) {
        // Stops as a crash midway would: the partial temporary file stays behind and the target is
        // not touched.
        write_all(fd, bytes.data(), std::min(interrupt->after_bytes, bytes.size()));
        ::close(fd);
        return std::unexpected(std::string("write interrupted"));
    }
    if (!write_all(fd, bytes.data(), bytes.size())) {
        // The text is taken first, since close and unlink may change errno.
        auto error = errno_text("write");
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(error);
    }
    // Without this flush before the rename, a crash could leave the target's name pointing at
    // content that had not reached the disk.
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
