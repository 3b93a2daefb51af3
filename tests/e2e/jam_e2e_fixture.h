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
    json listed_test_window() {
        EXPECT_EQ(program.command("jam.open").json, json({{"ok", true}}));
        json entry;
        auto [listed, state] = program.wait_for(
            [&](const json &s) {
                const json picker = field(s, "/jam/picker");
                if (!picker.is_object() || picker.value("loading", true)) return false;
                for (const auto &w : picker["windows"])
                    if (w.value("title", "") == "Jam test window 1") entry = w;
                return !entry.is_null();
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(listed) << state.dump();
        // The overlay is up on the main thread a moment after the listing arrives.
        EXPECT_TRUE(eventually([&] { return program.command("snapshot").json.value("jamPicking", false); }, std::chrono::seconds(20)))
            << "the picker's overlay did not report itself open";
        return entry;
    }

    ProgramUnderTest program;
    std::optional<BackgroundProcess> wm;
    std::optional<JamTestWindow> window;
};

} // namespace tolva::test
