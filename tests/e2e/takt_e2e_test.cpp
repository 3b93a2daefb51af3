// The running program takes over a Takt user's dictation settings at its first start, shows the
// note in its settings view, and leaves Takt's file alone at every later start.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iostream>

#include "e2e_harness.h"
#include "dictation/takt.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The settings the import writes, as the settings file holds them.
json imported_keys(const std::filesystem::path &file) {
    // A missing or broken file does not throw: parse() runs with exceptions off and yields a
    // discarded value, which is no object, so the keys below come back null and the comparison in
    // the test fails with readable output.
    std::ifstream in(file);
    auto all = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    json keys = json::object();
    // The result has these seven keys whatever the file holds. A key absent from the file becomes
    // null, so a setting the import left out shows up as a difference instead of vanishing from
    // both sides.
    for (const char *key : {"takt_import_done", "takt_import_note", "dictate_key", "dictate_chord", "dictate_mode",
                            "dictation_language", "dictation_custom_words"})
        keys[key] = all.is_object() ? all.value(key, json()) : json();
    return keys;
}

class TaktE2E : public ::testing::Test {
protected:
    // FAIL() in SetUp keeps the test body from running when the program cannot be tested here.
    void SetUp() override {
        if (auto reason = program.unavailable()) FAIL() << *reason;
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- program output ----\n" << program.program_log() << "\n";
    }
    // Opening the stream truncates, so a second call replaces the first settings whole. The
    // temporary stream closes at the end of its statement, which puts the text on disk before a
    // launch that follows.
    void write_takt(const json &settings) {
        auto folder = takt_dir_beside(program.data_dir());
        ASSERT_TRUE(folder);
        std::filesystem::create_directories(*folder);
        std::ofstream(*folder / "settings_store.json") << settings.dump();
    }
    ProgramUnderTest program;
};

TEST_F(TaktE2E, TheFirstStartTakesTaktsSettingsAndLaterStartsReadNothing) {
    // The values are untidy on purpose: " Tolva " loses its spaces, the empty entry and the number
    // 7 are dropped, and "tolva" counts as a repeat of "Tolva" whatever its case. Two words
    // remain, the number the note gives.
    write_takt({{"settings",
                 {{"bindings", {{"transcribe", {{"current_binding", "ctrl+shift+d"}}}}},
                  {"push_to_talk", false},
                  {"custom_words", {" Tolva ", "", 7, "tolva", "Kubernetes"}},
                  {"selected_language", " de "}}}});
    const char *note = "Imported from Takt: shortcut, hold or toggle, 2 custom words, language.";

    ASSERT_TRUE(program.launch()) << "no control file from the program";
    auto [shown, state] = program.wait_for(
        [&](const json &s) { return s["settings"]["taktNote"] == note && s["dictation"]["label"] == "Ctrl+Shift+D"; },
        30s);
    EXPECT_TRUE(shown) << state.dump();
    EXPECT_EQ(state["settings"]["mode"], "toggle") << state.dump();

    // The shortcut has two spellings: the file keeps "Control+Shift+KeyD", while the state above
    // shows the label "Ctrl+Shift+D".
    const json expected = {{"takt_import_done", true},
                           {"takt_import_note", note},
                           {"dictate_key", "chord"},
                           {"dictate_chord", "Control+Shift+KeyD"},
                           {"dictate_mode", "toggle"},
                           {"dictation_language", "de"},
                           {"dictation_custom_words", {"Tolva", "Kubernetes"}}};
    EXPECT_EQ(imported_keys(program.data_dir() / "settings.json"), expected);
    ASSERT_TRUE(program.stop(SIGTERM, 30s).has_value()) << "the program did not end";

    // Takt changed since; the second start must not look again.
    write_takt({{"push_to_talk", true}, {"custom_words", {"Another"}}, {"selected_language", "fr"}});
    ASSERT_TRUE(program.launch()) << "no control file from the program at the second start";
    auto [again, later] = program.wait_for([&](const json &s) { return s["settings"]["taktNote"] == note; }, 30s);
    EXPECT_TRUE(again) << later.dump();
    // Comparing with the same object as after the first start covers the note and the done mark as
    // well as the imported values.
    EXPECT_EQ(imported_keys(program.data_dir() / "settings.json"), expected);
    ASSERT_TRUE(program.stop(SIGTERM, 30s).has_value()) << "the program did not end";
}

} // namespace
} // namespace tolva::test
