/*
 * Goes through the meeting folders on disk, takes each stopped meeting to the service, and then
 * decides whether its local copy may go. The journal in a folder chooses the path: a recording
 * left behind by an earlier run is first closed as interrupted, a stopped meeting is driven
 * onward, and one that has already ended goes straight to the age check. Two small adapters give
 * the driver its files and its memory of what the service supports. Meetings that must be tried
 * again are counted through the pass, and that count is published and decides the result.
 */
#include "meeting/meeting_handover.h"


#include <algorithm>
#include <vector>

#include "base/utf8.h"
#include "outbox/meeting_folders.h"
#include "base/log_targets.h"
#include "meeting/meeting_run.h"
#include "meeting/meeting_transport.h"
#include "state/publication.h"
#include "state/settings.h"

namespace tolva {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kDayMs = 86'400'000;

// Bound to one folder, so the `local` argument is ignored. That holds because `hand_over_one` has
// already checked that the journal's `local` equals the folder's name.
class FolderStore final : public MeetingStore {
public:
    explicit FolderStore(fs::path folder) : folder_(std::move(folder)) {}

    std::expected<std::string, std::string> read_part(const std::string &, std::uint32_t n) override {
        auto bytes = read_part_file(folder_, n);
        if (!bytes) return std::unexpected("part " + std::to_string(n) + " cannot be read");
        return std::move(*bytes);
    }
    std::optional<MeetingTranscript> read_transcript(const std::string &) override {
        return read_transcript_file(folder_);
    }
    void save_journal(const Journal &journal) override { write_journal(folder_, journal); }

private:
    fs::path folder_;
};

class SettingsCapability final : public CapabilityRecorder {
public:
    explicit SettingsCapability(Controller &ctl) : ctl_(ctl) {}
    void record(bool supported) override { remember_meetings_capability(ctl_, supported); }

private:
    Controller &ctl_;
};

std::optional<std::string> recording_meeting_name(Controller &ctl) {
    auto meeting = ctl.meeting();
    if (!meeting) return std::nullopt;
    return meeting->name;
}

// The error code keeps a failed removal from throwing and ending the pass for the remaining
// meetings.
void remove_meeting_folder(const fs::path &folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// What one pass shares between its meetings. The origin and keep days are read once, so every
// meeting is judged by the same values even if the settings change meanwhile.
struct Pass {
    Controller &ctl;
    const HttpOptions &http;
    std::optional<std::uint32_t> keep_days;
    std::string origin;
    std::uint32_t owed = 0;
};

// Without a base time nothing counts as old, and a base in the future gives age 0, so a clock set
// back removes nothing. With 7 days, an age of 604,800,000 ms is kept and one millisecond more is
// old.
bool older_than(std::optional<std::uint64_t> base, std::uint32_t days, std::uint64_t now) {
    if (!base) return false;
    const std::uint64_t age = now > *base ? now - *base : 0;
    return age > static_cast<std::uint64_t>(days) * kDayMs;
}

// Says only that removal may be considered; `keep_days_check` still asks for proof. A setting of 0
// covers handed-over meetings alone: those that ended otherwise stay, since the local copy may be
// the only one. Empty meetings qualify whatever the setting.
bool removal_considered(const Journal &journal, std::optional<std::uint32_t> keep, std::uint64_t now) {
    switch (journal.state) {
    case MeetingState::Recording:
    case MeetingState::Stopped: return false;
    case MeetingState::HandedOver:
        if (!keep) return false;
        // Falls back to the end of the meeting when the journal has no hand-over time.
        return *keep == 0 || older_than(journal.handed_over_at ? journal.handed_over_at : journal.ended_at, *keep, now);
    case MeetingState::Gone:
    case MeetingState::Refused:
    case MeetingState::Unsupported:
    case MeetingState::Abandoned: return keep && *keep > 0 && older_than(journal.ended_at, *keep, now);
    case MeetingState::Empty: return true;
    }
    return false;
}

void keep_days_check(const Pass &pass, const std::string &name, const fs::path &folder, const Journal &journal,
                     std::uint64_t now) {
    if (!removal_considered(journal, pass.keep_days, now)) return;
    // An empty meeting with 0 or 1 part goes without further proof. With 2 or more parts there may
    // be sound after all, so it needs a transcript with words like the others.
    const bool headerless = journal.state == MeetingState::Empty && count_meeting_parts(folder) < 2;
    if (headerless || transcript_has_words(folder, journal.state)) {
        log_info(kMeetingTarget, "[tolva/meeting] {}: local copy past {} day(s); removed", name,
                 pass.keep_days.value_or(0));
        remove_meeting_folder(folder);
        return;
    }
    log_warn(kMeetingTarget,
             "[tolva/meeting] {}: refusing to purge local meeting (state={}) without verified non-empty transcript "
             "handover",
             name, meeting_state_name(journal.state));
}

// False when the outcome removed the folder.
bool act_on(Pass &pass, const std::string &name, const fs::path &folder, const DriveOutcome &outcome) {
    switch (outcome.kind) {
    case DriveOutcome::Kind::Idle: return true;
    case DriveOutcome::Kind::Failed:
        log_info(kMeetingTarget, "[tolva/meeting] {}: not yet ({})", name, outcome.text);
        // Only failures count as owed here; an idle outcome asks for no further run.
        ++pass.owed;
        return true;
    case DriveOutcome::Kind::Ended: break;
    }
    switch (outcome.state) {
    case MeetingState::HandedOver:
        log_info(kMeetingTarget, "[tolva/meeting] {}: handed over", name);
        // The transcript is tested before the setting, so even an explicit 0 keeps audio that has
        // no proven text. An unset value does not equal 0 and also keeps the folder.
        if (!transcript_has_words(folder, outcome.state)) {
            log_warn(kMeetingTarget,
                     "[tolva/meeting] {}: handed over without a verified non-empty local transcript; preserving local "
                     "audio",
                     name);
        } else if (pass.keep_days == 0u) {
            log_info(kMeetingTarget,
                     "[tolva/meeting] {}: non-empty transcript handed over; purging local meeting directory immediately",
                     name);
            remove_meeting_folder(folder);
            // Tells the caller to skip the age check, as the folder no longer exists.
            return false;
        }
        return true;
    case MeetingState::Unsupported: show_notice(pass.ctl, std::string(kMeetingsUnsupportedKept), kMeetingNoticeTime); return true;
    default:
        log_warn(kMeetingTarget, "[tolva/meeting] {}: ended as {}; the recording stays on this computer", name,
                 meeting_state_name(outcome.state));
        return true;
    }
}

void hand_over_one(Pass &pass, const fs::path &meetings, const std::string &name) {
    Controller &ctl = pass.ctl;
    // The meeting being recorded is left alone, since its own run still writes that journal.
    if (!is_meeting_folder_name(name) || recording_meeting_name(ctl) == name) return;
    auto folder = meeting_folder_path(meetings, name);
    if (!folder) return;
    auto journal = read_journal(*folder);
    if (!journal) return;
    if (journal->local != name) {
        log_warn(kMeetingTarget, "[tolva/meeting] skipping a journal that does not belong to its folder");
        return;
    }
    const std::uint64_t now = now_unix_ms(ctl.app());
    const bool starting = ctl.phase() == Phase::MeetingStarting;
    if (journal->state == MeetingState::Recording) {
        // Recording on disk does not prove that a meeting was interrupted: one may be starting
        // right now, so the phase is passed along with the active name.
        if (!journal_is_orphan(*journal, recording_meeting_name(ctl), starting)) return;
        const std::uint32_t parts = count_meeting_parts(*folder);
        journal_close_interrupted(*journal, parts, now);
        write_journal(*folder, *journal);
        log_warn(kMeetingTarget, "[tolva/meeting] {}: found unfinished at launch; {} part(s) on disk", name, parts);
    }
    // Tested separately from the branch above, so a meeting just closed as interrupted can be
    // taken to the service in the same pass.
    if (journal->state == MeetingState::Stopped) {
        // A meeting belongs to the service it was recorded for: it waits until the program points there again.
        if (journal->server != pass.origin) {
            // Counted as owed although nothing was tried, so the meeting stays visible as waiting.
            ++pass.owed;
            return;
        }
        ServiceMeetingTransport transport(new_api_client(pass.origin, ctl.token(), pass.http));
        FolderStore store(*folder);
        SettingsCapability recorder(ctl);
        const auto outcome = drive_meeting(transport, store, recorder, *journal, now);
        if (!act_on(pass, name, *folder, outcome)) return;
    }
    // The driver updates this same journal, so the check sees the state just reached. A meeting
    // handed over a moment ago with 3 keep days has an age near 0 and stays.
    keep_days_check(pass, name, *folder, *journal, now);
}

void publish_owed(Controller &ctl, std::uint32_t owed) {
    ctl.publish([owed](Snapshot &s) { s.meeting.owed = owed; });
}

// The `meetings_keep_days` setting: none when never set, else at most 30 days. Unset never removes a
// handed-over meeting (its audio may never have been uploaded); an explicit 0 removes one at once, once
// its transcript is proven. The pages show unset as 0.
std::optional<std::uint32_t> keep_days_setting(const App &app) {
    auto days = settings_deserialize(app).meetings_keep_days;
    if (!days) return std::nullopt;
    return std::min(*days, kMaxMeetingKeepDays);
}

} // namespace

// Returns true while at least one meeting is still owed.
bool handover_meetings(Controller &ctl, const HttpOptions &http) {
    App &app = ctl.app();
    // Without a data folder there is no private place for meetings, so none can be owed.
    auto meetings = meetings_dir(app);
    std::error_code ec;
    fs::directory_iterator it;
    if (meetings) it = fs::directory_iterator(*meetings, ec);
    if (!meetings || ec) {
        publish_owed(ctl, 0);
        return false;
    }
    // The names are collected before any meeting is handled, because handling one can remove its
    // folder while the iterator would still be walking the directory.
    std::vector<std::string> names;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // An error partway ends the listing, but the names found so far are still handled.
        if (ec) break;
        std::string name = it->path().filename().string();
        if (valid_utf8(name)) names.push_back(std::move(name));
    }

    Pass pass{ctl, http, keep_days_setting(app), ctl.read([](const Snapshot &s) { return s.server; })};
    for (const auto &name : names) hand_over_one(pass, *meetings, name);
    publish_owed(ctl, pass.owed);
    return pass.owed > 0;
}



} // namespace tolva
