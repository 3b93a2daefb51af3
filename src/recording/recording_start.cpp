// The start of a screen recording: refusals, the onboarding gate, the countdown with its
// microphone, the create call and everything a running recording needs, and the Failed phase.
#include "recording/recording.h"

#include <filesystem>

#include "recording/grid_feed.h"
#include "base/log.h"
#include "outbox/outbox.h"
#include "recording/record_link.h" // kLinkTarget
#include "state/publication.h"
#include "service/recording_endpoints.h"
#include "base/log_targets.h"
#include "service/session.h"
#include "state/settings.h"

namespace tolva {

namespace fs = std::filesystem;

namespace {


// An app without the hook counts as onboarded, so the gate holds back only programs that set one.
bool onboarded(App &app) { return !app.hooks.ensure_onboarded || app.hooks.ensure_onboarded(true); }

// The three values go out in one publish, so a reader of the snapshot never sees the id without
// its address or its cap.
void set_recording_identity(Controller &ctl, const std::string &id, const std::string &url, std::uint64_t cap_ms) {
    ctl.publish([&](Snapshot &s) {
        s.recording_id = id;
        s.url = url;
        s.cap_ms = cap_ms;
    });
}

// Clears any pause along with the phase change, so that a new recording never begins with the
// paused state of an earlier one.
void enter_recording_phase(Controller &ctl) {
    std::uint64_t now = now_unix_ms(ctl.app());
    ctl.publish([&](Snapshot &s) {
        s.phase = Phase::Recording;
        s.started_at = now;
        s.paused = false;
        s.paused_at.reset();
    });
}

// Fills in only what the environment left empty, so a spawn or sleep given there wins. The
// defaults hold the app by reference, so the app must outlive the uploader that keeps them.
UploaderRuntime uploader_runtime(App &app, const RecordingEnvironment &env) {
    UploaderRuntime runtime = env.uploads;
    if (!runtime.spawn) runtime.spawn = [&app](std::function<void()> task) { app.tasks().spawn(std::move(task)); };
    if (!runtime.sleep) runtime.sleep = [&app](std::chrono::milliseconds length) { app.clock().sleep_for(length); };
    return runtime;
}

// The recording clock as the uploader's journal hook reads it: empty until the capture runs.
struct ClockSlot {
    // The start stores the clock while the uploader's hook may already be asking for it, so both
    // take this lock.
    std::mutex lock;
    std::shared_ptr<RecordingClock> clock;
};

// What the start has made so far, so that a failure can undo exactly that.
struct StartParts {
    ApiClient api;
    std::string id;
    fs::path segment_dir;
    fs::path outbox_dir;
    // Shared with the relay's owner callback, the uploader's hook and later the active recording.
    // Its mutex guards both the entry and the decision to write the journal file.
    std::shared_ptr<SharedEntry> entry;
    std::shared_ptr<OwnerTokenSlot> owner;
    RelayHandle relay;
    std::shared_ptr<Uploader> uploader;
    std::shared_ptr<CaptureShared> capture_shared;
    std::shared_ptr<ClockSlot> clock_slot = std::make_shared<ClockSlot>();
};

// The capture could not start: the service forgets the recording and nothing is left on disk.
void undo_started_recording(Controller &ctl, StartParts &parts) {
    send_relay_finish(parts.relay, std::nullopt);
    delete_recording(parts.api, parts.id);
    {
        // A late owner change must not write the journal again once it is gone.
        std::lock_guard lock(parts.entry->mu);
        parts.entry->entry.stopped = true;
    }
    remove_outbox_entry(parts.outbox_dir, parts.id);
    std::error_code ec;
    // A plain remove deletes a folder only when it is empty, so an unexpected file in it would
    // survive. The error code keeps a failure here from throwing over the error that is being
    // reported.
    fs::remove(parts.segment_dir, ec); // the uploader made it; nothing was written into it
    ctl.publish([](Snapshot &s) {
        s.recording_id.reset();
        s.url.reset();
    });
}

// The callbacks hold the command sender and the capture state, not the ActiveRecording itself, so
// the sink does not keep the whole recording alive.
MicSink recording_sink(const std::shared_ptr<ActiveRecording> &rec) {
    MicSink sink;
    RelayCommandSender commands = rec->relay.commands;
    sink.relay_target = [commands](std::span<const std::int16_t> samples, std::uint64_t at_ms) {
        // The span only borrows the microphone's samples, so they are copied before they wait in
        // the queue. The time is cut to 32 bits, which hold about 49.7 days of milliseconds.
        PcmChunk chunk{std::vector<std::int16_t>(samples.begin(), samples.end()), static_cast<std::uint32_t>(at_ms)};
        // This never waits: when the relay's queue is full the frame is dropped, and the
        // microphone's thread goes on.
        relay_send_audio(commands, RelayCommand{RelayCommand::Audio{std::move(chunk)}});
    };
    std::shared_ptr<CaptureShared> shared = rec->capture_shared;
    sink.capture_target = [shared](std::span<const float> samples, std::uint32_t rate,
                                   std::optional<std::uint64_t> at_ms) {
        append_capture_audio(*shared, samples.data(), samples.size(), rate, at_ms);
    };
    sink.clock = rec->clock;
    sink.audio_gaps = rec->audio_gaps;
    return sink;
}

} // namespace

// Blocks through the countdown and the create call. False means that the start was refused or the
// phase did not allow it; true means that the press was dealt with, even if onboarding, a cancel
// or a failure kept the recording from running.
bool begin_recording(const std::shared_ptr<Controller> &ctl) {
    Activity holder = ctl->activity();
    if (ctl->read([](const Snapshot &s) { return s.sign_out.working; })) {
        show_notice(*ctl, std::string(kSignOutRefusal), kRefusalNotice);
        return false;
    }
    // The sentence is dereferenced without a check, so refusal_sentence must have one for each of
    // these three activities. An activity added here needs its sentence too.
    if (holder == Activity::Meeting || holder == Activity::Jam || holder == Activity::Dictating) {
        show_notice(*ctl, std::string(*refusal_sentence(holder)), kRefusalNotice);
        return false;
    }
    // Onboarding is asked for only when a start is possible at all. In any other phase the code
    // falls through to the claim below, which refuses and answers false.
    if (may_start_from(ctl->phase()) && !onboarded(ctl->app())) return true;
    // Cleared before the phase becomes Countdown. Cleared afterwards, it could wipe out a cancel
    // that came as soon as the countdown showed.
    ctl->countdown_cancelled.store(false);
    bool claimed = false;
    // The check and the claim happen in one publish, so of two presses at the same moment the
    // second finds Countdown and gives up. Sign-out is checked again because it may have begun
    // since the first look, for example during onboarding.
    ctl->publish([&](Snapshot &s) {
        if (!may_start_from(s.phase) || s.sign_out.working) return false;
        reset_recording_state(s);
        s.phase = Phase::Countdown;
        s.countdown = 3;
        claimed = true;
        return true;
    });
    if (!claimed) return false;
    run_countdown(ctl, std::nullopt);
    return true;
}

// The caller must have claimed the Countdown phase already. The microphone opens before the first
// number, so a microphone that fails is reported at once instead of after the count.
void run_countdown(const std::shared_ptr<Controller> &ctl, std::optional<std::string> request_id) {
    App &app = ctl->app();
    if (app.hooks.hide_popover) app.hooks.hide_popover();
    if (auto rate = ctl->ensure_microphone(); !rate) {
        fail_recording(*ctl, rate.error());
        ctl->release_microphone();
        return;
    }
    // Shows 3, 2 and 1 with one step of sleep after each, three steps in all. The loop ends when n
    // reaches 0, so the unsigned counter never wraps.
    for (std::uint8_t n = 3; n >= 1; --n) {
        ctl->publish([n](Snapshot &s) { s.countdown = n; });
        // A cancel wakes this sleep early. The wake alone decides nothing; the flag read below
        // tells a cancel from a step that ran its full length.
        app.clock().sleep_for(kCountdownStep, &ctl->countdown_wake);
        // Nothing starts recording once the program ends.
        if (ctl->countdown_cancelled.load() || app.clock().waits_ended()) {
            ctl->publish([](Snapshot &s) {
                s.phase = Phase::Idle;
                s.countdown.reset();
                s.request.reset();
            });
            ctl->release_microphone();
            return;
        }
    }
    bool starting = false;
    // Only a phase that is still Countdown moves on, so a change made by someone else after the
    // last number is not overwritten.
    ctl->publish([&](Snapshot &s) {
        if (s.phase != Phase::Countdown) return false;
        s.phase = Phase::Starting;
        s.countdown.reset();
        starting = true;
        return true;
    });
    if (!starting) return;
    if (settings_deserialize(app).dictation_sounds && app.hooks.play_system_sound) app.hooks.play_system_sound("Tink");
    // A value here is the sentence to show; an empty answer means that there is no failure to
    // report.
    if (auto error = create_and_start_recording(ctl, std::move(request_id))) {
        fail_recording(*ctl, *error);
        ctl->release_microphone();
    }
}

void confirm_record_prompt(const std::shared_ptr<Controller> &ctl) {
    if (ctl->phase() != Phase::Asking) return;
    // Refused onboarding takes the prompt away instead of leaving it up with a button that leads
    // nowhere.
    if (!onboarded(ctl->app())) {
        dismiss_prompt(ctl);
        return;
    }
    ctl->countdown_cancelled.store(false);
    bool counting = false;
    std::optional<std::string> request_id;
    // Onboarding may have taken a while, and prompt_timeout or a dismissal may have ended the
    // prompt meanwhile. Asking is therefore checked again in the same step that claims the
    // countdown.
    ctl->publish([&](Snapshot &s) {
        if (s.phase != Phase::Asking) return false;
        s.phase = Phase::Countdown;
        s.countdown = 3;
        s.error.reset();
        // The id is copied out for the create call, while the request itself stays in the snapshot
        // during the count.
        if (s.request) request_id = s.request->id;
        counting = true;
        return true;
    });
    if (!counting) return;
    log_info(kLinkTarget, "[tolva/link] Record pressed; counting down");
    run_countdown(ctl, std::move(request_id));
}

// Answers whether a prompt was really showing, which cancel_countdown uses to tell a prompt from a
// running count. Only the local snapshot forgets the request; nothing is sent to the service.
bool dismiss_prompt(const std::shared_ptr<Controller> &ctl) {
    bool dismissed = false;
    ctl->publish([&](Snapshot &s) {
        if (s.phase != Phase::Asking) return false;
        s.phase = Phase::Idle;
        s.request.reset();
        dismissed = true;
        return true;
    });
    if (dismissed) log_info(kLinkTarget, "[tolva/link] the prompt was dismissed; the request is still open");
    return dismissed;
}

void cancel_countdown(const std::shared_ptr<Controller> &ctl) {
    if (dismiss_prompt(ctl)) return;
    // The flag is set before the wake. The other way round, the countdown could wake, find no
    // cancel and go on to the next number.
    ctl->countdown_cancelled.store(true);
    ctl->countdown_wake.notify_waiters();
}

void stop_or_cancel(const std::shared_ptr<Controller> &ctl) {
    Phase phase = ctl->phase();
    if (phase == Phase::Asking || phase == Phase::Countdown) cancel_countdown(ctl);
    else stop_active_recording(ctl, stop_reason::kUser);
}

// Sleeps for the prompt's whole life, so it needs a task of its own. The generation ties it to one
// prompt: if the timer of prompt 4 runs out while prompt 5 is showing, the numbers differ and
// prompt 5 stays.
void prompt_timeout(const std::shared_ptr<Controller> &ctl, std::uint64_t generation) {
    ctl->app().clock().sleep_for(kPromptLife);
    if (ctl->app().clock().waits_ended()) return;
    bool gone = false;
    ctl->publish([&](Snapshot &s) {
        if (s.phase != Phase::Asking || ctl->prompt_generation.load() != generation) return false;
        s.phase = Phase::Idle;
        s.request.reset();
        gone = true;
        return true;
    });
    if (gone) log_info(kLinkTarget, "[tolva/link] nobody pressed Record; the prompt is gone and the request is still open");
}

// Returns the sentence to show on failure. Nothing is returned both when the recording runs and
// when a Jam was turned down, since turned_down has then handled it. What has to be undone grows
// with each step: before the id there is nothing, after it the service's recording, and after the
// relay starts all that undo_started_recording covers.
std::optional<std::string> create_and_start_recording(const std::shared_ptr<Controller> &ctl,
                                                      std::optional<std::string> request_id, JamStart *jam) {
    App &app = ctl->app();
    auto env = recording_environment(app);
    StartParts parts;
    parts.api = current_api_client(*ctl);

    auto created = jam ? create_jam_recording(parts.api, jam->created_for()) : create_screen_recording(parts.api, request_id);
    if (!created) {
        const ApiError &error = created.error();
        // Both Jam refusals end here without a sentence. The flag passed to turned_down is true
        // only for the 401, where the sign-in was not accepted.
        if (jam && error.is_status(403) && error.code == "jam_not_enabled") {
            jam->turned_down(ctl, false);
            return std::nullopt;
        }
        if (jam && error.is_status(401)) {
            jam->turned_down(ctl, true);
            return std::nullopt;
        }
        // The stale sign-in is forgotten, but the service's message is still returned, so the user
        // sees why nothing started.
        if (!jam && error.is_status(401) && app.hooks.forget_sign_in) app.hooks.forget_sign_in(*ctl);
        return error.message;
    }
    if (jam && !created->jam) {
        // The service made an ordinary recording: it has no Jam, and the recording is not wanted.
        if (auto made = parse_recording_id(created->id)) delete_recording(parts.api, *made);
        jam->turned_down(ctl, false);
        return std::nullopt;
    }

    // The id becomes a folder name, an outbox entry and part of the page's address, so it is
    // checked before any of these is built.
    auto id = parse_recording_id(created->id);
    if (!id) {
        log_error(kSessionTarget, "[tolva/start] the server answered with an id that is not a recording id; not recording");
        return std::string(kUnknownIdSentence);
    }
    parts.id = *id;
    auto segment_dir = checked_child_dir(app_data_subdir(app.paths().data_dir, "segments"), parts.id);
    if (!segment_dir) {
        log_error(kSessionTarget, "[tolva/start] could not build a checked segment directory; not recording");
        return std::string(kNoFolderSentence);
    }
    parts.segment_dir = *segment_dir;
    // A relay path that would send the audio to another host is refused before anything is kept.
    auto relay_url = relay_address(parts.api.origin, created->ws_audio_path);
    if (!relay_url) {
        log_error(kSessionTarget, "[tolva/start] {}: unusable relay path ({}); not recording", parts.id, relay_url.error());
        delete_recording(parts.api, parts.id);
        return std::string(kUnknownIdSentence);
    }

    set_recording_identity(*ctl, parts.id, parts.api.origin + "/r/" + parts.id, created->cap_ms);
    auto [event_tx, event_rx] = make_channel<RelayEvent>();

    parts.outbox_dir = app_data_subdir(app.paths().data_dir, "outbox");
    parts.entry = std::make_shared<SharedEntry>();
    Entry &entry = parts.entry->entry;
    entry.id = parts.id;
    entry.server = parts.api.origin;
    // The journal starts with the reason for a recording that was cut off. If the program dies
    // before finish_recording writes its own entry, this is what stays on disk.
    entry.reason = std::string(stop_reason::kDisconnected);
    entry.created_at = now_unix_ms(app);
    // Written before the relay and the capture start, so that no running recording is without an
    // outbox entry. No lock is needed yet because no callback holds the entry.
    write_outbox_entry(parts.outbox_dir, entry);

    parts.owner = std::make_shared<OwnerTokenSlot>();
    parts.owner->set(created->relay_owner);
    if (created->relay_owner) {
        std::lock_guard lock(parts.entry->mu);
        // The file is written again only when the token differs from the one it holds, and never
        // after the entry is stopped.
        if (!entry.stopped && entry.relay_owner != created->relay_owner) {
            entry.relay_owner = created->relay_owner;
            write_outbox_entry(parts.outbox_dir, entry);
        }
    }

    // The attachments go first, so the assistant has them when the conversation begins.
    const std::optional<std::string> context_hint =
        jam ? jam->send_attachments(*ctl, parts.api, parts.id, parts.owner) : std::nullopt;

    // This runs later on the relay's thread, when this function has long returned. It therefore
    // owns a copy of the path and shares the token slot and the journal instead of referring to
    // the local parts.
    auto on_owner_changed = [outbox = parts.outbox_dir, owner = parts.owner, journal = parts.entry](const std::string &token) {
        on_relay_owner(outbox, *owner, *journal, token);
    };
    // The service is told of echo cancellation only when the voice engine really runs with it.
    const bool echo_cancelled = jam && jam->echo_cancelled();
    // The relay runs before the capture does, which is why a capture that fails must also send the
    // relay its finish.
    parts.relay =
        start_relay(*relay_url, created->relay_owner, on_owner_changed, echo_cancelled, std::move(event_tx), env->relay);

    parts.uploader = Uploader::create(parts.api, parts.id, parts.segment_dir, parts.owner, uploader_runtime(app, *env));
    parts.uploader->set_on_written([outbox = parts.outbox_dir, journal = parts.entry, slot = parts.clock_slot,
                                    &app](std::uint32_t count) {
        // Until the capture runs there is no clock, and the hook passes on an empty time instead
        // of a zero that would look like a real length.
        auto clock_ms = [&]() -> std::optional<std::uint64_t> {
            std::lock_guard lock(slot->lock);
            if (!slot->clock) return std::nullopt;
            return recording_clock_ms(*slot->clock, app.clock());
        };
        raise_outbox_total(outbox, *journal, clock_ms, count);
    });

    parts.capture_shared = std::make_shared<CaptureShared>();
    parts.capture_shared->on_segment = [uploader = parts.uploader](std::vector<std::uint8_t> bytes) {
        uploader->on_segment(std::move(bytes));
    };
    // Holds the controller weakly, so the capture does not keep it alive. The stop goes to a task
    // of its own, because it waits for flushes and uploads and the capture's callback should not
    // be held up by that.
    parts.capture_shared->on_stopped = [me = ctl->me()](std::string) {
        auto strong = me.lock();
        if (!strong) return;
        strong->app().tasks().spawn([strong] { stop_active_recording(strong, stop_reason::kTrackEnded); });
    };

    // The voice engine's frames come at 16 kHz; otherwise the open microphone sets the track's rate.
    bool with_audio = false;
    std::uint32_t sample_rate = 0;
    if (jam && jam->engine_audio()) {
        with_audio = true;
        sample_rate = kJamAudioRate;
    } else {
        // Without an open microphone the capture starts with no audio track and a rate of 0.
        ctl->with_microphone([&](MicStream *mic) {
            if (!mic) return;
            with_audio = true;
            sample_rate = mic->sample_rate;
        });
    }
    const std::optional<std::uint32_t> window = jam ? std::optional<std::uint32_t>(jam->window_id()) : std::nullopt;
    // An environment without a screen takes the same way out as a capture that fails, so the
    // relay, the service's recording and the journal are undone in both cases.
    std::expected<ScreenCapture, std::string> capture =
        env->screen ? start_screen_capture(*env->screen, parts.capture_shared, with_audio, sample_rate, window,
                                           env->make_writer)
                    : std::unexpected(std::string("Tolva can't see your screen (no display). Switch to an X11 session or XWayland, "
                                                  "then reopen Tolva."));
    if (!capture) {
        undo_started_recording(*ctl, parts);
        return capture.error();
    }

    auto clock = std::make_shared<RecordingClock>();
    // The clock begins after the capture has started, so the time spent on the create call and the
    // relay does not count towards the recording's length or its cap.
    clock->started_ms = app.clock().monotonic_ms();
    {
        std::lock_guard lock(parts.clock_slot->lock);
        parts.clock_slot->clock = clock;
    }

    auto rec = std::make_shared<ActiveRecording>();
    rec->id = parts.id;
    rec->api = parts.api;
    rec->clock = clock;
    // The relay handle moves out of the parts, so undo_started_recording must not be called from
    // here on. The shared pointers are copied, because the callbacks above still use the same
    // objects.
    rec->relay = std::move(parts.relay);
    rec->capture_shared = parts.capture_shared;
    rec->uploader = parts.uploader;
    rec->audio_gaps = std::make_shared<AudioGaps>();
    rec->entry = parts.entry;
    rec->outbox_dir = parts.outbox_dir;
    rec->capture = std::move(*capture);
    // Sender and receiver are the same object. finish_recording takes finished_tx away and fires
    // it once, while finished_rx stays in place for whoever waits.
    auto finished = std::make_shared<OneShot>();
    rec->finished_tx = finished;
    rec->finished_rx = finished;
    // The timer's handle is in place before anything can stop the recording, so that a stop that
    // comes early (the relay ending at once) still cancels it.
    auto timer = std::make_shared<TaskHandle>();
    rec->cap_timer = timer;
    if (jam) jam->board(*rec, app.clock().monotonic_ms(), parts.owner);
    // From here a stop can find the recording and finish it, so every field that finish_recording
    // reads must be filled in before this line.
    ctl->set_recording(rec);

    // A Jam whose engine attaches brings its own sound. If it does not attach, the open microphone
    // feeds the recording as it does without a Jam.
    if (!jam || !jam->attach_engine(rec, app.clock())) {
        ctl->with_microphone([&](MicStream *mic) {
            if (mic) set_mic_sink(*mic->route, recording_sink(rec));
        });
    }
    enter_recording_phase(*ctl);
    app.tasks().spawn([&app, rec] { run_grid_feed(app, rec); });

    // The receiver cannot be copied but the task's function must be, so it travels in a shared
    // pointer and is moved out when the task runs.
    app.tasks().spawn([ctl, rec, events = std::make_shared<Receiver<RelayEvent>>(std::move(event_rx))] {
        run_session_events(ctl, rec, std::move(*events));
    });
    if (jam) jam->started(ctl, rec, context_hint);

    // The timer starts last, with the handle that is already in the recording. If a stop has
    // cancelled that handle, the timer's loop ends at its first check.
    app.tasks().spawn([ctl, rec, timer, cap_ms = created->cap_ms] { run_cap_timer(rec, ctl, cap_ms, timer); });
    return std::nullopt;
}

void fail_recording(Controller &ctl, std::string message) {
    log_error(kAppTarget, "[tolva] {}", message);
    // The Jam flag is read before reset_jam_view clears the view below; afterwards the attachments
    // would be left behind.
    if (ctl.read([](const Snapshot &s) { return s.jam.active; }) && ctl.app().hooks.clear_jam_attachments)
        ctl.app().hooks.clear_jam_attachments(ctl);
    ctl.publish([&](Snapshot &s) {
        s.phase = Phase::Failed;
        s.error = message;
        s.request.reset();
        reset_jam_view(s.jam);
    });
}

// The order matters: finish_recording ends by publishing Idle, so the failure is published after
// it to stay visible. Without a message the phase is left as the finish set it.
void finish_then_fail(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                      std::string_view reason, std::optional<std::string> message) {
    finish_recording(ctl, rec, reason, true);
    if (message) fail_recording(*ctl, std::move(*message));
}

} // namespace tolva
