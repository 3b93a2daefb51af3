// Whole files: writes that a crash cannot cut in half (the bytes go to "<name>.tmp", are flushed to
// disk, and the temporary file is then renamed over the final name) and whole-file reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolva {

// For tests: stop the write after this many bytes, as a crash would (the rename never happens).
struct WriteInterruption {
    std::size_t after_bytes = 0;
};

// `mode` applies to a newly created file, less the umask. Returns the system's error text on failure.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path &path, std::string_view bytes,
                                                       mode_t mode = 0666,
                                                       const std::optional<WriteInterruption> &interrupt = std::nullopt);

// "<path>.tmp"
std::filesystem::path temporary_path(const std::filesystem::path &path);

// The file's bytes; none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path &path);

} // namespace tolva
