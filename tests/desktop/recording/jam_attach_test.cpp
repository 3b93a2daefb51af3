// Files attached to a Jam: the store and its part of the UI state through the three commands, with
// a scripted chooser and real files; their sending to a live Jam and at a Jam's start, against the
// stand-in service; and the store emptied when the Jam ends.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "eventually.h"
#include "jam/jam_attachments.h"
#include "jam_flows.h"
#include "platform/fakes/fake_file_picker.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct JamAttach : JamFlows {
    JamAttach() { install_jam_attachments(*app, JamAttachEnvironment{picker, nullptr}); }

    std::string write(const std::string &rel, const std::string &text) {
        const auto path = files.path() / rel;
        std::filesystem::create_directories(path.parent_path());
        // Binary mode keeps a newline at one byte on each platform, which the exact byte counts in
        // the tests rely on. The temporary stream closes at the end of the statement, so the file
        // is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    // A folder of `count` small files.
    std::string folder(const std::string &name, int count) {
        // Numbering from 100 keeps the names equally long, so sorting by name gives the order of
        // creation. "file 0" makes 6 bytes and 2 words.
        for (int i = 0; i < count; ++i) write(name + "/f" + std::to_string(100 + i) + ".txt", "file " + std::to_string(i));
        return (files.path() / name).string();
    }

    // The command as the dispatcher runs it: on a task, with the chooser on the main thread.
    std::expected<void, std::string> pick(std::vector<std::string> paths, bool from_island = false) {
        // The answer is scripted before the command starts, so the chooser finds it whenever it
        // opens. An empty list stands for a cancelled chooser.
        picker->answer(std::move(paths));
        auto done = std::async(std::launch::async, [this, from_island] { return jam_attach_pick(ctl, from_island); });
        EXPECT_TRUE(eventually([&] {
            shell.run_main_queue();
            return done.wait_for(1ms) == std::future_status::ready;
        }, 30s));
        return done.get();
    }

    AttachmentStore &store() { return *attachment_store(*app); }
    std::uint64_t revision() {
        std::lock_guard lock(store().lock);
        return store().revision;
    }
    // Copies the paths out under the lock, so a test can compare them while background work goes
    // on using the store.
    std::vector<std::string> stored_paths() {
        std::lock_guard lock(store().lock);
        std::vector<std::string> out;
        for (const auto &r : store().records) out.push_back(r.path);
        return out;
    }
    // Reads the published snapshot and not the store, so a change that was stored but never
    // published shows up as a difference between the two.
    Attachments shown() { return ctl->current_snapshot().jam.attachments; }

    std::string context_path() { return recording_path() + "/jam/context"; }
    std::vector<ServiceRequest> context_requests() { return service.requests_to(context_path()); }
    std::vector<std::uint64_t> sent_revisions() {
        std::vector<std::uint64_t> out;
        // DELETE requests go to the same path but are passed over, as only uploads are numbered
        // here.
        for (const auto &r : context_requests())
            if (r.method == "POST") out.push_back(json::parse(r.body).at("revision").get<std::uint64_t>());
        return out;
    }
    // The delay applies to the upload alone, so a test can make the service slow to accept files
    // while deletes still answer at once.
    void answer_context(unsigned status = 200, std::chrono::milliseconds delay = 0ms) {
        service.on("POST", context_path(), ServiceReply{status, "{}", "application/json", {}, delay});
        service.on("DELETE", context_path(), ServiceReply{status, "{}"});
    }
    std::optional<std::string> chip() { return ctl->current_snapshot().jam.chip; }

    TempDir files;
    std::shared_ptr<platform::FakeFilePicker> picker = std::make_shared<platform::FakeFilePicker>();
};

struct JamAttachTest : ::testing::Test, JamAttach {};

TEST_F(JamAttachTest, APickFillsTheStoreAndTheStateWithoutAJam) {
    const std::string notes = write("notes.md", "one two three");
    const std::string docs = folder("docs", 2);
    // The hidden file lies in the picked folder but is left out: it shows up only as the skipped
    // count of 1 and its reason, not in the items or the totals.
    write("docs/.env", "A=1");
    ASSERT_TRUE(pick({notes, docs}, true));

    ASSERT_EQ(picker->opened().size(), 1u);
    EXPECT_EQ(picker->opened()[0].title, "Add context for Jam");
    EXPECT_EQ(picker->opened()[0].accept_label, "Attach");
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{"notes.md", "docs/f100.txt", "docs/f101.txt"}));
    // A pick advances the revision once, however many files it brings: three records here,
    // revision 1.
    EXPECT_EQ(revision(), 1u);
    const json view = snapshot_to_value(ctl->current_snapshot()).at("jam").at("attachments");
    // Words add up as 3 + 2 + 2 = 7. `sourceRoot` is the name of the thing that was picked, so
    // both files of the folder share "docs", while a single file is its own root.
    EXPECT_EQ(view, json::parse(R"({"items":[
        {"id":"notes.md","path":"notes.md","words":3,"bytes":13,"sourceRoot":"notes.md"},
        {"id":"docs/f100.txt","path":"docs/f100.txt","words":2,"bytes":6,"sourceRoot":"docs"},
        {"id":"docs/f101.txt","path":"docs/f101.txt","words":2,"bytes":6,"sourceRoot":"docs"}],
        "totalWords":7,"skippedCount":1,"skippedReason":"1 secret file skipped","uploading":false})"));
    EXPECT_TRUE(context_requests().empty()) << "without a live Jam nothing is sent";
    EXPECT_FALSE(chip().has_value());

    // A cancelled chooser changes nothing.
    ASSERT_TRUE(pick({}));
    EXPECT_EQ(revision(), 1u);
    EXPECT_EQ(shown().items.size(), 3u);
}

TEST_F(JamAttachTest, PickingAFileAgainKeepsTheNewerRecordAndAdvancesTheRevision) {
    const std::string path = write("a.txt", "old");
    ASSERT_TRUE(pick({path}));
    write("a.txt", "new text");
    ASSERT_TRUE(pick({path}));
    // One lock covers all the checks, so the record and the revision are read from the same state.
    std::lock_guard lock(store().lock);
    // The record is matched by its path: the second pick replaces the text in place and adds no
    // second entry, yet still counts as a change.
    ASSERT_EQ(store().records.size(), 1u);
    EXPECT_EQ(store().records[0].text, "new text");
    EXPECT_EQ(store().revision, 2u);
}

TEST_F(JamAttachTest, RemoveTakesAFolderByItsNameOrOneFileByItsPath) {
    ASSERT_TRUE(pick({folder("docs", 3), write("c.txt", "c")}));
    // The argument is either a file's path or the name of a picked folder. Each call that removes
    // something advances the revision by one, whether it takes one file or the two still left in
    // the folder: 1 after the pick, then 2, then 3.
    jam_attach_remove(ctl, "docs/f101.txt");
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{"docs/f100.txt", "docs/f102.txt", "c.txt"}));
    EXPECT_EQ(revision(), 2u);
    jam_attach_remove(ctl, "docs");
    EXPECT_EQ(stored_paths(), std::vector<std::string>{"c.txt"});
    EXPECT_EQ(shown().items.size(), 1u);
    EXPECT_EQ(revision(), 3u);

    const std::size_t published = states().size();
    jam_attach_remove(ctl, "nothing/here");
    EXPECT_EQ(revision(), 3u);
    EXPECT_EQ(states().size(), published) << "a remove that matches nothing publishes nothing";

    // The last record gone: the left-out count and reason go with it.
    jam_attach_remove(ctl, "c.txt");
    EXPECT_EQ(shown(), Attachments{});
}

TEST_F(JamAttachTest, TheStoreKeepsToSixtyFiles) {
    std::vector<std::string> paths;
    for (int i = 0; i < 55; ++i) paths.push_back(write("single/" + std::to_string(i) + ".txt", "x"));
    ASSERT_TRUE(pick(paths));
    ASSERT_TRUE(pick({folder("ten", 10)}));
    const Attachments view = shown();
    // 55 files leave room for five of the ten, so f100 to f104 get in and the other five are
    // counted as skipped. A folder that does not fit whole is taken in part, not refused.
    ASSERT_EQ(view.items.size(), 60u);
    EXPECT_EQ(view.items.back().path, "ten/f104.txt");
    EXPECT_EQ(view.skipped_count, 5u);
    EXPECT_EQ(view.skipped_reason, "limit reached (60 files max)");
}

TEST_F(JamAttachTest, ChangesDuringALiveJamAreSentWithTheirRevision) {
    running(false);
    answer_context();
    const std::string body_file = write("b.txt", "b \"quoted\"\n");
    ASSERT_TRUE(pick({write("a.txt", "alpha beta"), body_file}));
    // Both files of one pick travel in one request, which carries the whole list and not one call
    // per file.
    ASSERT_EQ(context_requests().size(), 1u);
    const ServiceRequest post = context_requests()[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("x-tolva-relay-owner"), "owner-1");
    // Compared as raw text, with keys in alphabetical order. The quotes and the newline in the
    // second file must arrive escaped, while `bytes` counts them as they are on disk: 11, not the
    // escaped length.
    EXPECT_EQ(post.body, R"({"files":[{"bytes":10,"path":"a.txt","text":"alpha beta","words":2},)"
                         R"({"bytes":11,"path":"b.txt","text":"b \"quoted\"\n","words":2}],"revision":1})");
    EXPECT_EQ(chip(), "Ready: 2 files");
    EXPECT_FALSE(shown().uploading);

    // Clearing keeps the revision, so the next upload still comes after every earlier one.
    jam_attach_clear(ctl);
    EXPECT_EQ(context_requests().back().method, "DELETE");
    ASSERT_TRUE(pick({write("c.txt", "c")}));
    // The clear in between sent a DELETE and used no number, so the second upload carries 2 and
    // not a fresh 1.
    EXPECT_EQ(sent_revisions(), (std::vector<std::uint64_t>{1, 2}));

    // Removing the last record deletes the service's context instead of sending an empty list.
    jam_attach_remove(ctl, "c.txt");
    EXPECT_EQ(context_requests().back().method, "DELETE");
    EXPECT_EQ(sent_revisions().size(), 2u);
}

TEST_F(JamAttachTest, TheHintNamesTheFileOrTheFolder) {
    running(false);
    answer_context();
    struct Case {
        std::vector<std::string> paths;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {{write("a-rather-long-file-name-for-a-chip.txt", "x")}, "Ready: a-rather-long-file-name-for-a-c\u2026"},
        {{folder("a-project-folder-with-a-long-name", 2)}, "Ready: a-project-folder-with-a-lon\u2026/"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(pick(c.paths));
        // The first case's file is still in the store when the folder is picked, so the hint must
        // describe the latest pick and not everything attached.
        EXPECT_EQ(chip(), c.hint);
    }
}

TEST_F(JamAttachTest, AFailedUploadShowsTheHintAndKeepsTheStore) {
    running(false);
    answer_context(500);
    ASSERT_TRUE(pick({write("a.txt", "a")}));
    EXPECT_EQ(chip(), "Could not attach context");
    // The files are kept in spite of the error, and `uploading` must fall back to false, or the UI
    // would go on showing an upload that has ended.
    EXPECT_EQ(stored_paths(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(shown().items.size(), 1u);
    EXPECT_FALSE(shown().uploading);
}

TEST_F(JamAttachTest, AttachmentsGoOnceAtTheJamsStart) {
    ASSERT_TRUE(pick({write("a.txt", "alpha")}));
    ASSERT_TRUE(pick({write("b.txt", "beta")}));
    // The replies are set up before the Jam starts, because the upload is part of the start
    // itself.
    answer_context();
    running(false);
    // Two picks made beforehand bring the revision to 2, and the start sends everything in a
    // single upload with that number. Unlike a pick during a live Jam, a successful upload here
    // leaves no hint.
    EXPECT_EQ(sent_revisions(), std::vector<std::uint64_t>{2});
    EXPECT_FALSE(shown().uploading);
    EXPECT_FALSE(chip().has_value());
}

TEST_F(JamAttachTest, ARevisionNeverAdvancedIsSentAsOne) {
    {
        std::lock_guard lock(store().lock);
        // Puts a record straight into the store, bypassing the command that would advance the
        // revision, so it is still at its initial value when the Jam starts.
        store().records.push_back(jam::AttachmentRecord{"x.txt", "x", "x.txt", 1, 1});
    }
    answer_context();
    running(false);
    EXPECT_EQ(sent_revisions(), std::vector<std::uint64_t>{1});
}

TEST_F(JamAttachTest, AStartWhoseUploadFailsOrLagsStillRecordsAndSaysSo) {
    struct Case {
        unsigned status;
        std::chrono::milliseconds delay;
        const char *hint;
    };
    // The service either refuses at once or answers correctly but only after 4 seconds, which is
    // longer than the start is willing to wait. Each has its own hint.
    for (const Case &c : {Case{500, 0ms, "Could not attach context"}, Case{200, 4000ms, "Context upload timed out"}}) {
        // A new rig for each case, so that the records, the hint and the running Jam of the first
        // cannot affect the second.
        JamAttach rig;
        ASSERT_TRUE(rig.pick({rig.write("a.txt", "alpha")}));
        rig.answer_context(c.status, c.delay);
        rig.running(false);
        // Checked first and without waiting: the recording must be running whatever became of the
        // upload. The hint may come later, so it is polled for.
        EXPECT_EQ(rig.phase(), Phase::Recording) << c.hint;
        EXPECT_TRUE(eventually([&] { return rig.chip() == std::optional<std::string>(c.hint); }, 20s)) << c.hint;
        EXPECT_FALSE(rig.shown().uploading);
        EXPECT_EQ(rig.shown().items.size(), 1u) << "the records stay attached";
    }
}

TEST_F(JamAttachTest, AJamThatEndsTakesItsAttachmentsAlong) {
    ASSERT_TRUE(pick({write("a.txt", "alpha")}));
    answer_context();
    running(false);
    ASSERT_TRUE(stop());
    EXPECT_TRUE(stored_paths().empty());
    EXPECT_EQ(shown(), Attachments{});
    const std::uint64_t kept = revision();
    // Only the records are dropped. Keeping the number means that a later upload is still numbered
    // above the earlier ones.
    EXPECT_EQ(kept, 1u) << "the revision outlives the records";

    // A start that fails after its claim empties the store too.
    ASSERT_TRUE(pick({write("b.txt", "beta")}));
    // Sets the state of a start that has claimed the Jam but is not recording yet, then fails it
    // directly, so the emptying is tested without the normal stop.
    ctl->publish([](Snapshot &s) { s.jam.active = true; });
    fail_recording(*ctl, "The screen could not be read.");
    EXPECT_TRUE(stored_paths().empty());
    EXPECT_EQ(shown(), Attachments{});
}

} // namespace
} // namespace tolva::test
