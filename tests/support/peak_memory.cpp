#include "peak_memory.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tolva::test {
namespace {

// A "kB" figure of /proc/self/status, in bytes.
std::optional<std::uint64_t> status_bytes(const std::string &field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return std::nullopt;
}

// Sets the peak resident set back to what is resident now.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

} // namespace

std::optional<std::uint64_t> peak_memory_growth(const std::function<void()> &work) {
    int channel[2];
    if (::pipe(channel) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(channel[0]);
        std::uint64_t growth = UINT64_MAX; // not measured
        // Free memory the allocator keeps resident would take the work's allocations unseen.
        ::malloc_trim(0);
        if (reset_peak()) {
            const auto before = status_bytes("VmRSS");
            work();
            const auto peak = status_bytes("VmHWM");
            if (before && peak) growth = *peak > *before ? *peak - *before : 0;
        }
        (void)!::write(channel[1], &growth, sizeof growth);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::uint64_t growth = UINT64_MAX;
    const bool read = ::read(channel[0], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read || growth == UINT64_MAX || !WIFEXITED(status)) return std::nullopt;
    return growth;
}

} // namespace tolva::test
