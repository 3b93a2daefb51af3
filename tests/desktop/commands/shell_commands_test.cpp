// The commands the shell serves itself, through the dispatcher, with the fake shell, a fake audio
// input, a fake dictation controller and a scratch data folder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands_fixture.h"
#include "state/publication.h"
#include "state/settings.h"

namespace tolva::test {
namespace {

using nlohmann::json;

// The tests share one pattern: call a command through the dispatcher, then compare its answer with
// the saved settings, the last published state and what the fakes noted down. Tests that need a
// dictation controller call register_dictator() themselves.
struct ShellCommands : CommandsFixture, ::testing::Test {
    ShellCommands() {
        // The section slot lives for the whole process: start every test with it empty.
        (void)call("settings_take_section");
    }

    // Gives the raw text of the settings, so a test can show that a refused change left the file
    // as it was, byte for byte. A file that cannot be opened reads as an empty string.
    std::string settings_file() {
        std::ifstream in(*settings_path(*app));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(ShellCommands, GetSnapshotAnswersTheStatePayloadExactly) {
    ctl->publish([](Snapshot &s) {
        s.notice = "Hello";
        s.mic = "Desk mic";
    });
    auto answer = call("get_snapshot");
    ASSERT_TRUE(answer);
    // The answer must equal both the Controller's present snapshot and the last event sent to the
    // windows, so a page that asks and a page that listens see the same state.
    EXPECT_EQ(*answer, snapshot_to_value(ctl->current_snapshot()));
    EXPECT_EQ(*answer, json::parse(shell.payloads(kStateEvent).back()));
}

// One arrangement of audio inputs and the list expected from it. The ids in without_config get no
// input format, which keeps a device out of the list even when it has a name.
struct MicCase {
    const char *what;
    std::vector<platform::InputDevice> devices;
    std::optional<std::string> default_id;
    std::vector<std::string> without_config;
    bool list_fails;
    json expected;
};

TEST_F(ShellCommands, ListMicsKeepsNamedInputsAndMarksTheDefaultByName) {
    // In the first case "b" is dropped for having no name and "d" for having no format. The
    // default is "a", called "Desk mic", so "c" is marked as well because it has the same name.
    const std::vector<MicCase> cases = {
        {"named inputs with a default; two devices share the default's name",
         {{"a", "Desk mic"}, {"b", std::nullopt}, {"c", "Desk mic"}, {"d", "Monitor"}, {"e", "Headset"}},
         "a", {"d"}, false,
         json::parse(R"([{"name":"Desk mic","isDefault":true},{"name":"Desk mic","isDefault":true},
                         {"name":"Headset","isDefault":false}])")},
        {"no device", {}, std::nullopt, {}, false, json::array()},
        {"the default's name cannot be read", {{"a", std::nullopt}, {"b", "Headset"}}, "a", {}, false,
         json::parse(R"([{"name":"Headset","isDefault":false}])")},
        {"the list cannot be read", {{"a", "Desk mic"}}, "a", {}, true, json::array()},
    };
    for (const auto &c : cases) {
        audio->devices = c.devices;
        audio->default_id = c.default_id;
        // The devices stay filled in when the listing fails, so the empty answer comes from the
        // error and not from an empty machine.
        audio->list_error = c.list_fails ? std::optional<std::string>("gone") : std::nullopt;
        // The cases use the same ids again. Without this, a format given to "a" or "b" in one case
        // would carry over to the next.
        audio->configs.clear();
        for (const auto &d : c.devices)
            if (std::find(c.without_config.begin(), c.without_config.end(), d.id) == c.without_config.end())
                audio->configs[d.id] = platform::InputConfig{48000, 1, platform::SampleFormat::F32};
        auto answer = ok("list_mics");
        // A listing that fails is answered with an empty list, not an error. The line after checks
        // that the same list was also published.
        EXPECT_EQ(answer, c.expected) << c.what;
        EXPECT_EQ(states().back()["mics"], c.expected) << c.what;
    }
}

TEST_F(ShellCommands, SelectMicSavesPublishesAndReopensAnOpenMicrophone) {
    // The count runs through the whole test: 0 while nothing is open, 1 after the reopening, and
    // still 1 during a dictation.
    int opens = 0;
    app->hooks.open_selected_microphone = [&](Controller &) -> std::expected<MicStream, std::string> {
        ++opens;
        return MicStream{};
    };
    // Nothing open: the choice is kept, nothing is opened.
    EXPECT_TRUE(ok("select_mic", {{"name", "Headset"}}).is_null());
    // Read back through the settings rather than the Controller, so this shows that the choice was
    // saved and not just held in memory.
    EXPECT_EQ(settings_deserialize(*app).mic, "Headset");
    EXPECT_EQ(ctl->mic_name(), "Headset");
    EXPECT_EQ(states().back()["mic"], "Headset");
    EXPECT_EQ(opens, 0);

    // An open microphone is closed and opened again on the new choice (here the default).
    ctl->swap_microphone(MicStream{});
    // A null name means the system's default. It is saved as no name at all, so the setting
    // becomes nullopt and the state shows null.
    EXPECT_TRUE(ok("select_mic", {{"name", nullptr}}).is_null());
    EXPECT_EQ(settings_deserialize(*app).mic, std::nullopt);
    EXPECT_TRUE(states().back()["mic"].is_null());
    EXPECT_EQ(opens, 1);

    // A dictation keeps its microphone.
    ctl->publish([](Snapshot &s) { s.phase = Phase::Dictating; });
    EXPECT_TRUE(ok("select_mic", {{"name", "Desk mic"}}).is_null());
    EXPECT_EQ(settings_deserialize(*app).mic, "Desk mic");
    // The choice was saved as before, but the phase held the reopening back, so the count does not
    // move.
    EXPECT_EQ(opens, 1);
}

TEST_F(ShellCommands, OpenSettingsBuildsTheWindowAndLeavesTheSectionForItsPage) {
    // Spaces, line breaks and capitals in the section are tidied away: "  DicTation \n" is kept as
    // "dictation".
    EXPECT_TRUE(ok("open_settings", {{"section", "  DicTation \n"}}).is_null());
    EXPECT_EQ(window_calls, (std::vector<std::string>{"hide:popover"}));
    auto window = shell.window("settings");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->options.page, "settings.html");
    EXPECT_EQ(window->options.title, "Tolva");
    EXPECT_EQ(window->options.width, 660);
    EXPECT_EQ(window->options.height, 620);
    EXPECT_EQ(window->options.background_rgb, 0x121214u);
    EXPECT_TRUE(window->visible);
    // The page of a window just built has had no time to listen, so no event is sent. The section
    // waits in the slot until the page takes it.
    EXPECT_EQ(shell.count("settings:section"), 0u);
    // Taking the section also empties the slot, so the call after it gets null and a later page
    // does not jump to an old section.
    EXPECT_EQ(ok("settings_take_section"), "dictation");
    EXPECT_TRUE(ok("settings_take_section").is_null());

    // A second call finds the window: no second one is built.
    EXPECT_TRUE(ok("open_settings").is_null());
    EXPECT_EQ(shell.windows.size(), 1u);
}

TEST_F(ShellCommands, AWindowThatCannotBeBuiltLeavesTheSectionPending) {
    // Makes the building of the window fail. The command still answers null, and the section
    // outlives the failure.
    shell.create_window_error = "no display";
    EXPECT_TRUE(ok("open_settings", {{"section", "meetings"}}).is_null());
    EXPECT_FALSE(shell.window("settings"));
    EXPECT_EQ(ok("settings_take_section"), "meetings");
}

TEST_F(ShellCommands, OpenSettingsOnAnOpenWindowShowsItAndSendsTheSection) {
    // The window is made directly through the shell, so the command finds it already there and no
    // section is pending from an earlier call.
    platform::WindowOptions hidden;
    hidden.label = "settings";
    hidden.page = "settings.html";
    ASSERT_TRUE(shell.create_window(hidden));
    EXPECT_TRUE(ok("open_settings", {{"section", "general"}}).is_null());
    auto window = shell.window("settings");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    auto events = shell.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().window, "settings");
    EXPECT_EQ(events.back().name, "settings:section");
    // Payloads are JSON text, so the quotes are part of the expected string.
    EXPECT_EQ(events.back().payload, "\"general\"");
    EXPECT_TRUE(ok("settings_take_section").is_null()); // the event delivered it

    // Without a section nothing is sent.
    EXPECT_TRUE(ok("open_settings").is_null());
    // The count stays at the one event from the first call: opening without a section only shows
    // the window.
    EXPECT_EQ(shell.count("settings:section"), 1u);
}

TEST_F(ShellCommands, AnUnknownSectionKeepsTheOlderOne) {
    EXPECT_TRUE(ok("open_settings", {{"section", "meetings"}}).is_null());
    // "privacy" is not a known section. The command ignores it without an error and does not
    // overwrite the pending "meetings".
    EXPECT_TRUE(ok("open_settings", {{"section", "privacy"}}).is_null());
    EXPECT_EQ(ok("settings_take_section"), "meetings");
}

TEST_F(ShellCommands, ASectionThatCannotBeSentStaysForThePage) {
    // Only the label is entered, which is enough for the command to treat the window as open and
    // try the event.
    shell.windows.insert("settings");
    shell.emit_fails = true;
    EXPECT_TRUE(ok("open_settings", {{"section", "shortcuts"}}).is_null());
    shell.emit_fails = false;
    // The slot is emptied only when the event goes out, so after a failed one the page can still
    // fetch the section.
    EXPECT_EQ(ok("settings_take_section"), "shortcuts");
}

TEST_F(ShellCommands, MeetingsUpdateChecksKeepDaysBeforeSavingAnything) {
    // 30 is the highest value allowed, so this checks that the limit itself is accepted.
    EXPECT_TRUE(ok("meetings_update", {{"patch", {{"keepDays", 30}}}}).is_null());
    EXPECT_EQ(settings_deserialize(*app).meetings_keep_days, 30u);
    EXPECT_EQ(states().back()["meeting"]["keepDays"], 30);

    std::string before = settings_file();
    std::size_t events = shell.count(kStateEvent);
    // The patch pairs a value one past the limit with a valid switch. The whole patch has to be
    // refused, and the checks below look for traces of the valid half.
    EXPECT_EQ(rejected("meetings_update", {{"patch", {{"keepDays", 31}, {"enabled", true}}}}),
              "Keep recordings between 0 and 30 days.");
    EXPECT_EQ(settings_file(), before);
    EXPECT_EQ(settings_deserialize(*app).meetings_enabled, std::nullopt);
    EXPECT_EQ(shell.count(kStateEvent), events);
    // The patch held the meetings switch, which would register the shortcuts again if it were
    // applied before the days are checked.
    EXPECT_TRUE(shortcut_registrations.empty());
}

TEST_F(ShellCommands, MeetingsUpdateSavesTheGivenKeysAndReRegistersShortcutsOnTheSwitch) {
    register_dictator();
    EXPECT_TRUE(ok("meetings_update", {{"patch", json::object()}}).is_null());
    // An empty patch succeeds but neither registers shortcuts nor refreshes the dictation.
    EXPECT_TRUE(shortcut_registrations.empty());
    EXPECT_EQ(dictator->refreshes.load(), 0);

    // Turns the shortcuts off beforehand, so the registration below must pass on the saved setting
    // and not simply true.
    update_settings(*app, [](Settings &s) { s.hotkey_off = true; });
    EXPECT_TRUE(ok("meetings_update", {{"patch", {{"enabled", true}, {"liveText", false}, {"askCalls", nullptr}}}}).is_null());
    auto saved = settings_deserialize(*app);
    EXPECT_EQ(saved.meetings_enabled, true);
    EXPECT_EQ(saved.meetings_live_text, false);
    // A null in the patch counts as a key that was not given, so the setting stays unset. This
    // differs from liveText, where false is saved as a real choice.
    EXPECT_EQ(saved.meetings_ask_calls, std::nullopt);
    EXPECT_EQ(states().back()["meeting"]["enabled"], true);
    EXPECT_EQ(shortcut_registrations, std::vector<bool>{false}); // the shortcuts are off
    EXPECT_EQ(dictator->refreshes.load(), 1);
}

TEST_F(ShellCommands, AboutCreditsIsOneMarkdownDocumentEndingWithTheSounds) {
    auto text = ok("about_credits");
    ASSERT_TRUE(text.is_string());
    std::string doc = text.get<std::string>();
    // Searching backwards from position 0 can match only at the very start, so the result is 0 or
    // npos.
    EXPECT_EQ(doc.rfind("# ", 0), 0u);
    EXPECT_NE(doc.find("\n## ggml\n"), std::string::npos);
    // Finds the last second-level heading, which shows that no other section follows the sounds.
    auto last = doc.rfind("\n## ");
    ASSERT_NE(last, std::string::npos);
    // "\n## Sounds" is ten characters long: the line break, two signs, a space and six letters.
    EXPECT_EQ(doc.substr(last, 10), "\n## Sounds");
}

TEST_F(ShellCommands, TheNoEffectDictationCommandsOnlyTakeTheDictator) {
    register_dictator();
    std::size_t events = shell.count(kStateEvent);
    for (const char *name : {"start_dictation", "stop_dictation"}) EXPECT_TRUE(ok(name).is_null()) << name;
    // No build downloads a model: the answer says where a person puts it, and nothing is touched.
    EXPECT_EQ(rejected("dictation_download_model"), dictator->placement);
    EXPECT_EQ(dictator->deletions.load(), 0);
    // None of the three commands may publish a state. The count was taken after the dictator was
    // registered, so its set-up does not matter.
    EXPECT_EQ(shell.count(kStateEvent), events);
    EXPECT_EQ(dictator->refreshes.load(), 0);

    EXPECT_TRUE(ok("dictation_refresh").is_null());
    EXPECT_EQ(dictator->refreshes.load(), 1);
}

TEST_F(ShellCommands, DictationCopyWritesTheChosenEntryToTheClipboard) {
    register_dictator();
    // The newest entry comes first, so index 1 gives "older" and index 0 gives "newest".
    dictator->recent = {"newest", "older"};
    EXPECT_EQ(ok("dictation_copy", {{"index", 1}}), true);
    EXPECT_EQ(ok("dictation_copy", {{"index", 0}}), true);
    EXPECT_EQ(clipboard->texts(), (std::vector<std::string>{"older", "newest"}));
    EXPECT_EQ(ok("dictation_copy", {{"index", 2}}), false); // past the end: the clipboard is untouched
    // From here the clipboard refuses every write. The index is valid, so the false below reports
    // the failed write and not a missing entry.
    clipboard->fail_with = "no display";
    EXPECT_EQ(ok("dictation_copy", {{"index", 0}}), false);
    // Still the two texts from the start: neither the index past the end nor the failed write
    // added one.
    EXPECT_EQ(clipboard->texts().size(), 2u);
}

TEST_F(ShellCommands, DictationCopyOnAnEmptyHistoryAnswersFalse) {
    register_dictator();
    EXPECT_EQ(ok("dictation_copy", {{"index", 0}}), false);
    EXPECT_TRUE(clipboard->texts().empty());
}

TEST_F(ShellCommands, DictationClearRecentEmptiesTheHistoryAndPublishes) {
    register_dictator();
    dictator->recent = {"one", "two"};
    // The fake dictator's history and the list in the snapshot are separate, so both are filled
    // and both must come out empty.
    ctl->publish([](Snapshot &s) { s.dictation.recent = {{"one", 1, 1}, {"two", 2, 2}}; });
    const std::size_t events = shell.count(kStateEvent);
    EXPECT_TRUE(ok("dictation_clear_recent").is_null());
    EXPECT_TRUE(dictator->recent.empty());
    EXPECT_TRUE(ctl->current_snapshot().dictation.recent.empty());
    // Exactly one event, so the windows see the emptied list in a single step.
    EXPECT_EQ(shell.count(kStateEvent), events + 1);
}

TEST_F(ShellCommands, ModelCommandsRunTheDictatorsDeleteAndCancel) {
    register_dictator();
    EXPECT_TRUE(ok("settings_delete_model").is_null());
    EXPECT_EQ(dictator->deletions.load(), 1);
    // Without a downloader a download again would only delete: the model stays.
    EXPECT_EQ(rejected("settings_redownload_model"), dictator->placement);
    // The refused second download must not have deleted the installed model first, so the count
    // stays at 1.
    EXPECT_EQ(dictator->deletions.load(), 1);
    // A reason returned by the dictator reaches the caller unchanged as the command's error.
    dictator->delete_refusal = "A download is running.";
    EXPECT_EQ(rejected("settings_delete_model"), "A download is running.");
    EXPECT_TRUE(ok("dictation_cancel_download").is_null());
    EXPECT_EQ(dictator->download_cancels.load(), 1);
    EXPECT_TRUE(ok("dictation_use_takt_model").is_null());
    EXPECT_EQ(dictator->takt_copies.load(), 1);
}

TEST_F(ShellCommands, InputMonitoringAllowRemembersTheAskAndRequestsWithThePreviousFlag) {
    register_dictator();
    EXPECT_TRUE(ok("input_monitoring_allow").is_null());
    // The ask is remembered after the first call, and that is what makes the second call pass
    // true.
    EXPECT_TRUE(settings_deserialize(*app).input_monitoring_asked);
    EXPECT_TRUE(ok("input_monitoring_allow").is_null());
    std::lock_guard lock(dictator->asks_lock);
    // The first call only asks; the second, with the flag already saved, also opens the pane.
    EXPECT_EQ(dictator->input_monitoring_asks, (std::vector<bool>{false, true}));
    // Each of the two calls also refreshes the dictation, whichever flag it passed on.
    EXPECT_EQ(dictator->refreshes.load(), 2);
}

TEST_F(ShellCommands, SetHotkeySavesTheSwitchAndRegistersAccordingly) {
    EXPECT_TRUE(ok("set_hotkey", {{"on", false}}).is_null());
    // The setting is stored the other way round: "on": false is saved as hotkey_off = true.
    EXPECT_TRUE(settings_deserialize(*app).hotkey_off);
    EXPECT_TRUE(ok("set_hotkey", {{"on", true}}).is_null());
    EXPECT_FALSE(settings_deserialize(*app).hotkey_off);
    // The registration gets the value of "on" itself, not the inverted one that is saved, and it
    // runs once for each call.
    EXPECT_EQ(shortcut_registrations, (std::vector<bool>{false, true}));
}

TEST_F(ShellCommands, RevealLogsCreatesAndOpensTheLogsFolder) {
    EXPECT_TRUE(ok("reveal_logs").is_null());
    // Checked on disk, because the command has to create the folder before the shell is asked to
    // open it.
    EXPECT_TRUE(std::filesystem::is_directory(*app->paths().logs_dir));
    EXPECT_EQ(shell.opened(), std::vector<std::string>{app->paths().logs_dir->string()});
}

TEST_F(ShellCommands, QuitWhileIdleEndsTheLoop) {
    EXPECT_TRUE(ok("quit").is_null());
    // A single exit with code 0: with nothing in progress, quitting asks no question first.
    EXPECT_EQ(shell.exits(), std::vector<int>{0});
}

} // namespace
} // namespace tolva::test
