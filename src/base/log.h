// The program's log: every record goes to standard error first, then to a size-limited file
// (tolva.log, rotated at 5,242,880 bytes with three older files kept). A file that fails once is
// switched off for the rest of the process; standard error keeps every line.
//
// Records carry a target, the module path of the code that logged ("tolva_app_lib",
// "tolva_app_lib::dictate"): `log_target(name)` gives the logger of a target, and the default spdlog
// logger is "tolva_app_lib". Messages begin with their area tag, "[tolva/<area>] ...".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace tolva {

class App;

inline constexpr std::uint64_t kLogMaxBytes = 5'242'880;
inline constexpr std::uint64_t kLogKeep = 3;
// The level filter: "info" when unset; "warn,tolva_app_lib::dictate=debug" style directives.
inline constexpr const char *kLogFilterVariable = "TOLVA_LOG";
// "always" adds terminal colour codes; anything else writes plain text.
inline constexpr const char *kLogColorVariable = "TOLVA_LOG_COLOR";
inline constexpr std::string_view kDefaultTarget = "tolva_app_lib";

// "<path>.<n>"
std::filesystem::path rotated_log_path(const std::filesystem::path &path, std::uint64_t n);

struct RotatingLogFile {
    std::filesystem::path path;
    std::uint64_t max_bytes = kLogMaxBytes;
    std::uint64_t keep = kLogKeep;
    std::uint64_t size = 0;
    int fd = -1; // -1 between closing for a rotation and opening the new file

    // Creates the folder and opens "<folder>/tolva.log" for appending; none on any failure.
    static std::optional<RotatingLogFile> open(const std::filesystem::path &folder);
};

// The logger's single output: writes standard error, then rotates and writes the file.
class LogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LogSink(std::optional<RotatingLogFile> file, int stderr_fd = 2, bool colour = false);
    ~LogSink() override;

    bool has_file();
    // Writes one formatted record out: the flush of the original design, exposed for tests.
    void write_record(std::string_view bytes);

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override;
    void flush_() override {}

private:
    void write_file(std::string_view bytes);
    void rotate();
    void switch_file_off();

    int stderr_fd_;
    bool colour_;
    std::mutex file_lock_;
    std::optional<RotatingLogFile> file_;
};

// "[2024-01-02T03:04:05Z INFO  target] message" with continuation lines indented by four spaces.
std::string format_log_line(std::string_view level, std::string_view target, std::int64_t unix_seconds,
                            std::string_view message, bool colour = false);

// Parsed filter directives: a level for all records and levels for single targets.
struct LogFilter {
    spdlog::level::level_enum all = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;
    // The level for a target: the longest directive that names it or a parent module.
    spdlog::level::level_enum level_for(std::string_view target) const;
    static LogFilter parse(std::string_view directives);
};

// Opens the file, installs the process-wide logger and, without a file, warns about it.
// `logs_dir` none means no file. Installing twice keeps the first logger.
void install_logger(const std::optional<std::filesystem::path> &logs_dir);
// The logger of a target, made on first use with the installed sink and filter.
std::shared_ptr<spdlog::logger> log_target(std::string_view target);

} // namespace tolva
