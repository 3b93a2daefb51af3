#include "recording/outbox_drain.h"

#include <algorithm>

#include "state/controller.h"
#include "recording/recording.h"
#include "service/recording_endpoints.h"
#include "base/log_targets.h"

namespace tolva {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGiveUpAfterMs = 259'200'000; // three days
constexpr auto kPassInterval = std::chrono::seconds(60);

bool final_refusal(const ApiError &e) {
    return e.kind == ApiError::Kind::Status &&
           (e.status == 400 || e.status == 404 || e.status == 410 || e.status == 413);
}

void finish_entry(const OutboxDrainDeps &deps, const Entry &entry, const fs::path &segment_dir) {
    remove_outbox_entry(deps.outbox, entry.id);
    remove_segment_folder(segment_dir);
    log_info(kOutboxTarget, "[tolva/outbox] {}: finished", entry.id);
}

std::vector<std::pair<uint32_t, fs::path>> segment_files(const Entry &entry, const fs::path &dir) {
    std::vector<std::pair<uint32_t, fs::path>> files;
    std::error_code ec;
    // The recording wrote a folder here; a link in its place is not followed to send what it names.
    if (fs::is_symlink(fs::symlink_status(dir, ec))) {
        log_warn(kOutboxTarget, "[tolva/outbox] {}: the segment folder is a link; not sending through it", entry.id);
        return files;
    }
    fs::directory_iterator it(dir, ec), end;
    if (ec) return files;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (auto n = segment_file_number(*it)) files.push_back(std::move(*n));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// False when the entry has to wait for a later pass.
bool send_segment_files(const Entry &entry, const ApiClient &api, const fs::path &dir) {
    for (const auto &[number, path] : segment_files(entry, dir)) {
        std::string why;
        const auto bytes = read_segment_file(path, &why);
        if (!bytes) {
            if (!why.empty())
                log_warn(kOutboxTarget, "[tolva/outbox] {}: not sending segment {}: {}", entry.id, number, why);
            continue;
        }
        const auto sent = upload_segment(api, entry.id, number, *bytes, entry.relay_owner);
        std::error_code ec;
        if (sent) {
            fs::remove(path, ec);
            continue;
        }
        if (final_refusal(sent.error())) {
            log_warn(kOutboxTarget, "[tolva/outbox] {}: segment {} refused: {}", entry.id, number, sent.error().text());
            fs::remove(path, ec);
            continue;
        }
        log_info(kOutboxTarget, "[tolva/outbox] {}: not yet ({})", entry.id, sent.error().text());
        return false;
    }
    return true;
}

StopBody stop_body_of(const Entry &e) {
    StopBody body;
    body.reason = e.reason;
    body.duration_ms = e.duration_ms;
    body.expected_video_chunks = e.total;
    body.audio_gaps = e.audio_gaps;
    body.relay_owner = e.relay_owner;
    return body;
}

} // namespace

void work_on_outbox_entry(const OutboxDrainDeps &deps, Entry entry, const ApiClient &api, const fs::path &segment_dir,
                          uint64_t now_ms) {
    if (!parse_recording_id(entry.id) || segment_dir.filename().string() != entry.id) {
        log_error(kOutboxTarget,
                  "[tolva/outbox] refusing to resume an entry whose id or segment directory is not a recording id");
        return;
    }
    const uint64_t age = now_ms > entry.created_at ? now_ms - entry.created_at : 0;
    if (age > kGiveUpAfterMs) {
        log_warn(kOutboxTarget, "[tolva/outbox] {}: giving up after three days", entry.id);
        remove_outbox_entry(deps.outbox, entry.id);
        remove_segment_folder(segment_dir);
        return;
    }
    if (!send_segment_files(entry, api, segment_dir)) return;

    if (!entry.stopped) {
        const auto answer = post_stop(api, entry.id, stop_body_of(entry));
        if (answer) {
            entry.stopped = true;
            entry.declared = answer->committed;
        } else if (final_refusal(answer.error())) {
            // A final refusal ends the stop call; the total is still owed.
            entry.stopped = true;
            entry.declared = false;
        } else {
            // No answer, 409, 401, 429, 5xx: the call is tried again on a later pass.
            return;
        }
        write_outbox_entry(deps.outbox, entry);
    }
    if (!entry.declared.has_value() || *entry.declared) {
        finish_entry(deps, entry, segment_dir);
        return;
    }
    switch (declare_video_total(api, entry.id, entry.relay_owner, entry.total)) {
    case DeclareOutcome::Declared:
    case DeclareOutcome::RefusedForGood:
        entry.declared = true;
        write_outbox_entry(deps.outbox, entry);
        finish_entry(deps, entry, segment_dir);
        return;
    case DeclareOutcome::Failed:
        return;
    }
}

void run_outbox_drain(const OutboxDrainDeps &deps) {
    // The pass lists its journals by name and reads each one only when its turn comes, so that the
    // drain holds one journal at a time however many wait.
    auto journals = list_outbox_journals(deps.outbox);
    for (;;) {
        const bool meetings_owed = deps.handover_meetings ? deps.handover_meetings() : false;
        if (journals.empty() && !meetings_owed) return;
        for (const auto &journal : journals) {
            // Gone or changed into something else since the listing: nothing to do for it now.
            auto entry = read_outbox_entry(journal);
            if (!entry) continue;
            const auto active = deps.active_recording_id ? deps.active_recording_id() : std::nullopt;
            if (active && *active == entry->id) continue;
            // The token goes only to the origin it was issued by: a journal naming another server is
            // worked on without it.
            const auto token = deps.token ? deps.token() : std::nullopt;
            const bool same_origin =
                deps.token_origin && trim_origin(deps.token_origin()) == trim_origin(entry->server);
            const ApiClient api = new_api_client(entry->server, same_origin ? token : std::nullopt, deps.http);
            const auto folder = checked_child_dir(deps.segments, entry->id);
            if (!folder) {
                log_warn(kSessionTarget, "[tolva/outbox] skipping an entry whose id is not a recording id");
                continue;
            }
            const uint64_t now = deps.clock ? deps.clock->now_unix_ms() : 0;
            work_on_outbox_entry(deps, std::move(*entry), api, *folder, now);
        }
        const uint32_t owed = deps.meetings_owed ? deps.meetings_owed() : 0;
        if (!has_outbox_entries(deps.outbox) && owed == 0) return;
        if (deps.clock) {
            deps.clock->sleep_for(kPassInterval, deps.wake);
            // The program ends: the next start drains what is left.
            if (deps.clock->waits_ended()) return;
        }
        journals = list_outbox_journals(deps.outbox);
    }
}

} // namespace tolva
