// Pause and resume of a running recording within its pause budget, and discarding it.
#include "recording/recording.h"

#include <filesystem>

#include "base/log.h"
#include "outbox/outbox.h"
#include "state/publication.h"
#include "service/recording_endpoints.h"
#include "base/log_targets.h"

namespace tolva {

namespace {

// Time since the start with pauses still counted in. paused_at_ms is kept on this same scale, so
// the two can be subtracted directly.
std::uint64_t since_start_ms(RecordingClock &clock, platform::Clock &time) {
    const std::uint64_t now = time.monotonic_ms();
    return now > clock.started_ms ? now - clock.started_ms : 0;
}

// The recording to pause or resume; none when it is already in the wanted state.
std::expected<std::shared_ptr<ActiveRecording>, std::string> recording_for_pause(Controller &ctl, bool want_paused) {
    // Three answers: an error when nothing can be paused or resumed, null when the wanted state
    // already holds, or the recording. Callers must treat null as success, not as a failure.
    auto rec = ctl.recording();
    if (!rec || ctl.phase() != Phase::Recording || rec->finishing.load())
        return std::unexpected(std::string(kNothingRecorded));
    bool paused;
    {
        std::lock_guard lock(rec->clock->lock);
        paused = rec->clock->paused_at_ms.has_value();
    }
    if (paused == want_paused) return nullptr;
    return rec;
}

} // namespace

// The budget covers all pauses of a recording together. With 100000 ms of ended pauses and one
// open from 400000 to 450000, 150000 is used and 145000 is left.
std::uint64_t pause_budget_left(RecordingClock &clock, platform::Clock &time) {
    const std::uint64_t now = since_start_ms(clock, time);
    std::uint64_t used;
    {
        std::lock_guard lock(clock.lock);
        used = clock.paused_total_ms;
        // The time was read before the lock was taken, so a pause may have begun just after it.
        // The comparison leaves such a pause out instead of letting the subtraction wrap.
        if (clock.paused_at_ms && now >= *clock.paused_at_ms) used += now - *clock.paused_at_ms;
    }
    return used > kPauseBudgetMs ? 0 : kPauseBudgetMs - used;
}

std::expected<void, std::string> pause_recording(const std::shared_ptr<Controller> &ctl) {
    auto found = recording_for_pause(*ctl, true);
    if (!found) return std::unexpected(found.error());
    auto rec = *found;
    if (!rec) return {};
    App &app = ctl->app();
    const std::uint64_t now = since_start_ms(*rec->clock, app.clock());
    {
        std::lock_guard lock(rec->clock->lock);
        if (rec->clock->paused_at_ms) return {}; // another pause won the race
        // The earlier check released the lock, so the state is tested and set here under one lock.
        // The winner alone goes on to tell the capture, the pages and the relay.
        rec->clock->paused_at_ms = now;
    }
    rec->capture_shared->begin_pause(std::chrono::steady_clock::now());
    const std::uint64_t paused_at = now_unix_ms(app);
    ctl->publish([&](Snapshot &s) {
        s.paused = true;
        s.paused_at = paused_at;
    });
    send_relay_paused(rec->relay, true);
    log_info(kSessionTarget, "[tolva/pause] {}: paused at {} ms", rec->id, recording_clock_ms(*rec->clock, app.clock()));
    app.tasks().spawn([rec, ctl] { run_pause_limit(rec, ctl); });
    return {};
}

std::expected<void, std::string> resume_after_pause(const std::shared_ptr<Controller> &ctl) {
    auto found = recording_for_pause(*ctl, false);
    if (!found) return std::unexpected(found.error());
    auto rec = *found;
    if (!rec) return {};
    App &app = ctl->app();
    send_relay_paused(rec->relay, false);
    const std::uint64_t now = since_start_ms(*rec->clock, app.clock());
    std::optional<std::uint64_t> pause;
    {
        std::lock_guard lock(rec->clock->lock);
        // Taking the pause's start out under the lock lets one of two racing resumes count it. The
        // other finds none and returns success without adding the time twice.
        if (auto at = std::exchange(rec->clock->paused_at_ms, std::nullopt)) {
            pause = now > *at ? now - *at : 0;
            rec->clock->paused_total_ms += *pause;
        }
    }
    if (!pause) return {};
    rec->capture_shared->end_pause(std::chrono::steady_clock::now());
    ctl->publish([&](Snapshot &s) {
        s.paused = false;
        s.paused_at.reset();
        // Moving the start forward by the pause keeps paused time out of what is counted from it:
        // a pause of 5000 ms turns 1000000 into 1005000.
        if (s.started_at) *s.started_at += *pause;
    });
    log_info(kSessionTarget, "[tolva/pause] {}: resumed after {} ms", rec->id, *pause);
    return {};
}

// Sleeps for the budget left, then measures again, since the pause may have ended meanwhile. Say
// one pause runs from 0 to 10 s and another begins at 20 s: the first task wakes at 295 s, finds
// 285 s used and leaves; the second wakes at 305 s with the budget spent and resumes.
void run_pause_limit(const std::shared_ptr<ActiveRecording> &rec, const std::shared_ptr<Controller> &ctl) {
    platform::Clock &clock = ctl->app().clock();
    clock.sleep_for(std::chrono::milliseconds(pause_budget_left(*rec->clock, clock)));
    // The program ends: the pause ends with the recording, not with a resume.
    if (clock.waits_ended()) return;
    bool paused;
    {
        std::lock_guard lock(rec->clock->lock);
        paused = rec->clock->paused_at_ms.has_value();
    }
    // A pause that ended has left its budget; a later pause has its own task.
    if (!paused || pause_budget_left(*rec->clock, clock) > 0 || rec->finishing.load()) return;
    log_info(kSessionTarget, "[tolva/pause] {}: the pause budget is spent; resuming", rec->id);
    if (resume_after_pause(ctl)) show_notice(*ctl, std::string(kPauseLimitReached), kPauseLimitNotice);
}

std::expected<void, std::string> discard_active_recording(const std::shared_ptr<Controller> &ctl) {
    auto rec = ctl->recording();
    if (!rec || ctl->phase() != Phase::Recording) return std::unexpected(std::string(kNothingRecorded));
    // The same flag guards the stop flow, so whichever sets it first owns the teardown. The loser
    // here gets the error and touches nothing.
    if (rec->finishing.exchange(true)) return std::unexpected(std::string(kNothingRecorded));
    App &app = ctl->app();

    std::shared_ptr<TaskHandle> timer;
    {
        std::lock_guard lock(rec->cap_timer_lock);
        timer = std::exchange(rec->cap_timer, nullptr);
    }
    if (timer) timer->cancel();
    // Out of the slot before the slow steps, so that a pause or resume arriving meanwhile finds no
    // recording.
    ctl->clear_recording_if(rec);
    ctl->publish([](Snapshot &s) { s.phase = Phase::Finishing; });
    // Only the sink is detached here, so no more audio reaches this recording; the microphone
    // itself is released further down.
    ctl->with_microphone([](MicStream *mic) {
        if (mic) set_mic_sink(*mic->route, std::nullopt);
    });
    // A discarded Jam must not leave the voice engine holding the microphone.
    if (rec->jam) rec->jam.ride()->end_audio();
    hide_island(app);
    std::optional<ScreenCapture> capture;
    {
        std::lock_guard lock(rec->capture_lock);
        // Moved out under the lock and stopped after it, so the lock is not held during the stop
        // and no other flow can take the same capture.
        capture = std::exchange(rec->capture, std::nullopt);
    }
    if (capture) stop_screen_capture(*capture);

    delete_recording(rec->api, rec->id);
    (void)relay_send_control(rec->relay.commands, RelayCommand{RelayCommand::Stop{}});
    // The uploader stops before its segment folder is deleted from under it. The removal reports
    // through an error code, so a file that cannot be deleted does not keep the discard from
    // completing.
    rec->uploader->stop();
    std::error_code ec;
    std::filesystem::remove_all(rec->uploader->segment_dir(), ec);
    {
        // Set before the journal goes, so that no segment or owner callback writes it again.
        std::lock_guard lock(rec->entry->mu);
        rec->entry->entry.stopped = true;
    }
    remove_outbox_entry(rec->outbox_dir, rec->id);
    ctl->release_microphone();
    std::shared_ptr<OneShot> finished;
    {
        std::lock_guard lock(rec->finished_lock);
        // Whoever waits for the end, such as the exit path, is released only now, after the
        // capture, segments and journal have been dealt with. The swap keeps the signal from
        // firing twice.
        finished = std::exchange(rec->finished_tx, nullptr);
    }
    if (finished) finished->fire();
    log_info(kSessionTarget, "[tolva/pause] {}: discarded", rec->id);
    if (rec->jam && ctl->app().hooks.clear_jam_attachments) ctl->app().hooks.clear_jam_attachments(*ctl);
    // Idle comes last: until here the phase is Finishing, so the pages do not show the program as
    // free while the teardown runs.
    ctl->publish([](Snapshot &s) {
        reset_recording_state(s);
        s.phase = Phase::Idle;
        reset_jam_view(s.jam);
    });
    return {};
}

} // namespace tolva
