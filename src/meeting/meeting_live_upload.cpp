// The parts of a recording meeting travel to the service while it records, so that little is left for
// the hand-over pass when it stops. A meeting that started without the service first keeps asking for
// a recording, at most every 30 s. The uploads run on a copy of the journal; what they settle is merged
// back without undoing what the recording side wrote meanwhile.
#include "meeting/meeting_run.h"

#include <algorithm>

#include "outbox/meeting_folders.h"
#include "base/log_targets.h"
#include "outbox/outbox.h"
#include "state/controller.h"
#include "state/publication.h"

namespace tolva {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kCreateEveryMs = 30'000;
constexpr auto kPendingWait = 5s;
constexpr auto kIdleWait = 2s;
constexpr std::size_t kPartsPerCycle = 4;
constexpr std::uint32_t kFailuresShown = 4;

// Parts come from the meeting folder; journal saves merge into the meeting's journal.
class LiveStore final : public MeetingStore {
public:
    explicit LiveStore(MeetingRun &meeting) : meeting_(meeting) {}

    std::expected<std::string, std::string> read_part(const std::string &, std::uint32_t n) override {
        auto bytes = read_part_file(meeting_.folder, n);
        if (!bytes) return std::unexpected("part " + std::to_string(n) + " cannot be read");
        return std::move(*bytes);
    }
    std::optional<MeetingTranscript> read_transcript(const std::string &) override { return std::nullopt; }
    void save_journal(const Journal &journal) override { merge_live_journal(meeting_, journal); }

private:
    MeetingRun &meeting_;
};

void set_not_uploading(MeetingRun &meeting, bool on) {
    std::lock_guard lock(meeting.status->mutex);
    meeting.status->not_uploading = on;
}

std::unique_ptr<MeetingTransport> transport_for(Controller &ctl, std::string_view origin) {
    auto env = meeting_environment(ctl.app());
    return env->transport(new_api_client(origin, ctl.token(), env->http));
}

// One create attempt for a meeting that has no recording yet.
void ask_for_recording(const std::shared_ptr<Controller> &ctl, MeetingRun &meeting) {
    const std::string origin = ctl->read([](const Snapshot &s) { return s.server; });
    auto transport = transport_for(*ctl, origin);
    const MeetingCreation made = transport->create();
    const auto id = made.id ? parse_recording_id(*made.id) : std::nullopt;
    switch (made.answer.kind) {
    case CreateAnswer::Kind::Created: {
        if (!id) return;
        remember_meetings_capability(*ctl, true);
        {
            std::lock_guard lock(meeting.journal->mutex);
            Journal &journal = meeting.journal->journal;
            if (!journal.id) {
                journal.id = id;
                journal.lease = made.relay_owner;
                journal.cap_ms = meeting_cap_ms(made.cap_ms);
                write_journal(meeting.folder, journal);
            }
        }
        ctl->publish([&](Snapshot &s) {
            s.meeting.offline = false;
            s.url = recording_url(origin, id);
            s.recording_id = id;
        });
        return;
    }
    case CreateAnswer::Kind::NoMeetings:
        if (id) transport->delete_recording(*id);
        remember_meetings_capability(*ctl, false);
        meeting.stop.store(true);
        show_notice(*ctl, std::string(kMeetingsUnsupportedKept), kMeetingNoticeTime);
        return;
    default: return;
    }
}

std::chrono::seconds backoff(std::uint32_t failures) {
    return std::chrono::seconds(std::min<std::uint32_t>(1u << std::min<std::uint32_t>(failures, 4), 30));
}

} // namespace

void live_upload_loop(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<MeetingRun> &meeting) {
    App &app = ctl->app();
    platform::Clock &clock = app.clock();
    std::uint32_t failures = 0;
    std::optional<std::uint64_t> last_create;
    // At the program's end the hand-over pass of the next start sends what is left.
    while (!meeting->stop.load() && !clock.waits_ended()) {
        Journal copy;
        {
            std::lock_guard lock(meeting->journal->mutex);
            copy = meeting->journal->journal;
        }
        if (!copy.id) {
            const std::uint64_t now = clock.monotonic_ms();
            if (!last_create || now - *last_create >= kCreateEveryMs) {
                last_create = now;
                ask_for_recording(ctl, *meeting);
            }
            clock.sleep_for(kPendingWait, meeting->wake.get());
            continue;
        }
        // A meeting with live text is handed over through its transcript once it stops.
        if (meeting->live_text_on) return;
        auto transport = transport_for(*ctl, copy.server);
        const auto parts = unsettled_parts(copy.ledger, copy.ledger.below, copy.total, kPartsPerCycle);
        LiveStore store(*meeting);
        const auto outcome = run_meeting_driver(parts, *transport, store, copy, now_unix_ms(app));
        switch (outcome.kind) {
        case UploadOutcome::Kind::Ended:
            log_warn(kMeetingTarget, "[tolva/meeting] the server will not take this recording any more ({}); it stays "
                                     "on this computer",
                     meeting_state_name(outcome.state));
            set_not_uploading(*meeting, true);
            return;
        case UploadOutcome::Kind::Done:
            failures = 0;
            set_not_uploading(*meeting, false);
            if (unsettled_parts(copy.ledger, copy.ledger.below, copy.total, 1).empty())
                clock.sleep_for(kIdleWait, meeting->wake.get());
            break;
        case UploadOutcome::Kind::Failed:
            ++failures;
            log_target(kMeetingTarget)->debug("[tolva/meeting] upload: {}", outcome.text);
            if (failures > kFailuresShown) set_not_uploading(*meeting, true);
            clock.sleep_for(backoff(failures));
            break;
        }
    }
}

void merge_live_journal(MeetingRun &meeting, const Journal &copy) {
    std::lock_guard lock(meeting.journal->mutex);
    // The finish has written the stopped journal: the hand-over pass owns the file now and sends again
    // whatever this late answer settled.
    if (meeting.journal->handed_to_pass) return;
    Journal &shared = meeting.journal->journal;
    shared.ledger = copy.ledger;
    if (!shared.id && copy.id) {
        shared.id = copy.id;
        shared.lease = copy.lease;
        shared.cap_ms = copy.cap_ms;
    }
    const bool open = shared.state == MeetingState::Recording || shared.state == MeetingState::Stopped;
    if (copy.state != MeetingState::Recording && open && shared.state != copy.state) {
        shared.state = copy.state;
        if (copy.ended_at) shared.ended_at = copy.ended_at;
        if (copy.handed_over_at) shared.handed_over_at = copy.handed_over_at;
    }
    write_journal(meeting.folder, shared);
}

} // namespace tolva
