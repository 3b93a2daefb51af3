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

// Why a file was not read: not a regular file (a link where none is followed, a FIFO, a device, a
// folder, ...), another failure to open it (missing, no permission, ...), a failure while reading,
// or more bytes than its format allows.
enum class FileRefusal { NotRegular, CannotOpen, CannotRead, TooLarge };

enum class FinalLink { Refuse, Follow };

// Every file the program reads from its data folders comes through here: opened without blocking
// (a FIFO or a device is refused at once, never waited on), only when it is a regular file, and read
// up to the limit stated beside its format; a larger file is refused whole, never read whole.
std::expected<std::string, FileRefusal> read_regular_file(const std::filesystem::path &path, std::size_t max_bytes,
                                                          FinalLink link = FinalLink::Refuse);

// The first `max_bytes` of a regular file, for readers that keep only a prefix.
std::expected<std::string, FileRefusal> read_regular_file_prefix(const std::filesystem::path &path,
                                                                 std::size_t max_bytes,
                                                                 FinalLink link = FinalLink::Refuse);

// "not a regular file", "larger than the limit", ... for log lines.
std::string_view file_refusal_text(FileRefusal refusal);

// Logs a warning for a data-folder file that was refused for what it is (not a regular file, too
// large), once per path, consequence and process: readers that run on every operation would repeat
// it otherwise.
// Missing and unreadable files are not reported here.
// `consequence` says what the program does instead ("the default settings apply").
void warn_refused_file_once(std::string_view target, const std::filesystem::path &path, FileRefusal refusal,
                            std::string_view consequence);

} // namespace tolva
