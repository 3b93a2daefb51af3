// The settings window of the real program, reached the way a person reaches it: the tray menu's
// "Open Tolva", the popover's "More" menu, "Settings…", then the About section. The test presses
// through the AT-SPI registry, which sees into the pages as a screen reader does.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "accessible_tree.h"
#include "e2e_harness.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;

class SettingsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = program.unavailable()) FAIL() << *reason;
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- program output ----\n" << program.program_log() << "\n";
    }
    ProgramUnderTest program;
};

TEST_F(SettingsE2E, CheckingForUpdatesAgainstAServerOtherThanTheReleaseOneSaysUpdatesAreOff) {
    ASSERT_TRUE(program.launch({.unique = true, .accessible = true})) << "the program did not start";
    ASSERT_TRUE(eventually([&] { return program.click_tray_item("Open Tolva"); }, 60s)) << "no tray menu on the session bus";
    ASSERT_TRUE(eventually([&] { return press_accessible("tolva_app", "More"); }, 60s)) << "the popover did not open";
    ASSERT_TRUE(eventually([&] { return press_accessible("tolva_app", "Settings…"); }, 60s)) << "no Settings… item";
    ASSERT_TRUE(eventually([&] { return press_accessible("tolva_app", "About"); }, 60s)) << "the settings did not open";
    // Pressing a section or the button again changes nothing once it took, and covers a press that
    // came before the page listened.
    ASSERT_TRUE(eventually(
        [&] { return press_accessible("tolva_app", "Check for updates") || (press_accessible("tolva_app", "About"), false); },
        60s))
        << "no update button in About";
    EXPECT_TRUE(eventually(
        [&] {
            return shows_accessible_text("tolva_app", "Updates are disabled in development builds.") ||
                   (press_accessible("tolva_app", "Check for updates"), false);
        },
        60s))
        << "the answer never showed";
    EXPECT_NE(program.program_log().find("[tolva/update] not checking for updates: a debug build, or a server other than "),
              std::string::npos);
}

// A model put in place by hand is the only way one arrives: "Download again", confirmed, keeps it and
// says where a model's files go.
TEST_F(SettingsE2E, DownloadAgainKeepsAHandPlacedModelAndSaysWhereModelsGo) {
    const auto folder = program.data_dir() / "models" / "cohere-transcribe-2.0-nano-q8";
    const auto model = folder / "cohere-transcribe-2.0-nano-Q8_0.gguf";
    std::filesystem::create_directories(folder);
    std::ofstream(model, std::ios::binary) << "placed by hand";
    const std::string placement =
        "Tolva does not download speech models. Put cohere-transcribe-2.0-nano-Q8_0.gguf in " + folder.string() + ".";

    ASSERT_TRUE(program.launch({.unique = true, .accessible = true})) << "the program did not start";
    auto [ready, state] = program.wait_for([](const nlohmann::json &s) { return s["dictation"]["model"]["kind"] == "ready"; }, 60s);
    ASSERT_TRUE(ready) << state.dump();
    ASSERT_TRUE(eventually([&] { return program.click_tray_item("Open Tolva"); }, 60s)) << "no tray menu on the session bus";
    ASSERT_TRUE(eventually([&] { return press_accessible("tolva_app", "More"); }, 60s)) << "the popover did not open";
    ASSERT_TRUE(eventually([&] { return press_accessible("tolva_app", "Settings…"); }, 60s)) << "no Settings… item";
    ASSERT_TRUE(eventually(
        [&] { return press_accessible("tolva_app", "Download again") || (press_accessible("tolva_app", "Models"), false); },
        60s))
        << "no Download again in Models";
    ASSERT_TRUE(eventually([&] { return press_accessible("tolva_app", "Delete and download again?"); }, 60s))
        << "Download again asked for no confirmation";
    EXPECT_TRUE(eventually([&] { return shows_accessible_text("tolva_app", placement); }, 60s)) << "the answer never showed";
    EXPECT_EQ(read_file(model), "placed by hand");
    EXPECT_EQ(program.snapshot()["dictation"]["model"]["kind"], "ready");
}

// Where every service is present the program starts and opens its windows without an error line;
// what X11 cannot do (keep windows out of screen captures) is told once, as information.
TEST_F(SettingsE2E, StartsAndOpensItsWindowsWithoutAnErrorLine) {
    ASSERT_TRUE(program.launch({.unique = true})) << "the program did not start";
    ASSERT_TRUE(eventually([&] { return program.click_tray_item("Open Tolva"); }, 60s)) << "no tray menu on the session bus";
    const std::string told = "INFO  tolva_app_lib::linux::window] [tolva/window] X11 cannot exclude windows from screen sharing";
    ASSERT_TRUE(eventually([&] { return program.program_log().find(told) != std::string::npos; }, 60s))
        << "the popover was not built";
    const std::string log = program.program_log();
    EXPECT_EQ(log.find(told), log.rfind(told)) << "told more than once";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
}

} // namespace
} // namespace tolva::test
