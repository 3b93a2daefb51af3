// What a data folder can hold in place of a file the program wrote: a FIFO, a link to /dev/zero,
// a file far larger than its format allows (sparse, so it costs no disk) or a folder.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

namespace tolva::test {

enum class HostileFile { Fifo, LinkToZero, Oversize, Folder };

inline const char *hostile_file_name(HostileFile kind) {
    switch (kind) {
    case HostileFile::Fifo:
        return "a FIFO";
    case HostileFile::LinkToZero:
        return "a link to /dev/zero";
    case HostileFile::Oversize:
        return "an oversize file";
    case HostileFile::Folder:
        return "a folder";
    }
    return "";
}

// Puts `kind` at `path`, its folder made first; an oversize file holds `size` bytes, "{" first.
inline void make_hostile_file(HostileFile kind, const std::filesystem::path &path, std::uint64_t size = 0) {
    std::filesystem::create_directories(path.parent_path());
    switch (kind) {
    case HostileFile::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case HostileFile::LinkToZero:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    case HostileFile::Oversize: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "{", 1, 0), 1);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
        break;
    }
    case HostileFile::Folder:
        std::filesystem::create_directories(path);
        break;
    }
}

} // namespace tolva::test
