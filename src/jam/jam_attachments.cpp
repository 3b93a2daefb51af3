/*
 * Keeps the files attached as Jam context in one app-wide store and carries changes on to the UI
 * state and, while a Jam is live, to the service. A pick or a removal changes the store under its
 * lock, copies out the view, the records and the revision together, and releases the lock before
 * it publishes or sends, so a slow upload does not block the store. An upload carries the whole
 * record set with its revision, not a difference. A starting Jam gets the store through a separate
 * path that waits only for a limited time.
 */
#include "jam/jam_attachments.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <set>

#include "base/app.h"
#include "base/channel.h"
#include "base/log.h"
#include "base/task_runtime.h"
#include "jam/jam_picker.h"
#include "jam/jam_start.h"
#include "jam/jam_state.h"
#include "jam/jam_tasks.h"
#include "recording/recording.h"
#include "recording/uploader.h"
#include "service/meeting_jam_list_endpoints.h"
#include "state/controller.h"
#include "jam/context.h"
#include "jam/picker.h"
#include "jam/context_file_picker.h"

namespace tolva {
namespace {

auto attach_log() { return log_target(kJamTarget); }

constexpr std::size_t kLabelPathChars = 32;
// Shorter than the path limit because a slash is added after the cut: at most 28 characters plus
// one still fit within 32.
constexpr std::size_t kLabelRootChars = 28;

std::shared_ptr<JamAttachEnvironment> attach_environment(App &app) { return app.state<JamAttachEnvironment>(); }

// Copies the texts, so the list can go to another task while the store changes. The record's root
// is left out; it serves only the labels, the view and folder removal.
std::vector<JamContextFile> context_files(const std::vector<jam::AttachmentRecord> &records) {
    std::vector<JamContextFile> files;
    files.reserve(records.size());
    for (const auto &record : records) files.push_back(JamContextFile{record.path, record.text, record.bytes, record.words});
    return files;
}

std::uint64_t total_words(const std::vector<jam::AttachmentRecord> &records) {
    std::uint64_t words = 0;
    for (const auto &record : records) words += record.words;
    return words;
}

// Touches the flag alone, so the items already shown stay visible during an upload.
void set_uploading(Controller &ctl, bool uploading) {
    ctl.publish([&](Snapshot &s) { s.jam.attachments.uploading = uploading; });
}

void show_view(Controller &ctl, Attachments view) {
    ctl.publish([&](Snapshot &s) { s.jam.attachments = std::move(view); });
}

// The paths the person chose; empty when the chooser was cancelled or could not be shown.
std::vector<std::string> choose_paths(App &app, bool from_island) {
    auto env = attach_environment(app);
    if (!env || !env->picker) return {};
    auto [tx, rx] = make_channel<std::vector<std::string>>();
    auto reply = std::make_shared<PickReply>(std::move(tx));
    const bool handed = app.shell().run_on_main(
        [picker = env->picker, reply, from_island] { pick_context_files(picker, reply, from_island); });
    // With the closure refused, nobody would answer the channel, so waiting on it is skipped.
    if (!handed) return {};
    // Blocks this thread until the main thread's chooser answers; a channel that ends without an
    // answer counts as a cancelled pick.
    return rx.recv().value_or(std::vector<std::string>{});
}

// What the hint names after a pick: the one file, the one picked folder, or how many files.
std::optional<std::string> pick_label(const std::vector<jam::AttachmentRecord> &found) {
    // One file at notes/a.md gives its path, three files under the root notes give "notes/", and
    // five files from two roots give "5 files". Nothing found gives no label, and then no "Ready"
    // hint is shown.
    if (found.empty()) return std::nullopt;
    if (found.size() == 1) return jam::clean_line(found.front().path, kLabelPathChars);
    std::set<std::string> roots;
    for (const auto &record : found) roots.insert(record.root);
    if (roots.size() == 1) return jam::clean_line(*roots.begin(), kLabelRootChars) + "/";
    return std::to_string(found.size()) + " files";
}

// Appends what the scan found within the store's limits (the caller holds the store's lock); what
// does not fit is counted in the scan as left out by the limit.
void merge_into_store(AttachmentStore &store, jam::AttachmentScan &scan) {
    // A file picked again replaces its old record. The old one goes before the room is counted, so
    // its characters are not counted twice, and the new one is placed at the end.
    std::erase_if(store.records, [&](const jam::AttachmentRecord &old) {
        return std::any_of(scan.items.begin(), scan.items.end(),
                           [&](const jam::AttachmentRecord &found) { return found.path == old.path; });
    });
    std::uint64_t chars = 0;
    for (const auto &record : store.records) chars += jam::count_chars(record.text);
    for (auto &found : scan.items) {
        // Checked before each file, so after the limit is reached every remaining file is counted
        // as skipped rather than ending the loop.
        if (store.records.size() >= kStoreMaxFiles || chars >= kStoreMaxChars) {
            ++scan.skipped;
            ++scan.limit;
            scan.trimmed = true;
            continue;
        }
        // At least 1, since the check above let this file through, so the subtraction cannot wrap.
        // With 1,499,000 characters stored and a file of 5,000, room is 1,000: the file is cut to
        // its first 1,000 characters and the next file is skipped.
        const std::uint64_t room = kStoreMaxChars - chars;
        std::uint64_t kept = jam::count_chars(found.text);
        if (kept > room) {
            found.text = jam::first_chars(found.text, room, &kept);
            // Size and word count are taken again from the cut text, as the UI and the service are
            // given these numbers with it.
            found.bytes = found.text.size();
            found.words = jam::count_words(found.text);
            scan.trimmed = true;
        }
        chars += kept;
        store.records.push_back(std::move(found));
    }
    // Built after the loop, so it includes the files that the store's own limits left out.
    store.summary = jam::attachment_summary(scan.secret, scan.binary, scan.symlinks, scan.limit, scan.skipped, scan.trimmed);
    store.skipped_count = scan.skipped;
    // Rises with every merge, even one that found nothing, so records sent after it carry a new
    // number.
    ++store.revision;
}

// Sends the records to the live Jam (or, with none left, deletes its context), with "uploading"
// shown meanwhile.
std::expected<void, ApiError> sync_live(Controller &ctl, const ActiveRecording &rec, const jam::JamState &jam,
                                        const std::vector<jam::AttachmentRecord> &records, std::uint64_t revision) {
    // Blocks for the whole exchange, so call it without the store's lock. The flag is cleared
    // before the result is returned, on failure as on success.
    set_uploading(ctl, true);
    const std::optional<std::string> owner = jam.relay_owner ? jam.relay_owner->get() : std::nullopt;
    // Only the upload carries the revision; the deletion is sent without one.
    auto sent = records.empty() ? clear_jam_context(rec.api, rec.id, owner)
                                : post_jam_context(rec.api, rec.id, context_files(records), revision, owner);
    set_uploading(ctl, false);
    return sent;
}

} // namespace

std::shared_ptr<AttachmentStore> attachment_store(App &app) {
    if (auto store = app.state<AttachmentStore>()) return store;
    app.manage(std::make_shared<AttachmentStore>());
    // Reads the store back from the app instead of returning the new object, so callers get the
    // one the app holds.
    return app.state<AttachmentStore>();
}

Attachments attachments_view(const AttachmentStore &store) {
    Attachments view;
    for (const auto &record : store.records) {
        // The display path and the root shown here are the two names that jam_attach_remove
        // matches against.
        view.items.push_back(Attachment{record.path, record.path, record.words, record.bytes, record.root});
        view.total_words += record.words;
    }
    view.skipped_count = store.skipped_count;
    view.skipped_reason = store.summary;
    return view;
}

void install_jam_attachments(App &app, JamAttachEnvironment env) {
    app.manage(std::make_shared<JamAttachEnvironment>(std::move(env)));
    install_jam_attachment_clearing(app);
}

void install_jam_attachment_clearing(App &app) {
    app.hooks.clear_jam_attachments = [](Controller &ctl) { clear_jam_attachments(ctl); };
}

std::optional<std::pair<std::shared_ptr<ActiveRecording>, std::shared_ptr<jam::JamState>>>
live_jam_handle(Controller &ctl) {
    auto rec = ctl.recording();
    // A recording that is already finishing counts as not live, so late changes stay in the store
    // and are not sent. The returned shared pointers keep the session and its Jam alive through a
    // blocking upload.
    if (!rec || !rec->jam || rec->finishing.load()) return std::nullopt;
    return std::make_pair(rec, rec->jam);
}

// Blocks in turn on the chooser, the scan and the upload. A cancelled pick and a failed upload
// both return success; the failed upload is reported by a log line and a hint.
std::expected<void, std::string> jam_attach_pick(const std::shared_ptr<Controller> &ctl, bool from_island) {
    App &app = ctl->app();
    std::vector<std::string> paths = choose_paths(app, from_island);
    if (paths.empty()) return {};

    auto env = attach_environment(app);
    jam::PdfTextReader pdf_text = env ? env->pdf_text : jam::PdfTextReader{};
    auto scanned = await_task(app.tasks(), [paths = std::move(paths), pdf_text] {
        return jam::scan_attachments(paths, pdf_text);
    });
    // A failed scan returns before the store is touched, so the earlier attachments stay as they
    // were.
    if (!scanned) return std::unexpected(scanned.error());
    jam::AttachmentScan &scan = *scanned;
    // Taken before the merge, which moves the records out of the scan.
    const std::optional<std::string> label = pick_label(scan.items);

    auto store = attachment_store(app);
    Attachments view;
    std::vector<jam::AttachmentRecord> records;
    std::uint64_t revision = 0;
    {
        // View, records and revision are copied under one lock, so they describe the same state of
        // the store even if another command changes it right after.
        std::lock_guard lock(store->lock);
        merge_into_store(*store, scan);
        view = attachments_view(*store);
        records = store->records;
        revision = store->revision;
    }
    show_view(*ctl, std::move(view));

    auto live = live_jam_handle(*ctl);
    // With no records there is nothing to upload, and this pick cannot have emptied the store, so
    // no deletion is sent either.
    if (!live || records.empty()) return {};
    auto sent = sync_live(*ctl, *live->first, *live->second, records, revision);
    if (sent) {
        attach_log()->info("[tolva/jam] live context updated ({} files, rev {})", records.size(), revision);
        if (label) show_jam_hint(ctl, "Ready: " + *label);
    } else {
        attach_log()->warn("[tolva/jam] live context upload failed ({})", undelivered_reason(sent.error()));
        show_jam_hint(ctl, std::string(kContextFailedHint));
    }
    return {};
}

void jam_attach_remove(const std::shared_ptr<Controller> &ctl, const std::string &path) {
    auto store = attachment_store(ctl->app());
    Attachments view;
    std::vector<jam::AttachmentRecord> records;
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(store->lock);
        // A display path takes precedence over a folder name: if any record has exactly this path,
        // only it goes; otherwise "notes" removes every record whose root is "notes".
        const bool is_file = std::any_of(store->records.begin(), store->records.end(),
                                         [&](const jam::AttachmentRecord &r) { return r.path == path; });
        // A picked folder goes as a whole by its name; a file only by its own display path.
        const std::size_t removed = std::erase_if(store->records, [&](const jam::AttachmentRecord &r) {
            return is_file ? r.path == path : r.root == path;
        });
        // An unknown name changes nothing: no new revision, no publication and no request.
        if (removed == 0) return;
        ++store->revision;
        // The summary and the skipped count describe a pick, and with its last record gone they
        // would stand beside an empty list.
        if (store->records.empty()) {
            store->skipped_count = 0;
            store->summary.reset();
        }
        view = attachments_view(*store);
        records = store->records;
        revision = store->revision;
    }
    show_view(*ctl, std::move(view));

    auto live = live_jam_handle(*ctl);
    if (!live) return;
    // After the last record is removed the list is empty, and sync_live then deletes the context.
    // A failure is only logged; the removal stays in the store and the UI.
    if (auto sent = sync_live(*ctl, *live->first, *live->second, records, revision); !sent)
        attach_log()->warn("[tolva/jam] context remove sync failed ({})", undelivered_reason(sent.error()));
}

void jam_attach_clear(const std::shared_ptr<Controller> &ctl) {
    // The store and the UI are emptied first, whether or not a Jam is live or the request below
    // succeeds.
    clear_jam_attachments(*ctl);
    auto live = live_jam_handle(*ctl);
    if (!live) return;
    const auto &[rec, jam] = *live;
    const std::optional<std::string> owner = jam->relay_owner ? jam->relay_owner->get() : std::nullopt;
    if (auto cleared = clear_jam_context(rec->api, rec->id, owner); !cleared)
        attach_log()->warn("[tolva/jam] context clear sync failed ({})", undelivered_reason(cleared.error()));
}

void clear_jam_attachments(Controller &ctl) {
    auto store = attachment_store(ctl.app());
    {
        std::lock_guard lock(store->lock);
        // The revision is left alone: after a clear at revision 4, the next pick uploads as 5.
        store->records.clear();
        store->summary.reset();
        store->skipped_count = 0;
    }
    ctl.publish([](Snapshot &s) { s.jam.attachments = Attachments{}; });
}

std::optional<std::string> send_initial_context(Controller &ctl, const ApiClient &api, const std::string &id,
                                                const std::shared_ptr<OwnerTokenSlot> &owner) {
    auto store = attachment_store(ctl.app());
    std::vector<jam::AttachmentRecord> records;
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(store->lock);
        records = store->records;
        // Keeps the revision sent at 1 or more, as 0 is the value of a store that was never
        // changed.
        revision = std::max<std::uint64_t>(store->revision, 1);
    }
    if (records.empty()) return std::nullopt;
    set_uploading(ctl, true);

    // The post bounds the start by real time: the exchange it waits for runs on the network, not on
    // the program's clock. A late answer finishes on its own task and is dropped.
    struct Outcome {
        std::mutex lock;
        std::condition_variable done;
        std::optional<std::expected<void, ApiError>> sent;
    };
    // Shared with the task, so an answer that comes after the deadline is still written to live
    // memory.
    auto outcome = std::make_shared<Outcome>();
    // Everything is captured by value, and the owner token is read now, because the task may
    // outlive this call and its references.
    ctl.app().tasks().spawn([outcome, api, id, files = context_files(records), revision,
                             token = owner ? owner->get() : std::nullopt] {
        auto sent = post_jam_context(api, id, files, revision, token);
        std::lock_guard lock(outcome->lock);
        outcome->sent = std::move(sent);
        outcome->done.notify_all();
    });
    std::optional<std::expected<void, ApiError>> sent;
    {
        std::unique_lock lock(outcome->lock);
        // The predicate covers an answer that arrived before the wait began, as well as false
        // wake-ups.
        outcome->done.wait_for(lock, std::chrono::milliseconds(kInitialContextDeadlineMs),
                               [&] { return outcome->sent.has_value(); });
        sent = outcome->sent;
    }
    // Cleared after a timeout too, although the upload may still be running on its task.
    set_uploading(ctl, false);

    // The outer optional tells whether an answer came at all, the inner expected whether the
    // service accepted it; each case has its own hint.
    if (!sent) {
        attach_log()->warn("[tolva/jam] initial context upload timed out after {} ms", kInitialContextDeadlineMs);
        return std::string(kContextTimedOutHint);
    }
    if (!*sent) {
        attach_log()->warn("[tolva/jam] initial context upload failed ({})", sent->error().text());
        return std::string(kContextFailedHint);
    }
    attach_log()->info("[tolva/jam] context delivered ({} files, {} words, rev {})", records.size(),
                       total_words(records), revision);
    return std::nullopt;
}

} // namespace tolva
