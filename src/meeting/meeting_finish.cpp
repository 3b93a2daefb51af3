// The end of a recording meeting, whatever asked for it (the user, the length cap, low disk space, no
// sound, the end of the call, quitting), and what runs while it records: the status poll, the cap
// timer and marks. The finish goes on past every failure, so the program never stays in
// MeetingFinishing; the hand-over pass takes over from the journal it writes.
#include "meeting/meeting_run.h"

#include <algorithm>

#include "outbox/meeting_folders.h"
#include "base/log_targets.h"
#include "meeting/meeting_pump.h"
#include "state/controller.h"
#include "state/publication.h"
#include "shortcuts/shortcuts.h"

namespace tolva {

namespace {

using namespace std::chrono_literals;

// The finish waits no longer than this for the upload loop, then closes the journal whether or not
// the loop has ended.
constexpr auto kUploadLoopWait = 8s;
constexpr auto kLocalNotice = 6s;
// A meeting shorter than this opens its page only when the user ended it.
constexpr std::uint64_t kPageMinMs = 3'000;
// One day. A longer recording has its transcript's duration cut to this.
constexpr std::uint64_t kMaxTranscriptMs = 86'400'000;
constexpr std::uint64_t kMarkerSlackMs = 2'000;
constexpr std::size_t kMaxMarks = 200;
constexpr std::uint64_t kMarkGapMs = 1'000;

constexpr auto kPollStep = 500ms;
constexpr std::uint64_t kNoteLifeMs = 8'000;
constexpr std::uint64_t kDiskCheckMs = 15'000;
constexpr std::uint64_t kNoSoundMs = 120'000;
constexpr std::uint64_t kStartingMs = 3'000;
constexpr std::uint64_t kEnoughFree = 1'073'741'824;

// Empties the slot under the lock, so a task goes to one caller and the next call gets null. The
// member pointer lets the same code serve the cap timer, the status poll and the upload loop.
std::shared_ptr<MeetingTask> take_task(MeetingRun &meeting, std::shared_ptr<MeetingTask> MeetingRun::*slot) {
    std::lock_guard lock(meeting.tasks_lock);
    return std::exchange(meeting.*slot, nullptr);
}

// Stops the capture, which drains the pump and finishes the writer. The dropped total is read after
// the stop: the running device's count is added only when it is released.
void stop_meeting_capture(MeetingRun &meeting) {
    // The tap is moved out under the lock but stopped after it is released, so nobody waits on
    // `tap_lock` while the pump drains. A second call finds no tap and does nothing.
    std::unique_ptr<MeetingTap> tap;
    {
        std::lock_guard lock(meeting.tap_lock);
        tap = std::move(meeting.tap);
    }
    if (!tap) return;
    tap->stop();
    if (const auto dropped = tap->dropped_chunks(); dropped > 0)
        log_warn(kMeetingTarget, "[tolva/meeting] {} audio block(s) could not be handed to the writer", dropped);
}

void stop_parts(MeetingRun &meeting) {
    std::lock_guard lock(meeting.parts_thread_lock);
    stop_parts_thread(meeting.parts, meeting.parts_thread);
}

// Takes the join function out under the lock and runs it outside, since joining may block. Without
// live text, or on a second call, the result is an empty list.
std::vector<TranscriptWord> join_live(MeetingRun &meeting) {
    std::function<std::vector<TranscriptWord>()> join;
    {
        std::lock_guard lock(meeting.live_thread_lock);
        join = std::exchange(meeting.join_live_thread, nullptr);
    }
    return join ? join() : std::vector<TranscriptWord>{};
}

// Writes the words heard live as the meeting's transcript file. When every word is blank it writes
// nothing, so the audio is not left beside a transcript that says nothing.
void write_live_transcript(const MeetingRun &meeting, const Journal &journal, std::vector<TranscriptWord> words) {
    if (std::none_of(words.begin(), words.end(), word_is_non_blank)) {
        log_warn(kMeetingTarget,
                 "[tolva/meeting] {}: live transcript had 0 words; keeping local audio without writing empty "
                 "transcript.json",
                 meeting.name);
        return;
    }
    MeetingTranscript transcript;
    // Keeps the duration within 1 ms and one day: 0 becomes 1, and 90,000,000 becomes 86,400,000.
    transcript.duration_ms = std::clamp<std::uint64_t>(journal.duration_ms, 1, kMaxTranscriptMs);
    for (const std::uint64_t mark : journal.marks) {
        if (transcript.markers.size() == kMaxMarks) break;
        // A mark may lie slightly past the end. With a duration of 60,000 ms, a mark at 61,500 is
        // kept and one at 62,500 is left out.
        if (mark <= *transcript.duration_ms + kMarkerSlackMs) transcript.markers.push_back({mark, std::nullopt});
    }
    transcript.words = std::move(words);
    // A failed write is only logged. The journal is already on disk by now, so the finish can go
    // on.
    if (auto written = write_transcript_file(meeting.folder, transcript); !written)
        log_error(kMeetingTarget, "[tolva/meeting] {}", written.error());
}

// Copies of what the announcement needs, so it can show a notice or open the browser without
// holding the journal's lock.
struct ClosedJournal {
    std::optional<std::string> id;
    std::string server;
    std::uint64_t duration_ms = 0;
};

// Stops, writes and hands over the journal under one lock, so a mark is either saved before the
// close or checked against the closed state. The parts are counted here, after the capture has
// stopped, so the last one is included.
ClosedJournal close_journal(const std::shared_ptr<Controller> &ctl, MeetingRun &meeting, std::string_view reason,
                     std::uint64_t clock_before, std::vector<TranscriptWord> words) {
    std::lock_guard lock(meeting.journal->mutex);
    Journal &journal = meeting.journal->journal;
    // Takes the larger of the clock before and after the capture stopped. If it read 59,800 before
    // and the drain moved it to 60,000, the duration is 60,000; a clock that fell back would still
    // give 59,800.
    const std::uint64_t duration = std::max(meeting.audio_clock->load(), clock_before);
    journal_stop(journal, reason, count_meeting_parts(meeting.folder), duration, now_unix_ms(ctl->app()));
    write_journal(meeting.folder, journal);
    // Set only after the journal is written and under the same lock, so whoever sees the flag
    // under that lock also finds the closed journal on disk.
    meeting.journal->handed_to_pass = true;
    // `journal_stop` may leave another state than Stopped, and then no transcript is written.
    if (meeting.live_text_on && journal.state == MeetingState::Stopped)
        write_live_transcript(meeting, journal, std::move(words));
    log_info(kMeetingTarget, "[tolva/meeting] {} stopped ({}): {} part(s), {} s", meeting.name,
             canonical_stop_reason(reason), journal.total, journal.duration_ms / 1000);
    return {journal.id, journal.server, journal.duration_ms};
}

void announce(const std::shared_ptr<Controller> &ctl, const ClosedJournal &closed, std::string_view reason) {
    App &app = ctl->app();
    if (!closed.id) {
        show_notice(*ctl, "Saved on this computer. It uploads when the server is reachable", kLocalNotice);
        return;
    }
    // At 2,000 ms, a meeting ended by the length cap opens no page, while one the user ended does.
    if (closed.duration_ms < kPageMinMs && reason != stop_reason::kUser) return;
    if (app.test_control_on.load()) return;
    if (auto error = app.shell().open_path(*recording_url(closed.server, closed.id)))
        log_warn(kMeetingTarget, "[tolva/meeting] could not open the browser: {}", *error);
}

// What the status poll shows; published only when it changed.
struct PollView {
    std::optional<std::string> status;
    std::string system_audio;
    bool audio = false;
    std::optional<std::string> live;
    std::string me, them, pending;
    std::vector<Turn> turns;
    bool operator==(const PollView &) const = default;
};

struct AudioFacts {
    std::optional<std::string> note;
    bool flowing = false, system_missing = false, mic_silent = false, not_uploading = false, low_on_disk = false;
};

// Copies the facts under the lock so the poll can work without it. An expired note is also erased
// from the shared status: at 8,000 ms it still shows, at 8,001 it is gone.
AudioFacts read_audio_facts(MeetingAudioStatus &status, std::uint64_t now) {
    std::lock_guard lock(status.mutex);
    if (status.device_note && now - status.device_note->at_ms > kNoteLifeMs) status.device_note.reset();
    // Filled by position, so the order must match the fields of `AudioFacts`. Six of them are
    // bools, and swapping two would still compile.
    AudioFacts facts{std::nullopt,        status.audio_flowing, status.system_audio_missing, status.microphone_silent,
                     status.not_uploading, status.low_on_disk};
    if (status.device_note) facts.note = status.device_note->text;
    return facts;
}

// The order of the tests is the order of importance, and the first match wins: with low disk space
// and a silent microphone, only the disk is mentioned. Without sound, 2,999 ms still reads as
// starting and 3,000 as waiting. No line at all means nothing needs saying.
std::optional<std::string> status_line(const AudioFacts &f, std::uint64_t elapsed, bool has_id) {
    if (!f.flowing && elapsed < kStartingMs) return "Starting...";
    if (!f.flowing) return "Waiting for the sound server";
    if (f.low_on_disk) return "Low on disk space";
    if (f.mic_silent) return "Your microphone seems silent";
    if (f.system_missing) return "System audio is off: only your microphone is being recorded";
    if (f.note) return f.note;
    if (!has_id) return "Recording on this computer. It uploads when the server is reachable";
    if (f.not_uploading) return "Not uploading right now. The recording is safe on this computer";
    return std::nullopt;
}

void read_live_view(MeetingRun &meeting, PollView &view) {
    std::lock_guard lock(meeting.live.mutex);
    // Stays empty when live text is off, which tells the publish step to leave the snapshot's
    // value alone.
    if (meeting.live_text_on) view.live = meeting.live.paused ? "paused" : "on";
    view.me = meeting.live.me;
    view.them = meeting.live.them;
    for (const auto &turn : meeting.live.turns) view.turns.push_back({turn.id, turn.mine ? "mine" : "theirs", turn.text, {}});
    const bool mine = meeting.live.pending_mine, theirs = meeting.live.pending_theirs;
    view.pending = mine && theirs ? "both" : mine ? "mine" : theirs ? "theirs" : "";
}

enum class DiskCheck { Fine, TooLow };

// Too little space returns before the status is touched, because the recording is about to stop.
// Between the minimum and 1 GiB it only raises the warning, and the next check clears it once
// space is back.
DiskCheck check_disk(const App &app, MeetingRun &meeting) {
    auto env = meeting_environment(app);
    // Without an environment to ask, the space counts as enough, so a failed lookup never ends a
    // recording.
    const std::uint64_t free = env ? env->free_disk_bytes(meeting.folder) : kEnoughFree;
    if (free < kMeetingMinFreeBytes) return DiskCheck::TooLow;
    std::lock_guard lock(meeting.status->mutex);
    meeting.status->low_on_disk = free < kEnoughFree;
    return DiskCheck::Fine;
}

// Runs the stop as its own task, which holds the controller alive, so the poll can return at once
// instead of carrying the whole blocking finish.
void spawn_stop(const std::shared_ptr<Controller> &ctl, std::function<void(const std::shared_ptr<Controller> &)> stop) {
    ctl->app().tasks().spawn([ctl, stop = std::move(stop)] { stop(ctl); });
}

} // namespace

void finish_meeting(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<MeetingRun> &meeting,
                    std::string_view reason, bool announce_end) {
    // The first caller does the work. Others return at once, without waiting for it to be done.
    if (meeting->finishing.exchange(true)) return;
    App &app = ctl->app();
    // When the cap itself ended the meeting, this function is running on that timer's task, so the
    // task is taken from its slot but not cancelled.
    if (auto cap = take_task(*meeting, &MeetingRun::cap_timer); cap && reason != stop_reason::kCap) cap->control.cancel();
    if (auto poll = take_task(*meeting, &MeetingRun::status_poll)) poll->control.cancel();
    ctl->publish([](Snapshot &s) { s.phase = Phase::MeetingFinishing; });
    set_mark_shortcut(app, false);

    const std::uint64_t clock_before = meeting->audio_clock->load();
    // Producers stop before what depends on them: the capture drains first, then the parts thread
    // ends, then the live words are collected. Closing the journal earlier would miss late sound
    // or words.
    stop_meeting_capture(*meeting);
    stop_parts(*meeting);
    auto words = join_live(*meeting);
    // The flag is set before the wake, so an upload loop that wakes up finds it set.
    meeting->stop.store(true);
    meeting->wake->notify_one();
    // The result is ignored because a timeout changes nothing: parts not yet sent are left to the
    // hand-over pass.
    if (auto loop = take_task(*meeting, &MeetingRun::upload_loop)) (void)loop->ended.wait(app.clock(), kUploadLoopWait);

    const ClosedJournal closed = close_journal(ctl, *meeting, reason, clock_before, std::move(words));
    if (announce_end) announce(ctl, closed, reason);
    // Must come before the drain below, as the hand-over pass skips the meeting the controller
    // still holds.
    ctl->clear_meeting_if(meeting);
    meeting->ended.fire();
    ctl->publish([](Snapshot &s) {
        s.phase = Phase::Idle;
        s.meeting.me.clear();
        s.meeting.them.clear();
        s.meeting.turns.clear();
        s.meeting.pending.clear();
        s.meeting.offline = false;
    });
    ensure_outbox_drain(ctl);
}

void stop_active_meeting(const std::shared_ptr<Controller> &ctl, std::string_view reason) {
    if (auto meeting = ctl->meeting()) finish_meeting(ctl, meeting, reason, true);
}

void no_sound_stop(const std::shared_ptr<Controller> &ctl) {
    // The finish ends by setting the phase to Idle, so the failure is reported after it.
    stop_active_meeting(ctl, stop_reason::kTrackEnded);
    fail_meeting_start(*ctl, "No sound reached Tolva. Check the sound server's monitor of the output device and the "
                             "microphone, then try again.");
}

void run_meeting_cap_timer(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<MeetingRun> &meeting,
                           std::uint64_t cap_ms, MeetingTask &task) {
    // Cancelling wakes the sleep early, so waking alone does not prove that the cap was reached.
    ctl->app().clock().sleep_for(std::chrono::milliseconds(cap_ms), &task.control.wake);
    // A program that ends has not reached the cap.
    if (task.control.cancelled.load() || ctl->app().clock().waits_ended()) return;
    finish_meeting(ctl, meeting, stop_reason::kCap, true);
}

void meeting_status_poll(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<MeetingRun> &meeting,
                         MeetingTask &task) {
    App &app = ctl->app();
    platform::Clock &clock = app.clock();
    // Counts from the start of the poll, so the first disk check comes about 15 seconds in.
    std::uint64_t last_disk_check = clock.monotonic_ms();
    std::optional<PollView> shown;
    for (;;) {
        clock.sleep_for(kPollStep, &task.control.wake);
        if (meeting->finishing.load() || task.control.cancelled.load() || clock.waits_ended()) return;
        const std::uint64_t now = clock.monotonic_ms();
        const std::uint64_t elapsed = now - meeting->started_ms;
        const AudioFacts facts = read_audio_facts(*meeting->status, now);
        if (now - last_disk_check >= kDiskCheckMs) {
            last_disk_check = now;
            if (check_disk(app, *meeting) == DiskCheck::TooLow) {
                spawn_stop(ctl, [](const std::shared_ptr<Controller> &c) { stop_active_meeting(c, "disk_low"); });
                // Returning here keeps the next round from asking for a second stop.
                return;
            }
        }
        // Applies to sound that is not flowing now, once the meeting is older than two minutes: at
        // exactly 120,000 ms it goes on, and a later round stops it.
        if (!facts.flowing && elapsed > kNoSoundMs) {
            spawn_stop(ctl, no_sound_stop);
            return;
        }
        bool has_id;
        {
            std::lock_guard lock(meeting->journal->mutex);
            // Read anew each round, since a meeting that began offline may get its id while
            // recording.
            has_id = meeting->journal->journal.id.has_value();
        }
        PollView view;
        view.status = status_line(facts, elapsed, has_id);
        view.system_audio = !facts.flowing ? "waiting" : facts.system_missing ? "off" : "ok";
        view.audio = facts.flowing;
        read_live_view(*meeting, view);
        // `shown` starts empty and so differs from the first view, which is therefore published.
        if (shown == view) continue;
        shown = view;
        ctl->publish([&view](Snapshot &s) {
            s.meeting.status = view.status;
            s.meeting.system_audio = view.system_audio;
            s.meeting.audio = view.audio;
            if (view.live) s.meeting.live = *view.live;
            s.meeting.me = view.me;
            s.meeting.them = view.them;
            s.meeting.turns = view.turns;
            s.meeting.pending = view.pending;
        });
    }
}

// Returns true only when the mark was stored. Outside a recording, at the limit, or too near
// another mark, nothing changes.
bool mark_meeting_moment(Controller &ctl) {
    if (ctl.phase() != Phase::MeetingRecording) return false;
    auto meeting = ctl.meeting();
    if (!meeting) return false;
    // The audio clock also gives the meeting its duration, so marks and duration can be compared
    // directly.
    const std::uint64_t t = meeting->audio_clock->load();
    std::uint32_t count = 0;
    {
        std::lock_guard lock(meeting->journal->mutex);
        Journal &journal = meeting->journal->journal;
        auto &marks = journal.marks;
        const bool too_close = std::any_of(marks.begin(), marks.end(), [t](std::uint64_t m) {
            // Subtracts the smaller from the larger, as unsigned values would wrap. With a mark at
            // 10,000, one at 10,500 is refused and one at 11,000 is accepted.
            return (t > m ? t - m : m - t) < kMarkGapMs;
        });
        // The state is checked again under the lock because the finish may have closed the journal
        // since the phase was read.
        if (journal.state != MeetingState::Recording || marks.size() >= kMaxMarks || too_close) return false;
        // Keeps the marks sorted even when two callers read the clock in one order and get the
        // lock in the other.
        marks.insert(std::upper_bound(marks.begin(), marks.end(), t), t);
        write_journal(meeting->folder, journal);
        count = static_cast<std::uint32_t>(marks.size());
    }
    ctl.publish([&](Snapshot &s) {
        s.meeting.marks = count;
        s.meeting.last_mark_ms = t;
    });
    log_info(kMeetingTarget, "[tolva/meeting] marked a moment at {} ms ({} so far)", t, count);
    return true;
}

} // namespace tolva
