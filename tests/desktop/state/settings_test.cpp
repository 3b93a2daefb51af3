// settings.json: the byte-exact writer, the strict loader, crash-safe saving and serialised updates.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "json_lists.h"
#include "state/settings.h"
#include "temp_dir.h"
#include "timed_call.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// Reads an expected file from the golden folder of the source tree. The tests compare against the
// bytes checked in there, so a deliberate change to the written format needs the matching golden
// file changed with it.
std::string golden(const char *name) { return test::read_file(fs::path(TOLVA_TEST_SOURCE_DIR) / "desktop/state/golden" / name); }

// A record whose values are picked to strain the writer and the loader: quotes, a backslash,
// non-ASCII letters and the largest counts. It has to agree with settings_full.json value for
// value, since the writing, reading and saving tests compare the two. After a change here, the
// golden file must change as well.
Settings full_settings() {
    Settings s;
    s.server = "https://staging.tolva.test";
    s.mic = "USB Mic \"Pro\"";
    s.onboarded = true;
    s.screen_requested = true;
    s.system_audio_asked = true;
    s.hotkey_off = true;
    s.dictation_engine = "cohere_nano";
    s.dictation_language = "pt-BR";
    // The second word must come through as plain UTF-8 and the third needs its backslash escaped
    // in JSON, so a mistake in either path shows up in the golden comparison.
    s.dictation_custom_words = {"Tolva", "naïve café", "back\\slash"};
    s.accessibility_asked = true;
    s.dictate_key = "chord";
    s.dictate_chord = "ctrl+shift+d";
    s.dictate_mode = "toggle";
    s.dictation_paste = "copy";
    s.dictation_sounds = false;
    s.dictation_smart_polish = true;
    // 4294967295 is 2^32 - 1, the largest count the loader takes. One more, 4294967296, is among
    // the refused files below.
    s.dictation_keep = 4294967295u;
    s.input_monitoring_asked = true;
    s.takt_import_done = true;
    s.takt_import_note = "Imported from Takt: shortcut, 3 custom words.";
    s.meetings_enabled = true;
    s.jam_enabled = false;
    s.meetings_keep_days = 14;
    // This field is optional, so an explicit false is a different value from unset. A round trip
    // that turned it into null would fail the comparison with this record.
    s.meetings_live_text = false;
    s.meetings_ask_calls = true;
    // 18446744073709551615 is 2^64 - 1. A double cannot hold it exactly, so the number has to stay
    // an integer all the way through writing and reading.
    s.meetings_capability = MeetingsCapability{"https://staging.tolva.test", true, 18446744073709551615ULL};
    s.jam_capability = MeetingsCapability{"https://staging.tolva.test", false, 1700000000000ULL};
    s.island_anchor = "top-right";
    s.island_chat_collapsed = true;
    return s;
}

TEST(SettingsFile, DefaultRecordIsWrittenByteForByte) {
    auto text = settings_text(Settings{});
    EXPECT_EQ(text, golden("settings_default.json"));
    // Counted apart from the golden comparison, so a final line break that slipped into both the
    // writer and the golden file is still noticed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30); // 31 lines, no final line break
}

TEST(SettingsFile, FullRecordIsWrittenByteForByteAndReadsBack) {
    EXPECT_EQ(settings_text(full_settings()), golden("settings_full.json"));
    auto parsed = parse_settings(golden("settings_full.json"));
    // Stops the test here on a refused file, because dereferencing an empty optional on the next
    // line would be undefined behaviour.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, full_settings());
}

// One bad value refuses the whole file. From the flag rows on, each case carries a well-formed
// dictation_sounds beside its defect, so a parser that dropped the bad key and kept the good one
// would return a value and fail.
TEST(SettingsFile, InvalidFilesLoadAsDefaults) {
    // Numbers are judged by how they are written and not only by their value: 1e3 and 10.0 are
    // whole numbers, yet both are refused for a count. The range ends are exact too: 4294967296 is
    // 2^32 and 18446744073709551616 is 2^64, each one past what its field holds.
    const std::pair<const char *, std::string> cases[] = {
        {"empty", ""},
        {"whitespace", " \n\t\r "},
        {"not json", "onboarded=true"},
        {"array", "[]"},
        {"null", "null"},
        {"string", "\"{}\""},
        {"unclosed", "{\"onboarded\": true"},
        {"flag null", R"({"onboarded": null, "dictation_sounds": false})"},
        {"flag as text", R"({"onboarded": "true", "dictation_sounds": false})"},
        {"negative count", R"({"dictation_keep": -1, "dictation_sounds": false})"},
        {"fractional count", R"({"dictation_keep": 2.5, "dictation_sounds": false})"},
        {"count with exponent", R"({"dictation_keep": 1e3, "dictation_sounds": false})"},
        {"count with fraction zero", R"({"meetings_keep_days": 10.0, "dictation_sounds": false})"},
        {"count as text", R"({"dictation_keep": "10", "dictation_sounds": false})"},
        {"count too large", R"({"dictation_keep": 4294967296, "dictation_sounds": false})"},
        {"duplicate known key", R"({"dictation_sounds": false, "dictation_sounds": false})"},
        {"text as number", R"({"mic": 3, "dictation_sounds": false})"},
        {"words null", R"({"dictation_custom_words": null, "dictation_sounds": false})"},
        {"word not text", R"({"dictation_custom_words": ["a", 1], "dictation_sounds": false})"},
        {"tri-state as text", R"({"meetings_enabled": "yes", "dictation_sounds": false})"},
        {"capability without server", R"({"meetings_capability": {"supported": true, "at_ms": 1}, "dictation_sounds": false})"},
        {"capability null server",
         R"({"meetings_capability": {"server": null, "supported": true, "at_ms": 1}, "dictation_sounds": false})"},
        {"capability without at_ms", R"({"jam_capability": {"server": "s", "supported": true}, "dictation_sounds": false})"},
        {"capability negative time",
         R"({"jam_capability": {"server": "s", "supported": true, "at_ms": -1}, "dictation_sounds": false})"},
        {"capability time too large",
         R"({"jam_capability": {"server": "s", "supported": true, "at_ms": 18446744073709551616}, "dictation_sounds": false})"},
        {"capability duplicate key",
         R"({"jam_capability": {"server": "s", "server": "t", "supported": true, "at_ms": 1}, "dictation_sounds": false})"},
        {"capability as list", R"({"jam_capability": [], "dictation_sounds": false})"},
        {"text after object", "{\"dictation_sounds\": false} x"},
        {"second object", "{\"dictation_sounds\": false}{}"},
        {"byte-order mark", "\xEF\xBB\xBF{\"dictation_sounds\": false}"},
        {"not utf-8", "{\"mic\": \"\xFF\xFE\", \"dictation_sounds\": false}"},
    };
    test::TempDir dir;
    for (const auto &[name, text] : cases) {
        // The two entry points report failure differently: the parser returns an empty optional,
        // while the file loader on the next lines turns the same refusal into default settings.
        EXPECT_FALSE(parse_settings(text).has_value()) << name;
        auto path = dir.write("settings.json", text);
        EXPECT_EQ(load_settings_file(path), Settings{}) << name;
        EXPECT_EQ(test::read_file(path), text) << name << ": a discarded file is left untouched";
    }
}

// The counterpart of the refused files: what may be absent, unknown, null or in another order
// without costing the user the rest of the file.
TEST(SettingsFile, ValidPartialFiles) {
    auto only_onboarded = parse_settings(R"({"onboarded": true})");
    ASSERT_TRUE(only_onboarded);
    Settings expected;
    expected.onboarded = true;
    EXPECT_EQ(*only_onboarded, expected);

    // The duplicate rule covers known keys only. Here "theme" appears twice and holds a repeated
    // "a", and the file still loads; a repeated dictation_sounds would refuse it. Blanks around
    // the object are allowed as well.
    auto extra = parse_settings(R"( {"dictation_sounds": false, "theme": "dark", "theme": {"a": 1, "a": 2}} )");
    ASSERT_TRUE(extra);
    EXPECT_FALSE(extra->dictation_sounds);
    // Unknown keys are not carried in Settings, so loading a file and saving it again drops them.
    EXPECT_EQ(settings_text(*extra).find("theme"), std::string::npos);

    // For the optional fields null means unset, whereas null for a plain flag such as onboarded
    // refuses the file.
    auto nulls = parse_settings(R"({"meetings_enabled": null, "meetings_live_text": null, "dictation_keep": 4294967295})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->meetings_enabled.has_value());
    EXPECT_FALSE(nulls->meetings_live_text.has_value());
    EXPECT_EQ(nulls->dictation_keep, 4294967295u);

    // Inside a capability the keys may come in another order and an unknown one is skipped, but
    // server and at_ms have to be there, as the refused cases show.
    auto capability = parse_settings(R"({"meetings_capability": {"at_ms": 5, "extra": [1], "supported": false, "server": "s"}})");
    ASSERT_TRUE(capability);
    EXPECT_EQ(capability->meetings_capability, (MeetingsCapability{"s", false, 5}));
}

// What the file holds besides its keys costs no more than reading it: 160,000 empty objects in one
// list are read in well under a second, a file of the largest size made of them (1.4 million) in a
// few seconds at most on a busy machine (time on the square of the objects would take hours).
TEST(SettingsFile, AFileOfManyEmptyObjectsIsReadAtOnce) {
    // The known flag stands before the long list, so the check at the end of the loop reads a
    // value that came from this file. The list sits under an unknown key, which the loader must
    // still walk through to find the end of the object.
    constexpr std::string_view kHead = R"({"onboarded": true, "x": [)";
    const std::size_t largest = test::copies_within(kSettingsFileMaxBytes, kHead, "{}", "]}");
    for (const std::size_t count : {std::size_t{160'000}, largest}) {
        SCOPED_TRACE(count);
        test::TempDir dir;
        const auto path = dir.write("settings.json", test::json_list(kHead, "{}", "]}", count));
        const auto read = test::timed([&] { return load_settings_file(path); }, std::chrono::seconds(30));
        // The smaller file gets one second and the largest ten. Work growing with the square of
        // the count would overshoot both by far.
        EXPECT_LT(read.seconds, count == 160'000 ? 1.0 : 10.0);
        EXPECT_TRUE(read.value.onboarded);
    }
}

// Neither case is an error for the caller: it gets ordinary default settings and no sign that
// nothing was read.
TEST(SettingsFile, MissingFileOrFolderGivesDefaults) {
    test::TempDir dir;
    EXPECT_EQ(load_settings_file(dir.path() / "none.json"), Settings{});
    EXPECT_EQ(load_settings_file(dir.path()), Settings{}); // a folder cannot be read as a file
}

// Goes through the app instead of a bare path: the app decides the folder, the save creates it,
// and the read at the end finds the file by the same route.
TEST(SettingsFile, SaveCreatesFolderAndLeavesNoTemporaryFile) {
    test::AppFixture f;
    auto path = settings_path(*f.app);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "settings.json");
    EXPECT_EQ(path->parent_path().filename(), "app.tolva.desktop");
    save_settings(full_settings(), *f.app);
    EXPECT_EQ(test::read_file(*path), golden("settings_full.json"));
    // The text is first written beside the real file under the temporary name. Once a save has
    // succeeded, nothing may remain there.
    EXPECT_FALSE(fs::exists(temporary_path(*path)));
    EXPECT_EQ(settings_deserialize(*f.app), full_settings());
}

TEST(SettingsFile, InterruptedWriteLeavesThePreviousFileWhole) {
    test::TempDir dir;
    // The "app" folder does not exist yet, so this first save also shows that the path version
    // creates missing parent folders.
    auto path = dir.path() / "app" / "settings.json";
    ASSERT_TRUE(save_settings_file(full_settings(), path));
    const auto before = test::read_file(path);

    Settings changed = full_settings();
    changed.dictation_custom_words.push_back("lost in the crash");
    // Cuts the write off after 25 bytes, as a crash would. The save must report failure, and the
    // real file must still hold the earlier record, because it is replaced only after the
    // temporary file is complete.
    auto result = save_settings_file(changed, path, WriteInterruption{25});
    EXPECT_FALSE(result);
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_EQ(load_settings_file(path), full_settings());
    EXPECT_EQ(test::read_file(temporary_path(path)).size(), 25u); // the half-written file is the temporary one

    // The 25 bytes left by the broken attempt are still in the temporary file. This save must
    // start that file afresh; appending to it would give text the loader refuses.
    ASSERT_TRUE(save_settings_file(changed, path));
    EXPECT_EQ(load_settings_file(path), changed);
    EXPECT_FALSE(fs::exists(temporary_path(path)));
}

TEST(SettingsFile, NoDataFolderReadsDefaultsAndWritesNothing) {
    test::AppFixture f;
    // Empty AppPaths leave this app without a data folder, so there is no settings path. Saving
    // then quietly does nothing, and reading gives defaults.
    App bare(f.shell, f.clock, *f.tasks, AppPaths{});
    EXPECT_FALSE(settings_path(bare));
    save_settings(full_settings(), bare);
    EXPECT_EQ(settings_deserialize(bare), Settings{});
}

// Each update has to read, change and save as one unit. If two threads both read a list of 10
// words and each added one, the later save would hold 11 words instead of 12 and one update would
// be gone.
TEST(SettingsUpdate, TwoThreadsPatchingLoseNoUpdate) {
    test::AppFixture f;
    constexpr int kEach = 150;
    auto writer = [&](char tag) {
        for (int i = 0; i < kEach; ++i)
            update_settings(*f.app, [&](Settings &s) { s.dictation_custom_words.push_back(tag + std::to_string(i)); });
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    auto words = settings_deserialize(*f.app).dictation_custom_words;
    // Two writers with 150 words each must leave 300.
    EXPECT_EQ(words.size(), 2u * kEach);
    // The total alone could hide a lost word behind a repeated one, so each expected word, a0 to
    // a149 and b0 to b149, is looked up by name.
    for (char tag : {'a', 'b'})
        for (int i = 0; i < kEach; ++i)
            EXPECT_NE(std::find(words.begin(), words.end(), tag + std::to_string(i)), words.end()) << tag << i;
}

TEST(SettingsUpdate, RefusedChangeSavesNothing) {
    test::AppFixture f;
    save_settings(full_settings(), *f.app);
    // A returned text means the change is refused, and the caller gets that text back. The
    // callback has already altered its Settings by then, so this also proves the altered copy is
    // thrown away: the stored dictation_sounds stays false.
    auto refusal = try_update_settings(*f.app, [](Settings &s) -> std::optional<std::string> {
        s.dictation_sounds = true;
        return "Unknown mode.";
    });
    EXPECT_EQ(refusal, "Unknown mode.");
    EXPECT_EQ(settings_deserialize(*f.app), full_settings());
}

// A record counts when its server text equals the asked origin exactly and it is less than
// 86,400,000 ms old, which is 24 x 60 x 60 x 1000. At 86,399,999 ms it still answers; one
// millisecond later it does not. A record from the future counts too: the times are unsigned, so a
// bare now - at_ms would wrap to a huge age and wrongly expire it.
TEST(SettingsCapability, CountsForTheSameOriginForLessThanADay) {
    const std::uint64_t now = 1'700'000'000'000ULL;
    struct Case {
        const char *name;
        std::optional<MeetingsCapability> cap;
        // An empty result means the record tells nothing, while false is a real answer: the server
        // was asked and does not support it.
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"fresh", MeetingsCapability{"https://a", true, now - 1000}, true},
        {"just under a day", MeetingsCapability{"https://a", false, now - 86'399'999}, false},
        {"a day old", MeetingsCapability{"https://a", true, now - 86'400'000}, std::nullopt},
        {"other origin", MeetingsCapability{"https://b", true, now}, std::nullopt},
        {"trailing slash differs", MeetingsCapability{"https://a/", true, now}, std::nullopt},
        {"in the future", MeetingsCapability{"https://a", true, now + 5'000'000}, true},
    };
    for (const auto &c : cases) EXPECT_EQ(capability_support(c.cap, "https://a", now), c.expected) << c.name;
}

} // namespace
} // namespace tolva
