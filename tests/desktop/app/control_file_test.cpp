// Starting test control: the conditions, the control file and what a failure leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "captured_log.h"
#include "app/test_control.h"
#include "testctl_fixture.h"
#include "temp_dir.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;

// Starts test control with a chosen environment and compares what it leaves: log lines, the
// control file, the server in the app's state and the test_control_on flag. These have to agree,
// so the cases that stay off check that no server is registered and the flag is false, and the
// successful case uses the port and token from the file for a real request. The ControlFile tests
// call write_control_file and control_file_text directly, for links, failures and the exact text.
// Files go into temporary folders, and mode_of reads permissions without following a link.
unsigned mode_of(const fs::path &path) {
    struct stat info {};
    // A path that cannot be examined gives 0, which fails a comparison with 0600 instead of
    // passing unnoticed.
    if (::lstat(path.c_str(), &info) != 0) return 0;
    // Drops the file type bits: a regular file's 0100600 becomes 0600.
    return info.st_mode & 07777;
}

// Environment with only TOLVA_TEST_CONTROL, as given.
TestControlStart start_with(std::optional<std::string> control_path) {
    TestControlStart how;
    // The path is captured by value because the lambda is returned inside `how` and outlives this
    // call. Any other variable reads as unset.
    how.env = [control_path](const char *name) -> std::optional<std::string> {
        if (std::string(name) == kTestControlVariable) return control_path;
        return std::nullopt;
    };
    how.ops = TestControlOps{};
    return how;
}

const std::string kNotLoopback =
    "[tolva/testctl] TOLVA_TEST_CONTROL is set but the server is not a loopback origin; staying off";

TEST(TestControlStart, UnsetVariableDoesNothingAndLogsNothing) {
    CapturedLog log({std::string(kTestControlTarget)});
    TestControlApp fixture;
    start_test_control(*fixture.app, fixture.ctl, start_with(std::nullopt));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(fixture.app->state<TestControlServer>(), nullptr);
    EXPECT_FALSE(fixture.app->test_control_on.load());
    // No path was given, so the app's own folder is the place where a stray file would show.
    EXPECT_TRUE(fs::is_empty(fixture.dir.path()));
}

TEST(TestControlStart, StaysOffUnlessTheServiceIsOnTheLoopbackHost) {
    for (std::string origin : {"https://127.0.0.1:8787", "https://tolva.app", "http://127.0.0.2:8787",
                               "http://localhost:80a", "http://LOCALHOST"}) {
        CapturedLog log({std::string(kTestControlTarget)});
        TestControlApp fixture(origin);
        auto path = fixture.dir.file("control.json");
        start_test_control(*fixture.app, fixture.ctl, start_with(path));
        // An assertion, because lines()[0] is read next and needs exactly one entry.
        ASSERT_EQ(log.lines().size(), 1u) << origin;
        EXPECT_EQ(log.lines()[0].level, spdlog::level::warn) << origin;
        EXPECT_EQ(log.lines()[0].text, kNotLoopback) << origin;
        EXPECT_FALSE(fs::exists(path)) << origin;
        EXPECT_EQ(fixture.app->state<TestControlServer>(), nullptr) << origin;
        EXPECT_FALSE(fixture.app->test_control_on.load()) << origin;
    }
}

TEST(TestControlStart, WritesTheControlFileAndServes) {
    // The trailing slash of the first origin is accepted and kept: the log line and the snapshot
    // reply must both show the origin exactly as given.
    for (std::string origin : {"http://127.0.0.1:8787/", "http://localhost:3000", "http://localhost"}) {
        CapturedLog log({std::string(kTestControlTarget)});
        TestControlApp fixture(origin);
        auto path = fixture.dir.file("control.json");
        // With a mask of 0 nothing is taken from the mode the code asks for, so a file created as
        // 0666 would show as such. The mask belongs to the whole process and is therefore put back
        // right after the start.
        auto old_mask = ::umask(0); // the file is 0600 whatever the umask lets through
        start_test_control(*fixture.app, fixture.ctl, start_with(path));
        ::umask(old_mask);

        auto text = test::read_file(path);
        std::smatch m;
        // Matches the whole text, so key order, missing spaces and the absence of a final newline
        // all count. The token is 48 lowercase hex digits, which is 24 bytes.
        const std::regex shape(R"re(\{"pid":(\d+),"port":(\d+),"token":"([0-9a-f]{48})"\})re");
        ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
        EXPECT_EQ(std::stoul(m[1]), static_cast<unsigned long>(::getpid()));
        auto port = static_cast<std::uint16_t>(std::stoul(m[2]));
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_FALSE(fs::exists(path + ".tmp"));
        EXPECT_TRUE(fixture.app->test_control_on.load());
        EXPECT_EQ(log.count("[tolva/testctl] on, 127.0.0.1:" + std::to_string(port) + ", server " + origin), 1u);

        // Uses the port and token just read from the file, which proves that they belong to the
        // server now running.
        auto reply = parse_reply(send_raw(port, post("snapshot", "Bearer " + std::string(m[3]))).bytes);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->json["snapshot"]["server"], origin);
    }
}

// Two apps with separate folders, so that neither start can reuse or overwrite the other's file.
TEST(TestControlStart, EveryStartMakesANewToken) {
    TestControlApp first, second;
    auto a = first.dir.file("control.json"), b = second.dir.file("control.json");
    start_test_control(*first.app, first.ctl, start_with(a));
    start_test_control(*second.app, second.ctl, start_with(b));
    auto token = [](const std::string &path) { return nlohmann::json::parse(test::read_file(path))["token"]; };
    EXPECT_NE(token(a), token(b));
}

TEST(TestControlStart, StaleFilesAreReplaced) {
    TestControlApp fixture;
    auto path = fixture.dir.write("control.json", R"({"pid":1,"port":1,"token":"old"})");
    // Opening an existing file leaves its mode alone, so if this leftover were merely reopened and
    // moved into place, the result would be 0644 and the mode check below would fail.
    fixture.dir.write("control.json.tmp", "left over from a crash");
    ::chmod((path + ".tmp").c_str(), 0644);
    start_test_control(*fixture.app, fixture.ctl, start_with(path));
    auto file = nlohmann::json::parse(test::read_file(path));
    EXPECT_EQ(file["pid"], ::getpid());
    EXPECT_NE(file["token"], "old");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(TestControlStart, AFolderThatDoesNotExistLeavesItOff) {
    CapturedLog log({std::string(kTestControlTarget)});
    TestControlApp fixture;
    auto path = (fixture.dir.path() / "missing" / "control.json").string();
    start_test_control(*fixture.app, fixture.ctl, start_with(path));
    EXPECT_EQ(log.count("[tolva/testctl] cannot write " + path + ": No such file or directory"), 1u);
    // The missing parent folder must not be created on the way to the failure.
    EXPECT_FALSE(fs::exists(fixture.dir.path() / "missing"));
    EXPECT_EQ(fixture.app->state<TestControlServer>(), nullptr);
    EXPECT_FALSE(fixture.app->test_control_on.load());
}

TEST(TestControlStart, AListenerThatCannotStartLeavesNoControlFile) {
    CapturedLog log({std::string(kTestControlTarget)});
    TestControlApp fixture;
    // The old file names a port that this run does not serve. Failing to listen has to remove it,
    // not just skip writing a new one.
    auto path = fixture.dir.write("control.json", R"({"pid":1,"port":4242,"token":"from an earlier run"})");
    auto how = start_with(path);
    how.listen_address = "192.0.2.1"; // not an address of this machine: the bind fails
    start_test_control(*fixture.app, fixture.ctl, std::move(how));
    EXPECT_EQ(log.count("[tolva/testctl] cannot listen: "), 1u);
    EXPECT_FALSE(fs::exists(path)) << "a runner must not find the file of an earlier run";
    EXPECT_EQ(fixture.app->state<TestControlServer>(), nullptr);
    EXPECT_FALSE(fixture.app->test_control_on.load());
}

TEST(ControlFile, NeverWritesThroughALink) {
    TempDir dir;
    auto victim = dir.write("victim", "keep me");
    auto path = dir.file("control.json");
    // The link sits at the temporary name, where a plain open for writing would follow it and
    // overwrite the victim.
    fs::create_symlink(victim, path + ".tmp");
    ASSERT_TRUE(write_control_file(path, "{}").has_value());
    EXPECT_EQ(test::read_file(victim), "keep me");
    EXPECT_EQ(test::read_file(path), "{}");
    EXPECT_FALSE(fs::is_symlink(path));
    // symlink_status looks at the link itself; exists() on the path alone would follow it and
    // report a dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));

    // A link in the control file's own place is replaced, not followed.
    fs::remove(path);
    fs::create_symlink(victim, path);
    ASSERT_TRUE(write_control_file(path, R"({"pid":2})").has_value());
    EXPECT_EQ(test::read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(test::read_file(path), R"({"pid":2})");
    // mode_of does not follow links, so this is the mode of the new file itself and not of the
    // victim.
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(ControlFile, FailuresLeaveNothingBehind) {
    TempDir dir;
    // The control file's place is a folder: the move fails and the temporary file goes.
    fs::create_directory(dir.path() / "taken");
    // Makes the folder non-empty, so that it could not be cleared away by a simple remove either.
    fs::create_directory(dir.path() / "taken" / "inside");
    auto taken = (dir.path() / "taken").string();
    auto result = write_control_file(taken, "{}");
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(fs::exists(taken + ".tmp"));

    EXPECT_FALSE(write_control_file("", "{}").has_value());
    // The error is the bare system text; the log line with the prefix and the path, expected in
    // the missing folder test, is built around it.
    EXPECT_EQ(write_control_file(dir.file("no/such/control.json"), "{}").error(), "No such file or directory");
}

TEST(ControlFile, TextListsPidPortAndTokenInThatOrder) {
    // Compared as text, not as parsed JSON, because parsing would hide a change in order or
    // spacing.
    EXPECT_EQ(control_file_text(4321, 54321, "ab12"), R"({"pid":4321,"port":54321,"token":"ab12"})");
    // Port 0 and an empty token are written as they are: this function formats and does not
    // validate.
    EXPECT_EQ(control_file_text(1, 0, ""), R"({"pid":1,"port":0,"token":""})");
}

} // namespace
} // namespace tolva::test
