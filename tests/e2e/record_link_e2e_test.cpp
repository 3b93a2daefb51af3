// A record link opened the way the desktop opens one: the program installed with `cmake --install`
// into ~/.local of the program's scratch home registers itself as the handler of "tolva:" links, and
// `xdg-open` starts a second tolva_app that hands the link to the running one, which puts up the
// record prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "child_process.h"
#include "e2e_harness.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

class RecordLinkE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = program.unavailable()) FAIL() << *reason;
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- program output ----\n" << program.program_log() << "\n";
    }
    // The program's environment with the XDG data folders left to their defaults (empty counts as
    // unset), ~/.local/share first, as a person's session has them; no desktop named.
    Env desktop_env() const {
        Env env = program.program_env();
        env.emplace_back("XDG_DATA_HOME", "");
        env.emplace_back("XDG_DATA_DIRS", "");
        env.emplace_back("XDG_CURRENT_DESKTOP", "");
        return env;
    }
    fs::path prefix() const { return program.dir().path() / "home" / ".local"; }
    ProgramUnderTest program;
};

TEST_F(RecordLinkE2E, XdgOpenHandsTheLinkToTheRunningProgram) {
    auto installed = run_process(TOLVA_CMAKE_COMMAND, {"--install", TOLVA_BUILD_DIR, "--prefix", prefix().string()}, "",
                                 desktop_env(), 300);
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_EQ(installed.err.find("Warning"), std::string::npos) << installed.err;
    const fs::path entry = prefix() / "share" / "applications" / "tolva.desktop";
    const fs::path app = prefix() / "bin" / "tolva_app";
    EXPECT_NE(read_file(entry).find("\nExec=" + app.string() + " %u\n"), std::string::npos) << read_file(entry);
    auto handler = run_process("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/tolva"}, "", desktop_env(), 30);
    EXPECT_EQ(handler.out, "tolva.desktop\n") << handler.err;

    program.service().on("GET", "/api/recording-requests/AbCdEfGhIjKl",
                         ServiceReply{.body = R"({"id":"AbCdEfGhIjKl","status":"open","brief":"  Show\tthe   bug\n\nsecond line"})"});
    ASSERT_TRUE(program.launch({app.string(), true})) << "the installed program did not start";

    auto opened = run_process("/usr/bin/xdg-open", {"tolva://record?request=AbCdEfGhIjKl"}, "", desktop_env(), 60);
    EXPECT_EQ(opened.exit_status, 0) << opened.out << opened.err;
    auto [asking, state] = program.wait_for(
        [](const json &s) {
            return s["phase"] == "asking" && s["request"].is_object() && s["request"]["id"] == "AbCdEfGhIjKl";
        },
        60s);
    ASSERT_TRUE(asking) << "no record prompt: " << state.dump();
    EXPECT_EQ(state["request"]["brief"], "Show the bug");
    EXPECT_EQ(program.service().requests_to("/api/recording-requests/AbCdEfGhIjKl").size(), 1u);

    // A malformed link is logged by its length, never by its text.
    const std::string malformed = "tolva://record?request=abc$def!";
    auto refused = run_process("/usr/bin/xdg-open", {malformed}, "", desktop_env(), 60);
    EXPECT_EQ(refused.exit_status, 0) << refused.out << refused.err;
    EXPECT_TRUE(eventually(
        [&] {
            return program.program_log().find("[tolva/link] ignored a link: request id has a character it may not (" +
                                              std::to_string(malformed.size()) + " bytes)") != std::string::npos;
        },
        30s));
    EXPECT_EQ(program.program_log().find("abc$def"), std::string::npos);
    EXPECT_TRUE(program.running());
    // Against the stand-in nothing checks for updates.
    EXPECT_NE(program.program_log().find("[tolva/update] not checking for updates: a debug build, or a server other than "),
              std::string::npos);
}

// A second launch hands every argument over, also those the window toolkit's option parser would
// take for itself: each one that is not a record link is logged by its length.
TEST_F(RecordLinkE2E, ASecondLaunchHandsOverEveryArgument) {
    ASSERT_TRUE(program.launch({.unique = true})) << "the program did not start";
    const std::vector<std::string> args = {"--help", "javascript:alert(1)", "--gapplication-service", "--",
                                           "--gapplication-service=x"};
    auto second = run_process(TOLVA_APP_PATH, args, "", program.program_env(), 60);
    EXPECT_EQ(second.exit_status, 0) << second.out << second.err;
    EXPECT_TRUE(eventually(
        [&] { return program.program_log().find("a second launch handed over 5 argument(s)") != std::string::npos; }, 30s))
        << "the second launch did not hand over its arguments";
    for (const auto &arg : args)
        EXPECT_TRUE(eventually(
            [&] {
                return program.program_log().find("[tolva/link] ignored a link: not a recording link (" +
                                                  std::to_string(arg.size()) + " bytes)") != std::string::npos;
            },
            30s))
            << arg;
    EXPECT_EQ(program.program_log().find("alert"), std::string::npos);
    EXPECT_TRUE(program.running());
}

} // namespace
} // namespace tolva::test
