// Meeting folders on a real disk: names and paths, journal writes that a crash cannot tear, the part
// count with its clean-up, the transcript check and the free-space measure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "outbox/meeting_folders.h"
#include "temp_dir.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// Exercises the functions that name, fill and inspect a meeting's folder, mostly against temporary
// directories. The path checks use a made-up base and need nothing on disk. The other tests build
// a folder's contents by hand or through write_journal, then compare what the readers report with
// what is left on disk. Each test makes its own directories, so none depends on another having
// run.
Journal sample_journal() {
    return new_journal("pending-0a1b2c3d", std::nullopt, "https://tolva.test", std::nullopt, 10'800'000, 1);
}

TEST(MeetingFolders, NamesAndPaths) {
    const fs::path base = "/data/meetings";
    EXPECT_EQ(meeting_folder_path(base, "AbCdEfGhIj_-"), base / "AbCdEfGhIj_-");
    EXPECT_EQ(meeting_folder_path(base, "pending-0a1b2c3d"), base / "pending-0a1b2c3d");
    // Each name breaks one rule: a non-hex digit, seven digits instead of eight, a parent
    // reference, a slash, eleven characters instead of twelve. "journal.json" does have twelve
    // characters, so only its dot rules it out.
    for (std::string name : {"pending-0a1b2c3G", "pending-0a1b2c3", "..", "AbCdEfGhIjK/", "AbCdEfGhIjK", "journal.json"}) {
        EXPECT_FALSE(is_meeting_folder_name(name)) << name;
        EXPECT_FALSE(meeting_folder_path(base, name)) << name;
    }
    EXPECT_TRUE(is_pending_meeting_id(new_pending_meeting_id()));
    EXPECT_EQ(recording_url("https://tolva.test", "AbCdEfGhIjKl"), "https://tolva.test/r/AbCdEfGhIjKl");
    EXPECT_FALSE(recording_url("https://tolva.test", std::nullopt));
}

TEST(MeetingFolders, AnInterruptedWriteLeavesThePreviousJournal) {
    test::TempDir dir;
    auto journal = sample_journal();
    write_journal(dir.path(), journal);
    auto next = journal;
    // The changed total makes the two journals unequal, so the reads below show which one is on
    // disk.
    next.total = 7;
    write_journal(dir.path(), next, WriteInterruption{20});
    EXPECT_EQ(read_journal(dir.path()), journal);
    EXPECT_TRUE(fs::exists(dir.path() / "journal.json.tmp")) << "the cut-off write is left in its temporary file";
    write_journal(dir.path(), next);
    EXPECT_EQ(read_journal(dir.path()), next);
    EXPECT_EQ(fs::status(dir.path() / "journal.json").permissions() & fs::perms::others_write, fs::perms::none)
        << "created through the umask";

    // Writing into an absent folder must neither throw nor leave a journal that can be read back.
    write_journal(dir.path() / "missing", journal);
    EXPECT_FALSE(read_journal(dir.path() / "missing"));
}

TEST(MeetingFolders, CountingPartsClearsLeftoverTemporaryFiles) {
    test::TempDir dir;
    for (std::string name : {"0", "1", "+2", "007", "5.tmp", "transcript.json.tmp", "journal.json.tmp", "journal.json",
                             "x3", "-4", "99999999999", " 8", "8 "})
        dir.write(name, "bytes");
    // The result is the highest part number plus one, not the number of files: 7 + 1 = 8 despite
    // the gaps. Accepting " 8" or "8 " would give 9.
    EXPECT_EQ(count_meeting_parts(dir.path()), 8u) << "007 is part 7";
    EXPECT_FALSE(fs::exists(dir.path() / "5.tmp"));
    EXPECT_FALSE(fs::exists(dir.path() / "transcript.json.tmp"));
    EXPECT_TRUE(fs::exists(dir.path() / "journal.json.tmp"));

    test::TempDir empty;
    EXPECT_EQ(count_meeting_parts(empty.path()), 0u);
    EXPECT_EQ(count_meeting_parts(empty.path() / "absent"), 0u);
    empty.write("4294967295", "");
    // Highest plus one would wrap to 0 in 32 bits here, so the count stays at the maximum. The
    // file is empty, so its name alone counts.
    EXPECT_EQ(count_meeting_parts(empty.path()), std::numeric_limits<std::uint32_t>::max());
}

TEST(MeetingFolders, OnlyAHandedOverFolderWithWordsHoldsAVerifiedTranscript) {
    test::TempDir dir;
    EXPECT_FALSE(transcript_has_words(dir.path(), MeetingState::HandedOver)) << "no file";
    dir.write("transcript.json", R"({"words":[{"t0_ms":0,"t1_ms":1,"text":"hi","channel":0,"speaker":"me"}]})");
    EXPECT_TRUE(transcript_has_words(dir.path(), MeetingState::HandedOver));
    // The file is unchanged from the line above, so the state alone turns the answer to false.
    EXPECT_FALSE(transcript_has_words(dir.path(), MeetingState::Gone));
    EXPECT_FALSE(transcript_has_words(dir.path(), MeetingState::Stopped));
    // The word itself is complete, but the closing "]}" is missing, so the text is not valid JSON.
    dir.write("transcript.json", R"({"words":[{"t0_ms":0,"t1_ms":1,"text":"hi","channel":0,"speaker":"me"})");
    EXPECT_FALSE(transcript_has_words(dir.path(), MeetingState::HandedOver)) << "a partly written file";
}

TEST(MeetingFolders, FreeSpace) {
    test::TempDir dir;
    const auto free = free_disk_bytes(dir.path());
    EXPECT_GT(free, 0u);
    // The maximum is the answer when space can't be measured, so a real reading must stay below
    // it.
    EXPECT_LT(free, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(free_disk_bytes(dir.path() / "does" / "not" / "exist"), std::numeric_limits<std::uint64_t>::max());
    // The explicit length 3 keeps the NUL inside the path; without it the string would end at "a".
    EXPECT_EQ(free_disk_bytes(fs::path(std::string("a\0b", 3))), std::numeric_limits<std::uint64_t>::max());
}

} // namespace
} // namespace tolva
