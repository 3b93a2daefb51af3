// The real program over data folders holding what it never wrote: its settings, the earlier app's
// settings and an outbox journal as a FIFO, a link to /dev/zero or a 4 GiB file. It comes up, says
// once per file what it did not read, stays far below a gigabyte, and ends on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>

#include "e2e_harness.h"
#include "eventually.h"
#include "hostile_files.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Kind = HostileFile;

void make(Kind kind, const fs::path &path) { make_hostile_file(kind, path, std::uint64_t{4} << 30); }

// The peak resident memory of a process, in bytes; 0 when it cannot be read.
std::uint64_t peak_memory(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

TEST(DataFilesE2E, TheProgramStartsOverFilesItNeverWrote) {
    struct Case {
        const char *name;
        Kind settings, earlier_settings, journal;
    };
    const Case cases[] = {
        {"settings a FIFO", Kind::Fifo, Kind::LinkToZero, Kind::Oversize},
        {"settings a link to /dev/zero", Kind::LinkToZero, Kind::Oversize, Kind::Fifo},
        {"settings of 4 GiB", Kind::Oversize, Kind::Fifo, Kind::LinkToZero},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramUnderTest program;
        if (auto reason = program.unavailable()) FAIL() << *reason;
        const fs::path data = program.data_dir();
        const fs::path earlier = data.parent_path() / "app.vantle.desktop";
        make(c.settings, data / "settings.json");
        make(c.earlier_settings, earlier / "settings.json");
        make(c.journal, data / "outbox" / "AbCdEfGhIjKl.json");

        ASSERT_TRUE(program.launch()) << "the program did not come up\n" << program.program_log();
        auto [up, state] = program.wait_for([](const nlohmann::json &s) { return s.is_object(); }, 30s);
        EXPECT_TRUE(up) << "the program does not answer";
        // The outbox is read by its drain after the program answers: on a busy machine its line can
        // come well after the first answer, so each line is waited for.
        const std::pair<fs::path, std::string> said[] = {
            {data / "settings.json", "the default settings apply"},
            {earlier / "settings.json", "the earlier app's settings are not carried over"},
            {data / "outbox" / "AbCdEfGhIjKl.json", "the journal is skipped"},
        };
        auto said_line = [](const std::string &log, const fs::path &file,
                            const std::string &consequence) -> std::optional<std::string> {
            const std::string start = "[tolva] not reading " + file.string() + ": ";
            for (auto at = log.find(start); at != std::string::npos; at = log.find(start, at + 1)) {
                std::string line = log.substr(at, log.find('\n', at) - at);
                if (line.ends_with("; " + consequence)) return line;
            }
            return std::nullopt;
        };
        eventually([&] {
            const std::string log = program.program_log();
            for (const auto &[file, consequence] : said)
                if (!said_line(log, file, consequence)) return false;
            return true;
        }, 60s);
        const std::string log = program.program_log();
        for (const auto &[file, consequence] : said) {
            const auto found = said_line(log, file, consequence);
            EXPECT_TRUE(found) << "[tolva] not reading " << file.string() << ": ..." << consequence << "\n" << log;
            if (found) std::cout << *found << "\n";
        }

        // Read once every file has been turned away, so the peak covers the reading of all three.
        const auto control = nlohmann::json::parse(read_file(program.dir().path() / "control.json"), nullptr, false);
        ASSERT_TRUE(control.is_object() && control.contains("pid"));
        const int pid = control["pid"].get<int>();
        const std::uint64_t peak = peak_memory(pid);
        std::cout << c.name << ": peak resident memory " << (peak >> 20) << " MiB\n";
        EXPECT_GT(peak, 0u);
        EXPECT_LT(peak, std::uint64_t{1} << 30);
        EXPECT_TRUE(fs::exists(fs::symlink_status(data / "outbox" / "AbCdEfGhIjKl.json"))) << "the journal is kept";
        EXPECT_EQ(program.stop(SIGTERM, 30s), std::optional<int>(0)) << "the program ends on SIGTERM";
        if (HasFailure()) std::cerr << "---- program output ----\n" << program.program_log() << "\n";
    }
}

} // namespace
} // namespace tolva::test
