// The meeting journal's file form and reader, its part ledger, the lifecycle changes of a journal,
// and the transcript file with the body that goes to the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>

#include <nlohmann/json.hpp>

#include "json_lists.h"
#include "outbox/meeting_folders.h"
#include "outbox/meeting_journal.h"
#include "peak_memory.h"
#include "temp_dir.h"
#include "timed_call.h"

namespace tolva {
namespace {

using ordered = nlohmann::ordered_json;

// A stopped meeting with every field set.
ordered full_journal() {
    // The object keeps its keys in this order, so its dump can be compared byte for byte with what
    // the writer gives. The ledger fits the total of 5: parts 0 and 1 lie below 2, part 3 is lost
    // ahead and part 4 is acknowledged ahead, which leaves part 2 to send. Part 0 is in "lost" as
    // well, but not in "lost_ahead", because it lies below.
    return ordered::parse(R"({"version":1,"local":"AbCdEfGhIjKl","id":"AbCdEfGhIjKl","server":"https://tolva.test",)"
                          R"("lease":"owner-1","capMs":10800000,"createdAt":1700000000000,"total":5,"durationMs":4200,)"
                          R"("state":"stopped","reason":"user","ledger":{"below":2,"ahead":[4],"lost_ahead":[3],)"
                          R"("lost":[0,3]},"gaps":[[100,250]],"aacDropped":2,"inputDevice":"USB Mic",)"
                          R"("systemHeard":true,"endedAt":1700000005000,"handedOverAt":null,"marks":[1000,3000]})");
}

// Starts from a fresh full journal each time, so a case differs from a readable one by the missing
// keys alone.
std::string without(std::initializer_list<const char *> keys) {
    auto j = full_journal();
    for (auto key : keys) j.erase(key);
    return j.dump();
}

// A key that is there keeps its place and gets the new value; a new key is added at the end.
std::string with(const char *key, ordered value) {
    auto j = full_journal();
    j[key] = std::move(value);
    return j.dump();
}

TEST(MeetingJournal, ReaderFollowsItsRules) {
    struct Case {
        const char *name;
        std::string text;
        std::function<void(const Journal &)> check; // empty: the journal must not read
    };
    // Optional values may be missing or null, but "marks" may only be missing. "gaps",
    // "aacDropped" and "systemHeard" must be there. Unknown keys are passed over, unless one is
    // named twice. The cases with a repeated key are put together as text, because a JSON object
    // holds a key once: the first 12 characters, {"version":1, are cut off and written again with
    // the key doubled.
    const std::vector<Case> cases = {
        {"every key", full_journal().dump(),
         [](const Journal &j) {
             EXPECT_EQ(j.lease, "owner-1");
             EXPECT_EQ(j.ledger.below, 2u);
             EXPECT_EQ(j.ledger.lost, (std::set<std::uint32_t>{0, 3}));
             EXPECT_EQ(j.gaps, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 250}}));
             EXPECT_EQ(j.input_device, "USB Mic");
             EXPECT_EQ(j.marks, (std::vector<std::uint64_t>{1000, 3000}));
             EXPECT_EQ(j.state, MeetingState::Stopped);
         }},
        {"optional keys missing",
         without({"marks", "id", "lease", "reason", "inputDevice", "endedAt", "handedOverAt"}),
         [](const Journal &j) {
             EXPECT_FALSE(j.id || j.lease || j.reason || j.input_device || j.ended_at || j.handed_over_at);
             EXPECT_TRUE(j.marks.empty());
         }},
        {"optional keys null", with("endedAt", nullptr), [](const Journal &j) { EXPECT_FALSE(j.ended_at); }},
        {"gaps missing", without({"gaps"}), {}},
        {"aacDropped missing", without({"aacDropped"}), {}},
        {"systemHeard missing", without({"systemHeard"}), {}},
        {"marks null", with("marks", nullptr), {}},
        {"a key twice", R"({"version":1,"version":1)" + full_journal().dump().substr(12), {}},
        {"an unknown key twice", R"({"colour":1,"colour":2,)" + full_journal().dump().substr(1), {}},
        {"a ledger key twice", [] {
             // The ten characters of "ledger":{ are replaced by the same text with a first "below"
             // of 9, so the object names "below" twice, with 9 and then 2.
             auto text = full_journal().dump();
             return text.replace(text.find(R"("ledger":{)"), 10, R"("ledger":{"below":9,)");
         }(), {}},
        {"unknown key", with("colour", "blue"), [](const Journal &j) { EXPECT_EQ(j.total, 5u); }},
        {"unknown state", with("state", "paused"), {}},
        {"ledger 2, 2, 1",
         with("ledger", ordered::parse(R"({"below":0,"ahead":[2,2,1],"lost_ahead":[],"lost":[]})")),
         [](const Journal &j) { EXPECT_EQ(j.ledger.ahead, (std::set<std::uint32_t>{1, 2})); }},
        {"ledger key missing", with("ledger", ordered::parse(R"({"below":0,"ahead":[],"lost":[]})")), {}},
        {"gap of three numbers", with("gaps", ordered::parse("[[1,2,3]]")), {}},
        {"negative gap end", with("gaps", ordered::parse("[[1,-2]]")), {}},
        {"total above 32 bits", with("total", 4294967296ULL), {}},
        {"createdAt as a fraction", with("createdAt", 1.5), {}},
        {"id as a number", with("id", 7), {}},
        {"text after the brace", full_journal().dump() + "x", {}},
        {"white space around", "\n  " + full_journal().dump() + " \n", [](const Journal &) {}},
        {"an array", "[" + full_journal().dump() + "]", {}},
        {"empty file", "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto journal = parse_journal(c.text);
        // An empty function converts to false, so a case without a check is one that must be
        // refused.
        ASSERT_EQ(journal.has_value(), static_cast<bool>(c.check));
        if (journal) c.check(*journal);
    }
}

TEST(MeetingJournal, WriteReadsBackAndDropsUnknownKeys) {
    // The reader lets the extra key pass, but the record has no place for it, so it is gone once
    // the journal is written again.
    auto first = parse_journal(with("colour", "blue"));
    ASSERT_TRUE(first);
    auto text = journal_text(*first);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("colour"), std::string::npos);
    EXPECT_EQ(*text, full_journal().dump()) << "the full journal is written back key by key";
    // Reading the written text gives an equal record: nothing the journal holds is lost on the way
    // through the file.
    EXPECT_EQ(parse_journal(*text), first);
}

// The full journal with the list at `pointer` made as long as the size bound allows, every element
// `item`, written to the folder's journal; answers the number of elements.
std::size_t write_long_journal(const std::filesystem::path &folder, const std::string &pointer,
                               const std::string &item) {
    auto j = full_journal();
    // The list is swapped for a marker that occurs nowhere else in the text. Cutting the dump at
    // the marker gives the text before and after the list, whether the key was there already or,
    // like "/colour", is added here.
    j[ordered::json_pointer(pointer)] = "@";
    const std::string text = j.dump();
    const auto at = text.find("\"@\"");
    // The marker with its quotes is three characters long, so the rest starts at "at + 3".
    const std::string head = text.substr(0, at) + "[", tail = "]" + text.substr(at + 3);
    // n elements need n - 1 commas, so n * (length + 1) - 1 bytes, and the largest n is (room + 1)
    // / (length + 1). With a room of 9 bytes and the element "1" that is 10 / 2 = 5, and 1,1,1,1,1
    // is 9 bytes long. Without the + 1 a list that fits exactly would come out one short.
    const std::size_t count = (kMeetingJournalMaxBytes - head.size() - tail.size() + 1) / (item.size() + 1);
    std::ofstream out(folder / "journal.json", std::ios::binary);
    // The elements are written one at a time and not joined into one string first, so the helper
    // does not need the file's size in memory. The first has no comma before it.
    out << head << item;
    for (std::size_t i = 1; i < count; ++i) out << ',' << item;
    out << tail;
    return count;
}

// Journals of the largest size the reader takes, their bytes spent on one long list: each is read in
// a small multiple of its size, whatever the list is.
TEST(MeetingJournal, ALongListIsReadInLittleMoreThanTheFileSize) {
    struct Case {
        const char *pointer;
        const char *item;
        std::function<void(const Journal &, std::size_t count)> check;
    };
    // The four lists end differently: gaps and marks keep every element, "ahead" is a set and
    // folds all the sevens into one, and the unknown key is passed over. That is why the last two
    // do not compare a count.
    const Case cases[] = {
        {"/gaps", "[1,2]", [](const Journal &j, std::size_t count) { EXPECT_EQ(j.gaps.size(), count); }},
        {"/marks", "1", [](const Journal &j, std::size_t count) { EXPECT_EQ(j.marks.size(), count); }},
        {"/ledger/ahead", "7", [](const Journal &j, std::size_t) { EXPECT_EQ(j.ledger.ahead, std::set<std::uint32_t>{7}); }},
        {"/colour", "[[1,2],{\"a\":[]}]", [](const Journal &j, std::size_t) { EXPECT_EQ(j.total, 5u); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pointer);
        tolva::test::TempDir dir;
        const std::size_t count = write_long_journal(dir.path(), c.pointer, c.item);
        const auto size = std::filesystem::file_size(dir.path() / "journal.json");
        ASSERT_LE(size, kMeetingJournalMaxBytes);
        // The file must really be near the limit. The longest element with its comma is 17 bytes,
        // so at most 16 bytes stay unused, which is less than 32.
        ASSERT_GT(size, kMeetingJournalMaxBytes - 32);
        // A failed read aborts here, since a quick failure would otherwise look like a read with
        // very little memory. The journal is read once more below, outside the measurement, to
        // check what it holds.
        const auto growth = tolva::test::peak_memory_growth([&] {
            if (!read_journal(dir.path())) std::abort();
        });
        ASSERT_TRUE(growth) << "the peak memory cannot be measured here";
        std::cout << c.pointer << " of " << count << " elements: peak " << (*growth >> 20) << " MiB\n";
        EXPECT_GE(*growth, size) << "the measurement missed the read: the file's text alone is this large";
        EXPECT_LT(*growth, std::uint64_t{200} << 20);
        const auto journal = read_journal(dir.path());
        ASSERT_TRUE(journal);
        c.check(*journal, count);
    }
}

TEST(MeetingJournal, NewOfflineJournalIsWrittenByteForByte) {
    // The id and the lease have no value yet. The writer puts them down as null and does not leave
    // them out, although the reader would take either form, so every journal has the same keys in
    // the same order.
    auto journal = new_journal("pending-0a1b2c3d", std::nullopt, "https://tolva.test", std::nullopt, 10'800'000,
                               1'765'900'000'000);
    EXPECT_EQ(journal_text(journal),
              R"({"version":1,"local":"pending-0a1b2c3d","id":null,"server":"https://tolva.test","lease":null,)"
              R"("capMs":10800000,"createdAt":1765900000000,"total":0,"durationMs":0,"state":"recording",)"
              R"("reason":null,"ledger":{"below":0,"ahead":[],"lost_ahead":[],"lost":[]},"gaps":[],"aacDropped":0,)"
              R"("inputDevice":null,"systemHeard":false,"endedAt":null,"handedOverAt":null,"marks":[]})");
}

TEST(MeetingJournal, TextThatIsNotUtf8CannotBeEncoded) {
    auto journal = new_journal("pending-0a1b2c3d", std::nullopt, "https://tolva.test", std::nullopt, 1, 1);
    // The bytes ff and fe occur nowhere in UTF-8. The writer answers with no text, so a caller has
    // to check before it writes the file.
    journal.input_device = std::string("\xff\xfe");
    EXPECT_FALSE(journal_text(journal));
}

// "below" is the first part that is not settled, so it may be in neither set; if it were, it
// should have moved on. What is settled beyond it stands in "ahead" or "lost_ahead". Each part
// lost ahead is also in "lost", but not the other way round, since "lost" keeps parts below as
// well.
void expect_invariants(const PartLedger &l) {
    EXPECT_FALSE(l.ahead.contains(l.below));
    EXPECT_FALSE(l.lost_ahead.contains(l.below));
    for (auto n : l.ahead) EXPECT_GE(n, l.below);
    for (auto n : l.lost_ahead) {
        EXPECT_GE(n, l.below);
        EXPECT_TRUE(l.lost.contains(n));
    }
}

TEST(PartLedger, WorkedExample) {
    // The four values are below, ahead, lost_ahead and lost: parts 0 to 2 are settled, with part 1
    // among them lost, and part 5 came in early.
    PartLedger l{3, {5}, {}, {1}};
    struct Step {
        const char *name;
        std::function<void(PartLedger &)> apply;
        PartLedger expected;
    };
    // Settling 3 moves below to 4. Settling 4 closes the hole before 5, so below jumps to 6 and
    // "ahead" empties. Losing 6 settles it too and moves below to 7. Reopening 4 takes below back
    // to 4, and the parts after it must be listed again: 5 as acknowledged, and 6 as lost because
    // "lost" still names it.
    const std::vector<Step> steps = {
        {"settle 3", [](PartLedger &x) { settle_part(x, 3); }, {4, {5}, {}, {1}}},
        {"settle 4", [](PartLedger &x) { settle_part(x, 4); }, {6, {}, {}, {1}}},
        {"lose 6", [](PartLedger &x) { mark_lost(x, 6); }, {7, {}, {}, {1, 6}}},
        {"reopen 4", [](PartLedger &x) { reopen_part(x, 4); }, {4, {5}, {6}, {1, 6}}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        // The steps work on one ledger in turn, so each expected value is also the start of the
        // next step.
        step.apply(l);
        EXPECT_EQ(l, step.expected);
        expect_invariants(l);
    }
    // From 4 up to but not including 9, part 5 is acknowledged and part 6 is lost, which leaves 4,
    // 7 and 8. The limit of 8 parts is not reached.
    EXPECT_EQ(unsettled_parts(l, l.below, 9, 8), (std::vector<std::uint32_t>{4, 7, 8}));
}

TEST(PartLedger, OperationsKeepAcknowledgedAndLostParts) {
    struct Case {
        const char *name;
        PartLedger before;
        std::function<void(PartLedger &)> apply;
        PartLedger after;
    };
    // An acknowledged part cannot become lost, and a lost part is not reopened. A lost part that
    // is acknowledged after all leaves both lost sets while it is ahead; below, nothing changes.
    // In the last case below falls from 3 to 0, so part 1 goes to "lost_ahead" and part 2 to
    // "ahead"; without that, part 2 would be sent again.
    const std::vector<Case> cases = {
        {"losing an acknowledged part below", {4, {}, {}, {}}, [](PartLedger &l) { mark_lost(l, 2); }, {4, {}, {}, {}}},
        {"losing an acknowledged part ahead", {4, {6}, {}, {}}, [](PartLedger &l) { mark_lost(l, 6); }, {4, {6}, {}, {}}},
        {"losing a part ahead", {4, {}, {}, {}}, [](PartLedger &l) { mark_lost(l, 7); }, {4, {}, {7}, {7}}},
        {"losing the next part moves below on", {4, {5}, {}, {}}, [](PartLedger &l) { mark_lost(l, 4); }, {6, {}, {}, {4}}},
        {"settling a lost part below", {4, {}, {}, {2}}, [](PartLedger &l) { settle_part(l, 2); }, {4, {}, {}, {2}}},
        {"settling a lost part ahead", {4, {}, {6}, {6}}, [](PartLedger &l) { settle_part(l, 6); }, {4, {6}, {}, {}}},
        {"reopening a lost part", {4, {}, {}, {2}}, [](PartLedger &l) { reopen_part(l, 2); }, {4, {}, {}, {2}}},
        {"reopening a part ahead", {4, {6}, {}, {}}, [](PartLedger &l) { reopen_part(l, 6); }, {4, {}, {}, {}}},
        {"reopening the first part", {3, {}, {}, {1}}, [](PartLedger &l) { reopen_part(l, 0); }, {0, {2}, {1}, {1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so the case keeps its starting ledger and none depends on the one
        // before.
        auto l = c.before;
        c.apply(l);
        EXPECT_EQ(l, c.after);
        expect_invariants(l);
    }
}

TEST(PartLedger, UnsettledPartsInARange) {
    const PartLedger l{5, {6, 8}, {}, {}};
    // Parts 6 and 8 are settled and the end, 10, is not included. The last argument limits how
    // many parts are given, not how far the search goes: with 2 the answer stops after 5 and 7.
    EXPECT_EQ(unsettled_parts(l, 5, 10, 4), (std::vector<std::uint32_t>{5, 7, 9}));
    EXPECT_EQ(unsettled_parts(l, 5, 10, 2), (std::vector<std::uint32_t>{5, 7}));
    EXPECT_TRUE(unsettled_parts(l, 5, 10, 0).empty());
    // An empty range and one whose end lies before its start both give no parts. A plain end -
    // start on unsigned numbers would wrap round for the second.
    EXPECT_TRUE(unsettled_parts(l, 9, 9, 4).empty());
    EXPECT_TRUE(unsettled_parts(l, 9, 3, 4).empty());
    EXPECT_TRUE(is_part_settled(PartLedger{0, {}, {3}, {3}}, 3)) << "a lost part is not sent again";
}

TEST(MeetingLifecycle, StopAndInterruptedClose) {
    auto recording = new_journal("AbCdEfGhIjKl", "AbCdEfGhIjKl", "https://tolva.test", "owner", 10'800'000, 1);
    struct Case {
        const char *name;
        std::function<void(Journal &)> apply;
        MeetingState state;
        std::uint32_t total;
        std::uint64_t duration;
        const char *reason;
    };
    // The arguments of journal_stop are the reason, the total, the duration and the time. A total
    // of 1 is just the header, so the meeting is empty. A reason that is not known is stored as
    // "track_ended". After the first stop a second changes nothing. A crash leaves the duration to
    // be worked out from the parts, (31 - 1) * 1000 = 30,000 ms, and the larger of that and the
    // recorded one is kept.
    const std::vector<Case> cases = {
        {"header and one part", [](Journal &j) { journal_stop(j, "user", 2, 900, 5); }, MeetingState::Stopped, 2, 900, "user"},
        {"only the header", [](Journal &j) { journal_stop(j, "cap", 1, 0, 5); }, MeetingState::Empty, 1, 0, "cap"},
        {"another reason", [](Journal &j) { journal_stop(j, "call ended", 3, 0, 5); }, MeetingState::Stopped, 3, 0, "track_ended"},
        {"a second stop", [](Journal &j) {
             journal_stop(j, "disk_low", 4, 3000, 5);
             journal_stop(j, "user", 9, 9000, 6);
         }, MeetingState::Stopped, 4, 3000, "disk_low"},
        {"31 parts after a crash", [](Journal &j) { journal_close_interrupted(j, 31, 5); }, MeetingState::Stopped, 31, 30'000, "track_ended"},
        {"a longer recorded duration stays", [](Journal &j) {
             j.duration_ms = 45'000;
             journal_close_interrupted(j, 31, 5);
         }, MeetingState::Stopped, 31, 45'000, "track_ended"},
        {"no parts after a crash", [](Journal &j) { journal_close_interrupted(j, 0, 5); }, MeetingState::Empty, 0, 0, "track_ended"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto j = recording;
        c.apply(j);
        EXPECT_EQ(j.state, c.state);
        EXPECT_EQ(j.total, c.total);
        EXPECT_EQ(j.duration_ms, c.duration);
        EXPECT_EQ(j.reason, c.reason);
        // The second stop comes at time 6, so the 5 also shows that it did not move the end time.
        EXPECT_EQ(j.ended_at, 5u);
    }
}

TEST(MeetingLifecycle, OrphansAndPendingIds) {
    auto j = new_journal("pending-0a1b2c3d", std::nullopt, "https://tolva.test", std::nullopt, 1, 1);
    // An orphan is a journal still in "recording" that is not the running meeting's, while no
    // meeting is starting. With no meeting running, or with one of another name, nobody is left to
    // finish it.
    EXPECT_TRUE(journal_is_orphan(j, std::nullopt, false));
    EXPECT_TRUE(journal_is_orphan(j, "pending-00000000", false));
    EXPECT_FALSE(journal_is_orphan(j, "pending-0a1b2c3d", false));
    EXPECT_FALSE(journal_is_orphan(j, std::nullopt, true)) << "a start may have just written it";
    j.state = MeetingState::Stopped;
    // Once stopped, a journal is no orphan, even though no meeting is running: it has its end and
    // its total.
    EXPECT_FALSE(journal_is_orphan(j, std::nullopt, false));

    // A pending id is "pending-" in lowercase and then exactly eight lowercase hex digits. The
    // false cases each break one part of that: a letter past f, capitals, seven digits, nine
    // digits, and a capital P.
    for (auto [text, pending] : std::vector<std::pair<std::string, bool>>{{"pending-0a1b2c3d", true},
                                                                           {"pending-0a1b2c3G", false},
                                                                           {"pending-0A1B2C3D", false},
                                                                           {"pending-0a1b2c3", false},
                                                                           {"pending-0a1b2c3d0", false},
                                                                           {"Pending-0a1b2c3d", false}})
        EXPECT_EQ(is_pending_meeting_id(text), pending) << text;
}

// ---- transcript ----

ordered full_transcript() {
    // The keys stand in the order of the transcript file, so the dump can serve as the expected
    // file text. One marker has a label and one has none, which covers both forms.
    return ordered::parse(R"({"duration_ms":5000,"notes":"n","markers":[{"t_ms":1000},{"t_ms":2000,"label":"x"}],)"
                          R"("words":[{"t0_ms":0,"t1_ms":400,"text":"hello","channel":1,"speaker":"me"}]})");
}

std::string transcript_with_word(ordered word) {
    auto t = full_transcript();
    // The whole list is replaced, so the changed word is the only one and alone decides how the
    // transcript reads.
    t["words"] = ordered::array({std::move(word)});
    return t.dump();
}

TEST(MeetingTranscript, ReaderFollowsItsRules) {
    // This has to be a copy: the transcript it is taken from is a temporary that is gone at the
    // end of the line.
    const ordered word = full_transcript()["words"][0];
    auto word_with = [&](const char *key, ordered value) {
        auto w = word;
        w[key] = std::move(value);
        return transcript_with_word(w);
    };
    auto word_without = [&](const char *key) {
        auto w = word;
        w.erase(key);
        return transcript_with_word(w);
    };
    auto top_without = [](const char *key) {
        auto t = full_transcript();
        t.erase(key);
        return t.dump();
    };
    struct Case {
        const char *name;
        std::string text;
        // Two separate answers: a transcript can be readable and still hold no word that is more
        // than white space.
        bool reads;
        bool non_empty;
    };
    // Only "words" must be there at the top, and it may not be null, while a marker's label may. A
    // word needs its speaker, and its channel has to fit in 8 bits, so 255 reads and 256 does not.
    // Blank text includes the wide space U+3000 and the no-break space U+00A0, but one visible
    // character between such spaces makes the word count.
    const std::vector<Case> cases = {
        {"every key", full_transcript().dump(), true, true},
        {"no words", top_without("words"), false, false},
        {"no markers", top_without("markers"), true, true},
        {"no duration", top_without("duration_ms"), true, true},
        {"a word without speaker", word_without("speaker"), false, false},
        {"channel 255", word_with("channel", 255), true, true},
        {"channel 256", word_with("channel", 256), false, false},
        {"blank words", word_with("text", " \t\n\r\u3000\u00a0"), true, false},
        {"a word inside white space", word_with("text", "\u2003ok\u2003"), true, true},
        {"a marker without t_ms", R"({"markers":[{"label":"x"}],"words":[]})", false, false},
        {"a marker label null", R"({"markers":[{"t_ms":3,"label":null}],"words":[]})", true, false},
        {"words null", R"({"words":null})", false, false},
        {"a key twice", R"({"words":[],"words":[]})", false, false},
        {"text after the object", full_transcript().dump() + "]", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto transcript = parse_transcript(c.text);
        // This function works on the text itself, so it has to agree with the reader: text that
        // cannot be read has no words, even if one could be found in it.
        EXPECT_EQ(transcript_text_has_words(c.text), c.reads && c.non_empty);
        ASSERT_EQ(transcript.has_value(), c.reads);
        if (transcript) { EXPECT_EQ(transcript_is_non_empty(*transcript), c.non_empty); }
    }
}

// A key named twice is refused in every object of the file, also in those the reader passes over.
TEST(MeetingTranscript, AKeyTwiceAnywhereMakesTheFileUnreadable) {
    // The closing brace is left off, so that a case can add one more key to the word before it
    // closes it.
    const std::string word = R"({"t0_ms":0,"t1_ms":1,"text":"a","channel":0,"speaker":"s")";
    // In order: an unknown member, an object deep inside unknown lists, an unknown key of a word,
    // a known key of a word, and a marker. The values differ in some cases, so it is the name that
    // counts and not the value.
    const std::string cases[] = {
        R"({"words":[],"x":{"a":1,"a":2}})",
        R"({"words":[],"x":[[{"b":[],"b":{}}]]})",
        R"({"words":[)" + word + R"(,"z":1,"z":2}]})",
        R"({"words":[)" + word + R"(,"text":"b"}]})",
        R"({"markers":[{"t_ms":1,"t_ms":2}],"words":[]})",
    };
    for (const auto &text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_transcript(text));
        EXPECT_FALSE(transcript_text_has_words(text));
    }
    EXPECT_TRUE(parse_transcript(R"({"words":[],"x":{"a":{"a":1},"b":[{"a":2},{"a":3}]}})"))
        << "the same key in different objects is no repetition";
}

// A word with every key it needs and the shortest values, so the record made from it is large
// beside its 57 bytes of text. That makes it the hard case for the memory limit.
constexpr std::string_view kTinyWord = R"({"t0_ms":0,"t1_ms":0,"text":"a","channel":0,"speaker":""})";

// Transcripts spent on tiny values: each is read, and looked at for a non-blank word, in at most four
// times the file's size (the file's text included). The costs grow with the file, so the cases that
// read all of it are made of 32 MiB; the one the reader gives up on at once is as large as a
// transcript may be read.
TEST(MeetingTranscript, AFileOfTinyValuesIsReadInAtMostFourTimesItsSize) {
    struct Case {
        const char *what;
        std::string_view head, item;
        std::uint64_t size;
        bool reads, has_words;
    };
    constexpr std::uint64_t kLargest = std::uint64_t{255} << 20, kLarge = std::uint64_t{32} << 20;
    // Each head leaves its list open, and the tail "]}" used below closes the list and the object.
    // A zero is no word, so the first file is refused. In the second the zeros belong to an
    // unknown key, so the file reads, with no words.
    const Case cases[] = {
        {"words that are zeros", R"({"words":[)", "0", kLargest, false, false},
        {"zeros in a member passed over", R"({"words":[],"x":[)", "0", kLarge, true, false},
        {"the smallest words", R"({"duration_ms":1,"words":[)", kTinyWord, kLarge, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tolva::test::TempDir dir;
        const auto count = tolva::test::copies_within(c.size, c.head, c.item, "]}");
        const auto size = tolva::test::write_json_list(dir.path() / "transcript.json", c.head, c.item, "]}", count);
        ASSERT_LE(size, c.size);
        // The file has to come close to the size asked for. The longest element with its comma is
        // 58 bytes, so fewer than 64 are left over.
        ASSERT_GT(size, c.size - 64);
        // Reading and looking for words are measured apart, each with its own peak. A wrong answer
        // aborts, so that a reader which gave up early could not pass as a thrifty one.
        const auto read = tolva::test::peak_memory_growth([&] {
            if (read_transcript_file(dir.path()).has_value() != c.reads) std::abort();
        });
        const auto looked_at = tolva::test::peak_memory_growth([&] {
            if (transcript_has_words(dir.path(), MeetingState::HandedOver) != c.has_words) std::abort();
        });
        ASSERT_TRUE(read && looked_at) << "the peak memory cannot be measured here (or a reading was wrong)";
        std::cout << c.what << ": " << (size >> 20) << " MiB read at a peak of " << (*read >> 20)
                  << " MiB, looked at for words at " << (*looked_at >> 20) << " MiB\n";
        EXPECT_GE(*read, size) << "the measurement missed the read: the file's text alone is this large";
        // For the files of 32 MiB this allows 128 MiB, for the one of 255 MiB 1020 MiB.
        EXPECT_LE(*read, 4 * size);
        EXPECT_LE(*looked_at, 4 * size);
    }
}

// 160,000 empty objects in one list: passed over, or read as words, each in well under a second.
TEST(MeetingTranscript, ManyEmptyObjectsInOneListAreReadAtOnce) {
    // The same objects under two keys: under "x" they are passed over and the text reads, while as
    // words they lack every key and the text is refused.
    const std::pair<std::string_view, bool> cases[] = {{R"({"words":[],"x":[)", true}, {R"({"words":[)", false}};
    for (const auto &[head, reads] : cases) {
        SCOPED_TRACE(head);
        const std::string text = tolva::test::json_list(head, "{}", "]}", 160'000);
        // With this many elements a cost that grows with the elements already read would show:
        // 160,000 * 160,000 / 2 is 12.8 billion steps. The 60 seconds are given to the helper; the
        // limit tested is the one second on the next line.
        const auto read = tolva::test::timed([&] { return parse_transcript(text).has_value(); }, std::chrono::seconds(60));
        EXPECT_LT(read.seconds, 1.0);
        EXPECT_EQ(read.value, reads);
    }
    // A real transcript's worth: six hours of talk, 54,000 words.
    std::string words;
    // One word every 400 ms: 54,000 * 400 = 21,600,000 ms, which is six hours and the duration
    // written below. Each word lasts 300 ms, so the last one ends at 21,599,900, still inside it.
    for (int i = 0; i < 54'000; ++i)
        words += (i ? "," : "") + ordered{{"t0_ms", i * 400}, {"t1_ms", i * 400 + 300}, {"text", "word" + std::to_string(i % 97)},
                                          {"channel", i % 2}, {"speaker", "S" + std::to_string(i % 3)}}
                                      .dump();
    const std::string six_hours = R"({"duration_ms":21600000,"words":[)" + words + "]}";
    const auto read = tolva::test::timed([&] { return parse_transcript(six_hours); }, std::chrono::seconds(60));
    EXPECT_LT(read.seconds, 1.0);
    ASSERT_TRUE(read.value);
    // The count and the last word show that the whole list was read. 53,999 leaves 67 when divided
    // by 97, so the text is "word67".
    EXPECT_EQ(read.value->words.size(), 54'000u);
    EXPECT_EQ(read.value->words.back().text, "word" + std::to_string(53'999 % 97));
}

TEST(MeetingTranscript, FileAndServiceBodyByteForByte) {
    auto transcript = parse_transcript(full_transcript().dump());
    ASSERT_TRUE(transcript);
    // The file keeps the keys in the order of the record. The service body holds the same values
    // with the keys sorted by their bytes, so "label" comes before "t_ms" and "channel" comes
    // first in a word. The two texts are not interchangeable.
    EXPECT_EQ(transcript_file_text(*transcript), full_transcript().dump());
    auto body = transcript_to_json(*transcript);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, R"({"duration_ms":5000,"markers":[{"t_ms":1000},{"label":"x","t_ms":2000}],"notes":"n",)"
                     R"("words":[{"channel":1,"speaker":"me","t0_ms":0,"t1_ms":400,"text":"hello"}]})");

    // Absent values and an empty marker list are left out of both forms.
    MeetingTranscript bare;
    // The values are start, end, text, channel and speaker, the order in which the file writes
    // them.
    bare.words.push_back({5, 9, "hi", 0, "them"});
    EXPECT_EQ(transcript_file_text(bare), R"({"words":[{"t0_ms":5,"t1_ms":9,"text":"hi","channel":0,"speaker":"them"}]})");
    EXPECT_EQ(transcript_to_json(bare), R"({"words":[{"channel":0,"speaker":"them","t0_ms":5,"t1_ms":9,"text":"hi"}]})");

    // The byte c3 opens a character of two bytes and the second is missing.
    bare.words[0].text = "\xc3";
    EXPECT_FALSE(transcript_to_json(bare)) << "text that is not UTF-8 cannot be sent";
}

// What the JSON library writes for a transcript from a tree of its values, the way both texts were
// made before they were written straight from the record: the file's keys as declared, the body's
// byte-sorted; or the words it refuses the transcript with.
struct LibraryText {
    // One of the two is set: the text on success, or the message with no text.
    std::optional<std::string> text;
    std::string error;
};

template <class Json> LibraryText library_text(const MeetingTranscript &t) {
    // With nlohmann::json the keys come out sorted, with ordered_json in the order they are put
    // in. So the order of the lines below is the file's key order and may not be changed.
    Json o = Json::object();
    if (t.duration_ms) o["duration_ms"] = *t.duration_ms;
    if (t.notes) o["notes"] = *t.notes;
    // An empty marker list is left out, but "words" further down is written even when it is empty,
    // because the reader does not take a transcript without it.
    if (!t.markers.empty()) {
        Json markers = Json::array();
        for (const auto &m : t.markers) {
            Json marker = {{"t_ms", m.t_ms}};
            if (m.label) marker["label"] = *m.label;
            markers.push_back(std::move(marker));
        }
        o["markers"] = std::move(markers);
    }
    o["words"] = Json::array();
    for (const auto &w : t.words)
        o["words"].push_back(
            Json{{"t0_ms", w.t0_ms}, {"t1_ms", w.t1_ms}, {"text", w.text}, {"channel", w.channel}, {"speaker", w.speaker}});
    // The library looks at the bytes of a string when it writes it out, so text that is not UTF-8
    // goes into the tree without complaint and is refused at this point.
    try {
        return {o.dump(), ""};
    } catch (const nlohmann::json::exception &failure) {
        return {std::nullopt, failure.what()};
    }
}

// Ordinary and odd transcripts give the same bytes as the library wrote, in the file and in the body,
// and bytes that are not UTF-8 are refused with the same words, at the first string the text reaches.
TEST(MeetingTranscript, TextsAreTheLibrarysToTheByte) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    auto with_words = [](std::vector<TranscriptWord> words) {
        MeetingTranscript t;
        t.words = std::move(words);
        return t;
    };
    MeetingTranscript ordinary = *parse_transcript(full_transcript().dump());
    MeetingTranscript many = ordinary;
    for (std::uint64_t i = 0; i < 2'000; ++i)
        many.words.push_back({i * 400, i * 400 + 399, "w" + std::to_string(i), static_cast<std::uint8_t>(i % 2), "S" + std::to_string(i % 3)});
    // The times run to the largest 64-bit number, and the second word ends before it starts: the
    // writers put down what they are given and do not compare the two times.
    MeetingTranscript limits = with_words({{0, kMax, "x", 255, "s"}, {kMax, 0, "y", 0, ""}});
    limits.duration_ms = kMax;
    limits.markers = {{0, std::nullopt}, {kMax, "end"}};
    MeetingTranscript empty_texts = with_words({{1, 2, "", 0, ""}});
    empty_texts.notes = "";
    empty_texts.markers = {{5, ""}};
    MeetingTranscript notes_only = with_words({});
    notes_only.notes = "only \"notes\"\n";
    MeetingTranscript odd_notes = with_words({{0, 1, "a", 0, "b"}});
    // These three bytes would be U+D800, half of a surrogate pair, which UTF-8 does not allow. The
    // first byte is a valid start, so the fault is reported at index 1.
    odd_notes.notes = "\xed\xa0\x80";
    MeetingTranscript odd_label = with_words({{0, 1, "a", 0, "b"}});
    // A two-byte form of "/", which has a one-byte form. The byte c0 can start no valid character,
    // so the fault is at index 0.
    odd_label.markers = {{1, "\xc0\xaf"}};

    struct Case {
        const char *name;
        MeetingTranscript transcript;
        // A null pointer means that no text is spelled out here, and the comparison with the
        // library has to do.
        const char *body; // the body's text, or the words it is refused with (the file's where they differ)
        const char *file_error = nullptr;
    };
    // The control characters are given with their length of 12, since the text starts with a zero
    // byte and would otherwise end there. In the last case both strings of the word are bad, and
    // the key order decides which is met first: the body reaches "speaker" and reports index 0,
    // the file reaches "text" and reports index 2.
    const Case cases[] = {
        {"ordinary", ordinary, nullptr},
        {"two thousand words", many, nullptr},
        {"nothing but an empty word list", with_words({}), R"({"words":[]})"},
        {"non-ASCII text", with_words({{0, 1, "Grüße, 東京 😀 \u2028", 1, "Zoë"}}),
         "{\"words\":[{\"channel\":1,\"speaker\":\"Zoë\",\"t0_ms\":0,\"t1_ms\":1,\"text\":\"Grüße, 東京 😀 \u2028\"}]}"},
        {"control characters", with_words({{0, 1, std::string("\0\x01\b\t\n\f\r\x1f\"\\/\x7f", 12), 0, "\x1b[0m"}}),
         "{\"words\":[{\"channel\":0,\"speaker\":\"\\u001b[0m\",\"t0_ms\":0,\"t1_ms\":1,"
         "\"text\":\"\\u0000\\u0001\\b\\t\\n\\f\\r\\u001f\\\"\\\\/\x7f\"}]}"},
        {"numbers at their limits", limits,
         R"({"duration_ms":18446744073709551615,"markers":[{"t_ms":0},{"label":"end","t_ms":18446744073709551615}],)"
         R"("words":[{"channel":255,"speaker":"s","t0_ms":0,"t1_ms":18446744073709551615,"text":"x"},)"
         R"({"channel":0,"speaker":"","t0_ms":18446744073709551615,"t1_ms":0,"text":"y"}]})"},
        {"empty texts", empty_texts,
         R"({"markers":[{"label":"","t_ms":5}],"notes":"","words":[{"channel":0,"speaker":"","t0_ms":1,"t1_ms":2,"text":""}]})"},
        {"notes and no words", notes_only, R"({"notes":"only \"notes\"\n","words":[]})"},
        {"a stray continuation byte", with_words({{0, 1, "ab\x80", 0, "s"}}),
         "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0x80"},
        {"a text ending inside a character", with_words({{0, 1, "a", 0, "x\xe2\x82"}}),
         "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0x82"},
        {"a surrogate in the notes", odd_notes, "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xA0"},
        {"an overlong label", odd_label, "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xC0"},
        {"two bad strings in one word", with_words({{0, 1, "ab\x80", 0, "\xff"}}),
         "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF",
         "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0x80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected_body = library_text<nlohmann::json>(c.transcript);
        const auto expected_file = library_text<ordered>(c.transcript);
        // Each writer has its own message, because the two can stop at different strings.
        std::string body_error, file_error;
        const auto body = transcript_to_json(c.transcript, &body_error);
        const auto file = transcript_file_text(c.transcript, &file_error);
        // For a refused transcript both sides hold no text, so these two lines also check that the
        // writers refuse exactly where the library does.
        EXPECT_EQ(body, expected_body.text);
        EXPECT_EQ(file, expected_file.text);
        if (!expected_body.text) {
            EXPECT_EQ(body_error, expected_body.error);
            EXPECT_EQ(file_error, expected_file.error);
            // The fixed words are compared as well, so that a library which changed its messages
            // would be noticed here and not just followed.
            EXPECT_EQ(body_error, c.body);
            EXPECT_EQ(file_error, c.file_error ? c.file_error : c.body);
            continue;
        }
        if (c.body) EXPECT_EQ(body, c.body);
        // Needed before the text is used on the next line; a missing one would be read through an
        // empty optional.
        ASSERT_TRUE(file);
        EXPECT_EQ(parse_transcript(*file), c.transcript) << "the file reads back as the transcript it was written from";
    }
}

} // namespace
} // namespace tolva
