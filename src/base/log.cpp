/*
 * Sends the program's spdlog messages to standard error and, while one is open, to a log file that
 * is rotated by size. Installing the logger opens the file, reads the filter and builds one sink;
 * named loggers are then made on demand, share that sink and take their level from the filter. The
 * sink formats each message into one record and writes it to standard error first, then to the
 * file. The logger setup, standard error and the file each have their own lock. A failed file
 * write or rotation closes the file for good, and logging goes on without it.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <map>

#include <spdlog/spdlog.h>

#include "base/app.h"

namespace tolva {

namespace fs = std::filesystem;

namespace {

// Standard error is shared with everything else in the process that writes there.
std::mutex &stderr_lock() {
    static std::mutex lock;
    return lock;
}

// Writes everything, retrying a write that a signal interrupted. False on any other failure or a
// write that writes nothing.
bool write_all(int fd, std::string_view bytes) {
    const char *p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // A write may take fewer bytes than it was given, so the loop goes on from where the last
        // one stopped.
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    // Critical messages are named ERROR too.
    default: return "ERROR";
    }
}

std::string_view level_colour(std::string_view level) {
    if (level == "ERROR") return "\x1b[31m";
    if (level == "WARN") return "\x1b[33m";
    if (level == "INFO") return "\x1b[32m";
    if (level == "DEBUG") return "\x1b[34m";
    return "\x1b[35m";
}

// None tells the filter parser that a word is no level, and a bare word is then taken as a target
// name.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn" || lower == "warning") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// `lock` guards the other members and the step from looking up a logger to registering it.
struct LogState {
    std::mutex lock;
    std::shared_ptr<LogSink> sink;
    LogFilter filter;
    bool installed = false;
};

LogState &log_state() {
    static LogState state;
    return state;
}

// The caller holds state.lock. Without it two threads could both find no logger of this name, and
// spdlog throws when a name is registered twice.
std::shared_ptr<spdlog::logger> make_logger(LogState &state, std::string_view target) {
    if (auto existing = spdlog::get(std::string(target))) return existing;
    // A logger asked for before installation gets a sink without a file. It keeps that sink for as
    // long as someone holds it, since installation only removes it from the registry.
    if (!state.sink) state.sink = std::make_shared<LogSink>(std::nullopt);
    auto logger = std::make_shared<spdlog::logger>(std::string(target), state.sink);
    logger->set_level(state.filter.level_for(target));
    spdlog::register_logger(logger);
    return logger;
}

} // namespace

fs::path rotated_log_path(const fs::path &path, std::uint64_t n) {
    // += extends the file name itself, where /= would add a path component: tolva.log with n = 1
    // becomes tolva.log.1.
    auto rotated = path;
    rotated += "." + std::to_string(n);
    return rotated;
}

std::optional<RotatingLogFile> RotatingLogFile::open(const fs::path &folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::nullopt;
    RotatingLogFile file;
    file.path = folder / "tolva.log";
    // O_APPEND puts each write at the file's current end, and O_CLOEXEC keeps the descriptor out
    // of programs this process starts.
    file.fd = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (file.fd < 0) return std::nullopt;
    struct stat st {};
    // What earlier runs left in the file counts towards the size limit.
    file.size = ::fstat(file.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return file;
}

// At 0 seconds, INFO from target "net" with message "up" gives "[1970-01-01T00:00:00Z INFO  net]
// up" and a line break.
std::string format_log_line(std::string_view level, std::string_view target, std::int64_t unix_seconds,
                            std::string_view message, bool colour) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string out = "[";
    out += stamp;
    out += ' ';
    std::string padded(level);
    // Pads to the width of ERROR so that targets line up; a longer name is not cut.
    padded.resize(std::max<std::size_t>(5, padded.size()), ' ');
    if (colour) out += level_colour(level);
    out += padded;
    if (colour) out += "\x1b[0m";
    if (!target.empty()) {
        out += ' ';
        out += target;
    }
    out += "] ";
    for (char c : message) {
        out += c;
        // Further lines of a message are indented, so only the start of a record stands at the
        // left edge.
        if (c == '\n') out += "    ";
    }
    out += '\n';
    return out;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    // The longest matching name wins, and of equally long ones the last given. With
    // "net=info,net::http=debug", net::http::client gets debug, net::dns gets info, and network
    // matches neither because "::" must follow the name.
    std::size_t best = 0;
    auto level = all;
    for (const auto &[name, lvl] : targets) {
        bool matches = target == name || (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
        if (matches && name.size() >= best) {
            best = name.size();
            level = lvl;
        }
    }
    return level;
}

// "warn, net=debug, ui" sets the general level to warn, net to debug and ui to trace. An entry
// with an unknown level or an empty target is dropped, and the rest still count.
LogFilter LogFilter::parse(std::string_view directives) {
    LogFilter filter;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        auto part = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(part)) filter.all = *level;
            else filter.targets.emplace_back(std::string(part), spdlog::level::trace); // a bare target: everything
            continue;
        }
        auto target = trim(part.substr(0, eq));
        if (auto level = parse_level(trim(part.substr(eq + 1))); level && !target.empty())
            filter.targets.emplace_back(std::string(target), *level);
    }
    return filter;
}

LogSink::LogSink(std::optional<RotatingLogFile> file, int stderr_fd, bool colour)
    : stderr_fd_(stderr_fd), colour_(colour), file_(std::move(file)) {}

LogSink::~LogSink() {
    std::lock_guard lock(file_lock_);
    if (file_ && file_->fd >= 0) ::close(file_->fd);
}

bool LogSink::has_file() {
    std::lock_guard lock(file_lock_);
    return file_.has_value();
}

// The line is built here and not by spdlog's formatter, so a pattern set on spdlog does not change
// it.
void LogSink::sink_it_(const spdlog::details::log_msg &msg) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
    auto line = format_log_line(level_name(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                seconds, std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    write_record(line);
}

void LogSink::write_record(std::string_view bytes) {
    if (bytes.empty()) return;
    {
        // The result is ignored so that a closed standard error does not keep the record from the
        // file. This lock is released before the file's is taken; the two are never held together.
        std::lock_guard lock(stderr_lock());
        (void)write_all(stderr_fd_, bytes);
    }
    std::lock_guard lock(file_lock_);
    if (file_) write_file(bytes);
}

// Needs file_lock_ held and file_ set.
void LogSink::write_file(std::string_view bytes) {
    auto &file = *file_;
    // With a limit of 100, 20 more bytes fit at size 80 but rotate at 90. An empty file takes a
    // record of any size, as rotating would gain no room.
    if (file.size != 0 && file.size + bytes.size() > file.max_bytes) {
        rotate();
        // A failed rotation has reset file_, so `file` must not be touched any more.
        if (!file_) return;
    }
    if (!write_all(file.fd, bytes)) {
        switch_file_off();
        return;
    }
    file.size += bytes.size();
}

void LogSink::rotate() {
    auto &file = *file_;
    ::close(file.fd);
    // Marks the descriptor as closed, so that switching the file off below does not close a number
    // that another thread may have been given since.
    file.fd = -1;
    std::error_code ec;
    fs::remove(rotated_log_path(file.path, file.keep), ec); // a missing oldest file is fine
    // Runs from the oldest down so that each rename finds its new name free. With keep = 3, .3 is
    // removed, .2 becomes .3, .1 becomes .2, and then the current file becomes .1. Gaps in the
    // numbering are skipped.
    for (std::uint64_t n = file.keep - 1; n >= 1; --n) {
        auto from = rotated_log_path(file.path, n);
        if (fs::exists(from, ec) && std::rename(from.c_str(), rotated_log_path(file.path, n + 1).c_str()) != 0) {
            switch_file_off();
            return;
        }
    }
    if (fs::exists(file.path, ec) && std::rename(file.path.c_str(), rotated_log_path(file.path, 1).c_str()) != 0) {
        switch_file_off();
        return;
    }
    file.fd = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (file.fd < 0) {
        switch_file_off();
        return;
    }
    file.size = 0;
}

// Nothing reopens the file afterwards; later records of this sink go to standard error only.
void LogSink::switch_file_off() {
    if (file_ && file_->fd >= 0) ::close(file_->fd);
    file_.reset();
}

void install_logger(const std::optional<fs::path> &logs_dir) {
    auto &state = log_state();
    std::unique_lock lock(state.lock);
    // The first call decides; a later one with another folder changes nothing.
    if (state.installed) return;
    std::optional<RotatingLogFile> file;
    if (logs_dir) file = RotatingLogFile::open(*logs_dir);
    bool has_file = file.has_value();
    auto filter_text = process_env(kLogFilterVariable);
    state.filter = LogFilter::parse(filter_text.value_or("info"));
    bool colour = process_env(kLogColorVariable) == std::optional<std::string>("always");
    // Clears loggers made earlier; otherwise make_logger would hand back an old one with its old
    // sink and level.
    spdlog::drop_all();
    state.sink = std::make_shared<LogSink>(std::move(file), 2, colour);
    state.installed = true;
    auto main_logger = make_logger(state, kDefaultTarget);
    spdlog::set_default_logger(main_logger);
    // The warning needs only the logger, so other threads asking for theirs need not wait for the
    // write.
    lock.unlock();
    if (!has_file) main_logger->warn("[tolva/log] the log file could not be opened; logging to stderr only");
}

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
    auto &state = log_state();
    std::lock_guard lock(state.lock);
    return make_logger(state, target);
}


} // namespace tolva
