// The script reader through the real child-process runner, against stub tools the test writes:
// what a browser gives, a refusal, a tool that hangs, and the cache around them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "jam/context_readers.h"
#include "platform/fakes/fake_accessibility_context.h"
#include "platform/fakes/fake_clock.h"
#include "temp_dir.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

// A stub tool: a shell script that first counts its start and records its arguments, one per line.
std::string stub_tool(const test::TempDir &dir, const std::string &body) {
    const std::string path = dir.write("tool", "#!/bin/sh\n"
                                               "echo start >> \"" + dir.file("starts") + "\"\n"
                                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + dir.file("args") + "\"\n" +
                                               body);
    chmod(path.c_str(), 0755);
    return path;
}

std::size_t starts(const test::TempDir &dir) {
    std::ifstream in(dir.file("starts"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

struct StubReaders {
    explicit StubReaders(const std::string &body) : tool(stub_tool(dir, body)) {
        readers.emplace(&ax, nullptr, ContextReaders::ScriptTool{runner.get(), tool}, clock);
    }
    ContextRequest request(std::string app, std::uint32_t window_id = 1, std::string title = "Doc") {
        return ContextRequest{std::move(app), std::move(title), nullptr, {0, 0, 100, 100}, window_id, 1};
    }
    test::TempDir dir;
    std::string tool;
    platform::FakeAccessibilityContext ax; // no application: no accessibility text
    platform::FakeClock clock;             // the caches' clock
    std::unique_ptr<platform::ToolRunner> runner = platform::make_posix_tool_runner(platform::system_clock());
    std::optional<ContextReaders> readers;
};

TEST(ScriptReader, BrowserOutputGivesPageTextAndAddress) {
    StubReaders stub("printf 'https://example.com/a?b=1\\036Whole page\\r\\nbeyond the viewport\\n'\n");
    auto request = stub.request("Google Chrome", 1, "It's \"$(touch pwned)\" `id` ; $HOME");
    const auto context = stub.readers->read_app_context(request);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->source, jam::ContextSource::Page);
    EXPECT_EQ(context->text, "Whole page\nbeyond the viewport");
    EXPECT_EQ(context->url, std::optional<std::string>("https://example.com/a?b=1"));
    // The title arrives as one argument after "--", untouched by any shell.
    const std::string args = test::read_file(stub.dir.path() / "args");
    EXPECT_TRUE(args.starts_with("-e\non run argv\n")) << args;
    EXPECT_TRUE(args.ends_with("end run\n--\nIt's \"$(touch pwned)\" `id` ; $HOME\n")) << args;
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(ScriptReader, RefusedAutomationIsNeverTriedAgainForThatApp) {
    StubReaders stub("echo 'execution error: Not authorized to send Apple events to Safari. (-1743)' >&2\nexit 1\n");
    EXPECT_EQ(stub.readers->read_app_context(stub.request("Safari", 1)), std::nullopt);
    EXPECT_EQ(starts(stub.dir), 1u);
    stub.clock.advance(60s);
    stub.readers->forget_window_context(1);
    EXPECT_EQ(stub.readers->read_app_context(stub.request("Safari", 1)), std::nullopt);
    EXPECT_EQ(stub.readers->read_app_context(stub.request("Safari", 2)), std::nullopt);
    EXPECT_EQ(starts(stub.dir), 1u) << "a denied app's tool is never started again";
    // The denied set holds the name as given: another spelling of the same app is another entry.
    (void)stub.readers->read_app_context(stub.request("safari", 3));
    EXPECT_EQ(starts(stub.dir), 2u);
}

TEST(ScriptReader, HangingToolIsKilledAtThreeSecondsAndReaped) {
    StubReaders stub("echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60\n");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(stub.readers->read_app_context(stub.request("Terminal")), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 20s);
    const pid_t child = std::stoi(test::read_file(stub.dir.path() / "pid"));
    // Reaped: the process number is gone, not left as a zombie.
    EXPECT_NE(kill(child, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ScriptReader, SecondReadWithinTenSecondsStartsNothing) {
    StubReaders stub("printf 'line one\\nline two\\n'\n");
    const auto first = stub.readers->read_app_context(stub.request("Terminal"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->source, jam::ContextSource::Scrollback);
    EXPECT_EQ(first->text, "line one\nline two");
    stub.clock.advance(9999ms);
    EXPECT_EQ(stub.readers->read_app_context(stub.request("Terminal")), first);
    EXPECT_EQ(starts(stub.dir), 1u);
    stub.readers->forget_window_context(1);
    (void)stub.readers->read_app_context(stub.request("Terminal"));
    EXPECT_EQ(starts(stub.dir), 2u) << "forgotten: read afresh";
    stub.clock.advance(10s);
    (void)stub.readers->read_app_context(stub.request("Terminal"));
    EXPECT_EQ(starts(stub.dir), 3u) << "stale after 10 s";
}

TEST(ScriptReader, FailuresAreCachedToo) {
    StubReaders stub("echo 'some other error' >&2\nexit 2\n");
    EXPECT_EQ(stub.readers->read_app_context(stub.request("iTerm2")), std::nullopt);
    EXPECT_EQ(stub.readers->read_app_context(stub.request("iTerm2")), std::nullopt);
    EXPECT_EQ(starts(stub.dir), 1u);

    // A tool that cannot start at all.
    StubReaders missing("");
    missing.readers.emplace(&missing.ax, nullptr, ContextReaders::ScriptTool{missing.runner.get(), missing.dir.file("absent")},
                            missing.clock);
    EXPECT_EQ(missing.readers->read_app_context(missing.request("Terminal")), std::nullopt);
}

} // namespace
} // namespace tolva
