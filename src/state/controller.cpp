/*
 * Holds the app's shared session state and the operations that change it. An edit goes through
 * `publish`, which changes the Snapshot under `state_lock_` and then calls `after_publish`
 * unlocked to emit the copy and react to a new phase. The microphone, recording, meeting, token
 * and other slots have their own mutexes, so work on one does not block the others. The free
 * functions below build on this: they read settings first and publish the result, or start and
 * wake the outbox drain.
 */
#include "state/controller.h"

#include <nlohmann/json.hpp>

#include "state/publication.h"
#include "state/settings.h"

namespace tolva {

// The app handle lives in the base layer, below the Controller it hands out.
std::shared_ptr<Controller> App::controller() const { return state<Controller>(); }

// Pauses are subtracted last, in both cases. Started at 1000 with 500 of finished pauses, a
// reading at 4000 gives 3000 - 500 = 2500; a pause that froze the value at 3000 keeps giving 2500.
// `paused_at_ms` must therefore hold time since the start with earlier pauses still included.
std::uint64_t recording_clock_ms(RecordingClock &clock, platform::Clock &time) {
    // Measured before locking: this runs many times a second on the audio and grid paths.
    std::uint64_t now = time.monotonic_ms();
    std::lock_guard lock(clock.lock);
    std::uint64_t value = clock.paused_at_ms ? *clock.paused_at_ms : (now > clock.started_ms ? now - clock.started_ms : 0);
    return value > clock.paused_total_ms ? value - clock.paused_total_ms : 0;
}

void set_mic_sink(MicRoute &route, std::optional<MicSink> sink) {
    // Declared outside the inner block so that it outlives the lock: destroying the callbacks can
    // release the last reference to what they captured, and that cleanup should not run while the
    // route is locked.
    std::optional<MicSink> previous;
    {
        std::lock_guard lock(route.lock);
        previous = std::exchange(route.sink, std::move(sink));
    }
    // The old sink's callbacks are dropped outside the lock.
}

void detach_mic_sink_after_queued(MicRoute &route, std::chrono::milliseconds limit) {
    std::optional<MicSink> previous;
    {
        std::unique_lock lock(route.lock);
        // The target is fixed once, so later blocks do not lengthen the wait: with 12 queued and
        // 10 handled it waits for 12, even if a 13th arrives meanwhile. `wait_for` gives up the
        // lock while it sleeps, which lets the consumer raise `blocks_handled`. When `limit` runs
        // out the sink is detached all the same.
        const std::uint64_t queued = route.blocks_queued.load();
        route.handled.wait_for(lock, limit, [&] { return route.blocks_handled >= queued; });
        previous = std::exchange(route.sink, std::nullopt);
    }
}

std::shared_ptr<Controller> Controller::create(App &app, Snapshot initial) {
    return std::shared_ptr<Controller>(new Controller(app, std::move(initial)));
}

Controller::Controller(App &app, Snapshot initial) : app_(app), state_(std::move(initial)) {}

// Called by `publish` after it has released `state_lock_`, so the code reached from here may read
// the Snapshot or publish again without deadlock.
void Controller::after_publish(const Snapshot &copy, Phase before, Phase after) {
    (void)emit_state(app_, copy); // a page that cannot be reached gets the next state
    if (after != before) apply_phase_to_tray_and_island(*this, after);
}

Snapshot Controller::current_snapshot() const {
    std::lock_guard lock(state_lock_);
    return clone_snapshot(state_);
}

Phase Controller::phase() const {
    std::lock_guard lock(state_lock_);
    return state_.phase;
}

// Phase and Jam flag are read under one lock, so the result never mixes two different states.
Activity Controller::activity() const {
    std::lock_guard lock(state_lock_);
    return activity_of(state_.phase, state_.jam.active);
}

std::optional<std::string> Controller::token() const {
    std::lock_guard lock(token_lock_);
    return token_;
}

void Controller::set_token(std::optional<std::string> token) {
    std::lock_guard lock(token_lock_);
    token_ = std::move(token);
}

std::optional<std::string> Controller::mic_name() const {
    std::lock_guard lock(mic_name_lock_);
    return mic_name_;
}

void Controller::set_mic_name(std::optional<std::string> name) {
    std::lock_guard lock(mic_name_lock_);
    mic_name_ = std::move(name);
}

// The lock stays held while the hook opens the device, so two callers cannot both open one. The
// mutex is not recursive: the hook gets this Controller but must not call its microphone methods
// on this thread. A failed open leaves the slot empty, and the next call tries again.
std::expected<std::uint32_t, std::string> Controller::ensure_microphone() {
    std::lock_guard lock(mic_lock_);
    if (mic_) return mic_->sample_rate;
    if (!app_.hooks.open_selected_microphone) return std::unexpected(std::string("No microphone is available"));
    auto opened = app_.hooks.open_selected_microphone(*this);
    if (!opened) return std::unexpected(opened.error());
    mic_ = std::move(*opened);
    return mic_->sample_rate;
}

std::optional<MicStream> Controller::take_microphone() {
    Phase p = phase();
    if (p == Phase::Countdown || p == Phase::Starting || p == Phase::Recording) return std::nullopt;
    std::lock_guard lock(mic_lock_);
    std::optional<MicStream> out;
    if (mic_) {
        out.emplace(std::move(*mic_));
        // Moving from the stream leaves the optional engaged; without the reset,
        // `ensure_microphone` would report the rate of a stream that is gone.
        mic_.reset();
    }
    return out;
}

void Controller::release_microphone() {
    // Closing the stream stops capture.
    if (auto stream = take_microphone()) stream->capture.reset();
}

// `use` must not call other microphone methods, which take the same lock, nor keep the pointer
// after it returns.
void Controller::with_microphone(const std::function<void(MicStream *)> &use) {
    std::lock_guard lock(mic_lock_);
    use(mic_ ? &*mic_ : nullptr);
}

// The old stream travels out to the caller instead of being closed here under the lock.
std::optional<MicStream> Controller::swap_microphone(std::optional<MicStream> replacement) {
    std::lock_guard lock(mic_lock_);
    std::swap(mic_, replacement);
    return replacement;
}

std::shared_ptr<ActiveRecording> Controller::recording() const {
    std::lock_guard lock(recording_lock_);
    return recording_;
}

void Controller::set_recording(std::shared_ptr<ActiveRecording> recording) {
    std::lock_guard lock(recording_lock_);
    recording_ = std::move(recording);
}

// Compares identity, so a run that finishes late cannot clear the one that replaced it. If both
// are empty, the result is true.
bool Controller::clear_meeting_if(const std::shared_ptr<MeetingRun> &expected) {
    std::lock_guard lock(meeting_lock_);
    if (meeting_ != expected) return false;
    meeting_.reset();
    return true;
}

bool Controller::clear_recording_if(const std::shared_ptr<ActiveRecording> &expected) {
    std::lock_guard lock(recording_lock_);
    if (recording_ != expected) return false;
    recording_.reset();
    return true;
}

std::shared_ptr<MeetingRun> Controller::meeting() const {
    std::lock_guard lock(meeting_lock_);
    return meeting_;
}

void Controller::set_meeting(std::shared_ptr<MeetingRun> meeting) {
    std::lock_guard lock(meeting_lock_);
    meeting_ = std::move(meeting);
}

// With a gap of 500 and a last pass at 1000, a link at 1400 is refused and one at 1500 passes.
// Since the refused link does not move the stored time, a steady stream of links cannot block
// itself for ever.
bool Controller::pass_link_debounce(std::chrono::milliseconds now, std::chrono::milliseconds gap) {
    std::lock_guard lock(link_lock_);
    if (last_link_at_ && (now < *last_link_at_ || now - *last_link_at_ < gap)) return false;
    last_link_at_ = now;
    return true;
}

void Controller::set_jam_listing(std::vector<jam::ListedWindow> listing) {
    std::lock_guard lock(jam_listing_lock_);
    jam_listing_ = std::move(listing);
}

// Returns a copy, which stays valid when a new listing replaces the old one.
std::optional<jam::ListedWindow> Controller::listed_window(std::uint32_t window_id) const {
    std::lock_guard lock(jam_listing_lock_);
    for (const auto &w : jam_listing_)
        if (w.window_id == window_id) return w;
    return std::nullopt;
}

void Controller::store_pending_section(std::string section) {
    std::lock_guard lock(section_lock_);
    pending_section_ = std::move(section);
}

std::optional<std::string> Controller::take_pending_section() {
    std::lock_guard lock(section_lock_);
    return std::exchange(pending_section_, std::nullopt);
}

std::uint64_t now_unix_ms(const App &app) { return app.clock().now_unix_ms(); }

void reset_recording_state(Snapshot &s) {
    s.countdown.reset();
    s.started_at.reset();
    s.paused = false;
    s.paused_at.reset();
    s.recording_id.reset();
    s.url.reset();
    s.copied = false;
    s.live_notes.clear();
    s.error.reset();
    s.request.reset();
}

// `enabled` and `supported` are left alone: they come from the settings through
// `apply_jam_settings`, not from a session.
void reset_jam_view(JamView &jam) {
    jam.active = false;
    jam.window.reset();
    jam.speaker = "connecting";
    jam.line.clear();
    jam.line_role.clear();
    jam.chip.reset();
    jam.headphones = false;
    jam.turns.clear();
}

void ensure_outbox_drain(const std::shared_ptr<Controller> &ctl) {
    // The exchange tests and sets in one step, so of two simultaneous callers just one goes on to
    // start a drain.
    if (ctl->outbox_running.exchange(true)) return;
    auto &app = ctl->app();
    if (!app.hooks.run_outbox_drain) {
        ctl->outbox_running.store(false);
        return;
    }
    // The task captures the shared pointer, which keeps the Controller alive until the drain has
    // ended and the flag is cleared.
    app.tasks().spawn([ctl] {
        ctl->app().hooks.run_outbox_drain(ctl);
        ctl->outbox_running.store(false);
    });
}

void wake_outbox(const std::shared_ptr<Controller> &ctl) {
    ensure_outbox_drain(ctl);
    ctl->outbox_wake.notify_one();
}

// Settings, support and folder are worked out before `publish`, so the state lock covers just the
// assignments. The edit returns nothing, so the state is emitted even if no value changed.
void apply_settings_to_state(Controller &ctl) {
    App &app = ctl.app();
    Settings settings = settings_deserialize(app);
    std::string server = ctl.read([](const Snapshot &s) { return s.server; });
    auto supported = capability_support(settings.meetings_capability, server, now_unix_ms(app));
    auto folder = meetings_dir(app);
    ctl.publish([&](Snapshot &s) {
        bool enabled = settings.meetings_enabled.value_or(false);
        s.meeting.enabled = enabled;
        s.meeting.supported = supported;
        // Missing means 0, and larger values are capped: 45 becomes 30.
        s.meeting.keep_days = std::min<std::uint32_t>(settings.meetings_keep_days.value_or(0), 30);
        s.meeting.live_text = settings.meetings_live_text.value_or(true);
        s.meeting.ask_calls = enabled && settings.meetings_ask_calls.value_or(true);
        s.meeting.folder = folder ? folder->string() : std::string();
    });
    // Runs after the publish, so a hook that reads the Snapshot finds the new values.
    if (app.hooks.apply_call_settings) app.hooks.apply_call_settings();
}

void apply_jam_settings(Controller &ctl) {
    App &app = ctl.app();
    Settings settings = settings_deserialize(app);
    std::string server = ctl.current_snapshot().server;
    auto supported = capability_support(settings.jam_capability, server, now_unix_ms(app));
    ctl.publish([&](Snapshot &s) {
        s.jam.enabled = settings.jam_enabled.value_or(false);
        s.jam.supported = supported;
    });
}

void remember_meetings_capability(Controller &ctl, bool supported) {
    App &app = ctl.app();
    std::string server = ctl.read([](const Snapshot &s) { return s.server; });
    std::uint64_t now = now_unix_ms(app);
    // The answer is stored with its server and time, because `apply_settings_to_state` passes the
    // current server and time to `capability_support` along with it.
    update_settings(app, [&](Settings &s) { s.meetings_capability = MeetingsCapability{server, supported, now}; });
    ctl.publish([&](Snapshot &s) { s.meeting.supported = supported; });
}

// Decimal digits are already valid JSON, so 42 becomes the text 42 with no quoting.
std::pair<std::string, std::string> number_event_payload(std::string_view name, std::uint64_t value) {
    return {std::string(name), std::to_string(value)};
}

} // namespace tolva
