// The app-wide session controller: the UI state record and its phase, the microphone slot, the
// running recording, the in-memory token and the wake-ups of the countdown and the outbox.
//
// The Snapshot is private: the only way to change it is `publish`, which locks, edits, clones,
// unlocks, emits "tolva://state" and reacts to a phase change. Readers take `current_snapshot`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/app.h"
#include "base/notify.h"
#include "platform/clock.h"
#include "platform/shell.h"
#include "state/phase.h"
#include "state/snapshot.h"
#include "state/window_listing.h"

namespace tolva {

// Defined by the recording and meeting flows; the Controller only holds them.
struct ActiveRecording;
struct MeetingRun;

// The recording's time base: wall time since the capture started, pauses left out.
struct RecordingClock {
    std::mutex lock;
    std::optional<std::uint64_t> paused_at_ms; // frozen clock value while a pause lasts
    std::uint64_t paused_total_ms = 0;         // summed length of finished pauses
    std::uint64_t started_ms = 0;              // monotonic ms of the capture's start
};

// Milliseconds on the recording clock; frozen while paused, 0 when the pauses add up to more.
std::uint64_t recording_clock_ms(RecordingClock &clock, platform::Clock &time);

// Gaps in the audio sent to the relay, on the recording clock.
struct AudioGaps {
    std::mutex lock;
    std::optional<std::uint64_t> open_since_ms;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
};

// The consumer a recording or a dictation installs on the open microphone.
struct MicSink {
    // One block of 16 kHz mono 16-bit samples with its recording-clock time in ms.
    std::function<void(std::span<const std::int16_t>, std::uint64_t at_ms)> relay_target;
    // One block of the microphone's float samples at the microphone's rate; at_ms (recording
    // clock) comes with the first block after the microphone's audio chain (re)started.
    std::function<void(std::span<const float>, std::uint32_t rate, std::optional<std::uint64_t> at_ms)>
        capture_target;
    std::shared_ptr<RecordingClock> clock;
    std::shared_ptr<AudioGaps> audio_gaps;
};

struct MicRoute {
    std::mutex lock;
    std::optional<MicSink> sink; // empty: the samples only feed the level meter
    // Blocks the microphone's callback queued, and those its consumer has handled (under `lock`,
    // `handled` notified after each): a stop lets every block captured before it reach the sink.
    std::atomic<std::uint64_t> blocks_queued{0};
    std::uint64_t blocks_handled = 0;
    std::condition_variable handled;
};

// The running input stream behind the microphone slot; destroying it stops capture.
class MicCapture {
public:
    virtual ~MicCapture() = default;
};

struct MicStream {
    std::unique_ptr<MicCapture> capture;
    std::shared_ptr<MicRoute> route = std::make_shared<MicRoute>();
    std::uint32_t sample_rate = 0;
};

// Under the route's lock: drops the previous sink and stores the new one (none detaches). The
// consumer calls a sink outside that lock, so the block it is handing over as the sink changes may
// still reach the previous one.
void set_mic_sink(MicRoute &route, std::optional<MicSink> sink);
// Detaches the sink once the consumer has handed it every block queued before this call, waiting
// at most `limit` for that (the consumer's progress, on the real clock), however slow the sink.
void detach_mic_sink_after_queued(MicRoute &route, std::chrono::milliseconds limit);

class Controller : public std::enable_shared_from_this<Controller> {
public:
    // The Controller with its first Snapshot; registered by the caller as app-wide state.
    static std::shared_ptr<Controller> create(App &app, Snapshot initial = {});

    App &app() const { return app_; }
    std::weak_ptr<Controller> me() { return weak_from_this(); }

    // ---- UI state ----
    // The publication rule. `edit` runs under the state lock; it may return bool, false meaning
    // "nothing changed" (then nothing is emitted). Returns the published copy, or none.
    template <class Edit> std::optional<Snapshot> publish(Edit &&edit);
    Snapshot current_snapshot() const;
    Phase phase() const;
    Activity activity() const;
    // Reads under the state lock without publishing; `read` must not change anything.
    template <class Read> auto read(Read &&read) const;

    // ---- in-memory sign-in and choices ----
    std::optional<std::string> token() const;
    void set_token(std::optional<std::string> token);
    std::optional<std::string> mic_name() const;
    void set_mic_name(std::optional<std::string> name);

    // ---- microphone slot ----
    // The open microphone's rate, opening the chosen one first when none is open.
    std::expected<std::uint32_t, std::string> ensure_microphone();
    // Moves the open microphone out; none (and no change) during Countdown, Starting or Recording.
    std::optional<MicStream> take_microphone();
    // take_microphone and close what it gave.
    void release_microphone();
    // Runs `use` on the open stream under the slot's lock (none when empty).
    void with_microphone(const std::function<void(MicStream *)> &use);
    // Puts `replacement` into the slot whatever the phase and returns what it held (the
    // microphone-loss handler moves a recording onto a reopened microphone this way).
    std::optional<MicStream> swap_microphone(std::optional<MicStream> replacement);

    // ---- running recording and meeting ----
    std::shared_ptr<ActiveRecording> recording() const;
    void set_recording(std::shared_ptr<ActiveRecording> recording);
    // Empties the slot only when it still holds `expected`.
    bool clear_recording_if(const std::shared_ptr<ActiveRecording> &expected);
    std::shared_ptr<MeetingRun> meeting() const;
    void set_meeting(std::shared_ptr<MeetingRun> meeting);
    bool clear_meeting_if(const std::shared_ptr<MeetingRun> &expected);

    // One read-compare-store, so that two links arriving together cannot both pass: false (and the
    // stored time kept) when the last link that passed is less than `gap` before `now`, or after it.
    bool pass_link_debounce(std::chrono::milliseconds now, std::chrono::milliseconds gap);

    // ---- wake-ups and flags ----
    Notify countdown_wake;
    Notify outbox_wake;
    Notify meeting_wake;
    std::atomic<bool> countdown_cancelled{false};
    std::atomic<bool> outbox_running{false};
    std::atomic<bool> meeting_start_cancelled{false};
    // Every notice takes the next generation; its timer clears it only while it is still the newest.
    std::atomic<std::uint64_t> notice_generation{0};
    // Every record-link prompt takes the next generation; its time-out acts only on its own prompt.
    std::atomic<std::uint64_t> prompt_generation{0};
    // Keeps the island up at the next switch to Idle (one shot).
    std::atomic<bool> island_hold{false};

    // ---- Jam window listing ----
    // The picker's last listing, kept so that a later start finds the chosen window by its id.
    void set_jam_listing(std::vector<jam::ListedWindow> listing);
    std::optional<jam::ListedWindow> listed_window(std::uint32_t window_id) const;

    // ---- settings window ----
    // The section a page asked the settings window to show, kept until the window takes it.
    void store_pending_section(std::string section);
    std::optional<std::string> take_pending_section();

private:
    explicit Controller(App &app, Snapshot initial);
    void after_publish(const Snapshot &copy, Phase before, Phase after);

    App &app_;
    mutable std::mutex state_lock_;
    Snapshot state_;

    mutable std::mutex token_lock_;
    std::optional<std::string> token_;
    mutable std::mutex mic_name_lock_;
    std::optional<std::string> mic_name_;
    std::mutex mic_lock_;
    std::optional<MicStream> mic_;
    mutable std::mutex recording_lock_;
    std::shared_ptr<ActiveRecording> recording_;
    mutable std::mutex meeting_lock_;
    std::shared_ptr<MeetingRun> meeting_;
    mutable std::mutex link_lock_;
    std::optional<std::chrono::milliseconds> last_link_at_;
    mutable std::mutex jam_listing_lock_;
    std::vector<jam::ListedWindow> jam_listing_;
    std::mutex section_lock_;
    std::optional<std::string> pending_section_;
};

template <class Edit> std::optional<Snapshot> Controller::publish(Edit &&edit) {
    std::unique_lock lock(state_lock_);
    Phase before = state_.phase;
    if constexpr (std::is_same_v<std::invoke_result_t<Edit, Snapshot &>, bool>) {
        if (!edit(state_)) return std::nullopt;
    } else {
        edit(state_);
    }
    Snapshot copy = clone_snapshot(state_);
    Phase after = state_.phase;
    lock.unlock();
    after_publish(copy, before, after);
    return copy;
}

template <class Read> auto Controller::read(Read &&read) const {
    std::lock_guard lock(state_lock_);
    return read(static_cast<const Snapshot &>(state_));
}

// ---- operations on the Controller ----

// Wall-clock milliseconds since 1970 (0 before 1970).
std::uint64_t now_unix_ms(const App &app);

// Clears the per-recording fields of a locked Snapshot (the caller publishes).
void reset_recording_state(Snapshot &snapshot);
// Clears the Jam view's session fields (the caller holds the lock).
void reset_jam_view(JamView &jam);

// Starts the outbox drain unless one runs; the drain clears `outbox_running` when it ends.
void ensure_outbox_drain(const std::shared_ptr<Controller> &ctl);
// ensure_outbox_drain, then wakes one waiter of the outbox wake-up.
void wake_outbox(const std::shared_ptr<Controller> &ctl);

// Copies the meeting settings into the Snapshot's meeting view, publishes, pushes the call settings.
void apply_settings_to_state(Controller &ctl);
// Copies the Jam switch and the cached Jam capability into the Snapshot's Jam view and publishes.
void apply_jam_settings(Controller &ctl);
// Stores what the service said about meetings for the current origin and publishes the support.
void remember_meetings_capability(Controller &ctl, bool supported);

// The event name and the JSON text of a number.
std::pair<std::string, std::string> number_event_payload(std::string_view name, std::uint64_t value);

} // namespace tolva
