// The recent dictations: the strict reading of dictations.json, its exact written form and mode,
// the keep limit, adding, and a save that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "captured_log.h"
#include "temp_dir.h"
#include "dictation/recent.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, leaving only permissions. st starts zeroed, so a path that
// cannot be read gives 0, which can never pass for 0600.
unsigned mode_of(const fs::path &p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The entries are told apart by text and time: item i is "entry i" at 1000 + i. The list is not
// trimmed to the keep limit and nothing reaches the disk until save_recent is called.
RecentList numbered(const fs::path &file, std::size_t count) {
    RecentList list{file, {}, kRecentKeepMax};
    for (std::size_t i = 0; i < count; ++i) list.items.push_back({"entry " + std::to_string(i), 1000 + i, 500});
    return list;
}

TEST(RecentDictations, ReadsOnlyTheExactShape) {
    struct Case {
        std::string text;
        std::optional<std::size_t> items; // none: the file is refused
    };
    // Unknown keys are skipped at both levels, key order is free and a missing "items" means an
    // empty list. A missing, repeated or wrongly typed known key refuses the whole text, as do
    // broken JSON and empty input.
    const std::vector<Case> cases = {
        {R"({})", 0},
        {R"({"items":[]})", 0},
        {R"({"items":[{"text":"a","atMs":1,"durationMs":2}],"other":{"x":[1]}})", 1},
        {R"({"items":[{"durationMs":2,"text":"a","atMs":1,"more":true},{"text":"b","atMs":0,"durationMs":0}]})", 2},
        {R"({"items":[{"text":"a","atMs":1}]})", std::nullopt},
        {R"({"items":[{"text":"a","atMs":1,"durationMs":2,"text":"b"}]})", std::nullopt},
        {R"({"items":[],"items":[]})", std::nullopt},
        {R"({"items":[{"text":1,"atMs":1,"durationMs":2}]})", std::nullopt},
        {R"({"items":[{"text":"a","atMs":-1,"durationMs":2}]})", std::nullopt},
        {R"({"items":[{"text":"a","atMs":1.5,"durationMs":2}]})", std::nullopt},
        {R"({"items":[{"text":"a","atMs":"1","durationMs":2}]})", std::nullopt},
        {R"({"items":[{"text":null,"atMs":1,"durationMs":2}]})", std::nullopt},
        {R"({"items":[1]})", std::nullopt},
        {R"({"items":{}})", std::nullopt},
        {R"({"items":null})", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"items":[)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        auto items = deserialize_recent(c.text);
        // This must be an ASSERT: c.items is dereferenced below whenever the text was read, so
        // both sides have to agree first.
        ASSERT_EQ(items.has_value(), c.items.has_value()) << c.text;
        if (items) { EXPECT_EQ(items->size(), *c.items) << c.text; }
    }
    // The time is 2^64 - 1, the largest 64-bit unsigned value. Reading it through a signed integer
    // or a double would change or refuse it.
    auto two = deserialize_recent(R"({"items":[{"text":"Grüße","atMs":18446744073709551615,"durationMs":7}]})");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->front(), (Recent{"Grüße", 18446744073709551615u, 7}));
}

TEST(RecentDictations, WritesTheGoldenFileOwnerOnly) {
    test::TempDir dir;
    RecentList list{dir.path() / "nested" / "dictations.json", {}, kRecentKeepMax};
    // The text mixes non-ASCII letters with the characters JSON must escape: quote, tab, line
    // break, backslash and a control character. The folder "nested" does not exist yet, so the
    // save has to make it as well.
    list.items = {{"Grüße, \"quoted\"\tand a line\nbreak \\ \x01", 1765432100123u, 18446744073709551615u},
                  {"second", 1, 0}};
    save_recent(list);
    EXPECT_EQ(test::read_file(list.file), test::read_file(fs::path(TOLVA_DICTATE_GOLDEN_DIR) / "dictations.json"));
    EXPECT_EQ(mode_of(list.file), 0600u);
    EXPECT_FALSE(fs::exists(list.file.string() + ".tmp"));
    EXPECT_EQ(deserialize_recent(test::read_file(list.file)), list.items);

    // An emptied list is still written as a file with an empty array. Only a limit of 0 or
    // clearing removes the file.
    list.items.clear();
    save_recent(list);
    EXPECT_EQ(test::read_file(list.file), "{\n  \"items\": []\n}");
}

TEST(RecentDictations, FailedSaveKeepsTheOldFileAndSaysSo) {
    test::TempDir dir;
    test::CapturedLog log{{"tolva_dictate::recent"}};
    auto list = numbered(dir.path() / "dictations.json", 3);
    save_recent(list);
    const std::string before = test::read_file(list.file);

    // The temporary name is taken by a folder, so nothing can be written there (also not by root).
    fs::create_directory(list.file.string() + ".tmp");
    // Memory now differs from the file, so a save that did get through would show up in the
    // comparison with the old contents. The failed save must not undo this change in memory
    // either.
    list.items.erase(list.items.begin());
    save_recent(list);
    EXPECT_EQ(test::read_file(list.file), before);
    EXPECT_EQ(list.items.size(), 2u);
    // And a folder that cannot be made.
    RecentList blocked = numbered(dir.path() / "dictations.json" / "below" / "dictations.json", 1);
    // dictations.json is a regular file here, so no folder can be created beneath it.
    save_recent(blocked);

    auto lines = log.lines();
    // One warning for each failed save; the first, successful save logs nothing under this target.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto &line : lines) {
        EXPECT_EQ(line.level, spdlog::level::warn);
        EXPECT_TRUE(line.text.starts_with("[tolva/dictate] could not save the recent dictations: ")) << line.text;
    }
}

TEST(RecentDictations, KeepLimit) {
    test::TempDir dir;
    const auto file = dir.path() / "dictations.json";
    auto list = numbered(file, 30);
    save_recent(list);
    const std::string thirty = test::read_file(file);

    set_recent_limit(list, 50); // unchanged: the file is not touched
    EXPECT_EQ(list.items.size(), 30u);
    // Lowering the limit trims from the back, where the oldest entries are, and rewrites the file:
    // of 30 entries, 0 to 9 stay.
    set_recent_limit(list, 10);
    ASSERT_EQ(list.items.size(), 10u);
    EXPECT_EQ(list.items.front().text, "entry 0");
    EXPECT_EQ(list.items.back().text, "entry 9");
    EXPECT_EQ(deserialize_recent(test::read_file(file))->size(), 10u);
    set_recent_limit(list, 50); // raising brings nothing back and leaves the file
    EXPECT_EQ(list.items.size(), 10u);
    EXPECT_EQ(deserialize_recent(test::read_file(file))->size(), 10u);
    set_recent_limit(list, 20); // more than held: the file stays as it is
    EXPECT_EQ(list.items.size(), 10u);
    EXPECT_NE(test::read_file(file), thirty);

    // A limit of 0 turns the history off: the list is emptied and its file deleted, and a later
    // add must not bring either back.
    set_recent_limit(list, 0);
    EXPECT_TRUE(list.items.empty());
    EXPECT_FALSE(fs::exists(file));
    add_recent_dictation(list, "kept nowhere", 5, 5);
    EXPECT_TRUE(list.items.empty());
    EXPECT_FALSE(fs::exists(file));

    // No setting means 50, and larger values are capped at 50. Zero is a real choice and must not
    // be taken for a missing setting.
    EXPECT_EQ(recent_keep(std::nullopt), 50u);
    EXPECT_EQ(recent_keep(200u), 50u);
    EXPECT_EQ(recent_keep(7u), 7u);
    EXPECT_EQ(recent_keep(0u), 0u);
}

TEST(RecentDictations, AddingPutsTheNewestFirst) {
    test::TempDir dir;
    auto list = numbered(dir.path() / "dictations.json", 0);
    list.keep = 2;
    // Text of white space alone is dropped before anything is saved, so no file appears.
    add_recent_dictation(list, "  \n ", 1, 1);
    EXPECT_TRUE(list.items.empty());
    EXPECT_FALSE(fs::exists(list.file));
    add_recent_dictation(list, "one", 10, 100);
    // The spaces around the word must survive: only wholly blank text is refused, and the rest is
    // stored as given.
    add_recent_dictation(list, " two ", 20, 200);
    add_recent_dictation(list, "three", 30, 300);
    // With keep at 2 the third add pushes out "one", the oldest, in memory and in the file alike.
    const std::vector<Recent> expected = {{"three", 30, 300}, {" two ", 20, 200}};
    EXPECT_EQ(list.items, expected);
    EXPECT_EQ(deserialize_recent(test::read_file(list.file)), expected);
}

TEST(RecentDictations, LoadingAndClearing) {
    test::TempDir dir;
    const auto file = dir.path() / "dictations.json";
    EXPECT_TRUE(load_recent(file).items.empty());
    // The entry lacks durationMs, so the file is refused and loads as an empty list, just like a
    // missing file. The temporary stream closes at the end of this statement, so the text is on
    // disk before the load.
    std::ofstream(file) << R"({"items":[{"text":"a","atMs":1}]})";
    EXPECT_TRUE(load_recent(file).items.empty());
    // 70 entries exceed the limit of 50, so the loaded list must hold only 50. It also has to
    // carry its path, which clear_recent needs to delete the file.
    auto many = numbered(file, 70);
    save_recent(many);
    auto loaded = load_recent(file);
    EXPECT_EQ(loaded.file, file);
    EXPECT_EQ(loaded.items.size(), 50u);
    clear_recent(loaded);
    EXPECT_TRUE(loaded.items.empty());
    EXPECT_FALSE(fs::exists(file));
    clear_recent(loaded); // no file: nothing to report
}

} // namespace
} // namespace tolva
