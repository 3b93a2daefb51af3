// Files in the data folders that are not what the program wrote there: a FIFO, a link to
// /dev/zero, a file far larger than its format allows, a folder. Each reader refuses it at once,
// reads no more than its limit, says so once in the log, and goes on as with an unreadable file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "base/atomic_file.h"
#include "base/log.h"
#include "app/migration.h"
#include "captured_log.h"
#include "hostile_files.h"
#include "outbox/outbox.h"
#include "state/settings.h"
#include "temp_dir.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Kind = HostileFile;

const char *kind_name(Kind kind) { return hostile_file_name(kind); }

// Over the limit by one byte, sparse.
void make(Kind kind, const fs::path &path, std::size_t limit) { make_hostile_file(kind, path, limit + 1); }

// Runs `read` with a deadline. A reader that blocks on a FIFO is let go by opening its other end,
// so a failing case ends instead of hanging the test program.
void within_deadline(const fs::path &path, const std::function<void()> &read) {
    auto done = std::async(std::launch::async, read);
    if (done.wait_for(10s) == std::future_status::ready) return done.get();
    ADD_FAILURE() << "the reader blocked on " << path;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    done.wait();
}

constexpr Kind kKinds[] = {Kind::Fifo, Kind::LinkToZero, Kind::Oversize, Kind::Folder};

TEST(DataFiles, TheSharedReaderTakesRegularFilesWithinTheirLimitOnly) {
    TempDir dir;
    dir.write("ten", "0123456789");
    EXPECT_EQ(read_regular_file(dir.path() / "ten", 10).value_or("?"), "0123456789");
    EXPECT_EQ(read_regular_file(dir.path() / "ten", 9).error(), FileRefusal::TooLarge);
    EXPECT_EQ(read_regular_file_prefix(dir.path() / "ten", 4).value_or("?"), "0123");
    EXPECT_EQ(read_regular_file(dir.path() / "missing", 10).error(), FileRefusal::CannotOpen);
    fs::create_symlink(dir.path() / "ten", dir.path() / "link");
    EXPECT_EQ(read_regular_file(dir.path() / "link", 10).error(), FileRefusal::NotRegular);
    EXPECT_EQ(read_regular_file(dir.path() / "link", 10, FinalLink::Follow).value_or("?"), "0123456789");
    fs::create_symlink("/dev/zero", dir.path() / "zero");
    EXPECT_EQ(read_regular_file(dir.path() / "zero", 10, FinalLink::Follow).error(), FileRefusal::NotRegular);
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    within_deadline(dir.path() / "fifo", [&] {
        EXPECT_EQ(read_regular_file(dir.path() / "fifo", 10, FinalLink::Follow).error(), FileRefusal::NotRegular);
    });
}

TEST(DataFiles, SettingsThatAreNoRegularFileGiveTheDefaultsAndAreReplacedByTheNextSave) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        TempDir dir;
        const fs::path path = dir.path() / "app.tolva.desktop" / "settings.json";
        make(kind, path, kSettingsFileMaxBytes);
        CapturedLog log({std::string(kDefaultTarget)});
        within_deadline(path, [&] { EXPECT_EQ(load_settings_file(path), Settings{}); });
        EXPECT_EQ(log.count("[tolva] not reading " + path.string()), 1u);
        within_deadline(path, [&] { EXPECT_EQ(load_settings_file(path), Settings{}); });
        EXPECT_EQ(log.count("[tolva] not reading " + path.string()), 1u) << "said once, not at every read";

        if (kind == Kind::Folder) continue; // a folder in its place is not removed by a save
        Settings changed;
        changed.onboarded = true;
        ASSERT_TRUE(save_settings_file(changed, path).has_value());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(load_settings_file(path), changed);
    }
}

TEST(DataFiles, AJournalThatIsNoRegularFileIsSkippedAndKept) {
    Entry good;
    good.id = "abcdefABCDEF";
    good.server = "http://127.0.0.1:1";
    good.reason = "user";
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        TempDir dir;
        const fs::path outbox = dir.path() / "outbox";
        write_outbox_entry(outbox, good);
        const fs::path bad = outbox / "0123456789ab.json";
        make(kind, bad, kOutboxJournalMaxBytes);
        CapturedLog log({"tolva_app_lib::outbox"});
        within_deadline(bad, [&] { EXPECT_EQ(list_outbox_entries(outbox), std::vector<Entry>{good}); });
        EXPECT_EQ(log.count("[tolva] not reading " + bad.string()), 1u);
        EXPECT_TRUE(fs::exists(fs::symlink_status(bad))) << "a journal is never deleted for what it is";
    }
}

TEST(DataFiles, TheEarlierAppsSettingsAreCarriedOverOnlyWhenTheyAreAFile) {
    const std::string earlier_settings = R"({"mic":"old"})";
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        {
            // The earlier app's settings.json is the odd one: not carried, the rest still is.
            TempDir dir;
            const fs::path data = dir.path() / "app.tolva.desktop", earlier = dir.path() / "app.vantle.desktop";
            make(kind, earlier / "settings.json", kSettingsFileMaxBytes);
            dir.write("app.vantle.desktop/history.json", "h");
            CapturedLog log({std::string(kDefaultTarget)});
            within_deadline(earlier / "settings.json", [&] { migrate_from_earlier_app(data); });
            EXPECT_FALSE(fs::exists(fs::symlink_status(data / "settings.json")));
            EXPECT_EQ(read_file(data / "history.json"), "h");
            EXPECT_TRUE(fs::exists(data / kMigrationMarker));
            if (kind != Kind::Folder) {
                EXPECT_EQ(log.count("[tolva] not reading " + (earlier / "settings.json").string()), 1u);
            }
        }
        {
            // The program's own settings.json is the odd one: it counts as unreadable, so the earlier
            // settings take its place.
            TempDir dir;
            const fs::path data = dir.path() / "app.tolva.desktop";
            make(kind, data / "settings.json", kSettingsFileMaxBytes);
            fs::create_directories(dir.path() / "app.vantle.desktop");
            dir.write("app.vantle.desktop/settings.json", earlier_settings);
            within_deadline(data / "settings.json", [&] { migrate_from_earlier_app(data); });
            if (kind == Kind::Folder) continue; // a folder is not replaced by a file
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "settings.json")));
            EXPECT_EQ(read_file(data / "settings.json"), earlier_settings);
        }
    }
}

} // namespace
} // namespace tolva::test
