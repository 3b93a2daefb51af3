// A screen recording from the press of Record to the end: the start flow with its countdown,
// the running recording's record, pause, resume and discard, the stop flow, the session event
// loop that turns relay events into the program's effects, and finishing whatever records
// before the program exits or signs out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/api_client.h"
#include "service/current_api.h"
#include "service/session.h"
#include "recording/capture.h"
#include "base/channel.h"
#include "state/controller.h"
#include "base/notify.h"
#include "platform/clock.h"
#include "platform/screen_source.h"
#include "recording/relay.h"
#include "recording/relay_protocol.h"
#include "recording/uploader.h"
#include "platform/timed_signals.h"
#include "outbox/outbox.h"

namespace tolva {

inline constexpr std::string_view kSessionTarget = "tolva_app_lib::session";
inline constexpr std::string_view kIslandWindow = "island";

inline constexpr std::chrono::milliseconds kCountdownStep{1000};
inline constexpr std::uint32_t kJamAudioRate = 16'000; // the voice engine's frames and the Jam's audio track
inline constexpr std::chrono::milliseconds kRefusalNotice{2000};
inline constexpr std::chrono::milliseconds kPromptLife{60'000};
inline constexpr std::chrono::milliseconds kCreateLimit{20'000};
inline constexpr std::chrono::milliseconds kFlushWait{1500};
inline constexpr std::chrono::milliseconds kMicDrainLimit{500};
inline constexpr std::chrono::milliseconds kUploadRoundsLimit{20'000};
inline constexpr std::chrono::milliseconds kUploadPoll{100};
inline constexpr int kUploadRounds = 3;
inline constexpr std::uint64_t kOpenPageAfterMs = 3000;
inline constexpr std::uint64_t kCapTimerMinSleepMs = 250;
inline constexpr std::uint64_t kPauseBudgetMs = 295'000;
inline constexpr std::chrono::milliseconds kPauseLimitNotice{6000};
inline constexpr std::chrono::milliseconds kStartingWait{20'000};
inline constexpr std::chrono::milliseconds kStartingPoll{100};
inline constexpr std::chrono::milliseconds kSignOutOutboxWait{30'000};
inline constexpr std::chrono::milliseconds kSignOutOutboxPoll{500};

inline constexpr std::string_view kNothingRecorded = "Nothing is being recorded";
inline constexpr std::string_view kPauseLimitReached = "Pause limit reached. Recording again";
inline constexpr std::string_view kUnknownIdSentence =
    "The server answered with something Tolva does not recognise. Nothing was recorded.";
inline constexpr std::string_view kNoFolderSentence =
    "Tolva could not prepare a place to save the recording. Nothing was recorded.";
inline constexpr std::string_view kUploadsLaterNote = "Uploads will finish after you sign in again";

// Defined by the Jam subsystem; a screen recording has none.
namespace jam {
struct JamState;
}
struct ActiveRecording;
struct JamWindow;

// What the recording's flows ask of the Jam that rides on a running recording; the Jam's state
// (jam::JamState, made by the Jam subsystem) is one.
class JamRide {
public:
    virtual ~JamRide() = default;
    // The recording stops or is discarded: the Jam's audio ends with it.
    virtual void end_audio() = 0;
    // One relay event of the Jam's conversation or voice, on the session's event-loop task, in order.
    virtual void on_event(const std::shared_ptr<Controller> &ctl, const RelayEvent &event) = 0;
    // Whether a live picture asked for at recording time `now_ms` goes out now (the Jam paces them).
    virtual bool pace_live_picture(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                                   std::uint64_t now_ms) = 0;
};

// The Jam on a recording: its state, for the Jam's own code, and the same object as the JamRide the
// recording's flows call. Made from the state where its type is complete.
class JamSlot {
public:
    JamSlot() = default;
    JamSlot(std::nullptr_t) {}
    template <class State>
    JamSlot(std::shared_ptr<State> state) : ride_(state), state_(std::move(state)) {}

    JamRide *ride() const { return ride_.get(); }
    jam::JamState *operator->() const { return state_.get(); }
    jam::JamState &operator*() const { return *state_; }
    explicit operator bool() const { return state_ != nullptr; }
    operator const std::shared_ptr<jam::JamState> &() const { return state_; }
    friend bool operator==(const JamSlot &slot, std::nullptr_t) { return slot.state_ == nullptr; }
    friend bool operator==(const JamSlot &slot, const std::shared_ptr<jam::JamState> &state) {
        return slot.state_ == state;
    }

private:
    std::shared_ptr<JamRide> ride_;
    std::shared_ptr<jam::JamState> state_;
};

// What a Jam brings to the recording's create-and-start flow, for that one start.
class JamStart {
public:
    virtual ~JamStart() = default;
    // The picked window: as the create call names it, and the window to capture.
    virtual JamWindow created_for() const = 0;
    virtual std::uint32_t window_id() const = 0;
    // The voice engine gives the audio (at kJamAudioRate); otherwise the microphone does.
    virtual bool engine_audio() const = 0;
    // The engine runs with echo cancellation, which the relay is told.
    virtual bool echo_cancelled() const = 0;
    // The service turned the Jam down: it has no Jam, or (`wants_sign_in`) wants a new sign-in.
    // The Jam's audio stops and the start is undone and said.
    virtual void turned_down(const std::shared_ptr<Controller> &ctl, bool wants_sign_in) = 0;
    // Sends the attachments before the conversation begins; the hint line to show, or none.
    virtual std::optional<std::string> send_attachments(Controller &ctl, const ApiClient &api, const std::string &id,
                                                        const std::shared_ptr<OwnerTokenSlot> &owner) = 0;
    // Puts the Jam's state on the recording before it is stored.
    virtual void board(ActiveRecording &rec, std::uint64_t now_ms, std::shared_ptr<OwnerTokenSlot> owner) = 0;
    // Once stored: true when the voice engine takes the microphone's place for the recording's audio.
    virtual bool attach_engine(const std::shared_ptr<ActiveRecording> &rec, platform::Clock &clock) = 0;
    // The recording runs: the Jam's own tasks start and the hint shows.
    virtual void started(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                         const std::optional<std::string> &hint) = 0;
};

// The running recording or Jam: everything the start flow made for it, shared by the Controller,
// the recording's tasks and the microphone sink. In the Controller's slot from the start flow's
// end until the stop flow or a discard removes it.
struct ActiveRecording {
    std::string id;
    ApiClient api; // the origin, token and HTTP client the recording was created with
    std::shared_ptr<RecordingClock> clock;
    RelayHandle relay; // command queue and the relay's owner slot
    std::shared_ptr<CaptureShared> capture_shared;
    std::shared_ptr<Uploader> uploader;
    std::shared_ptr<AudioGaps> audio_gaps;
    std::shared_ptr<SharedEntry> entry; // the outbox journal, rewritten as the recording proceeds
    std::filesystem::path outbox_dir;

    std::mutex capture_lock;
    std::optional<ScreenCapture> capture; // taken out by the stop flow or a discard

    std::mutex flush_ack_lock;
    std::shared_ptr<OneShot> flush_ack; // installed by the stop flow for the island's flush

    std::mutex finished_lock;
    std::shared_ptr<OneShot> finished_tx; // fired once when the stop flow or discard is done
    std::shared_ptr<OneShot> finished_rx; // taken by whoever waits for the end

    std::mutex cap_timer_lock;
    std::shared_ptr<TaskHandle> cap_timer;

    // Set before the recording is stored and never changed after.
    JamSlot jam;

    // Recording clock in ms at which the last audio sent to the relay ends.
    std::mutex audio_time_lock;
    std::optional<std::uint64_t> audio_time_ms;

    // Set once by the stop flow or a discard; from then on the recording is not live.
    std::atomic<bool> finishing{false};

    // Takes the waiting end of the finish signal out (none when already taken).
    std::shared_ptr<OneShot> take_finished_rx();
};

// What the recording flows need of the machine, installed once at start-up; tests give fakes.
struct RecordingEnvironment {
    std::shared_ptr<platform::ScreenSource> screen; // none: the screen cannot be captured
    WriterFactory make_writer;                      // the program installs the FFmpeg segment writer
    HttpOptions http;                               // every API handle the flows make
    RelayOptions relay;
    // Where segment uploads run and how they pause between attempts; empty members use the
    // app's task runtime and clock.
    UploaderRuntime uploads;
};

// Keeps the environment as app state and installs finish_before_exit as the app's hook.
void install_recording(App &app, RecordingEnvironment env);
// The installed environment, or an empty one.
std::shared_ptr<RecordingEnvironment> recording_environment(const App &app);


// ---- start (and its entry points) ----

// The start_recording command: false when refused, true when the countdown ran or onboarding opened.
bool begin_recording(const std::shared_ptr<Controller> &ctl);
// The countdown and, at its end, the start; everything it reports goes to the Snapshot.
void run_countdown(const std::shared_ptr<Controller> &ctl, std::optional<std::string> request_id);
// Record pressed on the record-link prompt.
void confirm_record_prompt(const std::shared_ptr<Controller> &ctl);
// True when a prompt was up and is now gone.
bool dismiss_prompt(const std::shared_ptr<Controller> &ctl);
void cancel_countdown(const std::shared_ptr<Controller> &ctl);
// Stop in Asking or Countdown cancels; in every other phase stops the recording ("user").
void stop_or_cancel(const std::shared_ptr<Controller> &ctl);
// The 60 s life of one record-link prompt.
void prompt_timeout(const std::shared_ptr<Controller> &ctl, std::uint64_t generation);
// Create call, journal, relay, uploader and capture; none on success, else the user's sentence.
// With `jam` the recording is that Jam's, on its picked window; a service without Jam, or one that
// wants a new sign-in, is dealt with here and answers none too.
std::optional<std::string> create_and_start_recording(const std::shared_ptr<Controller> &ctl,
                                                      std::optional<std::string> request_id, JamStart *jam = nullptr);
// Failed phase with the sentence.
void fail_recording(Controller &ctl, std::string message);
// The stop after the relay ended for good, then Failed with the sentence when there is one.
void finish_then_fail(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                      std::string_view reason, std::optional<std::string> message);

// ---- stop ----

void stop_active_recording(const std::shared_ptr<Controller> &ctl, std::string_view reason);
// The stop flow; runs once per recording, a second call returns at once. Never fails.
void finish_recording(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                      std::string_view reason, bool open_page);
// The length cap on the recording clock.
void run_cap_timer(const std::shared_ptr<ActiveRecording> &rec, const std::shared_ptr<Controller> &ctl,
                   std::uint64_t cap_ms, std::shared_ptr<TaskHandle> handle);
// The detector_flushed command: the island has flushed.
void detector_flushed(Controller &ctl);
// Finish on the relay's queue, waiting at most 2 s for room.
void send_relay_finish(const RelayHandle &relay, std::optional<std::uint64_t> click_to_finish_ms);
// Hides the island window when there is one.
void hide_island(App &app);
// Produced segments minus uploaded and refused ones, never below 0.
std::uint32_t segments_left(const Uploader &uploader);

// ---- pause, resume, discard ----

std::expected<void, std::string> pause_recording(const std::shared_ptr<Controller> &ctl);
std::expected<void, std::string> resume_after_pause(const std::shared_ptr<Controller> &ctl);
std::expected<void, std::string> discard_active_recording(const std::shared_ptr<Controller> &ctl);
// The paused time still allowed to this recording.
std::uint64_t pause_budget_left(RecordingClock &clock, platform::Clock &time);
void run_pause_limit(const std::shared_ptr<ActiveRecording> &rec, const std::shared_ptr<Controller> &ctl);
void send_relay_paused(const RelayHandle &relay, bool paused);

// ---- session events ----

// The stop reason and the user's sentence for the relay's ending reason.
struct RelayEnding {
    std::string_view reason;
    std::optional<std::string_view> sentence;
};
RelayEnding relay_ending(std::string_view relay_reason);

// Until the relay's event queue closes: transcript, partial text and live notes to the pages,
// the stop when the relay ended for good.
void run_session_events(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                        Receiver<RelayEvent> events);

// ---- exit and sign-out ----

// Finishes the running recording or meeting (bounded waits); never fails.
void finish_before_exit(const std::shared_ptr<Controller> &ctl);
void cancel_meeting_start(Controller &ctl);
// The sign_out and sign_out_confirm commands.
void sign_out_after_uploads(const std::shared_ptr<Controller> &ctl, bool confirmed);
enum class OutboxWait { Wait, Done, GiveUp };
std::string_view outbox_wait_name(OutboxWait wait);
// A recording journal waits, a meeting is held, or a meeting of this server is not handed over.
bool uploads_pending(Controller &ctl);

} // namespace tolva
