// Quitting, relaunching and signing out without cutting a recording or a meeting in half.
#include "recording/recording.h"

#include <filesystem>

#include "service/account.h"
#include "base/log.h"
#include "outbox/meeting_folders.h"
#include "outbox/outbox.h"
#include "base/log_targets.h"

namespace tolva {

namespace fs = std::filesystem;

namespace {

// Returns when the phase has changed, after 20 s, or when the clock's waits have ended, without
// saying which. Callers therefore look at the Controller's state again afterwards.
void wait_while_phase(Controller &ctl, Phase phase) {
    platform::Clock &clock = ctl.app().clock();
    const std::uint64_t deadline = clock.monotonic_ms() + static_cast<std::uint64_t>(kStartingWait.count());
    while (ctl.phase() == phase && clock.monotonic_ms() < deadline && !clock.waits_ended()) clock.sleep_for(kStartingPoll);
}

void finish_meeting_before_exit(const std::shared_ptr<Controller> &ctl) {
    // The cancel goes out before the wait, so that a meeting still starting can give up early. If
    // no meeting is held once the phase has moved on, there is nothing to finish.
    cancel_meeting_start(*ctl);
    wait_while_phase(*ctl, Phase::MeetingStarting);
    if (!ctl->meeting()) return;
    if (auto &finish = ctl->app().hooks.finish_meeting) finish(ctl, stop_reason::kUser, false);
}

void finish_recording_before_exit(const std::shared_ptr<Controller> &ctl) {
    // A recording reaches the Controller's slot only at the end of the start flow, so reading the
    // slot during Starting could miss one about to run.
    wait_while_phase(*ctl, Phase::Starting);
    auto rec = ctl->recording();
    if (!rec) return;
    // When another task already runs the stop, finish_recording returns at once, and this signal
    // is then the only thing to wait on. It is null when someone else has taken it.
    auto finished = rec->take_finished_rx();
    finish_recording(ctl, rec, stop_reason::kUser, false);
    // Covers a stop that another task was already running.
    if (finished) finished->wait(ctl->app().clock(), kOtherFinishWait);
}

// A meeting folder of this server whose journal says it has not been handed over yet.
bool meeting_not_handed_over(const fs::path &folder, const std::string &name, const std::string &server) {
    // The journal must name its own folder as its id and belong to the given server; a missing or
    // unreadable journal counts as nothing owed.
    auto journal = read_journal(folder);
    return journal && journal->id == name && journal->server == server && is_open_state(journal->state);
}

bool meeting_owed(Controller &ctl) {
    auto dir = meetings_dir(ctl.app());
    if (!dir) return false;
    const std::string server = ctl.read([](const Snapshot &s) { return s.server; });
    std::error_code ec;
    fs::directory_iterator it(*dir, ec), end;
    // A meetings folder that cannot be opened counts as holding nothing, so it does not delay a
    // sign-out.
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        const std::string name = it->path().filename().string();
        if (is_meeting_folder_name(name) && meeting_not_handed_over(it->path(), name, server)) return true;
    }
    return false;
}

OutboxWait wait_for_outbox(const std::shared_ptr<Controller> &ctl) {
    platform::Clock &clock = ctl->app().clock();
    wake_outbox(ctl);
    const std::uint64_t t0 = clock.monotonic_ms();
    while (true) {
        // Pending work is checked before the deadline, so an outbox that empties during the last
        // sleep still gives Done. With 500 ms sleeps and a 30 s limit, that is about 60 rounds.
        if (!uploads_pending(*ctl)) return OutboxWait::Done;
        if (clock.monotonic_ms() - t0 >= static_cast<std::uint64_t>(kSignOutOutboxWait.count()) || clock.waits_ended())
            return OutboxWait::GiveUp;
        clock.sleep_for(kSignOutOutboxPoll);
    }
}

bool busy_activity(Activity a) { return a == Activity::Recording || a == Activity::Meeting || a == Activity::Jam; }

} // namespace

void finish_before_exit(const std::shared_ptr<Controller> &ctl) {
    switch (ctl->phase()) {
    case Phase::MeetingStarting:
    case Phase::MeetingRecording:
    case Phase::MeetingFinishing: finish_meeting_before_exit(ctl); return;
    case Phase::Countdown:
        // A prompt that is up is dismissed, which is all there is to end. Otherwise the countdown
        // is cancelled: the flag is set before the wake, so that a woken waiter finds it set.
        if (!dismiss_prompt(ctl)) {
            ctl->countdown_cancelled.store(true);
            ctl->countdown_wake.notify_waiters();
        }
        return;
    default: finish_recording_before_exit(ctl); return;
    }
}

void cancel_meeting_start(Controller &ctl) {
    if (ctl.phase() != Phase::MeetingStarting) return;
    // Set before the notification, so that the start sees the cancel when it wakes.
    ctl.meeting_start_cancelled.store(true);
    ctl.meeting_wake.notify_one();
}

std::string_view outbox_wait_name(OutboxWait wait) {
    switch (wait) {
    case OutboxWait::Wait: return "Wait";
    case OutboxWait::Done: return "Done";
    case OutboxWait::GiveUp: return "GiveUp";
    }
    return "Wait";
}

bool uploads_pending(Controller &ctl) {
    if (has_outbox_entries(app_data_subdir(ctl.app().paths().data_dir, "outbox"))) return true;
    if (ctl.meeting()) return true;
    return meeting_owed(ctl);
}

// The order matters: a running recording is finished first because that can leave more to upload,
// the uploads are waited for while the token is still held, and only then are the session deleted
// and the sign-in forgotten. The working flag turns away a second call meanwhile.
void sign_out_after_uploads(const std::shared_ptr<Controller> &ctl, bool confirmed) {
    if (ctl->read([](const Snapshot &s) { return s.sign_out.working; })) return;
    const bool busy = busy_activity(ctl->activity());
    if (busy && !confirmed) {
        ctl->publish([](Snapshot &s) { s.sign_out.confirm = true; });
        return;
    }
    ctl->publish([](Snapshot &s) {
        s.sign_out.confirm = false;
        s.sign_out.working = true;
        s.sign_out.note.reset();
    });
    // The activity is read again because something may have started since the first look; that is
    // finished too, without asking.
    if (busy || busy_activity(ctl->activity())) finish_before_exit(ctl);

    OutboxWait outcome = OutboxWait::Done;
    // Without a token there is no session to delete and no wait, so the outcome stays Done and no
    // note appears.
    if (ctl->token()) {
        outcome = wait_for_outbox(ctl);
        (void)delete_session(current_api_client(*ctl));
    }
    App &app = ctl->app();
    if (app.hooks.forget_sign_in) app.hooks.forget_sign_in(*ctl);
    else ctl->set_token(std::nullopt);
    ctl->publish([&](Snapshot &s) {
        s.sign_out.working = false;
        // Giving up does not stop the sign-out; the note tells the user that the uploads are still
        // to come.
        if (outcome == OutboxWait::GiveUp) s.sign_out.note = std::string(kUploadsLaterNote);
        else s.sign_out.note.reset();
    });
    log_info(kSessionTarget, "[tolva/auth] signed out ({})", outbox_wait_name(outcome));
}

} // namespace tolva
