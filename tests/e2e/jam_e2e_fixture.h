// The running program with Jam switched on, metacity managing the display and the accessible GTK
// test window up, ready for a Jam on that window.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "e2e_harness.h"
#include "eventually.h"
#include "jam_window.h"

namespace tolva::test {

class JamE2E : public ::testing::Test {
protected:
    using json = nlohmann::json;

    void SetUp() override {
        if (auto reason = program.unavailable()) FAIL() << *reason;
        std::filesystem::create_directories(program.data_dir());
        std::ofstream(program.data_dir() / "settings.json") << json{{"jam_enabled", true}}.dump();
        // The listing reads the window manager's stacking list.
        wm.emplace("/usr/bin/metacity", std::vector<std::string>{"--compositor=none", "--sm-disable"},
                   std::vector<std::pair<std::string, std::string>>{{"DISPLAY", program.display().display()}});
        window.emplace(program.display(), program.dir(), std::vector<std::string>{});
        ASSERT_TRUE(window->ready) << "the test window did not come up";
        ASSERT_TRUE(program.launch()) << "no control file from the program";
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << "---- program output ----\n" << program.program_log() << "\n";
    }

    // jam.open, then the listing with the test window in it; its entry.
    json listed_test_window() { return listed_jam_window(program, "Jam test window 1"); }

    ProgramUnderTest program;
    std::optional<BackgroundProcess> wm;
    std::optional<JamTestWindow> window;
};

} // namespace tolva::test
