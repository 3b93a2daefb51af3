// The worker's line protocol: one request per line on standard input, one reply line per request.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace worker {

// Largest transcribe request: 600 s at 16 kHz.
inline constexpr uint64_t kMaxSamples = 9'600'000;
// Shorter requests (20 ms) get empty text without running the engine.
inline constexpr uint64_t kMinSamplesToRun = 320;
// Longest request line taken. The longest valid one is a load whose path is as long as the system
// allows (4,096 bytes), every byte escaped, with its mode and language: well under this.
inline constexpr size_t kMaxRequestLine = 64 * 1024;

// Finds the string value of "key" by scanning the line as text; nullopt when not found.
std::optional<std::string> extract_json_string(std::string_view line, std::string_view key);

enum class CountKind { missing, ok, too_large };
struct SampleCount {
    CountKind kind = CountKind::missing;
    uint64_t value = 0;
};
SampleCount extract_sample_count(std::string_view line);

std::string json_escape(std::string_view text);

enum class LineRead { line, too_long, end };
// Reads one request line (without its line feed) of at most kMaxRequestLine bytes, a carriage return
// before the line feed not counted. A longer line is reported as too_long as soon as it passes the
// limit, nothing more of it read; end of input with nothing read is `end`.
LineRead read_request_line(std::istream &in, std::string &line);

// Why a model path cannot be loaded, when the worker can tell before the engine runs: a NUL byte in
// it (the engine would load the part before it), or a file that is not a regular file (a FIFO would
// block the load for ever, a device or a folder is no model). Absent files are left to the engine.
std::optional<std::string> model_path_problem(const std::string &path);

std::string reply_ok();
std::string reply_text(std::string_view text);
std::string reply_err(std::string_view message);

// What the loop needs of the speech engine; the real one wraps the engine's C interface.
class Engine {
public:
    virtual ~Engine() = default;
    // Replaces nothing: the loop frees first. Returns the engine status.
    virtual int open(const std::string &model_path) = 0;
    virtual bool has_session() const = 0;
    virtual void free_session() = 0;
    // language: empty for automatic detection.
    virtual int run(const float *samples, int n, bool verbatim, const std::string &language) = 0;
    virtual std::string full_text() = 0;
    virtual std::string status_text(int status) = 0;
};

// Serves requests until the process should end; returns its exit status.
int serve(std::istream &in, std::ostream &out, Engine &engine);

} // namespace worker
