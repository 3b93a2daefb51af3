// The end of a recording: the island's flush, the capture and the relay stopped, the uploads
// given their rounds, the stop call and the declared total, and the outbox for what is left.
#include "recording/recording.h"

#include <filesystem>

#include "base/log.h"
#include "outbox/outbox.h"
#include "state/publication.h"
#include "service/recording_endpoints.h"
#include "base/log_targets.h"

namespace tolva {

namespace fs = std::filesystem;

namespace {

std::uint64_t since_ms(platform::Clock &clock, std::uint64_t t0) {
    const std::uint64_t now = clock.monotonic_ms();
    return now > t0 ? now - t0 : 0;
}

void cancel_cap_timer(ActiveRecording &rec, std::string_view reason) {
    std::shared_ptr<TaskHandle> timer;
    {
        std::lock_guard lock(rec.cap_timer_lock);
        timer = std::exchange(rec.cap_timer, nullptr);
    }
    // The timer itself stops with "cap" and must not cancel itself.
    if (timer && reason != stop_reason::kCap) timer->cancel();
}

// The sound the microphone took before the click belongs to the recording: blocks still queued for
// a consumer that runs behind (a busy machine) reach the file before the sink goes.
void detach_microphone(Controller &ctl) {
    std::shared_ptr<MicRoute> route;
    ctl.with_microphone([&](MicStream *mic) {
        if (mic) route = mic->route;
    });
    if (route) detach_mic_sink_after_queued(*route, kMicDrainLimit);
}

// Asks the island to flush what it holds and waits for its answer, at most 1.5 s.
void detector_flush(Controller &ctl, ActiveRecording &rec, std::uint64_t duration_ms) {
    auto ack = std::make_shared<OneShot>();
    {
        std::lock_guard lock(rec.flush_ack_lock);
        rec.flush_ack = ack;
    }
    auto [name, payload] = number_event_payload("tolva://detector-flush", duration_ms);
    (void)ctl.app().shell().emit_to(kIslandWindow, name, payload);
    ack->wait(ctl.app().clock(), kFlushWait);
}

void stop_capture(ActiveRecording &rec) {
    std::optional<ScreenCapture> capture;
    {
        std::lock_guard lock(rec.capture_lock);
        capture = std::exchange(rec.capture, std::nullopt);
    }
    if (capture) stop_screen_capture(*capture);
}

void open_recording_page(Controller &ctl, const ActiveRecording &rec, std::string_view reason, bool open_page,
                         std::uint64_t duration_ms, const std::optional<std::string> &page_url) {
    App &app = ctl.app();
    if (!open_page || app.test_control_on.load()) return;
    if (duration_ms < kOpenPageAfterMs && reason != stop_reason::kUser) return;
    if (!page_url) {
        log_warn(kSessionTarget, "[tolva/stop] {}: no recording URL to open", rec.id);
        return;
    }
    if (auto error = app.shell().open_path(*page_url))
        log_warn(kSessionTarget, "[tolva/stop] {}: could not open the browser: {}", rec.id, *error);
}

// Waits for the uploads and sends again what the service misses, within one 20 s deadline.
void upload_rounds(Controller &ctl, ActiveRecording &rec) {
    platform::Clock &clock = ctl.app().clock();
    Uploader &uploader = *rec.uploader;
    const std::uint64_t deadline = clock.monotonic_ms() + static_cast<std::uint64_t>(kUploadRoundsLimit.count());
    const std::uint32_t declared_total = uploader.next_seq();
    for (int round = 0; round < kUploadRounds; ++round) {
        while (!uploader.segments().pending.empty() && clock.monotonic_ms() < deadline && !clock.waits_ended())
            clock.sleep_for(kUploadPoll);
        // At the program's end what is missing is left to the outbox.
        if (clock.monotonic_ms() >= deadline || declared_total == 0 || clock.waits_ended()) return;
        auto missing = ask_missing_segments(rec.api, rec.id, declared_total);
        if (!missing) {
            log_warn(kUploaderTarget, "[tolva/video] could not ask which segments are missing: {}", missing.error().text());
            return;
        }
        const std::set<std::uint32_t> refused = uploader.segments().refused;
        std::vector<std::uint32_t> resend;
        for (std::uint32_t n : *missing)
            if (!refused.count(n)) resend.push_back(n);
        if (resend.empty()) return;
        log_info(kUploaderTarget, "[tolva/video] resending {} segment(s)", resend.size());
        for (std::uint32_t n : resend) uploader.resend(n);
    }
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> copy_gaps(AudioGaps &gaps) {
    std::lock_guard lock(gaps.lock);
    return gaps.gaps;
}

// The stop call and, when the service has not committed yet, the declared total.
// Answers whether the service holds the recording as complete; fills the journal's outcome.
bool stop_call(ActiveRecording &rec, StopBody body, Entry &journal) {
    auto answer = post_stop(rec.api, rec.id, body);
    if (!answer) {
        log_error(kSessionTarget, "[tolva/stop] {}: {}", rec.id, answer.error().text());
        return false;
    }
    bool committed = answer->committed;
    if (!committed) {
        DeclareOutcome outcome = declare_video_total(rec.api, rec.id, body.relay_owner, body.expected_video_chunks);
        committed = outcome == DeclareOutcome::Declared || outcome == DeclareOutcome::RefusedForGood;
    }
    journal.stopped = true;
    journal.declared = committed;
    return committed;
}

} // namespace

void stop_active_recording(const std::shared_ptr<Controller> &ctl, std::string_view reason) {
    auto rec = ctl->recording();
    if (!rec) return;
    finish_recording(ctl, rec, reason, true);
}

void finish_recording(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                      std::string_view reason, bool open_page) {
    if (rec->finishing.exchange(true)) return;
    App &app = ctl->app();
    platform::Clock &clock = app.clock();
    const std::uint64_t t0 = clock.monotonic_ms();

    cancel_cap_timer(*rec, reason);
    const std::uint64_t duration_ms = recording_clock_ms(*rec->clock, clock);
    const std::optional<std::string> page_url = ctl->read([](const Snapshot &s) { return s.url; });
    ctl->publish([](Snapshot &s) { s.phase = Phase::Finishing; });
    detach_microphone(*ctl);
    if (rec->jam) rec->jam.ride()->end_audio();

    detector_flush(*ctl, *rec, duration_ms);
    hide_island(app);
    stop_capture(*rec);
    open_recording_page(*ctl, *rec, reason, open_page, duration_ms, page_url);

    const std::optional<std::string> owner_now = rec->relay.owner ? rec->relay.owner->current() : std::nullopt;
    const std::uint64_t click_to_finish_ms = since_ms(clock, t0);
    send_relay_finish(rec->relay, click_to_finish_ms);
    ctl->release_microphone();

    upload_rounds(*ctl, *rec);

    const std::uint32_t total = rec->uploader->next_seq();
    const std::uint32_t left = segments_left(*rec->uploader);
    Entry journal;
    journal.id = rec->id;
    journal.server = rec->api.origin;
    journal.total = total;
    journal.duration_ms = duration_ms;
    journal.relay_owner = owner_now;
    journal.reason = std::string(reason);
    journal.audio_gaps = copy_gaps(*rec->audio_gaps);
    journal.created_at = now_unix_ms(app);

    bool committed = false;
    if (left != 0) {
        log_warn(kSessionTarget, "[tolva/stop] {}: {} segment(s) not uploaded yet; the outbox will finish", rec->id, left);
    } else {
        StopBody body;
        body.reason = journal.reason;
        body.duration_ms = duration_ms;
        body.expected_video_chunks = total;
        body.audio_gaps = journal.audio_gaps;
        body.relay_owner = owner_now;
        body.click_to_finish_ms = click_to_finish_ms;
        body.click_to_stop_ms = since_ms(clock, t0);
        committed = stop_call(*rec, std::move(body), journal);
    }

    {
        // From here the segment and owner callbacks leave the journal file alone.
        std::lock_guard lock(rec->entry->mu);
        rec->entry->entry.stopped = true;
    }
    if (committed) {
        remove_outbox_entry(rec->outbox_dir, rec->id);
        if (segments_left(*rec->uploader) == 0) remove_segment_folder(rec->uploader->segment_dir());
    } else {
        write_outbox_entry(rec->outbox_dir, journal);
    }

    ctl->clear_recording_if(rec);
    if (!committed) ensure_outbox_drain(ctl);
    std::shared_ptr<OneShot> finished;
    {
        std::lock_guard lock(rec->finished_lock);
        finished = std::exchange(rec->finished_tx, nullptr);
    }
    if (finished) finished->fire();
    if (rec->jam && ctl->app().hooks.clear_jam_attachments) ctl->app().hooks.clear_jam_attachments(*ctl);
    ctl->publish([](Snapshot &s) {
        s.phase = Phase::Idle;
        s.request.reset();
        reset_jam_view(s.jam);
        s.paused = false;
        s.paused_at.reset();
    });
}

void run_cap_timer(const std::shared_ptr<ActiveRecording> &rec, const std::shared_ptr<Controller> &ctl,
                   std::uint64_t cap_ms, std::shared_ptr<TaskHandle> handle) {
    platform::Clock &clock = ctl->app().clock();
    while (!handle->cancelled.load()) {
        const std::uint64_t now_ms = recording_clock_ms(*rec->clock, clock);
        if (now_ms >= cap_ms) {
            finish_recording(ctl, rec, stop_reason::kCap, true);
            return;
        }
        // While paused the clock stands still, so this keeps sleeping until the cap is really reached.
        const std::uint64_t length = std::max(cap_ms - now_ms, kCapTimerMinSleepMs);
        clock.sleep_for(std::chrono::milliseconds(length), &handle->wake);
        if (clock.waits_ended()) return;
    }
}

void detector_flushed(Controller &ctl) {
    auto rec = ctl.recording();
    if (!rec) return;
    std::shared_ptr<OneShot> ack;
    {
        std::lock_guard lock(rec->flush_ack_lock);
        ack = std::exchange(rec->flush_ack, nullptr);
    }
    if (ack) ack->fire();
}

} // namespace tolva
