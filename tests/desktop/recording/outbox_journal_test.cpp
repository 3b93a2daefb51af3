// Recording ids, data-folder paths and the outbox journal files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "outbox/outbox.h"
#include "peak_memory.h"
#include "temp_dir.h"

namespace {

using namespace tolva;
namespace fs = std::filesystem;

// Pins down the rules for recording ids and the paths built from them, the text form of a journal,
// and how journal files are written, listed and removed. The id check comes first because paths
// are derived from ids: an id that fails it must yield no path, so nothing is written outside the
// outbox folder. The journal tests share sample() and go from text to Entry and back, then through
// real files in a temporary folder. The last tests cover the memory cost of reading a journal full
// of gaps and which segment file names count as numbers.
TEST(RecordingId, ExactlyTwelveSafeCharacters) {
    // Length is counted in bytes: the name with é has 11 letters but 12 bytes in UTF-8, so it has
    // the right length and fails on its characters. The rows with a slash, dots or a space are
    // also 12 long, for the same reason.
    const std::pair<const char *, bool> cases[] = {
        {"abcDEF012-_x", true}, {"abcdefghijk", false},  {"abcdefghijklm", false}, {"abc/efghijkl", false},
        {"..cdefghijkl", false}, {"abc efghijkl", false}, {"abcdéfghijk", false},  {"", false},
        {"____________", true},
    };
    for (const auto &[text, ok] : cases) EXPECT_EQ(parse_recording_id(text).has_value(), ok) << text;
}

TEST(Paths, ChildFoldersAndJournalsStayInsideTheirFolder) {
    const fs::path base = "/data/segments";
    EXPECT_EQ(checked_child_dir(base, "abcdefghijkl"), fs::path("/data/segments/abcdefghijkl"));
    // Exactly 12 characters, so a length check alone would accept it and the path would climb out
    // of the base folder.
    EXPECT_FALSE(checked_child_dir(base, "../../etc/pa"));
    EXPECT_FALSE(checked_child_dir(base, "abcdefghijk"));
    EXPECT_EQ(outbox_journal_path("/data/outbox", "abcdefghijkl", ".json"), fs::path("/data/outbox/abcdefghijkl.json"));
    EXPECT_EQ(outbox_journal_path("/data/outbox", "abcdefghijkl", ".json.tmp"),
              fs::path("/data/outbox/abcdefghijkl.json.tmp"));
    EXPECT_FALSE(outbox_journal_path("/data/outbox", "abc/efghijkl", ".json"));
    EXPECT_TRUE(same_path("/a//b/./c", "/a/b/c"));
    EXPECT_FALSE(same_path("/a/b", "/a/c"));
    EXPECT_EQ(app_data_subdir(fs::path("/home/u/.local/share/app.tolva.desktop"), "outbox"),
              fs::path("/home/u/.local/share/app.tolva.desktop/outbox"));
    // With no data folder known, the fallback path still ends in the app's own folder followed by
    // the requested one.
    EXPECT_EQ(app_data_subdir(std::nullopt, "outbox").parent_path().filename(), "app.tolva.desktop");
}

// The serialization test compares whole strings built from these values, so a change here needs
// the same change there. relay_owner, stopped and declared keep their defaults, which shows how
// unset fields are written.
Entry sample() {
    Entry e;
    e.id = "AbCdEfGhIjKl";
    e.server = "https://tolva.example";
    e.total = 7;
    e.duration_ms = 12345;
    e.reason = "user";
    e.audio_gaps = {{1000, 2500}};
    e.created_at = 1765000000000;
    return e;
}

// Compares exact text, so key order and spacing are part of the format. Unset optionals are
// written as null, not left out. declared has three states: null when nothing has been recorded
// about it, false when the total is still owed, and true.
TEST(Journal, WrittenCompactInDeclaredKeyOrder) {
    EXPECT_EQ(serialize_entry(sample()),
              R"({"id":"AbCdEfGhIjKl","server":"https://tolva.example","total":7,"durationMs":12345,"relayOwner":null,)"
              R"("reason":"user","audioGaps":[[1000,2500]],"stopped":false,"declared":null,"createdAt":1765000000000})");
    Entry e = sample();
    e.relay_owner = "tok";
    e.stopped = true;
    e.declared = false;
    e.audio_gaps.clear();
    EXPECT_EQ(serialize_entry(e),
              R"({"id":"AbCdEfGhIjKl","server":"https://tolva.example","total":7,"durationMs":12345,"relayOwner":"tok",)"
              R"("reason":"user","audioGaps":[],"stopped":true,"declared":false,"createdAt":1765000000000})");
    EXPECT_EQ(parse_entry(serialize_entry(e)), e);
}

// Separates what a reader must tolerate from what it must refuse. Unknown keys, any order and
// missing optional keys are accepted; a missing required key, a wrong type, or anything but
// whitespace after the object makes the whole journal unreadable. The total 4294967296 is 2^32,
// one more than a 32-bit field holds.
TEST(Journal, ReadingRules) {
    struct Case {
        const char *name;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"any key order, unknown keys, optional keys missing",
         R"({"createdAt":1,"x":true,"stopped":true,"audioGaps":[],"reason":"cap","durationMs":0,"total":0,"server":"s","id":"abcdefghijkl"})",
         true},
        {"trailing whitespace", R"({"createdAt":1,"stopped":true,"audioGaps":[],"reason":"cap","durationMs":0,"total":0,"server":"s","id":"abcdefghijkl"}  )" "\n", true},
        {"trailing text", R"({"createdAt":1,"stopped":true,"audioGaps":[],"reason":"cap","durationMs":0,"total":0,"server":"s","id":"abcdefghijkl"}x)", false},
        {"missing reason", R"({"createdAt":1,"stopped":true,"audioGaps":[],"durationMs":0,"total":0,"server":"s","id":"abcdefghijkl"})", false},
        {"negative total", R"({"createdAt":1,"stopped":true,"audioGaps":[],"reason":"r","durationMs":0,"total":-1,"server":"s","id":"abcdefghijkl"})", false},
        {"total beyond 32 bits", R"({"createdAt":1,"stopped":true,"audioGaps":[],"reason":"r","durationMs":0,"total":4294967296,"server":"s","id":"abcdefghijkl"})", false},
        {"gap with three numbers", R"({"createdAt":1,"stopped":true,"audioGaps":[[1,2,3]],"reason":"r","durationMs":0,"total":0,"server":"s","id":"abcdefghijkl"})", false},
        {"declared as text", R"({"createdAt":1,"stopped":true,"declared":"yes","audioGaps":[],"reason":"r","durationMs":0,"total":0,"server":"s","id":"abcdefghijkl"})", false},
        {"not an object", "[1,2]", false},
        {"empty", "", false},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_entry(c.text).has_value(), c.ok) << c.name;
    const auto e = parse_entry(cases[0].text);
    ASSERT_TRUE(e);
    // Keys missing from the text leave the optionals unset, the same result as an explicit null.
    EXPECT_EQ(e->relay_owner, std::nullopt);
    EXPECT_EQ(e->declared, std::nullopt);
}

TEST(Journal, FilesArePrivateAndReplacedWhole) {
    tolva::test::TempDir dir;
    const fs::path folder = dir.path() / "data" / "outbox";
    Entry e = sample();
    write_outbox_entry(folder, e);
    struct stat st {};
    ASSERT_EQ(stat((folder / "AbCdEfGhIjKl.json").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. The file is for its owner
    // alone, and so is the folder, which the write created along with its missing parent.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(folder / "AbCdEfGhIjKl.json.tmp"));

    // A write cut short leaves its temporary file; the journal before it is what the drain reads.
    std::ofstream(folder / "AbCdEfGhIjKl.json.tmp") << R"({"id":"AbCdEf)";
    auto listed = list_outbox_entries(folder);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], e);

    e.total = 9;
    // The cut-off temporary file from the step above is still there, so this also shows that a
    // leftover does not block the next write.
    write_outbox_entry(folder, e);
    listed = list_outbox_entries(folder);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].total, 9u);

    remove_outbox_entry(folder, e.id);
    EXPECT_TRUE(list_outbox_entries(folder).empty());
    remove_outbox_entry(folder, "../../x"); // ignored

    Entry bad = sample();
    // Also 12 characters long. Joined to the outbox folder it would resolve to data/escape, which
    // is the path checked below.
    bad.id = "../escape/ab";
    write_outbox_entry(folder, bad);
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "escape"));
}

TEST(Journal, ListingSkipsWhatIsNotAJournal) {
    tolva::test::TempDir dir;
    const fs::path folder = dir.path();
    write_outbox_entry(folder, sample());
    std::ofstream(folder / "broken.json") << "{not json";
    // A valid journal with a valid id: only its file extension keeps it out of the listing.
    std::ofstream(folder / "notes.txt") << serialize_entry(sample());
    Entry short_id = sample();
    short_id.id = "abcdefghijk";
    std::ofstream(folder / "short.json") << serialize_entry(short_id);
    const auto listed = list_outbox_entries(folder);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "AbCdEfGhIjKl");
    EXPECT_TRUE(fs::exists(folder / "short.json")) << "a journal with a bad id is never deleted";
    EXPECT_TRUE(list_outbox_entries(folder / "missing").empty());
}

// A journal just under the size bound whose audio gaps are nothing but [1,2] pairs; answers their number.
std::size_t write_gap_journal(const fs::path &path) {
    const std::string head = R"({"id":"AbCdEfGhIjKl","server":"https://tolva.example","total":1,"durationMs":1,)"
                             R"("relayOwner":null,"reason":"user","audioGaps":[)";
    const std::string tail = R"(],"stopped":false,"declared":null,"createdAt":1765000000000})";
    // The first pair takes 5 bytes and each further one 6 with its comma, so n pairs need 6n - 1.
    // With 30 bytes of room, 31 / 6 = 5 pairs, which fill 29.
    const std::size_t gaps = (kOutboxJournalMaxBytes - head.size() - tail.size() + 1) / 6;
    std::ofstream out(path, std::ios::binary);
    out << head << "[1,2]";
    for (std::size_t i = 1; i < gaps; ++i) out << ",[1,2]";
    out << tail;
    // The stream is closed as the function returns, so the caller sees the complete file when it
    // asks for its size.
    return gaps;
}

// Reading such a journal keeps its gaps in a list of number pairs: the read costs a small multiple of
// the file's size, not the hundred times a tree of JSON values would.
TEST(Journal, AJournalOfNothingButAudioGapsIsReadInLittleMoreThanItsSize) {
    tolva::test::TempDir dir;
    const std::size_t gaps = write_gap_journal(dir.path() / "AbCdEfGhIjKl.json");
    const auto size = fs::file_size(dir.path() / "AbCdEfGhIjKl.json");
    ASSERT_LE(size, kOutboxJournalMaxBytes);
    ASSERT_GT(size, kOutboxJournalMaxBytes - 16);

    const auto growth = tolva::test::peak_memory_growth([&] {
        const auto listed = list_outbox_entries(dir.path());
        if (listed.size() != 1 || listed[0].audio_gaps.size() != gaps) std::abort();
    });
    ASSERT_TRUE(growth) << "the peak memory cannot be measured here";
    std::cout << "reading a " << size << "-byte journal of " << gaps << " gaps: peak "
              << (*growth >> 20) << " MiB\n";
    EXPECT_GE(*growth, size) << "the measurement missed the read: the file's text alone is this large";
    // In memory a gap is two 64-bit numbers, 16 bytes against about 6 in the file, and a list that
    // grows may briefly hold its old and new storage together. The bound leaves room for that but
    // not for a tree of values.
    EXPECT_LT(*growth, std::uint64_t{200} << 20);

    const auto listed = list_outbox_entries(dir.path());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].audio_gaps.size(), gaps);
    EXPECT_EQ(listed[0].audio_gaps.back(), (std::pair<uint64_t, uint64_t>{1, 2}));
}

TEST(SegmentFiles, OnlyDecimalNamesThatFitIn32Bits) {
    tolva::test::TempDir dir;
    // 4294967295 is the largest 32-bit number and is accepted; the next one is not. Leading zeros
    // are allowed, so 007 counts as 7, while a leading space or a trailing letter rules a name
    // out.
    for (const char *name : {"0", "10", "4294967295", "4294967296", "3a", " 3", "notes.txt", "007"})
        std::ofstream(dir.path() / name) << "x";
    std::vector<uint32_t> numbers;
    for (const auto &item : fs::directory_iterator(dir.path()))
        if (auto n = segment_file_number(item)) numbers.push_back(n->first);
    // Directory iteration has no fixed order, so the numbers are sorted before they are compared.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 7, 10, 4294967295u}));
}

} // namespace
