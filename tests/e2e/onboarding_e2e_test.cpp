// The running program on its first start: the onboarding window opens by itself with the rows the
// machine's permissions give, and a click on its finish button ends onboarding, closes the window
// and drops the popover down; without a sound server its microphone step says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "e2e_harness.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A viewable top-level window with exactly this title (and this width, when given), as xdotool finds it.
std::optional<std::string> visible_window(const std::string &title, std::optional<int> width = std::nullopt) {
    auto found = run_process("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}, "", {}, 10);
    if (found.exit_status != 0) return std::nullopt;
    std::istringstream ids(found.out);
    for (std::string id; std::getline(ids, id);) {
        if (!width) return id;
        auto geometry = run_process("/usr/bin/xdotool", {"getwindowgeometry", "--shell", id}, "", {}, 10);
        if (geometry.out.find("WIDTH=" + std::to_string(*width) + "\n") != std::string::npos) return id;
    }
    return std::nullopt;
}

// The screen as a picture in the artifacts folder, once a page has drawn (a blank window has few colours).
bool picture_once_drawn(const std::string &name) {
    std::filesystem::create_directories(TOLVA_ARTIFACTS_DIR);
    const auto shot = std::filesystem::path(TOLVA_ARTIFACTS_DIR) / name;
    return eventually(
        [&] {
            if (run_process("/usr/bin/import", {"-window", "root", shot.string()}, "", {}, 30).exit_status != 0)
                return false;
            auto colours = run_process("/usr/bin/identify", {"-format", "%k", shot.string()}, "", {}, 30);
            return colours.exit_status == 0 && std::stoul("0" + colours.out) > 100;
        },
        60s);
}

json saved_settings(const std::filesystem::path &data_dir) {
    std::ifstream in(data_dir / "settings.json");
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
}

std::vector<std::string> row_ids(const json &s) {
    std::vector<std::string> ids;
    if (s.is_object() && s["onboarding"]["rows"].is_array())
        for (const auto &row : s["onboarding"]["rows"]) ids.push_back(row.value("id", ""));
    return ids;
}

class OnboardingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = program.unavailable()) FAIL() << *reason;
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- program output ----\n" << program.program_log() << "\n";
    }
    ProgramUnderTest program;
};

TEST_F(OnboardingE2E, AFreshStartOpensOnboardingAndFinishingEndsIt) {
    ASSERT_TRUE(program.launch()) << "the program did not start";

    // Xvfb has XTEST, the test's PulseAudio server a microphone, and the stand-in service a
    // signed-in account: every step is done, but a first start always shows the window.
    auto [ready, state] = program.wait_for(
        [](const json &s) {
            return row_ids(s) == std::vector<std::string>{"microphone", "accessibility", "account"} &&
                   s["micPermission"] == "granted" && s["dictation"]["accessibility"] == true && s["account"].is_object();
        },
        60s);
    ASSERT_TRUE(ready) << "the onboarding rows never showed every step done: " << state.dump();
    EXPECT_EQ(state["screenPermission"], true);
    EXPECT_EQ(state["openAtLogin"], false);
    EXPECT_EQ(state["permissionApp"], nullptr);
    std::optional<std::string> window;
    ASSERT_TRUE(eventually([&] { return (window = visible_window("Welcome to Tolva")).has_value(); }, 60s))
        << "no onboarding window on the display";

    EXPECT_TRUE(picture_once_drawn("onboarding-program.png")) << "the onboarding page was never drawn";

    // The finish button fills the window's width at its foot; a click before the page has drawn
    // lands on nothing, so the click repeats until the settings say onboarding is over.
    EXPECT_TRUE(eventually(
        [&] {
            run_process("/usr/bin/xdotool", {"mousemove", "--window", *window, "230", "716", "click", "1"}, "", {}, 10);
            std::this_thread::sleep_for(300ms);
            return saved_settings(program.data_dir()).value("onboarded", false);
        },
        60s))
        << "clicking the finish button did not end onboarding";
    auto settings = saved_settings(program.data_dir());
    EXPECT_EQ(settings["dictate_key"], "right-option");
    EXPECT_TRUE(eventually([&] { return !visible_window("Welcome to Tolva"); }, 60s)) << "the window stayed open";
    EXPECT_TRUE(eventually([&] { return visible_window("Tolva", 320).has_value(); }, 60s))
        << "the popover did not drop down";
}

// No sound server answers (none at the address the program is given): the microphone step stays open,
// the page says why and the log says so; the program runs on.
TEST_F(OnboardingE2E, WithoutASoundServerTheMicrophoneStepSaysWhy) {
    const auto nowhere = "unix:" + (program.dir().path() / "no-sound-server.sock").string();
    ASSERT_TRUE(program.launch({.env = {{"PULSE_SERVER", nowhere}}})) << "the program did not start";
    auto [unavailable, state] = program.wait_for([](const json &s) { return s["micPermission"] == "unavailable"; }, 60s);
    ASSERT_TRUE(unavailable) << state.dump();
    EXPECT_EQ(row_ids(state).front(), "microphone");
    EXPECT_TRUE(eventually(
        [&] {
            return program.program_log().find("[tolva/onboarding] no PulseAudio-compatible sound server answers") !=
                   std::string::npos;
        },
        30s))
        << "nothing in the log says why";
    EXPECT_TRUE(eventually([&] { return visible_window("Welcome to Tolva").has_value(); }, 60s))
        << "no onboarding window on the display";
    EXPECT_TRUE(picture_once_drawn("onboarding-no-sound-server.png")) << "the onboarding page was never drawn";
    EXPECT_TRUE(program.running());
}

} // namespace
} // namespace tolva::test
