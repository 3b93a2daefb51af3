/*
 * Runs a Jam's periodic work while its recording lasts. run_jam_ticks calls JamTicker::tick on a
 * fixed time grid; a tick looks for the recording's end, then for a closed window, then decides
 * whether a picture or a text read is due, and holds both back while the session is locked.
 * Pictures go from the latest captured frame to the relay; text is read, stripped of secrets,
 * compared by hash and posted. The paths share the JamState: frame_gate under gate_lock spaces the
 * pictures, window_text under window_text_lock tracks what is delivered or owed, and `reading`
 * keeps reads from overlapping.
 */
#include "jam/jam_tasks.h"

#include <exception>
#include <future>
#include <string>
#include <utility>

#include "base/app.h"
#include "base/log.h"
#include "base/task_runtime.h"
#include "jam/context_readers.h"
#include "jam/jam_events.h"
#include "jam/jam_picker.h"
#include "jam/jam_state.h"
#include "recording/frames.h"
#include "recording/recording.h"
#include "service/meeting_jam_list_endpoints.h"
#include "state/controller.h"
#include "jam/context.h"
#include "jam/secrets.h"
#include "jam/window_text.h"

namespace tolva {
namespace {

auto tasks_log() { return log_target(kJamTarget); }

// Work that waits on another program or the system runs as a task of its own and is awaited here;
// a task that throws answers `failed`.
template <typename T, typename Work> T await_blocking(App &app, Work work, T failed) {
    // The promise is shared because the task may still be leaving set_value when the waiting
    // caller has its answer and returns. The wait has no time limit.
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    app.tasks().spawn([work = std::move(work), done, failed] {
        try {
            done->set_value(work());
        } catch (...) {
            // An exception from work() leaves the promise unset, so it can still take `failed`.
            done->set_value(failed);
        }
    });
    return answer.get();
}

// Also true once the controller holds another recording or none, so a Jam's tasks do not run on
// into the next recording.
bool recording_over(Controller &ctl, const std::shared_ptr<ActiveRecording> &rec) {
    return rec->finishing.load() || ctl.recording() != rec;
}

std::uint64_t clock_now(Controller &ctl, ActiveRecording &rec) { return recording_clock_ms(*rec.clock, ctl.app().clock()); }

// No answer at all, or an answer that says to come back later.
bool worth_retrying(const ApiError &error) {
    // A transport error is decided by its kind alone, before the status is looked at. Of the
    // statuses, 503 is worth another try and 404 is not.
    if (error.kind == ApiError::Kind::Transport) return true;
    return error.status == 408 || error.status == 429 || (error.status >= 500 && error.status <= 599);
}

// Clears `reading` however the read ends.
struct ReadingDone {
    std::atomic<bool> &reading;
    ~ReadingDone() { reading.store(false); }
};

} // namespace

std::string undelivered_reason(const ApiError &error) {
    if (error.kind == ApiError::Kind::Transport) return "no answer";
    return "HTTP " + std::to_string(error.status);
}

void install_jam_tasks(App &app, JamTaskEnvironment env) { app.manage(std::make_shared<JamTaskEnvironment>(std::move(env))); }

std::shared_ptr<JamTaskEnvironment> jam_task_environment(const App &app) {
    if (auto env = app.state<JamTaskEnvironment>()) return env;
    // One shared empty object serves every caller, so they test the parts for null but not the
    // environment itself.
    static const auto empty = std::make_shared<JamTaskEnvironment>();
    return empty;
}

void start_jam_tasks(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                     const std::shared_ptr<jam::JamState> &jam) {
    // Both tasks hold shared pointers, which keep the controller, the recording and the Jam alive
    // until they return.
    ctl->app().tasks().spawn([ctl, rec, jam] { watch_jam_playback(ctl, rec, jam); });
    ctl->app().tasks().spawn([ctl, rec, jam] { run_jam_ticks(ctl, rec, jam); });
}

// env_ is built from the member ctl_, as the parameter has been moved from by then; ctl_ must
// therefore stay declared before env_.
JamTicker::JamTicker(std::shared_ptr<Controller> ctl, std::shared_ptr<ActiveRecording> rec,
                     std::shared_ptr<jam::JamState> jam)
    : ctl_(std::move(ctl)), rec_(std::move(rec)), jam_(std::move(jam)), env_(jam_task_environment(ctl_->app())) {}

bool JamTicker::window_closed() {
    auto presence = env_->presence;
    if (!presence) return false;
    const std::uint32_t id = jam_->window.window_id;
    // A check that could not run leaves the Jam going.
    const auto exists = await_blocking<std::optional<bool>>(
        ctl_->app(), [presence, id] { return presence->window_exists(id); }, std::nullopt);
    // An empty optional is not equal to false, so only a definite "no" counts as closed.
    return exists == false;
}

bool JamTicker::session_locked() {
    auto lock = env_->session_lock;
    if (!lock) return false;
    const auto locked =
        await_blocking<std::optional<bool>>(ctl_->app(), [lock] { return lock->locked(); }, std::nullopt);
    // An unknown answer counts as unlocked, so a failing check does not silence the Jam.
    return locked == true;
}

bool JamTicker::tick() {
    if (recording_over(*ctl_, rec_)) {
        if (env_->readers) env_->readers->forget_window_context(jam_->window.window_id);
        return false;
    }
    ++ticks_;
    const std::uint64_t now = clock_now(*ctl_, *rec_);

    // The counter has just been raised, so the first look falls on tick 4, and the other ticks
    // skip the wait for window_closed.
    if (ticks_ % kWindowCheckEveryTicks == 0 && window_closed()) {
        tasks_log()->info("[tolva/jam] the window was closed; stopping");
        stop_active_recording(ctl_, stop_reason::kTrackEnded);
        return false;
    }

    // Reads frame_gate without locking, so it must be called with gate_lock held. With no picture
    // sent yet the last time counts as 0, so the first becomes due at recording time 10,000; after
    // one at 10,000, a tick at 19,800 is too early and one at 20,000 is due.
    auto picture_due = [&] {
        const std::uint64_t last = jam_->frame_gate.last_ms.value_or(0);
        return !jam_->frame_gate.pending && (now > last ? now - last : 0) >= kJamPictureEveryMs;
    };
    bool picture;
    {
        std::lock_guard lock(jam_->gate_lock);
        picture = picture_due();
    }
    const bool text = window_text_wanted(*jam_, now);

    // The lock is asked about only when something would be sent (or to notice its end): while
    // nobody is at the screen, neither its picture nor its text leaves the machine.
    if (picture || text || was_locked_) {
        // Returning here leaves last_ms and the text state untouched, so whatever was due stays
        // due for the first unlocked tick.
        if (session_locked()) {
            was_locked_ = true;
            return true;
        }
    }
    // True for just the first tick after a lock, because the exchange clears the flag.
    const bool unlocked_now = std::exchange(was_locked_, false);

    if (picture) {
        bool send = false;
        {
            std::lock_guard lock(jam_->gate_lock);
            // The routing of the pages' pictures may have sent one meanwhile.
            if (picture_due()) {
                // The time is claimed under the lock before the picture is sent, so
                // pace_jam_live_picture already counts its spacing from it.
                jam_->frame_gate.last_ms = now;
                send = true;
            }
        }
        if (send) send_jam_picture(ctl_->app(), rec_);
    }
    // What the window shows changed unseen while the session was locked.
    if (text || unlocked_now) start_window_text_read(ctl_, rec_, jam_);
    return true;
}

void run_jam_ticks(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                   const std::shared_ptr<jam::JamState> &jam) {
    platform::Clock &time = ctl->app().clock();
    const std::uint64_t period = static_cast<std::uint64_t>(kJamTick.count());
    JamTicker ticker(ctl, rec, jam);
    // Later ticks fall on this reading plus multiples of the period: at 500 ms, a tick due at
    // 1,000 but reached at 2,300 puts the next at 2,500.
    std::uint64_t next_tick = time.monotonic_ms();
    while (true) {
        std::uint64_t now = time.monotonic_ms();
        if (now < next_tick) {
            time.sleep_for(std::chrono::milliseconds(next_tick - now));
            // Tested right after the sleep, so no further tick runs once the clock has ended its
            // waits.
            if (time.waits_ended()) return;
            now = time.monotonic_ms();
        }
        // Ticks missed while busy are skipped, not run in a burst.
        next_tick += ((now - next_tick) / period + 1) * period;
        if (!ticker.tick()) return;
    }
}

void send_jam_picture(App &app, const std::shared_ptr<ActiveRecording> &rec) {
    if (!rec || !rec->capture_shared) return;
    app.tasks().spawn([rec] {
        platform::FramePtr frame;
        {
            // Only the pointer is taken under the lock; the slow encoding below works on the held
            // frame without blocking others that need latest_frame_mu.
            std::lock_guard lock(rec->capture_shared->latest_frame_mu);
            frame = rec->capture_shared->latest_frame;
        }
        if (!frame) return;
        auto jpeg = encode_frame_jpeg(*frame, kNoLimit, kJamPictureMaxSide);
        if (!jpeg) return;
        relay_send_audio(rec->relay.commands, RelayCommand{RelayCommand::Image{std::move(jpeg->bytes)}});
    });
}

bool window_text_wanted(jam::JamState &jam, std::uint64_t now_ms) {
    std::lock_guard lock(jam.window_text_lock);
    return jam::window_text_due(jam.window_text, now_ms);
}

void start_window_text_read(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                            const std::shared_ptr<jam::JamState> &jam) {
    // The exchange tests and sets in one step, so of two callers at the same moment only one
    // starts a read.
    if (jam->reading.exchange(true)) return;
    ctl->app().tasks().spawn([ctl, rec, jam] { refresh_window_text(ctl, jam, rec); });
}

void want_window_text(jam::JamState &jam) {
    std::lock_guard lock(jam.window_text_lock);
    jam.window_text.refresh_wanted = true;
}

void refresh_window_text(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<jam::JamState> &jam,
                         const std::shared_ptr<ActiveRecording> &rec) {
    // Declared first and so destroyed last: any lock taken below is released before `reading`
    // turns false.
    ReadingDone done{jam->reading};
    std::optional<jam::WindowContext> context;
    if (auto readers = jam_task_environment(ctl->app())->readers) {
        const jam::JamWindow &window = jam->window;
        ContextRequest request{window.app, window.title, rec->capture_shared, window.frame, window.window_id, window.pid};
        context = await_blocking<std::optional<jam::WindowContext>>(
            ctl->app(), [readers, request] { return readers->read_app_context(request); }, std::nullopt);
    }
    const std::uint64_t now = clock_now(*ctl, *rec);

    jam::Redacted screened;
    {
        std::lock_guard lock(jam->window_text_lock);
        jam::WindowTextState &state = jam->window_text;
        // Noted before the context is tested, so a failed read counts for the spacing too.
        state.read_once = true;
        state.last_read_ms = now;
        state.refresh_wanted = false;
        if (!context) {
            // Said once per read, so that a Jam whose assistant never gets the window's text shows why.
            tasks_log()->info("[tolva/jam] the window's text could not be read");
            // A busy machine can fail the read of a retry; the text the server has not taken yet is
            // tried again rather than waiting for the screen to change.
            state.refresh_wanted = state.delivery_owed;
            return;
        }
        // Keys are removed before the hash, so a key that comes and goes does not count as a change.
        screened = jam::redact_secrets(context->text);
        const std::uint64_t hash = jam::fnv1a_64(screened.text);
        if (state.has_hash && state.last_hash == hash) return;
        state.has_hash = true;
        // Stored before the post's outcome is known; a failed post takes it back below.
        state.last_hash = hash;
    }
    if (screened.count > 0)
        tasks_log()->info("[tolva/jam] {} secret(s) removed from the window text before sending", screened.count);

    JamWindowText body;
    body.app = jam->window.app;
    body.title = jam->window.title;
    // Counted before the next line moves the text away.
    body.words = jam::count_words(screened.text);
    body.text = std::move(screened.text);
    body.at_ms = now;
    body.source = std::string(jam::source_name(context->source));
    body.url = context->url;
    const std::optional<std::string> owner = jam->relay_owner ? jam->relay_owner->get() : std::nullopt;

    // No lock is held during the post, so ticks can go on asking window_text_wanted while the
    // service answers.
    auto posted = post_jam_window(rec->api, rec->id, owner, body);
    if (posted) {
        tasks_log()->info("[tolva/jam] window text delivered ({} words, {})", body.words, body.source);
        std::lock_guard lock(jam->window_text_lock);
        jam->window_text.delivery_owed = false;
        return;
    }
    tasks_log()->debug("[tolva/jam] the window text was not delivered ({})", undelivered_reason(posted.error()));
    std::lock_guard lock(jam->window_text_lock);
    // Forgets the hash stored before the post, or the next read of the same text would be taken
    // for already sent.
    jam->window_text.has_hash = false;
    // Without this, a failure at the start would leave the assistant without the text until the
    // screen changes.
    jam->window_text.delivery_owed = worth_retrying(posted.error());
    // A 503 asks for another read here. A 404 does not, but the same text is posted again once
    // another read happens.
    if (jam->window_text.delivery_owed) jam->window_text.refresh_wanted = true;
}

bool pace_jam_live_picture(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                           const std::shared_ptr<jam::JamState> &jam, std::uint64_t now_ms) {
    std::uint64_t delay = 0;
    {
        std::lock_guard lock(jam->gate_lock);
        jam::JamFrameGate &gate = jam->frame_gate;
        // The scheduled picture takes the newest frame when it is sent, so it serves this request
        // as well.
        if (gate.pending) return false;
        // With the last picture at 5,000, a request at 5,300 is held back for 700 ms, and one at
        // 6,000 goes out at once.
        if (gate.last_ms && now_ms < *gate.last_ms + kJamLivePictureSpacingMs) {
            gate.pending = true;
            delay = *gate.last_ms + kJamLivePictureSpacingMs - now_ms;
        } else {
            // Claims the slot but sends nothing itself; returning true leaves the sending to the
            // caller.
            gate.last_ms = now_ms;
            return true;
        }
    }
    ctl->app().tasks().spawn([ctl, rec, jam, delay] { send_delayed_jam_frame(ctl, rec, jam, delay); });
    return false;
}

void send_delayed_jam_frame(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                            const std::shared_ptr<jam::JamState> &jam, std::uint64_t delay_ms) {
    ctl->app().clock().sleep_for(std::chrono::milliseconds(delay_ms));
    // `pending` stays set on this return, so the gate of an ended recording lets no further
    // picture through.
    if (rec->finishing.load() || ctl->app().clock().waits_ended()) return;
    {
        std::lock_guard lock(jam->gate_lock);
        jam->frame_gate.pending = false;
        // Read after the sleep, so the next spacing counts from the actual send and not from the
        // planned time.
        jam->frame_gate.last_ms = clock_now(*ctl, *rec);
    }
    send_jam_picture(ctl->app(), rec);
}

} // namespace tolva
