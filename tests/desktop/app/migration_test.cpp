// Carrying the earlier app's files over: what moves, what merges one level deep, when settings.json
// is copied, the marker, the summary line, and a copy cut short by a crash.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/atomic_file.h"
#include "app/migration.h"
#include "captured_log.h"
#include "json_lists.h"
#include "state/settings.h"
#include "temp_dir.h"
#include "timed_call.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;

// Files below a folder as relative path -> content; folders end in "/".
using Tree = std::map<std::string, std::string>;

// Builds the tree in the map's sorted order. Parents are created for each file, so a tree may name
// "outbox/a.json" without "outbox/"; a folder needs its own entry only when it would otherwise be
// empty. An empty tree creates nothing, not even `root`. Files already there and not named in the
// tree stay, which lets a test add to a folder between runs.
void lay(const fs::path &root, const Tree &tree) {
    for (const auto &[path, content] : tree) {
        if (path.ends_with("/")) {
            fs::create_directories(root / path);
            continue;
        }
        fs::create_directories((root / path).parent_path());
        // The temporary stream closes at the end of the statement, so the content is written out
        // before the code under test reads the file.
        std::ofstream(root / path, std::ios::binary) << content;
    }
}

// The inverse of lay: a folder gets a trailing "/" and empty content, so an empty file "a" and a
// folder "a/" stay distinct when two trees are compared.
Tree read_tree(const fs::path &root) {
    Tree tree;
    // The recursive iterator throws on a missing path. As a result a missing folder and an empty
    // one both read as an empty tree.
    if (!fs::exists(root)) return tree;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(entry.path(), root).string();
        if (entry.is_directory()) tree[rel + "/"] = "";
        else tree[rel] = read_file(entry.path());
    }
    return tree;
}

// The items of the summary line, whose order is the folder listing's.
std::set<std::string> carried_items(const CapturedLog &log) {
    const std::string prefix = "[tolva] carried over from app.vantle.desktop: ";
    std::set<std::string> items;
    for (const auto &line : log.lines()) {
        if (!line.text.starts_with(prefix)) continue;
        std::string rest = line.text.substr(prefix.size());
        // Cuts one item off the front per round. For "outbox, settings.json" the comma is at 6:
        // "outbox" is inserted, 8 characters are erased, and "settings.json" is left for the
        // insert after the loop, since the last item has no comma behind it.
        for (std::size_t comma; (comma = rest.find(", ")) != std::string::npos; rest.erase(0, comma + 2))
            items.insert(rest.substr(0, comma));
        items.insert(rest);
    }
    return items;
}

// `dir` has to stay the first member: the two paths are initialised from it, in declaration order.
// Neither folder is created here, so a test can start with either one missing. They are siblings
// because the migration is handed only the data path.
struct Folders {
    TempDir dir;
    fs::path data = dir.path() / "app.tolva.desktop";
    fs::path earlier = dir.path() / "app.vantle.desktop";
};

TEST(Migration, CarriesOverWhatTheNewFolderDoesNotHave) {
    const std::string earlier_settings = R"({"mic":"old"})";
    struct Case {
        const char *name;
        Tree earlier_before, data_before;
        Tree earlier_after, data_after; // the marker aside
        std::set<std::string> carried;  // the summary line's items (in listing order); none: no line
    };
    // settings.json stays in `earlier_after` even when it was carried, because it is copied; the
    // other carried entries disappear from there, because they are moved.
    const Case cases[] = {
        {"a fresh data folder takes everything",
         {{"outbox/", ""}, {"outbox/a.json", "1"}, {"settings.json", earlier_settings}},
         {},
         {{"settings.json", earlier_settings}},
         {{"outbox/", ""}, {"outbox/a.json", "1"}, {"settings.json", earlier_settings}},
         {"outbox", "settings.json"}},
        {"onboarded settings here are kept",
         {{"settings.json", earlier_settings}},
         {{"settings.json", R"({"onboarded":true})"}},
         {{"settings.json", earlier_settings}},
         {{"settings.json", R"({"onboarded":true})"}},
         {}},
        {"settings not onboarded are replaced",
         {{"settings.json", earlier_settings}},
         {{"settings.json", R"({"onboarded":false})"}},
         {{"settings.json", earlier_settings}},
         {{"settings.json", earlier_settings}},
         {"settings.json"}},
        {"onboarded as a string is not onboarded",
         {{"settings.json", earlier_settings}},
         {{"settings.json", R"({"onboarded":"true"})"}},
         {{"settings.json", earlier_settings}},
         {{"settings.json", earlier_settings}},
         {"settings.json"}},
        {"settings that are not JSON are replaced",
         {{"settings.json", earlier_settings}},
         {{"settings.json", "{\"onboarded\":tr"}},
         {{"settings.json", earlier_settings}},
         {{"settings.json", earlier_settings}},
         {"settings.json"}},
        {"folders merge one level deep",
         {{"models/", ""}, {"models/a", "old a"}, {"models/b", "b"}, {"models/deep/", ""}, {"models/deep/x", "x"}},
         {{"models/", ""}, {"models/a", "new a"}, {"models/deep/", ""}},
         {{"models/", ""}, {"models/a", "old a"}, {"models/deep/", ""}, {"models/deep/x", "x"}},
         {{"models/", ""}, {"models/a", "new a"}, {"models/b", "b"}, {"models/deep/", ""}},
         {"models/b"}},
        {"a file on both sides stays on both",
         {{"dictations.json", "old"}},
         {{"dictations.json", "new"}},
         {{"dictations.json", "old"}},
         {{"dictations.json", "new"}},
         {}},
        {"a folder against a file is left alone",
         {{"segments/", ""}, {"segments/1", "s"}},
         {{"segments", "file"}},
         {{"segments/", ""}, {"segments/1", "s"}},
         {{"segments", "file"}},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // New folders for each case, since a marker left by one case would stop the migration in
        // the next.
        Folders f;
        fs::create_directories(f.earlier);
        lay(f.earlier, c.earlier_before);
        // In the first case the data folder does not exist yet, so the migration has to create it.
        if (!c.data_before.empty()) lay(f.data, c.data_before);
        CapturedLog log({"tolva_app_lib"});
        migrate_from_earlier_app(f.data);
        EXPECT_EQ(read_tree(f.earlier), c.earlier_after);
        Tree data = read_tree(f.data);
        // Erasing both proves the marker was there and takes it out of the tree, so this must come
        // before the comparison with `data_after`.
        EXPECT_EQ(data.erase(".migrated-from-app.vantle.desktop"), 1u) << "the marker is written";
        EXPECT_EQ(data, c.data_after);
        EXPECT_EQ(carried_items(log), c.carried);
        // The set above would hide a summary line logged twice; the count does not.
        EXPECT_EQ(log.count("carried over"), c.carried.empty() ? 0u : 1u);
    }
}

// Whether the user was onboarded here is read in time in step with the file, whatever else it holds:
// 160,000 empty objects in one list in well under a second, a file of the largest size made of them
// in a few seconds at most on a busy machine.
TEST(Migration, SettingsHereOfManyEmptyObjectsAreLookedAtAtOnce) {
    constexpr std::string_view kHead = R"({"onboarded":true,"x":[)";
    const std::size_t largest = copies_within(kSettingsFileMaxBytes, kHead, "{}", "]}");
    for (const std::size_t count : {std::size_t{160'000}, largest}) {
        SCOPED_TRACE(count);
        Folders f;
        // Without settings on the earlier side there would be nothing to copy, and so no need to
        // look at the large file here.
        lay(f.earlier, {{"settings.json", R"({"mic":"old"})"}});
        const std::string here = json_list(kHead, "{}", "]}", count);
        lay(f.data, {{"settings.json", here}});
        // The comma expression gives the lambda a value to return, whatever the migration itself
        // returns.
        const auto run = timed([&] { return (migrate_from_earlier_app(f.data), true); }, std::chrono::seconds(30));
        EXPECT_LT(run.seconds, count == 160'000 ? 1.0 : 10.0);
        // Guards against a quick but wrong answer: settings taken as not onboarded would have been
        // replaced by the earlier ones.
        EXPECT_EQ(read_file(f.data / "settings.json"), here) << "an onboarded user's settings are kept";
    }
}

// The stages share one pair of folders and build on each other, so their order matters: nothing
// there, a file in the folder's place, a real folder, then a late addition.
TEST(Migration, RunsOnceTheEarlierFolderExistsAndNeverAgain) {
    Folders f;
    const fs::path marker = f.data / ".migrated-from-app.vantle.desktop";
    migrate_from_earlier_app(f.data);
    EXPECT_FALSE(fs::exists(marker)) << "no earlier folder: no marker, so a later start tries again";

    std::ofstream(f.dir.path() / "app.vantle.desktop") << "a file, not a folder";
    migrate_from_earlier_app(f.data);
    EXPECT_FALSE(fs::exists(marker));
    // The file has to go before lay can create a folder at the same path.
    fs::remove(f.dir.path() / "app.vantle.desktop");

    lay(f.earlier, {{"outbox/", ""}, {"history.json", "h"}});
    migrate_from_earlier_app(f.data);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(read_file(f.data / "history.json"), "h");

    // The earlier folder is still there with something new to carry, so only the marker can keep
    // later.json from moving.
    lay(f.earlier, {{"later.json", "l"}});
    migrate_from_earlier_app(f.data);
    EXPECT_FALSE(fs::exists(f.data / "later.json")) << "the marker stops every later run";
}

TEST(Migration, TheCopiedSettingsKeepTheirPermissionsAndACutCopyLeavesTheOldFileWhole) {
    Folders f;
    lay(f.earlier, {{"settings.json", R"({"mic":"old","hotkey":"long enough to cut"})"}});
    // Set explicitly so the result does not depend on the umask; a copy created with common
    // default permissions would be readable by others and fail the last check.
    fs::permissions(f.earlier / "settings.json", fs::perms::owner_read | fs::perms::owner_write);
    // Not onboarded, so these settings are due for replacement and both runs get as far as the
    // copy.
    const std::string kept = R"({"onboarded":false,"mic":"new"})";
    lay(f.data, {{"settings.json", kept}});

    migrate_from_earlier_app(f.data, WriteInterruption{10});
    EXPECT_EQ(read_file(f.data / "settings.json"), kept) << "a crash mid-copy must not truncate settings.json";

    // Clears the way for the second run whether or not the cut run left a marker: removing a
    // missing file is not an error.
    fs::remove(f.data / ".migrated-from-app.vantle.desktop");
    migrate_from_earlier_app(f.data);
    EXPECT_EQ(read_file(f.data / "settings.json"), R"({"mic":"old","hotkey":"long enough to cut"})");
    // Equality means the group and other bits must be clear too, not just that the owner can read
    // and write.
    EXPECT_EQ(fs::status(f.data / "settings.json").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
}

} // namespace
} // namespace tolva::test
