// The log: line format, the filter directives, and the file's rotation and failure handling.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "commands/commands.h"
#include "base/log.h"
#include "temp_dir.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// Replaces any file already at that path, and writes in binary so the size on disk is exactly the
// size asked for. The parent folder has to exist already.
void make_file(const fs::path &path, std::uint64_t size, char fill = 'x') {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// A sink over a file in a scratch folder; standard error goes to a file of its own.
struct SinkFixture {
    // Must stay the first member: the initialisers of folder and log below read it, and members
    // are initialised in order of declaration.
    test::TempDir dir;
    fs::path folder = dir.path() / "Tolva";
    fs::path log = folder / "tolva.log";
    int err_fd = -1;

    SinkFixture() {
        fs::create_directories(folder);
        err_fd = ::open((dir.path() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    ~SinkFixture() { ::close(err_fd); }
    // Opens the log file at the time of the call, so a test puts its starting files in place
    // first. The sink writes to the fixture's err_fd, so it must not be used after the fixture is
    // gone.
    std::unique_ptr<LogSink> sink() { return std::make_unique<LogSink>(RotatingLogFile::open(folder), err_fd); }
    std::string err() { return test::read_file(dir.path() / "stderr.txt"); }
};

// The level is padded to five columns, then a space sets off the target; with an empty target that
// space goes too, which gives "WARN ]". Later lines of a message are indented by four spaces, and
// the colour codes enclose the padded level.
TEST(LogLine, Format) {
    const std::int64_t t = 1704164645; // 2024-01-02T03:04:05Z
    EXPECT_EQ(format_log_line("INFO", "tolva_app_lib", t, "[tolva/start] ready"),
              "[2024-01-02T03:04:05Z INFO  tolva_app_lib] [tolva/start] ready\n");
    EXPECT_EQ(format_log_line("ERROR", "tolva_app_lib::dictate", t, "x"),
              "[2024-01-02T03:04:05Z ERROR tolva_app_lib::dictate] x\n");
    EXPECT_EQ(format_log_line("WARN", "", t, "two\nlines"), "[2024-01-02T03:04:05Z WARN ] two\n    lines\n");
    EXPECT_EQ(format_log_line("INFO", "t", t, "m", true), "[2024-01-02T03:04:05Z \x1b[32mINFO \x1b[0m t] m\n");
}

TEST(LogFilterTest, DirectivesForAllAndForTargets) {
    auto f = LogFilter::parse("warn, tolva_app_lib::dictate=debug ,tolva_app_lib::dictate::engine=error");
    EXPECT_EQ(f.all, spdlog::level::warn);
    // No directive names this target, so it falls back to the bare "warn".
    EXPECT_EQ(f.level_for("tolva_app_lib"), spdlog::level::warn);
    EXPECT_EQ(f.level_for("tolva_app_lib::dictate"), spdlog::level::debug);
    EXPECT_EQ(f.level_for("tolva_app_lib::dictate::stream"), spdlog::level::debug);
    // Both target directives cover this name, and the longer one decides.
    EXPECT_EQ(f.level_for("tolva_app_lib::dictate::engine"), spdlog::level::err);
    EXPECT_EQ(f.level_for("tolva_app_lib::dictated"), spdlog::level::warn); // not a sub-module
    EXPECT_EQ(LogFilter::parse("").all, spdlog::level::info);
    EXPECT_EQ(LogFilter::parse("DEBUG").all, spdlog::level::debug);
}

TEST(LogFile, FreshStartCreatesFolderAndFile) {
    test::TempDir dir;
    // Neither "state" nor "Tolva" exists yet, so both levels have to be created.
    auto file = RotatingLogFile::open(dir.path() / "state" / "Tolva");
    ASSERT_TRUE(file);
    EXPECT_TRUE(fs::exists(dir.path() / "state" / "Tolva" / "tolva.log"));
    EXPECT_EQ(file->size, 0u);
    ::close(file->fd);
}

TEST(LogFile, FolderThatCannotBeMadeMeansNoFile) {
    test::TempDir dir;
    dir.write("Tolva", "a file where the folder should be");
    EXPECT_FALSE(RotatingLogFile::open(dir.path() / "Tolva"));
}

TEST(LogFile, RecordThatWouldPassTheLimitRotatesFirst) {
    SinkFixture f;
    // 5,242,800 + 100 = 5,242,900, which is 20 bytes past the limit of 5,242,880, so the old
    // content moves to the first rotated file whole and the record starts a new one.
    make_file(f.log, 5'242'800);
    auto sink = f.sink();
    std::string record(100, 'r');
    sink->write_record(record);
    EXPECT_EQ(fs::file_size(rotated_log_path(f.log, 1)), 5'242'800u);
    EXPECT_EQ(test::read_file(f.log), record);
    EXPECT_EQ(f.err(), record); // standard error gets every record
}

TEST(LogFile, RecordThatFitsExactlyDoesNotRotate) {
    SinkFixture f;
    // 5,242,780 + 100 = 5,242,880: reaching the limit exactly is still allowed.
    make_file(f.log, 5'242'780);
    auto sink = f.sink();
    sink->write_record(std::string(100, 'r'));
    EXPECT_FALSE(fs::exists(rotated_log_path(f.log, 1)));
    EXPECT_EQ(fs::file_size(f.log), kLogMaxBytes);
}

TEST(LogFile, RotationShiftsOlderFilesAndDropsTheOldest) {
    SinkFixture f;
    // Each older file has its own length and digit, so the checks below show which one ended up
    // where. The shift has to begin with the oldest: 2 replaces 3, 1 becomes 2, and the current
    // file becomes 1. In the other order a rename would overwrite a file not yet moved.
    make_file(f.log, kLogMaxBytes, 'c');
    make_file(rotated_log_path(f.log, 1), 1, '1');
    make_file(rotated_log_path(f.log, 2), 2, '2');
    make_file(rotated_log_path(f.log, 3), 3, '3');
    auto sink = f.sink(); // opened already over the limit: the first record rotates
    sink->write_record("new\n");
    EXPECT_EQ(test::read_file(f.log), "new\n");
    EXPECT_EQ(fs::file_size(rotated_log_path(f.log, 1)), kLogMaxBytes);
    EXPECT_EQ(test::read_file(rotated_log_path(f.log, 2)), "1");
    EXPECT_EQ(test::read_file(rotated_log_path(f.log, 3)), "22");
    EXPECT_FALSE(fs::exists(rotated_log_path(f.log, 4)));
}

// With no second file there is nothing to move to the third place; that step is passed over and
// the sink keeps its file.
TEST(LogFile, GapsInOlderFilesAreNoError) {
    SinkFixture f;
    make_file(f.log, kLogMaxBytes);
    make_file(rotated_log_path(f.log, 1), 1, '1');
    auto sink = f.sink();
    sink->write_record("a\n");
    EXPECT_EQ(test::read_file(rotated_log_path(f.log, 2)), "1");
    EXPECT_FALSE(fs::exists(rotated_log_path(f.log, 3)));
    EXPECT_TRUE(sink->has_file());
}

TEST(LogFile, OversizedRecordGoesWholeIntoAnEmptyFile) {
    SinkFixture f;
    auto sink = f.sink();
    // Longer than the limit by itself, so rotating an empty file first would gain no room.
    std::string big(kLogMaxBytes + 10, 'b');
    sink->write_record(big);
    EXPECT_EQ(fs::file_size(f.log), big.size());
    EXPECT_FALSE(fs::exists(rotated_log_path(f.log, 1)));
    sink->write_record("next\n"); // now the file is over the limit: rotate before writing
    EXPECT_EQ(fs::file_size(rotated_log_path(f.log, 1)), big.size());
    EXPECT_EQ(test::read_file(f.log), "next\n");
}

TEST(LogFile, DeletedFileKeepsTakingRecordsUntilTheNextRotation) {
    SinkFixture f;
    // "gone" and its newline take 5 of the 10 bytes left; the 20 bytes after that pass the limit
    // by 15 and force the rotation.
    make_file(f.log, kLogMaxBytes - 10);
    auto sink = f.sink();
    fs::remove(f.log);
    sink->write_record("gone\n"); // into the open, deleted file
    EXPECT_FALSE(fs::exists(f.log));
    sink->write_record(std::string(20, 'z')); // rotation: nothing to rename, a new file
    EXPECT_EQ(test::read_file(f.log), std::string(20, 'z'));
    EXPECT_FALSE(fs::exists(rotated_log_path(f.log, 1)));
    EXPECT_TRUE(sink->has_file());
}

TEST(LogFile, WriteFailureSwitchesFileLoggingOffForGood) {
    SinkFixture f;
    auto file = RotatingLogFile::open(f.folder);
    ASSERT_TRUE(file);
    ::close(file->fd);
    // Writing to a descriptor opened read-only fails whatever rights the test runs with.
    file->fd = ::open("/dev/null", O_RDONLY); // writes now fail
    LogSink sink(std::move(file), f.err_fd);
    sink.write_record("one\n");
    EXPECT_FALSE(sink.has_file());
    sink.write_record("two\n");
    // Standard error still gets both records, the one whose file write failed and the one after
    // it.
    EXPECT_EQ(f.err(), "one\ntwo\n");
}

TEST(LogFile, FailedRenameSwitchesFileLoggingOff) {
    SinkFixture f;
    make_file(f.log, kLogMaxBytes);
    // This file has to exist, or the shift would have nothing to move onto the blocked third
    // place.
    make_file(rotated_log_path(f.log, 2), 2);
    fs::create_directories(rotated_log_path(f.log, 3) / "blocker"); // a file cannot replace a non-empty folder
    auto sink = f.sink();
    sink->write_record("x\n");
    EXPECT_FALSE(sink->has_file());
    EXPECT_EQ(f.err(), "x\n");
}

TEST(RevealLogs, OpensTheFolderOrLogsWhy) {
    {
        test::AppFixture f;
        reveal_logs(*f.app);
        EXPECT_EQ(f.shell.opened(), std::vector<std::string>{f.app->paths().logs_dir->string()});
        EXPECT_TRUE(fs::is_directory(*f.app->paths().logs_dir));
    }
    {
        test::AppFixture f;
        // Default paths name no logs folder. The second App shares the fixture's shell, so an
        // empty opened() list shows that no folder was opened.
        App bare(f.shell, f.clock, *f.tasks, AppPaths{});
        reveal_logs(bare);
        EXPECT_TRUE(f.shell.opened().empty());
    }
}

} // namespace
} // namespace tolva
